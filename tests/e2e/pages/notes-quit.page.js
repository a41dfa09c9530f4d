// Types into a new note and ends at once, before the debounced save; the
// runner then closes the window (ORVANE_TEST_CLOSE) and the test reads the
// database after the process has ended. `$` and `control` (the input
// driver) come from the preludes.
test('a note typed just before the window closes', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
  await control('/key', { keys: ['ctrl+n'] });
  await waitFor(() => document.activeElement === $('editor'), 'the new note in the editor');
  const text = QUIT_TEXT;
  await control('/type', { text });
  await waitFor(() => $('editor').value === text, 'the typed text in the editor');
  // The debounced save has not written it yet: only the quit flush can.
  assert.equal($('editor-status').textContent, '正在编辑，本机自动保存');
});
