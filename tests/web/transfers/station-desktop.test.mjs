// The transfer station in the desktop build of the page (jsdom, the real
// app wiring) over two real orvane-cmd hosts (their SQL client databases,
// media stores, native upload and download queues and scripted dialogs) and
// the fake server between them: an upload paused and resumed from its card
// sends no confirmed chunk again; the other device downloads it, pauses and
// resumes the download from its card, and saves it byte for byte; the main
// page button counts the pending shares.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cmdShellAvailable } from '../lib/cmd-shell.mjs';
import { startFakeServer } from '../../fake-server/server.mjs';
import { generateVaultKey } from '../../../web/notes/note-crypto.js';
import { transferVaultId } from '../../../web/transfers/protocol.js';
import { openDevice } from './desktop-station.mjs';
import { bytesOf } from '../lib/fixtures.mjs';

const SKIP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';
const TOKEN = 'station-desktop-token';
const CHUNK = 8_388_608;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('transfer station page, desktop build', { skip: SKIP }, () => {
  let server;
  let config;
  let vaultId;
  let folder;
  let sourcePath;
  let savePath;
  let data;
  let sender;
  let receiver;
  let transferId = null;

  before(async () => {
    server = await startFakeServer({ token: TOKEN });
    config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() };
    vaultId = await transferVaultId(config.vaultKey);
    folder = mkdtempSync(join(tmpdir(), 'orvane-station-desktop-'));
    sourcePath = join(folder, 'report.bin');
    savePath = join(folder, 'saved.bin');
    // Three chunks: the second one is held back by the server.
    data = bytesOf(2 * CHUNK + 5_000, 3);
    writeFileSync(sourcePath, data);
    sender = await openDevice(server, config, { ORVANE_TEST_DIALOG: sourcePath });
    receiver = await openDevice(server, config, { ORVANE_TEST_DIALOG: savePath });
  });

  after(async () => {
    server?.cutStalls();
    await sender?.profile.stop();
    await receiver?.profile.stop();
    await server?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const chunkRequests = (method, index) => server.log.filter((entry) => entry.method === method
    && entry.path === `/api/transfers/${transferId}/chunks/${index}`);

  test('an upload paused from its card resumes without sending its confirmed chunks again', async () => {
    server.knobs.stallMs = Infinity;
    server.knobs.stallPath = /\/chunks\/1$/;
    try {
      sender.document.getElementById('pick-transfer').click();
      const card = await sender.until(() => sender.cards()[0], 'the card of the picked file');
      transferId = card.dataset.transferId;
      await sender.until(() => chunkRequests('PUT', 1).some((entry) => entry.outcome === 'stalled'), 'the held second chunk');
      assert.equal(chunkRequests('PUT', 0).filter((entry) => entry.outcome === 'answered').length, 1);
      const pauseButton = await sender.until(() => sender.button(transferId, 'pause'), 'the pause button');
      assert.equal(pauseButton.textContent, '暂停上传');
      pauseButton.click();
      await sender.until(async () => (await sender.transferStore.getTransfer(transferId))?.nativeState === 'paused', 'the paused upload');
    } finally {
      server.knobs.stallMs = 0;
      server.knobs.stallPath = null;
      server.cutStalls();
    }
    const resume = await sender.until(() => sender.button(transferId, 'resume'), 'the resume button');
    assert.equal(resume.textContent, '继续上传');
    assert.match(sender.cardOf(transferId).textContent, /已暂停上传，等待你继续/);
    resume.click();
    await sender.until(async () => (await sender.transferStore.getTransfer(transferId))?.localState === 'uploaded', 'the finished upload');
    assert.equal(server.transfers.item(vaultId, transferId).item.status, 'ready');
    assert.equal(chunkRequests('PUT', 0).length, 1, 'the confirmed first chunk was sent once');
    assert.equal(chunkRequests('PUT', 2).filter((entry) => entry.outcome === 'answered').length, 1);
    assert.ok(chunkRequests('PUT', 1).some((entry) => entry.outcome === 'answered'), 'the held chunk was sent again');
    assert.deepEqual(readFileSync(sourcePath), data, 'the source file is unchanged');
  });

  test('the other device downloads it, pauses and resumes from the card, and saves it byte for byte', async () => {
    assert.ok(transferId, 'the upload test ran');
    receiver.document.getElementById('refresh-transfers').click();
    const download = await receiver.until(() => receiver.button(transferId, 'download'), 'the listed transfer');
    assert.equal(download.textContent, '下载');
    assert.match(receiver.cardOf(transferId).textContent, /report\.bin/);
    assert.match(receiver.cardOf(transferId).textContent, /16\.8 MB/);
    server.knobs.stallMs = Infinity;
    server.knobs.stallPath = /\/chunks\/1$/;
    try {
      download.click();
      await receiver.until(() => chunkRequests('GET', 1).some((entry) => entry.outcome === 'stalled'), 'the held second chunk');
      const pauseButton = await receiver.until(() => receiver.button(transferId, 'pause-download'), 'the pause button');
      assert.equal(pauseButton.textContent, '暂停下载');
      pauseButton.click();
      await receiver.until(async () => (await receiver.transferStore.getTransfer(transferId))?.downloadState === 'paused',
        'the paused download');
      // The store says paused before the pause has finished; a click on the
      // card meanwhile is not taken. Its status line says when it has.
      await receiver.until(() => receiver.statuses.includes('此文件已暂停，已完成分块保留；其他文件继续下载。'),
        'the pause confirmed');
    } finally {
      server.knobs.stallMs = 0;
      server.knobs.stallPath = null;
      server.cutStalls();
    }
    const resume = await receiver.until(() => receiver.button(transferId, 'download'), 'the continue button');
    assert.equal(resume.textContent, '继续下载');
    assert.match(receiver.cardOf(transferId).textContent, /下载已暂停，已完成分块保留/);
    // While a list refresh checks expiry, every listed record is marked as
    // being cleaned and a download click is not taken; the ticks here make a
    // refresh every few steps, so the person clicks again while it says paused.
    await receiver.until(async () => {
      if ((await receiver.transferStore.getTransfer(transferId))?.downloadState !== 'paused') return true;
      const button = receiver.button(transferId, 'download');
      if (button?.textContent === '继续下载' && !button.disabled) button.click();
      return false;
    }, 'the resumed download');
    await receiver.until(() => receiver.shell.seen.toasts.includes('文件已另存，另存副本不会被自动删除'), 'the saved file');
    assert.equal(sha256(readFileSync(savePath)), sha256(data), 'the saved file is byte-identical');
    assert.equal(chunkRequests('GET', 0).filter((entry) => entry.outcome === 'answered').length, 1,
      'the first chunk was fetched once');
    const record = await receiver.transferStore.getTransfer(transferId);
    assert.equal(record.downloadState, 'saved');
    await receiver.until(() => /已另存到本机/.test(receiver.cardOf(transferId)?.textContent ?? ''), 'the saved card');
    assert.equal(receiver.button(transferId, 'download').textContent, '再次下载');
  });

  // Downloaded again, the file is verified and kept for the card's save,
  // rather than taken for the old download and released. Its save runs
  // from the tick once the chunks are in, and the dialog answers the name
  // saved before: the dialog asks once more with a free name, the same
  // name again is refused, and that is said on the card and as a toast.
  test('再次下载 on a saved download: a save onto the taken name is said, and 另存文件 stays', async () => {
    const fetched = () => chunkRequests('GET', 2).filter((entry) => entry.outcome === 'answered').length;
    const before = fetched();
    const dialogsBefore = receiver.profile.host.dialogs().length;
    const again = await receiver.until(() => receiver.button(transferId, 'download'), 'the download button');
    assert.equal(again.textContent, '再次下载');
    again.click();
    await receiver.until(() => fetched() > before, 'the chunks fetched again');
    const taken = '这个文件名已被占用，未覆盖原有文件；请换一个新文件名另存';
    await receiver.until(() => receiver.toasts.includes(taken), 'the refusal said');
    assert.ok(receiver.statuses.includes(taken), 'in the status line too');
    await receiver.until(() => receiver.button(transferId, 'save')?.textContent === '另存文件', 'the save button');
    // The card is drawn again at the station's next tick.
    await receiver.until(() => receiver.cardOf(transferId)?.textContent.includes(taken), 'the refusal on the card');
    assert.match(receiver.cardOf(transferId).textContent, /下载已校验，可另存到本机/);
    const asked = receiver.profile.host.dialogs().slice(dialogsBefore);
    assert.deepEqual(asked.map((dialog) => [dialog.title, dialog.name, dialog.folder]), [
      ['导出文件（请选择新文件名）', 'report.bin', null],
      ['这个文件名已被占用，未覆盖原有文件；请换一个新文件名', 'saved (2).bin', folder],
    ]);
    assert.ok(readFileSync(savePath).equals(data), 'the saved file stays');
  });

  test('the main page button counts the pending shares', async () => {
    const label = () => sender.document.getElementById('open-transfers').getAttribute('aria-label');
    await sender.until(() => label() === '中转站', 'the label without shares');
    sender.shares = [{ shareId: crypto.randomUUID(), name: 'a.txt' }, { shareId: crypto.randomUUID(), name: 'b.txt' }];
    sender.document.getElementById('refresh-transfers').click();
    await sender.until(() => label() === '中转站，2 个待确认分享', 'the label with two shares');
    sender.shares = null;
    sender.document.getElementById('refresh-transfers').click();
    await sender.until(() => label() === '中转站', 'the label without shares again');
  });

  test('a transfer deleted on one device leaves the server list and the other device', async () => {
    assert.ok(transferId, 'the upload test ran');
    const remove = await sender.until(() => sender.button(transferId, 'delete'), 'the delete button');
    assert.equal(remove.textContent, '删除');
    remove.click();
    const accept = await sender.until(() => sender.document.querySelector('.confirm-dialog-accept'), 'the confirmation');
    accept.click();
    await sender.until(() => sender.statuses.includes('已从中转站删除，原文件和已另存副本保留。'), 'the deletion');
    assert.equal(server.transfers.item(vaultId, transferId).item.status, 'deleted');
    receiver.document.getElementById('refresh-transfers').click();
    await receiver.until(() => !receiver.cardOf(transferId), 'the card to leave the other device');
    assert.ok(existsSync(savePath), 'the saved copy stays');
    assert.deepEqual(readFileSync(sourcePath), data, 'the source file stays');
  });

  // A tick while a picked file is handed to the native queue admits it once
  // more; by the time that admission runs the upload has ended and its
  // chunks are gone, which must not read as a failure.
  test('a second admission of a file already uploaded reports nothing', async () => {
    let id = null;
    sender.afterInvoke = async (command, args) => {
      if (command !== 'native_upload_enqueue') return;
      sender.afterInvoke = null;
      id = args.request.descriptor.id;
      sender.shell.clock.advance(1000);
      await pause(100);
      for (;;) {
        const list = await sender.profile.call('native_upload_list');
        if (list.some((entry) => entry.id === id && entry.state === 'uploaded')) break;
        await pause(50);
      }
    };
    const before = sender.statuses.length;
    sender.document.getElementById('pick-transfer').click();
    await sender.until(async () => id && (await sender.transferStore.getTransfer(id))?.localState === 'uploaded'
      && (await sender.profile.call('native_upload_list')).every((entry) => entry.id !== id), 'the upload taken over');
    // Let every queued job run.
    for (let i = 0; i < 5; i += 1) {
      sender.shell.clock.advance(1000);
      await pause(100);
    }
    const seen = sender.statuses.slice(before);
    assert.ok(!seen.includes('本机密文分块缺失，未启动后台上传'), seen.join(' / '));
    assert.equal((await sender.transferStore.getTransfer(id)).localState, 'uploaded');
  });
});

describe('transfer station ticks with nothing to do', { skip: SKIP }, () => {
  for (const configured of [true, false]) {
    test(`closed and empty, the station reads its lists only when the poller is due; open, on every tick (${configured ? 'a sync configuration' : 'none'})`, async () => {
    const server = await startFakeServer({ token: TOKEN });
    const config = configured ? { serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() }
      : { serverUrl: '', serverToken: '', vaultKey: '' };
    const device = await openDevice(server, config);
    try {
      const lists = () => device.profile.host.calls.filter((call) => call.cmd === 'native_file_shared_list').length;
      const ticks = async (count) => {
        for (let i = 0; i < count; i += 1) {
          device.shell.clock.advance(1000);
          await pause(30);
        }
      };
      device.document.getElementById('close-utility').click();
      assert.equal(device.station.isOpen(), false);
      // What opening started settles; from then on no tick reads.
      let quiet = 0;
      for (let i = 0; quiet < 5; i += 1) {
        assert.ok(i < 60, 'a closed, empty station still reads its lists on every tick');
        const before = lists();
        await ticks(1);
        quiet = lists() === before ? quiet + 1 : 0;
      }
      const closed = lists();
      await ticks(20);
      assert.equal(lists(), closed, 'no reads on the ticks of a closed, empty station');
      if (configured) {
        // The poller's interval for a closed, idle station (15 minutes) brings one refresh.
        device.shell.clock.advance(15 * 60_000);
        await ticks(3);
        assert.ok(lists() > closed, 'the refresh the poller asks for reads them');
      }
      device.document.getElementById('open-transfers').click();
      const opened = lists();
      await ticks(5);
      assert.ok(lists() >= opened + 4, `an open station reads on every tick (${lists() - opened} reads in 5 ticks)`);
    } finally {
      await device.profile.stop();
      await server.close();
    }
    });
  }
});
