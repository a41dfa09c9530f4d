// The page's side of the transfer protocol: the HTTP client of the transfer
// endpoints (`TransferClient`), staging a source into sealed local chunks,
// the resumable upload with its retry rules, listing, downloading and the
// processing controls of recordings.
//
// Other parts of the page (pause, cancel and delete actions, the native
// queue controllers) change the same records between the awaited steps here,
// so every write first re-reads its record and stops when the record's
// identity changed or a delete was asked for: a run never overwrites a record
// it no longer owns.

import { asBytes, strictDecoder } from '../lib/bytes.js';
import { systemClock } from '../lib/clock.js';
import { isPlainObject, isSet } from '../lib/values.js';
import {
  CHUNK_OVERHEAD,
  DEFAULT_MIME,
  TRANSFER_CHUNK_SIZE,
  TRANSFER_MIME_MAX,
  TransferError,
  assertDedupToken,
  assertTransferId,
  checkMetadataFolder,
  chunkCountFor,
  chunkPlainLength,
  decryptChunk,
  encryptChunk,
  httpTransferError,
  isDeleteRequested,
  isRetryable,
  isTransferId,
  isUnsubmitted,
  normalizeDescriptor,
  normalizeProcessing,
  normalizeProcessorPresence,
  normalizeTransferName,
  openItem,
  parseRetryAfter,
  sealMetadata,
  sha256Hex,
  transferConfig,
  transferVaultId,
  validateDuplicateReceipt,
} from './protocol.js';

export {
  TRANSFER_CHUNK_SIZE,
  assertTransferId,
  estimateServerTime,
  isDeleteRequested,
  isUnsubmitted,
  mergeDeleteIntent,
  normalizeProcessorPresence,
} from './protocol.js';

export const CLIENT_TEXTS = Object.freeze({
  path: '文件接口路径无效',
  chunkLength: '下载分块长度无效',
  chunkShort: '下载分块长度不完整',
  tooLarge: '服务器返回的数据过大',
  badJson: '文件服务返回的数据无效',
  interrupted: '传输已暂停或网络超时，可继续重试',
  network: '网络暂时不可用，文件保留在本机等待重试',
  paused: '上传已暂停',
  invalid: '文件信息无效',
  endedAt: '录音结束时间无效',
  stageDeleting: '这份文件正在删除，未重新上传',
  uploadDeleting: '这份文件正在删除，未继续上传',
  stagingCancelled: '这份文件已取消或正在删除，未继续上传',
  saveDeleting: '删除请求已保存，未恢复上传',
  exists: '此文件编号已存在，请使用原任务重试',
  stageVault: '此录音或文件属于另一套同步密钥，未上传',
  uploadVault: '此文件属于另一套同步密钥，未上传',
  stageDestination: '此文件属于另一台同步服务，未上传',
  uploadDestination: '此任务已绑定另一台同步服务，未重复上传',
  stagingIncomplete: '本机文件未完整保存，请重新选择源文件',
  retrySettings: '上传重试设置无效',
  uploadChanged: '上传任务已变化，未覆盖本机记录',
  serverWait: '服务器要求稍后再试，已保留上传进度',
  deferred: '已保存进度，将按服务器要求自动续传',
  exhausted: '自动重试已暂停，可手动继续',
  chunkMissing: '本机文件分块丢失，请重新选择源文件',
  resumeMismatch: '服务返回的续传信息不匹配，已保留本机文件',
  dedupCreate: '云端未确认录音去重，上传已暂停',
  dedupLookup: '云端尚未支持录音去重，请先升级服务；未上传录音',
  completeMismatch: '文件尚未完成上传或回执不匹配',
  list: '文件列表无效',
  listPages: '文件列表分页异常',
  notReady: '文件尚未完成上传',
  incomplete: '下载的文件不完整',
  controls: '请刷新录音列表并确认云端已升级，再操作此任务',
  controlReceipt: '任务控制回执无效',
  deleteReceipt: '删除回执无效',
  controlChanged: '任务素材已变化，未更新本机记录',
});

const JSON_LIMIT = 8_388_608;
const BINARY_LIMIT = TRANSFER_CHUNK_SIZE + CHUNK_OVERHEAD;
const ERROR_BODY_LIMIT = 4096;
const LIST_LIMIT = 100;
const MAX_PAGE_MARKS = 100;
const RETRY_CAP_MS = 30_000;
const SERVER_WAIT_CAP_MS = 86_400_000;
const RUN_DEADLINE_MAX_MS = 1_500_000;
const DEADLINE_REASON = 'upload_run_deadline';
const ENDED_STATES = ['cancelled', 'deleted', 'expired'];

const fail = (text, code, status = 0) => new TransferError(text, code, status);
const invalid = () => fail(CLIENT_TEXTS.invalid, 'invalid_transfer');
const interrupted = () => fail(CLIENT_TEXTS.interrupted, 'transfer_interrupted');
const deleteCode = (kind) => (kind === 'recording' ? 'recording_delete_pending' : 'transfer_delete_pending');
const isWhole = (value) => Number.isSafeInteger(value) && value >= 0;

// Rejects with `failure()` as soon as the signal aborts, whatever `promise` does.
function withAbort(promise, signal, failure) {
  if (!signal) return promise;
  if (signal.aborted) {
    promise.catch?.(() => {});
    return Promise.reject(failure());
  }
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(failure());
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(
      (value) => {
        signal.removeEventListener('abort', onAbort);
        resolve(value);
      },
      (error) => {
        signal.removeEventListener('abort', onAbort);
        reject(error);
      },
    );
  });
}

function cancelBody(answer) {
  try {
    answer.body?.cancel?.().catch(() => {});
  } catch {
    // The body may be locked or gone already.
  }
}

// The answer body, at most `limit` bytes; with `expectedBytes` exactly that many.
export async function readBody(answer, limit, signal, onProgress, expectedBytes) {
  if (signal?.aborted) throw interrupted();
  const declared = answer.headers?.get?.('Content-Length');
  if (declared !== null && declared !== undefined && /^\d+$/.test(declared.trim()) && Number(declared) > limit) {
    cancelBody(answer);
    throw fail(CLIENT_TEXTS.tooLarge, 'transfer_response_too_large');
  }
  const expected = isSet(expectedBytes);
  if (!answer.body) {
    if (expected) throw fail(CLIENT_TEXTS.chunkShort, 'invalid_transfer_chunk');
    return new Uint8Array(0);
  }
  const reader = answer.body.getReader();
  const pieces = [];
  const buffer = expected ? new Uint8Array(expectedBytes) : null;
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await withAbort(reader.read(), signal, interrupted);
      if (done) break;
      const piece = asBytes(value) ?? new Uint8Array(0);
      if (total + piece.length > limit) throw fail(CLIENT_TEXTS.tooLarge, 'transfer_response_too_large');
      if (buffer) {
        if (total + piece.length > buffer.length) throw fail(CLIENT_TEXTS.chunkShort, 'invalid_transfer_chunk');
        buffer.set(piece, total);
      } else {
        pieces.push(piece);
      }
      total += piece.length;
      onProgress?.(total);
    }
  } catch (error) {
    reader.cancel().catch(() => {});
    throw error;
  }
  if (buffer) {
    if (total !== buffer.length) throw fail(CLIENT_TEXTS.chunkShort, 'invalid_transfer_chunk');
    return buffer;
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const piece of pieces) {
    out.set(piece, at);
    at += piece.length;
  }
  return out;
}

async function readErrorCode(answer, signal) {
  try {
    const bytes = await readBody(answer, ERROR_BODY_LIMIT, signal);
    const parsed = JSON.parse(strictDecoder.decode(bytes));
    return typeof parsed?.code === 'string' ? parsed.code : null;
  } catch {
    cancelBody(answer);
    return null;
  }
}

function checkPath(path) {
  if (typeof path !== 'string' || path.includes('..') || path.includes('#')
      || (path !== '' && !path.startsWith('/') && !path.startsWith('?'))) {
    throw fail(CLIENT_TEXTS.path, 'invalid_transfer');
  }
}

export function TransferClient({
  config, fetchImpl, timeoutMs = 120_000, metadataTimeoutMs, clock = systemClock,
} = {}) {
  const { destination, token, vaultKey } = transferConfig(config);
  const fetcher = fetchImpl ?? ((...args) => globalThis.fetch(...args));
  const jsonTimeoutMs = metadataTimeoutMs ?? Math.min(timeoutMs, 15_000);
  let vaultId = null;

  async function request(method, path = '', body = undefined, options = {}) {
    const { signal, binary = false, expectedBytes, onProgress } = options;
    checkPath(path);
    if (isSet(expectedBytes) && (!binary || !Number.isSafeInteger(expectedBytes)
        || expectedBytes < CHUNK_OVERHEAD || expectedBytes > BINARY_LIMIT)) {
      throw fail(CLIENT_TEXTS.chunkLength, 'invalid_transfer_chunk');
    }
    const controller = new AbortController();
    const onCallerAbort = () => controller.abort();
    if (signal?.aborted) throw interrupted();
    signal?.addEventListener('abort', onCallerAbort, { once: true });
    const bytes = isSet(body) ? asBytes(body) : null;
    const timer = clock.setTimeout(() => controller.abort(), bytes !== null || binary ? timeoutMs : jsonTimeoutMs);
    try {
      vaultId ??= transferVaultId(vaultKey);
      const headers = { Authorization: `Bearer ${token}`, 'X-Orvane-Vault': await vaultId };
      let payload;
      if (bytes !== null) {
        headers['Content-Type'] = 'application/octet-stream';
        payload = bytes;
      } else if (body !== undefined) {
        headers['Content-Type'] = 'application/json';
        payload = JSON.stringify(body);
      }
      const answer = await withAbort(Promise.resolve().then(() => fetcher(destination + path, {
        method,
        headers,
        body: payload,
        credentials: 'omit',
        cache: 'no-store',
        redirect: 'error',
        signal: controller.signal,
      })), controller.signal, interrupted);
      if (answer.status < 200 || answer.status > 299) {
        const status = answer.status;
        const retryAfterMs = status === 429 || status === 503
          ? parseRetryAfter(answer.headers.get('Retry-After'), clock.now()) : null;
        const code = await readErrorCode(answer, controller.signal);
        throw httpTransferError(status, code, retryAfterMs);
      }
      if (answer.status === 204) {
        cancelBody(answer);
        return null;
      }
      const received = await readBody(answer, binary ? BINARY_LIMIT : JSON_LIMIT, controller.signal, onProgress,
        binary ? expectedBytes : undefined);
      if (binary) return received;
      try {
        return JSON.parse(strictDecoder.decode(received));
      } catch {
        throw fail(CLIENT_TEXTS.badJson, 'invalid_transfer_response');
      }
    } catch (error) {
      if (error instanceof TransferError) throw error;
      throw controller.signal.aborted ? interrupted() : fail(CLIENT_TEXTS.network, 'transfer_network_error');
    } finally {
      clock.clearTimeout(timer);
      signal?.removeEventListener('abort', onCallerAbort);
    }
  }

  return Object.freeze({ destination, vaultKey, request, vaultId: () => (vaultId ??= transferVaultId(vaultKey)) });
}

// Waits `ms` on the clock; an abort ends the wait with "上传已暂停".
export function waitDelay(ms, signal, clock = systemClock) {
  return new Promise((resolve, reject) => {
    const stop = () => reject(fail(CLIENT_TEXTS.paused, 'transfer_interrupted'));
    if (signal?.aborted) {
      stop();
      return;
    }
    const onAbort = () => {
      clock.clearTimeout(timer);
      stop();
    };
    const timer = clock.setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

// --- staging ------------------------------------------------------------------

function newTransferId() {
  return globalThis.crypto.randomUUID();
}

function cutMime(mime) {
  if (typeof mime !== 'string' || mime === '') return DEFAULT_MIME;
  let text = mime.slice(0, TRANSFER_MIME_MAX);
  if (/[\ud800-\udbff]$/.test(text)) text = text.slice(0, -1);
  return text;
}

export async function stageTransfer({
  source, kind = 'transfer', endedAt = null, durationMs = null, vaultKey, store, destination = null,
  sourceNativeHandle = null, sourceRecordingId = null, dedupToken = null, id = newTransferId(), onProgress, signal,
  clock = systemClock,
} = {}) {
  const byteLength = source?.byteLength;
  const descriptor = normalizeDescriptor({
    id, kind, byteLength, chunkSize: TRANSFER_CHUNK_SIZE, chunkCount: Number.isSafeInteger(byteLength) ? chunkCountFor(byteLength) : 0,
  });
  if (typeof source.read !== 'function') throw invalid();
  if (kind === 'recording' && !(Number.isSafeInteger(endedAt) && endedAt > 0)) {
    throw fail(CLIENT_TEXTS.endedAt, 'invalid_transfer');
  }
  assertDedupToken(kind, dedupToken);
  const vaultId = await transferVaultId(vaultKey);
  const code = deleteCode(kind);

  const existing = await store.getTransfer(id);
  if (existing) {
    if (isDeleteRequested(existing)) throw fail(CLIENT_TEXTS.stageDeleting, deleteCode(existing.kind));
    if (!['capturing', 'staging', 'staging_failed'].includes(existing.localState) || isSet(existing.encryptedMetadata)) {
      throw fail(CLIENT_TEXTS.exists, 'transfer_exists');
    }
    if (isSet(existing.vaultId) && existing.vaultId !== vaultId) {
      throw fail(CLIENT_TEXTS.stageVault, 'transfer_vault_changed');
    }
    if (isSet(existing.destination) && existing.destination !== destination) {
      throw fail(CLIENT_TEXTS.stageDestination, 'transfer_destination_changed');
    }
  }
  const name = normalizeTransferName(source.name);
  const mime = cutMime(source.mime);
  const folder = checkMetadataFolder(source.folder ?? existing?.metadata?.folder ?? null, { kind, mime, name });
  if (existing) await store.deleteTransferChunks(id);

  const guard = async () => {
    if (signal?.aborted) throw interrupted();
    const stored = await store.getTransfer(id);
    if (isDeleteRequested(stored) || ['cancelled', 'deleted'].includes(stored?.localState)) {
      throw fail(CLIENT_TEXTS.stagingCancelled, code);
    }
  };

  const metadata = {
    version: 1,
    name,
    mime,
    ...(folder ? { folder } : {}),
    createdAt: clock.now(),
    durationMs: Number.isFinite(durationMs) ? Math.max(0, durationMs) : null,
    chunkHashes: [],
  };
  const record = {
    ...(existing ?? {}),
    ...descriptor,
    localState: 'staging',
    vaultId,
    createdAt: existing?.createdAt ?? clock.now(),
    endedAt: endedAt ?? null,
    remoteInitializationAttempted: !existing || isUnsubmitted(existing) ? false : existing.remoteInitializationAttempted,
    destination,
    dedupToken: dedupToken ?? existing?.dedupToken ?? null,
    sourceNativeHandle: sourceNativeHandle ?? existing?.sourceNativeHandle ?? null,
    sourceRecordingId: sourceRecordingId ?? existing?.sourceRecordingId ?? null,
    userPaused: false,
    metadata,
  };
  delete record.encryptedMetadata;

  let written = false;
  try {
    await guard();
    await store.putTransfer(record);
    written = true;
    for (let index = 0; index < descriptor.chunkCount; index += 1) {
      await guard();
      const start = index * TRANSFER_CHUNK_SIZE;
      const end = start + chunkPlainLength(descriptor, index);
      const plain = asBytes(await source.read(start, end, { signal }));
      const sealed = await encryptChunk(descriptor, index, plain, vaultKey);
      await guard();
      await store.putTransferChunk(id, index, sealed);
      metadata.chunkHashes.push(await sha256Hex(plain));
      onProgress?.({ id, phase: 'encrypting', loaded: end, total: descriptor.byteLength });
    }
    const encryptedMetadata = await sealMetadata(descriptor, metadata, vaultKey);
    await guard();
    const staged = { ...record, encryptedMetadata, localState: 'pending' };
    await store.putTransfer(staged);
    return staged;
  } catch (error) {
    if (written) {
      const stored = await store.getTransfer(id).catch(() => null);
      if (!isDeleteRequested(stored) && !['cancelled', 'deleted'].includes(stored?.localState)) {
        const failed = { ...record, localState: 'staging_failed', userPaused: stored?.userPaused ?? false };
        await store.putTransfer(failed).catch(() => {});
        await store.deleteTransferChunks(id).catch(() => {});
      }
    }
    throw error;
  }
}

// --- upload -------------------------------------------------------------------

// h mod 251 over the UTF-16 units of "{id}:{failures}".
export function retryJitter(id, failures) {
  const text = `${id}:${failures}`;
  let h = 0;
  for (let i = 0; i < text.length; i += 1) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return h % 251;
}

export function retryDelay(id, failures) {
  return Math.min(RETRY_CAP_MS, 1000 * 2 ** (failures - 1) + retryJitter(id, failures));
}

function descriptorBody(record) {
  const body = {
    id: record.id,
    kind: record.kind,
    byteLength: record.byteLength,
    chunkSize: record.chunkSize,
    chunkCount: record.chunkCount,
    encryptedMetadata: record.encryptedMetadata,
  };
  if (record.kind === 'recording') body.endedAt = record.endedAt;
  if (isSet(record.dedupToken)) body.dedupToken = record.dedupToken;
  return body;
}

// The confirmed chunk indices of an item that must echo the record.
function checkResumeItem(item, record) {
  const echoes = isPlainObject(item)
    && ['id', 'kind', 'byteLength', 'chunkSize', 'chunkCount', 'encryptedMetadata'].every((key) => item[key] === record[key])
    && (item.status === 'uploading' || item.status === 'ready')
    && Array.isArray(item.uploadedChunks)
    && item.uploadedChunks.every((index) => Number.isInteger(index) && index >= 0 && index < record.chunkCount);
  if (!echoes) throw fail(CLIENT_TEXTS.resumeMismatch, 'invalid_transfer_response');
  return item.uploadedChunks;
}

export async function runUpload({
  id, config, store, fetchImpl, onProgress, signal, maxFailures = 3, resume = true, clock = systemClock,
  now = () => clock.now(), wait, runDeadlineMs = RUN_DEADLINE_MAX_MS,
} = {}) {
  assertTransferId(id);
  const initial = await store.getTransfer(id);
  if (!initial) throw fail(CLIENT_TEXTS.stagingIncomplete, 'transfer_staging_incomplete');
  const code = deleteCode(initial.kind);
  if (isDeleteRequested(initial)) throw fail(CLIENT_TEXTS.uploadDeleting, code);
  if (!isSet(initial.encryptedMetadata) || ['staging', 'staging_failed'].includes(initial.localState)) {
    throw fail(CLIENT_TEXTS.stagingIncomplete, 'transfer_staging_incomplete');
  }
  const { destination, vaultKey } = transferConfig(config);
  const vaultId = await transferVaultId(vaultKey);
  if (initial.vaultId !== vaultId) throw fail(CLIENT_TEXTS.uploadVault, 'transfer_vault_changed');
  if (isSet(initial.destination) && initial.destination !== destination) {
    throw fail(CLIENT_TEXTS.uploadDestination, 'transfer_destination_changed');
  }
  if (!Number.isInteger(maxFailures) || maxFailures < 1 || maxFailures > 8
      || !Number.isSafeInteger(runDeadlineMs) || runDeadlineMs < 1 || runDeadlineMs > RUN_DEADLINE_MAX_MS) {
    throw fail(CLIENT_TEXTS.retrySettings, 'invalid_transfer_retry');
  }
  const descriptor = normalizeDescriptor(initial);
  const envelope = initial.encryptedMetadata;
  const sleep = wait ?? ((ms, waitSignal) => waitDelay(ms, waitSignal, clock));
  const report = (event) => onProgress?.({ id, ...event });

  let failures = resume || !isWhole(initial.uploadRetryAttempts) ? 0 : Math.min(initial.uploadRetryAttempts, maxFailures);
  let confirmedBytes = Number.isFinite(initial.uploadLoaded) ? Math.min(Math.max(initial.uploadLoaded, 0), descriptor.byteLength) : 0;
  let exhausted = !resume && initial.uploadRetryable === false;
  let deferred = false;
  let lastRetryCode = null;

  const ownsRecord = (stored) => isPlainObject(stored)
    && stored.encryptedMetadata === envelope
    && stored.vaultId === vaultId
    && (!isSet(stored.destination) || stored.destination === destination)
    && !isDeleteRequested(stored)
    && !ENDED_STATES.includes(stored.localState);

  const controller = new AbortController();
  const onCallerAbort = () => controller.abort(signal.reason);
  const save = async (change) => {
    const stored = await store.getTransfer(id);
    if (!ownsRecord(stored)) throw fail(CLIENT_TEXTS.uploadChanged, 'transfer_upload_changed');
    const next = { ...stored, ...change };
    if (controller.signal.aborted && stored.userPaused === true) next.userPaused = true;
    await store.putTransfer(next);
    const after = await store.getTransfer(id);
    if (isDeleteRequested(after) || ['cancelled', 'deleted'].includes(after?.localState)) {
      throw fail(CLIENT_TEXTS.saveDeleting, code);
    }
    return after;
  };

  // A pending server wait, or a run that already used up its failures.
  const serverRetryAt = initial.serverRetryAt;
  if (Number.isFinite(serverRetryAt) && serverRetryAt > now()) {
    if (resume) {
      const waitMs = serverRetryAt - now();
      await save({
        destination,
        localState: 'pending',
        uploadPhase: null,
        userPaused: false,
        uploadRetryAttempts: 0,
        uploadRetryable: waitMs <= SERVER_WAIT_CAP_MS,
        nextAttemptAt: waitMs <= SERVER_WAIT_CAP_MS ? serverRetryAt : null,
      });
    }
    throw fail(CLIENT_TEXTS.serverWait, 'transfer_retry_deferred');
  }
  if (exhausted || failures >= maxFailures) throw fail(CLIENT_TEXTS.exhausted, 'transfer_retry_exhausted');

  if (signal?.aborted) throw interrupted();
  signal?.addEventListener('abort', onCallerAbort, { once: true });
  const deadline = now() + runDeadlineMs;
  const deadlineTimer = clock.setTimeout(() => controller.abort(DEADLINE_REASON), runDeadlineMs);
  const checkpoint = () => {
    if (!controller.signal.aborted && now() >= deadline) controller.abort(DEADLINE_REASON);
    if (controller.signal.aborted) throw interrupted();
  };
  const client = TransferClient({ config, fetchImpl, clock });

  // One request with the run's retry rule; `recover(error)` may settle a
  // failure before it counts.
  const retrying = async (method, path, body, options = {}, recover = null) => {
    for (;;) {
      checkpoint();
      try {
        return await client.request(method, path, body, { ...options, signal: controller.signal });
      } catch (error) {
        if (!isRetryable(error) || controller.signal.aborted) throw error;
        if (recover && !isSet(error.retryAfterMs) && !exhausted && (await recover(error))) return null;
        failures += 1;
        exhausted = failures >= maxFailures;
        const serverAsked = isSet(error.retryAfterMs);
        const delay = serverAsked ? error.retryAfterMs : retryDelay(id, failures);
        if (serverAsked && delay > SERVER_WAIT_CAP_MS) exhausted = true;
        lastRetryCode = error.code;
        const at = now() + delay;
        await save({
          uploadRetryAttempts: failures,
          uploadRetryable: !exhausted,
          lastError: error.code,
          uploadPhase: 'waiting_network',
          nextAttemptAt: exhausted ? null : at,
          serverRetryAt: serverAsked ? at : null,
        });
        report({ phase: 'waiting_network', loaded: confirmedBytes, total: descriptor.byteLength, nextAttemptAt: exhausted ? null : at });
        if (exhausted) throw error;
        if (delay > RETRY_CAP_MS || at >= deadline) {
          deferred = true;
          throw fail(CLIENT_TEXTS.deferred, 'transfer_retry_deferred');
        }
        await sleep(delay, controller.signal);
        await save({ nextAttemptAt: null, serverRetryAt: null, uploadPhase: 'uploading' });
      }
    }
  };

  const confirmed = new Set();
  const applyProgress = async () => {
    let bytes = 0;
    for (const index of confirmed) bytes += chunkPlainLength(descriptor, index);
    if (bytes > confirmedBytes) {
      confirmedBytes = bytes;
      failures = 0;
      await save({
        uploadLoaded: bytes, uploadRetryAttempts: 0, nextAttemptAt: null, serverRetryAt: null, uploadPhase: 'uploading',
        lastError: null, uploadRetryable: true,
      });
    }
    report({ phase: 'uploading', loaded: confirmedBytes, total: descriptor.byteLength });
  };

  const finishDuplicate = async (receipt) => {
    await save({
      localState: 'duplicate', canonicalId: receipt.id, duplicateReceipt: receipt, noteId: receipt.noteId, userPaused: false,
      lastError: null, uploadPhase: null, uploadRetryAttempts: 0, uploadRetryable: false, nextAttemptAt: null, serverRetryAt: null,
    });
    report({ phase: 'duplicate', canonicalId: receipt.id });
    return store.getTransfer(id);
  };

  try {
    checkpoint();
    let record = await save({
      destination, localState: 'uploading', uploadPhase: 'uploading', uploadRetryAttempts: failures, uploadRetryable: true,
      userPaused: false, nextAttemptAt: null, serverRetryAt: null,
    });

    if (isSet(record.dedupToken)) {
      const receipt = await lookupRecordingDuplicate({
        dedupToken: record.dedupToken, config, requestImpl: (method, path, body, options) => retrying(method, path, body, options),
      });
      if (receipt && (receipt.id !== id || receipt.status === 'expired' || receipt.status === 'deleted')) {
        return await finishDuplicate(receipt);
      }
    }

    checkpoint();
    if (record.remoteInitializationAttempted !== true) record = await save({ remoteInitializationAttempted: true });
    const created = await retrying('POST', '', descriptorBody(record));
    if (isSet(record.dedupToken)) {
      if (created?.dedupVersion !== 1) throw fail(CLIENT_TEXTS.dedupCreate, 'recording_dedup_unavailable');
      if (created.duplicate === true) return await finishDuplicate(validateDuplicateReceipt(created.receipt));
    }
    for (const index of checkResumeItem(created?.item, record)) confirmed.add(index);
    await applyProgress();

    for (let index = 0; index < descriptor.chunkCount; index += 1) {
      if (confirmed.has(index)) continue;
      checkpoint();
      const bytes = asBytes(await store.getTransferChunk(id, index));
      if (bytes === null) throw fail(CLIENT_TEXTS.chunkMissing, 'transfer_local_chunk_missing');
      // A PUT whose answer was lost may still have been stored: ask the
      // server before sending it again.
      const recover = async () => {
        const answer = await retrying('GET', `/${id}`);
        for (const held of checkResumeItem(answer?.item, record)) confirmed.add(held);
        return confirmed.has(index);
      };
      await retrying('PUT', `/${id}/chunks/${index}`, bytes, {}, recover);
      confirmed.add(index);
      await applyProgress();
    }

    checkpoint();
    const completed = await retrying('POST', `/${id}/complete`, {});
    const opened = await openItem(completed?.item, vaultKey).catch(() => null);
    if (!opened || opened.id !== id || opened.status !== 'ready' || opened.encryptedMetadata !== envelope) {
      throw fail(CLIENT_TEXTS.completeMismatch, 'invalid_transfer_response');
    }
    await save({
      ...opened, userPaused: false, localState: 'uploaded', uploadPhase: null, uploadRetryAttempts: 0, uploadRetryable: false,
      nextAttemptAt: null, serverRetryAt: null, lastError: null,
      observedServerTime: Number.isFinite(completed.serverTime) ? completed.serverTime : null, observedAt: now(),
    });
    report({ phase: 'ready', loaded: descriptor.byteLength, total: descriptor.byteLength });
    return await store.getTransfer(id);
  } catch (failure) {
    const byDeadline = controller.signal.reason === DEADLINE_REASON;
    try {
      const stored = await store.getTransfer(id);
      if (ownsRecord(stored)) {
        await store.putTransfer({
          ...stored,
          localState: failure?.code === 'transfer_expired' ? 'expired' : 'pending',
          uploadPhase: null,
          uploadRetryable: stored.userPaused !== true && !exhausted && (deferred || byDeadline),
          nextAttemptAt: byDeadline ? now() + 1000 : stored.nextAttemptAt ?? null,
          lastError: deferred ? (lastRetryCode ?? stored.lastError ?? null) : (failure?.code ?? 'transfer_interrupted'),
        });
      }
    } catch {
      // The run's own failure is the one to report.
    }
    throw failure;
  } finally {
    clock.clearTimeout(deadlineTimer);
    signal?.removeEventListener('abort', onCallerAbort);
  }
}

// --- listing, download, controls, dedup ----------------------------------------

export async function listServerTransfers({ config, fetchImpl, kind, signal, clock = systemClock } = {}) {
  if (isSet(kind) && kind !== 'transfer' && kind !== 'recording') throw invalid();
  const client = TransferClient({ config, fetchImpl, clock });
  const items = [];
  const seen = new Set();
  let after = null;
  for (;;) {
    let query = `?limit=${LIST_LIMIT}`;
    if (isSet(kind)) query += `&kind=${kind}`;
    if (after !== null) query += `&after=${after}`;
    const page = await client.request('GET', query, undefined, { signal });
    if (!isPlainObject(page) || !Array.isArray(page.items) || page.items.length > LIST_LIMIT) {
      throw fail(CLIENT_TEXTS.list, 'invalid_transfer_response');
    }
    const presence = normalizeProcessorPresence(page.processorPresence);
    const serverTime = Number.isFinite(page.serverTime) ? page.serverTime : null;
    for (const item of page.items) {
      const opened = await openItem(item, client.vaultKey);
      if (opened.kind === 'recording' && presence) opened.processorPresence = { ...presence };
      opened.observedServerTime = serverTime;
      opened.observedAt = clock.now();
      items.push(opened);
    }
    if (!isSet(page.nextAfter)) return items;
    if (!isTransferId(page.nextAfter) || seen.has(page.nextAfter) || seen.size >= MAX_PAGE_MARKS) {
      throw fail(CLIENT_TEXTS.listPages, 'invalid_transfer_response');
    }
    seen.add(page.nextAfter);
    after = page.nextAfter;
  }
}

export async function downloadTransfer({
  id, config, writeChunk, fetchImpl, onProgress, signal, cache, clock = systemClock,
} = {}) {
  assertTransferId(id);
  const client = TransferClient({ config, fetchImpl, clock });
  const answer = await client.request('GET', `/${id}`, undefined, { signal });
  const item = await openItem(answer?.item, client.vaultKey);
  if (item.id !== id || item.status !== 'ready') throw fail(CLIENT_TEXTS.notReady, 'transfer_not_ready');
  const total = item.byteLength;
  let committed = 0;
  const report = (extra) => onProgress?.({ id, phase: 'downloading', loaded: committed, total, committed, ...extra });
  report({});
  for (let index = 0; index < item.chunkCount; index += 1) {
    if (signal?.aborted) throw interrupted();
    const plainLength = chunkPlainLength(item, index);
    const cachedBytes = cache ? asBytes(await cache.getChunk(item, index)) : null;
    const bytes = cachedBytes ?? await client.request('GET', `/${id}/chunks/${index}`, undefined, {
      signal,
      binary: true,
      expectedBytes: plainLength + CHUNK_OVERHEAD,
      onProgress: (received) => onProgress?.({
        id, phase: 'downloading', committed, total,
        loaded: committed + Math.min(Math.max(0, received - CHUNK_OVERHEAD), plainLength),
      }),
    });
    let plaintext;
    try {
      plaintext = await decryptChunk(item, index, bytes, client.vaultKey);
    } catch (error) {
      if (cachedBytes) await cache.removeChunk(item, index);
      throw error;
    }
    if (!cachedBytes && cache) await cache.putChunk(item, index, bytes);
    await writeChunk(plaintext, index);
    committed += plaintext.length;
    report(cachedBytes ? { cached: true } : {});
  }
  if (committed !== total) throw fail(CLIENT_TEXTS.incomplete, 'transfer_incomplete');
  if (signal?.aborted) throw interrupted();
  return item;
}

const CONTROL_ACTIONS = ['retry', 'cancel', 'delete'];

export async function controlProcessing({
  item, action, requestId, config, fetchImpl, signal, clock = systemClock,
} = {}) {
  if (!isTransferId(item?.id) || !isTransferId(requestId)) throw fail('文件编号无效', 'invalid_transfer_id');
  const allowedStatus = item.status === 'ready' || (action === 'delete' && item.status === 'uploading');
  if (item.kind !== 'recording' || item.processingVersion !== 2 || !allowedStatus) {
    throw fail(CLIENT_TEXTS.controls, 'recording_controls_unavailable');
  }
  if (!CONTROL_ACTIONS.includes(action) || !isWhole(item.controlRevision)) throw invalid();
  const client = TransferClient({ config, fetchImpl, clock });
  const answer = await client.request('POST', `/${item.id}/processing/${action}`, {
    requestId, controlRevision: item.controlRevision,
  }, { signal });
  const next = answer?.item;
  if (!isPlainObject(next) || next.id !== item.id || next.kind !== 'recording') {
    throw fail(CLIENT_TEXTS.controlReceipt, 'invalid_transfer_response');
  }
  const observed = { observedServerTime: Number.isFinite(answer.serverTime) ? answer.serverTime : null, observedAt: clock.now() };
  if (next.status === 'deleted') {
    if (action !== 'delete' || next.controlState !== 'deleted') throw fail(CLIENT_TEXTS.deleteReceipt, 'invalid_transfer_response');
    return { ...item, ...normalizeProcessing(next), status: 'deleted', ...observed };
  }
  const opened = await openItem(next, client.vaultKey);
  if (opened.encryptedMetadata !== item.encryptedMetadata) throw fail(CLIENT_TEXTS.controlChanged, 'invalid_transfer_response');
  return { ...opened, ...observed };
}

const DEDUP_UNSUPPORTED = [400, 404, 405, 503];

export async function lookupRecordingDuplicate({
  dedupToken, config, fetchImpl, signal, requestImpl, clock = systemClock,
} = {}) {
  if (typeof dedupToken !== 'string') throw fail('录音去重信息无效', 'invalid_recording_dedup_token');
  assertDedupToken('recording', dedupToken);
  const request = requestImpl ?? TransferClient({ config, fetchImpl, clock }).request;
  const unavailable = () => fail(CLIENT_TEXTS.dedupLookup, 'recording_dedup_unavailable', 503);
  let answer;
  try {
    answer = await request('POST', '/recording-dedup/lookup', { dedupToken }, { signal });
  } catch (error) {
    if (error instanceof TransferError && DEDUP_UNSUPPORTED.includes(error.status)) throw unavailable();
    throw error;
  }
  if (!isPlainObject(answer) || answer.dedupVersion !== 1 || !Object.hasOwn(answer, 'receipt')) throw unavailable();
  return answer.receipt === null ? null : validateDuplicateReceipt(answer.receipt);
}
