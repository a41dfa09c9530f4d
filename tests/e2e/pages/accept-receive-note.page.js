// Instance B: the note that another device synced shows up here.
// PARAMS: noteId, title, text.

test('the other device\'s note arrives in the list', async () => {
  await closeSettingsIfOpen();
  await syncUntil(() => rowOf(PARAMS.noteId), 'the note from the other device in the list');
  const rows = listedRows();
  assert.equal(rows.length, 1);
  assert.equal(rows[0].title, PARAMS.title);
  assert.equal($('note-count').textContent, '1 篇');
});

test('opening it shows its text', async () => {
  await openNote(PARAMS.noteId);
  await focusEditor();
  assert.equal($('editor').value, PARAMS.text);
});
