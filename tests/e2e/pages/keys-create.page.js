// Notes begun one after another with Ctrl+N while the page takes keys late
// (the runner's driver stops and continues the web process in turns): what
// is typed before each Ctrl+N stays in its note, what comes after it goes
// into the new one, and no key is lost. `$`, `control`, `select`,
// `escapeStartupSettings` and `newNoteByKey` come from the preludes; ROUNDS
// is set by the runner.

test('keys around Ctrl+N on a busy machine: before it in the old note, after it in the new one', async () => {
  await escapeStartupSettings();
  await newNoteByKey('the first note in the editor');
  await control('/type', { text: 'round 1 alpha' });
  await waitFor(() => $('editor').value === 'round 1 alpha', 'the first text');

  const expected = ['round 1 alpha'];
  const steps = [];
  for (let round = 1; round < ROUNDS; round++) {
    // The end of a line, the shortcut and the next note's first words at once.
    steps.push({ text: ` tail ${round}` }, { keys: ['ctrl+n'] }, { text: `round ${round + 1} alpha beta` });
    expected[round - 1] += ` tail ${round}`;
    expected.push(`round ${round + 1} alpha beta`);
  }
  // A last word no other key sequence ends with.
  steps.push({ text: ' omega' });
  expected[expected.length - 1] += ' omega';
  await control('/busy', { stopMs: 200, runMs: 100 });
  try {
    await control('/sequence', { steps });
  } finally {
    await control('/calm');
  }
  const last = expected[expected.length - 1];
  // The keys have all come once the last word has; the last note's text then shows what was dropped.
  await waitFor(() => $('editor').value.endsWith('omega'), 'the last word in the editor');
  assert.equal($('editor').value, last, 'the last note in the editor');
  // Saves are stored in the order they were asked for: the last note's comes last.
  const storedBodies = async () => (await select('SELECT body FROM notes')).map((row) => row.body).sort();
  const stored = await waitFor(async () => {
    const bodies = await storedBodies();
    return bodies.includes(last) ? bodies : null;
  }, 'the last note stored');
  assert.deepEqual(stored, [...expected].sort(), 'the stored notes');
});
