// The web client's start-up in the real app: device id, the first screen
// without a server, real keyboard shortcuts, a restart, and the blocking
// failure screen of a client database whose migration fails.
//
// Real input comes from xdotool on the app's X display. The page asks for it
// through a small HTTP driver on 127.0.0.1 whose address is prepended to the
// page test as `CONTROL`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { DRIVER_PAGE_PRELUDE, startInputDriver } from './lib/input-driver.mjs';
import { freshHome, repoRoot, runPageTest } from './lib/app.mjs';

const DATABASE = ['app.orvane.desktop', 'orvane-client.db'];
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let input = null;
let display = '';
let driverUrl = '';

before(async () => {
  input = await startInputDriver();
  ({ display, url: driverUrl } = input);
});

after(() => input?.close());

// The page file with the driver's address and the shared helpers in front of it.
function pageWithDriver(name, dirs) {
  const file = join(dirs.home, name);
  const text = readFileSync(join(repoRoot, 'tests/e2e/pages', name), 'utf8');
  writeFileSync(file, `const CONTROL = ${JSON.stringify(driverUrl)};\n${DRIVER_PAGE_PRELUDE}\n${text}`);
  return file;
}

function runPage(name, dirs, prefix = '') {
  const file = pageWithDriver(name, dirs);
  if (prefix) writeFileSync(file, `${prefix}\n${readFileSync(file, 'utf8')}`);
  return runPageTest(file, { dirs, env: { DISPLAY: display } });
}

function sqlite(file, query) {
  return execFileSync('sqlite3', ['-json', file, query], { encoding: 'utf8' }).trim();
}

function rows(file, query) {
  const text = sqlite(file, query);
  return text === '' ? [] : JSON.parse(text);
}

function loggedDeviceId(stdout) {
  return stdout.match(/^deviceId (\S+)$/m)?.[1];
}

test('first start without a server, real shortcuts, and the same device id after a restart', async () => {
  const dirs = freshHome();
  try {
    const database = join(dirs.config, ...DATABASE);
    const first = await runPage('startup.page.js', dirs);
    assert.equal(first.failed, 0, first.stdout + first.stderr);
    assert.equal(first.passed, 4, first.stdout);
    const stored = rows(database, "SELECT value_json FROM meta WHERE key = 'deviceId'");
    assert.equal(stored.length, 1);
    const deviceId = JSON.parse(stored[0].value_json);
    assert.match(deviceId, UUID_V4);
    assert.equal(loggedDeviceId(first.stdout), deviceId);
    assert.equal(rows(database, 'SELECT id FROM notes').length, 1);

    const second = await runPage('startup-restart.page.js', dirs);
    assert.equal(second.failed, 0, second.stdout + second.stderr);
    assert.equal(second.passed, 2, second.stdout);
    assert.equal(loggedDeviceId(second.stdout), deviceId);
    assert.deepEqual(rows(database, "SELECT value_json FROM meta WHERE key = 'deviceId'"), stored);
  } finally {
    dirs.remove();
  }
});

test('a database whose migration fails blocks the page with its diagnostic code', async () => {
  const dirs = freshHome();
  try {
    const folder = join(dirs.config, DATABASE[0]);
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    const database = join(folder, DATABASE[1]);
    // The column that the second migration adds is there already, so it fails.
    sqlite(database, `CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT NOT NULL, created_at INTEGER NOT NULL,
      updated_at INTEGER NOT NULL, deleted_at INTEGER, pinned INTEGER NOT NULL DEFAULT 0,
      server_revision INTEGER NOT NULL DEFAULT 0, synced_body TEXT);`);
    const result = await runPage('startup-failure.page.js', dirs);
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 2, result.stdout);
    assert.equal(rows(database, 'SELECT id FROM notes').length, 0);
    // Migration 1 may have made the meta table; no device id went into it.
    const meta = rows(database, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'meta'").length
      ? rows(database, 'SELECT key FROM meta') : [];
    assert.deepEqual(meta, [], 'nothing was written');
  } finally {
    dirs.remove();
  }
});

test('many notes: the first screen first, then every note, and an edit made meanwhile is kept', async () => {
  const dirs = freshHome();
  try {
    // The app makes the database on a first start; the notes go in after.
    const firstPage = join(dirs.home, 'first.page.js');
    writeFileSync(firstPage, "test('started', () => waitFor(() => document.getElementById('sync-label').textContent === '需要设置云端同步'));\n");
    const first = await runPageTest(firstPage, { dirs, env: { DISPLAY: display } });
    assert.equal(first.passed, 1, first.stdout + first.stderr);
    const database = join(dirs.config, ...DATABASE);
    const count = 6000;
    const start = 1_800_000_000_000;
    const quote = (text) => `'${text.replaceAll("'", "''")}'`;
    const pinned = 'Pinned note\nheld at the top';
    const statements = [`INSERT INTO notes (id, body, created_at, updated_at, pinned, server_revision, synced_body)
      VALUES ('pinned-note', ${quote(pinned)}, 1, 1, 1, 1, ${quote(pinned)});`];
    for (let index = 0; index < count - 1; index += 1) {
      const body = quote(`Note ${index}\nword-${index}-end ${'text '.repeat(40)}`);
      const at = start - index * 1000;
      // Every third one has an edit the server has not seen.
      const synced = index % 3 === 0 ? quote('an older text') : body;
      statements.push(`INSERT INTO notes (id, body, created_at, updated_at, pinned, server_revision, synced_body)
        VALUES ('note-${index}', ${body}, ${at}, ${at}, 0, 1, ${synced});`);
    }
    // Trashed notes are not part of the list.
    statements.push(`INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned) VALUES ('trashed', 'Trashed', 1, ${start + 5}, ${start + 5}, 0);`);
    const seeded = spawnSync('sqlite3', ['-bail', database], { input: `BEGIN;\n${statements.join('\n')}\nCOMMIT;\n`, encoding: 'utf8', maxBuffer: 1 << 26 });
    assert.equal(seeded.status, 0, seeded.stderr);

    const params = { count, pinned, oldestWord: `word-${count - 2}-end` };
    const result = await runPage('startup-many.page.js', dirs, `const PARAMS = ${JSON.stringify(params)};`);
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 3, result.stdout);
    assert.deepEqual(rows(database, "SELECT body FROM notes WHERE id = 'pinned-note'"), [{ body: `${pinned} typed` }]);
    assert.equal(rows(database, 'SELECT id FROM notes').length, count + 1);
    assert.deepEqual(rows(database, 'SELECT note_id FROM outbox'), [{ note_id: 'pinned-note' }]);
  } finally {
    dirs.remove();
  }
});
