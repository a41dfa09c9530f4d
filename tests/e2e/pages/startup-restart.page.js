// Second start on the folders of a first one that made one note. Runs inside
// the real page.

test('the stored notes load and the first one opens', async () => {
  await waitFor(() => $('note-count').textContent === '1 篇', 'the stored note');
  assert.equal($('editor-view').hidden, false);
  assert.equal($('editor-empty').hidden, true);
});

test('the device id is read, not made again', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  const rows = await select("SELECT value_json FROM meta WHERE key = 'deviceId'");
  assert.equal(rows.length, 1);
  log(`deviceId ${JSON.parse(rows[0].value_json)}`);
});
