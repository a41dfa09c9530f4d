// The transfer station's serial job chain and how it tells the user how a
// job ended: the status line and a toast for a failure, the status line
// alone for a job that was stopped on purpose. A stop (取消整理, 暂停上传, a
// deletion) is not a failure: the job then ends with an AbortError, which
// every caller passes over. A failure is said once, however many callers
// the rejection travels through.

import { TransferError } from './protocol.js';

export const JOB_TEXTS = Object.freeze({
  generic: '操作未完成，原文件仍保留；请检查网络和存储空间后重试',
  scopeChanged: '同步空间已切换，此任务已暂停；回到原空间后可继续',
  updatePending: '应用正在准备更新，请稍后再试',
  deletedAbort: '删除请求已保存，正在安全停止传输；原文件不受影响。',
  folderCancelled: '已取消整理文件夹，原文件没有修改；可重新选择上传。',
  paused: '传输已暂停，已完成分块保留，稍后可继续。',
  quietFallback: '等待网络恢复后重试',
});

// Abort reasons of a job stopped on purpose, with what the status line says.
const STOPS = Object.freeze({
  transfer_deleted: JOB_TEXTS.deletedAbort,
  folder_cancelled: JOB_TEXTS.folderCancelled,
  paused: JOB_TEXTS.paused,
});

const fail = (text, code) => new TransferError(text, code);

export function isAbort(error) {
  return error?.name === 'AbortError';
}

/**
 * `ctx`: the station's shared context (its `job`, `jobIds`, `runningIds`,
 * `keyedJobs`, `chain`, `currentUpload` and `preparingUpdate` live there);
 * `store`: the transfer store; `reload` and `renderList` run after every
 * job; `setStatus(text)` and `showToast(text)` are the station's.
 */
export function createStationJobs({ ctx, store, reload, renderList, setStatus, showToast }) {
  const said = new WeakSet();

  // A failure in the status line and as a toast, once.
  function report(error) {
    if (isAbort(error)) return;
    if (error !== null && typeof error === 'object') {
      if (said.has(error)) return;
      said.add(error);
    }
    const text = error instanceof TransferError || error?.name === 'FolderTransferError'
      ? error.message : JOB_TEXTS.generic;
    setStatus(text);
    showToast(text);
  }

  // What a job ended with, as its callers get it: a stop becomes an
  // AbortError, a switched sync space its own text.
  function outcomeOf(error, reason) {
    if (Object.hasOwn(STOPS, reason)) return new DOMException(STOPS[reason], 'AbortError');
    if (reason === 'transfer_scope_changed' && !(error instanceof TransferError)) {
      return fail(JOB_TEXTS.scopeChanged, 'transfer_scope_changed');
    }
    return error;
  }

  function runJob(task, { quiet = false, key = null, ids = [] } = {}) {
    if (ctx.preparingUpdate) return Promise.reject(fail(JOB_TEXTS.updatePending, 'app_update_pending'));
    if (key !== null && ctx.keyedJobs.has(key)) return ctx.keyedJobs.get(key);
    const job = { controller: new AbortController(), started: false, ids: new Set(ids), quiet };
    for (const id of ids) ctx.jobIds.set(id, job);
    const run = ctx.chain.then(async () => {
      job.started = true;
      ctx.job = job;
      for (const id of job.ids) ctx.runningIds.add(id);
      try {
        if (ctx.preparingUpdate) throw fail(JOB_TEXTS.updatePending, 'app_update_pending');
        return await task(job.controller.signal, job);
      } catch (error) {
        const reason = job.controller.signal.reason;
        const outcome = outcomeOf(error, reason);
        if (isAbort(outcome) && Object.hasOwn(STOPS, reason)) setStatus(STOPS[reason]);
        else if (quiet) setStatus(outcome instanceof TransferError ? outcome.message : JOB_TEXTS.quietFallback);
        else report(outcome);
        throw outcome;
      } finally {
        if (job.controller.signal.reason === 'paused') {
          for (const id of job.ids) {
            await store.patchTransfer(id, { userPaused: true }, ['uploaded', 'expired']).catch(() => {});
          }
        }
        for (const id of job.ids) {
          if (ctx.jobIds.get(id) === job) ctx.jobIds.delete(id);
          ctx.runningIds.delete(id);
        }
        if (ctx.job === job) ctx.job = null;
        if (ctx.currentUpload && job.ids.has(ctx.currentUpload)) ctx.currentUpload = null;
        if (key !== null) ctx.keyedJobs.delete(key);
        await reload().catch(() => {});
        renderList();
      }
    });
    ctx.chain = run.catch(() => {});
    if (key !== null) ctx.keyedJobs.set(key, run);
    return run;
  }

  function registerJobId(job, id) {
    job.ids.add(id);
    ctx.jobIds.set(id, job);
    ctx.runningIds.add(id);
  }

  async function abortJobOf(id, reason) {
    const job = ctx.jobIds.get(id);
    if (!job) return;
    job.controller.abort(reason);
    await ctx.chain;
  }

  return { runJob, registerJobId, abortJobOf, report };
}
