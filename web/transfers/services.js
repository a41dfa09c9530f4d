// Small services the transfer station composes: when the server's list is
// fetched again (`TransferListPoller`), carrying a deletion through stopping,
// server confirmation and local cleanup across restarts
// (`TransferDeleteWorkflow`), removing local data of transfers the server
// reports expired (`ExpiryCleanup`), keyed jobs with bounded concurrency
// (`TaskQueue`), save dialogs only for downloads the user asked to save
// (`SaveTokenRegistry`), imports and drop tickets of an old sync scope
// (`ScopeGuard`), and holding back list renders while a button is pressed
// (`RenderDeferral`).
//
// The user may switch the sync configuration at any awaited step, so each
// service re-reads its record and re-checks the scope after every one.

import { systemClock } from '../lib/clock.js';
import { isPlainObject, isSet } from '../lib/values.js';
import {
  TransferError,
  isTransferId,
  isUnsubmitted,
  openItem,
  transferDestination,
  transferVaultId,
} from './protocol.js';
import { TransferClient, controlProcessing } from './transfer-client.js';

const fail = (message, code) => new TransferError(message, code);

// --- poll intervals -------------------------------------------------------------

export const POLL_INTERVALS = Object.freeze({
  active: 4_000,
  working: 15_000,
  waiting: 60_000,
  idle: 300_000,
  closed: 900_000,
  budget: 900_000,
  coalesce: 1_000,
});

const MINUTE = 60_000;

export function TransferListPoller({ now = () => Date.now() } = {}) {
  let lastBegunAt = null;
  let lastSettledAt = null;
  let activityAt = now();
  let changeAt = activityAt;
  let failures = 0;
  let immediate = true;
  let generation = 0;
  let attempt = 0;
  let lastSeen = activityAt;

  // Every call reads the clock first; a clock set back starts afresh.
  function read() {
    const time = now();
    if (time < lastSeen) restart(time);
    lastSeen = time;
    return time;
  }

  function restart(time) {
    generation += 1;
    lastBegunAt = null;
    lastSettledAt = null;
    failures = 0;
    immediate = true;
    activityAt = time;
    changeAt = time;
  }

  function intervalAt(time, { open, work }) {
    if (failures > 0) return Math.min(POLL_INTERVALS.closed, 4_000 * 2 ** Math.min(failures - 1, 8));
    if (!open && work === 'idle') return POLL_INTERVALS.closed;
    const quiet = time - Math.max(activityAt, changeAt);
    let byQuiet;
    if (quiet < MINUTE) byQuiet = POLL_INTERVALS.active;
    else if (quiet < 3 * MINUTE) byQuiet = POLL_INTERVALS.working;
    else if (quiet < 10 * MINUTE) byQuiet = POLL_INTERVALS.waiting;
    else byQuiet = POLL_INTERVALS.idle;
    let byWork;
    if (work === 'working') byWork = POLL_INTERVALS.working;
    else if (work === 'waiting') byWork = POLL_INTERVALS.waiting;
    else if (open) byWork = POLL_INTERVALS.idle;
    else byWork = POLL_INTERVALS.closed;
    return Math.min(byQuiet, byWork);
  }

  return {
    interval(state = {}) {
      return intervalAt(read(), state);
    },
    due({ visible, online, open, work } = {}) {
      const time = read();
      if (!visible || !online) return false;
      if (lastBegunAt !== null && time - lastBegunAt < POLL_INTERVALS.coalesce) return false;
      if (immediate || lastSettledAt === null) return true;
      return time - lastSettledAt >= intervalAt(time, { open, work });
    },
    activity() {
      activityAt = read();
    },
    wake() {
      activityAt = read();
      failures = 0;
      immediate = true;
    },
    reset() {
      const time = read();
      restart(time);
    },
    begin() {
      lastBegunAt = read();
      immediate = false;
      attempt += 1;
      return { generation, attempt };
    },
    settle(token, { changed = false, failed = false } = {}) {
      const time = read();
      if (!token || token.generation !== generation || token.attempt !== attempt) return false;
      lastSettledAt = time;
      if (failed) {
        failures += 1;
      } else {
        failures = 0;
        if (changed) changeAt = time;
      }
      return true;
    },
    get failures() {
      return failures;
    },
  };
}

const WAITING_PHASES = ['waiting_retry', 'queued', 'cancel_requested'];

export function workLevel(records, { localBusy = false } = {}) {
  if (localBusy) return 'working';
  let level = 'idle';
  for (const record of records ?? []) {
    if (!isPlainObject(record) || record.localDeleteRequested === true
        || record.status === 'deleted' || record.status === 'expired') continue;
    if (record.kind === 'transfer' || record.kind === undefined) {
      if (record.status === 'uploading' && record.userPaused !== true) return 'working';
      continue;
    }
    if (record.kind !== 'recording' || record.status !== 'ready') continue;
    if (record.processingStatus === 'completed' || record.processingStatus === 'failed') continue;
    if (record.controlState === 'cancelled' || record.controlState === 'deleted') continue;
    const hostOffline = record.processorPresence?.state === 'offline';
    const processing = record.processingStatus === 'processing' && !hostOffline
      && !WAITING_PHASES.includes(record.phase) && record.controlState !== 'cancel_requested';
    if (processing) return 'working';
    level = 'waiting';
  }
  return level;
}

const SIGNATURE_KEYS = [
  'id', 'kind', 'status', 'completedAt', 'endedAt', 'expiresAt', 'keep', 'processingStatus', 'phase', 'progress',
  'progressCompleted', 'progressTotal', 'updatedAt', 'nextRetryAt', 'errorCode', 'noteId', 'noteOpId',
  'controlRevision', 'controlState', 'cancelRequested', 'deleteRequested', 'cancelledAt',
];

export function listSignature(items) {
  const rows = [...(items ?? [])]
    .filter(isPlainObject)
    .sort((a, b) => (String(a.id) < String(b.id) ? -1 : String(a.id) > String(b.id) ? 1 : 0))
    .map((item) => [...SIGNATURE_KEYS.map((key) => item[key] ?? null), item.processorPresence?.state ?? null]);
  return JSON.stringify(rows);
}

// --- record helpers ---------------------------------------------------------------

export function recordsEqual(a, b) {
  if (!isSet(a) && !isSet(b)) return true;
  if (!isSet(a) || !isSet(b)) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((value, index) => recordsEqual(value, b[index]));
  }
  if (typeof a === 'object' && typeof b === 'object') {
    const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
    for (const key of keys) if (!recordsEqual(a[key], b[key])) return false;
    return true;
  }
  return Object.is(a, b) || a === b;
}

const OBSERVED_KEYS = ['observedAt', 'observedServerTime'];
const OFFSET_TOLERANCE_MS = 1_000;
const nonNegative = (value) => Number.isSafeInteger(value) && value >= 0;

export function recordChanged(stored, patch) {
  if (!isPlainObject(stored)) return true;
  for (const [key, value] of Object.entries(patch ?? {})) {
    if (!OBSERVED_KEYS.includes(key) && !recordsEqual(stored[key], value)) return true;
  }
  const given = OBSERVED_KEYS.filter((key) => Object.hasOwn(patch ?? {}, key));
  if (given.length === 0) return false;
  const values = [stored.observedAt, stored.observedServerTime, patch.observedAt, patch.observedServerTime];
  if (values.every(nonNegative)) {
    const before = stored.observedServerTime - stored.observedAt;
    const after = patch.observedServerTime - patch.observedAt;
    return Math.abs(before - after) > OFFSET_TOLERANCE_MS;
  }
  return given.some((key) => !recordsEqual(stored[key], patch[key]));
}

export function limitList(items, { limit = 80, retainIds } = {}) {
  const list = Array.isArray(items) ? items : [];
  const retain = retainIds instanceof Set ? retainIds : new Set(retainIds ?? []);
  const shown = [];
  for (let index = 0; index < list.length; index += 1) {
    if (index < limit || retain.has(list[index]?.id)) shown.push(list[index]);
  }
  return { items: shown, remaining: list.length - shown.length };
}

// --- scope of records --------------------------------------------------------------

export const SERVICE_TEXTS = Object.freeze({
  deleteScope: '这份材料属于原同步空间。请回到原空间后继续删除，未改动原文件。',
  deleteInvalid: '此材料不能通过这个入口删除。',
  identity: '云端材料与本机原任务不一致，未删除。',
  descriptorMissing: '原任务的云端身份尚未确认，已停止上传并保留本机副本，请稍后重试删除。',
  dedupReceipt: '录音去重回执无法确认，原材料保留。',
  createReceipt: '云端初始化回执不一致，原材料保留。',
  controlsUnavailable: '云端尚不支持安全删除录音，上传已停止，原材料保留。',
  invalidId: '文件编号无效',
  expiryOwner: '下载归属暂未确认，缓存保留',
  expiryScope: '同步空间已切换，清理已暂停',
  expiryPending: '下载缓存尚未完成安全清理',
  guardScope: '同步空间已切换，请在当前空间重新选择或拖入文件',
});

// The destination and vault id of a complete configuration, or null.
export async function scopeOfConfig(config) {
  if (!isPlainObject(config)) return null;
  const { serverUrl, serverToken, vaultKey } = config;
  if (![serverUrl, serverToken, vaultKey].every((value) => typeof value === 'string' && value !== '')) return null;
  try {
    return { destination: transferDestination(serverUrl), vaultId: await transferVaultId(vaultKey) };
  } catch {
    return null;
  }
}

export function hasScope(record) {
  return isSet(record?.vaultId) || isSet(record?.destination) || isSet(record?.encryptedMetadata)
    || record?.remoteInitializationAttempted === true;
}

const isGone = (error) => error instanceof TransferError && error.status === 410 && error.code === 'transfer_expired';
const isMissing = (error) => error instanceof TransferError && error.status === 404;

// --- deletion ------------------------------------------------------------------------

const DELETE_RETRY_MS = 4_000;
const FAILURE_DELAYS_MS = [5_000, 30_000];
const MAX_ATTEMPTS = 3;
const DELETE_CODE = /^(recording|transfer|native|upload|download)_[a-z0-9_]{1,65}$/;
const EXPIRY_CODE = /^(transfer|native|download|expiry)_[a-z0-9_]{1,60}$/;
const GONE = Symbol('gone');

const deletePending = (record) => record?.localDeleteRequested === true && record.localDeleteState !== 'complete';

export function TransferDeleteWorkflow({
  store,
  getConfig,
  assertScope = async () => {},
  stop = async () => ({ transportStopped: true }),
  cleanup = async () => {},
  fetchImpl,
  now = () => Date.now(),
  uuid = () => crypto.randomUUID(),
  onChange = () => {},
  isOnline = () => true,
  kinds = ['transfer', 'recording'],
  clock = systemClock,
}) {
  const running = new Map();
  const identityCode = (record) => (record.kind === 'recording'
    ? 'recording_delete_identity_mismatch' : 'transfer_delete_identity_mismatch');

  async function checkScope(record, config) {
    if (hasScope(record)) {
      const scope = await scopeOfConfig(config);
      if (scope === null || record.vaultId !== scope.vaultId || record.destination !== scope.destination) {
        throw fail(SERVICE_TEXTS.deleteScope, 'transfer_scope_changed');
      }
    }
    await assertScope(config);
  }

  async function mark(id, patch) {
    await store.patchTransfer(id, {
      ...patch, localDeleteRequested: true, localState: 'cancelled', submitRequested: false, userPaused: true,
    });
    onChange(id);
  }

  function checkKind(record) {
    if (!kinds.includes(record?.kind)) throw fail(SERVICE_TEXTS.deleteInvalid, 'recording_delete_invalid');
  }

  // The server's item of the record, checked against it; GONE when deleted.
  async function lookup(client, record, config) {
    let answer;
    try {
      answer = await client.request('GET', `/${record.id}`);
    } catch (error) {
      if (isGone(error)) return GONE;
      throw error;
    }
    await checkScope(record, config);
    return openChecked(answer?.item, record, client, SERVICE_TEXTS.identity);
  }

  async function openChecked(raw, record, client, text) {
    if (GONE_STATUSES.includes(raw?.status)) return GONE;
    let item;
    try {
      item = await openItem(raw, client.vaultKey);
    } catch {
      throw fail(text, identityCode(record));
    }
    if (!isSet(record.encryptedMetadata) || item.id !== record.id || item.kind !== record.kind
        || item.encryptedMetadata !== record.encryptedMetadata) {
      throw fail(text, identityCode(record));
    }
    return item;
  }

  // Creates the descriptor again to learn the server's identity of a record
  // the server does not list.
  async function recreate(client, record, config) {
    if (!isSet(record.encryptedMetadata)) throw fail(SERVICE_TEXTS.descriptorMissing, 'transfer_delete_descriptor_missing');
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
    let created;
    try {
      created = await client.request('POST', '', body);
    } catch (error) {
      if (isGone(error)) return { item: GONE };
      throw error;
    }
    await checkScope(record, config);
    if (created?.duplicate === true) {
      const receiptId = created.receipt?.id;
      if (record.kind !== 'recording' || !isSet(record.dedupToken) || created.dedupVersion !== 1
          || !isTransferId(receiptId) || receiptId === record.id) {
        throw fail(SERVICE_TEXTS.dedupReceipt, identityCode(record));
      }
      return { item: GONE, canonicalId: receiptId };
    }
    return { item: await openChecked(created?.item, record, client, SERVICE_TEXTS.createReceipt) };
  }

  // Asks the server to delete; true when it confirmed the item is gone.
  async function serverDelete(client, record, item, config) {
    if (record.kind === 'transfer') {
      await mark(record.id, { localDeleteState: 'requesting_server' });
      try {
        await client.request('DELETE', `/${record.id}`);
      } catch (error) {
        if (!isGone(error)) throw error;
        return true;
      }
      return (await lookup(client, record, config)) === GONE;
    }
    if (item.processingVersion !== 2) throw fail(SERVICE_TEXTS.controlsUnavailable, 'recording_controls_unavailable');
    if (item.deleteRequested !== true) {
      const stored = record.localDeleteRequest;
      const request = isPlainObject(stored) && stored.controlRevision === item.controlRevision
        && typeof stored.requestId === 'string'
        ? stored : { requestId: uuid(), controlRevision: item.controlRevision };
      await mark(record.id, { localDeleteState: 'requesting_server', localDeleteRequest: request });
      try {
        await controlProcessing({
          item, action: 'delete', requestId: request.requestId, config, fetchImpl, clock,
        });
      } catch (error) {
        if (!isGone(error)) throw error;
        return true;
      }
    }
    return (await lookup(client, record, config)) === GONE;
  }

  async function runOnce(id, force) {
    let record = await store.getTransfer(id);
    if (isPlainObject(record)) checkKind(record);
    if (!deletePending(record)) return { complete: record?.localDeleteState === 'complete' };
    if (!force) {
      const attempts = Number.isSafeInteger(record.localDeleteAttempts) ? record.localDeleteAttempts : 0;
      if (attempts >= MAX_ATTEMPTS || (Number.isFinite(record.localDeleteNextAt) && record.localDeleteNextAt > now())) {
        return { deferred: true };
      }
    } else {
      await mark(id, { localDeleteAttempts: 0, localDeleteLastError: null, localDeleteNextAt: null });
    }
    try {
      const config = await getConfig();
      await checkScope(record, config);
      await mark(id, { localDeleteState: 'stopping' });
      const stopped = await stop(record, config);
      const transportStopped = stopped?.transportStopped !== false;
      record = await store.getTransfer(id);
      if (!deletePending(record)) return { complete: record?.localDeleteState === 'complete' };
      await checkScope(record, config);
      const localOnly = isUnsubmitted(record);
      if (!localOnly && !isOnline()) {
        await mark(id, { localDeleteState: transportStopped ? 'waiting_network' : 'stopping', localDeleteNextAt: now() + DELETE_RETRY_MS });
        return { pending: true, waitingNetwork: true, transportStopped };
      }
      let serverDone = true;
      let canonicalId = null;
      if (!localOnly) {
        const client = TransferClient({ config, fetchImpl, clock });
        let item;
        try {
          item = await lookup(client, record, config);
        } catch (error) {
          if (!isMissing(error)) throw error;
          ({ item, canonicalId = null } = await recreate(client, record, config));
        }
        if (item !== GONE) serverDone = await serverDelete(client, record, item, config);
      }
      if (!serverDone || !transportStopped) {
        await mark(id, { localDeleteState: transportStopped ? 'waiting_server' : 'stopping', localDeleteNextAt: now() + DELETE_RETRY_MS });
        return { pending: true, waitingServer: true, transportStopped };
      }
      await checkScope(record, config);
      await mark(id, { localDeleteState: 'cleaning' });
      const fresh = await store.getTransfer(id);
      await cleanup(fresh ?? record, config);
      await checkScope(fresh ?? record, config);
      const canonicalSkipped = canonicalId !== null;
      await mark(id, {
        status: 'deleted',
        localDeleteState: 'complete',
        localCleanedAt: now(),
        localDeleteNextAt: null,
        localDeleteLastError: null,
        sourceRecordingId: null,
        sourceNativeHandle: null,
        downloadPendingHandle: null,
        downloadOutputHandle: null,
        downloadChunks: [],
        downloadState: 'cancelled',
        ...(canonicalSkipped ? { localDeleteCanonicalSkipped: true, canonicalId } : {}),
      });
      return { complete: true, canonicalSkipped };
    } catch (error) {
      const current = await store.getTransfer(id).catch(() => null);
      if (deletePending(current)) {
        const attempts = (Number.isSafeInteger(current.localDeleteAttempts) ? current.localDeleteAttempts : 0) + 1;
        const delay = FAILURE_DELAYS_MS[attempts - 1];
        const code = typeof error?.code === 'string' && DELETE_CODE.test(error.code) ? error.code : 'transfer_delete_unconfirmed';
        await mark(id, {
          localDeleteState: 'blocked',
          localDeleteAttempts: attempts,
          localDeleteNextAt: delay === undefined ? null : now() + delay,
          localDeleteLastError: code,
        }).catch(() => {});
      }
      throw error;
    }
  }

  function resume(id, { force = false } = {}) {
    if (running.has(id)) return running.get(id);
    const run = runOnce(id, force).finally(() => running.delete(id));
    running.set(id, run);
    return run;
  }

  return {
    async request(record) {
      const id = record?.id;
      if (!isTransferId(id)) throw fail(SERVICE_TEXTS.invalidId, 'invalid_transfer_id');
      const stored = await store.getTransfer(id);
      const subject = stored ?? record;
      checkKind(subject);
      await checkScope(subject, await getConfig());
      if (subject.localDeleteRequested !== true) {
        const patch = {
          localDeleteRequested: true,
          localDeleteState: 'stopping',
          localDeleteOriginalState: subject.localState ?? null,
          localDeleteAttempts: 0,
          localDeleteRequestedAt: now(),
          localState: 'cancelled',
          userPaused: true,
          submitRequested: false,
        };
        if (stored) await store.patchTransfer(id, patch);
        else await store.putTransfer({ ...record, ...patch });
        onChange(id);
      }
      return resume(id, { force: true });
    },
    resume,
    has: (id) => running.has(id),
    get size() {
      return running.size;
    },
    async resumeDue() {
      const records = await store.listTransfers();
      for (const record of records) {
        if (!kinds.includes(record?.kind) || !deletePending(record) || running.has(record.id)) continue;
        const attempts = Number.isSafeInteger(record.localDeleteAttempts) ? record.localDeleteAttempts : 0;
        if (attempts >= MAX_ATTEMPTS) continue;
        if (Number.isFinite(record.localDeleteNextAt) && record.localDeleteNextAt > now()) continue;
        resume(record.id).catch(() => {});
      }
    },
  };
}

// --- expiry ---------------------------------------------------------------------------

const EXPIRY_STATES = ['uploaded', 'expired', 'duplicate'];
const GONE_STATUSES = ['expired', 'deleted'];

export function holdsDownloadCache(record, forExpiry = false) {
  if (isSet(record?.downloadOutputHandle) || isSet(record?.downloadPendingHandle)) return true;
  if (Array.isArray(record?.downloadChunks) && record.downloadChunks.length > 0) return true;
  return forExpiry && isSet(record?.downloadState) && !['saved', 'cancelled'].includes(record.downloadState);
}

const cleanupPending = (record) => record?.expiryCleanupState === 'pending' || record?.expiryCleanupState === 'blocked';

export function ExpiryCleanup({
  store,
  downloadManager = null,
  assertScope = async () => {},
  stopBrowserDownload = async () => {},
  discardRecording = async () => {},
  discardSource = async () => {},
  forgetSource = () => {},
  fetchImpl,
  now = () => Date.now(),
  clock = systemClock,
}) {
  const serverId = (record) => record.canonicalId ?? record.id;

  async function cleanOne(record, config, scope) {
    const id = record.id;
    const inScope = (value) => value?.vaultId === scope.vaultId && value?.destination === scope.destination;
    await assertScope(config);
    const current = await store.getTransfer(id);
    if (!inScope(current) || serverId(current) !== serverId(record)) return 'skipped';
    const attempts = (Number.isSafeInteger(current.expiryCleanupAttempts) ? current.expiryCleanupAttempts : 0) + 1;
    await store.patchTransfer(id, {
      expiryCleanupState: 'pending',
      expiryCleanupAttempts: attempts,
      expiryCleanupNextAttemptAt: now() + (attempts === 1 ? 5_000 : 30_000),
      expiryCleanupLastError: null,
    });
    try {
      await assertScope(config);
      await stopBrowserDownload(id);
      await assertScope(config);
      if (downloadManager) {
        if (isSet(current.encryptedMetadata) && Array.isArray(current.metadata?.chunkHashes)) {
          await downloadManager.cancel(id, config);
        } else if (holdsDownloadCache(current, true)) {
          throw fail(SERVICE_TEXTS.expiryOwner, 'expiry_download_scope_invalid');
        }
      } else {
        const cache = await store.downloadCache(config);
        await cache.clear(current);
      }
      await assertScope(config);
      const after = await store.getTransfer(id);
      if (!inScope(after)) throw fail(SERVICE_TEXTS.expiryScope, 'transfer_scope_changed');
      if (downloadManager && (isSet(after.downloadOutputHandle) || isSet(after.downloadPendingHandle))) {
        throw fail(SERVICE_TEXTS.expiryPending, 'expiry_download_cleanup_pending');
      }
      await store.deleteTransferChunks(id);
      await assertScope(config);
      if (isSet(after.sourceRecordingId)) await discardRecording(after.sourceRecordingId);
      else if (isSet(after.sourceNativeHandle)) await discardSource(after.sourceNativeHandle);
      await assertScope(config);
      await store.patchTransfer(id, {
        localState: 'expired',
        status: 'expired',
        sourceNativeHandle: null,
        sourceRecordingId: null,
        localCleanedAt: now(),
        downloadState: 'cancelled',
        downloadChunks: [],
        downloadPendingHandle: null,
        downloadOutputHandle: null,
        downloadLoaded: 0,
        downloadTransferredLoaded: 0,
        downloadLastError: null,
        expiryCleanupState: 'complete',
        expiryCleanupNextAttemptAt: null,
        expiryCleanupLastError: null,
      });
      forgetSource(id);
      return 'cleaned';
    } catch (error) {
      const latest = await store.getTransfer(id).catch(() => null);
      if (inScope(latest)) {
        const delay = attempts === 1 ? 5_000 : attempts === 2 ? 30_000 : null;
        const code = typeof error?.code === 'string' && EXPIRY_CODE.test(error.code) ? error.code : 'expiry_cleanup_failed';
        await store.patchTransfer(id, {
          expiryCleanupState: 'blocked',
          expiryCleanupNextAttemptAt: delay === null ? null : now() + delay,
          expiryCleanupLastError: code,
        }).catch(() => {});
      }
      return 'blocked';
    }
  }

  return {
    async clean(records, config, listedIds) {
      const result = { checked: 0, cleaned: 0, blocked: 0 };
      const scope = await scopeOfConfig(config);
      if (scope === null) return result;
      const listed = listedIds instanceof Set ? listedIds : new Set(listedIds ?? []);
      const client = TransferClient({ config, fetchImpl, clock });
      for (const record of records ?? []) {
        if (!isPlainObject(record) || !EXPIRY_STATES.includes(record.localState)) continue;
        if (record.vaultId !== scope.vaultId || record.destination !== scope.destination) continue;
        if (listed.has(serverId(record))) continue;
        const pending = cleanupPending(record);
        if (isSet(record.localCleanedAt) && !holdsDownloadCache(record) && !pending) continue;
        if (record.localState === 'duplicate' && record.photoCount > 0) continue;
        if (pending) {
          const attempts = Number.isSafeInteger(record.expiryCleanupAttempts) ? record.expiryCleanupAttempts : 0;
          const next = record.expiryCleanupNextAttemptAt;
          if (attempts >= MAX_ATTEMPTS || (Number.isFinite(next) && next > now())) {
            result.blocked += 1;
            continue;
          }
        }
        // The server reports a transfer gone by a 410 or by the item's own
        // status; either way its local copies are due for cleanup.
        try {
          const answer = await client.request('GET', `/${serverId(record)}`);
          if (!GONE_STATUSES.includes(answer?.item?.status)) continue;
        } catch (error) {
          if (!isGone(error)) continue;
        }
        const outcome = await cleanOne(record, config, scope);
        if (outcome === 'skipped') continue;
        result.checked += 1;
        if (outcome === 'cleaned') result.cleaned += 1;
        else result.blocked += 1;
      }
      return result;
    },
  };
}

// --- task queue --------------------------------------------------------------------------

export function TaskQueue({ concurrency = 3, onChange = () => {} } = {}) {
  if (!Number.isInteger(concurrency) || concurrency < 1 || concurrency > 3) {
    throw fail('并发数无效', 'invalid_download_concurrency');
  }
  const entries = new Map();
  let scheduled = false;

  const activeCount = () => [...entries.values()].filter((entry) => entry.state === 'running').length;

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    queueMicrotask(pump);
  }

  function pump() {
    scheduled = false;
    for (const entry of entries.values()) {
      if (activeCount() >= concurrency) break;
      if (entry.state !== 'queued') continue;
      entry.state = 'running';
      onChange();
      const { signal } = entry.controller;
      Promise.resolve()
        .then(() => {
          if (signal.aborted) throw signal.reason;
          return entry.task(signal);
        })
        .then(
          (value) => finish(entry, () => entry.resolve(value)),
          (error) => finish(entry, () => entry.reject(error)),
        );
    }
  }

  function finish(entry, settle) {
    if (entries.get(entry.id) === entry) entries.delete(entry.id);
    onChange();
    pump();
    settle();
  }

  return {
    run(id, task) {
      const existing = entries.get(id);
      if (existing) return existing.promise;
      const entry = { id, task, state: 'queued', controller: new AbortController() };
      entry.promise = new Promise((resolve, reject) => {
        entry.resolve = resolve;
        entry.reject = reject;
      });
      entries.set(id, entry);
      onChange();
      schedule();
      return entry.promise;
    },
    async stop(id, reason) {
      const entry = entries.get(id);
      if (!entry) return;
      entry.controller.abort(reason);
      if (entry.state === 'queued') {
        entries.delete(id);
        entry.promise.catch(() => {});
        entry.reject(entry.controller.signal.reason);
        onChange();
      }
      await entry.promise.catch(() => {});
    },
    async stopAll(reason) {
      await Promise.all([...entries.keys()].map((id) => this.stop(id, reason)));
    },
    has: (id) => entries.has(id),
    state: (id) => entries.get(id)?.state ?? null,
    get size() {
      return entries.size;
    },
    get active() {
      return activeCount();
    },
    ids: () => [...entries.keys()],
  };
}

// --- save tokens -----------------------------------------------------------------------------

export function SaveTokenRegistry({ canSave = () => true } = {}) {
  const tokens = new Map();
  const saving = new Map();
  let counter = 0;

  return {
    request(id) {
      counter += 1;
      const token = `save-${counter}`;
      tokens.set(id, token);
      return token;
    },
    has: (id) => tokens.has(id),
    current: (id, token) => tokens.get(id) === token,
    isSaving: (id) => saving.has(id),
    revoke(id) {
      tokens.delete(id);
    },
    clear() {
      tokens.clear();
    },
    suspend() {
      if (saving.size === 0) tokens.clear();
    },
    save(id, action) {
      if (saving.has(id)) return saving.get(id);
      const token = tokens.get(id);
      if (token === undefined) return Promise.resolve({ attempted: false, saved: false });
      const allowed = () => tokens.get(id) === token && canSave();
      if (!allowed()) return Promise.resolve({ attempted: false, saved: false });
      let attempted = false;
      let failed = false;
      const shouldExport = () => {
        if (!allowed()) return false;
        attempted = true;
        return true;
      };
      const run = (async () => {
        try {
          const saved = Boolean(await action(shouldExport));
          return { attempted, saved };
        } catch (error) {
          failed = true;
          throw error;
        } finally {
          saving.delete(id);
          if ((attempted || failed) && tokens.get(id) === token) tokens.delete(id);
        }
      })();
      saving.set(id, run);
      return run;
    },
    get savingCount() {
      return saving.size;
    },
  };
}

// --- scope guard ------------------------------------------------------------------------------

export function ScopeGuard({ now = () => Date.now(), monotonicNow = () => performance.now() } = {}) {
  const startWall = now();
  const startMono = monotonicNow();
  let generation = 0;
  let floor = startWall;

  return {
    capture: () => generation,
    invalidate() {
      generation += 1;
      floor = Math.max(floor, now(), startWall + (monotonicNow() - startMono));
    },
    assert(captured) {
      if (captured !== generation) throw fail(SERVICE_TEXTS.guardScope, 'transfer_scope_changed');
    },
    acceptsTicket(ticket) {
      const createdAt = ticket?.createdAt;
      return Number.isSafeInteger(createdAt) && createdAt > floor && createdAt <= now();
    },
    get generation() {
      return generation;
    },
  };
}

// --- render deferral --------------------------------------------------------------------------

const PRESS_HOLD_MS = 2_000;

export function RenderDeferral({
  render, setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (handle) => clearTimeout(handle),
}) {
  let pointer = null;
  let owed = false;
  let holdTimer = null;
  let endTimer = null;

  function release() {
    if (holdTimer !== null) clearTimer(holdTimer);
    if (endTimer !== null) clearTimer(endTimer);
    holdTimer = null;
    endTimer = null;
    pointer = null;
    if (owed) {
      owed = false;
      render();
    }
  }

  return {
    begin(pointerId) {
      if (holdTimer !== null) clearTimer(holdTimer);
      pointer = pointerId;
      holdTimer = setTimer(release, PRESS_HOLD_MS);
    },
    defer() {
      if (pointer === null) return false;
      owed = true;
      return true;
    },
    end(pointerId) {
      if (pointer === null || pointerId !== pointer) return;
      if (endTimer !== null) clearTimer(endTimer);
      endTimer = setTimer(release, 0);
    },
    release,
  };
}
