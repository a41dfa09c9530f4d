// The update display over the real page skeleton in jsdom: the status line
// for every phase and error code, the buttons, the notice, the detail line
// with the native diagnostic code and the launch receipt, and the two
// signals it hands on.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

import { createElementMap } from '../../../web/shell/element-map.js';
import { createUiState } from '../../../web/shell/ui-state.js';
import { createUpdateStatusView } from '../../../web/update/update-status-view.js';

const PAGE_HTML = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');

// The controller's initial state, as the fields of its record.
const BASE = Object.freeze({
  phase: 'idle',
  platform: 'macos',
  currentVersion: '1.2.2',
  version: '1.2.3',
  notes: '',
  available: true,
  downloadReady: true,
  downloaded: 0,
  total: 0,
  countdownSeconds: null,
  blockedReason: null,
  errorCode: null,
  autoUpdate: true,
  installIntent: null,
  maintenanceRequested: false,
  waitingSince: null,
  waitedMs: 0,
  waitDiagnostic: null,
  retryAttempts: 0,
  retryExhausted: false,
  intentSaving: false,
  pendingIntentUncertain: false,
});

async function flush(turns = 20) {
  for (let i = 0; i < turns; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

function page({ nativeStatus = async () => null } = {}) {
  const { window } = new JSDOM(PAGE_HTML);
  const { document } = window;
  const elements = createElementMap(document);
  const state = createUiState({ now: 0 });
  const signals = { maintenance: [], countdown: [], statusCalls: 0 };
  let current = { ...BASE };
  const view = createUpdateStatusView({
    state,
    elements,
    hooks: {
      applyMaintenance: (flag) => signals.maintenance.push(flag),
      setUpdateCountdown: (flag) => signals.countdown.push(flag),
      readNativeStatus: () => {
        signals.statusCalls += 1;
        return nativeStatus();
      },
      controllerState: () => current,
    },
  });
  const $ = (id) => document.getElementById(id);
  return {
    state,
    signals,
    $,
    render(fields) {
      current = { ...BASE, ...fields };
      view.render(current);
    },
    status: () => $('update-status').textContent,
  };
}

describe('status line', () => {
  test('one text per phase', () => {
    const p = page();
    const cases = [
      [{ phase: 'idle' }, 'Mac 会自动检查新版本。'],
      [{ phase: 'idle', installationKnown: false }, '正在读取更新设置…'],
      [{ phase: 'idle', platform: 'android' }, '点击检查更新，下载后由系统确认安装。'],
      [{ phase: 'unsupported', platform: 'windows' }, 'Windows 暂不支持应用内自动更新，请前往官方下载页面手动安装。'],
      [{ phase: 'unsupported', platform: 'web' }, '网页版会自动更新。'],
      [{ phase: 'checking' }, '正在检查新版本…'],
      [{ phase: 'current' }, '当前已经是最新版本。'],
      [{ phase: 'available' }, '发现 v1.2.3'],
      [{ phase: 'available', notes: '修复同步' }, '发现 v1.2.3：修复同步'],
      [{ phase: 'downloading' }, '正在下载并验证更新…'],
      [{ phase: 'downloading', downloaded: 512, total: 1024 }, '正在下载并验证更新… 50%'],
      [{ phase: 'downloading', downloaded: 1, total: 3 }, '正在下载并验证更新… 33%'],
      [{ phase: 'downloading', downloaded: 5000, total: 1024 }, '正在下载并验证更新… 100%'],
      [{ phase: 'ready' }, 'v1.2.3 已下载并验签，等待安全空闲时机后更新。'],
      [{ phase: 'ready', blockedReason: 'postponed' }, 'v1.2.3 已下载并验签，等待你手动重启更新后更新。'],
      [{ phase: 'ready', autoUpdate: false }, 'v1.2.3 已下载并验签，可点击重启更新。'],
      [{ phase: 'waiting', blockedReason: 'recording' }, 'v1.2.3 已下载并验签，等待录音结束。'],
      [{ phase: 'waiting', blockedReason: 'editing', installIntent: 'automatic' }, 'v1.2.3 已下载并验签，等待空闲一分钟。'],
      [{ phase: 'waiting', blockedReason: 'dialog', installIntent: 'manual' }, 'v1.2.3 已下载并验签，已记住本次更新请求，等待关闭当前面板。'],
      [{ phase: 'waiting', blockedReason: 'syncing' }, 'v1.2.3 已下载并验签，等待当前同步结束。'],
      [{
        phase: 'waiting', blockedReason: 'transfer', waitDiagnostic: 'long_wait', waitedMs: 30_999,
      }, 'v1.2.3 已下载并验签，等待传输结束。已等待 30 秒，可取消等待或安全重试；不会跳过保存或中断录音。'],
      [{ phase: 'countdown', countdownSeconds: 15 }, 'v1.2.3 已准备好，15 秒后自动重启更新。'],
      [{ phase: 'preparing' }, '正在保存笔记和本地 MD…'],
      [{ phase: 'installing' }, '正在安装已验证的更新…'],
      [{ phase: 'restarting' }, '更新已安装，正在重启…'],
      [{ phase: 'restart-required', errorCode: 'restart_failed' }, '更新已安装，但重启未完成；可重试重启。'],
      [{ phase: 'system-confirmation' }, 'APK 已交给系统下载；完成后请按 OPPO 提示确认安装。'],
      [{ phase: 'something-else' }, '等待更新。'],
      [{ phase: 'countdown', countdownSeconds: 3, intentSaving: true }, '正在安全保存更新或取消请求，请稍候…'],
    ];
    for (const [fields, text] of cases) {
      p.render(fields);
      assert.equal(p.status(), text, JSON.stringify(fields));
    }
  });

  test('the words of every blocked reason', () => {
    const p = page();
    const words = {
      recording: '录音结束',
      transfer: '传输结束',
      saving: '笔记保存',
      syncing: '当前同步结束',
      importing: '文件导入结束',
      dialog: '关闭当前面板',
      editing: '空闲一分钟',
      not_ready: '应用初始化',
      safety_unavailable: '安全检查恢复',
      postponed: '你手动重启更新',
      constructor: '安全空闲时机',
      unknown: '安全空闲时机',
    };
    for (const [reason, text] of Object.entries(words)) {
      p.render({ phase: 'waiting', blockedReason: reason });
      assert.equal(p.status(), `v1.2.3 已下载并验签，等待${text}。`, reason);
    }
  });

  test('one text per error code', () => {
    const p = page();
    const cases = [
      [{ errorCode: 'intent_clear_failed' }, '取消等待尚未安全保存；重开应用仍可能恢复之前的更新请求，请先重试取消。'],
      [{ errorCode: 'save_failed' }, '本地保存或安全检查尚未完成，更新已暂缓；请检查笔记文件夹和传输状态。'],
      [{ errorCode: 'intent_save_failed' }, '更新请求尚未安全保存，未开始安装；请检查本机空间后重试。'],
      [{ errorCode: 'check_failed' }, '更新暂未完成，当前笔记和配置仍保留；可稍后重试。'],
      [{ errorCode: 'download_failed', retryExhausted: true }, '更新暂未完成，当前笔记和配置仍保留；自动重试已停止，请手动重试。'],
      [{ errorCode: 'install_failed' }, '更新暂未完成，当前笔记和配置仍保留；可稍后重试。'],
    ];
    for (const [fields, text] of cases) {
      p.render({ phase: 'error', ...fields });
      assert.equal(p.status(), text, JSON.stringify(fields));
    }
  });

  test('waiting for a sync names its stage, in the card and in the notice', () => {
    const p = page();
    const text = 'v1.2.3 已下载并验签，已记住本次更新请求，等待当前同步结束（云端请求或本机同步确认）。';
    p.state.syncStage = 'network-and-commit';
    p.render({ phase: 'waiting', blockedReason: 'syncing', installIntent: 'manual' });
    assert.equal(p.status(), text);
    assert.equal(p.$('update-notice').hidden, false);
    assert.equal(p.$('update-notice-text').textContent, text);
    const stages = {
      'local-save': '本机保存', 'local-queue': '待同步队列读取', 'local-merge': '本机合并保存', other: null,
    };
    for (const [stage, words] of Object.entries(stages)) {
      p.state.syncStage = stage;
      p.render({ phase: 'waiting', blockedReason: 'syncing' });
      assert.equal(p.status(), `v1.2.3 已下载并验签，等待当前同步结束${words ? `（${words}）` : ''}。`);
    }
    // Only a sync wait names the stage.
    p.state.syncStage = 'local-save';
    p.render({ phase: 'waiting', blockedReason: 'saving' });
    assert.equal(p.status(), 'v1.2.3 已下载并验签，等待笔记保存。');
  });
});

describe('buttons and notice', () => {
  test('the main button: label, shown, enabled', () => {
    const p = page();
    const cases = [
      [{ phase: 'unsupported', platform: 'windows', available: false }, '前往下载页面', false, false],
      [{ phase: 'unsupported', platform: 'web', available: false }, '检查更新', true, false],
      [{ phase: 'restart-required' }, '重试重启', false, false],
      [{ phase: 'waiting' }, '准备安全更新', false, false],
      [{ phase: 'waiting', waitDiagnostic: 'long_wait' }, '安全重试更新', false, false],
      [{ phase: 'ready' }, '重启更新', false, false],
      [{ phase: 'available', downloadReady: false }, '更新到 v1.2.3', false, false],
      [{ phase: 'downloading', downloadReady: false }, '更新到 v1.2.3', false, true],
      [{ phase: 'current', available: false, downloadReady: false }, '检查更新', false, false],
      [{ phase: 'checking', available: false }, '检查更新', false, true],
      [{ phase: 'preparing' }, '重启更新', false, true],
      [{ phase: 'installing' }, '重启更新', false, true],
      [{ phase: 'restarting' }, '重启更新', false, true],
      [{ phase: 'error', errorCode: 'check_failed', intentSaving: true }, '重启更新', false, true],
    ];
    for (const [fields, label, hidden, disabled] of cases) {
      p.render(fields);
      const button = p.$('check-update');
      assert.equal(button.textContent, label, JSON.stringify(fields));
      assert.equal(button.hidden, hidden, JSON.stringify(fields));
      assert.equal(button.disabled, disabled, JSON.stringify(fields));
    }
  });

  test('the notice, the postpone and the cancel-wait buttons', () => {
    const p = page();
    const cases = [
      // fields, notice shown, postpone shown and label, cancel-wait shown and label
      [{ phase: 'ready' }, false, false, '这次稍后更新', false, '取消本次更新等待'],
      [{ phase: 'countdown', countdownSeconds: 9, installIntent: 'automatic' }, true, true, '这次稍后更新', true, '取消本次更新等待'],
      [{ phase: 'waiting', installIntent: 'automatic' }, false, true, '这次稍后更新', true, '取消本次更新等待'],
      [{ phase: 'waiting', installIntent: 'automatic', waitDiagnostic: 'long_wait' }, true, true, '这次稍后更新', true, '取消本次更新等待'],
      [{ phase: 'waiting', installIntent: 'manual' }, true, true, '取消本次等待', true, '取消本次更新等待'],
      [{ phase: 'preparing' }, true, false, '这次稍后更新', false, '取消本次更新等待'],
      [{ phase: 'installing' }, true, false, '这次稍后更新', false, '取消本次更新等待'],
      [{ phase: 'restarting' }, true, false, '这次稍后更新', false, '取消本次更新等待'],
      [{ phase: 'error', errorCode: 'intent_clear_failed', pendingIntentUncertain: true }, false, false, '这次稍后更新', true, '重试取消更新等待'],
    ];
    for (const [fields, notice, postpone, postponeLabel, cancel, cancelLabel] of cases) {
      p.render(fields);
      const what = JSON.stringify(fields);
      assert.equal(p.$('update-notice').hidden, !notice, what);
      if (notice) assert.equal(p.$('update-notice-text').textContent, p.status(), what);
      assert.equal(p.$('postpone-update').hidden, !postpone, what);
      assert.equal(p.$('postpone-update').textContent, postponeLabel, what);
      assert.equal(p.$('cancel-update-wait').hidden, !cancel, what);
      assert.equal(p.$('cancel-update-wait').textContent, cancelLabel, what);
    }
    p.render({ phase: 'installing', pendingIntentUncertain: true });
    assert.equal(p.$('cancel-update-wait').disabled, true);
    p.render({ phase: 'countdown', countdownSeconds: 2 });
    assert.equal(p.$('cancel-update-wait').disabled, false);
  });

  test('the version, the automatic-updates box and the two signals', () => {
    const p = page();
    p.render({ phase: 'idle', currentVersion: null });
    assert.equal(p.$('current-version').textContent, '正在读取版本…');
    p.render({ phase: 'current', currentVersion: '1.2.2' });
    assert.equal(p.$('current-version').textContent, 'v1.2.2');
    for (const [phase, disabled] of [['ready', false], ['countdown', false], ['preparing', true], ['installing', true], ['restarting', true]]) {
      p.render({ phase, autoUpdate: false });
      assert.equal(p.$('automatic-updates').checked, false);
      assert.equal(p.$('automatic-updates').disabled, disabled, phase);
    }
    p.signals.countdown.length = 0;
    p.signals.maintenance.length = 0;
    for (const phase of ['ready', 'waiting', 'countdown', 'preparing', 'installing', 'restarting', 'restart-required']) {
      p.render({ phase, maintenanceRequested: phase === 'countdown' });
    }
    assert.deepEqual(p.signals.countdown, [false, false, true, true, true, true, false]);
    assert.deepEqual(p.signals.maintenance, [false, false, true, false, false, false, false]);
  });
});

test('the automatic-updates switch and the help: on the Mac path, once an update is known to be able to replace this copy', () => {
  const p = page();
  const help = () => p.$('update-status').closest('.update-card').querySelector('.update-help');
  const cases = [
    [{ installationKnown: false }, true, false],
    [{ installationKnown: true }, false, false],
    [{}, false, false],
    [{ phase: 'unsupported', notInstalled: true, installationKnown: true }, true, true],
    [{ phase: 'unsupported', platform: 'web' }, true, false],
    [{ phase: 'idle', platform: 'android' }, true, false],
  ];
  for (const [fields, switchHidden, helpHidden] of cases) {
    p.render(fields);
    assert.equal(p.$('automatic-updates-row').hidden, switchHidden, JSON.stringify(fields));
    assert.equal(help().hidden, helpHidden, JSON.stringify(fields));
  }
});

describe('detail line', () => {
  test('the native diagnostic code is asked once per version and code; only a plain code is shown', async () => {
    let answer = { lastErrorCode: null, transaction: { lastErrorCode: 'update_install_failed' } };
    const p = page({ nativeStatus: async () => answer });
    p.render({ phase: 'error', errorCode: 'install_failed' });
    await flush();
    assert.equal(p.signals.statusCalls, 1);
    assert.equal(p.$('update-detail').textContent, '升级诊断代码：update_install_failed。原笔记和登录仍保留。');
    p.render({ phase: 'error', errorCode: 'install_failed' });
    await flush();
    assert.equal(p.signals.statusCalls, 1, 'not asked again');

    for (const code of ['Update_failed', 'update-failed', 'x'.repeat(81), 42]) {
      answer = { lastErrorCode: code };
      p.render({ phase: 'error', errorCode: `other_${String(code).length}` });
      await flush();
      assert.equal(p.$('update-detail').textContent, '只有安装后新版完成启动，才会确认升级成功。', String(code));
    }
    // The top-level code is taken first.
    answer = { lastErrorCode: 'update_restart_required', transaction: { lastErrorCode: 'update_install_failed' } };
    p.render({ phase: 'restart-required', errorCode: 'restart_failed' });
    await flush();
    assert.equal(p.$('update-detail').textContent, '升级诊断代码：update_restart_required。原笔记和登录仍保留。');
    // Outside the failure phases the code is not shown and the next failure asks again.
    const asked = p.signals.statusCalls;
    p.render({ phase: 'ready' });
    assert.equal(p.$('update-detail').textContent, '只有安装后新版完成启动，才会确认升级成功。');
    p.render({ phase: 'restart-required', errorCode: 'restart_failed' });
    await flush();
    assert.equal(p.signals.statusCalls, asked + 1);
  });

  test('a failing status read is ignored', async () => {
    const p = page({ nativeStatus: async () => { throw new Error('update_busy'); } });
    p.render({ phase: 'error', errorCode: 'install_failed' });
    await flush();
    assert.equal(p.$('update-detail').textContent, '只有安装后新版完成启动，才会确认升级成功。');
    assert.equal(p.status(), '更新暂未完成，当前笔记和配置仍保留；可稍后重试。');
  });

  test('the launch receipt', () => {
    const p = page();
    p.state.updateReceipt = { confirmedUpdate: true, actualVersion: '1.2.3' };
    p.render({ phase: 'current' });
    assert.equal(p.$('update-detail').textContent, '已确认 v1.2.3 完成启动。');
    p.state.updateReceipt = { confirmedUpdate: false, actualVersion: '1.2.3' };
    p.render({ phase: 'current' });
    assert.equal(p.$('update-detail').textContent, '只有安装后新版完成启动，才会确认升级成功。');
    p.state.updateReceiptError = true;
    p.render({ phase: 'current' });
    assert.equal(p.$('update-detail').textContent, '启动回执尚未保存，不能确认本次升级完成；已有笔记仍保留。');
  });
});

test('a new failure does not show the code read for the one before while its own is asked', async () => {
  let pending = null;
  const p = page({
    nativeStatus: () => new Promise((resolve) => {
      pending = resolve;
    }),
  });
  p.render({ phase: 'error', errorCode: 'install_failed' });
  await flush();
  pending({ lastErrorCode: 'update_install_failed' });
  await flush();
  assert.equal(p.$('update-detail').textContent, '升级诊断代码：update_install_failed。原笔记和登录仍保留。');
  p.render({ phase: 'restart-required', errorCode: 'restart_failed' });
  assert.equal(p.$('update-detail').textContent, '只有安装后新版完成启动，才会确认升级成功。');
  await flush();
  pending({ lastErrorCode: 'update_restart_required' });
  await flush();
  assert.equal(p.$('update-detail').textContent, '升级诊断代码：update_restart_required。原笔记和登录仍保留。');
});
