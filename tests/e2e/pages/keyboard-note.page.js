// The keyboard from the first moment and with a note open, real keys only: a
// note begun at once keeps what is typed (the start-up's settings for a
// missing server do not open over it), and Tab and Shift+Tab cycle inside the
// page from the editor. `$`, `control`, `tabbable` and `pageHoldsFocus` come
// from the preludes.
const NEEDS_SERVER = '需要设置云端同步';

// When the settings came up before the first key reached the page (a slow
// start of the input), the run proves nothing about them: the runner starts
// the app again on this text.
const LATE = 'the settings opened before the first key';
let firstKeyAt = null;
let settingsShownAt = $('settings-overlay').hidden ? null : 0;
document.addEventListener('keydown', () => { firstKeyAt ??= performance.now(); }, true);
new MutationObserver(() => {
  if (!$('settings-overlay').hidden) settingsShownAt ??= performance.now();
}).observe($('settings-overlay'), { attributes: true, attributeFilter: ['hidden'] });

test('a note begun at once keeps its typing: the settings do not open over it', async () => {
  await control('/key', { keys: ['ctrl+n'] });
  try {
    await waitFor(() => document.activeElement === $('editor') || settingsShownAt !== null, 'the new note in the editor');
  } catch (error) {
    throw new Error(`${error.message} (focus on #${document.activeElement?.id}, ${$('note-count').textContent}, `
      + `first key at ${firstKeyAt}, status "${$('sync-label').textContent}")`, { cause: error });
  }
  if (settingsShownAt !== null && (firstKeyAt === null || settingsShownAt < firstKeyAt)) throw new Error(LATE);
  await control('/type', { text: 'begun at once' });
  // The start-up has decided about the settings once it says a server is
  // missing; its delay for them then runs out well before this sleep.
  await waitFor(() => $('sync-label').textContent === NEEDS_SERVER, 'the start-up to see no server');
  await sleep(1500);
  await control('/type', { text: ' and still typing' });
  await waitFor(() => $('editor').value === 'begun at once and still typing', 'the whole text in the editor');
  assert.equal(settingsShownAt, null, 'the settings opened');
  assert.equal(document.activeElement, $('editor'));
});

test('with a note open Tab and Shift+Tab go round the page and come back', async () => {
  const controls = tabbable();
  const at = controls.indexOf($('editor'));
  assert.ok(at >= 0, 'the editor is reachable');
  // From the editor past the last control to the first, then on to the editor.
  await control('/key', { keys: Array(controls.length - at).fill('Tab') });
  await waitFor(() => document.activeElement === controls[0], 'the first control focused');
  await control('/key', { keys: Array(at).fill('Tab') });
  await waitFor(() => document.activeElement === $('editor'), 'the editor focused again');
  await control('/key', { keys: Array(at + 1).fill('shift+Tab') });
  await waitFor(() => document.activeElement === controls[controls.length - 1], 'the last control focused');
  assert.ok(pageHoldsFocus());
  await control('/key', { keys: ['ctrl+n'] });
  await waitFor(() => document.activeElement === $('editor') && $('editor').value === '', 'a second note in the editor');
  await control('/type', { text: 'second' });
  await waitFor(() => $('editor').value === 'second', 'the typed text in the second note');
});
