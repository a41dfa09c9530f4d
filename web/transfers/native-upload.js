// NativeUploadController: hands sealed transfers (staged chunk files, the
// metadata envelope set) to the native upload queue, mirrors its state into
// the local records of the transfer store, takes over the outcome, discards
// what is no longer needed and acknowledges the native record. The native
// worker goes on while the page is hidden or reloaded; this controller's
// state lives in memory and is rebuilt from the native list.

import { TransferError } from '../shell/native-bridge.js';
import { assertTransferId, isTransferId, openItem } from './protocol.js';
import {
  ERROR_PATTERN, PROGRESS_FRESH_MS, keyedChains, sameScope, scopeKeeper, scopeOf,
} from './native-queue-scope.js';

export const UPLOAD_ACTIVE_STATES = Object.freeze(['queued', 'uploading', 'waiting_network', 'paused', 'blocked']);
const ACTIVE = new Set(UPLOAD_ACTIVE_STATES);
const CANCEL_ANSWER_STATES = new Set(['cancelled', 'uploaded', 'duplicate']);
const SETTLED_LOCAL = new Set(['uploaded', 'duplicate', 'expired', 'cancelled']);
const RECEIPT_STATUSES = new Set(['uploading', 'ready', 'deleted', 'expired']);
const RECEIPT_PROCESSING = new Set(['pending', 'processing', 'failed', 'completed']);
// Failure codes that synchronize reports as they are.
const PASS_THROUGH = new Set([
  'invalid_transfer_response', 'transfer_immutable_conflict', 'transfer_local_chunk_missing',
  'transfer_response_too_large', 'native_operation_failed', 'native_upload_storage_failed',
  'native_upload_chunk_in_use', 'native_upload_stopping',
]);

export const UPLOAD_TEXTS = Object.freeze({
  scopeChanged: '同步配置已变化，旧任务保持原保险库，未重新启动',
  notSealed: '任务尚未封存、正在删除或属于另一同步空间，未启动后台上传',
  cancelling: '任务正在取消，未重新提交',
  chunksMissing: '本机密文分块缺失，未启动后台上传',
  pauseScope: '同步空间已变化，未暂停其他空间的任务',
  cancelScope: '同步空间已变化，未取消其他空间的任务',
  cancelAnswer: '后台取消状态与原任务不一致',
  uploadedAnswer: '后台上传回执与原任务不一致，未清理原文件',
  receipt: '后台录音去重回执无效',
  acceptAnswer: '后台上传接收状态与原任务不一致',
});

const fail = (text, code) => new TransferError(text, code, 0);
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const scopeOfRecord = (record) => ({ destination: record.destination, vaultId: record.vaultId });

function checkReceipt(receipt) {
  const ok = isObject(receipt) && isTransferId(receipt.id)
    && RECEIPT_STATUSES.has(receipt.status) && RECEIPT_PROCESSING.has(receipt.processingStatus)
    && (receipt.noteId === null || (typeof receipt.noteId === 'string' && receipt.noteId.length <= 128))
    && typeof receipt.noteDeleted === 'boolean';
  if (!ok) throw fail(UPLOAD_TEXTS.receipt, 'invalid_transfer_response');
  return receipt;
}

// The local record keys that mirror an active native snapshot.
export function uploadMirror(record, snapshot, now) {
  const byteLength = record.byteLength;
  const within = (value, low) => Number.isSafeInteger(value) && value >= low && value <= byteLength;
  const loaded = within(snapshot.loaded, 0) ? snapshot.loaded : 0;
  const fresh = Number.isFinite(snapshot.progressUpdatedAt) && now - snapshot.progressUpdatedAt < PROGRESS_FRESH_MS;
  const base = Number.isSafeInteger(snapshot.loaded) ? snapshot.loaded : 0;
  const patch = {
    nativeOwned: true,
    nativeState: snapshot.state,
    localState: 'background_uploading',
    nativeLoaded: loaded,
    nativeTransferredLoaded: fresh && within(snapshot.transferredLoaded, base) ? snapshot.transferredLoaded : loaded,
    nativeProgressUpdatedAt: snapshot.progressUpdatedAt ?? null,
    nativePauseReason: snapshot.pauseReason ?? null,
    userPaused: snapshot.state === 'paused' && snapshot.pauseReason !== 'scope',
    lastError: typeof snapshot.lastError === 'string' && ERROR_PATTERN.test(snapshot.lastError) ? snapshot.lastError : null,
    nativeUpdatedAt: snapshot.updatedAt ?? null,
    nextAttemptAt: snapshot.nextAttemptAt ?? null,
  };
  if (Number.isSafeInteger(snapshot.attempts) && snapshot.attempts >= 0) patch.nativeAttempts = snapshot.attempts;
  return patch;
}

// Whether writing `patch` would change the record. A null value equals an
// absent key: the desktop store drops null values when it merges.
function changes(record, patch) {
  return Object.keys(patch).some((key) => {
    const stored = record[key];
    if (patch[key] === null && stored === undefined) return false;
    return stored !== patch[key];
  });
}

export function NativeUploadController({ store, call, now = () => Date.now() }) {
  const scopes = scopeKeeper(call, 'native_upload_set_scope');
  const enqueues = keyedChains();
  let syncChain = Promise.resolve();
  const cancelMarks = new Set();

  const markOf = (record) => JSON.stringify([record.id, record.destination, record.vaultId]);
  const isCancelling = (record) => record.localDeleteRequested === true || record.localState === 'cancelled'
    || cancelMarks.has(markOf(record));
  const mismatch = () => fail(UPLOAD_TEXTS.scopeChanged, 'upload_scope_mismatch');
  const acknowledge = (record) => call('native_upload_ack', { id: record.id, ...scopeOfRecord(record) });

  function checkCancelAnswer(answer, id, scope) {
    const ok = isObject(answer) && answer.id === id && sameScope(answer, scope) && CANCEL_ANSWER_STATES.has(answer.state)
      && (answer.state !== 'cancelled' || typeof answer.transportStopped === 'boolean');
    if (!ok) throw fail(UPLOAD_TEXTS.cancelAnswer, 'invalid_transfer_response');
  }

  // A record whose cancel began: cancel the native record while it is
  // active, mirror the outcome, acknowledge once no worker carries it.
  async function settleCancel(record, snapshot) {
    let answer = snapshot;
    if (ACTIVE.has(snapshot.state)) {
      answer = await call('native_upload_cancel', { id: record.id, ...scopeOfRecord(record) });
    }
    checkCancelAnswer(answer, record.id, scopeOfRecord(record));
    const stopped = !(answer.state === 'cancelled' && answer.transportStopped !== true);
    const patch = { nativeOwned: true, nativeState: answer.state, nativeTransportStopped: stopped };
    if (changes(record, patch)) await store.patchTransfer(record.id, patch);
    if (stopped) await acknowledge(record);
  }

  // The one place where a native snapshot changes the local record.
  async function reconcile(id, snapshot, config) {
    for (;;) {
      const record = await store.getTransfer(id);
      if (!record || !sameScope(record, snapshot)) return;
      if (isCancelling(record)) {
        await settleCancel(record, snapshot);
        return;
      }
      const state = snapshot.state;
      if (state === 'cancelled') {
        const stopped = snapshot.transportStopped === true;
        await store.patchTransfer(id, {
          localState: 'cancelled', nativeOwned: true, nativeState: 'cancelled', submitRequested: false,
          userPaused: true, lastError: 'recording_cancelled', nativeTransportStopped: stopped,
        });
        if (stopped) await acknowledge(record);
        return;
      }
      if (state === 'uploaded') {
        if (record.localState !== 'uploaded') {
          const item = snapshot.response?.item;
          if (!isObject(item)) throw fail(UPLOAD_TEXTS.uploadedAnswer, 'invalid_transfer_response');
          const opened = await openItem(item, config.vaultKey);
          if (opened.id !== id || opened.status !== 'ready' || opened.encryptedMetadata !== record.encryptedMetadata) {
            throw fail(UPLOAD_TEXTS.uploadedAnswer, 'invalid_transfer_response');
          }
          const again = await store.getTransfer(id);
          if (!again || isCancelling(again)) continue;
          await store.patchTransfer(id, {
            ...opened,
            localState: 'uploaded',
            nativeOwned: true,
            nativeState: 'uploaded',
            userPaused: false,
            lastError: null,
            nativeLoaded: record.byteLength,
            observedServerTime: snapshot.response.serverTime,
            observedAt: now(),
          }, ['cancelled', 'deleted']);
        }
        const done = await store.getTransfer(id);
        if (!done || isCancelling(done)) continue;
        await store.deleteTransferChunks(id);
        if (done.kind === 'transfer' && typeof done.sourceNativeHandle === 'string' && done.sourceNativeHandle !== '') {
          await call('native_file_discard', { handle: done.sourceNativeHandle });
          await store.patchTransfer(id, { sourceNativeHandle: null });
        }
        await acknowledge(done);
        return;
      }
      if (state === 'duplicate') {
        if (record.localState !== 'duplicate') {
          const receipt = checkReceipt(snapshot.receipt);
          const again = await store.getTransfer(id);
          if (!again || isCancelling(again)) continue;
          await store.patchTransfer(id, {
            localState: 'duplicate', nativeOwned: true, nativeState: 'duplicate', canonicalId: receipt.id,
            duplicateReceipt: receipt, noteId: receipt.noteId, userPaused: false, lastError: null,
          }, ['cancelled', 'deleted']);
        }
        const done = await store.getTransfer(id);
        if (!done || isCancelling(done)) continue;
        await store.deleteTransferChunks(id);
        await acknowledge(done);
        return;
      }
      if (!ACTIVE.has(state) || SETTLED_LOCAL.has(record.localState)) return;
      const patch = uploadMirror(record, snapshot, now());
      if (changes(record, patch)) await store.patchTransfer(id, patch, [...SETTLED_LOCAL]);
      return;
    }
  }

  const findEntry = (list, id, scope) => (Array.isArray(list) ? list : [])
    .find((entry) => isObject(entry) && entry.id === id && sameScope(entry, scope)) ?? null;

  async function enqueueStep(id, config, resume) {
    assertTransferId(id);
    const scope = await scopes.require(config, mismatch);
    const record = await store.getTransfer(id);
    if (!record || !sameScope(record, scope) || typeof record.encryptedMetadata !== 'string' || isCancelling(record)) {
      throw fail(UPLOAD_TEXTS.notSealed, 'upload_scope_mismatch');
    }
    const entry = findEntry(await call('native_upload_list'), id, scope);
    let answer;
    if (entry) {
      if (!(resume && ACTIVE.has(entry.state))) {
        await reconcile(id, entry, config);
        return store.getTransfer(id);
      }
      answer = await call('native_upload_resume', { id, ...scope, serverToken: config.serverToken });
    } else {
      const handles = await store.nativeChunkHandles(id);
      const complete = Array.isArray(handles) && handles.length === record.chunkCount
        && handles.every((chunk, index) => chunk?.index === index && typeof chunk.handle === 'string');
      if (!complete) throw fail(UPLOAD_TEXTS.chunksMissing, 'transfer_local_chunk_missing');
      const stillOpen = async () => {
        const current = await store.getTransfer(id);
        if (!current || isCancelling(current)) throw fail(UPLOAD_TEXTS.cancelling, 'upload_scope_mismatch');
      };
      await stillOpen();
      await store.patchTransfer(id, { remoteInitializationAttempted: true });
      await stillOpen();
      const descriptor = {
        id, kind: record.kind, byteLength: record.byteLength, chunkSize: record.chunkSize,
        chunkCount: record.chunkCount, encryptedMetadata: record.encryptedMetadata,
      };
      if (record.kind === 'recording') descriptor.endedAt = record.endedAt;
      if (typeof record.dedupToken === 'string') descriptor.dedupToken = record.dedupToken;
      const request = {
        descriptor, ...scope, serverToken: config.serverToken,
        chunks: handles.map(({ index, handle }) => ({ index, handle })), submitted: true,
      };
      if (typeof record.sourceRecordingId === 'string') request.sourceRecordingId = record.sourceRecordingId;
      answer = await call('native_upload_enqueue', request);
    }
    if (!isObject(answer) || answer.id !== id || !sameScope(answer, scope)) {
      throw fail(UPLOAD_TEXTS.acceptAnswer, 'invalid_transfer_response');
    }
    await reconcile(id, answer, config);
    return store.getTransfer(id);
  }

  return {
    setScope: (config) => scopes.setScope(config),

    enqueue(id, config, { resume = false } = {}) {
      return enqueues.run(id, () => enqueueStep(id, config, resume));
    },

    synchronize(config) {
      const step = syncChain.then(async () => {
        const scope = await scopes.require(config, mismatch);
        if (scope.destination === null) return { checked: 0, failures: [] };
        const list = await call('native_upload_list');
        let checked = 0;
        const failures = [];
        for (const entry of Array.isArray(list) ? list : []) {
          if (!sameScope(entry, scope)) continue;
          checked += 1;
          try {
            assertTransferId(entry.id);
            await reconcile(entry.id, entry, config);
          } catch (error) {
            failures.push({
              id: isTransferId(entry.id) ? entry.id : null,
              code: PASS_THROUGH.has(error?.code) ? error.code : 'native_upload_reconciliation_failed',
            });
          }
        }
        return { checked, failures };
      });
      syncChain = step.catch(() => {});
      return step;
    },

    async pause(id, config) {
      assertTransferId(id);
      const scope = await scopes.require(config, mismatch);
      const record = await store.getTransfer(id);
      if (!record || !sameScope(record, scope)) throw fail(UPLOAD_TEXTS.pauseScope, 'upload_scope_mismatch');
      await call('native_upload_pause', { id, ...scope });
      await store.patchTransfer(id, { userPaused: true, nativeState: 'paused', nativePauseReason: 'user' });
    },

    async cancel(id, config) {
      assertTransferId(id);
      const refused = () => fail(UPLOAD_TEXTS.cancelScope, 'upload_scope_mismatch');
      await scopes.settled();
      const scope = await scopeOf(config);
      await scopes.settled();
      if ((scopes.applied() !== null && !scopes.matches(scope)) || scope.destination === null) throw refused();
      const record = await store.getTransfer(id);
      if (!record || !sameScope(record, scope)) throw refused();
      cancelMarks.add(markOf(record));
      await enqueues.settled(id);
      await syncChain;
      const current = await store.getTransfer(id);
      if (!current || !sameScope(current, scope)) throw refused();
      const answer = await call('native_upload_cancel', { id, ...scope });
      checkCancelAnswer(answer, id, scope);
      const stored = await store.getTransfer(id);
      if (stored && sameScope(stored, scope)) {
        const patch = { localState: 'cancelled', submitRequested: false, userPaused: true };
        if (changes(stored, patch)) await store.patchTransfer(id, patch);
        await reconcile(id, answer, config);
      }
      return answer;
    },
  };
}
