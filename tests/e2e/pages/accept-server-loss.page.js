// One of two instances that sync a set of notes, then meet a server that
// lost its state; each writes a note of its own afterwards and keeps syncing.
// With a `role`, only the "writer" types a note, which makes it find the
// loss and send every note again, and the "reader" writes nothing and only
// presses 同步 now and then.
// PARAMS: name, texts (the notes on the server before the loss, by id),
// line (what this instance types into its new note, or the writer's),
// otherLine, role (none, "writer" or "reader").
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

// A new note typed with real keys, once it is in the database.
async function typeNewNote() {
  const count = listedRows().length;
  await pressKeys('ctrl+n');
  await waitFor(() => listedRows().length === count + 1, 'the new note in the list');
  await focusEditor();
  await typeText(PARAMS.line);
  const typed = await waitLong(async () => (await storedNotes()).find((note) => note.body === PARAMS.line), 'the typed note in the database');
  noteId = typed.id;
}

if (PARAMS.role === 'writer') {
  step('after the loss, a note typed with real keys reaches the server with every other note', async () => {
    await mailWait('lost');
    await typeNewNote();
    await mailPut(`${PARAMS.name}-typed`, true);
    await mailWait('recovered');
  });
} else if (PARAMS.role === 'reader') {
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
} else {
  step('after the loss, a new note typed with real keys reaches the other device, and this one receives the other\'s', async () => {
    await mailWait('lost');
    await typeNewNote();
    await syncUntil(async () => {
      const notes = await storedNotes();
      return notes.some((note) => note.id === noteId && note.serverRevision >= 1)
        && notes.some((note) => note.body === PARAMS.otherLine);
    }, 'this note synced and the other device\'s note', 240000);
    await mailPut(`${PARAMS.name}-both`, true);
    log(`noteId ${noteId}`);
  });

  // Once the server holds every note again, nothing is left to send or read.
  const reading = async () => (await sql("SELECT value_json AS value FROM meta WHERE key = 'syncRecovery'"))
    .some((row) => row.value !== 'null');

  step('every note synced, nothing left to send', async () => {
    await mailWait('complete');
    await syncUntil(async () => await syncedAll() && !(await reading())
      && $('sync-button').getAttribute('data-state') !== 'syncing', 'every note synced', 240000);
  });
}
