// The notes folder in the real app: the settings card shows the bound folder,
// a note typed in the editor appears there as `<title>.md`, and an edit made
// to that file by another program comes back into the open editor. `$`,
// `control` and `click` come from the preludes; `NOTES_DIR` is the folder the
// runner expects and `DISK` its small file server (/read and /write of a
// path inside the notes folder; a missing file reads as "").
const disk = async (path, body) => {
  const answer = await fetch(DISK + path, { method: 'POST', body: JSON.stringify(body) });
  if (!answer.ok) throw new Error(`disk ${path}: ${await answer.text()}`);
  return answer.text();
};

async function typeLines(text) {
  for (const [index, line] of text.split('\n').entries()) {
    if (index > 0) await control('/key', { keys: ['Return'] });
    if (line !== '') await control('/type', { text: line });
  }
}

test('the settings card shows the notes folder in Documents; this copy, not installed, offers no default-app button', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await waitFor(() => $('markdown-vault-card').hidden === false, 'the notes folder card');
  await waitFor(() => $('markdown-vault-path').textContent === NOTES_DIR, 'the folder path on the card');
  await waitFor(() => $('markdown-default-status').textContent
    === '这份Orvane未经安装（从构建目录或其他位置直接运行），不能设为 Markdown 默认打开应用；安装后可在这里设置。', 'why there is no button');
  assert.equal($('markdown-default-handler').hidden, true);
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
});

const TYPED = 'Shopping list\nmilk and bread';
let fileText = '';

test('a typed note appears in the folder as <title>.md', async () => {
  await control('/key', { keys: ['ctrl+n'] });
  await waitFor(() => document.activeElement === $('editor') && $('editor').value === '', 'the new note in the editor');
  await typeLines(TYPED);
  await waitFor(() => $('editor').value === TYPED, 'the typed text in the editor');
  fileText = await waitFor(async () => {
    const text = await disk('/read', { path: 'Shopping list.md' });
    return text.startsWith(`${TYPED}\n<!-- orvane:v1:`) ? text : null;
  }, 'Shopping list.md with the typed text and its marker');
});

test('an edit made on disk reaches the editor', async () => {
  const edited = fileText.replace('milk and bread', 'milk, bread and eggs');
  assert.ok(edited !== fileText, 'the edit changes the file');
  await disk('/write', { path: 'Shopping list.md', text: edited });
  await waitFor(() => $('editor').value === 'Shopping list\nmilk, bread and eggs', 'the edit in the editor');
});

test('the note menu shows the file in the file manager, in Linux words', async () => {
  await click($('note-more'));
  const item = await waitFor(() => document.querySelector('.note-context-menu__item[data-action="reveal"]'), 'the reveal entry');
  assert.equal(item.textContent, '在文件管理器中显示');
  await click(item);
  // The test's session bus has no file manager: the failure names the file manager too.
  await waitFor(() => $('toast').textContent.startsWith('文件管理器暂时无法显示这份文件'), 'the failure toast');
  assert.ok(!document.body.textContent.includes('Finder'));
});
