// Durability of a large first sync: the real app is killed with SIGKILL in
// the middle of its upload and, on another installation, in the middle of
// its download. Nothing it had stored or acknowledged is lost: every note is
// still there with its text, every note that left the outbox is on the
// server as it is stored, everything the stored cursor covers is here; and
// the next start finishes the sync.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { launchApp, buildDir, repoRoot } from './lib/app.mjs';
import { appFolders, runScenario, startDriver } from './lib/accept.mjs';
import { decryptNoteBody } from '../../web/notes/note-crypto.js';
import { makeOutboxOperation, noteSnapshot } from '../../web/notes/sync/sync-records.js';

const CMD = process.env.ORVANE_CMD || join(buildDir, 'orvane-cmd');
// Three requests' worth (500 operations each), so the kill can land after
// the first pass and before the last.
const NOTES = 1200;

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

// The real command host on an installation's folders (while the app is not
// running there): `call(cmd, args)`, and `stop()`.
function commandHost(dirs) {
  const folders = appFolders(dirs);
  const child = spawn(CMD, ['--data', folders.data, '--config', folders.config, '--cache', folders.cache, '--stdio'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    if (Object.hasOwn(message, 'channel') || Object.hasOwn(message, 'event')) return;
    const { resolve, reject } = waiting.shift();
    if (message.ok) resolve(message.value);
    else reject(new Error(message.error));
  });
  const call = (cmd, args) => new Promise((resolve, reject) => {
    waiting.push({ resolve, reject });
    child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
  });
  return {
    call,
    select: (query) => call('plugin:sql|select', { db: 'sqlite:orvane-client.db', query, values: [] }),
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await exited;
    },
  };
}

// Saves the notes as the page does, through the native save command.
async function saveNotes(dirs, notes) {
  const host = commandHost(dirs);
  try {
    await host.call('plugin:sql|load', { db: 'sqlite:orvane-client.db' });
    for (const note of notes) {
      const operation = makeOutboxOperation(note, null);
      const saved = await host.call('native_save_queued_note', {
        request: { note: noteSnapshot(note), operationJson: JSON.stringify(operation), expectedOperationJson: null },
      });
      assert.equal(saved, true);
    }
  } finally {
    await host.stop();
  }
}

// What an installation stores: notes and pending operations by note id, and
// its sync cursor.
async function stored(instance) {
  const host = commandHost(instance.dirs);
  try {
    await host.call('plugin:sql|load', { db: 'sqlite:orvane-client.db' });
    const notes = await host.select(`SELECT id, body, server_revision AS serverRevision, synced_body AS syncedBody FROM notes`);
    const outbox = await host.select('SELECT note_id AS noteId, operation_json AS operationJson FROM outbox');
    const [cursor] = await host.select("SELECT value_json AS value FROM meta WHERE key = 'syncCursor'");
    return {
      notes: new Map(notes.map((note) => [note.id, note])),
      pending: new Map(outbox.map((row) => [row.noteId, JSON.parse(row.operationJson)])),
      cursor: cursor ? JSON.parse(cursor.value) : 0,
    };
  } finally {
    await host.stop();
  }
}

const syncRequests = (server) => server.log.filter((entry) => entry.method === 'POST' && entry.path === '/api/sync');

// Starts the instance's page and kills the app with SIGKILL once the server
// has seen `requests` sync requests from it.
async function killDuringSync(instance, server, requests) {
  const file = join(instance.dirs.home, 'hold.page.js');
  const prelude = ['page-prelude.js', 'accept-prelude.js']
    .map((name) => readFileSync(join(repoRoot, 'tests/e2e/lib', name), 'utf8')).join('\n');
  writeFileSync(file, `const CONTROL = '';\nconst MAIL = ${JSON.stringify(`${driver.url}/mail`)};\n`
    + `const PARAMS = ${JSON.stringify({ step: 'hold' })};\n${prelude}\n`
    + readFileSync(join(repoRoot, 'tests/e2e/pages/sync-kill.page.js'), 'utf8'));
  const before = syncRequests(server).length;
  const launched = launchApp({ args: ['--run-test', file], dirs: instance.dirs, env: { DISPLAY: instance.display } });
  let ended = null;
  launched.exited.then((result) => { ended = result; });
  const cap = Date.now() + 600000;
  while (syncRequests(server).length - before < requests) {
    if (ended) throw new Error(`the app ended before it was killed: ${ended.stdout}${ended.stderr}`);
    if (Date.now() > cap) throw new Error('the sync did not get that far');
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  launched.child.kill('SIGKILL');
  const result = await launched.exited;
  assert.equal(result.code, null, 'killed, not ended');
}

test('kill -9 in the middle of a large first sync loses nothing, and the next start finishes it', async () => {
  await runScenario(driver, ['A', 'B'], async ({ server, vaultKey, vaultId, instances: [a, b] }) => {
    const texts = new Map();
    const notes = Array.from({ length: NOTES }, (_, index) => {
      const id = globalThis.crypto.randomUUID();
      const body = `Note ${index}\n${'plain text, line by line. '.repeat(40)}${index}`;
      texts.set(id, body);
      const at = 1_700_000_000_000 + index;
      return { id, body, createdAt: at, updatedAt: at, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null };
    });
    await saveNotes(a.dirs, notes);
    const remoteText = async (id) => {
      const remote = server.state.getNote(vaultId, id);
      return remote ? { revision: remote.revision, body: await decryptNoteBody(remote.body, id, vaultKey) } : null;
    };

    // --- A killed while it sends its second request's worth.
    await killDuringSync(a, server, 2);
    const afterUpload = await stored(a);
    assert.equal(afterUpload.notes.size, NOTES, 'every note is still there');
    let acknowledged = 0;
    for (const [id, text] of texts) {
      const note = afterUpload.notes.get(id);
      assert.equal(note.body, text, `${id}: its text`);
      const operation = afterUpload.pending.get(id);
      if (operation) {
        assert.equal(operation.body, text, `${id}: a pending operation of its text`);
        continue;
      }
      acknowledged += 1;
      assert.equal(note.serverRevision, 1, `${id}: acknowledged at the server's revision`);
      assert.equal(note.syncedBody, text, `${id}: synced as it is`);
      assert.deepEqual(await remoteText(id), { revision: 1, body: text }, `${id}: on the server as stored`);
    }
    assert.ok(acknowledged >= 500, `the first request's notes are acknowledged (${acknowledged})`);
    assert.ok(acknowledged <= NOTES - 200, `the last request's notes were not sent yet (${acknowledged})`);

    const finished = await a.run('sync-kill.page.js', { step: 'finish', notes: NOTES });
    assert.equal(finished.failed, 0, `${finished.stdout}${finished.stderr}`);
    assert.equal(finished.passed, 1, `${finished.stdout}${finished.stderr}`);
    const uploaded = await stored(a);
    assert.equal(uploaded.pending.size, 0);
    for (const [id, text] of texts) {
      assert.deepEqual(await remoteText(id), { revision: 1, body: text }, id);
      assert.equal(uploaded.notes.get(id).syncedBody, text, id);
    }

    // --- B, a fresh installation, killed in the middle of its download.
    server.knobs.pageSize = 100;
    try {
      await killDuringSync(b, server, 4);
      const partial = await stored(b);
      assert.equal(partial.pending.size, 0, 'nothing to send');
      const cursor = Number(partial.cursor);
      assert.ok(cursor >= 300, `the cursor of the third reply at least (${cursor})`);
      const vault = server.state.vaults.get(vaultId);
      for (const remote of vault.notes.values()) {
        const note = partial.notes.get(remote.id);
        if (remote.seq <= cursor) assert.ok(note, `${remote.id}: covered by the stored cursor, so stored`);
        if (!note) continue;
        assert.equal(note.body, texts.get(remote.id), `${remote.id}: its text`);
        assert.equal(note.syncedBody, texts.get(remote.id), `${remote.id}: synced`);
        assert.equal(note.serverRevision, remote.revision, `${remote.id}: revision`);
      }
      assert.ok(partial.notes.size < NOTES, `killed before the end (${partial.notes.size} notes)`);

      const received = await b.run('sync-kill.page.js', { step: 'finish', notes: NOTES });
      assert.equal(received.failed, 0, `${received.stdout}${received.stderr}`);
      assert.equal(received.passed, 1, `${received.stdout}${received.stderr}`);
    } finally {
      server.knobs.pageSize = 1000;
    }
    const downloaded = await stored(b);
    assert.equal(downloaded.notes.size, NOTES);
    for (const [id, text] of texts) {
      assert.equal(downloaded.notes.get(id).body, text, id);
      assert.equal(downloaded.notes.get(id).serverRevision, 1, id);
    }
  });
});
