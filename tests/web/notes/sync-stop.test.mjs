// The desktop path stopped for good (SIGKILL of the real native command
// host) in the middle of the pass that finds that the server lost its
// state, right after the write that puts the cursor back at the start: the
// next start still knows that it reads from the start, and every note the
// server lost goes to it again.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import { decryptNoteBody, deriveVaultId, generateVaultKey } from '../../../web/notes/note-crypto.js';
import { runSyncPass, runSyncPasses } from '../../../web/notes/sync/sync-pass.js';
import { cmdShellAvailable, installCmdShell } from '../lib/cmd-shell.mjs';
import { createDevice, openClientStore } from './sync-devices.mjs';

const TOKEN = 'sync-stop-token';

// A write of meta values through the SQL facility that names `key`.
function writesMeta(cmd, args, key) {
  return cmd === 'plugin:sql|execute' && /INSERT INTO meta/i.test(String(args?.query))
    && Array.isArray(args?.values) && args.values.includes(key);
}

describe('a stop in the pass that sees the loss', { skip: cmdShellAvailable() ? false : 'build/orvane-cmd is not built' }, () => {
  let server;
  let host = null;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(async () => {
    await host?.stop();
    server.close();
  });

  async function settle(device) {
    for (let run = 0; run < 5; run += 1) {
      if ((await runSyncPasses({ runPass: () => device.pass() })).settled) return;
    }
    assert.fail('did not settle');
  }

  test('a kill right after the cursor went back to the start leaves no note off the server', async () => {
    const vaultKey = generateVaultKey();
    const vaultId = await deriveVaultId(vaultKey);
    host = await installCmdShell();
    const device = await createDevice({ server, token: TOKEN, vaultKey, name: 'desktop' });
    assert.equal(device.store.isNativeDatabase(), true);
    const texts = {};
    for (let i = 0; i < 3; i += 1) {
      texts[`n-${i}`] = `text ${i}`;
      await device.save(`n-${i}`, `first ${i}`);
      await settle(device);
      await device.save(`n-${i}`, texts[`n-${i}`]);
      await settle(device);
    }
    server.state.reset();
    texts['n-new'] = 'written after the wipe';
    await device.save('n-new', texts['n-new']);

    // The pass sends the new note; its change does not come back (its place
    // in the wiped server's sequence is below the cursor), so the pass puts
    // the cursor back at the start. Whatever comes after that write of the
    // cursor, the host is killed before it.
    let cursorWritten = false;
    host.setIntercept(async (cmd, args) => {
      if (cursorWritten) {
        host.setIntercept(null);
        await host.kill();
        return;
      }
      if (writesMeta(cmd, args, 'syncCursor') && args.values[args.values.indexOf('syncCursor') + 1] === '0') cursorWritten = true;
    });
    await assert.rejects(device.pass());
    assert.equal(cursorWritten, true, 'the pass wrote the cursor back to the start');

    // The next start, on the same folders.
    host = await installCmdShell({ root: host.root });
    const store = await openClientStore();
    assert.equal(await store.getMeta('syncCursor', null), 0);
    const adapter = { ...store, fetch: (...args) => globalThis.fetch(...args) };
    const restarted = { pass: () => runSyncPass(device.deviceId, adapter) };
    await settle(restarted);

    const onServer = {};
    for (const remote of server.state.notes(vaultId)) onServer[remote.id] = await decryptNoteBody(remote.body, remote.id, vaultKey);
    assert.deepEqual(onServer, texts);
    assert.deepEqual(await store.getOutboxOperations(), []);
    assert.equal(await store.getMeta('syncRecovery', null), null);
  });
});
