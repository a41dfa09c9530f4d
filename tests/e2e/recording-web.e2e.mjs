// The recorder of the browser build in Debian Chromium with its fake
// microphone: the built dist/ served on 127.0.0.1 and the fake server beside
// it. 开始录音 records for three seconds, a photo is chosen in the page's
// file input, the stop completes the recording with its audio pieces in
// IndexedDB, and the audio with the photo reaches the server as a recording
// bundle.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from '../../scripts/serve-web.mjs';
import { startFakeServer } from '../fake-server/server.mjs';
import { deriveVaultId } from '../../web/notes/note-crypto.js';
import { decryptChunk, openMetadata } from '../../web/transfers/protocol.js';
import { launchChromium } from '../web/lib/chromium.mjs';
import { DIST, skip } from './lib/browser-build.mjs';
import { newToken, newVaultKey } from './lib/accept.mjs';
import { pngBytes } from '../web/lib/fixtures.mjs';
import { pollUntil } from '../web/lib/wait.mjs';

// The browser recorder's records and how many audio pieces each has.
function readRecordings(page) {
  return page.evaluate(() => new Promise((resolve, reject) => {
    const open = indexedDB.open('orvane-transfers');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const tx = db.transaction(['recordings', 'audio'], 'readonly');
      const out = {};
      const records = tx.objectStore('recordings').getAll();
      records.onsuccess = () => { out.records = records.result; };
      const pieces = tx.objectStore('audio').getAll();
      pieces.onsuccess = () => { out.pieces = pieces.result.map((piece) => ({ id: piece.id, index: piece.index, size: piece.blob.size })); };
      tx.oncomplete = () => {
        db.close();
        resolve(out);
      };
      tx.onerror = () => reject(tx.error);
    };
  }));
}

const waitUntil = (check, what) => pollUntil(check, what, { capMs: 120_000, everyMs: 100 });

describe('the browser recorder in Chromium', { skip }, () => {
  let browser;
  let origin;
  let server;
  let scratch;
  const config = { serverToken: newToken(), vaultKey: newVaultKey() };

  before(async () => {
    browser = await launchChromium({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
    origin = await startServer({ root: DIST });
    server = await startFakeServer({ token: config.serverToken });
    config.serverUrl = server.url;
    scratch = mkdtempSync(join(tmpdir(), 'orvane-recording-web-'));
  });

  after(async () => {
    await browser?.close();
    await origin?.close();
    await server?.close();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('three seconds recorded with a photo and stopped: a completed record with its pieces, uploaded as a bundle', async () => {
    const context = await browser.newContext();
    await context.grantPermissions(['microphone'], { origin: origin.url });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(origin.url);
    await page.waitForFunction(() => document.documentElement.dataset.build === 'browser'
      && document.getElementById('note-count').textContent !== '');

    await page.click('#settings-button');
    await page.waitForSelector('#settings-overlay:not([hidden])');
    await page.fill('#server-url', config.serverUrl);
    await page.fill('#server-token', config.serverToken);
    await page.fill('#vault-key', config.vaultKey);
    await page.click('#save-settings');
    await page.waitForSelector('#settings-overlay', { state: 'hidden' });

    await page.click('#open-recordings');
    await page.waitForFunction(() => document.getElementById('recording-console').dataset.recordingState === 'recording');
    // A photo chosen in the page's file input, compressed to JPEG in the page.
    const photo = join(scratch, 'whiteboard.png');
    writeFileSync(photo, pngBytes(400, 300));
    await page.waitForFunction(() => !document.getElementById('recording-album').hidden
      && !document.getElementById('recording-album').disabled);
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#recording-album')]);
    await chooser.setFiles(photo);
    await page.waitForFunction(() => document.querySelectorAll('#recording-photos figure').length === 1);
    await page.waitForFunction(() => document.getElementById('recording-timer').textContent >= '00:03');
    await page.waitForFunction(() => !document.getElementById('recording-stop').disabled);
    await page.click('#recording-stop');

    const { records, pieces } = await waitUntil(async () => {
      const data = await readRecordings(page);
      return data.records?.some((record) => record.status === 'completed') ? data : null;
    }, 'a completed record');
    const [record] = records;
    assert.equal(records.length, 1);
    assert.ok(record.durationMs >= 3000, JSON.stringify(record));
    assert.match(record.mime, /^audio\/webm/);
    const own = pieces.filter((piece) => piece.id === record.recordingId);
    assert.ok(own.length >= 2, JSON.stringify(own));
    assert.equal(own.reduce((sum, piece) => sum + piece.size, 0), record.byteLength);

    const vaultId = await deriveVaultId(config.vaultKey);
    const stored = await waitUntil(() => {
      const item = server.transfers.item(vaultId, record.recordingId);
      return item?.item.status === 'ready' ? item : null;
    }, 'the upload on the server');
    assert.equal(stored.item.kind, 'recording');
    const metadata = await openMetadata(stored.item, stored.item.encryptedMetadata, config.vaultKey);
    assert.equal(metadata.mime, 'application/vnd.orvane.recording-bundle');
    assert.equal(metadata.name, record.name.replace(/\.webm$/, '.ovr'));
    const parts = [];
    for (let index = 0; index < stored.item.chunkCount; index += 1) {
      parts.push(Buffer.from(await decryptChunk(stored.item, index,
        server.transfers.readChunk(vaultId, record.recordingId, index), config.vaultKey)));
    }
    const bundle = Buffer.concat(parts);
    assert.equal(bundle.subarray(0, 4).toString('ascii'), 'OVR1');
    const length = bundle.readUInt32BE(4);
    const manifest = JSON.parse(bundle.subarray(8, 8 + length).toString('utf8'));
    assert.match(manifest.audio.mime, /^audio\/webm/);
    assert.equal(manifest.audio.byteLength, record.byteLength);
    assert.equal(manifest.photos.length, 1);
    assert.equal(manifest.photos[0].mime, 'image/jpeg');
    const audio = bundle.subarray(8 + length, 8 + length + record.byteLength);
    assert.deepEqual([...audio.subarray(0, 4)], [0x1a, 0x45, 0xdf, 0xa3], 'a WebM (EBML) file');
    const jpeg = bundle.subarray(8 + length + record.byteLength);
    assert.equal(jpeg.length, manifest.photos[0].byteLength);
    assert.deepEqual([...jpeg.subarray(0, 3)], [0xff, 0xd8, 0xff]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
