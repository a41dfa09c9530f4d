// Start on a store of many notes (`PARAMS` prepended by the test: the number of
// notes, the pinned note's body, a word only the oldest note holds). Runs inside the
// real page; the first screen comes before the rest of the notes.

const rows = () => [...document.querySelectorAll('#notes-list .note-row')];
const titleOf = (row) => row.querySelector('.note-title').textContent;

test('the first screen: the first notes as the list orders them, the pinned one open, the count of all', async () => {
  await waitFor(() => $('note-count').textContent === `${PARAMS.count} 篇`, 'the first screen');
  // The rows that fit come first, the rest of the page right after.
  assert.ok(rows().length >= 1 && rows().length <= 80, `${rows().length} rows at first`);
  assert.equal(titleOf(rows()[0]), 'Pinned note');
  await waitFor(() => rows().length === 80, 'the rest of the first page');
  const listed = rows();
  assert.equal(titleOf(listed[0]), 'Pinned note');
  assert.equal(titleOf(listed[1]), 'Note 0');
  assert.equal(titleOf(listed[79]), 'Note 78');
  assert.equal($('editor').value, PARAMS.pinned);
  assert.equal($('notes-load-more').textContent, `继续显示 · 已显示 80 / ${PARAMS.count} 篇`);
});

test('typing into the open note right away is kept and stored', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
  $('editor').focus();
  await control('/key', { keys: ['ctrl+End'] });
  await control('/type', { text: ' typed' });
  await waitFor(async () => {
    const stored = await select('SELECT body FROM notes WHERE body = $1', [`${PARAMS.pinned} typed`]);
    return stored.length === 1;
  }, 'the typed text stored');
  assert.equal($('editor').value, `${PARAMS.pinned} typed`);
});

test('a search finds the oldest note once every note is in; the list holds each note once', async () => {
  $('search').value = PARAMS.oldestWord;
  $('search').dispatchEvent(new Event('input'));
  await waitFor(() => $('note-count').textContent === '1 篇', 'the oldest note found');
  assert.equal(titleOf(rows()[0]), `Note ${PARAMS.count - 2}`);

  $('search').value = '';
  $('search').dispatchEvent(new Event('input'));
  assert.equal($('note-count').textContent, `${PARAMS.count} 篇`);
  $('notes-load-more').click();
  const ids = rows().map((row) => row.dataset.noteId);
  assert.equal(ids.length, 160);
  assert.equal(new Set(ids).size, 160);
  assert.equal(titleOf(rows()[0]), 'Pinned note');
  // What was typed stays in memory after the rest came in.
  assert.equal($('editor').value, `${PARAMS.pinned} typed`);
});
