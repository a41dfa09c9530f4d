// The end of a sentence typed just before the window closes, while the page
// takes keys late (the runner's driver stops and continues the web process
// in turns): the runner closes the window (ORVANE_TEST_CLOSE) as soon as this
// test returns, with keys still on their way to the page, and reads the
// database after the app has ended. `$`, `control`, `escapeStartupSettings` and
// `newNoteByKey` come from the preludes; FIRST and REST are set by the runner.

test('a sentence typed up to the moment the window closes', async () => {
  await escapeStartupSettings();
  await newNoteByKey();
  await control('/type', { text: FIRST });
  await waitFor(() => $('editor').value === FIRST, 'the first half in the editor');
  await control('/busy', { stopMs: 200, runMs: 100 });
  // xdotool has pressed every key when this answers; the page has not seen them all.
  await control('/type', { text: REST });
});
