// Sync commits made together reach the store together: on the desktop path
// in a few calls of the native command that commits many in one transaction,
// on the browser path in a few IndexedDB transactions. Each commit keeps its
// own compare-and-swap and answer; a group that fails is made again one
// commit at a time.

import 'fake-indexeddb/auto';
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import { generateVaultKey } from '../../../web/notes/note-crypto.js';
import { makeOutboxOperation } from '../../../web/notes/sync/sync-records.js';
import { cmdShellAvailable, installCmdShell } from '../lib/cmd-shell.mjs';
import { createDevice } from './sync-devices.mjs';

const TOKEN = 'commit-batch-token';
const SKIP_DESKTOP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';

const commitCalls = (host) => host.calls.filter((call) => call.cmd.startsWith('native_commit_note_sync'));
const committedIn = (call) => (call.cmd === 'native_commit_note_syncs' ? call.args.request.commits.length : 1);

describe('sync commits made together', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  for (const path of [{ name: 'desktop', skip: SKIP_DESKTOP }, { name: 'browser', skip: false }]) {
    test(`an upload and a download of 250 notes, ${path.name} path: every note once, in few store calls`, { skip: path.skip }, async () => {
      const vaultKey = generateVaultKey();
      // The receiving device on the browser path, opened before this one's
      // back end is chosen.
      const down = await createDevice({ server, token: TOKEN, vaultKey });
      const host = path.name === 'desktop' ? await installCmdShell() : null;
      try {
        const up = await createDevice({ server, token: TOKEN, vaultKey });
        const ids = Array.from({ length: 250 }, (_, index) => `n-${String(index).padStart(3, '0')}`);
        for (const id of ids) await up.save(id, `text of ${id}`);
        const sent = host ? host.calls.length : 0;
        const result = await up.pass();
        assert.equal(result.pushed, 250);
        assert.equal(result.pending, 0);
        for (const note of await up.store.getAllNotes()) {
          assert.equal(note.serverRevision, 1, note.id);
          assert.equal(note.syncedBody, note.body, note.id);
        }
        if (host) {
          const calls = commitCalls({ calls: host.calls.slice(sent) });
          assert.equal(calls.reduce((sum, call) => sum + committedIn(call), 0), 250, 'each echo committed once');
          assert.ok(calls.some((call) => call.cmd === 'native_commit_note_syncs'), 'commits went together');
          assert.ok(calls.length <= 10, `${calls.length} commit calls for 250 notes`);
        }

        const received = await down.pass();
        assert.equal(received.pulled, 250);
        const notes = (await down.store.getAllNotes()).sort((a, b) => a.id.localeCompare(b.id));
        assert.deepEqual(notes.map((note) => [note.id, note.body, note.serverRevision]), ids.map((id) => [id, `text of ${id}`, 1]));
        assert.equal(await down.store.countOutboxOperations(), 0);
      } finally {
        await host?.stop();
      }
    });
  }

  for (const path of [{ name: 'desktop', skip: SKIP_DESKTOP }, { name: 'browser', skip: false }]) {
    test(`${path.name} path: commits of one note in one group each see the one before; a stale one is refused alone`, { skip: path.skip }, async () => {
      const host = path.name === 'desktop' ? await installCmdShell() : null;
      try {
        const device = await createDevice({ server, token: TOKEN, vaultKey: generateVaultKey() });
        const { store } = device;
        for (const id of ['x', 'a', 'b']) await device.save(id, `text ${id}`);
        const states = await store.getNoteStates(['x', 'a', 'b']);
        const onRevision = (note, revision) => ({ ...note, serverRevision: revision, syncedBody: note.body });
        const x = states.get('x');
        const a = states.get('a');
        const b = states.get('b');
        const a1 = onRevision(a.local, 1);
        const a2 = { ...onRevision(a.local, 2), body: 'text a, merged' };
        const a2Operation = makeOutboxOperation(a2, null);
        await device.save('b', 'text b, typed meanwhile');
        const answers = await Promise.all([
          store.commitNoteSync({ note: onRevision(x.local, 1), expectedNote: x.local, expectedOperation: x.pending, nextOperation: null }),
          store.commitNoteSync({ note: a1, expectedNote: a.local, expectedOperation: a.pending, nextOperation: null }),
          store.commitNoteSync({ note: a2, expectedNote: a1, expectedOperation: null, nextOperation: a2Operation }),
          store.commitNoteSync({ note: onRevision(b.local, 1), expectedNote: b.local, expectedOperation: b.pending, nextOperation: null }),
          // The same commit again: what it expects is gone.
          store.commitNoteSync({ note: a1, expectedNote: a.local, expectedOperation: a.pending, nextOperation: null }),
        ]);
        assert.deepEqual(answers, [true, true, true, false, false]);
        // On the desktop path, commits made in one run of the page's code go in one call.
        if (host) assert.deepEqual(commitCalls(host).slice(-1).map((call) => [call.cmd, committedIn(call)]), [['native_commit_note_syncs', 5]]);
        assert.deepEqual(await store.getNote('a'), a2);
        assert.deepEqual(await store.getOutboxOperation('a'), a2Operation);
        assert.equal((await store.getNote('b')).body, 'text b, typed meanwhile');
        assert.equal((await store.getNote('b')).serverRevision, 0);
        assert.equal((await store.getOutboxOperation('b')).body, 'text b, typed meanwhile');
        assert.equal((await store.getNote('x')).serverRevision, 1);
        assert.equal(await store.getOutboxOperation('x'), undefined);
      } finally {
        await host?.stop();
      }
    });
  }

  test('desktop path: a refused commit stands alone in its group; a group that fails is made one commit at a time', { skip: SKIP_DESKTOP }, async () => {
    const host = await installCmdShell();
    try {
      const device = await createDevice({ server, token: TOKEN, vaultKey: generateVaultKey() });
      const { store } = device;
      const ids = ['a', 'b', 'c', 'd', 'e'];
      for (const id of ids) await device.save(id, `text ${id}`);
      const states = await store.getNoteStates(ids);
      const synced = (id) => {
        const { local, pending } = states.get(id);
        return { note: { ...local, serverRevision: 1, syncedBody: local.body }, expectedNote: local, expectedOperation: pending, nextOperation: null };
      };
      // `b` was saved again after the read: its commit is refused, the others stand.
      await device.save('b', 'text b, typed meanwhile');
      host.calls.splice(0);
      const answers = await Promise.all(ids.map((id) => store.commitNoteSync(synced(id))));
      assert.deepEqual(answers, [true, false, true, true, true]);
      assert.deepEqual(host.calls.map((call) => [call.cmd, committedIn(call)]), [['native_commit_note_syncs', 5]]);
      assert.equal((await store.getNote('b')).body, 'text b, typed meanwhile');
      assert.equal((await store.getOutboxOperation('b')).body, 'text b, typed meanwhile');
      assert.equal(await store.countOutboxOperations(), 1);

      // A database failure for one note fails the group's call; made again
      // alone, each commit gets its own answer.
      for (const id of ids) await device.save(id, `second text ${id}`);
      const again = await store.getNoteStates(ids);
      await host.direct('plugin:sql|execute', {
        db: 'sqlite:orvane-client.db',
        query: "CREATE TRIGGER fail_d BEFORE UPDATE ON notes WHEN NEW.id = 'd' BEGIN SELECT RAISE(ABORT, 'no'); END",
        values: [],
      });
      host.calls.splice(0);
      const commits = ids.map((id) => {
        const { local, pending } = again.get(id);
        const note = { ...local, serverRevision: 2, syncedBody: local.body };
        return store.commitNoteSync({ note, expectedNote: local, expectedOperation: pending, nextOperation: makeOutboxOperation(note, null) })
          .then((answer) => ({ answer }), (error) => ({ error: String(error?.message ?? error) }));
      });
      assert.deepEqual(await Promise.all(commits),
        [{ answer: true }, { answer: true }, { answer: true }, { error: 'local_note_storage_failed' }, { answer: true }]);
      assert.deepEqual(host.calls.map((call) => call.cmd), [
        'native_commit_note_syncs',
        'native_commit_note_sync', 'native_commit_note_sync', 'native_commit_note_sync', 'native_commit_note_sync', 'native_commit_note_sync',
      ]);
      for (const id of ['a', 'b', 'c', 'e']) assert.equal((await store.getNote(id)).serverRevision, 2, id);
      assert.equal((await store.getNote('d')).serverRevision, 1);
      assert.equal((await store.getOutboxOperation('d')).body, 'second text d');
    } finally {
      await host.stop();
    }
  });
});
