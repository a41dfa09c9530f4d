// Acceptance of the transfer station in the real app: a file picked in the
// native dialog reaches the fake server through the native upload queue,
// is listed in the station, and a delete removes it from the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { passedAll, runScenario, startDriver } from './lib/accept.mjs';

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

test('a picked file is sent, listed and deleted', async () => {
  await runScenario(driver, ['A'], async ({ server, vaultId, instances: [a] }) => {
    const name = 'report.bin';
    const source = join(a.dirs.home, name);
    const bytes = Buffer.alloc(300_000);
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 7) % 253;
    writeFileSync(source, bytes);
    const run = await a.run('accept-transfer-send.page.js', { name }, { env: { ORVANE_TEST_DIALOG: source } });
    passedAll(assert, run, 2);
    const id = run.stdout.match(/^transferId (\S+)$/m)?.[1];
    assert.ok(id, run.stdout);
    const item = server.transfers.item(vaultId, id).item;
    assert.equal(item.byteLength, bytes.length);
    assert.equal(item.status, 'deleted');
    assert.deepEqual(readFileSync(source), bytes, 'the source file is unchanged');
  });
});
