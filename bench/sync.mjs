// First sync of N notes of 2 KB: up from one device to the fake server and
// down to a second device, each with its own client store (browser path over
// fake IndexedDB). Printed beside the bare cost of encrypting the same bodies
// with Web Crypto, the floor no sync can go below.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { encryptNoteBody, generateVaultKey } from '../web/notes/note-crypto.js';
import { runSyncPass } from '../web/notes/sync/sync-pass.js';
import { createDevice } from '../tests/web/notes/sync-devices.mjs';

const count = Number(process.argv[2] || 10000);
const BODY_BYTES = 2048;
const TOKEN = 'bench-sync';

async function startServer() {
  const cli = fileURLToPath(new URL('../tests/fake-server/cli.mjs', import.meta.url));
  const child = spawn(process.execPath, [cli, '--port', '0', '--token', TOKEN], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`fake server exited ${code}`)));
  });
  return { url, stop: () => child.stdin.end() };
}

// Distinct bodies, so no layer can profit from repetition.
function body(index) {
  const head = `note ${index} `;
  const filler = 'The quick brown fox jumps over the lazy dog. ';
  return (head + filler.repeat(Math.ceil(BODY_BYTES / filler.length))).slice(0, BODY_BYTES);
}

async function syncUntilSettled(device) {
  let passes = 0;
  for (;;) {
    const result = await runSyncPass(device.deviceId, device.adapter);
    passes += 1;
    if (result.pending === 0 && !result.hasMore) return passes;
  }
}

const server = await startServer();
try {
  const vaultKey = generateVaultKey();
  const up = await createDevice({ server, token: TOKEN, vaultKey, name: 'up' });
  const down = await createDevice({ server, token: TOKEN, vaultKey, name: 'down' });
  for (let i = 0; i < count; i += 1) {
    await up.store.saveQueuedNote({
      id: globalThis.crypto.randomUUID(), body: body(i), createdAt: i + 1, updatedAt: i + 1, deletedAt: null, pinned: false,
    });
  }

  const started = performance.now();
  const upPasses = await syncUntilSettled(up);
  const uploaded = performance.now();
  const downPasses = await syncUntilSettled(down);
  const finished = performance.now();
  const received = (await down.store.getAllNotes()).length;
  if (received !== count) throw new Error(`the second device holds ${received} notes, not ${count}`);

  const bodies = Array.from({ length: count }, (_, i) => body(i));
  const ids = Array.from({ length: count }, () => globalThis.crypto.randomUUID());
  await encryptNoteBody(bodies[0], ids[0], vaultKey); // key import outside the timing
  const cryptoStart = performance.now();
  for (let i = 0; i < count; i += 1) await encryptNoteBody(bodies[i], ids[i], vaultKey);
  const cryptoMs = performance.now() - cryptoStart;

  const syncMs = finished - started;
  const rate = (ms) => (count / (ms / 1000)).toFixed(0);
  console.log(`sync: ${count} notes of ${BODY_BYTES} B up (${upPasses} passes, ${(uploaded - started).toFixed(0)} ms) and down (${downPasses} passes, ${(finished - uploaded).toFixed(0)} ms): ${rate(syncMs)} notes/s`);
  console.log(`Web Crypto encryption of the same bodies: ${rate(cryptoMs)} notes/s (${cryptoMs.toFixed(0)} ms)`);
  console.log(`ratio (sync time / encryption time): ${(syncMs / cryptoMs).toFixed(1)}`);
} finally {
  server.stop();
}
