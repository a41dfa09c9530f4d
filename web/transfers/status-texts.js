// What the transfer station says about its transfers: a progress meter that
// turns progress reports into a percentage, a speed and a remaining time, and
// the labels of the upload, delete and processing states of a record. Nothing
// here changes a record; time comes in as a parameter.

import { isPlainObject, isSet } from '../lib/values.js';
import { estimateServerTime, normalizeProcessorPresence } from './protocol.js';

export const PHASE_LABELS = Object.freeze({
  preparing_folder: '整理文件夹',
  encrypting: '加密保存',
  fingerprinting: '本机判重',
  uploading: '上传中',
  downloading: '下载中',
  verifying: '校验文件',
  exporting: '准备另存',
  queued: '已排队',
  waiting_network: '等待网络，恢复后续传',
  paused: '已暂停',
  blocked: '传输受阻，可重试',
  downloaded: '已接收，等待校验',
  ready: '上传完成',
  completed: '下载完成',
  duplicate: '已找到相同录音',
});

const UNKNOWN_PHASE = '处理中';
const MEASURING = '计算速度中';
const UNKNOWN_TOTAL = '大小待确认';
const MAX_SAMPLES = 12;
const SAMPLE_WINDOW_MS = 10_000;
const MIN_SPAN_MS = 500;
const STILL_MS = 15_000;
const MOVING_PHASES = ['uploading', 'downloading'];

const finite = (value) => typeof value === 'number' && Number.isFinite(value);
const safeWhole = (value) => Number.isSafeInteger(value) && value >= 0;

export function formatSize(bytes) {
  const value = finite(bytes) && bytes > 0 ? bytes : 0;
  if (value >= 1_000_000_000) return `${(value / 1_000_000_000).toFixed(2)} GB`;
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(1)} MB`;
  if (value >= 1_000) return `${Math.round(value / 1_000)} KB`;
  return `${Math.round(value)} B`;
}

export function formatRemaining(seconds) {
  const whole = Math.max(1, Math.ceil(finite(seconds) ? seconds : 1));
  if (whole >= 3_600) return `约 ${Math.ceil(whole / 3_600)} 小时`;
  if (whole >= 60) return `约 ${Math.ceil(whole / 60)} 分钟`;
  return `约 ${whole} 秒`;
}

export function progressSummary(snapshot) {
  if (!snapshot) return '';
  let text = snapshot.label;
  if (snapshot.percent !== null && snapshot.percent !== undefined) text += ` · ${snapshot.percent}%`;
  return `${text} · ${snapshot.detail}`;
}

// `now` is a monotonic clock in milliseconds.
export function TransferProgressMeter({ now }) {
  const entries = new Map();

  function snapshotOf(entry) {
    const { phase, loaded, total, direction, samples, lastMovementAt } = entry;
    const percent = total !== null ? Math.min(100, Math.floor((loaded / total) * 100)) : null;
    let rate = null;
    if (MOVING_PHASES.includes(phase) && samples.length >= 2 && now() - lastMovementAt < STILL_MS) {
      const first = samples[0];
      const last = samples[samples.length - 1];
      const span = last.time - first.time;
      if (span >= MIN_SPAN_MS && last.loaded > first.loaded) rate = ((last.loaded - first.loaded) / span) * 1_000;
    }
    const remaining = rate !== null && total !== null && loaded < total ? formatRemaining((total - loaded) / rate) : null;
    let speed = null;
    if (rate !== null) speed = `${formatSize(rate)}/s`;
    else if (MOVING_PHASES.includes(phase)) speed = MEASURING;
    return {
      phase,
      loaded,
      total,
      direction,
      lastMovementAt,
      percent,
      rate,
      remaining,
      label: Object.hasOwn(PHASE_LABELS, phase) ? PHASE_LABELS[phase] : UNKNOWN_PHASE,
      detail: `${formatSize(loaded)} / ${total !== null ? formatSize(total) : UNKNOWN_TOTAL}`,
      speed,
    };
  }

  return {
    observe(report) {
      if (!isPlainObject(report) || !isSet(report.id)) return null;
      const time = now();
      const total = finite(report.total) && report.total > 0 ? report.total : null;
      const raw = finite(report.loaded) ? Math.max(0, report.loaded) : 0;
      const loaded = total !== null ? Math.min(raw, total) : raw;
      const previous = entries.get(report.id);
      const restart = !previous || report.cached === true || previous.phase !== report.phase
        || previous.direction !== report.direction || loaded < previous.loaded;
      const entry = restart
        ? { samples: [], lastMovementAt: time }
        : { samples: previous.samples, lastMovementAt: previous.lastMovementAt };
      if (!restart && loaded > previous.loaded) entry.lastMovementAt = time;
      Object.assign(entry, { phase: report.phase, loaded, total, direction: report.direction });
      const { samples } = entry;
      if (samples.length === 0 || samples[samples.length - 1].loaded !== loaded) samples.push({ time, loaded });
      while (samples.length > 2 && (samples.length > MAX_SAMPLES || time - samples[1].time > SAMPLE_WINDOW_MS)) {
        samples.shift();
      }
      entries.set(report.id, entry);
      return snapshotOf(entry);
    },
    snapshot(id) {
      const entry = entries.get(id);
      return entry ? snapshotOf(entry) : null;
    },
    remove(id) {
      entries.delete(id);
    },
    clear() {
      entries.clear();
    },
  };
}

// --- uploads -------------------------------------------------------------------

const inFuture = (value, now) => Number.isSafeInteger(value) && value > now;

export function uploadDue(record, { now, online }) {
  return online === true
    && isPlainObject(record)
    && record.localState === 'pending'
    && record.userPaused !== true
    && record.uploadRetryable !== false
    && !inFuture(record.serverRetryAt, now)
    && !inFuture(record.nextAttemptAt, now);
}

const CREDENTIAL_ERRORS = ['transfer_http_401', 'transfer_http_403', 'transfer_not_configured'];
const SERVER_WAIT_ERRORS = ['transfer_http_429', 'transfer_http_503', 'transfer_unavailable'];

export function uploadStatus(record, { now, online }) {
  const native = record.nativeOwned === true;
  const state = native ? record.nativeState : (record.uploadPhase ?? record.localState);
  const loaded = native ? record.nativeLoaded : record.uploadLoaded;
  const size = record.byteLength;
  const confirmed = finite(loaded) && loaded > 0 && finite(size) && size > 0;
  const detail = confirmed
    ? `已确认 ${Math.floor((Math.min(loaded, size) / size) * 100)}%，完成分块不会重传。`
    : '已加密保存在本机，断线不需要重新选择文件。';
  const error = record.lastError;

  if (record.userPaused === true || state === 'paused') {
    const label = record.nativePauseReason === 'scope' ? '同步空间已切换，上传暂停' : '上传已暂停，等待你继续';
    return { label, detail, action: 'resume' };
  }
  if (CREDENTIAL_ERRORS.includes(error)) {
    return {
      label: '同步设置需要检查，上传未继续',
      detail: '访问凭据或权限无效，不会反复自动重试；原文件与已完成分块保留。',
      action: 'settings',
    };
  }
  if (error === 'background_notification_required') {
    return { label: '需要通知权限才能后台上传', detail: '请在系统设置中允许Orvane显示通知，再继续；原文件仍保留。', action: 'resume' };
  }
  if (error === 'background_time_limit') {
    return { label: '已达到系统后台运行时限', detail: '回到Orvane后可继续，已完成分块保留。', action: 'resume' };
  }
  const times = [record.nextAttemptAt, record.serverRetryAt].filter((value) => Number.isSafeInteger(value));
  const waitSeconds = times.length > 0 ? Math.max(0, Math.ceil((Math.max(...times) - now) / 1_000)) : 0;
  if (waitSeconds > 0 && SERVER_WAIT_ERRORS.includes(error)) {
    return { label: `服务器要求等待 ${waitSeconds} 秒后续传`, detail: `${detail} 等待期间不会反复请求服务器。`, action: null };
  }
  if (state === 'blocked' || (record.uploadRetryable === false && state === 'pending')) {
    return { label: '自动重试已暂停，可手动继续', detail, action: 'resume' };
  }
  if (state === 'waiting_network' || (state === 'pending' && isSet(error))) {
    let label;
    if (!online) label = '当前离线，联网后自动续传';
    else if (waitSeconds > 0) label = `网络暂时中断，${waitSeconds} 秒后自动续传`;
    else label = '正在重新连接，稍后自动续传';
    return { label, detail, action: 'retry' };
  }
  if (state === 'queued' || state === 'pending') return { label: '已排队，等待上传', detail, action: null };
  const allSent = finite(loaded) && finite(size) && size > 0 && loaded >= size;
  return {
    label: allSent ? '文件已发送，正在确认上传结果' : '正在上传',
    detail: '断线会保留完成分块并自动重连。',
    action: null,
  };
}

// --- deletions -------------------------------------------------------------------

const UNTOUCHED = '原文件、成品笔记和已另存副本';

export function deleteStatus(record, { running = false, submitting = false, online = true } = {}) {
  const recording = record?.kind === 'recording';
  const noun = recording ? '录音' : '文件';
  const state = record?.localDeleteState;
  const retry = !running;
  if (submitting && record?.localDeleteRequested !== true) {
    return {
      label: '正在保存删除请求',
      detail: online ? `正在提交删除；${UNTOUCHED}不受影响。` : '当前离线，正在保存删除请求并停止后续上传。',
      retry: false,
    };
  }
  if (!online && state !== 'cleaning') {
    return {
      label: '已停止上传，等待联网删除',
      detail: `删除请求已记住，不会自动恢复上传。联网后可重试确认云端删除；确认前Orvane副本暂时保留，${UNTOUCHED}不受影响。`,
      retry,
    };
  }
  if (state === 'blocked') {
    const error = record.localDeleteLastError;
    let detail;
    if (error === 'transfer_scope_changed') {
      detail = `此${noun}属于原同步空间，请切回原空间后重试删除。不会恢复上传，${UNTOUCHED}保留。`;
    } else if (CREDENTIAL_ERRORS.includes(error)) {
      detail = `请检查原同步空间的连接设置，再重试删除。不会恢复上传，${UNTOUCHED}保留。`;
    } else {
      detail = `删除确认暂未完成，Orvane副本仍保留；不会恢复上传。请重试删除，${UNTOUCHED}不受影响。`;
    }
    return { label: recording ? '删除尚未确认，可重试' : '删除尚未完成，可重试', detail, retry };
  }
  if (state === 'cleaning') {
    return { label: '正在清理Orvane副本', detail: '正在清理本机临时缓存；不会删除原文件、成品笔记或已另存副本。', retry: false };
  }
  if (state === 'waiting_network') {
    return {
      label: '等待联网确认删除',
      detail: `删除请求已记住，不会自动恢复上传。网络恢复后会继续确认，也可重试删除；确认前Orvane副本暂时保留，${UNTOUCHED}不受影响。`,
      retry,
    };
  }
  let label;
  if (state === 'stopping') label = recording ? '正在安全删除录音' : '正在安全停止并删除文件';
  else if (recording && state === 'waiting_server') label = '正在等待安全停止并删除原材料';
  else label = '正在确认云端删除';
  return {
    label,
    detail: '删除请求已保存，不会继续上传。传输安全停止且云端删除确认后，才清理Orvane缓存；原文件和已另存副本保留。',
    retry: false,
  };
}

// --- processing of recordings ------------------------------------------------------

export const PROCESSING_PHASE_TEXTS = Object.freeze({
  queued: '等待 Mac 处理',
  downloading: '正在读取录音素材',
  preparing: '正在准备音频',
  ocr: '正在识别材料照片',
  transcribing: '正在转写录音',
  organizing: '转写已完成 · 正在整理笔记',
  syncing: '整理已完成 · 正在同步成品笔记',
  completed: '图文笔记已就绪',
  waiting_retry: '等待自动重试',
  failed: '处理未完成',
  cancelled: '已取消整理',
});

export const PROCESSING_ERROR_TEXTS = Object.freeze({
  charge_unknown: '上次响应未完整确认，已保留完成的内容，可继续处理。',
  budget_unsettled: '旧版费用保护曾暂停此任务，新版不再要求核账后继续。',
  budget_exceeded: '旧版费用上限曾暂停此任务，新版已取消应用费用上限。',
  provider_not_configured: 'Mac 处理服务尚未配置模型凭据。',
  dud_not_authorized: '请检查 Mac 处理端的语音模型授权。',
  asr_not_authorized: '请检查 Mac 处理端的语音资源授权。',
  invalid_note_output: '整理结果未通过内容校验，未发布不可靠的笔记。',
  model_incomplete: 'AI 整理未完成，转写内容已保留；可以先查看转写，稍后继续整理。',
  model_output_limit: 'AI 整理输出未完整，转写内容已保留；可以先查看转写，调整整理后再继续。',
  model_service_error: 'AI 整理服务暂时失败，转写内容已保留，等待重试。',
  model_content_filter: 'AI 整理未通过内容检查，转写内容已保留；请先核对材料，再决定是否继续。',
  model_request_failed: 'AI 整理请求未完成，转写内容已保留，稍后可继续处理。',
  model_request_incomplete: 'AI 整理响应未完整返回，转写内容已保留，稍后可继续处理。',
  model_invalid_response: 'AI 整理结果无法读取，转写内容已保留，可以先查看转写。',
  model_invalid_stream: 'AI 整理响应未完整确认，转写内容已保留，稍后可继续处理。',
  model_no_response: 'AI 整理未返回结果，转写内容已保留，稍后可继续处理。',
  note_id_conflict: '成品笔记已被编辑，未覆盖已有内容。',
  transfer_network_error: '处理端网络暂不可用，已保存完成的进度。',
  transfer_interrupted: '连接中断或超时，已保存完成的进度。',
  lease_lost: '处理端连接中断，等待重新领取任务。',
  no_speech: '未识别到可整理的人声，原录音仍保留。',
  recording_cancelled: '已停止后续处理，原材料仍可下载或删除。',
});

const UNKNOWN_PROCESSING_ERROR = '上次处理未完成，原素材和已完成步骤仍保留。';
const WAITING_PHASES = ['queued'];

export function describeProcessing(item, now) {
  const serverNow = estimateServerTime(item, now);
  const completed = item.processingStatus === 'completed';
  const cancelling = item.controlState === 'cancel_requested' || item.cancelRequested === true;
  const cancelled = item.controlState === 'cancelled';
  const processing = item.processingStatus === 'processing';
  const leased = finite(item.leaseUntil) && item.leaseUntil > serverNow;
  const stale = processing && !leased && !completed && !cancelling && !cancelled;
  const retrySeconds = safeWhole(item.nextRetryAt) ? Math.max(0, Math.ceil((item.nextRetryAt - serverNow) / 1_000)) : 0;
  const failed = item.processingStatus === 'failed' || item.phase === 'failed';
  const withProgress = item.phase === 'transcribing' && safeWhole(item.progressCompleted)
    && safeWhole(item.progressTotal) && item.progressTotal > 0 && item.progressCompleted <= item.progressTotal;
  const transcribed = completed || ['organizing', 'syncing', 'completed'].includes(item.phase)
    || (withProgress && item.progressCompleted === item.progressTotal);
  const deleted = item.status === 'deleted' || item.controlState === 'deleted';
  const presence = normalizeProcessorPresence(item.processorPresence);
  const away = presence !== null && (presence.state === 'offline'
    || (presence.state === 'online' && presence.leaseUntil <= serverNow));

  let label;
  if (completed) label = '图文笔记已就绪';
  else if (failed) label = '处理未完成，可查看转写或继续处理';
  else if (Object.hasOwn(PROCESSING_PHASE_TEXTS, item.phase ?? '')) label = PROCESSING_PHASE_TEXTS[item.phase];
  else if (item.processingStatus === 'pending') label = '等待 Mac 处理';
  else if (processing) label = '正在处理录音';
  else label = '等待处理';
  let detail = '';
  if (isSet(item.errorCode)) {
    detail = Object.hasOwn(PROCESSING_ERROR_TEXTS, item.errorCode) ? PROCESSING_ERROR_TEXTS[item.errorCode] : UNKNOWN_PROCESSING_ERROR;
  }
  if (withProgress) label += ` · 已完成 ${item.progressCompleted}/${item.progressTotal} 段`;
  if (retrySeconds > 0 && !completed) {
    label = retrySeconds < 60
      ? `等待自动重试 · 约 ${retrySeconds} 秒`
      : `等待自动重试 · 约 ${Math.ceil(retrySeconds / 60)} 分钟`;
  }
  if (stale) {
    label = '处理端暂无响应';
    detail = '任务已保留；请确认 Mac 已开机并联网，也可以继续处理或取消。';
  }
  if (presence !== null && !completed && !cancelling && !cancelled) {
    const waiting = !failed && (item.processingStatus === 'pending' || WAITING_PHASES.includes(item.phase)
      || stale || (processing && away));
    if (waiting) {
      if (presence.state === 'unknown') {
        label = '等待 Mac mini 处理主机响应';
        detail = '尚未收到主机在线确认，录音已保留；请确认 Mac mini 已开机、登录并联网，不需要重新上传。';
      } else if (away) {
        label = '等待 Mac mini 处理主机重新上线';
        const done = withProgress ? `已确认 ${item.progressCompleted}/${item.progressTotal} 段。` : '';
        detail = `${done}主机暂未在线响应，可能关机、休眠或断网。任务已保留，主机重新开机、登录并联网后会自动接续，无需重复上传。`;
      } else if (!stale) {
        label = '已排队，等待 Mac mini 整理';
        if (detail === '') detail = '处理主机在线，完成后会自动同步为笔记。';
      }
    }
  }
  if (cancelled) {
    label = '已取消整理';
    detail = '不会继续调用 AI；可以下载原材料、重新整理或删除。';
  }
  if (cancelling) {
    label = item.deleteRequested === true ? '正在停止并删除原材料' : '正在停止处理';
    detail = '已请求停止后续步骤，正在等待安全确认；已发出的模型请求可能仍然计费。';
  }
  if (completed) detail = '成品笔记已同步，删除原材料不会删除笔记。';

  const v2 = item.processingVersion === 2;
  const progress = finite(item.progress) && item.progress >= 0 && item.progress <= 100
    && !away && !stale && !completed && !cancelling && !cancelled ? item.progress : null;
  return {
    label,
    detail,
    stale,
    retrySeconds,
    canViewTranscript: item.kind !== 'transfer' && !deleted && item.status !== 'expired' && (failed || transcribed),
    canRetry: v2 && !completed && !cancelling && !leased && !deleted,
    canCancel: v2 && !completed && !cancelling && !cancelled && !deleted,
    canDelete: v2 && item.deleteRequested !== true && !deleted,
    progress,
  };
}
