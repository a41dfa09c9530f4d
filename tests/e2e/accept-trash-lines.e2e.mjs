// Acceptance: two installations of the real app hold one synced note. A,
// out of reach of the server, types two lines at its end and moves it to
// the trash; B types two other lines at the same end and syncs them. Once A
// is back, no line is lost anywhere: the trashed note keeps A's lines, a
// conflict copy keeps B's, on both devices and on the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { decryptNoteBody } from '../../web/notes/note-crypto.js';
import { passedAll, runScenario, runTogether, seedRemoteNote, startDriver, startGate } from './lib/accept.mjs';

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

test('a note moved to the trash on one device keeps the lines another device added meanwhile', async () => {
  await runScenario(driver, ['A', 'B'], async ({ server, vaultKey, vaultId, instances: [a, b] }) => {
    const start = 'shopping\nmilk\nbread';
    const noteId = await seedRemoteNote(server, vaultId, vaultKey, start);
    // A reaches the server through a gate of its own, so B stays online.
    const gateA = await startGate(server.port);
    try {
      a.seed({ serverUrl: gateA.url });
      const lines = { A: ['A: apples', 'A: pears'], B: ['B: eggs', 'B: butter'] };
      const params = (name, role, other) => ({ name, role, noteId, start, lines: lines[name], otherLines: lines[other] });
      const [ra, rb] = await runTogether(driver, [
        a.run('accept-trash-lines.page.js', params('A', 'trasher', 'B')),
        b.run('accept-trash-lines.page.js', params('B', 'editor', 'A')),
      ], async (runs) => {
        await driver.waitMail(['A-primed', 'B-primed'], runs);
        gateA.offline();
        driver.mail.set('offline', true);
        await driver.waitMail(['B-synced'], runs);
        driver.mail.set('edited', true);
        await driver.waitMail(['A-trashed'], runs);
        gateA.online();
        driver.mail.set('online', true);
      });
      passedAll(assert, ra, 3);
      passedAll(assert, rb, 3);

      const onServer = new Map();
      for (const note of server.state.notes(vaultId)) {
        onServer.set(note.id, { body: await decryptNoteBody(note.body, note.id, vaultKey), deletedAt: note.deletedAt });
      }
      const copies = [...onServer].filter(([id]) => id.startsWith('conflict.'));
      assert.equal(copies.length, 1);
      assert.deepEqual(copies[0][1], { body: `shopping （冲突副本）\nmilk\nbread\n${lines.B.join('\n')}`, deletedAt: null });
      // A restored the note at the end of its run.
      assert.equal(onServer.get(noteId).body, `${start}\n${lines.A.join('\n')}`);
      const onA = a.notes().find((note) => note.id === noteId);
      assert.deepEqual([onA.body, onA.deletedAt], [`${start}\n${lines.A.join('\n')}`, null]);
      assert.deepEqual(b.notes().find((note) => note.id === noteId).body, `${start}\n${lines.A.join('\n')}`);
      assert.deepEqual(b.outbox(), []);
    } finally {
      await gateA.close();
    }
  });
});
