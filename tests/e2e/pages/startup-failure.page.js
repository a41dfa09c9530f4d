// A start whose client database fails its migrations. Runs inside the real
// page; `CONTROL` (prepended by the test) is the address of the test's input
// driver: POST /key {keys} and POST /click {x, y} act on the window for real.

const REASON = '本机数据的版本检查未通过，可能与当前安装包不兼容。';
const SAFETY = '本机数据尚未完成打开，已停止新的写入。此页面不会删除、重建数据或更换同步配置。';
const NEXT = '请完整退出Orvane后重新打开；如果仍无法启动，请安装修正版。不要删除数据目录或重新生成保险库密钥。';

test('the failure screen shows the migration code and its texts', async () => {
  const screen = await waitFor(() => ($('startup-error').hidden ? null : $('startup-error')), 'the failure screen');
  assert.equal($('startup-error-code').textContent, 'OV-STARTUP-MIGRATION');
  assert.equal($('startup-error-reason').textContent, REASON);
  assert.equal($('startup-error-safety').textContent, SAFETY);
  assert.equal($('startup-error-next').textContent, NEXT);
  assert.equal($('startup-error-title').textContent, '暂时无法打开笔记');
  assert.equal(document.activeElement, screen);
  assert.equal($('sync-label').textContent, '本地数据库启动失败');
  assert.equal($('sync-button').getAttribute('data-state'), 'error');
  const shell = document.querySelector('.app-shell');
  assert.equal(shell.hasAttribute('inert'), true);
  assert.equal(shell.getAttribute('aria-hidden'), 'true');
  assert.equal($('new-note').disabled, true);
  assert.equal($('editor').readOnly, true);
  const box = screen.getBoundingClientRect();
  assert.ok(box.width >= window.innerWidth && box.height >= window.innerHeight, 'the screen covers the window');
});

test('a click on new note and the new-note shortcut add nothing', async () => {
  const seen = [];
  for (const type of ['click', 'keydown']) window.addEventListener(type, (event) => seen.push(event), true);

  // Where the new-note button is drawn, the real pointer meets the screen.
  const button = $('new-note').getBoundingClientRect();
  await control('/click', { x: Math.round(button.left + button.width / 2), y: Math.round(button.top + button.height / 2) });
  const click = await waitFor(() => seen.find((event) => event.type === 'click'), 'the click');
  assert.ok($('startup-error').contains(click.target), `clicked ${click.target.id || click.target.className}`);

  // A click that does reach the button is swallowed before it.
  const direct = new MouseEvent('click', { bubbles: true, cancelable: true });
  $('new-note').dispatchEvent(direct);
  assert.equal(direct.defaultPrevented, true);

  await control('/key', { keys: ['ctrl+n'] });
  const shortcut = await waitFor(() => seen.find((event) => event.type === 'keydown' && event.key === 'n'), 'Ctrl+N');
  assert.equal(shortcut.ctrlKey, true);
  assert.equal(shortcut.defaultPrevented, true);

  await control('/key', { keys: ['ctrl+c'] });
  const copy = await waitFor(() => seen.find((event) => event.type === 'keydown' && event.key === 'c'), 'Ctrl+C');
  assert.equal(copy.defaultPrevented, false);

  assert.equal($('note-count').textContent, '0 篇');
  assert.equal($('editor-view').hidden, true);
  assert.equal($('startup-error').hidden, false);
});
