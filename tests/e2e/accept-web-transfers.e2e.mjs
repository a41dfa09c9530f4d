// Acceptance of the transfer station in the browser build in Debian Chromium:
// the built dist/ served on 127.0.0.1, the fake server beside it and two
// browser profiles as two devices. A file picked on one profile shows its
// progress while the server holds its second chunk, is paused and resumed
// without sending its confirmed chunk again, arrives on the server, is
// downloaded on the other profile and handed to the browser byte for byte,
// and its deletion takes it off the server's list.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startServer } from '../../scripts/serve-web.mjs';
import { startFakeServer } from '../fake-server/server.mjs';
import { listServerTransfers } from '../../web/transfers/transfer-client.js';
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
      assert.notEqual((await sender.textContent('#utility-progress .transfer-progress-summary')).trim(), '');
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
});
