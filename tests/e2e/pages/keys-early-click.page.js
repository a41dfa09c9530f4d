// Start-up without a server after a click made while the page was still
// loading (the runner held the page's code back, clicked into the window and
// let the code come): the click counts as the user's input, so the settings
// do not open over what is typed next. `$` and `control` come from the
// preludes.
const NEEDS_SERVER = '需要设置云端同步';
const TEXT = 'typed after a click at start';
let settingsShownAt = $('settings-overlay').hidden ? null : 0;
new MutationObserver(() => {
  if (!$('settings-overlay').hidden) settingsShownAt ??= performance.now();
}).observe($('settings-overlay'), { attributes: true, attributeFilter: ['hidden'] });

test('a click while the page loaded keeps the settings closed over the typing that follows', async () => {
  await waitFor(() => $('sync-label').textContent === NEEDS_SERVER || settingsShownAt !== null, 'the start-up to see no server');
  // The start-up's delay for the settings was set before this one and is no longer.
  await sleep(700);
  await control('/key', { keys: ['ctrl+n'] });
  await waitFor(() => document.activeElement === $('editor') || settingsShownAt !== null, 'the new note in the editor');
  await control('/type', { text: TEXT });
  await waitFor(() => $('editor').value === TEXT || settingsShownAt !== null, 'the typed text in the editor');
  assert.equal(settingsShownAt, null, 'the settings opened');
  assert.equal($('editor').value, TEXT);
});
