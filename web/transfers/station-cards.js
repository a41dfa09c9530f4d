// The transfer station's cards: one card a transfer or recording in the
// list, with its size and state, download and expiry lines and buttons.

import { isPlainObject, isSet } from '../lib/values.js';
import { deleteStatus, uploadStatus } from './status-texts.js';
import { progressLine } from './station-progress.js';

/**
 * `ctx` is the station's shared context; `recordings` and `actions` give a
 * card its own lines and buttons; `report`, `scheduleRender` and `el` are the
 * station's.
 */
export function createStationCards({ ctx, recordings, actions, report, scheduleRender, el }) {
  const { clock, desktop } = ctx;

  function sizeLine(record) {
    const parts = [];
    const bytes = record.byteLength;
    if (Number.isFinite(bytes)) {
      if (bytes >= 1_000_000_000) parts.push(`${(bytes / 1_000_000_000).toFixed(2)} GB`);
      else if (bytes >= 1_000_000) parts.push(`${(bytes / 1_000_000).toFixed(1)} MB`);
      else parts.push(`${Math.max(1, Math.round(bytes / 1_000))} KB`);
    }
    parts.push(stateLabel(record));
    return parts.join(' · ');
  }

  function stateLabel(record) {
    const now = clock.now();
    const online = ctx.online();
    if (record.localDeleteRequested === true && record.localDeleteState !== 'complete') {
      return deleteStatus(record, { running: ctx.deletes.has(record.id), online }).label;
    }
    if (record.expiryCleanupState === 'pending') return '到期文件正在安全清理';
    if (record.expiryCleanupState === 'blocked') return '到期文件的本机清理未完成，缓存保留';
    const recordingLabel = recordings.stateLabel(record);
    if (recordingLabel !== null) return recordingLabel;
    // A staging stopped with 暂停上传 is paused too: it goes on from its source.
    if (record.userPaused === true
      && ['staging_failed', 'pending', 'uploading', 'background_uploading'].includes(record.localState)) {
      return '已暂停上传，等待你继续';
    }
    switch (record.localState) {
      case 'draft': return '本机草稿，等待你确认';
      case 'staging': return '正在加密保存，完成后可后台上传';
      case 'staging_failed': return '未完整保存，请重新选择源文件';
      case 'pending':
        return isSet(record.encryptedMetadata) ? uploadStatus(record, { now, online }).label : '本机已保存，等待上传';
      case 'uploading':
      case 'background_uploading':
        return isSet(record.encryptedMetadata) ? uploadStatus(record, { now, online }).label : '正在上传';
      case 'remote_uploading': return '另一设备正在上传';
      case 'interrupted': return '录音曾中断，原文件已保留，请先核对';
      default: return '可下载';
    }
  }

  // The native download queue paused it for room on the disk; it goes on
  // by itself once there is room again (or at 继续下载).
  const STORAGE_FULL = 'native_download_storage_full';
  const STORAGE_FULL_LINE = '本机存储空间不足，下载已暂停；腾出空间后会自动继续，已接收的分块保留';

  const DOWNLOAD_LINES = {
    downloading: '正在下载',
    waiting_network: '等待网络恢复，将自动续传',
    paused: '下载已暂停，已完成分块保留',
    blocked: '下载中断，可从已完成分块继续',
    verifying: '正在校验并解密',
    verify_queued: '文件已接收，正在等待本机校验',
    ready: '下载已校验，可另存到本机',
    cancelled: '本机下载已取消，可重新下载',
    cancelling: '正在安全取消本机下载',
  };

  function downloadLine(record) {
    const id = record.id;
    if (ctx.connecting.has(id)) return '正在准备下载…';
    if (ctx.saveTokens.isSaving(id)) return '等待另存位置，请完成系统保存窗口';
    const state = record.downloadState;
    if (!isSet(state)) return null;
    if (state === 'queued') return '下载已排队，最多 3 个文件同时接收';
    if (state === 'downloaded') {
      return isSet(record.downloadLastError) ? '文件校验未完成，已接收分块保留，可继续校验' : '文件已接收，等待校验';
    }
    if (state === 'saved') return desktop ? '已另存到本机' : '已交给浏览器保存，请在下载列表确认';
    if (['paused', 'blocked', 'waiting_network'].includes(state)
      && (record.downloadPauseReason === 'storage' || record.downloadLastError === STORAGE_FULL)) {
      return STORAGE_FULL_LINE;
    }
    return DOWNLOAD_LINES[state] ?? '下载状态待确认';
  }

  function expiryLine(record) {
    if (record.localDeleteRequested === true) return '删除意图已保存，不会重新上传；只清理Orvane副本，成品笔记和外部原文件保留';
    if (['pending', 'blocked'].includes(record.expiryCleanupState)) return '云端文件已到期，本机清理完成后才从列表移除；另存副本不受影响';
    if (record.deleteRequested === true) return '安全停止后清理Orvane原材料，成品笔记和外部原件不受影响';
    if (record.controlState === 'cancelled') return '原材料仍保留，可手动删除';
    if (record.keep === true) return '原录音已保留';
    if (!Number.isFinite(record.expiresAt)) {
      return record.kind === 'recording' ? '处理成功后才安排删除' : '上传完成后开始 24 小时倒计时';
    }
    const serverNow = Number.isFinite(record.observedServerTime) && Number.isFinite(record.observedAt)
      ? record.observedServerTime + (clock.now() - record.observedAt) : clock.now();
    const left = record.expiresAt - serverNow;
    if (left <= 0) return '保留时间已到，正在核对云端状态';
    const minutes = Math.floor(left / 60_000);
    if (minutes >= 60) return `剩余 ${Math.floor(minutes / 60)} 小时 ${minutes % 60} 分钟`;
    return `剩余 ${minutes} 分钟`;
  }

  function card(record) {
    const item = el('article', 'transfer-card');
    item.setAttribute('role', 'listitem');
    item.dataset.transferId = record.id;
    if (record.localDeleteRequested === true) item.dataset.deleteState = record.localDeleteState ?? 'submitting';
    const folder = isPlainObject(record.metadata?.folder);
    let icon = '件';
    if (record.kind === 'recording') icon = '声';
    else if (folder) icon = '夹';
    const mark = el('span', 'transfer-icon', icon);
    mark.setAttribute('aria-hidden', 'true');
    item.append(mark);
    const body = el('div', 'transfer-body');
    body.append(el('strong', 'transfer-name', record.metadata?.name ?? record.name ?? '录音素材'));
    if (folder) {
      const { fileCount = 0, directoryCount = 0 } = record.metadata.folder;
      body.append(el('small', 'transfer-folder', `${fileCount} 个文件 · ${directoryCount} 个文件夹 · ZIP 保留目录结构`));
    }
    body.append(el('small', 'transfer-meta', sizeLine(record)));
    const line = downloadLine(record);
    if (line) body.append(el('small', 'transfer-download', line));
    for (const line of recordings.extraLines(record)) body.append(el('small', 'transfer-note', line));
    const note = ctx.notes.get(record.id);
    if (note) body.append(el('small', 'transfer-note', note));
    if (ctx.syncFailures.has(record.id)) body.append(el('small', 'transfer-note', '后台回执暂未确认，任务保留，稍后自动重试。'));
    const snapshot = ctx.meter.snapshot(record.id);
    const working = snapshot && !['completed', 'ready'].includes(snapshot.phase)
      && (ctx.runningIds.has(record.id) || ctx.uploadQueue.has(record.id) || ctx.downloadQueue.has(record.id)
        || ['background_uploading', 'uploading'].includes(record.localState)
        || ['queued', 'downloading', 'verifying'].includes(record.downloadState));
    if (working) {
      const box = el('div', 'transfer-progress');
      box.dataset.phase = snapshot.phase;
      const bar = el('progress');
      bar.max = 100;
      bar.value = snapshot.percent ?? 0;
      box.append(el('small', 'transfer-progress-summary', progressLine(snapshot)), bar);
      body.append(box);
    }
    body.append(el('small', 'transfer-expiry', expiryLine(record)));
    item.append(body);
    const buttons = el('div', 'transfer-actions');
    // A recording card has its own delete button (or none) in place of the station's.
    const recordingDelete = recordings.ownDelete(record);
    let own = record.localOnly === true ? [] : actions.buttonsFor(record);
    if (recordingDelete !== null) {
      own = own.filter((button) => button.action !== 'delete');
      if (recordingDelete) own.push(recordingDelete);
    }
    for (const button of [...recordings.buttonsFor(record), ...own]) {
      const node = el('button', button.danger ? 'utility-link danger-link' : 'utility-link', button.label);
      node.type = 'button';
      node.dataset.action = button.action;
      node.disabled = Boolean(button.disabled);
      node.addEventListener('click', () => {
        node.disabled = true;
        Promise.resolve()
          .then(() => button.run())
          .catch((error) => {
            if (error?.name !== 'AbortError') report(error);
          })
          .finally(() => {
            node.disabled = false;
            scheduleRender();
          });
      });
      buttons.append(node);
    }
    item.append(buttons);
    return item;
  }

  return { card };
}
