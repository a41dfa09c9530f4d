// The update wing on the main window's page in jsdom, wired by the entry
// module's `createApp` with the real controller, display and update safety,
// a clock moved by hand and a desktop shell whose update command is
// scripted here (the native command itself is tested with the real program
// elsewhere). Syncs go to the fake server.
import { test, describe, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import { generateVaultKey } from '../../../web/notes/note-crypto.js';
import { createConfirmDialog } from '../../../web/shell/confirm-dialog.js';
import { buildShell, createComponents, loadPage, openStore } from '../shell/shell-page.mjs';
import { BUSY_RETRY } from '../../../web/update/update-controller.js';
import { UPDATE_CARD_TEXTS, UPDATE_STATUS_TEXTS } from '../../../web/update/texts.js';

const TOKEN = 't'.repeat(40);
const NEXT = '1.2.3';

async function flush(turns = 40) {
  for (let i = 0; i < turns; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

// The desktop shell's bridge with a scripted update command: `log` gets one
// entry per native step, with whether the restart lock was on.
function scriptedShell(state) {
  const log = [];
  const script = {
    downloadReady: false,
    installFails: false,
    launchReceipt: null,
    // Answers "update_busy" to that many calls that would hold the command.
    busy: 0,
    installedBundle: true,
    acks: 0,
  };
  const locked = () => Boolean(state()?.updateLocked);
  const shell = {
    platform: 'linux',
    openChannel: () => 1,
    async invoke(command, args) {
      if (command === 'plugin:app|version') return '1.2.2';
      if (command === 'plugin:process|restart') {
        log.push(['relaunch', locked()]);
        return null;
      }
      if (command !== 'native_app_update') throw new Error(`Command ${command} not found`);
      const { request } = args;
      if (request.action !== 'status' && script.busy > 0) {
        script.busy -= 1;
        log.push(['busy', request.action]);
        throw 'update_busy';
      }
      switch (request.action) {
        case 'ackReady':
          script.acks += 1;
        // falls through
        case 'status':
          return {
            currentVersion: '1.2.2', installedBundle: script.installedBundle, lastErrorCode: null, launchReceipt: script.launchReceipt, transaction: { phase: 'idle' },
          };
        case 'check':
          log.push(['check']);
          return {
            available: true, currentVersion: '1.2.2', version: NEXT, notes: '', downloadReady: script.downloadReady, pendingIntent: null,
          };
        case 'download':
          log.push(['download', request.version]);
          args.onEvent.onmessage({ event: 'Started', data: { contentLength: 1024 } });
          args.onEvent.onmessage({ event: 'Progress', data: { chunkLength: 1024 } });
          args.onEvent.onmessage({ event: 'Finished', data: {} });
          script.downloadReady = true;
          return { bytes: 1024, cached: false, downloadReady: true, version: request.version };
        case 'setIntent':
          log.push(['setIntent', request.intent]);
          return {};
        case 'install':
          log.push(['install', locked()]);
          if (script.installFails) throw 'update_install_failed';
          return { installed: true, requiresRelaunch: true, version: request.version };
        default:
          throw 'update_request_invalid';
      }
    },
  };
  return { shell, log, script };
}

describe('the update wing on the page', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: null });
  });
  after(() => server.close());
  afterEach(() => {
    delete globalThis.__ORVANE_SHELL__;
  });

  // A configured page (so start-up does not open the settings) with the
  // real update parts; `seconds(n)` moves the clock a second at a time.
  async function openUpdatePage({ installedBundle = true } = {}) {
    const { store } = await openStore();
    await store.setMeta('serverUrl', server.url);
    await store.setMeta('serverToken', TOKEN);
    await store.setMeta('vaultKey', generateVaultKey());
    let shellState = null;
    const native = scriptedShell(() => shellState);
    native.script.installedBundle = installedBundle;
    globalThis.__ORVANE_SHELL__ = native.shell;
    const components = createComponents();
    delete components.updateController;
    delete components.updater;
    delete components.updateView;
    const page = loadPage();
    const confirm = createConfirmDialog({ document: page.document, window: page.window });
    const shell = buildShell(page, { store, components, confirmDialog: confirm });
    shellState = shell.state;
    const $ = (id) => shell.document.getElementById(id);
    // Every text the card's status line shows, from the start.
    const statuses = [];
    new page.window.MutationObserver(() => statuses.push($('update-status').textContent))
      .observe($('update-status'), { childList: true, characterData: true, subtree: true });
    assert.equal(await shell.start(), null);
    const texts = [];
    async function seconds(count) {
      for (let i = 0; i < count; i += 1) {
        shell.clock.advance(1000);
        await flush();
        await shell.idle();
        texts.push($('update-notice').hidden ? null : $('update-notice-text').textContent);
      }
    }
    // Seconds go by until `done` holds (a cap keeps a broken case from
    // running on; a sync of the real store may hold an install back a while).
    async function until(done, what, cap = 600) {
      for (let i = 0; i < cap && !done(); i += 1) await seconds(1);
      assert.ok(done(), what);
    }
    return {
      shell, native, confirm, $, seconds, until, texts, statuses,
    };
  }

  test('first check at 10 s, download, the notice counting down, then prepare, install and relaunch', async () => {
    const p = await openUpdatePage();
    const start = p.shell.clock.now();
    // The switch shows once the copy is known to be one an update replaces.
    await flush();
    assert.equal(p.$('automatic-updates-row').hidden, false);
    await p.seconds(9);
    assert.deepEqual(p.native.log, []);
    await p.seconds(1);
    assert.deepEqual(p.native.log.slice(0, 2), [['check'], ['download', NEXT]]);
    assert.equal(p.$('current-version').textContent, 'v1.2.2');
    // The first minute after the page loaded counts as recent input (a
    // sync of the real store may hold it back for a moment first).
    await p.until(() => p.$('update-status').textContent === 'v1.2.3 已下载并验签，等待空闲一分钟。', 'waiting for a quiet minute', 40);
    assert.equal(p.$('update-notice').hidden, true);
    assert.deepEqual(p.native.log.at(-1), ['setIntent', 'automatic']);

    await p.until(() => p.native.log.some(([step]) => step === 'relaunch'), 'the relaunch');
    // The notice counted the last 15 seconds down, one a second, before the install.
    const last = p.texts.findLastIndex((text) => text?.includes('秒后自动重启更新'));
    assert.deepEqual(p.texts.slice(last - 14, last + 1),
      Array.from({ length: 15 }, (_, i) => `v1.2.3 已准备好，${15 - i} 秒后自动重启更新。`));
    assert.ok(!p.texts.slice(last + 1).some((text) => text?.includes('秒后自动重启更新')));
    assert.ok(p.shell.clock.now() - start >= 60_000 + 15_000, 'not before a quiet minute and the countdown');
    // Installed under the restart lock, then relaunched; the lock stays on.
    assert.deepEqual(p.native.log.slice(-2), [['install', true], ['relaunch', true]]);
    assert.equal(p.shell.state.updateLocked, true);
    assert.equal(p.$('update-notice-text').textContent, '更新已安装，正在重启…');
    assert.equal(p.shell.elements.appShell.hasAttribute('inert'), true);
  });

  test('an open confirm dialog makes the install wait; postponing keeps the countdown away for that version', async () => {
    const p = await openUpdatePage();
    p.native.script.downloadReady = true;
    const answer = p.confirm.confirmAction({ message: '删除这条笔记？' });
    assert.equal(p.confirm.isOpen(), true);
    await p.until(() => p.$('update-status').textContent === 'v1.2.3 已下载并验签，等待关闭当前面板。', 'waiting for the dialog', 25);
    const longWait = /^v1\.2\.3 已下载并验签，等待关闭当前面板。已等待 \d+ 秒，可取消等待或安全重试；不会跳过保存或中断录音。$/;
    await p.until(() => longWait.test(p.$('update-status').textContent), 'a long wait for the dialog', 120);
    assert.equal(p.$('update-notice').hidden, false, 'a long wait shows the notice');
    assert.equal(p.$('check-update').textContent, '安全重试更新');
    assert.ok(!p.native.log.some(([step]) => step === 'download'), 'the verified download is kept');

    p.confirm.cancel();
    assert.equal(await answer, false);
    await p.until(() => /^v1\.2\.3 已准备好，1[0-5] 秒后自动重启更新。$/.test(p.$('update-notice-text').textContent), 'the countdown');
    assert.equal(p.$('postpone-update').textContent, '这次稍后更新');
    p.$('postpone-update').click();
    await p.seconds(1);
    assert.equal(p.$('update-notice').hidden, true);
    assert.equal(p.$('update-status').textContent, 'v1.2.3 已下载并验签，等待你手动重启更新后更新。');
    assert.deepEqual(p.native.log.at(-1), ['setIntent', null]);
    await p.seconds(30);
    assert.ok(p.texts.slice(-30).every((text) => text === null), 'no countdown again');
    assert.ok(!p.native.log.some(([step]) => step === 'install'));
    assert.equal(p.shell.state.updateMaintenance, false);
  });

  test('a refused restart preparation (a failed local save) gives "save_failed" and releases the lock', async () => {
    const p = await openUpdatePage();
    p.native.script.downloadReady = true;
    await p.until(() => /秒后自动重启更新/.test(p.$('update-notice-text').textContent), 'the countdown');
    // A local save fails while the preparation waits for the saves.
    const { driver } = p.shell;
    const waitForLocalSaves = driver.waitForLocalSaves;
    driver.waitForLocalSaves = async () => {
      p.shell.state.failedLocalSaves.add('n1');
      throw new Error('disk full');
    };
    const failed = '本地保存或安全检查尚未完成，更新已暂缓；请检查笔记文件夹和传输状态。';
    await p.until(() => p.$('update-status').textContent === failed || p.native.log.some(([step]) => step === 'install'), 'the end of the attempt');
    driver.waitForLocalSaves = waitForLocalSaves;
    assert.ok(!p.native.log.some(([step]) => step === 'install'));
    assert.equal(p.$('update-status').textContent, failed);
    assert.equal(p.shell.state.updateLocked, false);
    assert.equal(p.shell.elements.appShell.hasAttribute('inert'), false);
    assert.deepEqual(p.native.log.at(-1), ['setIntent', null]);
  });

  test('the settings check when they open and from the button, which then installs', async () => {
    const p = await openUpdatePage();
    p.shell.components.calls.length = 0;
    p.native.script.launchReceipt = { confirmedUpdate: true, actualVersion: '1.2.2' };
    await p.shell.settings.openSettings();
    await p.seconds(1);
    assert.deepEqual(p.native.log.slice(0, 1), [['check']], 'a silent check on opening');
    assert.equal(p.$('automatic-updates-row').hidden, false);
    assert.equal(p.shell.document.querySelector('.update-help').hidden, false);
    assert.equal(p.shell.document.querySelector('.update-help').textContent, UPDATE_CARD_TEXTS.help);
    assert.ok(p.statuses.includes(UPDATE_STATUS_TEXTS.checking));
    assert.equal(p.$('update-detail').textContent, '已确认 v1.2.2 完成启动。');
    assert.equal(p.$('check-update').textContent, '准备安全更新');
    assert.match(p.$('update-status').textContent, /^v1\.2\.3 已下载并验签，等待/);

    p.$('check-update').click();
    await p.until(() => p.native.log.some(([step]) => step === 'relaunch'), 'the relaunch');
    assert.deepEqual(p.native.log.slice(-3), [['setIntent', 'manual'], ['install', true], ['relaunch', true]]);
    assert.equal(p.native.log.filter(([step]) => step === 'download').length, 1);
  });

  test('a busy update command is asked again: the settings show the release, never a failure', async () => {
    const p = await openUpdatePage();
    const statuses = [];
    new p.shell.window.MutationObserver(() => statuses.push(p.$('update-status').textContent))
      .observe(p.$('update-status'), { childList: true, characterData: true, subtree: true });
    // The launch receipt and the check on opening both meet a held command.
    p.native.script.busy = 8;
    await p.shell.settings.openSettings();
    await p.until(() => p.native.log.some(([step]) => step === 'check'), 'the check once the command is free');
    await p.seconds(1);
    assert.equal(p.native.script.busy, 0);
    assert.ok(p.native.log.some(([step, action]) => step === 'busy' && action === 'check'), JSON.stringify(p.native.log));
    assert.equal(p.native.log.filter(([step]) => step === 'check').length, 1);
    assert.equal(p.native.script.acks, 1);
    assert.match(p.$('update-status').textContent, /^v1\.2\.3 已下载并验签/);
    assert.notEqual(p.$('update-detail').textContent, '启动回执尚未保存，不能确认本次升级完成；已有笔记仍保留。');
    assert.deepEqual(statuses.filter((text) => text.startsWith('更新暂未完成')), []);
  });

  test('a command that stays busy ends the check as failed after a bounded number of asks', async () => {
    const p = await openUpdatePage();
    p.native.script.busy = Infinity;
    await p.shell.settings.openSettings();
    await p.until(() => p.$('update-status').textContent.startsWith('更新暂未完成'), 'the failed check');
    assert.equal(p.native.log.filter(([step, action]) => step === 'busy' && action === 'check').length, BUSY_RETRY.attempts);
  });

  test('a copy that is not an installed bundle says so plainly, from the start, and asks the update command nothing', async () => {
    const p = await openUpdatePage({ installedBundle: false });
    await p.shell.settings.openSettings();
    await p.seconds(15);
    p.$('check-update').click();
    await p.seconds(1);
    const notInstalled = '应用内更新只适用于安装后的副本（./scripts/install）；当前运行的不是安装版，不会检查更新。';
    assert.equal(p.$('update-status').textContent, notInstalled);
    // Nothing on the way says it checks, or will: until the copy is known
    // not to be installed the card is still reading its settings.
    assert.deepEqual([...new Set(p.statuses)].filter((text) => text !== UPDATE_STATUS_TEXTS.reading), [notInstalled]);
    assert.equal(p.$('automatic-updates-row').hidden, true, 'no automatic-update switch beside it');
    assert.equal(p.shell.document.querySelector('.update-help').hidden, true, 'no help about automatic checks');
    assert.equal(p.$('check-update').hidden, true);
    assert.equal(p.$('update-detail').textContent, '只有安装后新版完成启动，才会确认升级成功。');
    assert.deepEqual(p.native.log, []);
    assert.equal(p.native.script.acks, 0, 'no launch receipt');
  });
});
