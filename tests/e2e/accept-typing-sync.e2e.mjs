// Acceptance: two installations of the real app type lines into one shared
// note with real keys for about a minute, pressing the sync button now and
// then, while the network to the fake server comes and goes. No typed line
// may be lost: each ends in the note or in a conflict copy, on both devices
// and on the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { decryptNoteBody } from '../../web/notes/note-crypto.js';
import { passedAll, runScenario, runTogether, seedRemoteNote, startDriver } from './lib/accept.mjs';

const LINES_PER_INSTANCE = 32;
const WORDS = ['apple', 'birch', 'cedar', 'delta', 'ember', 'fjord', 'grove', 'heron', 'inlet', 'juniper',
  'kelp', 'lilac', 'maple', 'nectar', 'otter', 'pebble', 'quartz', 'raven', 'sorrel', 'thistle'];

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

// Distinct lines of lower-case letters, digits and spaces, which xdotool types as they are.
function linesFor(prefix) {
  return Array.from({ length: LINES_PER_INSTANCE }, (_, index) => {
    const number = String(index + 1).padStart(2, '0');
    return `${prefix}${number} ${WORDS[(index * 7) % WORDS.length]} ${WORDS[(index * 3 + 5) % WORDS.length]}`;
  });
}

const randomMs = (low, high) => low + Math.floor(Math.random() * (high - low));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function linesIn(notes, noteId) {
  return new Set(notes
    .filter((note) => note.id === noteId || note.id.startsWith('conflict.'))
    .flatMap((note) => note.body.split('\n')));
}

test('two instances typing into one note while the network flaps lose no line', async () => {
  await runScenario(driver, ['A', 'B'], async ({ server, gate, vaultKey, vaultId, instances: [a, b] }) => {
    const noteId = await seedRemoteNote(server, vaultId, vaultKey, 'Shared list\n--');
    const lines = { A: linesFor('a'), B: linesFor('b') };
    const params = (name, other, place) => ({ name, noteId, lines: lines[name], otherLines: lines[other], place });
    let flaps = 0;
    let syncsWhileTyping = 0;
    // Software rendering on the CPU: a minute of redrawing a growing text
    // area under Xvfb otherwise meets crashes of the GL fallback.
    const options = { env: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' } };
    const pages = [
      a.run('accept-typing.page.js', params('A', 'B', 'top'), options),
      b.run('accept-typing.page.js', params('B', 'A', 'bottom'), options),
    ];
    // Either page ending early leaves nobody to wait for.
    let ended = false;
    for (const page of pages) page.then(() => { ended = true; }, () => { ended = true; });
    const [ra, rb] = await runTogether(driver, pages, async (runs) => {
      await driver.waitMail(['A-primed', 'B-primed'], runs);
      const logged = server.log.length;
      driver.mail.set('go', true);
      // The network comes and goes until both have typed everything.
      const typed = () => driver.mail.has('A-typed') && driver.mail.has('B-typed');
      while (!typed()) {
        if (driver.mail.has('failed')) throw new Error(`a page failed: ${driver.mail.get('failed')}`);
        if (ended) throw new Error('the pages ended before typing everything');
        await sleep(randomMs(1500, 5000));
        if (typed()) break;
        gate.offline();
        flaps += 1;
        await sleep(randomMs(500, 3000));
        gate.online();
      }
      syncsWhileTyping = server.log.slice(logged).filter((entry) => entry.path === '/api/sync').length;
      driver.mail.set('online', true);
      await driver.waitMail(['A-done', 'B-done'], runs, 400000);
    });
    passedAll(assert, ra, 3);
    passedAll(assert, rb, 3);
    assert.ok(flaps >= 5, `the network went away ${flaps} times`);
    assert.ok(syncsWhileTyping >= 10, `${syncsWhileTyping} sync requests reached the server while typing`);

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
    const copies = onServer.filter((note) => note.id.startsWith('conflict.')).length;
    console.log(`flaps ${flaps}, sync requests while typing ${syncsWhileTyping}, conflict copies ${copies}`);
  });
});
