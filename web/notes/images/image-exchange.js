// The exchange of image envelopes with the sync server's
// `/api/attachments/<id>`: the upload that runs before a sync post, the image
// pass that downloads images that local notes reference but the store lacks,
// and the requests under them.
//
// Every function takes an adapter first: the client store's namespace plus
// `fetch`, and optionally `clock` (`now`, `setTimeout`, `clearTimeout`).
// Nothing here deletes a record or an envelope.

import { findAttachmentReferences } from './attachment-refs.js';
import {
  AttachmentError,
  ATTACHMENT_LIMITS,
  base64ToBytes,
  bytesToBase64,
  decryptAttachment,
  encryptAttachment,
  normalizeAttachmentId,
} from './attachments.js';
import { deriveVaultId, normalizeVaultKey } from '../note-crypto.js';
import { systemClock } from '../../lib/clock.js';
import { isSet } from '../../lib/values.js';
import { IMAGE_EXCHANGE_TEXTS, imageSyncFailedText } from '../texts.js';

export { IMAGE_EXCHANGE_TEXTS };

export const IMAGE_EXCHANGE_LIMITS = Object.freeze({
  errorBodyBytes: 4_096,
  requestTimeoutMs: 30_000,
  downloadsPerPass: 8,
  passBudgetMs: 5_000,
  maxRetryDelayMs: 120_000,
});

const LOCAL_HOST = /^(localhost|127\.\d+\.\d+\.\d+|\[::1\])$/i;

function clockOf(adapter) {
  return adapter?.clock ?? systemClock;
}

function timeoutError() {
  return new AttachmentError(IMAGE_EXCHANGE_TEXTS.timeout, 'attachment_timeout');
}

// Ids referenced by the texts, once each, in order of first appearance.
function referencedIds(texts) {
  const ids = new Set();
  for (const text of texts) {
    for (const reference of findAttachmentReferences(typeof text === 'string' ? text : '')) ids.add(reference.id);
  }
  return [...ids];
}

export async function resolveAttachmentTarget(adapter) {
  const [rawUrl, rawToken, rawKey] = await Promise.all([
    adapter.getMeta('serverUrl', ''),
    adapter.getMeta('serverToken', ''),
    adapter.getMeta('vaultKey', ''),
  ]);
  const serverUrl = String(rawUrl ?? '').trim().replace(/\/+$/, '');
  // The key is checked before the address is looked at.
  const vaultKey = normalizeVaultKey(rawKey ?? '');
  let url;
  try {
    url = new URL(serverUrl);
  } catch {
    throw new AttachmentError(IMAGE_EXCHANGE_TEXTS.notConfigured, 'attachment_sync_not_configured');
  }
  const local = LOCAL_HOST.test(url.hostname);
  if (url.username || url.password || !(url.protocol === 'https:' || (url.protocol === 'http:' && local))) {
    throw new AttachmentError(IMAGE_EXCHANGE_TEXTS.insecure, 'insecure_attachment_url');
  }
  const vaultId = await deriveVaultId(vaultKey);
  return {
    serverUrl,
    serverToken: rawToken ?? '',
    vaultKey,
    vaultId,
    target: `${serverUrl}|${vaultId}`,
  };
}

// Settles with the work's outcome, or fails with a time-out as soon as the
// signal fires, whether or not the work itself notices the abort.
function raceSignal(work, signal) {
  if (signal.aborted) {
    Promise.resolve(work).catch(() => {});
    return Promise.reject(timeoutError());
  }
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(timeoutError());
    signal.addEventListener('abort', onAbort, { once: true });
    Promise.resolve(work).then(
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

function cancelBody(response) {
  try {
    response?.body?.cancel?.().catch(() => {});
  } catch {
    // A locked or finished body has nothing left to cancel.
  }
}

// One request to `/api/attachments/<id>`; the 30 s cover the handler too, so
// a body that trickles in is cut off with the rest.
export async function attachmentRequest(adapter, target, id, options = {}, handler = async () => null) {
  const clock = clockOf(adapter);
  const controller = new AbortController();
  const { signal } = controller;
  const timer = clock.setTimeout(() => controller.abort(), IMAGE_EXCHANGE_LIMITS.requestTimeoutMs);
  try {
    const fetching = Promise.resolve().then(() => adapter.fetch(
      `${target.serverUrl}/api/attachments/${encodeURIComponent(id)}`,
      {
        ...options,
        headers: {
          Authorization: `Bearer ${target.serverToken}`,
          'X-Orvane-Vault': target.vaultId,
          ...(options.headers ?? {}),
        },
        signal,
        credentials: 'omit',
        cache: 'no-store',
        redirect: 'error',
      },
    ));
    // A reply that arrives after the abort is never read.
    fetching.then((late) => {
      if (signal.aborted) cancelBody(late);
    }, () => {});
    const response = await raceSignal(fetching, signal);
    if (signal.aborted) {
      cancelBody(response);
      throw timeoutError();
    }
    const result = await raceSignal(handler(response, signal), signal);
    if (signal.aborted) throw timeoutError();
    return result;
  } catch (error) {
    if (signal.aborted || error?.name === 'AbortError' || error?.name === 'TimeoutError') throw timeoutError();
    throw error;
  } finally {
    clock.clearTimeout(timer);
  }
}

function tooLarge(response) {
  cancelBody(response);
  return new AttachmentError(IMAGE_EXCHANGE_TEXTS.downloadTooLarge, 'image_too_large');
}

export async function readLimitedBody(response, signal, limit = ATTACHMENT_LIMITS.maxEnvelopeBytes, allowEmpty = false) {
  const declared = response.headers?.get?.('content-length');
  if (declared !== null && declared !== undefined && declared !== '' && Number(declared) > limit) throw tooLarge(response);
  const empty = () => {
    if (allowEmpty) return new Uint8Array(0);
    throw new AttachmentError(IMAGE_EXCHANGE_TEXTS.emptyDownload, 'invalid_attachment_envelope');
  };
  if (!response.body || typeof response.body.getReader !== 'function') return empty();
  const reader = response.body.getReader();
  const chunks = [];
  let total = 0;
  try {
    for (;;) {
      let step;
      try {
        step = await raceSignal(reader.read(), signal);
      } catch (error) {
        if (signal.aborted) reader.cancel().catch(() => {});
        throw error;
      }
      if (step.done) break;
      total += step.value.length;
      if (total > limit) {
        reader.cancel().catch(() => {});
        throw new AttachmentError(IMAGE_EXCHANGE_TEXTS.downloadTooLarge, 'image_too_large');
      }
      chunks.push(step.value);
    }
  } finally {
    try {
      reader.releaseLock();
    } catch {
      // A read still pending after an abort keeps the lock; the stream is cancelled anyway.
    }
  }
  // A successful reply of zero bytes carries no image either.
  if (total === 0) return empty();
  const out = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    out.set(chunk, offset);
    offset += chunk.length;
  }
  return out;
}

function nonEmptyText(value) {
  return typeof value === 'string' && value !== '' ? value : null;
}

export async function attachmentHttpError(response, signal) {
  let reply = null;
  try {
    const bytes = await readLimitedBody(response, signal, IMAGE_EXCHANGE_LIMITS.errorBodyBytes, true);
    const parsed = JSON.parse(new TextDecoder().decode(bytes));
    if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) reply = parsed;
  } catch {
    if (signal.aborted) throw timeoutError();
  }
  const status = response.status;
  const message = nonEmptyText(reply?.error)
    ?? (status === 404 ? IMAGE_EXCHANGE_TEXTS.notOnServer : imageSyncFailedText(status));
  const error = new AttachmentError(message, nonEmptyText(reply?.code) ?? `attachment_http_${status}`);
  // Kept beside the code, which the server may replace with its own.
  error.status = status;
  return error;
}

export async function downloadAttachment(adapter, target, id) {
  const checkedId = normalizeAttachmentId(id);
  const envelope = await attachmentRequest(adapter, target, checkedId, { method: 'GET' }, async (response, signal) => {
    if (!response.ok) throw await attachmentHttpError(response, signal);
    return readLimitedBody(response, signal);
  });
  const record = await decryptAttachment(envelope, checkedId, target.vaultKey);
  record.encryptedEnvelope = bytesToBase64(envelope);
  record.encryptedFor = target.vaultId;
  record.uploadedFor = target.target;
  const current = await resolveAttachmentTarget(adapter);
  if (current.target !== target.target) {
    throw new AttachmentError(IMAGE_EXCHANGE_TEXTS.targetChanged, 'attachment_target_changed');
  }
  await adapter.putAttachment(record);
  return record;
}

async function putEnvelope(adapter, target, record) {
  const body = base64ToBytes(record.encryptedEnvelope);
  await attachmentRequest(adapter, target, record.id, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/octet-stream' },
    body,
  }, async (response, signal) => {
    if (!response.ok) throw await attachmentHttpError(response, signal);
    cancelBody(response);
  });
}

// The sync pass's `beforeSendOperations`: every image that the operations
// reference is on the server for this vault before their texts are posted.
export async function uploadReferencedAttachments(adapter, operations) {
  const list = operations === undefined ? await adapter.getOutboxOperations() : operations;
  const ids = referencedIds((list ?? []).map((operation) => operation?.body));
  if (ids.length === 0) return { uploaded: 0 };
  const target = await resolveAttachmentTarget(adapter);
  let uploaded = 0;
  for (const id of ids) {
    let record = await adapter.getAttachment(id);
    if (!record) {
      try {
        await downloadAttachment(adapter, target, id);
      } catch (error) {
        // An image that neither this device nor the server has would block
        // every pass for good; the notes go on and the image pass reports it.
        if (error instanceof AttachmentError && error.status === 404) continue;
        throw error;
      }
      continue;
    }
    if (record.uploadedFor === target.target) continue;
    if (!record.encryptedEnvelope || record.encryptedFor !== target.vaultId) {
      const envelope = await encryptAttachment(record, target.vaultKey);
      record = {
        ...record,
        encryptedEnvelope: bytesToBase64(envelope),
        encryptedFor: target.vaultId,
        uploadedFor: null,
      };
      await adapter.putAttachment(record);
    }
    await putEnvelope(adapter, target, record);
    await adapter.putAttachment({ ...record, uploadedFor: target.target });
    uploaded += 1;
  }
  return { uploaded };
}

export function imageRetryDelay(failures) {
  return Math.min(IMAGE_EXCHANGE_LIMITS.maxRetryDelayMs, 2_000 * 2 ** Math.min(failures - 1, 6));
}

// Adapter → { target, entries: id → { failures, retryAt } }; gone with the adapter.
const retryStates = new WeakMap();

function retryStateFor(adapter, target) {
  let state = retryStates.get(adapter);
  if (!state || state.target !== target) {
    state = { target, entries: new Map() };
    retryStates.set(adapter, state);
  }
  return state;
}

async function missingIds(adapter, ids) {
  if (typeof adapter.getAttachmentPresence === 'function') {
    const present = await adapter.getAttachmentPresence(ids);
    return { missing: ids.filter((id) => !present.has(id)), byPresence: true };
  }
  const missing = [];
  for (const id of ids) {
    if (!(await adapter.getAttachment(id))) missing.push(id);
  }
  return { missing, byPresence: false };
}

export async function downloadMissingAttachments(adapter, { priorityNoteId = null, includeDeleted = true } = {}) {
  const clock = clockOf(adapter);
  let notes = (await adapter.getAllNotes()).filter((note) => !isSet(note.purgedAt));
  if (!includeDeleted) notes = notes.filter((note) => !isSet(note.deletedAt) || note.id === priorityNoteId);
  if (isSet(priorityNoteId)) {
    const first = notes.filter((note) => note.id === priorityNoteId);
    notes = [...first, ...notes.filter((note) => note.id !== priorityNoteId)];
  }
  const ids = referencedIds(notes.map((note) => note.body));
  const { missing, byPresence } = ids.length > 0 ? await missingIds(adapter, ids) : { missing: [], byPresence: false };
  const result = { downloaded: 0, missing: 0, pending: 0, deferred: 0, errors: [] };
  if (missing.length === 0) return result;

  const target = await resolveAttachmentTarget(adapter);
  const state = retryStateFor(adapter, target.target);
  const referenced = new Set(ids);
  const absent = new Set(missing);
  for (const id of [...state.entries.keys()]) {
    if (!referenced.has(id) || (byPresence && !absent.has(id))) state.entries.delete(id);
  }

  const start = clock.now();
  let tried = 0;
  for (const id of missing) {
    if (tried >= IMAGE_EXCHANGE_LIMITS.downloadsPerPass) break;
    if (clock.now() - start >= IMAGE_EXCHANGE_LIMITS.passBudgetMs) break;
    const entry = state.entries.get(id);
    if (entry && entry.retryAt > clock.now()) continue;
    tried += 1;
    try {
      await downloadAttachment(adapter, target, id);
      result.downloaded += 1;
      state.entries.delete(id);
    } catch (error) {
      const failures = (entry?.failures ?? 0) + 1;
      state.entries.set(id, { failures, retryAt: clock.now() + imageRetryDelay(failures) });
      result.errors.push({
        id,
        code: nonEmptyText(error?.code) ?? 'attachment_download_failed',
        message: String(error?.message ?? ''),
      });
    }
  }
  result.missing = missing.length - result.downloaded;
  result.pending = result.missing;
  result.deferred = missing.length - tried;
  return result;
}

// One adapter per store, so the retry state lasts from pass to pass.
const storeAdapters = new WeakMap();

export function syncMissingImages(store, options = {}) {
  let adapter = storeAdapters.get(store);
  if (!adapter) {
    adapter = { ...store, fetch: (...args) => globalThis.fetch(...args) };
    storeAdapters.set(store, adapter);
  }
  return downloadMissingAttachments(adapter, options);
}
