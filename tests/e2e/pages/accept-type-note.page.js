// Instance A: a note made with real Ctrl+N and typed with real keys, then
// synced. PARAMS.text is what to type.
let noteId = null;

test('Ctrl+N and typed keys make a saved note', async () => {
  await closeSettingsIfOpen();
  await waitFor(() => $('note-count').textContent === '0 篇', 'the empty list');
  await pressKeys('ctrl+n');
  await waitFor(() => $('note-count').textContent === '1 篇', 'the new note in the list');
  noteId = (await waitFor(async () => (await storedNotes())[0], 'the stored note')).id;
  await focusEditor();
  await typeText(PARAMS.text);
  await waitFor(() => $('editor').value === PARAMS.text, 'the typed text in the text area');
  const saved = await waitFor(async () => {
    const note = await storedNote(noteId);
    return note && note.body === PARAMS.text ? note : null;
  }, 'the typed text in the database');
  assert.equal(saved.deletedAt, null);
  await waitFor(() => listedRows()[0]?.title === PARAMS.title, `the row titled by the first line (${JSON.stringify(listedRows())})`);
});

test('the sync sends it and the server revision comes back', async () => {
  const note = await syncUntil(async () => {
    const stored = await storedNote(noteId);
    return stored && stored.serverRevision >= 1 && (await outboxIds()).length === 0 ? stored : null;
  }, 'the note to be synced');
  // A pause in typing longer than the quiet time may send an earlier version first.
  assert.ok(note.serverRevision >= 1, `revision ${note.serverRevision}`);
  assert.equal(note.syncedBody, PARAMS.text);
  await waitFor(() => $('sync-button').getAttribute('data-state') === 'synced', 'the synced status');
  log(`noteId ${noteId}`);
});
