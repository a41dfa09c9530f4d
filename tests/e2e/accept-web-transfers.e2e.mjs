// Acceptance of the transfer station in the browser build in Debian Chromium:
// the built dist/ served on 127.0.0.1, the fake server beside it and two
// browser profiles as two devices. A file picked on one profile shows its
// progress while the server holds its second chunk, is paused and resumed
// without sending its confirmed chunk again, arrives on the server, is
// downloaded on the other profile and handed to the browser byte for byte,
// and its deletion takes it off the server's list.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { inflateSync } from 'node:zlib';
import { join } from 'node:path';
import { startServer } from '../../scripts/serve-web.mjs';
import { startFakeServer } from '../fake-server/server.mjs';
import { downloadTransfer, listServerTransfers } from '../../web/transfers/transfer-client.js';
import { transferVaultId } from '../../web/transfers/protocol.js';
import { launchChromium } from '../web/lib/chromium.mjs';
import { DIST, openApp, saveSettings, skip } from './lib/browser-build.mjs';
import { newToken, newVaultKey } from './lib/accept.mjs';
import { bytesOf } from '../web/lib/fixtures.mjs';
import { pollUntil } from '../web/lib/wait.mjs';

const CHUNK = 8_388_608;

async function openStation(page) {
  await page.click('#open-transfers');
  await page.waitForFunction(() => document.getElementById('utility-dialog').open);
}

const card = (page, id) => page.locator(`#transfer-list [data-transfer-id="${id}"]`);

// Starts the download of a card. A click while a list refresh checks the
// listed items for expiry is not taken (the station refuses, without a word,
// downloads of items being cleaned): clicked again while the card still
// offers 下载 and no download line shows, as a person would.
async function startDownload(page, id) {
  await page.waitForFunction((transferId) => {
    const item = document.querySelector(`#transfer-list [data-transfer-id="${transferId}"]`);
    if (item?.querySelector('.transfer-download')) return true;
    const button = item?.querySelector('[data-action="download"]');
    if (button && !button.disabled && Date.now() - (window.lastDownloadClick ?? 0) > 3_000) {
      window.lastDownloadClick = Date.now();
      button.click();
    }
    return false;
  }, id, { polling: 100 });
}

// The colour of one pixel of the page as drawn. A one-pixel row's filter
// predicts from nothing, so the inflated row holds the bytes as they are.
async function pixelAt(page, x, y) {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  const data = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString('ascii', at + 4, at + 8) === 'IDAT') data.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const row = inflateSync(Buffer.concat(data));
  return [row[1], row[2], row[3]];
}

describe('the transfer station of the browser build in Chromium', { skip }, () => {
  let browser;
  let origin;
  let server;
  const config = { serverToken: newToken(), vaultKey: newVaultKey() };
  let vaultId;

  before(async () => {
    browser = await launchChromium();
    origin = await startServer({ root: DIST });
    server = await startFakeServer({ token: config.serverToken });
    config.serverUrl = server.url;
    vaultId = await transferVaultId(config.vaultKey);
  });

  after(async () => {
    server?.cutStalls();
    await browser?.close();
    await origin?.close();
    await server?.close();
  });

  test('a picked file shows its progress, pauses and resumes, is downloaded on another profile and deleted', async () => {
    const sender = await openApp(await browser.newContext(), origin.url);
    await saveSettings(sender, config);
    await openStation(sender);
    const data = bytesOf(2 * CHUNK + 3_000, 13);
    server.knobs.stallMs = Infinity;
    server.knobs.stallPath = /\/chunks\/1$/;
    let id;
    try {
      await sender.setInputFiles('#transfer-file-input', { name: 'survey.bin', mimeType: 'application/octet-stream', buffer: data });
      const first = sender.locator('#transfer-list [data-transfer-id]').first();
      await first.waitFor();
      id = await first.getAttribute('data-transfer-id');
      // The second chunk is held: the card and the progress area show the upload under way.
      await sender.waitForFunction((transferId) => {
        const bar = document.querySelector(`#transfer-list [data-transfer-id="${transferId}"] .transfer-progress progress`);
        return bar && bar.value > 0 && bar.value < 100;
      }, id);
      // The server marks the held request once it has read the chunk's body,
      // which can come after the bar moves.
      await pollUntil(() => server.log.some((entry) => entry.method === 'PUT' && entry.outcome === 'stalled'
        && entry.path === `/api/transfers/${id}/chunks/1`), 'the held second chunk', { capMs: 60_000, everyMs: 50 });
      assert.equal(await sender.isVisible('#utility-progress'), true);
      // The progress area follows the one upload in the queue: its stage and share, without the job's pause.
      await sender.waitForFunction(() => /^上传中 · \d+% · /.test(document.querySelector('#utility-progress .transfer-progress-summary').textContent));
      assert.equal(await sender.isVisible('#pause-transfer'), false);
      // Paused from its card while the chunk is held.
      const pause = card(sender, id).locator('[data-action="pause"]');
      assert.equal(await pause.textContent(), '暂停上传');
      await pause.click();
      await card(sender, id).locator('[data-action="resume"]').waitFor();
    } finally {
      server.knobs.stallMs = 0;
      server.knobs.stallPath = null;
      server.cutStalls();
    }
    const resume = card(sender, id).locator('[data-action="resume"]');
    assert.equal(await resume.textContent(), '继续上传');
    assert.match(await card(sender, id).textContent(), /已暂停上传，等待你继续/);
    await resume.click();
    await card(sender, id).locator('[data-action="download"]').waitFor();
    assert.equal(server.transfers.item(vaultId, id).item.status, 'ready');
    const puts = (index) => server.log.filter((entry) => entry.method === 'PUT' && entry.path === `/api/transfers/${id}/chunks/${index}`);
    assert.equal(puts(0).length, 1, 'the confirmed first chunk was not sent again');
    assert.equal(puts(1).filter((entry) => entry.outcome === 'answered').length, 1);
    assert.equal(puts(2).length, 1);
    assert.match(await card(sender, id).textContent(), /survey\.bin/);

    const receiver = await openApp(await browser.newContext({ acceptDownloads: true }), origin.url);
    await saveSettings(receiver, config);
    await openStation(receiver);
    const download = card(receiver, id).locator('[data-action="download"]');
    await download.waitFor();
    assert.equal(await download.textContent(), '下载');
    const [saved] = await Promise.all([receiver.waitForEvent('download'), download.click()]);
    assert.equal(saved.suggestedFilename(), 'survey.bin');
    assert.ok(readFileSync(await saved.path()).equals(data), 'the downloaded file is byte-identical');
    await receiver.waitForFunction((transferId) => document.querySelector(`#transfer-list [data-transfer-id="${transferId}"]`)
      ?.textContent.includes('已交给浏览器保存，请在下载列表确认'), id);

    // Every text the status line shows from here on, since a later refresh replaces it.
    await sender.evaluate(() => {
      const line = document.getElementById('utility-status');
      window.statuses = [];
      new MutationObserver(() => window.statuses.push(line.textContent))
        .observe(line, { childList: true, characterData: true, subtree: true });
    });
    await card(sender, id).locator('[data-action="delete"]').click();
    await sender.click('.confirm-dialog-accept');
    await sender.waitForFunction(() => window.statuses.includes('已从中转站删除，原文件和已另存副本保留。'));
    await card(sender, id).waitFor({ state: 'detached' });
    assert.equal(server.transfers.item(vaultId, id).item.status, 'deleted');
    // The server still names it, as deleted; nothing is left to download.
    const listed = await listServerTransfers({ config, fetchImpl: fetch });
    assert.deepEqual(listed.map((entry) => [entry.id, entry.status]), [[id, 'deleted']]);
    await receiver.click('#refresh-transfers');
    await card(receiver, id).waitFor({ state: 'detached' });
    assert.deepEqual(sender.errors, []);
    assert.deepEqual(receiver.errors, []);
  });
  test('the station in use: laid-out cards, toasts above it, a cancelled picker keeps it open, a folder keeps its empty subfolders', async () => {
    const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1180, height: 780 } });
    // The browser's directory picker cannot be driven from here: it answers
    // a real directory handle of the page's private file system instead.
    await context.addInitScript(() => {
      window.showDirectoryPicker = async () => {
        window.directoryPicks = (window.directoryPicks ?? 0) + 1;
        const root = await navigator.storage.getDirectory();
        const album = await root.getDirectoryHandle('album', { create: true });
        const file = await (await album.getFileHandle('a.txt', { create: true })).createWritable();
        await file.write('first file\n');
        await file.close();
        await album.getDirectoryHandle('empty', { create: true });
        return album;
      };
    });
    const page = await openApp(context, origin.url);
    await saveSettings(page, config);
    await openStation(page);
    const data = bytesOf(200_000, 21);
    await page.setInputFiles('#transfer-file-input', { name: 'big-120MB.bin', mimeType: 'application/octet-stream', buffer: data });
    const first = page.locator('#transfer-list [data-transfer-id]').first();
    await first.waitFor();
    const id = await first.getAttribute('data-transfer-id');

    // A toast (the finished upload's) shows above the open station: where
    // it overlaps the dialog, its own dark background is what is drawn.
    await page.waitForFunction(() => {
      const toast = document.getElementById('toast');
      return document.getElementById('utility-dialog').open && toast.classList.contains('is-visible')
        && getComputedStyle(toast).opacity === '1';
    }, null, { polling: 50 });
    const probe = await page.evaluate(() => {
      const toast = document.getElementById('toast').getBoundingClientRect();
      const dialog = document.getElementById('utility-dialog').getBoundingClientRect();
      return { x: Math.round(toast.left + 6), y: Math.round(toast.top + toast.height / 2), inside: toast.left + 6 < dialog.right };
    });
    assert.ok(probe.inside, 'the toast overlaps the dialog');
    // Shown again just before the picture, so that its timer cannot have
    // hidden it while a loaded machine took the picture.
    await page.evaluate(() => document.getElementById('toast').classList.add('is-visible'));
    await page.waitForFunction(() => getComputedStyle(document.getElementById('toast')).opacity === '1', null, { polling: 50 });
    const [red, green, blue] = await pixelAt(page, probe.x, probe.y);
    assert.ok(red < 100 && green < 100 && blue < 100, `the toast's background is drawn (${red}, ${green}, ${blue})`);
    await card(page, id).locator('[data-action="download"]').waitFor();

    // Every class of a card has rules in the stylesheet; its lines stack
    // beside the kind's mark.
    const layout = await page.evaluate((transferId) => {
      const selectors = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
        .flatMap((rule) => [rule, ...(rule.cssRules ? [...rule.cssRules] : [])])
        .map((rule) => rule.selectorText ?? '').join(' ');
      const item = document.querySelector(`#transfer-list [data-transfer-id="${transferId}"]`);
      const classes = new Set([item, ...item.querySelectorAll('*')].flatMap((node) => [...node.classList]));
      const unstyled = [...classes].filter((name) => !new RegExp(`\\.${name}(?![\\w-])`).test(selectors));
      const rect = (node) => node.getBoundingClientRect();
      const lines = [...item.querySelector('.transfer-body').children].map(rect);
      const stacked = lines.every((r, i) => i === 0 || r.top >= lines[i - 1].bottom - 0.5);
      const mark = rect(item.querySelector('.transfer-icon'));
      const name = rect(item.querySelector('.transfer-name'));
      return { unstyled, stacked, beside: mark.right <= name.left && mark.top < name.bottom, lines: lines.length,
        hidden: item.querySelector('.transfer-icon').getAttribute('aria-hidden') };
    }, id);
    assert.deepEqual(layout.unstyled, []);
    assert.ok(layout.stacked, 'each line of the card starts on its own line');
    assert.ok(layout.beside, 'the mark sits beside the name');
    assert.ok(layout.lines >= 3, `${layout.lines}`);
    assert.equal(layout.hidden, 'true');

    // A file picker closed without a choice leaves the station open, and the
    // download started just before is handed to the browser.
    const [saved, stillOpen] = await Promise.all([page.waitForEvent('download'), page.evaluate((transferId) => {
      document.querySelector(`#transfer-list [data-transfer-id="${transferId}"] [data-action="download"]`).click();
      document.getElementById('transfer-file-input').dispatchEvent(new Event('cancel', { bubbles: true }));
      return document.getElementById('utility-dialog').open;
    }, id)]);
    assert.equal(stillOpen, true);
    assert.ok(readFileSync(await saved.path()).equals(data), 'the downloaded file is byte-identical');
    // Escape on the station itself still closes it.
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('utility-dialog').open);

    // "上传文件夹" takes the directory picker, so the empty subfolder is packed too.
    await openStation(page);
    await page.click('#pick-folder');
    const folderCard = page.locator('#transfer-list [data-transfer-id]', { hasText: 'album.zip' });
    await folderCard.locator('[data-action="download"]').waitFor();
    assert.equal(await page.evaluate(() => window.directoryPicks), 1);
    const folderId = await folderCard.getAttribute('data-transfer-id');
    const zipped = [];
    await downloadTransfer({ id: folderId, config, fetchImpl: fetch, writeChunk: (bytes) => { zipped.push(Buffer.from(bytes)); } });
    const dir = mkdtempSync(join(tmpdir(), 'orvane-album-'));
    try {
      const zipPath = join(dir, 'album.zip');
      writeFileSync(zipPath, Buffer.concat(zipped));
      const entries = execFileSync('unzip', ['-Z1', zipPath], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();
      assert.deepEqual(entries, ['album/', 'album/a.txt', 'album/empty/']);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    assert.deepEqual(page.errors, []);
  });

  // Over a slow link (the server takes and gives chunk bodies at a set pace)
  // the card's bar and the progress area are read ten times a second: they
  // never go back, the download's bar moves with its bytes, and the cards
  // name the time left. An upload's bar moves with each confirmed chunk: a
  // fetch tells nothing of the bytes it has sent.
  test('a paced upload and download: bars that only move forward, with the time left', async () => {
    const page = await openApp(await browser.newContext({ acceptDownloads: true }), origin.url);
    await saveSettings(page, config);
    await openStation(page);
    const data = bytesOf(3 * CHUNK + 4_000, 31);
    const chunks = 4;
    const readAll = () => page.evaluate(() => window.readings.splice(0));
    const check = (readings, label, what, { moving }) => {
      for (const [where, key] of [['card', 'card'], ['progress area', 'area']]) {
        const seen = readings.map((reading) => reading[key]).filter((reading) => reading?.text.startsWith(`${label} · `));
        const values = seen.map((reading) => reading.value);
        const back = values.findIndex((value, i) => i > 0 && value < values[i - 1]);
        assert.equal(back, -1, `${what}, ${where}: back at reading ${back}: ${values.join(',')}`);
        if (key === 'card') {
          assert.ok(seen.some((reading) => /剩余 约 \d+ (秒|分钟)/.test(reading.text)), `${what}: no time left on the card`);
          const moves = values.filter((value, i) => i > 0 && value > values[i - 1]).length;
          if (moving) assert.ok(moves > chunks + 1, `${what}: ${moves} moves: ${values.join(',')}`);
        }
      }
    };
    server.knobs.pace = { path: /\/chunks\/\d+$/, bytesPerSecond: 4_000_000 };
    try {
      await page.setInputFiles('#transfer-file-input', { name: 'paced.bin', mimeType: 'application/octet-stream', buffer: data });
      const paced = page.locator('#transfer-list [data-transfer-id]', { hasText: 'paced.bin' });
      await paced.waitFor();
      const id = await paced.getAttribute('data-transfer-id');
      await page.evaluate((transferId) => {
        window.readings = [];
        setInterval(() => {
          const box = document.querySelector(`#transfer-list [data-transfer-id="${transferId}"] .transfer-progress`);
          const area = document.getElementById('utility-progress');
          window.readings.push({
            card: box ? { value: box.querySelector('progress').value, text: box.textContent } : null,
            area: area.hidden ? null : { value: area.querySelector('progress').value, text: area.querySelector('.transfer-progress-summary').textContent },
          });
        }, 100);
      }, id);
      await card(page, id).locator('[data-action="download"]').waitFor();
      check(await readAll(), '上传中', 'upload', { moving: false });
      const [saved] = await Promise.all([page.waitForEvent('download'), startDownload(page, id)]);
      assert.ok(readFileSync(await saved.path()).equals(data), 'the downloaded file is byte-identical');
      check(await readAll(), '下载中', 'download', { moving: true });
    } finally {
      server.knobs.pace = null;
    }
    assert.deepEqual(page.errors, []);
  });

  // Packing a large folder in a slowed page, 取消整理 stops it: the status
  // line says so, and no failure is shown.
  test('取消整理 while a folder is packed is said as a cancel, not as a failure', async () => {
    const context = await browser.newContext();
    await context.addInitScript(() => {
      window.showDirectoryPicker = async () => {
        const root = await navigator.storage.getDirectory();
        const folder = await root.getDirectoryHandle('large', { create: true });
        const file = await (await folder.getFileHandle('data.bin', { create: true })).createWritable();
        const piece = new Uint8Array(8_388_608).map((_, i) => i % 251);
        for (let i = 0; i < 12; i += 1) await file.write(piece);
        await file.close();
        return folder;
      };
    });
    const page = await openApp(context, origin.url);
    await saveSettings(page, config);
    await openStation(page);
    await page.evaluate(() => {
      window.toasts = [];
      window.statuses = [];
      const toast = document.getElementById('toast');
      new MutationObserver(() => window.toasts.push(toast.textContent)).observe(toast, { childList: true, characterData: true, subtree: true });
      const line = document.getElementById('utility-status');
      new MutationObserver(() => window.statuses.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
    });
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 20 });
    try {
      await page.click('#pick-folder');
      await page.waitForFunction(() => {
        const button = document.getElementById('pause-transfer');
        return !button.hidden && button.textContent === '取消整理';
      }, null, { polling: 50 });
      await page.click('#pause-transfer');
      await page.waitForFunction(() => window.statuses.includes('已取消整理文件夹，原文件没有修改；可重新选择上传。'));
    } finally {
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    }
    // Whatever the list's refresh says next, no failure was shown.
    await page.waitForTimeout(1_500);
    const { toasts, statuses } = await page.evaluate(() => ({ toasts: window.toasts, statuses: window.statuses }));
    assert.deepEqual(toasts.filter((text) => /操作未完成|文件尚未导入/.test(text)), []);
    assert.deepEqual(statuses.filter((text) => /操作未完成/.test(text)), []);
    assert.equal(await page.locator('#transfer-list [data-transfer-id]', { hasText: 'large.zip' }).count(), 0);
    assert.deepEqual(page.errors, []);
  });

  // The server holds the middle chunks a while each, so bytes move over more
  // than the half second the meter needs before it has a speed; while the
  // next chunk is held the area names the time left.
  test('the progress area shows the remaining time of an upload and of a download', async () => {
    const page = await openApp(await browser.newContext({ acceptDownloads: true }), origin.url);
    await saveSettings(page, config);
    await openStation(page);
    const rateText = () => page.evaluate(() => document.querySelector('#utility-progress .transfer-progress-rate').textContent);
    const remainingShown = async (summary) => page.waitForFunction((pattern) => {
      const area = document.getElementById('utility-progress');
      return !area.hidden && new RegExp(pattern).test(area.querySelector('.transfer-progress-summary').textContent)
        && /^剩余 约 \d+ (秒|分钟|小时)$/.test(area.querySelector('.transfer-progress-rate').textContent);
    }, summary, { polling: 50 });
    const data = bytesOf(3 * CHUNK + 4_000, 29);
    server.knobs.stallMs = 3_000;
    server.knobs.stallPath = /\/chunks\/[12]$/;
    try {
      await page.setInputFiles('#transfer-file-input', { name: 'timed.bin', mimeType: 'application/octet-stream', buffer: data });
      await remainingShown('^上传中 · \\d+% · ');
      assert.match(await rateText(), /^剩余 约 /);
      const timed = page.locator('#transfer-list [data-transfer-id]', { hasText: 'timed.bin' });
      await timed.locator('[data-action="download"]').waitFor();
      const id = await timed.getAttribute('data-transfer-id');
      const [saved] = await Promise.all([page.waitForEvent('download'), (async () => {
        await startDownload(page, id);
        await remainingShown('^下载中 · \\d+% · ');
      })()]);
      assert.ok(readFileSync(await saved.path()).equals(data), 'the downloaded file is byte-identical');
    } finally {
      server.knobs.stallMs = 0;
      server.knobs.stallPath = null;
    }
    assert.deepEqual(page.errors, []);
  });
});
