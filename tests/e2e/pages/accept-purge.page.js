// Instance A: moves a synced note to the trash and deletes it permanently.
// PARAMS: noteId (to delete), keepId (stays), other (the instance to wait for).
const toasts = [];
new MutationObserver(() => toasts.push($('toast').textContent))
  .observe($('toast'), { childList: true, characterData: true, subtree: true });
const tab = (view) => document.querySelector(`.filter-tab[data-view="${view}"]`);

step('both notes arrive', async () => {
  await closeSettingsIfOpen();
  await syncUntil(async () => {
    const notes = await storedNotes();
    return notes.length === 2 && notes.every((n) => n.serverRevision === 1) && (await outboxIds()).length === 0;
  }, 'both notes');
  await waitFor(() => rowOf(PARAMS.noteId) && rowOf(PARAMS.keepId), 'both rows');
});

step('moved to the trash, the note syncs as deleted', async () => {
  await mailWait(`${PARAMS.other}-primed`);
  await openNote(PARAMS.noteId);
  $('delete-note').click();
  await waitFor(async () => (await storedNote(PARAMS.noteId))?.deletedAt > 0, 'the deletion in the database');
  await waitFor(() => !rowOf(PARAMS.noteId), 'the row to leave the notes view');
  const note = await syncUntil(async () => {
    const stored = await storedNote(PARAMS.noteId);
    return stored.serverRevision === 2 && (await outboxIds()).length === 0 ? stored : null;
  }, 'the deletion to be synced');
  assert.ok(note.deletedAt > 0);
});

step('permanent deletion from the trash, after the confirmation', async () => {
  tab('trash').click();
  await waitFor(() => rowOf(PARAMS.noteId), 'the note in the trash');
  await waitLong(() => $('trash-message').textContent === '彻底删除无法恢复，不会删除外部 Markdown 原件或笔记图片。',
    () => `the purge capability (message: ${$('trash-message').textContent})`);
  const purge = rowOf(PARAMS.noteId).querySelector('.note-purge-action');
  await waitFor(() => !purge.disabled, 'the enabled purge button');
  purge.click();
  const dialog = await waitFor(() => document.querySelector('dialog.confirm-dialog[open]'), 'the confirmation');
  assert.equal(dialog.querySelector('.confirm-dialog-title').textContent, '彻底删除 1 篇笔记？');
  dialog.querySelector('.confirm-dialog-accept').click();
  const note = await waitLong(async () => {
    const stored = await storedNote(PARAMS.noteId);
    return stored.purgedAt > 0 ? stored : null;
  }, 'the tombstone');
  assert.equal(note.body, '');
  await waitLong(() => toasts.includes('已彻底删除 1 篇笔记，无法恢复。'), () => `the purge toast (${JSON.stringify(toasts)})`);
  await waitFor(() => !rowOf(PARAMS.noteId), 'the row to leave the trash');
  assert.deepEqual(await outboxIds(), []);
  await mailPut('purged', true);
});
