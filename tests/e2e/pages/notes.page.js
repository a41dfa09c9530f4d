// Notes in the real page, with real key presses and clicks: create by typing,
// the row's summary, search, pin, trash and restore, each checked in the page
// and in the client database. `$`, `control` (the input driver: /key {keys},
// /type {text}), `click` and `select` come from the preludes.
const listedIds = () => [...document.querySelectorAll('#notes-list .note-row')].map((row) => row.dataset.noteId);
const row = (id) => document.querySelector(`#notes-list .note-row[data-note-id="${id}"]`);
const summary = (id) => ({
  title: row(id).querySelector('.note-title').textContent,
  preview: row(id).querySelector('.note-preview').textContent,
});
const stored = async (id) => (await select('SELECT body, deleted_at, pinned FROM notes WHERE id = $1', [id]))[0];
const tab = (view) => document.querySelector(`.filter-tab[data-view="${view}"]`);

const GROCERIES = 'Groceries\nmilk and bread';
const MEETING = 'Meeting\nagenda for monday';
const ids = {};

// xdotool types no line breaks: each one is a press of Return.
async function typeLines(text) {
  for (const [index, line] of text.split('\n').entries()) {
    if (index > 0) await control('/key', { keys: ['Return'] });
    if (line !== '') await control('/type', { text: line });
  }
}

// Ctrl+N, then the text typed into the editor once it has the focus.
async function typeNewNote(text) {
  const before = new Set(listedIds());
  await control('/key', { keys: ['ctrl+n'] });
  await waitFor(() => document.activeElement === $('editor') && $('editor').value === '', 'the new note in the editor');
  const id = listedIds().find((listed) => !before.has(listed));
  assert.ok(id, 'the new note has a row');
  await typeLines(text);
  await waitFor(() => $('editor').value === text, 'the typed text in the editor');
  return id;
}

test('without a server the settings open first; Escape closes them', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
  assert.equal($('note-count').textContent, '0 篇');
});

test('a typed note is listed with its summary and stored after the debounced save', async () => {
  ids.groceries = await typeNewNote(GROCERIES);
  // The row follows the editor asynchronously: wait for the whole summary.
  await waitFor(() => {
    const s = summary(ids.groceries);
    return s.title === 'Groceries' && s.preview === 'milk and bread';
  }, 'the row title and preview');
  assert.deepEqual(summary(ids.groceries), { title: 'Groceries', preview: 'milk and bread' });
  const card = row(ids.groceries).querySelector('.note-card');
  assert.equal(card.getAttribute('aria-current'), 'true');
  assert.equal($('note-count').textContent, '1 篇');
  assert.equal($('word-count').textContent, `${[...GROCERIES].length} 字`);
  await waitFor(async () => (await stored(ids.groceries))?.body === GROCERIES, 'the text in the database');
  // The status is set once the save's answer is back, which may come after the read above.
  await waitFor(() => $('editor-status').textContent === '本机已保存', 'the saved status');
  const outbox = await select('SELECT note_id FROM outbox WHERE note_id = $1', [ids.groceries]);
  assert.equal(outbox.length, 1, 'a pending operation for the sync');
  log(`noteId ${ids.groceries}`);
});

test('search narrows the list to the notes that contain the text', async () => {
  ids.meeting = await typeNewNote(MEETING);
  await waitFor(async () => (await stored(ids.meeting))?.body === MEETING, 'the second note in the database');
  assert.deepEqual(listedIds(), [ids.meeting, ids.groceries]);

  await control('/key', { keys: ['ctrl+k'] });
  await waitFor(() => document.activeElement === $('search'), 'the search field focused');
  await control('/type', { text: 'BREAD' });
  await waitFor(() => listedIds().length === 1, 'one match');
  assert.deepEqual(listedIds(), [ids.groceries]);
  assert.equal($('list-title').textContent, '搜索结果');
  assert.equal($('note-count').textContent, '1 篇');
  assert.equal($('clear-search').hidden, false);

  await control('/type', { text: 'xyz' });
  await waitFor(() => listedIds().length === 0, 'no match');
  assert.equal(document.querySelector('#notes-list .list-empty').textContent, '没有找到包含这些文字的笔记。');

  await control('/key', { keys: ['Escape'] });
  await waitFor(() => listedIds().length === 2, 'the whole list again');
  assert.equal($('search').value, '');
  assert.equal($('list-title').textContent, '最近');
  assert.equal($('clear-search').hidden, true);
});

test('pinning puts a note first, marks its row and the editor, and is stored', async () => {
  await click(row(ids.groceries).querySelector('.note-card'));
  await waitFor(() => $('editor').value === GROCERIES, 'the clicked note in the editor');
  assert.equal(row(ids.groceries).querySelector('.note-card').getAttribute('aria-current'), 'true');
  assert.equal(row(ids.meeting).querySelector('.note-card').getAttribute('aria-current'), 'false');

  await click($('pin-note'));
  await waitFor(() => listedIds()[0] === ids.groceries, 'the pinned note first');
  assert.equal(row(ids.groceries).querySelector('.pin-dot').hidden, false);
  assert.equal(row(ids.meeting).querySelector('.pin-dot').hidden, true);
  assert.equal($('pin-note').getAttribute('aria-label'), '取消置顶');
  assert.ok($('pin-note').classList.contains('is-active'));
  await waitFor(async () => (await stored(ids.groceries))?.pinned === 1, 'the pin in the database');
});

test('trashing and restoring move the note between the views and are stored', async () => {
  await click($('delete-note'));
  await waitFor(() => !listedIds().includes(ids.groceries), 'the note out of the list');
  assert.equal($('toast').textContent, '已移到最近删除。 ');
  assert.deepEqual(listedIds(), [ids.meeting]);
  assert.equal($('note-count').textContent, '1 篇');
  assert.equal($('editor').value, MEETING, 'the next listed note is open');
  await waitFor(async () => (await stored(ids.groceries))?.deleted_at !== null, 'the trash in the database');
  assert.equal((await stored(ids.groceries)).pinned, 0, 'trashing unpins');

  await click(tab('trash'));
  await waitFor(() => $('list-title').textContent === '可恢复', 'the trash view');
  assert.deepEqual(listedIds(), [ids.groceries]);
  assert.ok(row(ids.groceries).classList.contains('is-trash'));
  assert.equal($('trash-controls').hidden, false);
  assert.equal($('editor').value, GROCERIES);
  assert.equal(document.querySelector('.editor-panel').dataset.noteState, 'trash');
  assert.equal($('delete-note').getAttribute('aria-label'), '恢复笔记');
  assert.equal($('pin-note').hidden, true);

  await click($('delete-note'));
  await waitFor(() => listedIds().length === 0, 'the trash emptied');
  assert.equal($('toast').textContent, '笔记已恢复。');
  assert.equal(document.querySelector('#notes-list .list-empty').textContent, '最近删除里是空的。');
  await waitFor(async () => (await stored(ids.groceries))?.deleted_at === null, 'the restore in the database');

  await click(tab('notes'));
  await waitFor(() => $('list-title').textContent === '最近' && listedIds().length === 2, 'the notes view');
  assert.deepEqual(listedIds(), [ids.groceries, ids.meeting], 'the restored note is the newest change');
  assert.deepEqual(summary(ids.groceries), { title: 'Groceries', preview: 'milk and bread' });
  assert.equal(row(ids.groceries).querySelector('.pin-dot').hidden, true);
  assert.equal(document.querySelector('.editor-panel').dataset.noteState, 'notes');
});
