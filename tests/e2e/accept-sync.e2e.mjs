// Acceptance: two installations of the real app (separate XDG folders, each
// on its own X display) and one fake sync server on 127.0.0.1. What one
// instance does is checked in the other instance's database or page.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { decryptNoteBody } from '../../web/notes/note-crypto.js';
import { passedAll, runScenario, runTogether, seedRemoteNote, startDriver } from './lib/accept.mjs';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const CONFLICT_ID = /^conflict\.[A-Za-z0-9_-]{24}$/;
const MARKER = '（冲突副本）';

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());
const scenario = (names, body) => runScenario(driver, names, body);

// Runs both instances side by side: they sync the note, the network goes
// away while each types its edit, then it comes back.
function offlineEdits({ gate, instances: [a, b] }, page) {
  return runTogether(driver, [a.run(page.file, page.a), b.run(page.file, page.b)], async (runs) => {
    await driver.waitMail(['A-primed', 'B-primed'], runs);
    gate.offline();
    driver.mail.set('offline', true);
    await driver.waitMail(['A-edited', 'B-edited'], runs);
    gate.online();
    driver.mail.set('online', true);
  });
}

const logged = (stdout, name) => JSON.parse(stdout.match(new RegExp(`^${name} (.*)$`, 'm'))?.[1] ?? 'null');

const noteIdFrom = (stdout) => stdout.match(/^noteId (\S+)$/m)?.[1];

describe('a note typed in one instance', () => {
  test('reaches the server encrypted and appears in the other instance', async () => {
    await scenario(['A', 'B'], async ({ server, vaultKey, vaultId, instances: [a, b] }) => {
      const text = 'Groceries\nmilk and bread';
      const typed = await a.run('accept-type-note.page.js', { text, title: 'Groceries' });
      passedAll(assert, typed, 2);
      const noteId = noteIdFrom(typed.stdout);
      assert.match(noteId, UUID_V4);

      // The server holds only the envelope, which opens with the vault key.
      const remote = server.state.getNote(vaultId, noteId);
      assert.ok(remote, 'the server has the note');
      assert.ok(remote.revision >= 1, `revision ${remote.revision}`);
      assert.match(remote.body, /^ov1\./);
      assert.equal(remote.body.includes('milk'), false, 'no plain text on the server');
      assert.equal(await decryptNoteBody(remote.body, noteId, vaultKey), text);

      const received = await b.run('accept-receive-note.page.js', { noteId, text, title: 'Groceries' });
      passedAll(assert, received, 2);
      const notes = b.notes();
      assert.equal(notes.length, 1);
      assert.equal(notes[0].id, noteId);
      assert.equal(notes[0].body, text);
      assert.equal(notes[0].serverRevision, remote.revision);
      assert.equal(notes[0].syncedBody, text);
      assert.equal(notes[0].deletedAt, null);
      assert.deepEqual(b.outbox(), []);
      assert.notEqual(b.meta().deviceId, a.meta().deviceId, 'two installations');
      assert.equal(remote.deviceId, a.meta().deviceId, 'the revision came from A');
    });
  });
});

describe('edits made offline on both instances', () => {
  const base = 'alpha\nbeta\ngamma';
  const page = (noteId, a, b, extra) => ({
    file: 'accept-offline-edit.page.js',
    a: { name: 'A', noteId, base, ...a, ...extra },
    b: { name: 'B', noteId, base, ...b, ...extra },
  });

  test('edits of different lines merge into one text on both', async () => {
    await scenario(['A', 'B'], async (context) => {
      const { server, vaultId, vaultKey, instances: [a, b] } = context;
      const noteId = await seedRemoteNote(server, vaultId, vaultKey, base);
      const merged = 'alpha from A\nbeta\ngamma from B';
      const [ra, rb] = await offlineEdits(context, page(noteId,
        { caret: ['ctrl+Home', 'End'], addition: ' from A', edited: 'alpha from A\nbeta\ngamma' },
        { caret: ['ctrl+End'], addition: ' from B', edited: 'alpha\nbeta\ngamma from B' },
        { outcome: 'merge', merged }));
      passedAll(assert, ra, 3);
      passedAll(assert, rb, 3);
      // The merge was made by whichever instance synced second; each database
      // shows the text with the other's edit in it, and nothing left to send.
      for (const instance of [a, b]) {
        const notes = instance.notes();
        assert.equal(notes.length, 1, instance.name);
        assert.equal(notes[0].body, merged, instance.name);
        assert.equal(notes[0].syncedBody, merged, instance.name);
        assert.equal(notes[0].serverRevision, 3, instance.name);
        assert.deepEqual(instance.outbox(), [], instance.name);
      }
      const remote = server.state.getNote(vaultId, noteId);
      assert.equal(remote.revision, 3);
      assert.equal(await decryptNoteBody(remote.body, noteId, vaultKey), merged);
      // The instance that merged said so on its status line.
      const statuses = [...logged(ra.stdout, 'statuses'), ...logged(rb.stdout, 'statuses')];
      assert.ok(statuses.includes('已自动合并，文字已安全同步'), JSON.stringify(statuses));
    });
  });

  test('edits of the same place keep one version in the note and the other in a conflict copy', async () => {
    await scenario(['A', 'B'], async (context) => {
      const { server, vaultId, vaultKey, instances: [a, b] } = context;
      const noteId = await seedRemoteNote(server, vaultId, vaultKey, base);
      const edits = { A: 'alpha\nbeta by A\ngamma', B: 'alpha\nbeta by B\ngamma' };
      const caret = ['ctrl+Home', 'Down', 'End'];
      const [ra, rb] = await offlineEdits(context, page(noteId,
        { caret, addition: ' by A', edited: edits.A },
        { caret, addition: ' by B', edited: edits.B },
        { outcome: 'conflict' }));
      passedAll(assert, ra, 3);
      passedAll(assert, rb, 3);

      const states = [a, b].map((instance) => {
        const notes = instance.notes();
        assert.equal(notes.length, 2, instance.name);
        assert.deepEqual(instance.outbox(), [], instance.name);
        return {
          name: instance.name,
          note: notes.find((n) => n.id === noteId),
          copy: notes.find((n) => n.id !== noteId),
        };
      });
      const [sa, sb] = states;
      // Both devices hold the same copy under the same derived id.
      assert.match(sa.copy.id, CONFLICT_ID);
      assert.equal(sb.copy.id, sa.copy.id);
      assert.equal(sb.copy.body, sa.copy.body);
      assert.equal(sb.note.body, sa.note.body);
      // The note kept the text of the instance that synced second, the copy
      // holds the other text with the marker on its first line; no edit lost.
      const winner = states.find((s) => s.note.body === edits[s.name]);
      assert.ok(winner, `one instance kept its own text: ${sa.note.body}`);
      const loser = winner.name === 'A' ? 'B' : 'A';
      assert.equal(sa.copy.body, edits[loser].replace('alpha', `alpha ${MARKER}`));
      assert.equal(sa.copy.deletedAt, null);
      assert.ok(sa.note.serverRevision >= 3);
      // The instance that met the conflict told its user.
      const winnerRun = winner.name === 'A' ? ra : rb;
      assert.ok(logged(winnerRun.stdout, 'toasts').includes('另一台设备同时修改了同一段文字；当前内容未打断，另一个版本已保留。'),
        winnerRun.stdout);
      // And the server has both.
      assert.equal(await decryptNoteBody(server.state.getNote(vaultId, sa.copy.id).body, sa.copy.id, vaultKey), sa.copy.body);
      assert.equal(await decryptNoteBody(server.state.getNote(vaultId, noteId).body, noteId, vaultKey), winner.note.body);
    });
  });
});

describe('a permanent deletion', () => {
  test('made on one instance empties the note on the other', async () => {
    await scenario(['A', 'B'], async ({ server, vaultId, vaultKey, instances: [a, b] }) => {
      const purgedText = 'secret plans';
      const noteId = await seedRemoteNote(server, vaultId, vaultKey, purgedText);
      const keepId = await seedRemoteNote(server, vaultId, vaultKey, 'keep me');
      const [ra, rb] = await runTogether(driver, [
        a.run('accept-purge.page.js', { noteId, keepId, other: 'B', name: 'A' }),
        b.run('accept-purge-receive.page.js', { noteId, keepId, name: 'B', purgedText }),
      ], (runs) => driver.waitMail(['B-primed', 'purged'], runs));
      passedAll(assert, ra, 3);
      passedAll(assert, rb, 2);

      const remote = server.state.getNote(vaultId, noteId);
      assert.ok(remote.purgedAt > 0, 'the server keeps a tombstone');
      assert.equal(remote.revision, 3);
      const notes = b.notes();
      const tombstone = notes.find((n) => n.id === noteId);
      assert.equal(tombstone.body, '');
      assert.equal(tombstone.syncedBody, '');
      assert.equal(tombstone.purgedAt, remote.purgedAt);
      assert.ok(tombstone.deletedAt > 0);
      assert.equal(tombstone.pinned, 0);
      assert.equal(tombstone.serverRevision, 3);
      const kept = notes.find((n) => n.id === keepId);
      assert.equal(kept.body, 'keep me');
      assert.equal(kept.deletedAt, null);
      assert.deepEqual(b.outbox(), []);
      // The words are gone from B's database file, not just hidden.
      assert.equal(JSON.stringify(notes).includes(purgedText), false);
    });
  });
});
