// What the desktop station says when things do not go as asked, each over a
// real orvane-cmd host and the fake server (the page in jsdom): a picked
// pipe is said to be no regular file; a folder pick that fails is said once;
// a staging stopped with 暂停上传 reads as paused and goes on from its
// source; a download whose disk runs full says so, waits paused without
// fetching, goes on by itself once there is room and ends byte for byte.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cmdShellAvailable } from '../lib/cmd-shell.mjs';
import { startFakeServer } from '../../fake-server/server.mjs';
import { generateVaultKey } from '../../../web/notes/note-crypto.js';
import { transferDestination } from '../../../web/transfers/protocol.js';
import { runUpload, stageTransfer } from '../../../web/transfers/transfer-client.js';
import { openDevice } from './desktop-station.mjs';
import { bytesSource, memoryStore } from './engine-scenarios.mjs';
import { bytesOf } from '../lib/fixtures.mjs';
import { smallMediaDisk } from '../lib/small-disk.mjs';

const SKIP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';
const TOKEN = 'station-said-token';
const CHUNK = 8_388_608;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Another device's upload, sent with the browser engine from here.
async function sendFile(config, bytes, name) {
  const store = memoryStore();
  const staged = await stageTransfer({
    source: bytesSource(bytes, name), vaultKey: config.vaultKey, store, destination: transferDestination(config.serverUrl),
  });
  await runUpload({ id: staged.id, config, store, fetchImpl: fetch });
  return staged.id;
}

describe('what the desktop station says', { skip: SKIP }, () => {
  let server;
  let config;
  let folder;
  const devices = [];
  const device = async (env, options) => {
    const opened = await openDevice(server, config, env, options);
    devices.push(opened);
    return opened;
  };

  before(async () => {
    server = await startFakeServer({ token: TOKEN });
    config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() };
    folder = mkdtempSync(join(tmpdir(), 'orvane-station-said-'));
  });

  after(async () => {
    for (const opened of devices) await opened.profile.stop();
    await server?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  // Lets the ticks run a while, for what they might still say.
  async function settle(d, ticks = 5) {
    for (let i = 0; i < ticks; i += 1) {
      d.shell.clock.advance(1000);
      await pause(60);
    }
  }

  test('a picked pipe is said to be no regular file', async () => {
    const fifo = join(folder, 'pipe');
    execFileSync('mkfifo', [fifo]);
    const d = await device({ ORVANE_TEST_DIALOG: fifo });
    d.document.getElementById('pick-transfer').click();
    const text = '所选的不是普通文件（可能是管道或设备），未读取；请选择普通文件，原文件未修改';
    await d.until(() => d.toasts.includes(text), 'the refusal');
    await settle(d);
    assert.equal(d.toasts.filter((shown) => shown === text).length, 1);
    assert.deepEqual(d.cards(), [], 'nothing was staged');
  });

  test('a folder pick that fails is said once', async () => {
    const picked = join(folder, 'with-pipe');
    mkdirSync(picked);
    writeFileSync(join(picked, 'a.txt'), 'a');
    execFileSync('mkfifo', [join(picked, 'pipe')]);
    const d = await device({ ORVANE_TEST_DIALOG: picked });
    d.document.getElementById('pick-folder').click();
    const text = '所选内容含设备、管道等特殊文件，不是普通文件或文件夹，请移除后重试；原文件未修改';
    await d.until(() => d.toasts.includes(text), 'the refusal');
    await settle(d);
    assert.equal(d.toasts.filter((shown) => shown === text).length, 1);
    assert.ok(d.statuses.includes(text), 'in the status line too');
  });

  // The second chunk's file is held until 暂停上传 was pressed, so the stop
  // falls while the staging runs.
  test('a staging stopped with 暂停上传 reads as paused and goes on from its source', async () => {
    const source = join(folder, 'staged.bin');
    const data = bytesOf(CHUNK + 7_000, 11);
    writeFileSync(source, data);
    const d = await device({ ORVANE_TEST_DIALOG: source });
    let creates = 0;
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    d.profile.host.setIntercept(async (command, args) => {
      if (command === 'native_file_create' && args?.request?.purpose === 'chunk' && ++creates === 2) await released;
    });
    d.document.getElementById('pick-transfer').click();
    const stop = await d.until(() => {
      const button = d.document.getElementById('pause-transfer');
      return !button.hidden && button.textContent === '暂停上传' ? button : null;
    }, 'the staging under way');
    const id = d.cards()[0]?.dataset.transferId;
    assert.ok(id);
    stop.click();
    release();
    await d.until(() => d.button(id, 'retry-upload'), 'the continue button');
    assert.equal(d.button(id, 'retry-upload').textContent, '继续上传');
    assert.match(d.cardOf(id).textContent, /已暂停上传，等待你继续/);
    assert.doesNotMatch(d.cardOf(id).textContent, /未完整保存/);
    d.profile.host.setIntercept(null);
    d.button(id, 'retry-upload').click();
    await d.until(async () => (await d.transferStore.getTransfer(id))?.localState === 'uploaded', 'the upload from the source');
  });

  // The receiver's media folder is a small file system of its own: filled
  // while the download runs, it has room for the first chunk only.
  test('a full disk pauses the download with its reason; with room again it goes on by itself', async (t) => {
    const data = bytesOf(2 * CHUNK + 5_000, 17);
    const id = await sendFile(config, data, 'big.bin');
    const savePath = join(folder, 'big-saved.bin');
    const disk = smallMediaDisk('48m');
    const d = await device({ ORVANE_TEST_DIALOG: savePath }, { prepare: (dirs) => disk.prepare(dirs) });
    try {
      if (disk.path === null) {
        t.skip('mounting a small file system needs root');
        return;
      }
      // Room for one chunk and its records, not for two.
      const filler = disk.fill(CHUNK + 3_000_000);
      d.document.getElementById('refresh-transfers').click();
      await d.until(() => d.button(id, 'download'), 'the listed transfer');
      // A click while a list refresh checks expiry is not taken: clicked
      // again while the card still offers 下载, as a person would.
      const full = '本机存储空间不足，下载已暂停；腾出空间后会自动继续，已接收的分块保留';
      await d.until(() => {
        if (d.cardOf(id)?.textContent.includes(full)) return true;
        const download = d.button(id, 'download');
        if (download?.textContent === '下载' && !download.disabled) download.click();
        return false;
      }, 'the full disk said', 600);
      const record = await d.transferStore.getTransfer(id);
      assert.equal(record.downloadState, 'paused');
      assert.equal(record.downloadPauseReason, 'storage');
      assert.equal(d.button(id, 'download')?.textContent, '继续下载');
      // It stays paused and asks nothing of the server while there is no room.
      const fetched = () => server.log.filter((entry) => entry.method === 'GET' && entry.path.startsWith(`/api/transfers/${id}/chunks/`)).length;
      const before = fetched();
      await settle(d, 6);
      await pause(2_500);
      await settle(d, 2);
      assert.equal(fetched(), before, 'no chunk fetched while the disk is full');
      assert.equal((await d.transferStore.getTransfer(id)).downloadState, 'paused');
      unlinkSync(filler);
      await d.until(() => d.button(id, 'save'), 'the download verified once there is room');
      assert.doesNotMatch(d.cardOf(id).textContent, /存储空间不足/);
      d.button(id, 'save').click();
      await d.until(() => d.toasts.includes('文件已另存，另存副本不会被自动删除'), 'the saved file');
      assert.ok(readFileSync(savePath).equals(data), 'the saved file is byte-identical');
      const answered = (index) => server.log.filter((entry) => entry.method === 'GET' && entry.outcome === 'answered'
        && entry.path === `/api/transfers/${id}/chunks/${index}`).length;
      assert.equal(answered(0), 1, 'the first chunk was fetched once');
    } finally {
      disk.unmount();
      await d.profile.stop();
      devices.splice(devices.indexOf(d), 1);
    }
  });
});
