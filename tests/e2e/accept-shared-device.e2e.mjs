// Acceptance: a second installation made by copying the first one's
// configuration folder runs under the same device id. Both type lines into
// one note: no line is lost on either device or on the server, the two end
// with device ids of their own, and the status line said so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, rmSync } from 'node:fs';
import { decryptNoteBody } from '../../web/notes/note-crypto.js';
import { appFolders, passedAll, runScenario, runTogether, seedRemoteNote, startDriver } from './lib/accept.mjs';

const LINES_PER_INSTANCE = 12;
const SHARED_ID_TEXT = '另一台电脑在用本机的设备标识，本机已换用新标识；两边的文字都已保留';

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

const linesFor = (prefix) => Array.from({ length: LINES_PER_INSTANCE }, (_, index) => `${prefix}${String(index + 1).padStart(2, '0')} line`);

function linesIn(notes, noteId) {
  return new Set(notes
    .filter((note) => note.id === noteId || note.id.startsWith('conflict.'))
    .flatMap((note) => note.body.split('\n')));
}

const logged = (stdout, name) => JSON.parse(stdout.match(new RegExp(`^${name} (.*)$`, 'm'))?.[1] ?? 'null');

test('two installations from one copied configuration folder typing into one note lose no line', async () => {
  await runScenario(driver, ['A', 'B'], async ({ server, vaultKey, vaultId, instances: [a, b] }) => {
    const text = 'Shared list\n--';
    const noteId = await seedRemoteNote(server, vaultId, vaultKey, text);
    passedAll(assert, await a.run('accept-receive-note.page.js', { noteId, text, title: 'Shared list' }), 2);
    // B becomes a copy of A: the same database, the same device id.
    const from = appFolders(a.dirs).config;
    const to = appFolders(b.dirs).config;
    rmSync(to, { recursive: true, force: true });
    cpSync(from, to, { recursive: true });
    const sharedId = a.meta().deviceId;
    assert.equal(b.meta().deviceId, sharedId);

    const lines = { A: linesFor('a'), B: linesFor('b') };
    const params = (name, other, place) => ({ name, noteId, lines: lines[name], otherLines: lines[other], place });
    const options = { env: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' } };
    const [ra, rb] = await runTogether(driver, [
      a.run('accept-typing.page.js', params('A', 'B', 'top'), options),
      b.run('accept-typing.page.js', params('B', 'A', 'bottom'), options),
    ], async (runs) => {
      await driver.waitMail(['A-primed', 'B-primed'], runs);
      driver.mail.set('go', true);
      await driver.waitMail(['A-typed', 'B-typed'], runs, 400000);
      driver.mail.set('online', true);
      await driver.waitMail(['A-done', 'B-done'], runs, 400000);
    });
    passedAll(assert, ra, 3);
    passedAll(assert, rb, 3);

    const everyLine = [...lines.A, ...lines.B];
    for (const instance of [a, b]) {
      const present = linesIn(instance.notes(), noteId);
      assert.deepEqual(everyLine.filter((line) => !present.has(line)), [], `lines missing on ${instance.name}`);
      assert.deepEqual(instance.outbox(), [], `nothing left to send on ${instance.name}`);
    }
    const onServer = await Promise.all(server.state.notes(vaultId).map(async (note) => ({
      id: note.id,
      body: await decryptNoteBody(note.body, note.id, vaultKey),
    })));
    const present = linesIn(onServer, noteId);
    assert.deepEqual(everyLine.filter((line) => !present.has(line)), [], 'lines missing on the server');

    assert.notEqual(a.meta().deviceId, b.meta().deviceId, 'each installation has an id of its own now');
    const statuses = [...logged(ra.stdout, 'statuses'), ...logged(rb.stdout, 'statuses')];
    assert.ok(statuses.includes(SHARED_ID_TEXT), JSON.stringify(statuses));
  });
});
