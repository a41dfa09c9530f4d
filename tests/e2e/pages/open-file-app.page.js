// Runs inside the real app's client page, started with a Markdown file on
// its command line: the page's own handler imports it once and shows it; a
// second launch with the same file hands it to this window, which shows the
// note again. `RUNNER` (the runner's small server: /second starts the second
// launch and answers its exit status) and `BODY` come from the runner.
const $ = (id) => document.getElementById(id);
const shell = window.__ORVANE_SHELL__;

async function importedNotes() {
  return shell.invoke('plugin:sql|select', {
    db: 'sqlite:orvane-client.db',
    query: "SELECT id, body, deleted_at FROM notes WHERE id LIKE 'md-open-%'",
    values: [],
  });
}

// A first start without a server address opens the settings; the handler
// waits while they are open.
async function closeSettings() {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings');
  $('close-settings').click();
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
}

test('the file given at start shows as a note, imported once', async () => {
  await closeSettings();
  await waitFor(() => $('editor').value === BODY, 'the opened file in the editor');
  const rows = await importedNotes();
  assert.equal(rows.length, 1, JSON.stringify(rows));
  assert.equal(rows[0].body, BODY);
  assert.ok(/^md-open-[0-9a-f]{64}$/.test(rows[0].id), rows[0].id);
  assert.deepEqual(await shell.invoke('native_markdown_open_peek'), []);
});

test('a second launch with the file hands it to this window, which shows the note again', async () => {
  $('new-note').click();
  await waitFor(() => $('editor').value === '', 'a new empty note in the editor');
  const answer = await (await fetch(`${RUNNER}/second`, { method: 'POST' })).text();
  assert.equal(answer, '0', 'the second launch ended well');
  await waitFor(() => $('editor').value === BODY, 'the handed-over file in the editor');
  const rows = await importedNotes();
  assert.equal(rows.length, 1, JSON.stringify(rows));
});
