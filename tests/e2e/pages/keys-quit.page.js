// The end of a sentence typed just before the window closes, while the page
// takes keys late (the runner's driver stops and continues the web process
// in turns): the runner closes the window (ORVANE_TEST_CLOSE) as soon as this
// test returns, with keys still on their way to the page, and reads the
// database after the app has ended. `$` and `control` come from the
// preludes; FIRST and REST are set by the runner.

test('a sentence typed up to the moment the window closes', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
  await control('/key', { keys: ['ctrl+n'] });
  await waitFor(() => document.activeElement === $('editor'), 'the new note in the editor');
  await control('/type', { text: FIRST });
  await waitFor(() => $('editor').value === FIRST, 'the first half in the editor');
  await control('/busy', { stopMs: 200, runMs: 100 });
  // xdotool has pressed every key when this answers; the page has not seen them all.
  await control('/type', { text: REST });
});
