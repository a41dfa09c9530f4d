// The user actions of the transfer station: getting files and folders in
// (pickers, inputs, paste, drops), staging them encrypted and handing the
// uploads to the native queue or the browser upload engine, pausing and
// resuming, downloading, verifying and saving, and deleting. Every action
// runs as a job or task of the station (utility-dialog.js) and keeps its
// lasting state in the transfer records.

import { isSet } from '../lib/values.js';
import { collectDirectoryHandle, collectDrop, collectFileList, packFolder, snapshotDrop } from './folder-packager.js';
import { TransferError, isTransferId } from './protocol.js';
import { deleteStatus, uploadDue, uploadStatus } from './status-texts.js';
import { downloadTransfer, runUpload, stageTransfer } from './transfer-client.js';
import { browserFileSource, mediaFileSource } from './transfer-store.js';

export const ACTION_TEXTS = Object.freeze({
  handedOver: '已交给后台传输。可切换应用或锁屏，上传状态会在列表中更新；系统强制停止时需重新打开Orvane。',
  uploaded: '上传成功，其他在线设备几秒内可见。24 小时倒计时已开始。',
  pausedOne: '此文件已暂停，其他文件继续整理；稍后可继续上传。',
  scopeResume: '同步空间已切换，请回到原空间再继续',
  scopeDownload: '同步空间已切换，请回到原空间再下载此文件',
  scopeDownloadStop: '同步空间已切换，此下载未改动',
  folderReading: '正在读取并整理所选文件夹；大文件夹需要一些时间，请保持应用打开。原文件不会修改。',
  folderInput: '此浏览器通过文件夹选择上传；空文件夹如无法选择，请使用Orvane客户端。',
  importBusy: '请先关闭当前弹窗或等待更新完成，再拖入文件',
  importBusyConfigured: '请先关闭当前弹窗，再拖入文件',
  dropNotReady: '请在Orvane就绪、关闭弹窗后重新拖入文件，以确认上传到当前同步空间。',
  dropReturn: '请关闭弹窗并回到Orvane后重新拖入文件。',
  dropScope: '请在当前同步空间重新拖入文件',
  dropWorking: '正在整理拖入的文件和文件夹，请保持应用打开；原文件不会修改。',
  downloadQueued: '下载已排队，最多 3 个文件同时接收；完成校验后会接着保存。切到后台仍可接收，回来后可在卡片另存文件。',
  browserSaved: '下载已校验，已交给浏览器保存；请在浏览器下载列表确认',
  browserLater: '文件已接收；回到此处点“继续下载”即可从缓存完成保存，不会重传已完成分块。',
  saved: '文件已另存，另存副本不会被自动删除',
  notSaved: '文件已接收，尚未另存；可直接点“另存文件”，无需重新下载。',
  downloadCancelled: '已取消此文件的本机下载，云端文件和已另存副本不受影响。',
  downloadPaused: '此文件已暂停，已完成分块保留；其他文件继续下载。',
  cancelTitle: '取消本机下载',
  cancelMessage: '取消这台设备的下载并清理Orvane的下载缓存？已完成分块将不再保留；云端原文件和已另存副本不受影响。',
  deleteScope: '同步空间已切换，请回到原空间后重新确认，未执行删除。',
  deleteChanged: '这份材料已变化，请刷新后重新确认，未执行删除。',
  deleteUpdate: '应用正在准备更新，未执行删除，请稍后重新确认。',
  deleteSaving: '正在保存删除请求并停止传输…',
  deleteSavingOffline: '当前离线，正在保存删除请求并停止传输…',
  deletedReady: '已从中转站删除，原文件和已另存副本保留。',
  deletedUpload: '已取消上传并删除Orvane副本；原文件和已另存副本保留。',
  cleanupScope: '同步空间已切换，删除清理已暂停。',
  sourceRequired: '请重新选择原文件；浏览器重启后无法自动访问电脑源文件',
  expiryScope: '同步空间已切换，清理已暂停',
});

const QUIET_CODES = ['transfer_retry_deferred', 'transfer_retry_exhausted', 'transfer_interrupted', 'transfer_delete_pending',
  'recording_delete_pending'];
const NATIVE_UPLOAD_ACTIVE = ['queued', 'uploading', 'waiting_network'];
const HANDLED_DROPS = 64;

const fail = (text, code) => new TransferError(text, code);

export function createStationActions(d) {
  const { ctx } = d;
  const { store, call, desktop, clock, uploads, downloads } = ctx;

  const inScope = (record) => ctx.scope !== null && record?.vaultId === ctx.scope.vaultId
    && (!isSet(record.destination) || record.destination === ctx.scope.destination);

  // --- staging and admission --------------------------------------------------------------

  // `recording`: for kind "recording", {`endedAt`, `durationMs`,
  // `dedupToken`, `sourceRecordingId`} of the staged transfer.
  async function stageAndUpload(source, kind, signal, sourceMedia, {
    id = crypto.randomUUID(), config, onStaged, recording = null,
  } = {}) {
    const job = ctx.job;
    if (job) d.registerJobId(job, id);
    const discard = async () => {
      if (sourceMedia && !(await store.getTransfer(id))) await call('native_file_discard', { handle: sourceMedia.handle }).catch(() => {});
    };
    try {
      await d.assertScope(config);
    } catch (error) {
      await discard();
      throw error;
    }
    ctx.sources.set(id, { source, kind, sourceMedia, config, recording });
    let record = await store.getTransfer(id);
    if (record && ['uploaded', 'duplicate'].includes(record.localState)) {
      await onStaged?.(record);
      return record;
    }
    if (!isSet(record?.encryptedMetadata)) {
      try {
        record = await stageTransfer({
          source, kind, id, vaultKey: config.vaultKey, store, destination: ctx.scope.destination,
          sourceNativeHandle: sourceMedia?.handle ?? null, onProgress: ctx.onProgress, signal, clock,
          ...(recording ?? {}),
        });
      } catch (error) {
        await discard();
        if (signal?.reason === 'paused') {
          await store.patchTransfer(id, { userPaused: true }, ['uploaded', 'expired', 'cancelled']).catch(() => {});
          d.setStatus(ACTION_TEXTS.pausedOne);
          return store.getTransfer(id);
        }
        throw error;
      }
    }
    await onStaged?.(record);
    const admitted = await admitUpload(id, config, signal, {});
    return admitted;
  }

  async function admitUpload(id, config, signal, { resume = false, controlledAdmission = false } = {}) {
    const record = await store.getTransfer(id);
    if (!record || record.localDeleteRequested === true || record.localState === 'cancelled'
      || ctx.confirming.has(id) || d.blockedByUpdate()) return record;
    await d.assertScope(config);
    if (desktop) {
      await uploads.enqueue(id, config, { resume });
      if (signal?.aborted) await uploads.pause(id, config).catch(() => {});
      d.setStatus(ACTION_TEXTS.handedOver);
      return store.getTransfer(id);
    }
    if (ctx.uploadQueue.has(id)) return record;
    if ((ctx.pausingUploads.has(id) || ctx.resumingUploads.has(id)) && !controlledAdmission) return record;
    const run = ctx.uploadQueue.run(id, async (taskSignal) => {
      const done = await runUpload({
        id, config, store, fetchImpl: ctx.fetchImpl, onProgress: ctx.onProgress, signal: taskSignal, maxFailures: 8,
        resume, clock,
      });
      await store.deleteTransferChunks(id).catch(() => {});
      return done;
    });
    run.then(() => {
      d.setStatus(ACTION_TEXTS.uploaded);
      ctx.showToast(ACTION_TEXTS.uploaded);
      d.refreshList({}).catch(() => {});
    }, (error) => {
      if (error?.name === 'AbortError' || QUIET_CODES.includes(error?.code) || typeof error === 'string') return;
      d.report(error);
    }).finally(() => d.reload().then(d.renderList, () => {}));
    return record;
  }

  async function admitDue() {
    const config = ctx.config;
    if (!config?.serverUrl || !config.serverToken || !config.vaultKey) return;
    const now = clock.now();
    for (const record of ctx.records) {
      if (record.localDeleteRequested === true || !uploadDue(record, { now, online: ctx.online() })) continue;
      if (!isSet(record.encryptedMetadata) || ctx.deletes.has(record.id) || ctx.uploadQueue.has(record.id)
        || ctx.pausingUploads.has(record.id) || ctx.resumingUploads.has(record.id)) continue;
      if (desktop && record.nativeOwned === true) continue;
      const { id } = record;
      // Checked again when the job runs: the file's own job may have handed
      // it over meanwhile, and its upload may have ended and taken its chunks.
      d.runJob(async (signal) => {
        const current = await store.getTransfer(id);
        if (!current || !uploadDue(current, { now: clock.now(), online: ctx.online() })
          || (desktop && current.nativeOwned === true)) return current;
        return admitUpload(id, config, signal, {});
      }, { quiet: true, key: id }).catch(() => {});
    }
  }

  // --- pause and resume of uploads ----------------------------------------------------------

  async function controlUpload(record, resume) {
    const id = record.id;
    const busySet = resume ? ctx.resumingUploads : ctx.pausingUploads;
    if (busySet.has(id)) return;
    busySet.add(id);
    try {
      const config = await d.requireConfig();
      if (!inScope(record)) throw fail(ACTION_TEXTS.scopeResume, 'transfer_scope_changed');
      if (desktop) {
        if (resume) await uploads.enqueue(id, config, { resume: true });
        else await uploads.pause(id, config);
      } else if (resume) {
        await store.patchTransfer(id, { userPaused: false }, ['uploaded', 'expired', 'cancelled']);
        await admitUpload(id, config, null, { resume: true, controlledAdmission: true });
      } else {
        await store.patchTransfer(id, { userPaused: true, uploadRetryable: false, uploadPhase: null },
          ['uploaded', 'expired', 'cancelled']);
        await ctx.uploadQueue.stop(id, 'paused');
      }
    } finally {
      busySet.delete(id);
      await d.reload();
      d.renderList();
    }
  }

  // --- picking and dropping -----------------------------------------------------------------

  async function pickFile() {
    const config = await d.requireConfig();
    if (!desktop) {
      ctx.$('transfer-file-input')?.click();
      return;
    }
    const picked = await call('native_file_pick');
    if (!picked) return;
    await d.runJob((signal) => stageAndUpload(mediaFileSource(picked, call), 'transfer', signal, picked, { config }));
  }

  async function stageFiles(files) {
    const config = await d.requireConfig();
    for (const file of files) {
      d.runJob((signal) => stageAndUpload(browserFileSource(file), 'transfer', signal, null, { config })).catch(() => {});
    }
  }

  async function withImport(task) {
    ctx.importCount += 1;
    try {
      return await task();
    } finally {
      ctx.importCount -= 1;
    }
  }

  async function stageSources(sources, signal, config, generation) {
    for (const source of sources) {
      ctx.guard.assert(generation);
      await d.assertScope(config);
      const id = crypto.randomUUID();
      let staged = source;
      // Known to the job before packing, so packing shows as its progress and can be cancelled.
      if (ctx.job) d.registerJobId(ctx.job, id);
      if (source.kind === 'folder') {
        staged = await packFolder({
          name: source.name, entries: source.entries, signal,
          onProgress: (event) => ctx.onProgress({ ...event, id, direction: 'upload', phase: 'preparing_folder' }),
        });
      } else if (source.kind === 'file') {
        staged = browserFileSource(source.file);
      }
      await stageAndUpload(staged, 'transfer', signal, null, { id, config });
    }
  }

  async function pickFolder() {
    if (!d.canImport()) throw fail(ACTION_TEXTS.importBusyConfigured, 'transfer_import_busy');
    const config = await d.requireConfig();
    const generation = ctx.guard.capture();
    if (desktop) {
      d.setStatus(ACTION_TEXTS.folderReading);
      // The packing reports under this id and is the job's from the start,
      // so it shows as the job's progress and 取消整理 stops it.
      const id = crypto.randomUUID();
      const picking = withImport(() => call('native_folder_pick', { packId: id }));
      picking.catch(() => {}); // awaited by the job below
      let picked = null;
      await d.runJob(async (signal, job) => {
        d.registerJobId(job, id);
        // Packing may have reported before this job's turn came.
        if (ctx.meter.snapshot(id)) {
          ctx.currentUpload = id;
          d.renderList();
        }
        const cancel = () => { call('native_folder_pack_cancel', { packId: id }).catch(() => {}); };
        if (signal.aborted) cancel();
        else signal.addEventListener('abort', cancel, { once: true });
        try {
          picked = await picking;
        } catch (error) {
          // A cancelled packing is said in the status line, not reported as a failure.
          if (signal.reason === 'folder_cancelled') throw new DOMException(error?.message ?? '', 'AbortError');
          throw error;
        } finally {
          signal.removeEventListener('abort', cancel);
        }
        if (!picked) return null;
        ctx.guard.assert(generation);
        return stageAndUpload(mediaFileSource(picked, call), 'transfer', signal, picked, { id, config });
      }).catch(async (error) => {
        if (picked && !(await store.getTransfer(id).catch(() => null))) {
          await call('native_file_discard', { handle: picked.handle }).catch(() => {});
        }
        throw error;
      });
      return;
    }
    // The directory picker lists empty folders too; a folder input lists files only.
    if (typeof ctx.window?.showDirectoryPicker === 'function') {
      let handle;
      try {
        handle = await ctx.window.showDirectoryPicker({ mode: 'read' });
      } catch (error) {
        if (error?.name === 'AbortError') return;
        throw error;
      }
      await withImport(() => d.runJob(async (signal) => {
        const source = await collectDirectoryHandle(handle, { signal });
        await stageSources([source], signal, config, generation);
      }));
      return;
    }
    d.setStatus(ACTION_TEXTS.folderInput);
    ctx.$('transfer-folder-input')?.click();
  }

  async function importDropped(dataTransfer) {
    const snapshot = snapshotDrop(dataTransfer);
    if (!d.canImport()) throw fail(ACTION_TEXTS.importBusy, 'transfer_import_busy');
    const config = await d.requireConfig();
    if (!d.canImport()) throw fail(ACTION_TEXTS.importBusyConfigured, 'transfer_import_busy');
    const generation = ctx.guard.capture();
    d.openView('transfer');
    return withImport(() => d.runJob(async (signal) => {
      const sources = await collectDrop(snapshot, { signal });
      await stageSources(sources, signal, config, generation);
    }));
  }

  function rememberDrop(dropId) {
    if (ctx.handledDrops.includes(dropId)) return;
    ctx.handledDrops.push(dropId);
    while (ctx.handledDrops.length > HANDLED_DROPS) ctx.handledDrops.shift();
  }

  let peekRun = null;
  function peekDrops() {
    peekRun ??= (async () => {
      ctx.peeking = true;
      try {
        const tickets = await call('native_drop_peek');
        for (const ticket of Array.isArray(tickets) ? tickets : []) {
          const dropId = ticket?.dropId;
          if (!isTransferId(dropId) || ctx.handledDrops.includes(dropId)) continue;
          if (!ctx.guard.acceptsTicket(ticket)) {
            rememberDrop(dropId);
            continue;
          }
          if (!d.canImport() || !ctx.visible()) {
            rememberDrop(dropId);
            ctx.showToast(d.canImport() ? ACTION_TEXTS.dropReturn : ACTION_TEXTS.dropNotReady);
            continue;
          }
          rememberDrop(dropId);
          const generation = ctx.guard.capture();
          d.openView('transfer');
          const config = await d.requireConfig();
          withImport(() => d.runJob(async (signal) => {
            if (!ctx.guard.acceptsTicket(ticket)) throw fail(ACTION_TEXTS.dropScope, 'transfer_scope_changed');
            ctx.guard.assert(generation);
            if (!d.canImport()) throw fail(ACTION_TEXTS.dropReturn, 'transfer_import_busy');
            d.setStatus(ACTION_TEXTS.dropWorking);
            const answer = await call('native_drop_import', { dropId });
            const files = Array.isArray(answer?.files) ? answer.files : [];
            const used = new Set();
            try {
              for (const file of files) {
                ctx.guard.assert(generation);
                const record = await stageAndUpload(mediaFileSource(file, call), 'transfer', signal, file, { config });
                if (record) used.add(file.handle);
              }
            } finally {
              for (const file of files) {
                if (used.has(file.handle)) continue;
                const referenced = (await store.listTransfers()).some((r) => r?.sourceNativeHandle === file.handle);
                if (!referenced) await call('native_file_discard', { handle: file.handle }).catch(() => {});
              }
            }
          })).catch(() => {});
        }
      } finally {
        ctx.peeking = false;
        peekRun = null;
      }
    })();
    return peekRun;
  }

  // --- downloads -------------------------------------------------------------------------------

  async function download(record) {
    const id = record.id;
    if (d.blockedByUpdate() || ctx.connecting.has(id) || ctx.downloadQueue.has(id) || ctx.admissionQueue.has(id)
      || ctx.pausingDownloads.has(id) || ctx.expiryIds.has(id) || ctx.saveTokens.isSaving(id)) return;
    if (ctx.saveTokens.has(id) && !['paused', 'blocked', 'cancelled'].includes(record.downloadState)) return;
    ctx.connecting.add(id);
    ctx.notes.delete(id);
    const token = ctx.saveTokens.request(id);
    ctx.meter.observe({ id, phase: 'queued', loaded: 0, total: record.byteLength, direction: 'download' });
    d.renderList();
    try {
      const config = await d.requireConfig();
      if (!inScope(record)) throw fail(ACTION_TEXTS.scopeDownload, 'transfer_scope_changed');
      if (desktop) {
        await ctx.admissionQueue.run(id, async (signal) => {
          let current = await store.getTransfer(id);
          const hasOutput = ['ready', 'saved'].includes(current.downloadState) && isSet(current.downloadOutputHandle);
          if (!hasOutput && current.downloadState !== 'downloaded') {
            await downloads.enqueue(id, config, { resume: ['paused', 'blocked'].includes(current.downloadState), signal });
            d.setStatus(ACTION_TEXTS.downloadQueued);
          }
          ctx.connecting.delete(id);
          current = await store.getTransfer(id);
          if (current.downloadState === 'downloaded' && ctx.saveTokens.current(id, token)) await prepareAndSave(id, config);
          else if (['ready', 'saved'].includes(current.downloadState) && isSet(current.downloadOutputHandle)) {
            await saveDownload(id, config);
          }
        });
      } else {
        await ctx.downloadQueue.run(id, (signal) => browserDownload(id, config, signal, token));
      }
    } finally {
      ctx.connecting.delete(id);
      await d.reload();
      d.renderList();
    }
  }

  async function browserDownload(id, config, signal, token) {
    ctx.connecting.delete(id);
    const record = await store.getTransfer(id);
    const cache = await store.downloadCache(config);
    const sink = await store.openDownloadSink(record);
    await store.patchTransfer(id, { downloadState: 'downloading', downloadLastError: null });
    try {
      await downloadTransfer({
        id, config, writeChunk: (bytes) => sink.write(bytes), fetchImpl: ctx.fetchImpl, signal, cache, clock,
        onProgress: (event) => ctx.onProgress({ ...event, direction: 'download' }),
      });
      if (!ctx.saveTokens.current(id, token) || !ctx.visible() || !ctx.$('utility-dialog')?.open) {
        ctx.notes.set(id, ACTION_TEXTS.browserLater);
        await sink.abort();
        await store.patchTransfer(id, { downloadState: 'paused' });
        return;
      }
      const saved = await sink.finish();
      if (saved) {
        await store.patchTransfer(id, { downloadState: 'saved', downloadLoaded: record.byteLength });
        await cache.clear(record).catch(() => {});
        ctx.showToast(ACTION_TEXTS.browserSaved);
      } else {
        await store.patchTransfer(id, { downloadState: 'paused' });
      }
    } catch (error) {
      await sink.abort().catch(() => {});
      await store.patchTransfer(id, {
        downloadState: signal.aborted ? 'paused' : 'blocked', downloadLoaded: ctx.committed.get(id) ?? 0,
      });
      throw error;
    } finally {
      ctx.saveTokens.revoke(id);
    }
  }

  // `onSaveFailure`: takes a failed save, for callers that say nothing of their own.
  async function prepareAndSave(id, config, { onSaveFailure = null } = {}) {
    await ctx.downloadQueue.run(id, (signal) => downloads.prepare(id, config, {
      signal, onProgress: (event) => ctx.onProgress({ ...event, direction: 'download' }),
    }));
    const current = await store.getTransfer(id);
    if (['ready', 'saved'].includes(current?.downloadState) && isSet(current.downloadOutputHandle)) {
      if (onSaveFailure) await saveDownload(id, config).catch(onSaveFailure);
      else await saveDownload(id, config);
    }
  }

  // A refused save (a name that is taken) stays on the card beside its
  // 另存文件 until the next save; the caller reports it.
  async function saveDownload(id, config) {
    if (!ctx.saveTokens.has(id)) return;
    const record = await store.getTransfer(id);
    if (!inScope(record)) throw fail(ACTION_TEXTS.scopeDownload, 'transfer_scope_changed');
    try {
      const result = await ctx.saveTokens.save(id, (shouldExport) => downloads.export(id, config, { shouldExport }));
      if (result.saved) {
        ctx.notes.delete(id);
        ctx.showToast(ACTION_TEXTS.saved);
      } else if (result.attempted) {
        ctx.notes.set(id, ACTION_TEXTS.notSaved);
      }
    } catch (error) {
      ctx.saveTokens.revoke(id);
      if (error instanceof TransferError) ctx.notes.set(id, error.message);
      throw error;
    }
  }

  async function continueDownloads() {
    const config = ctx.config;
    if (!ctx.scope || !downloads) return;
    for (const record of ctx.records) {
      const id = record.id;
      if (ctx.downloadQueue.has(id) || ctx.admissionQueue.has(id) || ctx.saveTokens.isSaving(id)) continue;
      if (record.downloadState === 'ready' && ctx.saveTokens.has(id)) {
        saveDownload(id, config).catch((error) => d.report(error));
      } else if (record.downloadState === 'downloaded' && !isSet(record.downloadLastError)) {
        // Verified without a save token too (the station was closed meanwhile):
        // the save then waits for the card's button. A failed check shows on the card.
        prepareAndSave(id, config, { onSaveFailure: (error) => d.report(error) }).catch(() => {});
      }
    }
  }

  async function stopDownload(record, cancel) {
    const id = record.id;
    if (cancel) {
      const yes = await ctx.confirm({
        title: ACTION_TEXTS.cancelTitle, message: ACTION_TEXTS.cancelMessage, confirmLabel: '取消下载', danger: true,
      });
      if (!yes) return;
    }
    const busySet = cancel ? ctx.cancellingDownloads : ctx.pausingDownloads;
    busySet.add(id);
    try {
      ctx.saveTokens.revoke(id);
      const config = await d.requireConfig();
      if (!inScope(record)) throw fail(ACTION_TEXTS.scopeDownloadStop, 'transfer_scope_changed');
      await ctx.admissionQueue.stop(id, 'paused');
      await ctx.downloadQueue.stop(id, 'paused');
      if (desktop) {
        if (cancel) await downloads.cancel(id, config);
        else await downloads.pause(id, config);
      } else if (cancel) {
        await (await store.downloadCache(config)).clear(record).catch(() => {});
        await store.patchTransfer(id, { downloadState: 'cancelled', downloadLoaded: 0 });
      } else {
        await store.patchTransfer(id, { downloadState: 'paused' });
      }
      d.setStatus(cancel ? ACTION_TEXTS.downloadCancelled : ACTION_TEXTS.downloadPaused);
    } finally {
      busySet.delete(id);
      await d.reload();
      d.renderList();
    }
  }

  // --- deletion -------------------------------------------------------------------------------

  async function deleteTransfer(record) {
    const id = record.id;
    const pending = record.localDeleteRequested === true && record.localDeleteState !== 'complete';
    if (!pending) {
      if (d.blockedByUpdate() || ctx.confirming.has(id)) return;
      const before = { ...ctx.config };
      const folder = record.metadata?.folder ? '文件夹' : '文件';
      const name = record.metadata?.name;
      ctx.confirming.add(id);
      let yes;
      try {
        yes = await ctx.confirm({
          title: folder === '文件夹' ? '删除文件夹' : '删除中转文件',
          message: `删除${folder}“${name ?? '此文件'}”？未完成的上传或下载会先停止。云端删除后其他设备将无法再下载；原文件、成品笔记和已另存副本不会删除。`,
          confirmLabel: '删除',
          danger: true,
        });
      } finally {
        ctx.confirming.delete(id);
      }
      if (!yes) return;
      const after = await d.readConfig();
      if (after.serverUrl !== before.serverUrl || after.serverToken !== before.serverToken || after.vaultKey !== before.vaultKey) {
        throw fail(ACTION_TEXTS.deleteScope, 'transfer_scope_changed');
      }
      const stored = await store.getTransfer(id);
      if (stored && (stored.id !== record.id || stored.kind !== record.kind)) {
        throw fail(ACTION_TEXTS.deleteChanged, 'transfer_delete_identity_mismatch');
      }
      if (d.blockedByUpdate()) throw fail(ACTION_TEXTS.deleteUpdate, 'app_update_pending');
    }
    d.setStatus(ctx.online() ? ACTION_TEXTS.deleteSaving : ACTION_TEXTS.deleteSavingOffline);
    ctx.deleting.add(id);
    try {
      const result = pending
        ? await ctx.deletes.resume(id, { force: true })
        : await ctx.deletes.request(record);
      if (result.complete) {
        d.setStatus(record.status === 'ready' ? ACTION_TEXTS.deletedReady : ACTION_TEXTS.deletedUpload);
      } else {
        const now = await store.getTransfer(id);
        d.setStatus(deleteStatus(now ?? record, { online: ctx.online() }).detail);
      }
    } catch (error) {
      const now = await store.getTransfer(id);
      if (now?.localDeleteRequested === true && now.localDeleteState !== 'complete') {
        d.setStatus(deleteStatus(now, { online: ctx.online() }).detail);
      } else {
        d.report(error);
      }
    } finally {
      await finishDelete(id);
    }
  }

  // The end of a delete, whatever its outcome: the item is no longer being
  // deleted, and the list is read again (and asked of the server when online).
  async function finishDelete(id) {
    ctx.deleting.delete(id);
    ctx.lastRefreshStart = 0;
    await d.reload();
    d.renderList();
    if (ctx.online()) d.refreshList({}).catch(() => {});
  }

  async function stopForDelete(record, config) {
    const id = record.id;
    await d.abortJobOf(id, 'transfer_deleted');
    ctx.saveTokens.revoke(id);
    await ctx.uploadQueue.stop(id, 'transfer_deleted');
    await ctx.downloadQueue.stop(id, 'transfer_deleted');
    await ctx.admissionQueue.stop(id, 'transfer_deleted');
    if (desktop && isSet(record.encryptedMetadata) && uploads) {
      const answer = await uploads.cancel(id, config).catch((error) => {
        if (error?.code === 'native_upload_not_found') return null;
        throw error;
      });
      if (answer && answer.transportStopped === false) return { transportStopped: false };
    }
    return { transportStopped: true };
  }

  async function cleanupForDelete(record, config) {
    if (isSet(record.vaultId) && !inScope(record)) throw fail(ACTION_TEXTS.cleanupScope, 'transfer_scope_changed');
    const hasDownload = isSet(record.downloadState) || isSet(record.downloadOutputHandle) || isSet(record.downloadPendingHandle);
    if (desktop && hasDownload && downloads) {
      await downloads.cancel(record.id, config).catch(() => {});
      const after = await store.getTransfer(record.id);
      if (isSet(after?.downloadOutputHandle) || isSet(after?.downloadPendingHandle)) {
        throw fail('本机下载还在安全停止，原录音暂时保留。', 'recording_delete_download_pending');
      }
    } else if (!desktop && hasDownload) {
      await (await store.downloadCache(config)).clear(record).catch(() => {});
    }
    await store.deleteTransferChunks(record.id);
    if (isSet(record.sourceNativeHandle)) await call('native_file_discard', { handle: record.sourceNativeHandle }).catch(() => {});
    ctx.sources.delete(record.id);
    ctx.notes.delete(record.id);
  }

  async function retryUpload(record) {
    const config = await d.requireConfig();
    await store.patchTransfer(record.id, { userPaused: false }, ['uploaded', 'expired', 'cancelled']);
    if (isSet(record.encryptedMetadata)) {
      await d.runJob((signal) => admitUpload(record.id, config, signal, { resume: true }), { key: record.id });
      return;
    }
    const remembered = ctx.sources.get(record.id);
    if (remembered) {
      await d.runJob((signal) => stageAndUpload(remembered.source, remembered.kind, signal, remembered.sourceMedia,
        { id: record.id, config, recording: remembered.recording }));
      return;
    }
    if (desktop && isSet(record.sourceNativeHandle)) {
      const file = await call('native_file_stat', { handle: record.sourceNativeHandle });
      await d.runJob((signal) => stageAndUpload(mediaFileSource(file, call), record.kind, signal, file, { id: record.id, config }));
      return;
    }
    throw fail(ACTION_TEXTS.sourceRequired, 'transfer_source_required');
  }

  async function retryExpiry(record) {
    await d.requireConfig();
    if (!inScope(record)) throw fail(ACTION_TEXTS.expiryScope, 'transfer_scope_changed');
    await store.patchTransfer(record.id, {
      expiryCleanupState: 'pending', expiryCleanupAttempts: 0, expiryCleanupNextAttemptAt: clock.now(),
    });
    ctx.lastRefreshStart = 0;
    await d.refreshList({ manual: true });
  }

  // --- card buttons -------------------------------------------------------------------------------

  function buttonsFor(record) {
    const id = record.id;
    const buttons = [];
    const controlBusy = ctx.pausingUploads.has(id) || ctx.resumingUploads.has(id) || ctx.deleting.has(id)
      || ctx.confirming.has(id);
    const add = (label, action, run, extra = {}) => buttons.push({ label, action, run, disabled: controlBusy, ...extra });
    const deleting = record.localDeleteRequested === true && record.localDeleteState !== 'complete';
    if (deleting) {
      const status = deleteStatus(record, { running: ctx.deletes.has(id), online: ctx.online() });
      add(status.retry ? '重试删除' : '正在删除…', 'delete', () => deleteTransfer(record), { disabled: !status.retry || controlBusy });
      return buttons;
    }
    if (record.expiryCleanupState === 'blocked') add('重试清理', 'retry-expiry', () => retryExpiry(record));
    const folder = Boolean(record.metadata?.folder);
    const staged = isSet(record.encryptedMetadata) && ['pending', 'uploading', 'background_uploading'].includes(record.localState);
    if (staged) {
      const running = (record.nativeOwned === true && NATIVE_UPLOAD_ACTIVE.includes(record.nativeState) && record.userPaused !== true)
        || ctx.uploadQueue.state(id) === 'running' || ctx.runningIds.has(id);
      if (running) {
        add('暂停上传', 'pause', () => controlUpload(record, false));
      } else {
        const status = uploadStatus(record, { now: clock.now(), online: ctx.online() });
        if (status.action === 'settings') add('检查同步设置', 'settings', () => d.closeForNavigation().then(() => ctx.openSettings()));
        else if (status.action === 'retry') add('立即重试', 'retry', () => controlUpload(record, true));
        else if (status.action === 'resume') add('继续上传', 'resume', () => controlUpload(record, true));
      }
    } else if ((['pending', 'uploading'].includes(record.localState) && !isSet(record.encryptedMetadata))
      || record.localState === 'staging_failed') {
      if (!ctx.runningIds.has(id)) add(record.userPaused === true ? '继续上传' : '重试上传', 'retry-upload', () => retryUpload(record));
    }
    if (record.status === 'ready' && !['pending', 'blocked'].includes(record.expiryCleanupState)) {
      const state = record.downloadState;
      const saving = ctx.saveTokens.isSaving(id);
      const connecting = ctx.connecting.has(id);
      const waitingVerify = desktop && state === 'downloaded' && ctx.downloadQueue.has(id);
      const pauseShown = !saving && (desktop
        ? !waitingVerify && (['queued', 'downloading', 'waiting_network'].includes(state)
          || (connecting && !['downloaded', 'verifying', 'ready', 'saved'].includes(state)))
        : ['queued', 'downloading', 'waiting_network'].includes(state) || connecting || ctx.downloadQueue.has(id));
      if (pauseShown) {
        add('暂停下载', 'pause-download', () => stopDownload(record, false));
      } else if (!waitingVerify && !saving) {
        let label = folder ? '下载文件夹（ZIP）' : '下载';
        let action = 'download';
        const hasOutput = desktop && ['ready', 'saved'].includes(state) && isSet(record.downloadOutputHandle);
        if (hasOutput) {
          label = folder ? '另存文件夹（ZIP）' : '另存文件';
          action = 'save';
        } else if (['paused', 'blocked'].includes(state)) label = '继续下载';
        else if (['verifying', 'cancelling'].includes(state)) label = null;
        else if (state === 'downloaded') label = '继续校验';
        else if (state === 'saved') label = '再次下载';
        if (label !== null) {
          add(label, action, async () => {
            if (action === 'save') {
              if (!ctx.saveTokens.has(id)) ctx.saveTokens.request(id);
              await saveDownload(id, await d.requireConfig());
              return;
            }
            await download(await store.getTransfer(id) ?? record);
          });
        }
      }
      const cancelShown = !saving && (pauseShown || waitingVerify
        || ['queued', 'downloading', 'waiting_network', 'paused', 'blocked', 'downloaded', 'verifying', 'ready'].includes(state));
      if (cancelShown) add('取消下载', 'cancel-download', () => stopDownload(record, true), { danger: true });
    }
    add(record.status === 'ready' ? '删除' : '取消上传并删除', 'delete', () => deleteTransfer(record), { danger: true });
    return buttons;
  }

  // --- controls --------------------------------------------------------------------------------------

  function install() {
    const run = (promise) => Promise.resolve(promise).catch((error) => {
      if (error?.name !== 'AbortError') d.report(error);
    });
    ctx.$('pick-transfer')?.addEventListener('click', () => run(pickFile()));
    ctx.$('pick-folder')?.addEventListener('click', () => run(pickFolder()));
    const fileInput = ctx.$('transfer-file-input');
    fileInput?.addEventListener('change', () => {
      const files = [...(fileInput.files ?? [])];
      fileInput.value = '';
      if (files.length > 0) run(stageFiles(files));
    });
    const folderInput = ctx.$('transfer-folder-input');
    folderInput?.addEventListener('change', () => {
      const files = [...(folderInput.files ?? [])];
      folderInput.value = '';
      if (files.length === 0) return;
      run((async () => {
        if (!d.canImport()) throw fail(ACTION_TEXTS.importBusyConfigured, 'transfer_import_busy');
        const config = await d.requireConfig();
        const generation = ctx.guard.capture();
        await withImport(() => d.runJob(async (signal) => {
          const source = await collectFileList(files, { signal });
          await stageSources(Array.isArray(source) ? source : [source], signal, config, generation);
        }));
      })());
    });
    ctx.$('utility-dialog')?.addEventListener('paste', (event) => {
      if (ctx.view !== 'transfer') return;
      const files = [...(event.clipboardData?.files ?? [])];
      if (files.length === 0) return;
      event.preventDefault();
      run(stageFiles(files));
    });
    const zone = ctx.$('transfer-dropzone');
    if (zone) {
      let depth = 0;
      const hasFiles = (event) => [...(event.dataTransfer?.types ?? [])].includes('Files');
      zone.addEventListener('dragenter', (event) => {
        if (!hasFiles(event)) return;
        depth += 1;
        zone.classList.add('is-dragging');
      });
      zone.addEventListener('dragleave', () => {
        depth = Math.max(0, depth - 1);
        if (depth === 0) zone.classList.remove('is-dragging');
      });
      zone.addEventListener('drop', (event) => {
        depth = 0;
        zone.classList.remove('is-dragging');
        if (desktop || !hasFiles(event)) return;
        event.preventDefault();
        event.stopPropagation();
        run(importDropped(event.dataTransfer));
      });
    }
    ctx.$('pause-transfer')?.addEventListener('click', () => {
      const job = ctx.job;
      if (!job) return;
      const snapshot = ctx.currentUpload ? ctx.meter.snapshot(ctx.currentUpload) : null;
      job.controller.abort(snapshot?.phase === 'preparing_folder' ? 'folder_cancelled' : 'paused');
    });
  }

  return {
    stageAndUpload,
    admitUpload,
    admitDue,
    peekDrops,
    importDropped,
    continueDownloads,
    saveDownload,
    finishDelete,
    stopForDelete,
    cleanupForDelete,
    buttonsFor,
    install,
  };
}
