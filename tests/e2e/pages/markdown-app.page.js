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

test('the settings card shows the notes folder in Documents', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await waitFor(() => $('markdown-vault-card').hidden === false, 'the notes folder card');
  await waitFor(() => $('markdown-vault-path').textContent === NOTES_DIR, 'the folder path on the card');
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
