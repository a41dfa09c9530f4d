// The transfer station in the browser build of the page (jsdom, the real
// app wiring, the real client and transfer stores over fake IndexedDB)
// against the fake server: a file dropped on the window is uploaded and
// listed, then deleted; a scope change aborts the running job, resets the
// list limit and lists only the new scope's records.
import { IDBFactory } from 'fake-indexeddb';
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import { generateVaultKey } from '../../../web/notes/note-crypto.js';
import { detectPlatform } from '../../../web/shell/platform.js';
import { transferVaultId } from '../../../web/transfers/protocol.js';
import { TransferStore } from '../../../web/transfers/transfer-store.js';
import { buildShell, createComponents, loadPage, openStore } from '../shell/shell-page.mjs';
import { settleUntil } from './engine-scenarios.mjs';

const TOKEN = 'station-token';
let server;

before(async () => {
  server = await startFakeServer({ token: TOKEN });
});
after(async () => {
  await server.close();
});

const BROWSER = detectPlatform({ navigator: { platform: 'Linux x86_64', userAgent: 'X11; Linux x86_64' } });

async function openStation({ configured = true } = {}) {
  const page = loadPage({ url: 'https://orvane.test/' });
  const { store } = await openStore();
  const vaultKey = generateVaultKey();
  if (configured) {
    await store.setMeta('serverUrl', server.url);
    await store.setMeta('serverToken', TOKEN);
    await store.setMeta('vaultKey', vaultKey);
  }
  const transferStore = TransferStore({ desktop: false, indexedDB: new IDBFactory() });
  const components = createComponents({
    utilityDialog: undefined,
    transferStore,
    transferFetch: (...args) => globalThis.fetch(...args),
  });
  const shell = buildShell(page, { store, platform: BROWSER, components });
  await shell.start();
  assert.equal(shell.state.ready, true);
  const { document } = page;
  const text = (id) => document.getElementById(id).textContent;
  const cards = () => [...document.querySelectorAll('#transfer-list [data-transfer-id]')];
  const cardText = () => cards().map((card) => card.textContent).join('\n');
  const drop = (file) => {
    const event = new page.window.Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'dataTransfer', { value: { types: ['Files'], items: [], files: [file] } });
    document.body.dispatchEvent(event);
    return event;
  };
  return { shell, page, document, store, transferStore, vaultKey, text, cards, cardText, drop, station: shell.app.utilityDialog };
}

describe('transfer station page, browser build', () => {
  test('a dropped file is uploaded, listed and deleted', async () => {
    const s = await openStation();
    s.document.getElementById('open-transfers').click();
    assert.equal(s.station.isOpen(), true);
    assert.equal(s.text('utility-list-title'), '最近中转');
    assert.match(s.text('transfer-list'), /中转站现在是空的。/);
    assert.equal(s.document.getElementById('transfer-dropzone').hidden, false);

    const bytes = new Uint8Array(5_000).map((_, i) => i % 251);
    const event = s.drop(new File([bytes], 'hello.txt', { type: 'text/plain' }));
    assert.equal(event.defaultPrevented, true);
    const vaultId = await transferVaultId(s.vaultKey);
    await settleUntil(() => /可下载/.test(s.cardText()), 'the upload is listed as ready');
    const [card] = s.cards();
    const id = card.dataset.transferId;
    assert.equal(server.transfers.item(vaultId, id).item.status, 'ready');
    assert.match(card.textContent, /hello\.txt/);
    assert.match(card.textContent, /件/);
    assert.match(card.textContent, /5 KB/);
    assert.equal(card.querySelector('[data-action="download"]').textContent, '下载');

    card.querySelector('[data-action="delete"]').click();
    await settleUntil(() => s.document.querySelector('.confirm-dialog-accept'), 'the confirmation is asked');
    assert.match(s.document.querySelector('.confirm-dialog-message').textContent, /删除文件“hello\.txt”？/);
    s.document.querySelector('.confirm-dialog-accept').click();
    await settleUntil(() => s.text('utility-status') === '已从中转站删除，原文件和已另存副本保留。', 'deleted');
    assert.equal(server.transfers.item(vaultId, id).item.status, 'deleted');
    await settleUntil(() => s.cards().length === 0, 'the card leaves the list');
    const record = await s.transferStore.getTransfer(id);
    assert.equal(record.localDeleteState, 'complete');
  });

  test('without a configuration a drop is refused and nothing is stored', async () => {
    const s = await openStation({ configured: false });
    s.document.getElementById('open-transfers').click();
    await assert.rejects(s.station.importDropped({ types: ['Files'], items: [], files: [new File([new Uint8Array(3)], 'a.bin')] }),
      (error) => error.code === 'transfer_not_configured'
        && error.message === '先配置同步，才能在其他设备接收文件；录音仍可保存在本机');
    s.drop(new File([new Uint8Array(3)], 'a.bin'));
    await settleUntil(() => s.shell.seen.toasts.includes('文件尚未导入，请重新拖入；原文件没有修改。'), 'the page drop is refused');
    assert.deepEqual(await s.transferStore.listTransfers(), []);
  });

  test('a scope change aborts the running job, resets the list limit and lists only the new scope', async () => {
    const s = await openStation();
    const vaultId = await transferVaultId(s.vaultKey);
    const destination = `${server.url}/api/transfers`;
    for (let i = 0; i < 90; i += 1) {
      await s.transferStore.putTransfer({
        id: crypto.randomUUID(), kind: 'transfer', localState: 'staging_failed', vaultId, destination,
        createdAt: i, metadata: { name: `old-${i}.txt` }, byteLength: 10,
      });
    }
    s.document.getElementById('open-transfers').click();
    await settleUntil(() => s.cards().length === 80, 'the first 80 cards');
    const more = s.document.querySelector('.transfer-more');
    assert.equal(more.textContent, '再显示 80 项（还有 10 项）');
    more.click();
    assert.equal(s.cards().length, 90);

    server.log.length = 0;
    // A job whose source is still being read when the configuration changes.
    let aborted = null;
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    const running = s.station.importDropped({
      types: ['Files'],
      items: [],
      files: [{
        name: 'slow.bin', size: 4, slice: () => ({ arrayBuffer: () => gate.then(() => new ArrayBuffer(4)) }),
      }],
    }).catch((error) => error);
    await settleUntil(() => s.station.getUpdateSafety().importBusy, 'the import runs');
    running.then((error) => { aborted = error; });

    await s.store.setMeta('vaultKey', generateVaultKey());
    await s.station.configurationChanged();
    assert.equal(s.cards().length, 0, 'the old scope is not listed');
    release();
    await settleUntil(() => aborted !== null, 'the job ended');
    assert.equal(aborted.code, 'transfer_scope_changed');
    assert.equal(server.log.filter((entry) => entry.method === 'POST' && entry.path === '/api/transfers').length, 0,
      'nothing of the aborted job reached the server');

    await s.store.setMeta('vaultKey', s.vaultKey);
    await s.station.configurationChanged();
    assert.equal(s.cards().length, 80, 'back in the old scope, the limit is 80 again');
    assert.equal(s.document.querySelector('.transfer-more').textContent, '再显示 80 项（还有 10 项）');
  });

  test('update safety: a paused station refuses while busy and lifts its pause', async () => {
    const s = await openStation();
    assert.deepEqual(s.station.getUpdateSafety(), { ready: true, recording: false, transferBusy: false, importBusy: false });
    const resume = await s.station.pauseForUpdate();
    const bytes = new Uint8Array(10);
    s.document.getElementById('open-transfers').click();
    await assert.rejects(s.station.importDropped({ types: ['Files'], items: [], files: [new File([bytes], 'x.bin')] }),
      (error) => error.code === 'transfer_import_busy');
    resume();
    assert.equal(s.station.getUpdateSafety().ready, true);
  });
});

describe('transfer station page, leaving for another view', () => {
  test('the settings open after the step back in history, or after 800 ms without one', async () => {
    const s = await openStation();
    const { window } = s.page;
    s.document.getElementById('open-transfers').click();
    assert.equal(window.history.state?.orvaneUtility, true);
    s.document.getElementById('utility-settings').click();
    assert.equal(s.station.isOpen(), false);
    await settleUntil(() => s.shell.seen.settingsOpened === 1, 'the settings open after the step back');
    assert.notEqual(window.history.state?.orvaneUtility, true, 'the station entry is gone before the settings open');

    s.shell.settings.closeSettingsOverlay();
    s.document.getElementById('open-transfers').click();
    assert.equal(window.history.state?.orvaneUtility, true);
    // An engine that never reports the step back.
    window.history.back = () => {};
    s.document.getElementById('utility-settings').click();
    for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
    assert.equal(s.shell.seen.settingsOpened, 1, 'still waiting for the step back');
    s.shell.clock.advance(799);
    for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
    assert.equal(s.shell.seen.settingsOpened, 1, 'still waiting at 799 ms');
    s.shell.clock.advance(1);
    await settleUntil(() => s.shell.seen.settingsOpened === 2, 'the settings open after 800 ms');
  });
});
