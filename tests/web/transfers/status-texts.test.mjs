// The station's texts: sizes, remaining time, the progress meter's speed
// rules on a hand-moved clock, and the upload, delete and processing labels.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  TransferProgressMeter, deleteStatus, describeProcessing, formatRemaining, formatSize, progressSummary, uploadDue,
  uploadStatus,
} from '../../../web/transfers/status-texts.js';

describe('sizes and remaining time', () => {
  test('size table', () => {
    const table = [
      [0, '0 B'], [-5, '0 B'], [Number.NaN, '0 B'], [Infinity, '0 B'], [999, '999 B'], [999.6, '1000 B'],
      [1_000, '1 KB'], [1_499, '1 KB'], [1_500, '2 KB'], [999_999, '1000 KB'], [1_000_000, '1.0 MB'],
      [1_250_000, '1.3 MB'], [999_999_999, '1000.0 MB'], [1_000_000_000, '1.00 GB'], [1_999_999_999, '2.00 GB'],
      [1_234_000_000, '1.23 GB'],
    ];
    for (const [bytes, text] of table) assert.equal(formatSize(bytes), text, String(bytes));
  });

  test('remaining-time table', () => {
    const table = [
      [0, '约 1 秒'], [0.2, '约 1 秒'], [1.2, '约 2 秒'], [59, '约 59 秒'], [59.5, '约 1 分钟'], [60, '约 1 分钟'],
      [61, '约 2 分钟'], [3_599, '约 60 分钟'], [3_600, '约 1 小时'], [3_601, '约 2 小时'], [7_200, '约 2 小时'],
    ];
    for (const [seconds, text] of table) assert.equal(formatRemaining(seconds), text, String(seconds));
  });
});

function meterOn() {
  let time = 1_000;
  const meter = TransferProgressMeter({ now: () => time });
  return { meter, move: (ms) => { time += ms; } };
}

describe('TransferProgressMeter', () => {
  test('labels, percent and detail; reports without an id are ignored', () => {
    const { meter } = meterOn();
    assert.equal(meter.observe({ phase: 'uploading', loaded: 1 }), null);
    const first = meter.observe({ id: 'a', phase: 'encrypting', loaded: 2_500_000, total: 10_000_000, direction: 'upload' });
    assert.equal(first.label, '加密保存');
    assert.equal(first.percent, 25);
    assert.equal(first.detail, '2.5 MB / 10.0 MB');
    assert.equal(first.speed, null);
    assert.equal(progressSummary(first), '加密保存 · 25% · 2.5 MB / 10.0 MB');
    const unknown = meter.observe({ id: 'b', phase: 'mystery', loaded: 5_000, direction: 'upload' });
    assert.equal(unknown.label, '处理中');
    assert.equal(unknown.percent, null);
    assert.equal(unknown.detail, '5 KB / 大小待确认');
    assert.equal(progressSummary(unknown), '处理中 · 5 KB / 大小待确认');
    const over = meter.observe({ id: 'c', phase: 'downloading', loaded: 50, total: 40, direction: 'download' });
    assert.equal(over.loaded, 40);
    assert.equal(over.percent, 100);
    assert.equal(over.remaining, null);
  });

  test('no speed before 500 ms of samples; then rate and remaining time', () => {
    const { meter, move } = meterOn();
    const report = (loaded) => meter.observe({ id: 'u', phase: 'uploading', loaded, total: 10_000_000, direction: 'upload' });
    assert.equal(report(0).speed, '计算速度中');
    move(499);
    const early = report(499_000);
    assert.equal(early.rate, null);
    assert.equal(early.speed, '计算速度中');
    move(1);
    const measured = report(500_000);
    assert.equal(measured.rate, 1_000_000);
    assert.equal(measured.speed, '1.0 MB/s');
    assert.equal(measured.remaining, '约 10 秒');
  });

  test('a cached report restarts the samples instead of showing an inflated rate', () => {
    const { meter, move } = meterOn();
    const report = (loaded, cached) => meter.observe({
      id: 'd', phase: 'downloading', loaded, total: 100_000_000, direction: 'download', cached,
    });
    report(0);
    move(1_000);
    assert.equal(report(1_000_000).rate, 1_000_000);
    move(10);
    const restarted = report(50_000_000, true);
    assert.equal(restarted.rate, null);
    assert.equal(restarted.speed, '计算速度中');
    move(1_000);
    assert.equal(report(51_000_000).rate, 1_000_000);
  });

  test('a phase change or bytes going back restart the samples', () => {
    const { meter, move } = meterOn();
    meter.observe({ id: 'x', phase: 'uploading', loaded: 0, total: 1e7, direction: 'upload' });
    move(1_000);
    assert.ok(meter.observe({ id: 'x', phase: 'uploading', loaded: 1e6, total: 1e7, direction: 'upload' }).rate > 0);
    move(1_000);
    assert.equal(meter.observe({ id: 'x', phase: 'uploading', loaded: 5e5, total: 1e7, direction: 'upload' }).rate, null);
    move(1_000);
    assert.ok(meter.observe({ id: 'x', phase: 'uploading', loaded: 6e5, total: 1e7, direction: 'upload' }).rate > 0);
    assert.equal(meter.observe({ id: 'x', phase: 'downloading', loaded: 7e5, total: 1e7, direction: 'download' }).rate, null);
  });

  test('no speed once nothing moved for 15 s', () => {
    const { meter, move } = meterOn();
    const report = (loaded) => meter.observe({ id: 's', phase: 'uploading', loaded, total: 1e8, direction: 'upload' });
    report(0);
    move(1_000);
    report(1e6);
    move(14_999);
    assert.ok(report(1e6).rate > 0);
    move(1);
    const still = report(1e6);
    assert.equal(still.rate, null);
    assert.equal(still.speed, '计算速度中');
    assert.equal(meter.snapshot('s').rate, null);
  });

  test('at most 12 samples; snapshot, remove, clear', () => {
    const { meter, move } = meterOn();
    for (let i = 0; i <= 30; i += 1) {
      meter.observe({ id: 'm', phase: 'uploading', loaded: i * 1_000, total: 1e6, direction: 'upload' });
      move(100);
    }
    // The rate is measured over the newest samples only: 11 steps of 100 ms.
    assert.equal(meter.snapshot('m').rate, 10_000);
    meter.remove('m');
    assert.equal(meter.snapshot('m'), null);
    meter.observe({ id: 'n', phase: 'paused', loaded: 1, total: 2 });
    meter.clear();
    assert.equal(meter.snapshot('n'), null);
  });
});

describe('uploadDue', () => {
  const now = 10_000;
  const base = { localState: 'pending' };
  const table = [
    [base, true, true],
    [base, false, false],
    [{ ...base, localState: 'uploading' }, true, false],
    [{ ...base, userPaused: true }, true, false],
    [{ ...base, uploadRetryable: false }, true, false],
    [{ ...base, serverRetryAt: now + 1 }, true, false],
    [{ ...base, nextAttemptAt: now + 1 }, true, false],
    [{ ...base, nextAttemptAt: now, serverRetryAt: now - 5 }, true, true],
    [{ ...base, nextAttemptAt: now + 0.5 }, true, true],
  ];
  test('table', () => {
    for (const [record, online, due] of table) assert.equal(uploadDue(record, { now, online }), due, JSON.stringify(record));
  });
});

describe('uploadStatus', () => {
  const now = 100_000;
  const DEFAULT_DETAIL = '已加密保存在本机，断线不需要重新选择文件。';
  const table = [
    [{ localState: 'pending', userPaused: true }, true, '上传已暂停，等待你继续', DEFAULT_DETAIL, 'resume'],
    [{ nativeOwned: true, nativeState: 'paused', nativePauseReason: 'scope', nativeLoaded: 50, byteLength: 200 }, true,
      '同步空间已切换，上传暂停', '已确认 25%，完成分块不会重传。', 'resume'],
    [{ localState: 'pending', lastError: 'transfer_http_401' }, true, '同步设置需要检查，上传未继续',
      '访问凭据或权限无效，不会反复自动重试；原文件与已完成分块保留。', 'settings'],
    [{ localState: 'pending', lastError: 'transfer_not_configured' }, true, '同步设置需要检查，上传未继续',
      '访问凭据或权限无效，不会反复自动重试；原文件与已完成分块保留。', 'settings'],
    [{ localState: 'pending', lastError: 'background_notification_required' }, true, '需要通知权限才能后台上传',
      '请在系统设置中允许Orvane显示通知，再继续；原文件仍保留。', 'resume'],
    [{ localState: 'pending', lastError: 'background_time_limit' }, true, '已达到系统后台运行时限',
      '回到Orvane后可继续，已完成分块保留。', 'resume'],
    [{ localState: 'pending', lastError: 'transfer_http_429', serverRetryAt: now + 2_001, nextAttemptAt: now + 1_000 }, true,
      '服务器要求等待 3 秒后续传', `${DEFAULT_DETAIL} 等待期间不会反复请求服务器。`, null],
    [{ localState: 'pending', lastError: 'transfer_unavailable', serverRetryAt: now - 1 }, true,
      '正在重新连接，稍后自动续传', DEFAULT_DETAIL, 'retry'],
    [{ localState: 'blocked' }, true, '自动重试已暂停，可手动继续', DEFAULT_DETAIL, 'resume'],
    [{ localState: 'pending', uploadRetryable: false }, true, '自动重试已暂停，可手动继续', DEFAULT_DETAIL, 'resume'],
    [{ localState: 'pending', lastError: 'transfer_network_error', nextAttemptAt: now + 4_500 }, true,
      '网络暂时中断，5 秒后自动续传', DEFAULT_DETAIL, 'retry'],
    [{ nativeOwned: true, nativeState: 'waiting_network' }, false, '当前离线，联网后自动续传', DEFAULT_DETAIL, 'retry'],
    [{ localState: 'pending' }, true, '已排队，等待上传', DEFAULT_DETAIL, null],
    [{ nativeOwned: true, nativeState: 'queued' }, true, '已排队，等待上传', DEFAULT_DETAIL, null],
    [{ localState: 'uploading', uploadPhase: 'uploading', uploadLoaded: 10, byteLength: 100 }, true, '正在上传',
      '断线会保留完成分块并自动重连。', null],
    [{ localState: 'uploading', uploadLoaded: 100, byteLength: 100 }, true, '文件已发送，正在确认上传结果',
      '断线会保留完成分块并自动重连。', null],
  ];
  test('table', () => {
    for (const [record, online, label, detail, action] of table) {
      assert.deepEqual(uploadStatus(record, { now, online }), { label, detail, action }, JSON.stringify(record));
    }
  });
});

describe('deleteStatus', () => {
  const KEEP = '原文件、成品笔记和已另存副本';
  const PROGRESS = '删除请求已保存，不会继续上传。传输安全停止且云端删除确认后，才清理Orvane缓存；原文件和已另存副本保留。';
  const t = (state, extra = {}) => ({ kind: 'transfer', localDeleteRequested: true, localDeleteState: state, ...extra });
  const r = (state, extra = {}) => ({ ...t(state, extra), kind: 'recording' });
  const table = [
    [{ kind: 'transfer' }, { submitting: true }, '正在保存删除请求', `正在提交删除；${KEEP}不受影响。`, false],
    [{ kind: 'transfer' }, { submitting: true, online: false }, '正在保存删除请求', '当前离线，正在保存删除请求并停止后续上传。', false],
    [t('stopping'), { online: false }, '已停止上传，等待联网删除',
      `删除请求已记住，不会自动恢复上传。联网后可重试确认云端删除；确认前Orvane副本暂时保留，${KEEP}不受影响。`, true],
    [t('stopping'), { online: false, running: true }, '已停止上传，等待联网删除',
      `删除请求已记住，不会自动恢复上传。联网后可重试确认云端删除；确认前Orvane副本暂时保留，${KEEP}不受影响。`, false],
    [t('blocked', { localDeleteLastError: 'transfer_scope_changed' }), {}, '删除尚未完成，可重试',
      `此文件属于原同步空间，请切回原空间后重试删除。不会恢复上传，${KEEP}保留。`, true],
    [r('blocked', { localDeleteLastError: 'transfer_scope_changed' }), {}, '删除尚未确认，可重试',
      `此录音属于原同步空间，请切回原空间后重试删除。不会恢复上传，${KEEP}保留。`, true],
    [t('blocked', { localDeleteLastError: 'transfer_http_403' }), {}, '删除尚未完成，可重试',
      `请检查原同步空间的连接设置，再重试删除。不会恢复上传，${KEEP}保留。`, true],
    [t('blocked', { localDeleteLastError: 'transfer_delete_unconfirmed' }), { running: true }, '删除尚未完成，可重试',
      `删除确认暂未完成，Orvane副本仍保留；不会恢复上传。请重试删除，${KEEP}不受影响。`, false],
    [t('cleaning'), { online: false }, '正在清理Orvane副本', '正在清理本机临时缓存；不会删除原文件、成品笔记或已另存副本。', false],
    [t('waiting_network'), {}, '等待联网确认删除',
      `删除请求已记住，不会自动恢复上传。网络恢复后会继续确认，也可重试删除；确认前Orvane副本暂时保留，${KEEP}不受影响。`, true],
    [t('stopping'), {}, '正在安全停止并删除文件', PROGRESS, false],
    [r('stopping'), {}, '正在安全删除录音', PROGRESS, false],
    [r('waiting_server'), {}, '正在等待安全停止并删除原材料', PROGRESS, false],
    [t('waiting_server'), {}, '正在确认云端删除', PROGRESS, false],
    [t('requesting_server'), {}, '正在确认云端删除', PROGRESS, false],
  ];
  test('table', () => {
    for (const [record, flags, label, detail, retry] of table) {
      assert.deepEqual(deleteStatus(record, flags), { label, detail, retry }, JSON.stringify([record, flags]));
    }
  });
});

describe('describeProcessing', () => {
  const now = 1_800_000_000_000;
  const presence = (state, lastSeenAt = now - 200_000) => ({
    version: 1, hostKind: 'mac-mini', state,
    lastSeenAt: state === 'unknown' ? null : lastSeenAt,
    leaseUntil: state === 'unknown' ? null : lastSeenAt + 90_000,
  });
  const item = (extra) => ({
    kind: 'recording', status: 'ready', processingVersion: 2, controlState: 'active', processingStatus: 'pending',
    phase: null, progress: null, observedAt: now, observedServerTime: now, ...extra,
  });
  const AWAY = '主机暂未在线响应，可能关机、休眠或断网。任务已保留，主机重新开机、登录并联网后会自动接续，无需重复上传。';
  const table = [
    [item({}), '等待 Mac 处理', ''],
    [item({ processingStatus: null }), '等待处理', ''],
    [item({ processingStatus: 'processing', phase: 'ocr', leaseUntil: now + 1 }), '正在识别材料照片', ''],
    [item({ processingStatus: 'processing', leaseUntil: now + 1 }), '正在处理录音', ''],
    [item({ processingStatus: 'processing', phase: 'transcribing', progressCompleted: 2, progressTotal: 5, leaseUntil: now + 1 }),
      '正在转写录音 · 已完成 2/5 段', ''],
    [item({ processingStatus: 'failed', errorCode: 'no_speech' }), '处理未完成，可查看转写或继续处理', '未识别到可整理的人声，原录音仍保留。'],
    [item({ processingStatus: 'failed', errorCode: 'mystery_code' }), '处理未完成，可查看转写或继续处理',
      '上次处理未完成，原素材和已完成步骤仍保留。'],
    [item({ phase: 'waiting_retry', nextRetryAt: now + 12_300 }), '等待自动重试 · 约 13 秒', ''],
    [item({ phase: 'waiting_retry', nextRetryAt: now + 125_000 }), '等待自动重试 · 约 3 分钟', ''],
    [item({ processingStatus: 'processing', leaseUntil: now - 1 }), '处理端暂无响应',
      '任务已保留；请确认 Mac 已开机并联网，也可以继续处理或取消。'],
    [item({ processingStatus: 'processing', leaseUntil: now + 50_000, processorPresence: presence('online') }),
      '等待 Mac mini 处理主机重新上线', AWAY],
    [item({
      processingStatus: 'processing', phase: 'transcribing', progressCompleted: 1, progressTotal: 4, leaseUntil: now - 10,
      processorPresence: presence('offline'),
    }), '等待 Mac mini 处理主机重新上线', `已确认 1/4 段。${AWAY}`],
    [item({ processorPresence: presence('unknown') }), '等待 Mac mini 处理主机响应',
      '尚未收到主机在线确认，录音已保留；请确认 Mac mini 已开机、登录并联网，不需要重新上传。'],
    [item({ processorPresence: presence('online', now - 1_000) }), '已排队，等待 Mac mini 整理', '处理主机在线，完成后会自动同步为笔记。'],
    [item({ processorPresence: { version: 1, hostKind: 'mac-mini', state: 'online', lastSeenAt: now, leaseUntil: now } }),
      '等待 Mac 处理', ''],
    [item({ controlState: 'cancelled', processorPresence: presence('offline') }), '已取消整理',
      '不会继续调用 AI；可以下载原材料、重新整理或删除。'],
    [item({ controlState: 'cancel_requested', deleteRequested: true }), '正在停止并删除原材料',
      '已请求停止后续步骤，正在等待安全确认；已发出的模型请求可能仍然计费。'],
    [item({ cancelRequested: true }), '正在停止处理', '已请求停止后续步骤，正在等待安全确认；已发出的模型请求可能仍然计费。'],
    [item({ processingStatus: 'completed', phase: 'completed' }), '图文笔记已就绪', '成品笔记已同步，删除原材料不会删除笔记。'],
  ];
  test('labels and details', () => {
    for (const [value, label, detail] of table) {
      const described = describeProcessing(value, now);
      assert.equal(described.label, label, JSON.stringify(value));
      assert.equal(described.detail, detail, JSON.stringify(value));
    }
  });

  test('the server clock is estimated from the observation', () => {
    // The device clock runs 60 s behind the server: a lease that looks
    // current by the device clock has run out on the server.
    const value = item({
      processingStatus: 'processing', leaseUntil: now + 30_000, observedAt: now, observedServerTime: now + 60_000,
    });
    assert.equal(describeProcessing(value, now).label, '处理端暂无响应');
  });

  test('flags and progress', () => {
    const running = describeProcessing(item({ processingStatus: 'processing', leaseUntil: now + 1, progress: 40 }), now);
    assert.deepEqual(
      [running.canRetry, running.canCancel, running.canDelete, running.canViewTranscript, running.progress, running.stale],
      [false, true, true, false, 40, false],
    );
    const stale = describeProcessing(item({ processingStatus: 'processing', leaseUntil: now - 1, progress: 40 }), now);
    assert.deepEqual([stale.canRetry, stale.progress, stale.stale], [true, null, true]);
    const done = describeProcessing(item({ processingStatus: 'completed', progress: 100 }), now);
    assert.deepEqual([done.canRetry, done.canCancel, done.canDelete, done.canViewTranscript, done.progress],
      [false, false, true, true, null]);
    const failed = describeProcessing(item({ processingStatus: 'failed', deleteRequested: true }), now);
    assert.deepEqual([failed.canRetry, failed.canDelete, failed.canViewTranscript], [true, false, true]);
    const v1 = describeProcessing(item({ processingVersion: 1, processingStatus: 'failed' }), now);
    assert.deepEqual([v1.canRetry, v1.canCancel, v1.canDelete], [false, false, false]);
    const deleted = describeProcessing(item({ status: 'deleted', processingStatus: 'failed' }), now);
    assert.deepEqual([deleted.canViewTranscript, deleted.canDelete], [false, false]);
    const transcribed = describeProcessing(item({
      processingStatus: 'processing', phase: 'transcribing', progressCompleted: 3, progressTotal: 3, leaseUntil: now + 1,
    }), now);
    assert.equal(transcribed.canViewTranscript, true);
    assert.equal(describeProcessing(item({ nextRetryAt: now + 1_001 }), now).retrySeconds, 2);
  });
});
