// Acceptance: two installations of the real app read six notes; the fake
// server is then wiped. One types a note, finds the loss and sends every
// note again, so the server's sequence starts over below the cursor of the
// other, which writes nothing and only presses 同步: it still receives the
// new note, and ends with every note.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { decryptNoteBody, encryptNoteBody } from '../../web/notes/note-crypto.js';
import { passedAll, runScenario, runTogether, startDriver } from './lib/accept.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

test('a device that only reads after the server lost its state receives the notes written since', async () => {
  await runScenario(driver, ['A', 'B'], async ({ server, vaultKey, vaultId, instances: [a, b] }) => {
    // Six notes, each written three times, as another device would have.
    const texts = {};
    for (let i = 0; i < 6; i += 1) {
      const id = globalThis.crypto.randomUUID();
      for (const version of ['one', 'two', 'three']) {
        const body = `note ${i} version ${version}`;
        server.state.putNote(vaultId, { id, body: await encryptNoteBody(body, id, vaultKey), createdAt: 1000 + i, updatedAt: 2000 + i });
        texts[id] = body;
      }
    }
    const line = 'written on b after the wipe';
    const expected = [...Object.values(texts), line].sort();
    const serverTexts = async () => {
      const bodies = [];
      for (const note of server.state.notes(vaultId)) bodies.push(await decryptNoteBody(note.body, note.id, vaultKey));
      return bodies.sort();
    };
    const [ra, rb] = await runTogether(driver, [
      a.run('accept-server-loss.page.js', { name: 'A', role: 'reader', texts, line }),
      b.run('accept-server-loss.page.js', { name: 'B', role: 'writer', texts, line }),
    ], async (runs) => {
      await driver.waitMail(['A-primed', 'B-primed'], runs);
      server.state.reset();
      driver.mail.set('lost', true);
      await driver.waitMail(['B-typed'], runs);
      // B finds the loss and sends every note again.
      while ((await serverTexts()).join('\n') !== expected.join('\n')) await sleep(200);
      assert.ok(server.state.vault(vaultId).seq < 18, 'the server\'s sequence is below the reader\'s cursor');
      driver.mail.set('recovered', true);
    });
    passedAll(assert, ra, 2);
    passedAll(assert, rb, 2);

    const reader = a.notes().map((note) => note.body).sort();
    assert.deepEqual(reader, expected, 'the reader');
    assert.deepEqual(a.outbox(), []);
    assert.equal(a.meta().syncRecovery ?? null, null);
    assert.deepEqual(await serverTexts(), expected, 'the server');
  });
});
