// One of two instances that hold one synced note. The trasher, out of reach
// of the server, adds lines at its end and moves it to the trash; the editor
// meanwhile adds other lines at the same end and syncs them. Afterwards
// every line of both is on both: the trasher's in the trashed note, the
// editor's in a conflict copy, and restoring from the trash gives them back.
// PARAMS: name, role ("trasher" or "editor"), noteId, start (its text
// before), lines (this instance's), otherLines (the other's).
const tab = (view) => document.querySelector(`.filter-tab[data-view="${view}"]`);
const copyOf = (notes) => notes.find((note) => note.id.startsWith('conflict.'));
const hasLines = (body, lines) => lines.every((line) => (body ?? '').split('\n').includes(line));
const COPY_TITLE = `${PARAMS.start.split('\n')[0]} （冲突副本）`;

async function typeLinesAtEnd() {
  await openNote(PARAMS.noteId);
  for (const line of PARAMS.lines) {
    await focusEditor();
    await pressKeys('ctrl+End', 'Return');
    await control('/type', { text: line });
  }
  await waitLong(async () => hasLines((await storedNote(PARAMS.noteId))?.body, PARAMS.lines), 'the typed lines in the database');
}

// The end state on either instance: the note in the trash with the
// trasher's lines, the copy in the list with the editor's, both synced.
const settled = (trasherLines, editorLines) => async () => {
  const notes = await storedNotes();
  const note = notes.find((entry) => entry.id === PARAMS.noteId);
  const copy = copyOf(notes);
  const done = note?.deletedAt > 0 && hasLines(note.body, trasherLines) && copy && !(copy.deletedAt > 0)
    && hasLines(copy.body, editorLines) && note.serverRevision >= 1 && copy.serverRevision >= 1
    && (await outboxIds()).length === 0;
  return done ? { note, copy } : null;
};

step('the note arrives', async () => {
  await closeSettingsIfOpen();
  await syncUntil(async () => (await storedNote(PARAMS.noteId))?.body === PARAMS.start && (await outboxIds()).length === 0,
    'the note from the server');
  await mailPut(`${PARAMS.name}-primed`, true);
});

if (PARAMS.role === 'trasher') {
  step('out of reach of the server, lines typed at the end with real keys, then the note to the trash', async () => {
    await mailWait('offline');
    await typeLinesAtEnd();
    await mailWait('edited');
    $('delete-note').click();
    await waitFor(async () => (await storedNote(PARAMS.noteId))?.deletedAt > 0, 'the deletion in the database');
    await mailPut(`${PARAMS.name}-trashed`, true);
  });

  step('back online: the other device\'s lines in a conflict copy, this device\'s in the trash, and restoring gives them back', async () => {
    await mailWait('online');
    const { copy } = await syncUntil(settled(PARAMS.lines, PARAMS.otherLines), 'both versions synced');
    await waitFor(() => rowOf(copy.id), 'the conflict copy in the list');
    assert.equal(listedRows().find((row) => row.id === copy.id).title, COPY_TITLE);
    // The other device sees the trash before this one restores the note.
    await mailWait('B-checked');
    tab('trash').click();
    await openNote(PARAMS.noteId);
    $('delete-note').click();
    await waitFor(async () => {
      const note = await storedNote(PARAMS.noteId);
      return note && !(note.deletedAt > 0) && hasLines(note.body, PARAMS.lines);
    }, 'the restored note');
    tab('notes').click();
    await waitFor(() => rowOf(PARAMS.noteId) && rowOf(copy.id), 'the restored note and the copy in the list');
    const bodies = (await storedNotes()).map((note) => note.body).join('\n');
    assert.ok(hasLines(bodies, [...PARAMS.start.split('\n'), ...PARAMS.lines, ...PARAMS.otherLines]), bodies);
  });
} else {
  step('lines typed at the same end with real keys reach the server', async () => {
    await mailWait('offline');
    await typeLinesAtEnd();
    await syncUntil(async () => (await storedNote(PARAMS.noteId))?.serverRevision >= 2 && (await outboxIds()).length === 0,
      'the edit synced');
    await mailPut(`${PARAMS.name}-synced`, true);
  });

  step('the other device\'s trash arrives with its lines, and this device\'s lines stay in a conflict copy', async () => {
    await mailWait('online');
    const { copy } = await syncUntil(settled(PARAMS.otherLines, PARAMS.lines), 'both versions from the server', 240000);
    await waitFor(() => rowOf(copy.id), 'the conflict copy in the list');
    assert.equal(listedRows().find((row) => row.id === copy.id).title, COPY_TITLE);
    await mailPut(`${PARAMS.name}-checked`, true);
  });
}
