// Acceptance: an image inserted into a note in one installation of the real
// app reaches a second installation through the fake server and shows there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { decryptAttachment } from '../../web/notes/images/attachments.js';
import { passedAll, runScenario, select, startDriver } from './lib/accept.mjs';

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

const logged = (stdout, name) => stdout.match(new RegExp(`^${name} (\\S+)$`, 'm'))?.[1];
const storedRecord = (instance, id) => {
  const [row] = select(instance.dirs, 'SELECT record_json FROM attachments WHERE id = $1', [id]);
  return row ? JSON.parse(row.record_json) : null;
};

test('an image added in one instance shows in the other', async () => {
  await runScenario(driver, ['A', 'B'], async ({ server, vaultId, vaultKey, instances: [a, b] }) => {
    const sent = await a.run('accept-image-send.page.js', { colour: '#cc0033' });
    passedAll(assert, sent, 2);
    const noteId = logged(sent.stdout, 'noteId');
    const attachmentId = logged(sent.stdout, 'attachmentId');
    assert.ok(noteId && attachmentId, sent.stdout);

    // The server holds only the sealed envelope, which opens with the vault key.
    const original = storedRecord(a, attachmentId);
    const envelope = server.state.vault(vaultId).attachments.get(attachmentId);
    assert.ok(envelope, 'the server has the image');
    assert.equal(envelope.subarray(0, 4).toString('ascii'), 'OVA1');
    assert.equal(envelope.includes(Buffer.from('IHDR')), false, 'no plain PNG on the server');
    const opened = await decryptAttachment(new Uint8Array(envelope), attachmentId, vaultKey);
    assert.equal(opened.dataBase64, original.dataBase64);

    const received = await b.run('accept-image-receive.page.js', { noteId, attachmentId, colour: [204, 0, 51] });
    passedAll(assert, received, 2);
    const copy = storedRecord(b, attachmentId);
    assert.equal(copy.name, 'dot.png');
    assert.equal(copy.mime, 'image/png');
    assert.equal(copy.dataBase64, original.dataBase64);
    assert.equal(b.notes().find((note) => note.id === noteId).body, `Photo\n![dot.png](attachment:${attachmentId})\n`);
  });
});
