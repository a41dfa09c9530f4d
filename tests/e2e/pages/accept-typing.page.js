// One of two instances typing lines into the same note with real keys while
// the network comes and goes and the sync button is pressed now and then.
// PARAMS: name, noteId, lines (typed one per line), otherLines (what the
// other instance types), place ("top": each line under the first one,
// "bottom": each line at the end).

const linesOf = (notes) => new Set(notes
  .filter((note) => note.id === PARAMS.noteId || note.id.startsWith('conflict.'))
  .flatMap((note) => note.body.split('\n')));

step('the shared note arrives and opens', async () => {
  await closeSettingsIfOpen();
  await syncUntil(async () => (await storedNote(PARAMS.noteId))?.serverRevision >= 1, 'the shared note');
  await openNote(PARAMS.noteId);
  await focusEditor();
  await mailPut(`${PARAMS.name}-primed`, true);
});

step('lines typed while syncs come and go', async () => {
  await mailWait('go');
  let typing = true;
  // Runs that start in the middle of typing, as a user pressing the button would.
  let presses = 0;
  const presser = (async () => {
    while (typing) {
      await sleep(400 + Math.random() * 1600);
      if (typing && !$('sync-button').disabled) {
        $('sync-button').click();
        presses += 1;
      }
    }
  })();
  try {
    for (const [index, line] of PARAMS.lines.entries()) {
      if (index % 8 === 0 && await mailGet('abort')) throw new Error('another page failed');
      await focusEditor();
      await pressKeys(...(PARAMS.place === 'top' ? ['ctrl+Home', 'End'] : ['ctrl+End']), 'Return');
      await control('/type', { text: line });
      // Now and then a pause past the typing quiet time, so an automatic run starts.
      await sleep(index % 5 === 4 ? 2300 + Math.random() * 1200 : Math.random() * 500);
    }
  } finally {
    typing = false;
    await presser;
  }
  log(`presses ${presses}`);
  log(`shown ${JSON.stringify($('editor').value)}`);
  await mailPut(`${PARAMS.name}-typed`, true);
});

step('back online, every line of both instances is in the note or a conflict copy', async () => {
  await mailWait('online');
  const wanted = [...PARAMS.lines, ...PARAMS.otherLines];
  const missing = async () => {
    const present = linesOf(await storedNotes());
    return wanted.filter((line) => !present.has(line));
  };
  try {
    await syncUntil(async () => (await outboxIds()).length === 0 && (await missing()).length === 0,
      'every line in this database', 180000);
  } catch (error) {
    error.message += `; missing ${JSON.stringify(await missing())}, outbox ${JSON.stringify(await outboxIds())}`;
    throw error;
  }
  await waitFor(() => $('sync-button').getAttribute('data-state') !== 'syncing', 'the last run to end');
  const copies = (await storedNotes()).filter((note) => note.id.startsWith('conflict.')).length;
  log(`copies ${copies}`);
  log(`statuses ${JSON.stringify([...new Set(statusLog.map((s) => s.text))])}`);
  await mailPut(`${PARAMS.name}-done`, true);
});
