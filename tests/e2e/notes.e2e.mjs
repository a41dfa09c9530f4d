// Notes in the real app under X: typed with real key presses, searched,
// pinned, trashed and restored; an image added to a note; the settings
// overlay's own controls; and a note typed just before the window closes. The database is read again with
// orvane-cmd after the app has ended.
//
// Real input comes from xdotool on the app's X display. The page asks for it
// through a small HTTP driver on 127.0.0.1 whose address is prepended to the
// page test as `CONTROL`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { DRIVER_PAGE_PRELUDE, startInputDriver } from './lib/input-driver.mjs';
import { newToken, newVaultKey, writeMeta } from './lib/accept.mjs';
import {
  buildDir, freshHome, repoRoot, runPageTest,
} from './lib/app.mjs';

const APP_ID = 'app.orvane.desktop';
const CMD = process.env.ORVANE_CMD || join(buildDir, 'orvane-cmd');

let input = null;
let display = '';
let driverUrl = '';

before(async () => {
  input = await startInputDriver({ keyDelayMs: 40 });
  ({ display, url: driverUrl } = input);
});

after(() => input?.close());

// The page file with the driver's address, the given constants and the
// prelude in front.
function runPage(name, dirs, { constants = {}, env = {} } = {}) {
  const file = join(dirs.home, name);
  const head = Object.entries({ CONTROL: driverUrl, ...constants })
    .map(([constant, value]) => `const ${constant} = ${JSON.stringify(value)};\n`).join('');
  writeFileSync(file, `${head}${DRIVER_PAGE_PRELUDE}\n${readFileSync(join(repoRoot, 'tests/e2e/pages', name), 'utf8')}`);
  return runPageTest(file, { dirs, env: { DISPLAY: display, ...env } });
}

// Rows of the client database, read through the same SQL facility as the app.
function rows(dirs, query, values = []) {
  const out = execFileSync(CMD, [
    '--data', join(dirs.data, APP_ID),
    '--config', join(dirs.config, APP_ID),
    '--cache', join(dirs.cache, APP_ID),
    'plugin:sql|select',
    JSON.stringify({ db: 'sqlite:orvane-client.db', query, values }),
  ], { encoding: 'utf8', env: { ...process.env, HOME: dirs.home } });
  return JSON.parse(out);
}

test('a typed note: its row, search, pin, trash and restore, in the page and the database', async () => {
  const dirs = freshHome();
  try {
    const result = await runPage('notes.page.js', dirs);
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 5, result.stdout);
    const noteId = result.stdout.match(/^noteId (\S+)$/m)?.[1];
    assert.ok(noteId, result.stdout);
    const notes = rows(dirs, 'SELECT id, body, deleted_at, pinned FROM notes ORDER BY body');
    assert.deepEqual(notes.map(({ body, deleted_at: deletedAt, pinned }) => ({ body, deletedAt, pinned })), [
      { body: 'Groceries\nmilk and bread', deletedAt: null, pinned: 0 },
      { body: 'Meeting\nagenda for monday', deletedAt: null, pinned: 0 },
    ]);
    assert.equal(notes[0].id, noteId);
    // Every change waits in the outbox for a sync.
    const outbox = rows(dirs, 'SELECT note_id FROM outbox ORDER BY note_id').map((row) => row.note_id);
    assert.deepEqual(outbox, notes.map((note) => note.id).sort());
  } finally {
    dirs.remove();
  }
});

test('the keyboard: Tab and Shift+Tab cycle inside the page with an empty list and with a note open, nothing typed is lost', async () => {
  for (const [page, passed] of [['keyboard-empty.page.js', 4], ['keyboard-note.page.js', 2]]) {
    // A run whose first key came after the start-up's settings is started
    // again (see the page); a few such runs in a row fail.
    for (let attempt = 1; ; attempt++) {
      const dirs = freshHome();
      try {
        const result = await runPage(page, dirs);
        if (result.stdout.includes('the settings opened before the first key') && attempt < 4) continue;
        assert.equal(result.failed, 0, page + result.stdout + result.stderr);
        assert.equal(result.passed, passed, page + result.stdout);
        break;
      } finally {
        dirs.remove();
      }
    }
  }
});

test('screens: one clear button in the search field, a pairing dialog without bands, no Mac on Linux, only https named for an http server', async () => {
  const plain = freshHome();
  const http = freshHome();
  try {
    const result = await runPage('screens.page.js', plain);
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 3, result.stdout);
    writeMeta(http, { serverUrl: 'http://127.0.0.1:9', serverToken: newToken(), vaultKey: newVaultKey() });
    const refused = await runPage('screens-http.page.js', http);
    assert.equal(refused.failed, 0, refused.stdout + refused.stderr);
    assert.equal(refused.passed, 1, refused.stdout);
  } finally {
    plain.remove();
    http.remove();
  }
});

test('the settings overlay: proposed key, show and hide, new key, focus trap, pairing, cancel', async () => {
  const dirs = freshHome();
  try {
    const result = await runPage('notes-settings.page.js', dirs);
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 5, result.stdout);
    assert.deepEqual(rows(dirs, "SELECT key FROM meta WHERE key IN ('serverUrl', 'serverToken', 'vaultKey')"), []);
  } finally {
    dirs.remove();
  }
});

test('an image picked for a note is stored, referenced and shown in the gallery and the viewer', async () => {
  const dirs = freshHome();
  try {
    const result = await runPage('notes-images.page.js', dirs);
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 2, result.stdout);
    const attachmentId = result.stdout.match(/^attachmentId (\S+)$/m)?.[1];
    assert.ok(attachmentId, result.stdout);
    const [note] = rows(dirs, 'SELECT body FROM notes');
    assert.equal(note.body, `Photo\n![dot.png](attachment:${attachmentId})\n`);
    const [record] = rows(dirs, 'SELECT record_json FROM attachments WHERE id = $1', [attachmentId]);
    assert.equal(JSON.parse(record.record_json).mime, 'image/png');
  } finally {
    dirs.remove();
  }
});

test('text typed just before the window closes is in the database afterwards', async () => {
  const dirs = freshHome();
  const text = 'Written at the last moment';
  try {
    const result = await runPage('notes-quit.page.js', dirs, { constants: { QUIT_TEXT: text }, env: { ORVANE_TEST_CLOSE: '1' } });
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 1, result.stdout);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(rows(dirs, 'SELECT body FROM notes'), [{ body: text }]);
  } finally {
    dirs.remove();
  }
});
