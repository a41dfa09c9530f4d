// The recording dock in a jsdom page: its element, texts, buttons and the
// visibility that follows dialogs and the settings overlay by itself.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

import { RecordingDock, formatRecordingTime } from '../../../web/recording/recording-dock.js';

function page() {
  const dom = new JSDOM(`<!DOCTYPE html><html lang="zh-CN"><body>
    <dialog id="other-dialog"></dialog>
    <div id="settings-overlay" class="settings-overlay" hidden></div>
  </body></html>`, { pretendToBeVisual: true });
  const { document } = dom.window;
  const clicks = [];
  const errors = [];
  const dock = RecordingDock({
    document,
    onToggle: () => clicks.push('toggle'),
    onStop: () => clicks.push('stop'),
    onDetails: async () => {
      clicks.push('details');
      throw new Error('details failed');
    },
    onDiscard: () => {
      clicks.push('discard');
      throw new Error('discard failed');
    },
    onError: (error) => errors.push(error.message),
  });
  const $ = (id) => document.getElementById(id);
  const shown = () => !$('recording-dock').hidden && document.body.classList.contains('has-recording-dock');
  const enabled = () => Object.fromEntries(['toggle', 'stop', 'details', 'discard']
    .map((key) => [key, !$(`recording-dock-${key}`).disabled]));
  // Mutation observers report in a microtask.
  const observed = () => new Promise((resolve) => dom.window.setTimeout(resolve, 0));
  return { dom, document, dock, clicks, errors, $, shown, enabled, observed };
}

const recording = (status, durationMs = 0) => ({ recordingId: crypto.randomUUID(), status, durationMs });

test('times: whole seconds, two-digit minutes growing when they must', () => {
  const cases = [
    [65_999, '01:05'], [6_000_000, '100:00'], [0, '00:00'], [999, '00:00'], [59_999, '00:59'], [3_599_000, '59:59'],
    [-5, '00:00'], [Number.NaN, '00:00'], [undefined, '00:00'], ['65999', '00:00'], [Infinity, '00:00'],
  ];
  for (const [ms, text] of cases) assert.equal(formatRecordingTime(ms), text, String(ms));
});

test('the element is built once, hidden, with its roles, labels and four buttons', () => {
  const { document, $, shown } = page();
  const section = $('recording-dock');
  assert.equal(section.tagName, 'SECTION');
  assert.equal(section.className, 'recording-dock');
  assert.equal(section.parentElement, document.body);
  assert.equal(section.getAttribute('aria-label'), '当前录音控制');
  assert.equal(section.getAttribute('data-recording-state'), 'idle');
  assert.equal(shown(), false);
  const status = $('recording-dock-status');
  assert.equal(status.className, 'recording-dock-status');
  assert.deepEqual(['role', 'aria-live', 'aria-atomic'].map((name) => status.getAttribute(name)), ['status', 'polite', 'true']);
  const time = $('recording-dock-time');
  assert.equal(time.tagName, 'OUTPUT');
  assert.deepEqual([time.getAttribute('aria-label'), time.getAttribute('aria-live'), time.textContent], ['录音时长', 'off', '00:00']);
  const buttons = [...section.querySelectorAll('.recording-dock-actions > button')];
  assert.deepEqual(buttons.map((b) => [b.id, b.className, b.type, b.querySelector('span').textContent]), [
    ['recording-dock-toggle', 'recording-dock-action recording-dock-toggle', 'button', '暂停'],
    ['recording-dock-stop', 'recording-dock-action recording-dock-stop', 'button', '结束并整理'],
    ['recording-dock-details', 'recording-dock-action recording-dock-details', 'button', '查看材料'],
    ['recording-dock-discard', 'recording-dock-action recording-dock-discard', 'button', '删除录音'],
  ]);
  for (const button of buttons) {
    const svg = button.querySelector('svg');
    assert.equal(svg.getAttribute('viewBox'), '0 0 24 24');
    assert.equal(svg.getAttribute('aria-hidden'), 'true');
  }
  assert.equal($('recording-dock-stop').querySelector('rect').getAttribute('rx'), '1');
  assert.equal($('recording-dock-details').querySelectorAll('rect, path').length, 2);
  assert.equal(document.querySelectorAll('#recording-dock').length, 1);
});

test('a recording shows its state, time and texts; paused turns the toggle into 继续', () => {
  const { dock, $, shown, enabled } = page();
  dock.render({ recording: recording('recording', 65_999) });
  assert.equal(shown(), true);
  assert.equal($('recording-dock').getAttribute('data-recording-state'), 'recording');
  assert.equal($('recording-dock-time').textContent, '01:05');
  assert.equal($('recording-dock-status').textContent, '正在录音');
  assert.deepEqual(enabled(), { toggle: true, stop: true, details: true, discard: true });
  assert.deepEqual(['aria-label', 'title'].map((name) => $('recording-dock-stop').getAttribute(name)),
    ['结束录音并自动整理为笔记', '结束录音并自动整理为笔记']);
  assert.equal($('recording-dock-discard').title, '删除本次录音（需要确认）');
  assert.equal($('recording-dock-details').title, '查看录音与材料照片');
  assert.equal($('recording-dock-toggle').getAttribute('aria-label'), '暂停录音');
  assert.equal($('recording-dock-toggle').querySelector('path').getAttribute('d'), 'M8 5v14M16 5v14');

  dock.render({ recording: recording('paused', 6_000_000) });
  assert.equal($('recording-dock-time').textContent, '100:00');
  assert.equal($('recording-dock-status').textContent, '录音已暂停');
  assert.equal($('recording-dock-toggle').querySelector('span').textContent, '继续');
  assert.equal($('recording-dock-toggle').getAttribute('aria-label'), '继续录音');
  assert.equal($('recording-dock-toggle').querySelector('path').getAttribute('d'), 'm8 5 11 7-11 7Z');
  assert.equal($('recording-dock-toggle').querySelectorAll('svg').length, 1);

  dock.render({ recording: recording('starting') });
  assert.equal($('recording-dock-status').textContent, '正在启动录音，等待麦克风授权');
  assert.deepEqual(enabled(), { toggle: false, stop: false, details: true, discard: true });

  dock.render({});
  assert.equal(shown(), false);
  assert.equal($('recording-dock-time').textContent, '00:00');
  assert.equal($('recording-dock').getAttribute('data-recording-state'), 'idle');
  for (const status of ['completed', 'interrupted', 'cancelled']) {
    dock.render({ recording: recording(status, 5000) });
    assert.equal(shown(), false, status);
  }
  dock.render({ recording: recording('recording'), importOnly: true });
  assert.equal(shown(), false);
});

test('busy flags: saving disables all four, photoBusy only stop, an update lock all but stop follows toggle', () => {
  const { dock, $, enabled } = page();
  const active = recording('recording', 1000);
  const cases = [
    [{ busy: true, operation: 'stop' }, '正在保存录音…', { toggle: false, stop: false, details: false, discard: false }],
    [{}, '正在保存录音…', { toggle: false, stop: false, details: false, discard: false }, 'stopping'],
    [{ busy: true, operation: 'pause' }, '正在更新录音状态…', { toggle: false, stop: false, details: true, discard: true }],
    [{ photoBusy: true }, '正在录音', { toggle: true, stop: false, details: true, discard: true }],
    [{ updateBlocked: true }, '正在录音', { toggle: false, stop: false, details: false, discard: false }],
  ];
  for (const [flags, text, expected, status] of cases) {
    dock.render({ recording: status ? { ...active, status } : active, ...flags });
    assert.equal($('recording-dock-status').textContent, text, JSON.stringify(flags));
    assert.deepEqual(enabled(), expected, JSON.stringify(flags));
  }
});

test('a dialog or the settings overlay hides the dock; it comes back when they close, without a render', async () => {
  const { dom, document, dock, $, shown, observed } = page();
  dock.render({ recording: recording('recording') });
  assert.equal(shown(), true);

  const dialog = $('other-dialog');
  dialog.setAttribute('open', '');
  await observed();
  assert.equal(shown(), false);
  dialog.removeAttribute('open');
  await observed();
  assert.equal(shown(), true);

  $('settings-overlay').hidden = false;
  await observed();
  assert.equal(shown(), false);
  $('settings-overlay').hidden = true;
  await observed();
  assert.equal(shown(), true);

  // A dialog added later, deep in the page.
  const holder = document.createElement('div');
  const late = document.createElement('dialog');
  holder.append(late);
  document.body.append(holder);
  late.setAttribute('open', '');
  await observed();
  assert.equal(shown(), false);
  late.removeAttribute('open');
  late.dispatchEvent(new dom.window.Event('close'));
  assert.equal(shown(), true, 'the close event alone brings it back');

  // The document hidden and visible again.
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
  document.dispatchEvent(new dom.window.Event('visibilitychange'));
  assert.equal(shown(), false);
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
  document.dispatchEvent(new dom.window.Event('visibilitychange'));
  assert.equal(shown(), true);
});

test('the status text is replaced only when it changes', async () => {
  const { dom, dock, $, observed } = page();
  const changes = [];
  new dom.window.MutationObserver((records) => changes.push(...records))
    .observe($('recording-dock-status'), { childList: true, characterData: true, subtree: true });
  const active = recording('recording', 1000);
  // The idle dock already reads 正在录音.
  dock.render({ recording: active });
  await observed();
  assert.equal(changes.length, 0);
  dock.render({ recording: { ...active, status: 'paused' } });
  await observed();
  const first = changes.length;
  assert.ok(first > 0);
  assert.equal($('recording-dock-status').textContent, '录音已暂停');
  dock.render({ recording: { ...active, status: 'paused', durationMs: 2000 } });
  dock.render({ recording: { ...active, status: 'paused', durationMs: 3000 } });
  await observed();
  assert.equal(changes.length, first);
  assert.equal($('recording-dock-time').textContent, '00:03');
});

test('clicks call the actions only when shown and enabled; failures go to onError; destroy ends it all', async () => {
  const { dock, $, clicks, errors, observed, document } = page();
  $('recording-dock-toggle').click();
  assert.deepEqual(clicks, [], 'hidden');
  dock.render({ recording: recording('recording') });
  for (const key of ['toggle', 'stop', 'details', 'discard']) $(`recording-dock-${key}`).click();
  await observed();
  assert.deepEqual(clicks, ['toggle', 'stop', 'details', 'discard']);
  assert.deepEqual(errors.sort(), ['details failed', 'discard failed']);

  dock.render({ recording: recording('recording'), photoBusy: true });
  $('recording-dock-stop').click();
  assert.equal(clicks.length, 4, 'disabled');

  const section = $('recording-dock');
  const button = $('recording-dock-toggle');
  dock.destroy();
  dock.destroy();
  assert.equal(section.isConnected, false);
  assert.equal(document.body.classList.contains('has-recording-dock'), false);
  button.click();
  dock.render({ recording: recording('recording') });
  dock.refreshVisibility();
  assert.equal(clicks.length, 4);
  assert.equal(section.isConnected, false);
  assert.equal(document.body.classList.contains('has-recording-dock'), false);
});
