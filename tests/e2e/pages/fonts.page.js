// The first screen once start-up has settled, for a snapshot: the settings
// a start without a server opens are closed again and nothing has focus.
test('the first screen settles', async () => {
  await waitFor(() => document.getElementById('sync-label').textContent !== '仅保存在本机', 'start-up');
  const overlay = document.getElementById('settings-overlay');
  await waitFor(() => !overlay.hidden, 'the settings');
  document.getElementById('close-settings').click();
  await waitFor(() => overlay.hidden, 'the settings to close');
  document.activeElement?.blur();
  log(`body: ${getComputedStyle(document.body).fontFamily}`);
  log(`code: ${getComputedStyle(document.querySelector('code')).fontFamily}`);
  // Transitions and the status line come to rest.
  await sleep(1500);
});
