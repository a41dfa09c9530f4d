// Instance B: types lines into a synced note while it cannot reach the
// server, and meanwhile another device deletes that note for good. Once
// back online, every typed line is kept in a new note and a toast says so.
// PARAMS: name, noteId, keepId, lines.
const toasts = [];
new MutationObserver(() => toasts.push($('toast').textContent))
  .observe($('toast'), { childList: true, characterData: true, subtree: true });
const KEPT_TOAST = '另一台设备彻底删除了这篇笔记；本机尚未同步的文字已另存为一篇新笔记。';

step('both notes arrive and the shared one opens', async () => {
  await closeSettingsIfOpen();
  await syncUntil(async () => {
    const notes = await storedNotes();
    return notes.length === 2 && notes.every((n) => n.serverRevision >= 1) && (await outboxIds()).length === 0;
  }, 'both notes');
  await openNote(PARAMS.noteId);
  await focusEditor();
  await mailPut(`${PARAMS.name}-primed`, true);
});

step('lines typed with real keys while the server is out of reach are saved here', async () => {
  await mailWait('offline');
  for (const line of PARAMS.lines) {
    await focusEditor();
    await pressKeys('ctrl+End', 'Return');
    await control('/type', { text: line });
  }
  await waitLong(async () => {
    const body = (await storedNote(PARAMS.noteId))?.body ?? '';
    return PARAMS.lines.every((line) => body.includes(line));
  }, 'the typed lines in the database');
  await mailPut(`${PARAMS.name}-typed`, true);
});

step('back online, the deletion arrives and the typed lines are kept in a new note', async () => {
  await mailWait('online');
  const kept = await syncUntil(async () => {
    const notes = await storedNotes();
    const purged = notes.find((n) => n.id === PARAMS.noteId)?.purgedAt > 0;
    const copy = notes.find((n) => n.id.startsWith('conflict.') && PARAMS.lines.every((line) => n.body.includes(line)));
    return purged && copy && copy.serverRevision >= 1 && (await outboxIds()).length === 0 ? copy : null;
  }, 'the tombstone and the kept lines synced');
  await waitLong(() => toasts.includes(KEPT_TOAST), () => `the toast (${JSON.stringify(toasts)})`);
  await waitFor(() => rowOf(kept.id), 'the new note in the list');
  assert.ok(listedRows().find((row) => row.id === kept.id).title.endsWith('（冲突副本）'));
  log(`kept ${JSON.stringify({ id: kept.id, body: kept.body })}`);
});
