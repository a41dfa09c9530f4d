// What the transfer station shows of transfers under way: every progress
// report of this page (packing, staging, browser uploads and downloads,
// verification) and, for the rest, the progress stored in the records (the
// native queues' mirrors, uploads waiting to go) feed one meter; the cards
// and the progress area `#utility-progress` read it.
//
// A transfer this page drives reports its own bytes as they move; the
// record of it lags behind (a browser download stores its bytes only when
// it stops), so it is never read back over the live reports. The bytes of a
// native chunk in flight count while the native queue's progress is fresh;
// a moment without a fresh report keeps what was shown rather than falling
// back to the confirmed chunks.

import { isSet } from '../lib/values.js';
import { progressSummary } from './status-texts.js';

const THROTTLE_MS = 150;
const IN_FLIGHT_FRESH_MS = 10_000;
const SETTLED_PHASES = ['ready', 'duplicate', 'completed', 'exporting', 'verifying'];

// The card's line of a snapshot: the summary and, while it is known, the time left.
export function progressLine(snapshot) {
  if (!snapshot) return '';
  const summary = progressSummary(snapshot);
  return snapshot.remaining ? `${summary} · 剩余 ${snapshot.remaining}` : summary;
}

/**
 * `ctx`: the station's shared context (its `meter`, queues, `job`,
 * `currentUpload`, `throttle` and `committed` live there); `$`: the element
 * lookup; `scheduleRender()` redraws the list soon.
 */
export function createStationProgress({ ctx, $, scheduleRender }) {
  const { clock } = ctx;

  // Reported by this page as it moves.
  const drivenHere = (id) => id === ctx.currentUpload || ctx.uploadQueue.has(id) || ctx.downloadQueue.has(id);

  const fresh = (at, now) => Number.isFinite(at) && now - at < IN_FLIGHT_FRESH_MS;

  // The in-flight bytes while they are fresh; else what the meter shows of
  // the same phase, when the confirmed bytes have not passed it.
  function movingBytes(id, phase, { inFlight, confirmed, updatedAt, now }) {
    if (fresh(updatedAt, now) && Number.isFinite(inFlight)) return inFlight;
    const shown = ctx.meter.snapshot(id);
    if (shown && shown.phase === phase && shown.loaded > (confirmed ?? 0)) return shown.loaded;
    return confirmed ?? 0;
  }

  // The meter fed from the stored records (on every reload).
  function observeRecords(records) {
    const now = clock.now();
    for (const record of records) {
      const id = record.id;
      if (drivenHere(id)) continue;
      if (isSet(record.downloadState) && record.status === 'ready') {
        const done = ['ready', 'saved'].includes(record.downloadState);
        const phase = done ? 'completed' : record.downloadState;
        let loaded = record.downloadLoaded ?? 0;
        if (done) loaded = record.byteLength;
        else if (record.downloadState === 'downloading') {
          loaded = movingBytes(id, phase, {
            inFlight: record.downloadTransferredLoaded, confirmed: record.downloadLoaded,
            updatedAt: record.downloadProgressUpdatedAt, now,
          });
        }
        ctx.meter.observe({ id, phase, loaded, total: record.byteLength, direction: 'download' });
      } else if (record.nativeOwned === true && record.localState === 'background_uploading') {
        const phase = record.nativeState;
        const loaded = phase === 'uploading'
          ? movingBytes(id, phase, {
            inFlight: record.nativeTransferredLoaded, confirmed: record.nativeLoaded,
            updatedAt: record.nativeProgressUpdatedAt, now,
          })
          : record.nativeLoaded ?? 0;
        ctx.meter.observe({ id, phase, loaded, total: record.byteLength, direction: 'upload' });
      } else if (record.localState === 'pending' && isSet(record.encryptedMetadata)) {
        let phase = 'queued';
        if (record.userPaused === true) phase = 'paused';
        else if (record.uploadRetryable === false) phase = 'blocked';
        else if (isSet(record.lastError)) phase = 'waiting_network';
        ctx.meter.observe({ id, phase, loaded: record.uploadLoaded ?? 0, total: record.byteLength, direction: 'upload' });
      }
    }
  }

  // A report of this page's own work.
  function onProgress(reported) {
    // Staging and the upload engine report without a direction: only downloads name theirs.
    const event = { ...reported, direction: reported?.direction ?? 'upload' };
    const snapshot = ctx.meter.observe(event);
    if (!snapshot) return;
    if (event.direction === 'upload' && ctx.job?.ids.has(event.id)) ctx.currentUpload = event.id;
    if (Number.isFinite(event.committed)) ctx.committed.set(event.id, event.committed);
    const last = ctx.throttle.get(event.id);
    const now = clock.now();
    if (last && last.phase === snapshot.phase && now - last.at < THROTTLE_MS && snapshot.percent !== 100) return;
    ctx.throttle.set(event.id, { phase: snapshot.phase, at: now });
    scheduleRender();
  }

  // The progress area: the current job's transfer, else the one upload or
  // download in its queue, else how many are in the queues.
  function render() {
    const area = $('utility-progress');
    if (!area) return;
    const downloadsRunning = ctx.downloadQueue.size;
    const uploadsRunning = ctx.uploadQueue.size;
    let id = ctx.currentUpload;
    if (!id && uploadsRunning === 1) [id] = ctx.uploadQueue.ids();
    else if (!id && uploadsRunning === 0 && downloadsRunning === 1) [id] = ctx.downloadQueue.ids();
    const snapshot = id ? ctx.meter.snapshot(id) : null;
    let summary = null;
    let rate = '';
    let percent = 0;
    let pauseShown = false;
    if (snapshot) {
      summary = progressSummary(snapshot);
      rate = snapshot.remaining ? `剩余 ${snapshot.remaining}` : (snapshot.speed ?? '');
      percent = snapshot.percent ?? 0;
      pauseShown = id === ctx.currentUpload && !SETTLED_PHASES.includes(snapshot.phase) && !ctx.uploadQueue.has(id);
    } else if (uploadsRunning > 0) {
      summary = uploadsRunning === 1 ? '上传' : `上传 ${uploadsRunning} 个文件`;
      rate = uploadsRunning === 1 ? '已加密，正在连接' : '最多 2 个文件同时上传 · 暂停和继续见各文件';
    } else if (downloadsRunning > 0) {
      summary = downloadsRunning === 1 ? '下载' : `下载 ${downloadsRunning} 个文件`;
      rate = downloadsRunning === 1 ? '正在准备下载' : '最多 3 个文件同时下载 · 暂停和继续见各文件';
    }
    area.hidden = summary === null;
    area.querySelector('.transfer-progress-summary').textContent = summary ?? '';
    area.querySelector('.transfer-progress-rate').textContent = rate;
    area.querySelector('progress').value = percent;
    const pause = $('pause-transfer');
    if (pause) {
      pause.hidden = !pauseShown;
      pause.textContent = snapshot?.phase === 'preparing_folder' ? '取消整理' : '暂停上传';
    }
  }

  return { observeRecords, onProgress, render };
}
