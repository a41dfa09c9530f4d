// The sync pass reads the local states of the notes a reply touches in one
// go and the outbox a page at a time, on both store paths (the desktop path
// over the real native command host, the browser path over IndexedDB). The
// compare-and-swap commit stays per note: a save that lands between the read
// and the commit is never overwritten.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import { deriveVaultId, generateVaultKey } from '../../../web/notes/note-crypto.js';
import { buildSyncBatch, runSyncPass } from '../../../web/notes/sync/sync-pass.js';
import { cmdShellAvailable, installCmdShell } from '../lib/cmd-shell.mjs';
import { createDevice, syncRequests } from './sync-devices.mjs';

const TOKEN = 'sync-batch-token';

const PATHS = [
  { name: 'desktop', skip: cmdShellAvailable() ? false : 'build/orvane-cmd is not built' },
  { name: 'browser', skip: false },
];

// Counts every call the pass makes to the device's adapter, by name, and the
// answers of its commits.
function watch(device) {
  const calls = {};
  const answers = [];
  for (const [name, value] of Object.entries(device.adapter)) {
    if (typeof value !== 'function' || name === 'fetch') continue;
    device.adapter[name] = async (...args) => {
      calls[name] = (calls[name] ?? 0) + 1;
      const result = await value(...args);
      if (name === 'commitNoteSync') answers.push(result);
      return result;
    };
  }
  return { calls, answers };
}

// After the pass's read of many notes at once, and before its commits, the
// user saves `id` with `body`.
function saveAfterStatesRead(device, id, body) {
  const read = device.adapter.getNoteStates;
  let done = false;
  device.adapter.getNoteStates = async (ids) => {
    const states = await read(ids);
    if (!done && ids.includes(id)) {
      done = true;
      await device.save(id, body);
    }
    return states;
  };
  return () => done;
}

for (const path of PATHS) {
  describe(`sync pass reads in batches, ${path.name} path`, { skip: path.skip }, () => {
    let server;
    let host = null;
    before(async () => {
      server = await startFakeServer({ token: TOKEN });
    });
    after(() => server.close());

    // The other device always on the browser path; this one on the path under
    // test (the store module picks its back end when it is opened).
    async function pair() {
      const vaultKey = generateVaultKey();
      const other = await createDevice({ server, token: TOKEN, vaultKey, name: 'other' });
      if (path.name === 'desktop') host = await installCmdShell();
      const device = await createDevice({ server, token: TOKEN, vaultKey, name: 'this' });
      return { device, other, vaultKey };
    }

    async function done() {
      await host?.stop();
      host = null;
    }

    test('an echo whose note was saved again after the read is refused, and the new text goes out next', async () => {
      const { device, other } = await pair();
      try {
        for (const [id, body] of [['n1', 'one'], ['n2', 'two'], ['n3', 'three']]) await device.save(id, body);
        const saved = saveAfterStatesRead(device, 'n2', 'two, typed meanwhile');
        const { answers } = watch(device);
        const result = await device.pass();
        assert.equal(saved(), true);
        assert.equal(result.pushed, 3);
        assert.equal(result.rebased, 1, 'the typed text stands on the echo');
        assert.equal(answers.filter((answer) => answer === false).length, 1, 'the commit on the old state was refused');

        const n2 = await device.store.getNote('n2');
        assert.equal(n2.body, 'two, typed meanwhile');
        assert.equal(n2.serverRevision, 1);
        const outbox = await device.store.getOutboxOperations();
        assert.deepEqual(outbox.map((op) => [op.noteId, op.body, op.baseRevision]), [['n2', 'two, typed meanwhile', 1]]);
        for (const id of ['n1', 'n3']) assert.equal((await device.store.getNote(id)).serverRevision, 1, id);

        const next = await device.pass();
        assert.equal(next.pending, 0);
        await other.pass();
        assert.equal((await other.store.getNote('n2')).body, 'two, typed meanwhile');
      } finally {
        await done();
      }
    });

    test('a remote change meets a save made after the read: merged, never taken over the save', async () => {
      const { device, other } = await pair();
      try {
        await device.save('n', 'alpha\nbeta');
        await device.pass();
        await other.pass();
        await other.save('n', 'ALPHA\nbeta');
        await other.pass();

        saveAfterStatesRead(device, 'n', 'alpha\nbeta gamma');
        const { answers } = watch(device);
        const result = await device.pass();
        assert.equal(result.merged, 1);
        assert.ok(answers.includes(false), 'taking the remote version over the save was refused');
        assert.equal((await device.store.getNote('n')).body, 'ALPHA\nbeta gamma');

        await device.pass();
        await other.pass();
        assert.equal((await other.store.getNote('n')).body, 'ALPHA\nbeta gamma');
      } finally {
        await done();
      }
    });

    test('an upload pass: one read of the states, one commit per note, the outbox counted', async () => {
      const { device } = await pair();
      try {
        for (let i = 0; i < 20; i += 1) await device.save(`n${i}`, `text ${i}`);
        const { calls, answers } = watch(device);
        const sent = host ? host.calls.length : 0;
        const result = await device.pass();
        assert.equal(result.pushed, 20);
        assert.equal(result.pending, 0);
        assert.deepEqual(answers, Array(20).fill(true));
        assert.deepEqual(
          ['getNote', 'getOutboxOperation', 'getOutboxOperations', 'getOutboxOperationsFrom', 'getNoteStates', 'commitNoteSync', 'countOutboxOperations']
            .map((name) => [name, calls[name] ?? 0]),
          [['getNote', 0], ['getOutboxOperation', 0], ['getOutboxOperations', 0], ['getOutboxOperationsFrom', 1],
            ['getNoteStates', 1], ['commitNoteSync', 20], ['countOutboxOperations', 1]],
        );
        if (host) {
          const statements = host.calls.slice(sent).filter((call) => call.cmd === 'plugin:sql|select').map((call) => call.args.query);
          assert.equal(statements.filter((query) => query.includes('WHERE note_id = $1')).length, 0, 'no read of one note');
          assert.equal(statements.filter((query) => /^SELECT operation_json AS operationJson FROM outbox$/.test(query)).length, 0, 'no read of the whole outbox');
        }
        assert.ok((await device.store.getAllNotes()).every((note) => note.serverRevision === 1 && note.syncedBody === note.body));
      } finally {
        await done();
      }
    });

    test('too large operations at the head of the outbox: the pages read on until a full request, the batch is the same', async () => {
      const { device, vaultKey } = await pair();
      try {
        // Listed first on both paths: saved first, and the smallest ids.
        for (let i = 0; i < 3; i += 1) await device.save(`a-big-${i}`, 'x'.repeat(1_124_969));
        for (let i = 0; i < 505; i += 1) await device.save(`n-${String(i).padStart(3, '0')}`, `text ${i}`);
        const whole = await device.store.getOutboxOperations();
        const head = { protocolVersion: 1, vaultId: await deriveVaultId(vaultKey), deviceId: device.deviceId, cursor: 0 };
        const expected = await buildSyncBatch(whole, vaultKey, head);
        assert.equal(expected.operations.length, 500);

        const { calls } = watch(device);
        server.log.length = 0;
        const result = await runSyncPass(device.deviceId, device.adapter);
        assert.equal(calls.getOutboxOperationsFrom, 2, 'a second page');
        const [request] = syncRequests(server);
        assert.deepEqual(request.json.operations.map((op) => op.opId), expected.operations.map((op) => op.opId));
        assert.deepEqual(result.blocked, expected.blocked);
        assert.equal(result.blocked.length, 3);
        assert.equal(result.pending, 8);
      } finally {
        await done();
      }
    });
  });
}
