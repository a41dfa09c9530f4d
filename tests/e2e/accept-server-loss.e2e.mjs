// Acceptance: two installations of the real app sync six notes; the fake
// server then loses its state (wiped, or restored from a backup taken
// half-way) while both keep their cursors. Each writes a note afterwards:
// both notes reach the other device, and every note reaches the server again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { decryptNoteBody, encryptNoteBody } from '../../web/notes/note-crypto.js';
import { passedAll, runScenario, runTogether, startDriver } from './lib/accept.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

// Six notes, each written three times, as another device would have; the
// backup is taken after the third.
async function seedNotes(server, vaultId, vaultKey) {
  const texts = {};
  let backup = null;
  for (let i = 0; i < 6; i += 1) {
    if (i === 3) backup = server.state.backup();
    const id = globalThis.crypto.randomUUID();
    for (const version of ['one', 'two', 'three']) {
      const body = `note ${i} version ${version}`;
      server.state.putNote(vaultId, { id, body: await encryptNoteBody(body, id, vaultKey), createdAt: 1000 + i, updatedAt: 2000 + i });
      texts[id] = body;
    }
  }
  return { texts, backup };
}

const losses = [
  { name: 'a wiped server', lose: (state) => state.reset() },
  { name: 'a server restored from a backup taken half-way', lose: (state, backup) => state.restore(backup) },
];

for (const { name, lose } of losses) {
  test(`${name}: the notes written after it reach the other device, and every note the server again`, async () => {
    await runScenario(driver, ['A', 'B'], async ({ server, vaultKey, vaultId, instances: [a, b] }) => {
      const { texts, backup } = await seedNotes(server, vaultId, vaultKey);
      const lines = { A: 'written on a after the loss', B: 'written on b after the loss' };
      const params = (who, other) => ({ name: who, texts, line: lines[who], otherLine: lines[other] });
      const expected = [...Object.values(texts), lines.A, lines.B].sort();
      const serverTexts = async () => {
        const bodies = [];
        for (const note of server.state.notes(vaultId)) {
          if (!note.id.startsWith('conflict.')) bodies.push(await decryptNoteBody(note.body, note.id, vaultKey));
        }
        return bodies.sort();
      };
      const [ra, rb] = await runTogether(driver, [
        a.run('accept-server-loss.page.js', params('A', 'B')),
        b.run('accept-server-loss.page.js', params('B', 'A')),
      ], async (runs) => {
        await driver.waitMail(['A-primed', 'B-primed'], runs);
        lose(server.state, backup);
        driver.mail.set('lost', true);
        await driver.waitMail(['A-both', 'B-both'], runs);
        // The devices send what the server lacks; then each reads once more.
        while ((await serverTexts()).join('\n') !== expected.join('\n')) await sleep(200);
        driver.mail.set('complete', true);
      });
      passedAll(assert, ra, 3);
      passedAll(assert, rb, 3);

      for (const instance of [a, b]) {
        const bodies = instance.notes().filter((note) => !note.id.startsWith('conflict.')).map((note) => note.body).sort();
        assert.deepEqual(bodies, expected, instance.name);
        assert.deepEqual(instance.outbox(), [], instance.name);
      }
      assert.deepEqual(await serverTexts(), expected, 'the server');
    });
  });
}
