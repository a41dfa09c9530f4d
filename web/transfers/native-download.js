// NativeDownloadController: puts a ready server item into the native
// download queue, mirrors its progress into the local record, and once every
// chunk is on disk verifies, decrypts and assembles the chunks into an output
// media file (`prepare`), offers it through the save dialog (`export`), and
// discards chunk files and native records afterwards. Nothing that a check
// refuses is discarded: downloaded chunks stay for a later attempt.

import { fromBase64, toBase64 } from '../lib/base64.js';
import { TransferError } from '../shell/native-bridge.js';
import { assertTransferId, decryptChunk, isTransferId, openItem, sha256Hex } from './protocol.js';
import { TransferClient } from './transfer-client.js';
import { ERROR_PATTERN, PROGRESS_FRESH_MS, sameScope, scopeKeeper, scopeOf } from './native-queue-scope.js';
import { NATIVE_PIECE_BYTES, readMediaRange } from './transfer-store.js';

export const DOWNLOAD_ACTIVE_STATES = Object.freeze(['queued', 'downloading', 'waiting_network', 'paused', 'blocked']);
const ACTIVE = new Set(DOWNLOAD_ACTIVE_STATES);
const ENVELOPE_OVERHEAD = 32;
const HEX_HASH = /^[0-9a-f]{64}$/;
const FAMILY = /^(transfer_|native_download_|download_)[a-z0-9_]{1,60}$/;
const SETTLED_PREPARE = new Set(['ready', 'saved', 'cancelling', 'cancelled']);

export const DOWNLOAD_TEXTS = Object.freeze({
  unverifiable: '下载状态无法校验，已保留分块，可稍后重试',
  interrupted: '文件校验已暂停，已下载分块保留，可稍后继续',
});

const fail = (code) => new TransferError(DOWNLOAD_TEXTS.unverifiable, code, 0);
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const familyCode = (code) => (typeof code === 'string' && FAMILY.test(code) ? code : 'native_download_reconciliation_failed');
const isReadyWithOutput = (record) => (record.downloadState === 'ready' || record.downloadState === 'saved')
  && typeof record.downloadOutputHandle === 'string' && record.downloadOutputHandle !== '';

function abortFailure(signal) {
  return signal?.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

function checkSignal(signal) {
  if (signal?.aborted) throw abortFailure(signal);
}

// The checked chunk list of a snapshot, reduced and sorted by index.
export function readDownloadedChunks(snapshot, record) {
  const list = snapshot?.downloadedChunks;
  if (!Array.isArray(list) || list.length > record.chunkCount) throw fail('invalid_transfer_response');
  const seen = new Set();
  const out = list.map((entry) => {
    const ok = isObject(entry) && isTransferId(entry.handle) && Number.isInteger(entry.index)
      && entry.index >= 0 && entry.index < record.chunkCount && !seen.has(entry.index)
      && entry.byteLength === Math.min(record.chunkSize, record.byteLength - entry.index * record.chunkSize) + ENVELOPE_OVERHEAD
      && typeof entry.sha256 === 'string' && HEX_HASH.test(entry.sha256);
    if (!ok) throw fail('invalid_transfer_response');
    seen.add(entry.index);
    return { index: entry.index, handle: entry.handle, byteLength: entry.byteLength, sha256: entry.sha256 };
  });
  return out.sort((a, b) => a.index - b.index);
}

// True when writing `patch` changes the record, each value compared as JSON
// text; null equals an absent key (the desktop store drops null values).
function changes(record, patch) {
  return Object.keys(patch).some((key) => JSON.stringify(record[key] ?? null) !== JSON.stringify(patch[key] ?? null));
}

export function NativeDownloadController({ store, call, fetchImpl, now = () => Date.now() }) {
  const scopes = scopeKeeper(call, 'native_download_set_scope');
  let syncChain = Promise.resolve();
  const preparations = new Map();
  const waiting = [];
  let slotTaken = false;
  let exportChain = Promise.resolve();
  const exports = new Map();

  const requireScope = (config) => scopes.require(config, () => fail('download_scope_mismatch')).then((scope) => {
    if (scope.destination === null) throw fail('download_scope_mismatch');
    return scope;
  });

  // The local record of a download, in the scope and with what a download needs.
  async function checkedRecord(id, scope) {
    const record = await store.getTransfer(id);
    if (!record || !sameScope(record, scope) || typeof record.encryptedMetadata !== 'string'
        || !Array.isArray(record.metadata?.chunkHashes)) {
      throw fail('download_scope_mismatch');
    }
    return record;
  }

  const readFile = (handle, offset, length) => readMediaRange(call, handle, offset, length, () => fail('transfer_local_chunk_missing'));

  async function releaseDownload(record, scope, { acknowledge = true } = {}) {
    if (typeof record.downloadOutputHandle === 'string' && record.downloadOutputHandle !== '') {
      const file = await call('native_file_stat', { handle: record.downloadOutputHandle });
      if (file?.complete !== true || file.byteLength !== record.byteLength) throw fail('download_output_incomplete');
    } else if (record.downloadState !== 'saved') {
      throw fail('download_output_incomplete');
    }
    if (acknowledge) await call('native_download_ack', { id: record.id, ...scope });
    for (const chunk of Array.isArray(record.downloadChunks) ? record.downloadChunks : []) {
      await call('native_file_discard', { handle: chunk.handle });
    }
    await store.patchTransfer(record.id, { downloadChunks: [], downloadLastError: null });
  }

  async function discardDownload(record, scope, { acknowledge = true } = {}) {
    if (acknowledge) await call('native_download_ack', { id: record.id, ...scope });
    const handles = new Set();
    for (const chunk of Array.isArray(record.downloadChunks) ? record.downloadChunks : []) handles.add(chunk?.handle);
    handles.add(record.downloadPendingHandle);
    handles.add(record.downloadOutputHandle);
    for (const handle of handles) {
      if (typeof handle === 'string' && handle !== '') await call('native_file_discard', { handle });
    }
    const patch = {
      downloadState: 'cancelled', downloadChunks: [], downloadPendingHandle: null, downloadOutputHandle: null,
      downloadLoaded: 0, downloadTransferredLoaded: 0, downloadLastError: null,
    };
    if (record.localDeleteRequested === true) patch.localDeleteRequested = true;
    await store.patchTransfer(record.id, patch);
  }

  async function reconcile(snapshot, config, scope) {
    if (!isObject(snapshot)) throw fail('invalid_transfer_response');
    const id = assertTransferId(snapshot.id);
    const record = await store.getTransfer(id);
    if (!record || !sameScope(snapshot, scope) || !sameScope(record, scope)) return;
    const state = snapshot.state;
    if (!ACTIVE.has(state) && state !== 'downloaded' && state !== 'cancelled') throw fail('invalid_transfer_response');
    const chunks = readDownloadedChunks(snapshot, record);
    const loaded = chunks.reduce((sum, chunk) => sum + chunk.byteLength - ENVELOPE_OVERHEAD, 0);
    if (snapshot.loaded !== loaded || snapshot.total !== record.byteLength) throw fail('invalid_transfer_response');

    if (state === 'cancelled') {
      preparations.get(id)?.controller.abort();
      const patch = { downloadState: 'cancelled', downloadChunks: chunks };
      if (record.localDeleteRequested === true) patch.localDeleteRequested = true;
      if (isObject(snapshot.pendingChunk)) patch.downloadPendingHandle = assertTransferId(snapshot.pendingChunk.handle);
      await store.patchTransfer(id, patch);
      if (!preparations.has(id)) await discardDownload(await store.getTransfer(id), scope);
      return;
    }
    // A saved record has given up its output file; it must not fall back to
    // a queue state either.
    if (isReadyWithOutput(record) || record.downloadState === 'saved') {
      if (state === 'downloaded') await releaseDownload(record, scope);
      return;
    }
    if (preparations.has(id)) return;
    const keepError = state === 'downloaded' && record.downloadState === 'downloaded'
      && typeof record.downloadLastError === 'string' && FAMILY.test(record.downloadLastError)
      && JSON.stringify(record.downloadChunks) === JSON.stringify(chunks);
    const lastError = typeof snapshot.lastError === 'string' && ERROR_PATTERN.test(snapshot.lastError)
      ? snapshot.lastError : null;
    const fresh = Number.isFinite(snapshot.progressUpdatedAt) && now() - snapshot.progressUpdatedAt < PROGRESS_FRESH_MS;
    const moving = snapshot.transferredLoaded;
    const patch = {
      downloadState: state,
      downloadLoaded: loaded,
      downloadChunks: chunks,
      downloadTransferredLoaded: fresh && Number.isSafeInteger(moving) && moving >= loaded && moving <= record.byteLength
        ? moving : loaded,
      downloadProgressUpdatedAt: snapshot.progressUpdatedAt || null,
      downloadPauseReason: snapshot.pauseReason || null,
      downloadUpdatedAt: snapshot.updatedAt ?? null,
      downloadNextAttemptAt: snapshot.nextAttemptAt || null,
      downloadLastError: keepError ? record.downloadLastError : lastError,
    };
    if (changes(record, patch)) await store.patchTransfer(id, patch);
  }

  const findEntry = (list, id, scope) => (Array.isArray(list) ? list : [])
    .find((entry) => isObject(entry) && entry.id === id && sameScope(entry, scope)) ?? null;

  function takeSlot(signal) {
    if (!slotTaken) {
      slotTaken = true;
      return Promise.resolve();
    }
    return new Promise((resolve, reject) => {
      const waiter = { resolve, reject };
      waiting.push(waiter);
      signal.addEventListener('abort', () => {
        const at = waiting.indexOf(waiter);
        if (at >= 0) {
          waiting.splice(at, 1);
          reject(abortFailure(signal));
        }
      }, { once: true });
    });
  }

  function releaseSlot() {
    const next = waiting.shift();
    if (next) next.resolve();
    else slotTaken = false;
  }

  async function assembleDownload(id, config, signal, onProgress) {
    const guard = async () => {
      checkSignal(signal);
      await requireScope(config);
      checkSignal(signal);
    };
    const scope = await requireScope(config);
    const record = await checkedRecord(id, scope);
    if (isReadyWithOutput(record)) return record;
    try {
      const complete = (record.downloadState === 'downloaded' || record.downloadState === 'verifying')
        && Array.isArray(record.downloadChunks) && record.downloadChunks.length === record.chunkCount;
      if (!complete) throw fail('download_not_complete');
      const chunks = readDownloadedChunks({ downloadedChunks: record.downloadChunks }, record);
      if (chunks.some((chunk, index) => chunk.index !== index)) throw fail('download_not_complete');
      await store.patchTransfer(id, { downloadState: 'verifying', downloadLastError: null });

      let output = null;
      if (typeof record.downloadOutputHandle === 'string' && record.downloadOutputHandle !== '') {
        const file = await call('native_file_stat', { handle: record.downloadOutputHandle });
        if (file?.complete === true) {
          output = file;
        } else {
          if (file?.cachePurpose !== 'download') throw fail('download_output_incomplete');
          await store.patchTransfer(id, { downloadOutputHandle: null });
          await call('native_file_discard', { handle: record.downloadOutputHandle });
        }
      }
      const wasComplete = output !== null;
      if (!output) {
        output = await call('native_file_create', {
          name: record.metadata.name, mime: record.metadata.mime, byteLength: record.byteLength, purpose: 'download',
        });
        await store.patchTransfer(id, { downloadOutputHandle: output?.handle });
      }
      if (output?.byteLength !== record.byteLength || output.owned !== true) throw fail('download_output_incomplete');

      let offset = 0;
      for (const chunk of chunks) {
        await guard();
        const sealed = await readFile(chunk.handle, 0, chunk.byteLength);
        if (await sha256Hex(sealed) !== chunk.sha256) throw fail('transfer_checksum_failed');
        const plain = await decryptChunk(record, chunk.index, sealed, config.vaultKey);
        await guard();
        if (wasComplete) {
          const read = await call('native_file_read', { handle: output.handle, offset, length: plain.length });
          const written = fromBase64(read?.dataBase64);
          if (written === null || written.length !== plain.length) throw fail('transfer_checksum_failed');
          if (await sha256Hex(written) !== record.metadata.chunkHashes[chunk.index]) throw fail('transfer_checksum_failed');
        } else {
          for (let at = 0; at < plain.length; at += NATIVE_PIECE_BYTES) {
            await guard();
            const piece = plain.subarray(at, at + NATIVE_PIECE_BYTES);
            await call('native_file_write', { handle: output.handle, offset: offset + at, dataBase64: toBase64(piece) });
          }
        }
        offset += plain.length;
        onProgress?.({ id, phase: 'verifying', loaded: offset, total: record.byteLength });
      }
      await guard();
      if (!wasComplete) await call('native_file_finish', { handle: output.handle });
      checkSignal(signal);
      await store.patchTransfer(id, {
        downloadState: 'ready', downloadLoaded: record.byteLength, downloadLastError: null, downloadPauseReason: null,
      });
    } catch (error) {
      const failure = error instanceof TransferError ? error : new TransferError(DOWNLOAD_TEXTS.interrupted, 'download_interrupted', 0);
      const current = await store.getTransfer(id);
      if (current && !SETTLED_PREPARE.has(current.downloadState)) {
        await store.patchTransfer(id, { downloadState: 'downloaded', downloadLastError: familyCode(failure.code) });
      }
      throw failure;
    }
    await releaseDownload(await store.getTransfer(id), scope);
    return store.getTransfer(id);
  }

  return {
    setScope: (config) => scopes.setScope(config),

    synchronize(config) {
      const step = syncChain.then(async () => {
        await scopes.settled();
        const scope = await scopeOf(config);
        await scopes.settled();
        if (scopes.applied() === null) await scopes.setScope(config);
        if (scope.destination === null || !scopes.matches(scope)) return { checked: 0, failures: [] };
        const list = await call('native_download_list');
        const listed = new Set();
        let checked = 0;
        const failures = [];
        for (const entry of Array.isArray(list) ? list : []) {
          if (!sameScope(entry, scope)) continue;
          checked += 1;
          listed.add(entry.id);
          try {
            await reconcile(entry, config, scope);
          } catch (error) {
            failures.push({ id: isTransferId(entry.id) ? entry.id : null, code: familyCode(error?.code) });
          }
        }
        for (const record of await store.listTransfers()) {
          if (!sameScope(record, scope)) continue;
          const chunks = Array.isArray(record.downloadChunks) ? record.downloadChunks : [];
          try {
            if (record.downloadState === 'cancelled'
                && (chunks.length > 0 || record.downloadOutputHandle || record.downloadPendingHandle)) {
              await discardDownload(record, scope, { acknowledge: listed.has(record.id) });
            } else if ((record.downloadState === 'ready' || record.downloadState === 'saved') && chunks.length > 0) {
              await releaseDownload(record, scope, { acknowledge: listed.has(record.id) });
            }
          } catch (error) {
            failures.push({ id: record.id, code: familyCode(error?.code) });
          }
        }
        return { checked, failures };
      });
      syncChain = step.catch(() => {});
      return step;
    },

    async enqueue(id, config, { resume = false, signal } = {}) {
      checkSignal(signal);
      assertTransferId(id);
      const scope = await requireScope(config);
      const record = await checkedRecord(id, scope);
      if (isReadyWithOutput(record)) return record;
      const client = TransferClient({ config, fetchImpl });
      const answer = await client.request('GET', `/${id}`, undefined, { signal });
      const item = await openItem(answer?.item, config.vaultKey);
      await requireScope(config);
      checkSignal(signal);
      if (item.id !== id || item.status !== 'ready' || item.encryptedMetadata !== record.encryptedMetadata) {
        throw fail('transfer_immutable_conflict');
      }
      const list = await call('native_download_list');
      await requireScope(config);
      checkSignal(signal);
      const entry = findEntry(list, id, scope);
      let snapshot;
      if (entry) {
        snapshot = resume && ACTIVE.has(entry.state)
          ? await call('native_download_resume', { id, ...scope, serverToken: config.serverToken })
          : entry;
      } else {
        const descriptor = {
          id, kind: item.kind, byteLength: item.byteLength, chunkSize: item.chunkSize,
          chunkCount: item.chunkCount, encryptedMetadata: item.encryptedMetadata,
        };
        if (item.kind === 'recording') descriptor.endedAt = item.endedAt;
        snapshot = await call('native_download_enqueue', {
          descriptor, ...scope, serverToken: config.serverToken, requested: true,
        });
        // Downloaded again after a save: the record follows the new download,
        // which would otherwise be taken for the saved one and released.
        if (record.downloadState === 'saved') await store.patchTransfer(id, { downloadState: 'queued' });
      }
      if (signal?.aborted) {
        try {
          await call('native_download_pause', { id, ...scope });
        } catch {
          // The abort is what the caller hears about.
        }
        throw abortFailure(signal);
      }
      await requireScope(config);
      await reconcile(snapshot, config, scope);
      checkSignal(signal);
      return store.getTransfer(id);
    },

    async pause(id, config) {
      assertTransferId(id);
      const scope = await requireScope(config);
      await checkedRecord(id, scope);
      await call('native_download_pause', { id, ...scope });
      await store.patchTransfer(id, { downloadState: 'paused', downloadPauseReason: 'user' });
    },

    async cancel(id, config) {
      assertTransferId(id);
      const scope = await requireScope(config);
      const record = await checkedRecord(id, scope);
      const running = preparations.get(id);
      running?.controller.abort();
      const patch = { downloadState: 'cancelling' };
      if (record.localDeleteRequested === true) patch.localDeleteRequested = true;
      await store.patchTransfer(id, patch);
      if (running) await running.promise.catch(() => {});
      const entry = findEntry(await call('native_download_list'), id, scope);
      if (!entry) {
        await discardDownload(await store.getTransfer(id), scope, { acknowledge: false });
        return store.getTransfer(id);
      }
      const answer = await call('native_download_cancel', { id, ...scope });
      await reconcile(answer, config, scope);
      return store.getTransfer(id);
    },

    prepare(id, config, { signal, onProgress } = {}) {
      const running = preparations.get(id);
      if (running) return running.promise;
      const controller = new AbortController();
      const forward = () => controller.abort(signal.reason);
      if (signal?.aborted) controller.abort(signal.reason);
      else signal?.addEventListener('abort', forward, { once: true });
      const entry = { controller, promise: null };
      preparations.set(id, entry);
      entry.promise = (async () => {
        try {
          await takeSlot(controller.signal);
          try {
            return await assembleDownload(id, config, controller.signal, onProgress);
          } finally {
            releaseSlot();
          }
        } finally {
          preparations.delete(id);
          signal?.removeEventListener('abort', forward);
        }
      })();
      return entry.promise;
    },

    export(id, config, { shouldExport = () => true } = {}) {
      try {
        assertTransferId(id);
      } catch (error) {
        return Promise.reject(error);
      }
      const running = exports.get(id);
      if (running) return running;
      const step = exportChain.then(async () => {
        const scope = await requireScope(config);
        const record = await checkedRecord(id, scope);
        if (!shouldExport()) return false;
        if (!isReadyWithOutput(record)) throw fail('download_not_complete');
        const handle = record.downloadOutputHandle;
        const answer = await call('native_file_export', { handle });
        if (answer?.saved !== true) return false;
        await requireScope(config);
        const again = await store.getTransfer(id);
        if (!again || again.downloadOutputHandle !== handle || again.encryptedMetadata !== record.encryptedMetadata) {
          throw fail('download_scope_mismatch');
        }
        await store.patchTransfer(id, { downloadState: 'saved', downloadOutputHandle: null });
        try {
          await call('native_file_discard', { handle });
        } catch {
          // Pruned with the cache later.
        }
        return true;
      });
      exportChain = step.catch(() => {});
      exports.set(id, step);
      const forget = () => {
        if (exports.get(id) === step) exports.delete(id);
      };
      step.then(forget, forget);
      return step;
    },
  };
}
