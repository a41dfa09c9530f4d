// Run by `scripts/try-two.mjs --run-test` in each of its two instances: waits
// until the notes folder is bound and its first pass is done, and names the
// folder for the runner.
test('the notes folder is bound and its first pass done', async () => {
  const byId = (id) => document.getElementById(id);
  await waitFor(() => /^本地 MD 已更新/.test(byId('markdown-vault-status').textContent), 'the first folder pass');
  log(`notes folder: ${byId('markdown-vault-path').textContent}`);
});
