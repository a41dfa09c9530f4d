// The SQL facility as the page reaches it through the shell.
const shell = window.__ORVANE_SHELL__;
const db = 'sqlite:orvane-client.db';

test('load migrates the client database and statements bind $1, $2', async () => {
  assert.equal(await shell.invoke('plugin:sql|load', { db }), db);
  const tables = await shell.invoke('plugin:sql|select', {
    db, query: "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '\\_%' ESCAPE '\\' ORDER BY name", values: [],
  });
  assert.deepEqual(tables.map((r) => r.name).filter((n) => !n.startsWith('sqlite_')),
    ['attachments', 'meta', 'notes', 'outbox', 'transfer_chunks', 'transfer_records']);
  const result = await shell.invoke('plugin:sql|execute', {
    db, query: 'INSERT INTO meta (key, value_json) VALUES ($1, $2)', values: ['probe', JSON.stringify({ a: '中文' })],
  });
  assert.equal(result.rowsAffected, 1);
  const rows = await shell.invoke('plugin:sql|select', {
    db, query: 'SELECT value_json AS v FROM meta WHERE key = $1', values: ['probe'],
  });
  assert.deepEqual(rows, [{ v: '{"a":"中文"}' }]);
});

test('statement errors reject with the database wording', async () => {
  const error = await assert.rejects(shell.invoke('plugin:sql|select', { db, query: 'SELECT * FROM nowhere', values: [] }));
  assert.ok(String(error).includes('no such table: nowhere'), String(error));
});

test('only the client database name is accepted', async () => {
  const error = await assert.rejects(shell.invoke('plugin:sql|load', { db: 'sqlite:../escape.db' }));
  assert.ok(String(error).startsWith('invalid database url'), String(error));
});

test('the application version is the product version', async () => {
  assert.equal(await shell.invoke('plugin:app|version'), '0.9.14');
});
