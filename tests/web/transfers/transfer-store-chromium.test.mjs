// The browser build's download files inside Chromium: the origin-private
// file system and Web Locks as the page has them.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startServer } from '../../../scripts/serve-web.mjs';
import { chromiumMissing, launchChromium } from '../lib/chromium.mjs';

// The repository root is served, so the page imports the web modules by path.
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

describe('browser download files in Chromium', { skip: chromiumMissing }, () => {
  let origin;
  let browser;
  let page;

  before(async () => {
    origin = await startServer({ root: ROOT });
    browser = await launchChromium();
    page = await browser.newPage();
    await page.goto(`${origin.url}package.json`);
  });

  after(async () => {
    await browser?.close();
    await origin?.close();
  });

  test('stale download files are removed unless a running download holds their lock', async () => {
    const outcome = await page.evaluate(async () => {
      const { TransferStore } = await import('/web/transfers/transfer-store.js');
      const root = await navigator.storage.getDirectory();
      const dir = await root.getDirectoryHandle('orvane-downloads', { create: true });
      const name = () => `ovdl1-${crypto.randomUUID()}-${crypto.randomUUID()}`;
      const stale = name();
      const swap = `${name()}.crswap`;
      const held = name();
      const other = 'notes.txt';
      for (const file of [stale, swap, held, other]) await dir.getFileHandle(file, { create: true });
      let release;
      const holding = new Promise((resolve) => {
        navigator.locks.request(`orvane:private-download:${held}`, () => new Promise((done) => {
          release = done;
          resolve();
        }));
      });
      await holding;
      await TransferStore({ desktop: false }).cleanupStaleDownloads();
      const left = [];
      for await (const key of dir.keys()) left.push(key);
      release();
      return { left: left.sort(), expected: [held, other].sort() };
    });
    assert.deepEqual(outcome.left, outcome.expected);
  });

  test('a download sink streams into a private file, hands it on, then removes it and lets its lock go', async () => {
    const outcome = await page.evaluate(async () => {
      const { TransferStore } = await import('/web/transfers/transfer-store.js');
      const saved = [];
      const deferred = [];
      const store = TransferStore({
        desktop: false, saveFile: (file) => saved.push(file), defer: (fn, ms) => deferred.push({ fn, ms }),
      });
      const id = crypto.randomUUID();
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('orvane-downloads', { create: true });
      const names = async () => {
        const out = [];
        for await (const key of dir.keys()) out.push(key);
        return out.filter((key) => key.includes(id));
      };
      const held = async () => (await navigator.locks.query()).held.filter((lock) => lock.name.includes(id)).length;

      const sink = await store.openDownloadSink({ id, byteLength: 6, metadata: { name: 'hello.txt', mime: 'text/plain' } });
      await sink.write(new TextEncoder().encode('hel'));
      await sink.write(new TextEncoder().encode('lo!'));
      const duringLocks = await held();
      const finished = await sink.finish();
      const text = await saved[0].blob.text();
      const beforeCleanup = await names();
      const locksBefore = await held();
      for (const { fn } of deferred) await fn();
      const afterCleanup = await names();
      const locksAfter = await held();

      const aborted = await store.openDownloadSink({ id, byteLength: 4, metadata: { name: 'x.txt', mime: 'text/plain' } });
      await aborted.write(new Uint8Array([1, 2]));
      await aborted.abort();
      return {
        finished, text, name: saved[0].name, duringLocks, beforeCleanup: beforeCleanup.length, locksBefore,
        afterCleanup: afterCleanup.length, locksAfter, delay: deferred[0].ms,
        afterAbort: (await names()).length, locksAfterAbort: await held(),
      };
    });
    assert.deepEqual(outcome, {
      finished: true, text: 'hello!', name: 'hello.txt', duringLocks: 1, beforeCleanup: 1, locksBefore: 1,
      afterCleanup: 0, locksAfter: 0, delay: 60_000, afterAbort: 0, locksAfterAbort: 0,
    });
  });
});
