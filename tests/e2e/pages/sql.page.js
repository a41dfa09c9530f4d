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

test('companion files of a database are not databases', async () => {
  for (const name of ['orvane-client.db-wal', 'orvane-client.db-shm', 'orvane-client.db-journal', 'other.db-wal']) {
    await assert.rejects(shell.invoke('plugin:sql|load', { db: `sqlite:${name}` }), `invalid database url: sqlite:${name}`);
  }
});

test('ATTACH and DETACH are refused', async () => {
  for (const query of ["ATTACH ':memory:' AS other", 'DETACH main']) {
    await assert.rejects(shell.invoke('plugin:sql|execute', { db, query, values: [] }), 'not authorized', query);
  }
  const list = await shell.invoke('plugin:sql|select', { db, query: 'PRAGMA database_list', values: [] });
  assert.deepEqual(list.map((row) => row.name), ['main']);
});

test('a statement list in one execute is all or nothing', async () => {
  const query = 'INSERT INTO meta (key, value_json) VALUES ($1, $2); INSERT INTO meta (key, value_json) VALUES ($1, $2)';
  const error = await assert.rejects(shell.invoke('plugin:sql|execute', { db, query, values: ['twice', '1'] }));
  assert.ok(String(error).includes('UNIQUE constraint failed'), String(error));
  const rows = await shell.invoke('plugin:sql|select', { db, query: 'SELECT key FROM meta WHERE key = $1', values: ['twice'] });
  assert.deepEqual(rows, []);
});

test('values nested too deep are refused with the argument text', async () => {
  let deep = [];
  for (let i = 0; i < 10000; i++) deep = [deep];
  await assert.rejects(shell.invoke('plugin:sql|select', { db, query: 'SELECT $1 AS v', values: [deep] }),
    'invalid args `values` for command `select`: nesting deeper than 128 levels');
  assert.equal(await shell.invoke('plugin:app|version'), '0.9.14');
});

test('selected rows reach the page exactly as stored, keys in name order', async () => {
  let controls = '';
  for (let c = 0; c < 0x20; c++) controls += `a${String.fromCharCode(c)}`;
  const texts = [controls + '"\\/\u007f', '笔记 note 😀 \u2028\u2029', 'x'.repeat(5000) + ' ', ' ', '', 'ends in a space '];
  for (const [i, text] of texts.entries()) {
    await shell.invoke('plugin:sql|execute', {
      db, query: 'INSERT INTO meta (key, value_json) VALUES ($1, $2)', values: [`exact-${i}`, text],
    });
  }
  const rows = await shell.invoke('plugin:sql|select', {
    db, query: "SELECT value_json AS v, key FROM meta WHERE key LIKE 'exact-%' ORDER BY rowid", values: [],
  });
  assert.equal(rows.length, texts.length);
  for (const [i, row] of rows.entries()) {
    assert.deepEqual(Object.keys(row), ['key', 'v']);
    assert.ok(row.v === texts[i], `text ${i}`);
  }
  const [mixed] = await shell.invoke('plugin:sql|select', {
    db, query: "SELECT 2 AS b, 1 AS a, 3 AS b, 1.5 AS r, 4.0 AS w, NULL AS n, x'00ff' AS blob, CAST(x'41ff' AS TEXT) AS bad",
    values: [],
  });
  assert.deepEqual(Object.entries(mixed),
    [['a', 1], ['b', 3], ['bad', 'A\ufffd'], ['blob', [0, 255]], ['n', null], ['r', 1.5], ['w', 4]]);
});
