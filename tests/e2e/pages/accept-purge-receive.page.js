// Instance B: holds both notes, then receives the permanent deletion that
// another device made. PARAMS: noteId (purged elsewhere), keepId, name.
const tab = (view) => document.querySelector(`.filter-tab[data-view="${view}"]`);

step('both notes arrive', async () => {
  await closeSettingsIfOpen();
  await syncUntil(async () => {
    const notes = await storedNotes();
    return notes.length === 2 && notes.every((n) => n.serverRevision >= 1) && (await outboxIds()).length === 0;
  }, 'both notes');
  await waitFor(() => rowOf(PARAMS.noteId) && rowOf(PARAMS.keepId), 'both rows');
  await openNote(PARAMS.noteId);
  await mailPut(`${PARAMS.name}-primed`, true);
});

step('the permanent deletion arrives and the note is gone from every view', async () => {
  await mailWait('purged');
  await syncUntil(async () => (await storedNote(PARAMS.noteId))?.purgedAt > 0, 'the tombstone');
  await waitFor(() => !rowOf(PARAMS.noteId), 'the row to go');
  assert.deepEqual(listedRows().map((row) => row.id), [PARAMS.keepId]);
  await waitFor(() => !$('editor').value.includes(PARAMS.purgedText), 'the open text to leave the editor');
  assert.equal(document.querySelector('.note-card.is-active'), null, 'nothing shown as open');
  tab('trash').click();
  await waitFor(() => document.querySelector('#notes-list .list-empty')?.textContent === '最近删除里是空的。', 'the empty trash');
  assert.equal($('note-count').textContent, '0 篇');
  tab('notes').click();
  await waitFor(() => rowOf(PARAMS.keepId), 'the kept note');
});
