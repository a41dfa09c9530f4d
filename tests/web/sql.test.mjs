import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { Database } from '../../web/shell/native/sql.js';

let calls;
let answers;

beforeEach(() => {
  calls = [];
  answers = [];
  globalThis.__ORVANE_SHELL__ = {
    platform: 'linux',
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const next = answers.shift();
      return next instanceof Error ? Promise.reject(next.message) : Promise.resolve(next);
    },
  };
});

afterEach(() => {
  delete globalThis.__ORVANE_SHELL__;
});

test('load, execute, select and close call the sql plugin with the database url', async () => {
  answers.push('sqlite:orvane-client.db', { rowsAffected: 2, lastInsertId: 9 },
    [{ key: 'deviceId', value_json: '"d"' }], true);
  const db = await Database.load('sqlite:orvane-client.db');
  assert.equal(db.path, 'sqlite:orvane-client.db');
  assert.deepEqual(await db.execute('UPDATE meta SET value_json = $1 WHERE key = $2', ['1', 'k']),
    { rowsAffected: 2, lastInsertId: 9 });
  assert.deepEqual(await db.select('SELECT * FROM meta'), [{ key: 'deviceId', value_json: '"d"' }]);
  assert.equal(await db.close(), true);
  assert.deepEqual(calls, [
    { cmd: 'plugin:sql|load', args: { db: 'sqlite:orvane-client.db' } },
    { cmd: 'plugin:sql|execute',
      args: { db: 'sqlite:orvane-client.db', query: 'UPDATE meta SET value_json = $1 WHERE key = $2', values: ['1', 'k'] } },
    { cmd: 'plugin:sql|select', args: { db: 'sqlite:orvane-client.db', query: 'SELECT * FROM meta', values: [] } },
    { cmd: 'plugin:sql|close', args: { db: 'sqlite:orvane-client.db' } },
  ]);
});

test('failures reject with the bare text', async () => {
  answers.push(new Error('migration 2 (remember_last_synced_note_body) failed: duplicate column name: synced_body'));
  await assert.rejects(Database.load('sqlite:orvane-client.db'),
    (error) => error === 'migration 2 (remember_last_synced_note_body) failed: duplicate column name: synced_body');
  const db = new Database('sqlite:orvane-client.db');
  answers.push(new Error('no such table: nope'));
  await assert.rejects(db.select('SELECT * FROM nope'), (error) => error === 'no such table: nope');
});
