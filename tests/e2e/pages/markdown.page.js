// Runs inside the real app's page: the Markdown store's commands reach the
// native store, and the folder dialog is the app's own (answered from
// ORVANE_TEST_DIALOG in the test app). The runner checks the disk.
const shell = window.__ORVANE_SHELL__;
const config = (action) => shell.invoke('native_markdown_config', { request: { action } });

test('the default notes folder is bound in Documents', async () => {
  const status = await config('initialize-default');
  assert.equal(status.enabled, true);
  assert.ok(status.directory.endsWith('/Documents/Orvane'), status.directory);
  const written = await shell.invoke('native_markdown_write', {
    request: { rootId: status.rootId, path: 'hello.md', body: 'hello\n' },
  });
  assert.equal(written.body, 'hello\n');
});

test('choose binds the folder the dialog picked, as its real path', async () => {
  const before = await config('status');
  const chosen = await config('choose');
  assert.ok(chosen.directory.endsWith('/real/picked'), chosen.directory);
  assert.ok(chosen.rootId !== before.rootId, 'a new root id');
  const scan = await shell.invoke('native_markdown_scan', { request: { rootId: chosen.rootId } });
  assert.deepEqual(scan.files, []);
});

test('an unknown action is refused with its code', async () => {
  await assert.rejects(config('reset'), 'markdown_invalid_action');
});
