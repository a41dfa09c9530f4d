// Acceptance: device pairing between two installations of the real app. The
// owner is configured for a fake server over TLS; the receiver starts with
// nothing and ends with the owner's configuration and notes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pairingSessions } from '../fake-server/pairing.mjs';
import { passedAll, runScenario, runTogether, seedRemoteNote, startDriver } from './lib/accept.mjs';

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

test('pairing hands the configuration to a fresh instance, which then syncs the notes', async () => {
  await runScenario(driver, ['A', 'B'], async ({ server, serverUrl, vaultId, vaultKey, token, instances: [a, b] }) => {
    const text = 'shared across devices';
    const noteId = await seedRemoteNote(server, vaultId, vaultKey, text);
    const env = { env: { ORVANE_TEST_TRUST_CERT: server.certPath } };
    assert.deepEqual(b.meta().serverUrl, undefined, 'the receiver starts without a configuration');
    const [owner, receiver] = await runTogether(driver, [
      a.run('accept-pair-owner.page.js', { name: 'owner', noteId }, env),
      b.run('accept-pair-receiver.page.js', { name: 'receiver', serverUrl, noteId, text }, env),
    ], (runs) => driver.waitMail(['code', 'paired'], runs));
    passedAll(assert, owner, 2);
    passedAll(assert, receiver, 3);

    const meta = b.meta();
    assert.equal(meta.serverUrl, serverUrl);
    assert.equal(meta.serverToken, token);
    assert.equal(meta.vaultKey, vaultKey);
    const sessions = [...pairingSessions(server.state).values()];
    assert.equal(sessions.length, 1);
    assert.equal(sessions[0].status, 'consumed');
    assert.equal(meta.pairingImportId, sessions[0].id);
    // The owner keeps what it had.
    assert.deepEqual([a.meta().serverUrl, a.meta().serverToken, a.meta().vaultKey], [serverUrl, token, vaultKey]);

    const notes = b.notes();
    assert.equal(notes.length, 1);
    assert.equal(notes[0].id, noteId);
    assert.equal(notes[0].body, text);
    assert.deepEqual(b.outbox(), []);
  }, { tls: true, configured: ['A'] });
});
