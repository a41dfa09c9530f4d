// One of two instances that sync a set of notes, then meet a server that
// lost its state; each writes a note of its own afterwards and keeps syncing.
// PARAMS: name, texts (the notes on the server before the loss, by id),
// line (what this instance types into its new note), otherLine.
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

let noteId = null;

step('after the loss, a new note typed with real keys reaches the other device, and this one receives the other\'s', async () => {
  await mailWait('lost');
  const count = listedRows().length;
  await pressKeys('ctrl+n');
  await waitFor(() => listedRows().length === count + 1, 'the new note in the list');
  await focusEditor();
  await typeText(PARAMS.line);
  const typed = await waitLong(async () => (await storedNotes()).find((note) => note.body === PARAMS.line), 'the typed note in the database');
  noteId = typed.id;
  await syncUntil(async () => {
    const notes = await syncedAll();
    return notes && notes.some((note) => note.id === noteId && note.serverRevision >= 1)
      && notes.some((note) => note.body === PARAMS.otherLine) ? notes : null;
  }, 'the other device\'s note and every note synced', 240000);
  log(`noteId ${noteId}`);
});
