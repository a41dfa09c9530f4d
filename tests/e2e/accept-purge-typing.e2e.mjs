// Acceptance: instance B types lines into a note while it cannot reach the
// server; instance A meanwhile moves that note to the trash and deletes it
// for good. Back online, B keeps its typed lines in a new note of the
// conflict-copy form, tells its user, and the new note reaches the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { decryptNoteBody } from '../../web/notes/note-crypto.js';
import { passedAll, runScenario, runTogether, seedRemoteNote, startDriver, startGate } from './lib/accept.mjs';

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

const logged = (stdout, name) => JSON.parse(stdout.match(new RegExp(`^${name} (.*)$`, 'm'))?.[1] ?? 'null');

test('lines typed into a note another device deletes for good are kept in a new note', async () => {
  await runScenario(driver, ['A', 'B'], async ({ server, vaultKey, vaultId, instances: [a, b] }) => {
    const noteId = await seedRemoteNote(server, vaultId, vaultKey, 'Plans\nfirst line');
    const keepId = await seedRemoteNote(server, vaultId, vaultKey, 'keep me');
    // B reaches the server through a gate of its own, so A stays online.
    const gateB = await startGate(server.port);
    try {
      b.seed({ serverUrl: gateB.url });
      const lines = ['typed on b one', 'typed on b two', 'typed on b three'];
      const [ra, rb] = await runTogether(driver, [
        // A waits for "Boff-primed": B has opened the note and is offline.
        a.run('accept-purge.page.js', { noteId, keepId, other: 'Boff', name: 'A' }),
        b.run('accept-purge-typing.page.js', { noteId, keepId, name: 'B', lines }),
      ], async (runs) => {
        await driver.waitMail(['B-primed'], runs);
        gateB.offline();
        driver.mail.set('offline', true);
        await driver.waitMail(['B-typed'], runs);
        driver.mail.set('Boff-primed', true);
        await driver.waitMail(['purged'], runs);
        gateB.online();
        driver.mail.set('online', true);
      });
      passedAll(assert, ra, 3);
      passedAll(assert, rb, 3);

      const kept = logged(rb.stdout, 'kept');
      assert.match(kept.id, /^conflict\.[A-Za-z0-9_-]{24}$/);
      assert.equal(kept.body, `Plans （冲突副本）\nfirst line\n${lines.join('\n')}`);
      const remote = server.state.getNote(vaultId, kept.id);
      assert.equal(await decryptNoteBody(remote.body, kept.id, vaultKey), kept.body);
      assert.ok(server.state.getNote(vaultId, noteId).purgedAt > 0);
      const tombstone = b.notes().find((note) => note.id === noteId);
      assert.equal(tombstone.body, '');
      assert.deepEqual(b.outbox(), []);
    } finally {
      await gateB.close();
    }
  });
});
