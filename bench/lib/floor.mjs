// The raw floor of a first sync on this machine: Web Crypto encryption of
// the notes on the sending side and decryption on the receiving side, one at
// a time as a client does, and SQLite with one transaction per note on both
// sides (the sender marks each note sent and drops its pending operation,
// the receiver stores each note), in WAL mode with the library's default
// durability, as the app opens its database. No sync can take less.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';

import { decryptNoteBody, encryptNoteBody, generateVaultKey } from '../../web/notes/note-crypto.js';

const SCHEMA = `
CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  deleted_at INTEGER, pinned INTEGER NOT NULL DEFAULT 0, server_revision INTEGER NOT NULL DEFAULT 0, synced_body TEXT,
  purged_at INTEGER);
CREATE TABLE outbox (note_id TEXT PRIMARY KEY, operation_json TEXT NOT NULL);
`;

const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;

// Runs an SQL script through the sqlite3 shell; answers its wall time in ms.
function runSqlite(file, script) {
  const started = process.hrtime.bigint();
  const result = spawnSync('sqlite3', ['-bail', file], { input: script, encoding: 'utf8', maxBuffer: 1 << 26 });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`sqlite3 failed: ${result.stderr}`);
  return ms;
}

// The shell's own start and end, taken off each timed script.
function shellOverhead(file) {
  const runs = [0, 1, 2].map(() => runSqlite(file, 'SELECT 1;'));
  return runs.sort((a, b) => a - b)[1];
}

/**
 * `bodies`: the note texts. Measures `repeats` times and answers the
 * repetition with the median total, in ms: { encrypt, decrypt, sqliteSend,
 * sqliteReceive, total, totals } (totals: every repetition's), so that a
 * moment of disk or CPU contention from elsewhere does not make the floor.
 */
export async function measureFloor(bodies, repeats = 3) {
  const runs = [];
  for (let i = 0; i < repeats; i += 1) runs.push(await measureOnce(bodies));
  const sorted = [...runs].sort((a, b) => a.total - b.total);
  return { ...sorted[Math.floor((sorted.length - 1) / 2)], totals: runs.map((run) => run.total) };
}

async function measureOnce(bodies) {
  const dir = mkdtempSync(join(tmpdir(), 'orvane-floor-'));
  try {
    const vaultKey = generateVaultKey();
    const notes = bodies.map((body, index) => ({ id: randomUUID(), body, at: 1_700_000_000_000 + index }));
    const envelopes = new Array(notes.length);

    // Key import and first use outside the timing, as a running client has them.
    await decryptNoteBody(await encryptNoteBody('warm', notes[0].id, vaultKey), notes[0].id, vaultKey);
    let started = performance.now();
    for (let i = 0; i < notes.length; i += 1) envelopes[i] = await encryptNoteBody(notes[i].body, notes[i].id, vaultKey);
    const encrypt = performance.now() - started;
    started = performance.now();
    for (let i = 0; i < notes.length; i += 1) {
      if (await decryptNoteBody(envelopes[i], notes[i].id, vaultKey) !== notes[i].body) throw new Error('decryption differs');
    }
    const decrypt = performance.now() - started;

    // Sender: the notes and their pending operations are there before; each
    // sent note is then marked and its operation dropped, one transaction each.
    const send = join(dir, 'send.db');
    runSqlite(send, `PRAGMA journal_mode=WAL;${SCHEMA}BEGIN;${notes.map((n) => `
INSERT INTO notes (id, body, created_at, updated_at) VALUES (${quote(n.id)}, ${quote(n.body)}, ${n.at}, ${n.at});
INSERT INTO outbox VALUES (${quote(n.id)}, ${quote(JSON.stringify({ noteId: n.id, body: n.body }))});`).join('')}
COMMIT;`);
    const sendScript = notes.map((n) => `BEGIN IMMEDIATE;
UPDATE notes SET server_revision = 1, synced_body = ${quote(n.body)} WHERE id = ${quote(n.id)};
DELETE FROM outbox WHERE note_id = ${quote(n.id)};
COMMIT;
`).join('');
    const sqliteSend = Math.max(0, runSqlite(send, sendScript) - shellOverhead(send));

    // Receiver: each note stored with its text and merge base, one transaction each.
    const receive = join(dir, 'receive.db');
    runSqlite(receive, `PRAGMA journal_mode=WAL;${SCHEMA}`);
    const receiveScript = notes.map((n) => `BEGIN IMMEDIATE;
INSERT INTO notes (id, body, created_at, updated_at, pinned, server_revision, synced_body)
  VALUES (${quote(n.id)}, ${quote(n.body)}, ${n.at}, ${n.at}, 0, 1, ${quote(n.body)});
COMMIT;
`).join('');
    const sqliteReceive = Math.max(0, runSqlite(receive, receiveScript) - shellOverhead(receive));

    return { encrypt, decrypt, sqliteSend, sqliteReceive, total: encrypt + decrypt + sqliteSend + sqliteReceive };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
