// One of two instances that read a set of notes, then meet a wiped server.
// The writer types a new note, which makes it find the loss and send every
// note again; the reader writes nothing and only presses 同步 now and then.
// PARAMS: name, role ("writer" or "reader"), texts (the notes on the server
// before the loss, by id), line (the writer's new note).
const syncedAll = async () => {
  const notes = await storedNotes();
  const done = Object.entries(PARAMS.texts).every(([id, text]) => notes.some((note) => note.id === id
    && note.body === text && note.serverRevision >= 1));
  return done && (await outboxIds()).length === 0 ? notes : null;
};

step('the notes on the server arrive', async () => {
  await closeSettingsIfOpen();
  await syncUntil(syncedAll, 'the notes from the server');
  await mailPut(`${PARAMS.name}-primed`, true);
});

if (PARAMS.role === 'writer') {
  step('after the loss, a note typed with real keys reaches the server with every other note', async () => {
    await mailWait('lost');
    const count = listedRows().length;
    await pressKeys('ctrl+n');
    await waitFor(() => listedRows().length === count + 1, 'the new note in the list');
    await focusEditor();
    await typeText(PARAMS.line);
    await waitLong(async () => (await storedNotes()).some((note) => note.body === PARAMS.line), 'the typed note in the database');
    await mailPut(`${PARAMS.name}-typed`, true);
    await mailWait('recovered');
  });
} else {
  step('after the loss the other device\'s new note arrives here, without writing anything', async () => {
    await mailWait('recovered');
    // Pressing the sync button every few seconds, as a user would.
    await syncUntil(async () => (await storedNotes()).some((note) => note.body === PARAMS.line),
      'the other device\'s new note', 240000);
    await waitFor(() => listedRows().some((row) => row.title === PARAMS.line), 'its row in the list');
    await syncUntil(async () => await syncedAll() && $('sync-button').getAttribute('data-state') === 'synced',
      'every note synced', 240000);
    const notes = await storedNotes();
    for (const [id, text] of Object.entries(PARAMS.texts)) {
      if (!notes.some((note) => note.id === id && note.body === text)) throw new Error(`${id} lost its text`);
    }
    if ((await outboxIds()).length !== 0) throw new Error('the reader has something to send');
  });
}
