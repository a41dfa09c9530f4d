// The browser build's recorder inside Chromium with its fake microphone: the
// real media recorder hands its pieces to the real browser recording store.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startServer } from '../../../scripts/serve-web.mjs';
import { chromiumMissing, launchChromium } from '../lib/chromium.mjs';

// The repository root is served, so the page imports the web modules by path.
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

describe('browser recorder in Chromium', { skip: chromiumMissing }, () => {
  let origin;
  let browser;
  let page;

  before(async () => {
    origin = await startServer({ root: ROOT });
    browser = await launchChromium({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
    const context = await browser.newContext({ permissions: ['microphone'] });
    page = await context.newPage();
    await page.goto(`${origin.url}package.json`);
  });

  after(async () => {
    await browser?.close();
    await origin?.close();
  });

  test('3 s of microphone, stopped: a completed record whose audio pieces read back as one file', async () => {
    const outcome = await page.evaluate(async () => {
      const { RecordingController } = await import('/web/recording/recording-controller.js');
      const { BrowserRecordingStore } = await import('/web/transfers/transfer-store.js');
      const store = BrowserRecordingStore();
      const controller = RecordingController({ native: false, store });
      const statuses = [];
      controller.subscribe((record) => statuses.push(record?.status));
      const started = await controller.start();
      for (let i = 0; i < 6000; i += 1) {
        const current = await controller.status();
        if (current.durationMs >= 3000 && current.byteLength > 0) break;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      const stopped = await controller.stop();
      const stored = await store.get(stopped.recordingId);
      const source = await store.source(stored);
      const head = [...(await source.read(0, 4))];
      const pieces = await new Promise((resolve, reject) => {
        const open = indexedDB.open('orvane-transfers');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const request = open.result.transaction('audio').objectStore('audio').index('recordingId').count(stopped.recordingId);
          request.onsuccess = () => resolve(request.result);
          request.onerror = () => reject(request.error);
        };
      });
      const listed = await controller.list();
      return { started, stopped, stored, head, pieces, byteLength: source.byteLength, statuses, listed };
    });
    const { started, stopped, stored, head, pieces, byteLength, statuses, listed } = outcome;
    assert.equal(started.status, 'recording');
    assert.equal(started.mime.startsWith('audio/webm'), true, started.mime);
    assert.match(started.name, /^录音-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.webm$/);
    assert.equal(stopped.status, 'completed');
    assert.ok(stopped.durationMs >= 3000, `${stopped.durationMs}`);
    assert.ok(stopped.byteLength > 0);
    assert.ok(stopped.endedAt >= stopped.startedAt + 3000);
    assert.deepEqual(stored, stopped);
    assert.ok(pieces >= 3, `${pieces} pieces`);
    assert.equal(byteLength, stopped.byteLength);
    // A WebM file starts with the EBML header.
    assert.deepEqual(head, [0x1a, 0x45, 0xdf, 0xa3]);
    assert.deepEqual([statuses[0], statuses[1], statuses.at(-1)], ['starting', 'recording', 'completed']);
    assert.deepEqual(listed.map((record) => record.recordingId), [stopped.recordingId]);
  });
});
