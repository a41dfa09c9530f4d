// One of two instances that edit the same note while the network is gone.
// PARAMS: name, noteId, base (the synced text), caret (keys that put the
// caret where this instance types), addition, edited (the text after typing),
// outcome ("merge" with `merged`, or "conflict").
const toasts = [];
new MutationObserver(() => toasts.push($('toast').textContent))
  .observe($('toast'), { childList: true, characterData: true, subtree: true });

// The toast and the status line come at the end of a run, after its writes.
const runEnded = () => waitLong(() => $('sync-button').getAttribute('data-state') !== 'syncing', 'the sync run to end');

const synced = async () => {
  const note = await storedNote(PARAMS.noteId);
  return note && note.serverRevision >= 1 && (await outboxIds()).length === 0 ? note : null;
};

step('the shared note arrives', async () => {
  await closeSettingsIfOpen();
  const note = await syncUntil(synced, 'the shared note');
  assert.equal(note.body, PARAMS.base);
  assert.equal(note.syncedBody, PARAMS.base);
  await mailPut(`${PARAMS.name}-primed`, true);
});

step('offline, the edit typed with real keys is kept on this device', async () => {
  await mailWait('offline');
  await openNote(PARAMS.noteId);
  await focusEditor();
  await pressKeys(...PARAMS.caret);
  await typeText(PARAMS.addition);
  await waitFor(async () => (await storedNote(PARAMS.noteId))?.body === PARAMS.edited, 'the edit in the database');
  const seen = statusLog.length;
  $('sync-button').click();
  await waitLong(() => statusLog.slice(seen).some((s) => s.kind === 'error' && s.text === '主机暂时不可达，修改已保存在本机'),
    'the unreachable status');
  const note = await storedNote(PARAMS.noteId);
  assert.equal(note.body, PARAMS.edited);
  assert.equal(note.serverRevision, 1, 'nothing was acknowledged');
  assert.deepEqual(await outboxIds(), [PARAMS.noteId]);
  assert.equal($('editor').value, PARAMS.edited);
  await mailPut(`${PARAMS.name}-edited`, true);
});

if (PARAMS.outcome === 'merge') {
  step('back online, both edits end up in the note', async () => {
    await mailWait('online');
    const note = await syncUntil(async () => {
      const stored = await synced();
      return stored && stored.body === PARAMS.merged ? stored : null;
    }, 'the merged note');
    await runEnded();
    assert.equal(note.syncedBody, PARAMS.merged);
    assert.equal(note.serverRevision, 3);
    await waitFor(() => $('editor').value === PARAMS.merged, 'the merged text in the editor');
    assert.deepEqual(listedRows().map((row) => row.id), [PARAMS.noteId], 'no conflict copy');
    log(`statuses ${JSON.stringify([...new Set(statusLog.map((s) => s.text))])}`);
  });
} else {
  step('back online, the other version is kept as a conflict copy', async () => {
    await mailWait('online');
    const notes = await syncUntil(async () => {
      const all = await storedNotes();
      const note = all.find((n) => n.id === PARAMS.noteId);
      const copies = all.filter((n) => n.id.startsWith('conflict.'));
      const done = all.length === 2 && copies.length === 1 && copies[0].serverRevision >= 1
        && note.serverRevision >= 3 && (await outboxIds()).length === 0;
      return done ? { note, copy: copies[0] } : null;
    }, 'the note and its conflict copy');
    await runEnded();
    await waitFor(() => listedRows().length === 2, 'two rows');
    const titles = listedRows().map((row) => row.title);
    assert.ok(titles.some((title) => title.endsWith('（冲突副本）')), JSON.stringify(titles));
    assert.equal($('note-count').textContent, '2 篇');
    log(`final ${JSON.stringify({ note: notes.note.body, copyId: notes.copy.id, copy: notes.copy.body })}`);
    log(`toasts ${JSON.stringify(toasts)}`);
    log(`statuses ${JSON.stringify(statusLog.map((s) => s.text))}`);
  });
}
