// UtilityDialog: the transfer station in the page's dialog `#utility-dialog`.
// This is its frame: the dialog state, the serial job chain, opening and
// closing, the reload of local records, the polled refresh from the server,
// the 1 s tick, rendering of the list and the progress area, update safety,
// the move to a new sync scope and start-up. The user actions on transfers
// are in station-actions.js, the list's cards in station-cards.js, the job
// chain and its reports in station-jobs.js, the progress meter's feeding and
// the progress area in station-progress.js; they share the context built
// here.
//
// Everything that must survive a restart lives in the transfer records; the
// state here is the page's alone.

import { isPlainObject, isSet } from '../lib/values.js';
import { TransferError, isTransferId, transferDestination, transferVaultId } from './protocol.js';
import {
  ExpiryCleanup, RenderDeferral, SaveTokenRegistry, ScopeGuard, TaskQueue, TransferDeleteWorkflow,
  TransferListPoller, limitList, listSignature, recordChanged, scopeOfConfig, workLevel,
} from './services.js';
import { TransferProgressMeter } from './status-texts.js';
import { TransferClient, listServerTransfers } from './transfer-client.js';
import { createStationActions } from './station-actions.js';
import { createStationCards } from './station-cards.js';
import { JOB_TEXTS, createStationJobs } from './station-jobs.js';
import { createStationProgress } from './station-progress.js';
import {
  createStationTick, NATIVE_DOWNLOAD_ACTIVE, NATIVE_UPLOAD_ACTIVE, TICK_MS,
} from './station-tick.js';
import { DRAG_STATE_EVENT } from './drop-target.js';

export const STATION_TEXTS = Object.freeze({
  ...JOB_TEXTS,
  notConfigured: '先配置同步，才能在其他设备接收文件；录音仍可保存在本机',
  offline: '当前离线；录音和待上传文件保留在本机。',
  crossScope: '检测到跨同步空间的文件编号冲突，已保留本机原料，未改动归属。',
  updated: '已更新。文件只在你点击下载时传到这台设备。',
  refreshFailed: '暂时无法刷新，已保存的文件不受影响。',
  budget: '应用费用上限已关闭，不再因待核账暂停处理。云端 AI 和文件存储仍由服务商正常计费；失败只做有限自动重试。',
  emptyTitle: '中转站现在是空的。',
  emptyDetail: '放一份文件，换一台设备继续。24 小时后自动清理。',
  recordingEmptyTitle: '声音，也值得好好留下。',
  recordingEmptyDetail: '录音完成后，会在这里显示上传和整理状态。',
  updateRefused: '请等待录音、导入或传输结束后再更新',
  updateCheckBusy: '当前文件状态检查尚未完成，请稍后更新',
  updateActive: '录音或后台传输尚未结束，更新已暂缓',
  dropLimit: '一次最多拖入 128 个文件或文件夹，请分批上传',
  dropQueueFull: '拖入任务较多，请等待当前整理完成后再试',
  dropFailed: '这次拖入未完成，请重新拖入；原文件没有修改',
  syncFailures: ' 项后台回执暂未确认，原任务保留并会重试；其他任务不受影响',
  downloadSyncFailures: ' 项下载状态暂未确认，已接收的分块保留，稍后重试。',
});

const LIST_STEP = 80;
const BUDGET_MS = 900_000;
const NAVIGATION_WAIT_MS = 800;
const HIDDEN_LOCAL = ['expired', 'capturing', 'cancelled'];

const fail = (text, code) => new TransferError(text, code);

/**
 * Options: `getConfig`, `showToast`, `openSettings`, `openNote` (the four of
 * the app shell), and what the page gives it: `window`, `document`, `clock`
 * (`now`, `setTimeout`, `clearTimeout`, `setInterval`), `desktop`, `call`
 * (native commands, failures as TransferError), `store` (TransferStore),
 * `uploads` and `downloads` (the native queue controllers, desktop),
 * `listen(event, handler)` (native events, desktop), `confirm(options)`,
 * `fetchImpl`, `isOtherDialogOpen()` and `monotonicNow`; for the recordings
 * view `recordingStore` (browser build), `nativeMac`, `readMeta(key,
 * fallback)`, `writeMeta(key, value)`, `recordingController` (a page's own)
 * and `createRecordingsConsole` (recording/recordings-console.js, given by the
 * caller so that this module does not import the recording code).
 */
export function UtilityDialog(options) {
  const {
    window, document, clock, desktop = false, call, store, uploads = null, downloads = null, listen = null,
    getConfig, showToast = () => {}, openSettings = () => {}, openNote = () => {}, confirm = async () => false,
    fetchImpl, isOtherDialogOpen = () => false, monotonicNow = () => window.performance.now(),
    recordingStore = null, nativeMac = false, readMeta = async (_key, fallback) => fallback, writeMeta = async () => {},
    recordingController = null, createRecordingsConsole,
  } = options;
  const $ = (id) => document.getElementById(id);
  const dialog = $('utility-dialog');

  const ctx = {
    window, document, clock, desktop, call, store, uploads, downloads, fetchImpl, confirm, showToast,
    openSettings, openNote, $,
    view: 'transfer',
    limits: { transfer: LIST_STEP, recording: LIST_STEP },
    records: [],
    config: null,
    scope: null,
    ready: false,
    preparingUpdate: false,
    countdown: false,
    changingConfig: false,
    importCount: 0,
    peeking: false,
    refreshing: null,
    refreshAgain: false,
    ticking: false,
    lastPeekAt: 0,
    lastRefreshStart: 1,
    nextAdmissionAt: 0,
    lastActiveReload: 0,
    notes: new Map(),
    throttle: new Map(),
    committed: new Map(),
    sources: new Map(),
    syncFailures: new Map(),
    downloadSyncFailures: 0,
    connecting: new Set(),
    pausingDownloads: new Set(),
    cancellingDownloads: new Set(),
    pausingUploads: new Set(),
    resumingUploads: new Set(),
    deleting: new Set(),
    confirming: new Set(),
    expiryIds: new Set(),
    sharedFiles: [],
    handledDrops: [],
    job: null,
    jobIds: new Map(),
    runningIds: new Set(),
    keyedJobs: new Map(),
    chain: Promise.resolve(),
    currentUpload: null,
    pausedCurrent: null,
    signature: null,
    scopeKey: null,
    lastBudgetAt: null,
    online: () => window.navigator.onLine !== false,
    visible: () => document.visibilityState !== 'hidden',
  };

  ctx.poller = TransferListPoller({ now: () => clock.now() });
  ctx.guard = ScopeGuard({ now: () => clock.now(), monotonicNow });
  ctx.saveTokens = SaveTokenRegistry({
    canSave: () => isOpen() && ctx.visible() && !ctx.preparingUpdate && !ctx.countdown,
  });
  ctx.meter = TransferProgressMeter({ now: monotonicNow });
  ctx.deferral = RenderDeferral({
    render: () => renderList(),
    setTimer: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimer: (handle) => clock.clearTimeout(handle),
  });
  const onQueueChange = () => scheduleRender();
  ctx.uploadQueue = TaskQueue({ concurrency: 2, onChange: onQueueChange });
  ctx.downloadQueue = TaskQueue({ concurrency: 3, onChange: onQueueChange });
  ctx.admissionQueue = TaskQueue({ concurrency: 3, onChange: onQueueChange });

  // --- shared helpers ----------------------------------------------------------------

  function isOpen() {
    return dialog?.open === true;
  }

  function setStatus(text) {
    const line = $('utility-status');
    if (line) line.textContent = text ?? '';
  }

  async function readConfig() {
    const config = await getConfig();
    ctx.config = {
      serverUrl: typeof config?.serverUrl === 'string' ? config.serverUrl : '',
      serverToken: typeof config?.serverToken === 'string' ? config.serverToken : '',
      vaultKey: typeof config?.vaultKey === 'string' ? config.vaultKey : '',
    };
    ctx.scope = await scopeOfConfig(ctx.config);
    return ctx.config;
  }

  async function requireConfig() {
    const config = await readConfig();
    if (!config.serverUrl || !config.serverToken || !config.vaultKey) {
      throw fail(STATION_TEXTS.notConfigured, 'transfer_not_configured');
    }
    return config;
  }

  // The job's configuration must still be the current one.
  async function assertScope(config) {
    const current = await readConfig();
    let same;
    try {
      same = current.serverUrl !== '' && current.vaultKey !== ''
        && transferDestination(current.serverUrl) === transferDestination(config.serverUrl)
        && (await transferVaultId(current.vaultKey)) === (await transferVaultId(config.vaultKey));
    } catch {
      same = false;
    }
    if (!same) throw fail(STATION_TEXTS.scopeChanged, 'transfer_scope_changed');
  }

  const blockedByUpdate = () => ctx.preparingUpdate || ctx.countdown;
  const canImport = () => ctx.ready && !ctx.changingConfig && !blockedByUpdate() && !isOtherDialogOpen();

  // --- job chain -------------------------------------------------------------------------

  const { runJob, registerJobId, abortJobOf, report } = createStationJobs({
    ctx, store, reload: () => reload(), renderList: () => renderList(), setStatus, showToast,
  });

  // --- reload and render -----------------------------------------------------------

  async function reload() {
    const config = ctx.config ?? (await readConfig());
    if (desktop && ctx.scope) {
      if (uploads) {
        try {
          const { failures } = await uploads.synchronize(config);
          ctx.syncFailures = new Map(failures.filter((f) => f.id).map((f) => [f.id, f.code]));
        } catch {
          // Kept for the next reload.
        }
      }
      if (downloads) {
        try {
          const { failures } = await downloads.synchronize(config);
          ctx.downloadSyncFailures = failures.length;
        } catch {
          // Kept for the next reload.
        }
      }
    }
    const all = await store.listTransfers();
    const scope = ctx.scope;
    ctx.records = scope === null ? [] : all.filter((record) => isPlainObject(record)
      && record.vaultId === scope.vaultId
      && (!isSet(record.destination) || record.destination === scope.destination)
      && ((record.localDeleteRequested === true && record.localDeleteState !== 'complete')
        || ['pending', 'blocked'].includes(record.expiryCleanupState)
        || (!HIDDEN_LOCAL.includes(record.localState) && !['deleted', 'expired'].includes(record.status))));
    for (const record of ctx.records) {
      if (['paused', 'blocked', 'cancelled', 'cancelling'].includes(record.downloadState) && !ctx.connecting.has(record.id)) {
        ctx.saveTokens.revoke(record.id);
      }
    }
    progress.observeRecords(ctx.records);
    if (desktop) {
      try {
        const shared = await call('native_file_shared_list');
        ctx.sharedFiles = (Array.isArray(shared) ? shared : []).filter((item) => isPlainObject(item));
      } catch {
        // Kept until the next reload.
      }
    }
    const label = $('open-transfers');
    const count = ctx.sharedFiles.length;
    if (label) label.setAttribute('aria-label', count > 0 ? `中转站，${count} 个待确认分享` : '中转站');
  }

  let renderTimer = null;
  function scheduleRender() {
    if (renderTimer !== null) return;
    renderTimer = clock.setTimeout(() => {
      renderTimer = null;
      renderList();
    }, 0);
  }

  const progress = createStationProgress({ ctx, $, scheduleRender });
  ctx.onProgress = (event) => progress.onProgress(event);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  const actions = createStationActions({
    ctx, runJob, registerJobId, abortJobOf, report, setStatus, requireConfig, readConfig, assertScope,
    canImport, blockedByUpdate, reload, renderList: () => renderList(), refreshList: (o) => refreshList(o),
    openView: (view) => openView(view), closeDialog: () => closeDialog(), closeForNavigation: () => closeForNavigation(),
  });

  const recordings = createRecordingsConsole({
    ctx, runJob, report, setStatus, requireConfig, readConfig, assertScope, reload, blockedByUpdate, isOtherDialogOpen,
    actions, recordingStore, nativeMac, readMeta, writeMeta, controller: recordingController,
    renderList: () => renderList(), openView: (view) => openView(view), closeDialog: () => closeDialog(),
    refreshList: (o) => refreshList(o),
  });

  ctx.deletes = TransferDeleteWorkflow({
    store,
    getConfig: () => readConfig(),
    assertScope: async () => {},
    stop: (record, config) => actions.stopForDelete(record, config),
    cleanup: (record, config) => actions.cleanupForDelete(record, config),
    fetchImpl,
    now: () => clock.now(),
    onChange: () => scheduleRender(),
    isOnline: () => ctx.online(),
    clock,
  });
  ctx.expiry = ExpiryCleanup({
    store,
    downloadManager: desktop ? downloads : null,
    assertScope,
    stopBrowserDownload: (id) => ctx.downloadQueue.stop(id, 'expired'),
    discardRecording: (recordingId) => recordings.discardRecording(recordingId),
    discardSource: (handle) => call('native_file_discard', { handle }).catch(() => {}),
    forgetSource: (id) => ctx.sources.delete(id),
    fetchImpl,
    now: () => clock.now(),
    clock,
  });

  const { card } = createStationCards({ ctx, recordings, actions, report, scheduleRender, el });

  function renderList() {
    if (ctx.deferral.defer()) return;
    const list = $('transfer-list');
    if (!list) return;
    const focused = document.activeElement;
    const focusKey = focused?.closest?.('[data-transfer-id]')
      ? [focused.closest('[data-transfer-id]').dataset.transferId, focused.textContent] : null;
    list.replaceChildren();
    const kind = ctx.view === 'recording' ? 'recording' : 'transfer';
    const listed = kind === 'recording' ? [...ctx.records, ...recordings.localEntries()] : ctx.records;
    const sorted = listed.filter((record) => (record.kind ?? 'transfer') === kind)
      .sort((a, b) => (b.completedAt ?? b.createdAt ?? 0) - (a.completedAt ?? a.createdAt ?? 0));
    const retain = new Set([...ctx.runningIds, ...ctx.uploadQueue.ids(), ...ctx.downloadQueue.ids(), ...ctx.deleting]);
    if (ctx.currentUpload) retain.add(ctx.currentUpload);
    if (focusKey) retain.add(focusKey[0]);
    const { items, remaining } = limitList(sorted, { limit: ctx.limits[kind], retainIds: retain });
    if (items.length === 0) {
      const empty = el('div', 'transfer-empty');
      empty.append(
        el('strong', '', kind === 'recording' ? STATION_TEXTS.recordingEmptyTitle : STATION_TEXTS.emptyTitle),
        el('p', '', kind === 'recording' ? STATION_TEXTS.recordingEmptyDetail : STATION_TEXTS.emptyDetail),
      );
      list.append(empty);
    }
    for (const record of items) list.append(card(record));
    if (remaining > 0) {
      const more = el('button', 'utility-link transfer-more', `再显示 80 项（还有 ${remaining} 项）`);
      more.type = 'button';
      more.addEventListener('click', () => {
        ctx.limits[kind] += LIST_STEP;
        renderList();
      });
      list.append(more);
    }
    if (focusKey) {
      const again = [...list.querySelectorAll(`[data-transfer-id="${focusKey[0]}"] button`)]
        .find((button) => button.textContent === focusKey[1]);
      again?.focus();
    }
    progress.render();
  }

  // --- opening and closing -------------------------------------------------------------

  let previousFocus = null;
  let historyPushed = false;

  function openView(view) {
    ctx.view = view === 'recording' ? 'recording' : 'transfer';
    const recording = ctx.view === 'recording';
    const consoleEl = $('recording-console');
    const zone = $('transfer-dropzone');
    if (consoleEl) consoleEl.hidden = !recording;
    if (zone) zone.hidden = recording;
    const title = $('utility-list-title');
    if (title) title.textContent = recording ? '我的录音' : '最近中转';
    for (const button of document.querySelectorAll('[data-utility-view]')) {
      button.setAttribute('aria-pressed', String(button.dataset.utilityView === ctx.view));
    }
    if (!isOpen()) {
      previousFocus = document.activeElement;
      try {
        window.history.pushState({ ...(window.history.state ?? {}), orvaneUtility: true }, '');
        historyPushed = true;
      } catch {
        historyPushed = false;
      }
      dialog.showModal();
      $('close-utility')?.focus();
    }
    renderList();
    recordings.openedView(ctx.view);
    refreshList({ manual: false }).catch(() => {});
  }

  // Answers whether it stepped back in history.
  function closeDialog({ fromHistory = false } = {}) {
    if (!isOpen()) return false;
    ctx.deferral.release();
    ctx.saveTokens.clear();
    dialog.close();
    const back = !fromHistory && historyPushed && window.history.state?.orvaneUtility === true;
    if (back) window.history.back();
    historyPushed = false;
    try {
      previousFocus?.focus?.();
    } catch {
      // Focus return is a courtesy.
    }
    return back;
  }

  // Closes before another view opens: that view's own history entry must
  // come after the step back, which arrives later (or, on some engines, not
  // at all).
  function closeForNavigation() {
    if (!closeDialog()) return Promise.resolve();
    return new Promise((resolve) => {
      let timer = null;
      const done = () => {
        window.removeEventListener('popstate', done);
        clock.clearTimeout(timer);
        resolve();
      };
      window.addEventListener('popstate', done);
      timer = clock.setTimeout(done, NAVIGATION_WAIT_MS);
    });
  }

  // --- refresh from the server -------------------------------------------------------------

  function busy() {
    return ctx.job !== null || ctx.uploadQueue.size > 0 || ctx.downloadQueue.size > 0 || ctx.admissionQueue.size > 0
      || ctx.connecting.size > 0 || ctx.deletes.size > 0 || ctx.saveTokens.savingCount > 0;
  }

  async function refreshList({ insideTransfer = false, automatic = false, manual = false } = {}) {
    if (ctx.refreshing) {
      if (manual) ctx.refreshAgain = true;
      return ctx.refreshing;
    }
    const run = (async () => {
      if (!automatic || ctx.lastRefreshStart === 0) ctx.poller.wake();
      if (ctx.preparingUpdate) return;
      await reload();
      renderList();
      let config;
      try {
        config = await requireConfig();
      } catch (error) {
        if (manual || isOpen()) setStatus(error.message);
        return;
      }
      if (!ctx.online()) {
        setStatus(STATION_TEXTS.offline);
        return;
      }
      const scopeKey = JSON.stringify([ctx.scope?.destination, ctx.scope?.vaultId]);
      if (scopeKey !== ctx.scopeKey) {
        ctx.scopeKey = scopeKey;
        ctx.signature = null;
        ctx.poller.reset();
        ctx.lastBudgetAt = null;
        const budget = $('utility-budget');
        if (budget) budget.hidden = true;
      }
      if (!manual) {
        if (!ctx.visible()) return;
        if (!ctx.poller.due({
          visible: true, online: true, open: isOpen(), work: workLevel(ctx.records, { localBusy: busy() }),
        })) return;
      }
      const token = ctx.poller.begin();
      ctx.lastRefreshStart = clock.now();
      let failed = true;
      let changed = false;
      try {
        const items = await listServerTransfers({ config, fetchImpl, clock });
        await assertScope(config);
        const scope = ctx.scope;
        for (const item of items) {
          const local = await store.getTransfer(item.id);
          if (local && (local.vaultId !== scope.vaultId || (isSet(local.destination) && local.destination !== scope.destination)
            || (!isSet(local.vaultId) && (isSet(local.sourceNativeHandle) || isSet(local.sourceRecordingId))))) {
            showToast(STATION_TEXTS.crossScope);
            continue;
          }
          if (ctx.runningIds.has(item.id) || ctx.uploadQueue.has(item.id) || ctx.downloadQueue.has(item.id)
            || ctx.currentUpload === item.id) continue;
          if (local && Number.isFinite(local.controlRevision) && (local.controlRevision > item.controlRevision
            || (local.controlRevision === item.controlRevision && (local.updatedAt ?? 0) > (item.updatedAt ?? 0)))) continue;
          if (local?.localDeleteRequested === true) continue;
          const patch = {
            ...item,
            vaultId: scope.vaultId,
            destination: scope.destination,
            localState: item.status === 'ready' ? 'uploaded' : (local?.localState ?? 'remote_uploading'),
          };
          if (recordChanged(local, patch)) await store.patchTransfer(item.id, patch);
        }
        const listed = new Set(items.map((item) => item.id));
        const candidates = ctx.records.filter((record) => record.localDeleteRequested !== true);
        for (const record of candidates) ctx.expiryIds.add(record.id);
        let blocked = 0;
        try {
          const cleanup = () => ctx.expiry.clean(candidates, config, listed);
          const result = insideTransfer ? await cleanup() : await runJob(cleanup, { quiet: true, key: 'expiry-cleanup' });
          blocked = result?.blocked ?? 0;
        } finally {
          for (const record of candidates) ctx.expiryIds.delete(record.id);
        }
        await reload();
        const signature = listSignature(items);
        changed = signature !== ctx.signature;
        ctx.signature = signature;
        failed = false;
        if ($('utility-progress')?.hidden !== false) {
          setStatus(blocked > 0
            ? `已更新。${blocked} 个到期文件的本机清理尚未完成，缓存保留，可重试清理。`
            : STATION_TEXTS.updated);
        }
        await checkBudget(config, manual);
      } catch (error) {
        setStatus(error instanceof TransferError ? error.message : STATION_TEXTS.refreshFailed);
      } finally {
        ctx.poller.settle(token, { changed, failed });
        renderList();
      }
    })();
    ctx.refreshing = run;
    try {
      await run;
    } finally {
      ctx.refreshing = null;
      if (ctx.refreshAgain) {
        ctx.refreshAgain = false;
        refreshList({ manual: true }).catch(() => {});
      }
    }
  }

  async function checkBudget(config, manual) {
    if (!isOpen() || !ctx.visible()) return;
    const now = clock.now();
    const due = manual || ctx.lastBudgetAt === null || now < ctx.lastBudgetAt || now - ctx.lastBudgetAt >= BUDGET_MS;
    if (!due) return;
    ctx.lastBudgetAt = now;
    let answer;
    try {
      const client = TransferClient({ config, fetchImpl, clock });
      answer = await client.request('GET', '/budget');
    } catch {
      answer = null;
    }
    const budget = $('utility-budget');
    if (!budget) return;
    const off = answer?.budget?.enforced === false;
    budget.hidden = !off;
    budget.textContent = off ? STATION_TEXTS.budget : '';
  }

  // --- tick ----------------------------------------------------------------------------

  const tick = createStationTick({
    ctx, clock, desktop, isOpen, busy, blockedByUpdate, reload, renderList: () => renderList(),
    refreshList: (o) => refreshList(o), actions, recordings,
  });

  // --- update safety ---------------------------------------------------------------------

  function getUpdateSafety() {
    const nativeActive = ctx.records.some((record) => (record.nativeOwned === true && NATIVE_UPLOAD_ACTIVE.includes(record.nativeState))
      || NATIVE_DOWNLOAD_ACTIVE.includes(record.downloadState));
    return {
      ready: ctx.ready,
      recording: recordings.recording(),
      transferBusy: busy() || recordings.busy() || ctx.pausingUploads.size > 0 || ctx.resumingUploads.size > 0 || ctx.confirming.size > 0
        || nativeActive,
      importBusy: ctx.importCount > 0 || ctx.peeking || ctx.changingConfig,
    };
  }

  async function pauseForUpdate() {
    const safety = getUpdateSafety();
    if (!safety.ready || safety.recording || safety.transferBusy || safety.importBusy) {
      throw fail(STATION_TEXTS.updateRefused, 'app_update_pending');
    }
    ctx.preparingUpdate = true;
    const lift = () => {
      ctx.preparingUpdate = false;
    };
    try {
      for (let waited = 0; ctx.ticking || ctx.refreshing; waited += 50) {
        if (waited >= 10_000) throw fail(STATION_TEXTS.updateCheckBusy, 'app_update_pending');
        await new Promise((resolve) => clock.setTimeout(resolve, 50));
      }
      if (desktop) {
        const [upList, downList] = await Promise.all([call('native_upload_list'), call('native_download_list')]);
        const activeUp = (Array.isArray(upList) ? upList : []).some((entry) => NATIVE_UPLOAD_ACTIVE.includes(entry?.state));
        const activeDown = (Array.isArray(downList) ? downList : [])
          .some((entry) => ['queued', 'downloading', 'waiting_network'].includes(entry?.state));
        if (activeUp || activeDown) throw fail(STATION_TEXTS.updateActive, 'app_update_pending');
      }
      const current = await recordings.status();
      if (recordings.recording() || ['starting', 'recording', 'paused', 'stopping'].includes(current?.status)) {
        throw fail(STATION_TEXTS.updateActive, 'app_update_pending');
      }
    } catch (error) {
      lift();
      throw error;
    }
    let released = false;
    return () => {
      if (released) return;
      released = true;
      lift();
    };
  }

  // --- configuration change ---------------------------------------------------------------

  async function configurationChanged() {
    ctx.changingConfig = true;
    try {
      ctx.guard.invalidate();
      ctx.saveTokens.clear();
      ctx.job?.controller.abort('transfer_scope_changed');
      await Promise.all([ctx.uploadQueue.stopAll('transfer_scope_changed'), ctx.downloadQueue.stopAll('transfer_scope_changed'),
        ctx.admissionQueue.stopAll('transfer_scope_changed')]);
      const config = await readConfig();
      if (desktop) {
        await uploads?.setScope(config);
        await downloads?.setScope(config);
      }
      ctx.meter.clear();
      ctx.throttle.clear();
      ctx.notes.clear();
      ctx.committed.clear();
      ctx.lastRefreshStart = 0;
      ctx.nextAdmissionAt = 0;
      ctx.limits.transfer = LIST_STEP;
      ctx.limits.recording = LIST_STEP;
      await reload();
      renderList();
    } finally {
      ctx.guard.invalidate();
      ctx.changingConfig = false;
    }
  }

  // --- start-up -------------------------------------------------------------------------------

  async function initialize() {
    if (desktop) {
      await store.pruneNativeCache().catch(() => {});
    } else {
      await store.cleanupStaleDownloads().catch(() => {});
    }
    for (const record of await store.listTransfers()) {
      if (!isPlainObject(record)) continue;
      if (record.localState === 'uploading' && record.nativeOwned !== true) {
        await store.patchTransfer(record.id, { localState: 'pending', uploadPhase: null });
      } else if (record.localState === 'staging') {
        await store.patchTransfer(record.id, { localState: 'staging_failed' });
      } else if (!desktop && ['downloading', 'verifying'].includes(record.downloadState)) {
        await store.patchTransfer(record.id, { downloadState: 'paused' });
      }
    }
    await readConfig();
    await reload();
    renderList();
    ctx.guard.invalidate();
    await recordings.initialize().catch(() => {});
    const quietly = (promise) => Promise.resolve(promise).catch(() => {});
    if (desktop && listen) {
      // A picked folder being packed, under the id its pick was given: heard
      // before the first pick is taken, or its first reports would be lost.
      await quietly(listen('orvane-folder-pack-progress', ({ payload }) => {
        if (!isTransferId(payload?.id)) return;
        ctx.onProgress({
          id: payload.id, phase: 'preparing_folder', direction: 'upload', loaded: payload.loaded, total: payload.total,
        });
      }));
    }
    ctx.ready = true;
    if (desktop && listen) {
      quietly(listen('orvane-transfer-drop', () => actions.peekDrops()));
      quietly(listen('orvane-transfer-drag', ({ payload }) => {
        window.dispatchEvent(new window.CustomEvent(DRAG_STATE_EVENT, { detail: { active: payload?.active === true } }));
      }));
      quietly(listen('orvane-transfer-drop-error', ({ payload }) => {
        const code = payload?.code;
        let text = STATION_TEXTS.dropFailed;
        if (code === 'drop_selection_limit') text = STATION_TEXTS.dropLimit;
        else if (code === 'drop_queue_full') text = STATION_TEXTS.dropQueueFull;
        report(fail(text, 'transfer_drop_failed'));
      }));
      ctx.lastPeekAt = clock.now();
      actions.peekDrops().catch(() => {});
    }
    clock.setInterval(() => {
      tick().catch(() => {});
    }, TICK_MS);
  }

  // --- controls ---------------------------------------------------------------------------------

  function install() {
    $('close-utility')?.addEventListener('click', () => closeDialog());
    dialog?.addEventListener('click', (event) => {
      if (event.target === dialog) closeDialog();
    });
    // A file picker closed without a choice sends a bubbling `cancel` from its
    // input inside the dialog: only the dialog's own (Escape) closes it.
    dialog?.addEventListener('cancel', (event) => {
      if (event.target !== dialog) return;
      event.preventDefault();
      closeDialog();
    });
    for (const button of document.querySelectorAll('[data-utility-view]')) {
      button.addEventListener('click', () => openView(button.dataset.utilityView));
    }
    $('open-transfers')?.addEventListener('click', () => openView('transfer'));
    $('refresh-transfers')?.addEventListener('click', () => {
      refreshList({ manual: true }).catch(() => {});
    });
    $('utility-settings')?.addEventListener('click', () => {
      closeForNavigation().then(() => openSettings());
    });
    const list = $('transfer-list');
    list?.addEventListener('pointerdown', (event) => {
      if (event.target?.closest?.('button')) ctx.deferral.begin(event.pointerId);
    });
    list?.addEventListener('pointerup', (event) => ctx.deferral.end(event.pointerId));
    list?.addEventListener('pointercancel', (event) => ctx.deferral.end(event.pointerId));
    for (const type of ['pointerdown', 'keydown', 'wheel']) {
      dialog?.addEventListener(type, () => ctx.poller.activity(), { passive: true });
    }
    window.addEventListener('popstate', () => {
      if (isOpen() && window.history.state?.orvaneUtility !== true) closeDialog({ fromHistory: true });
    });
    window.addEventListener('focus', () => {
      if (isOpen() && ctx.visible()) {
        ctx.poller.wake();
        tick().catch(() => {});
      }
    });
    const comeBack = () => {
      if (isOpen() || workLevel(ctx.records, { localBusy: busy() }) !== 'idle') ctx.lastRefreshStart = 0;
      ctx.nextAdmissionAt = 0;
      tick().catch(() => {});
    };
    window.addEventListener('online', comeBack);
    document.addEventListener('visibilitychange', () => {
      if (ctx.visible()) comeBack();
      else ctx.saveTokens.suspend();
    });
    actions.install();
    recordings.install();
  }

  return {
    initialize,
    install,
    isOpen,
    getUpdateSafety,
    pauseForUpdate,
    setUpdateCountdown(flag) {
      ctx.countdown = Boolean(flag);
      recordings.renderControls();
    },
    configurationChanged,
    importDropped: (dataTransfer) => actions.importDropped(dataTransfer),
    handleRecordingShortcut: (request) => recordings.handleShortcut(request),
    recordings,
    // For the page's tests and the update display.
    refreshList,
    openView,
    close: () => closeDialog(),
  };
}
