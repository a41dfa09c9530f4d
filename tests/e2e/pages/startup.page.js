// First start with fresh folders and no sync server. Runs inside the real
// page; `CONTROL` (prepended by the test) is the address of the test's input
// driver: POST /key {keys} sends real key presses to the window.
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test('without a server the status line asks for one and the settings open', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  assert.equal($('sync-label').textContent, '需要设置云端同步');
  assert.equal($('sync-button').getAttribute('data-state'), 'error');
  assert.equal($('editor-status').getAttribute('data-state'), 'error');
  assert.equal(document.querySelector('.app-shell').hasAttribute('inert'), true);
  assert.equal(document.activeElement, $('server-url'));
  assert.equal($('startup-error').hidden, true);
  assert.equal($('note-count').textContent, '0 篇');
});

test('the device id is a UUID v4 stored as JSON text', async () => {
  const rows = await select("SELECT value_json FROM meta WHERE key = 'deviceId'");
  assert.equal(rows.length, 1);
  const id = JSON.parse(rows[0].value_json);
  assert.ok(UUID_V4.test(id), id);
  log(`deviceId ${id}`);
});

test('the Linux desktop: Ctrl labels, no download links, no automatic-updates switch in a copy run from the build folder', () => {
  assert.equal(document.querySelector('.search-field kbd').textContent, 'Ctrl K');
  assert.equal($('new-note').title, '新建笔记（Ctrl N）');
  assert.equal($('new-note').getAttribute('aria-keyshortcuts'), 'Control+N');
  assert.equal($('search').getAttribute('aria-keyshortcuts'), 'Control+K');
  assert.equal($('app-downloads').hidden, true);
  // No update can replace this copy; an installed one shows the switch.
  assert.equal($('automatic-updates-row').hidden, true);
  assert.equal(document.documentElement.dataset.build, 'desktop');
});

test('real keys: Escape closes the settings, Ctrl+N creates a note, Ctrl+K focuses the search', async () => {
  const pressed = [];
  window.addEventListener('keydown', (event) => pressed.push(event), true);
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
  assert.equal(document.querySelector('.app-shell').hasAttribute('inert'), false);

  await control('/key', { keys: ['ctrl+n'] });
  try {
    await waitFor(() => $('note-count').textContent === '1 篇', 'the new note in the list');
  } catch (error) {
    const keys = pressed.map((event) => [event.key, event.ctrlKey, event.defaultPrevented, event.target.id || event.target.localName]);
    log(`keys ${JSON.stringify(keys)}; status ${$('sync-label').textContent}; toast ${$('toast').textContent}`);
    throw error;
  }
  const shortcut = pressed.find((event) => event.key === 'n' && event.ctrlKey);
  assert.ok(shortcut, 'Ctrl+N arrived');
  assert.equal(shortcut.defaultPrevented, true);
  assert.equal($('editor-view').hidden, false);
  const notes = await waitFor(async () => {
    const rows = await select('SELECT id, body, deleted_at FROM notes');
    return rows.length === 1 ? rows : null;
  }, 'the saved note');
  assert.ok(UUID_V4.test(notes[0].id), notes[0].id);
  assert.equal(notes[0].body, '');
  const outbox = await select('SELECT note_id FROM outbox');
  assert.deepEqual(outbox.map((row) => row.note_id), [notes[0].id]);

  await control('/key', { keys: ['ctrl+k'] });
  await waitFor(() => document.activeElement === $('search'), 'the search field to have the focus');
  assert.equal($('note-count').textContent, '1 篇');
});
