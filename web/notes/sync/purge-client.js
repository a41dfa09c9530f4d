// Permanent deletion: the client of `/api/notes/capabilities` and
// `/api/notes/purge` (`NotePurgeClient`); the trash actions build on it
// (views/trash-actions.js).
//
// Nothing local changes until every receipt of a batch has been opened with
// the vault key and matches what was asked; then each receipt is applied on
// its own with a compare-and-swap commit. The stored configuration is checked
// again around every request and before each receipt, so a receipt of one
// server or vault is never written into another's notes.

import {
  createPurgeProof,
  deriveVaultId,
  encryptNoteBody,
  normalizeVaultKey,
} from '../note-crypto.js';
import { applyPurgeReceipt, checkPurgeReceipt, noteSnapshot } from './sync-records.js';
import { systemClock } from '../../lib/clock.js';
import { raceDeadline } from '../../lib/deadline.js';
import { isPlainObject, isSet } from '../../lib/values.js';
import { PURGE_ERROR_TEXTS } from '../texts.js';

export { PURGE_ERROR_TEXTS };

export const PURGE_LIMITS = Object.freeze({
  maxBatch: 50,
  maxNotes: 8,
  timeoutMs: 15_000,
  capabilityFreshMs: 30_000,
});

const PROTOCOL_VERSION = 1;

export function purgeErrorText(code) {
  return Object.hasOwn(PURGE_ERROR_TEXTS, code) ? PURGE_ERROR_TEXTS[code] : PURGE_ERROR_TEXTS.purge_failed;
}

export class NotePurgeError extends Error {
  constructor(code) {
    super(purgeErrorText(code));
    this.name = 'NotePurgeError';
    this.code = code;
  }
}

const STATUS_CODES = new Map([
  [401, 'purge_unauthorized'],
  [403, 'purge_forbidden'],
  [404, 'purge_unsupported'],
  [429, 'purge_rate_limited'],
]);

function isAbort(error) {
  return error?.name === 'AbortError';
}

export function parsePurgeCapabilities(reply) {
  const valid = isPlainObject(reply)
    && Number.isInteger(reply.protocolVersion) && reply.protocolVersion >= 1
    && typeof reply.permanentDelete === 'boolean';
  if (!valid) throw new NotePurgeError('purge_invalid_response');
  const maxNotes = Number.isInteger(reply.maxNotes) && reply.maxNotes >= 1 && reply.maxNotes <= PURGE_LIMITS.maxNotes
    ? reply.maxNotes
    : PURGE_LIMITS.maxNotes;
  return {
    permanentDelete: reply.protocolVersion === PROTOCOL_VERSION && reply.permanentDelete === true,
    maxNotes,
  };
}

function isNative(adapter) {
  return typeof adapter.isNativeDatabase === 'function' && adapter.isNativeDatabase() === true;
}

export async function resolvePurgeTarget(adapter) {
  const [serverUrl, serverToken, vaultKeyText] = await Promise.all([
    adapter.getMeta('serverUrl', ''),
    adapter.getMeta('serverToken', ''),
    adapter.getMeta('vaultKey', ''),
  ]);
  const address = String(serverUrl ?? '').trim().replace(/\/+$/, '');
  if (!vaultKeyText || (isNative(adapter) && address === '')) throw new NotePurgeError('purge_not_configured');
  const vaultKey = normalizeVaultKey(vaultKeyText);
  return {
    serverUrl: address,
    serverToken: serverToken ?? '',
    vaultKey,
    vaultId: await deriveVaultId(vaultKey),
  };
}

export async function assertPurgeScope(adapter, target) {
  let now;
  try {
    now = await resolvePurgeTarget(adapter);
  } catch {
    throw new NotePurgeError('purge_scope_changed');
  }
  if (now.serverUrl !== target.serverUrl || now.vaultId !== target.vaultId || now.serverToken !== target.serverToken) {
    throw new NotePurgeError('purge_scope_changed');
  }
}

function statusCode(status, reply) {
  if (STATUS_CODES.has(status)) return STATUS_CODES.get(status);
  if (status >= 500) return 'purge_service_unavailable';
  const code = isPlainObject(reply) ? reply.code : undefined;
  return typeof code === 'string' && Object.hasOwn(PURGE_ERROR_TEXTS, code) ? code : 'purge_failed';
}

// One request under the 15 s limit; the timer's failure wins even if a fetch
// ignores the abort signal.
export async function purgeRequest(adapter, target, path, body, { clock = systemClock } = {}) {
  const headers = {};
  const init = {
    method: 'GET',
    headers,
    credentials: 'omit',
    cache: 'no-store',
    redirect: 'error',
  };
  if (body !== undefined) {
    init.method = 'POST';
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (target.serverToken) headers.Authorization = `Bearer ${target.serverToken}`;
  const failure = (error, timedOut) => {
    if (error instanceof NotePurgeError) return error;
    return new NotePurgeError(timedOut || isAbort(error) ? 'purge_timeout' : 'purge_network');
  };
  return raceDeadline({ clock, ms: PURGE_LIMITS.timeoutMs, failure }, async (signal, timedOut) => {
    const response = await adapter.fetch(`${target.serverUrl}/api/notes/${path}`, { ...init, signal });
    let reply;
    try {
      reply = JSON.parse(await response.text());
    } catch (error) {
      if (timedOut() || isAbort(error)) throw error;
      reply = undefined;
    }
    await assertPurgeScope(adapter, target);
    if (!response.ok) throw new NotePurgeError(statusCode(response.status, reply));
    if (!isPlainObject(reply)) throw new NotePurgeError('purge_invalid_response');
    return reply;
  });
}

export async function getPurgeCapabilities(adapter, { clock = systemClock } = {}) {
  const target = await resolvePurgeTarget(adapter);
  return parsePurgeCapabilities(await purgeRequest(adapter, target, 'capabilities', undefined, { clock }));
}

function snapshotText(note) {
  return JSON.stringify(noteSnapshot(note));
}

async function purgeItem(adapter, copy, vaultKey) {
  const stored = await adapter.getNote(copy.id);
  if (!stored || !isSet(stored.deletedAt) || isSet(stored.purgedAt) || snapshotText(stored) !== snapshotText(copy)) {
    throw new NotePurgeError('purge_changed');
  }
  const pending = await adapter.getOutboxOperation(copy.id);
  const revision = Number(stored.serverRevision ?? 0);
  if (revision === 0 || isSet(pending)) throw new NotePurgeError('purge_pending_sync');
  const item = {
    id: stored.id,
    opId: globalThis.crypto.randomUUID(),
    expectedRevision: revision,
    expectedDeletedAt: stored.deletedAt,
    emptyBody: await encryptNoteBody('', stored.id, vaultKey),
  };
  item.purgeProof = await createPurgeProof({ action: 'purge', ...item }, vaultKey);
  return item;
}

function checkReplyShape(reply, sentIds) {
  const receipts = reply.notes;
  const ok = reply.protocolVersion === PROTOCOL_VERSION
    && Array.isArray(receipts)
    && receipts.length === sentIds.size
    && receipts.every((receipt) => isPlainObject(receipt) && sentIds.has(receipt.id))
    && new Set(receipts.map((receipt) => receipt.id)).size === receipts.length;
  if (!ok) throw new NotePurgeError('purge_invalid_response');
  return receipts;
}

export async function purgeNotes(adapter, { notes, deviceId, confirmDelete = false, clock = systemClock } = {}) {
  const ids = Array.isArray(notes) ? notes.map((note) => note?.id) : [];
  const wellFormed = confirmDelete === true
    && ids.length >= 1 && ids.length <= PURGE_LIMITS.maxBatch
    && ids.every((id) => typeof id === 'string' && id !== '')
    && new Set(ids).size === ids.length;
  if (!wellFormed) throw new NotePurgeError('purge_changed');

  const target = await resolvePurgeTarget(adapter);
  const capabilities = parsePurgeCapabilities(await purgeRequest(adapter, target, 'capabilities', undefined, { clock }));
  if (!capabilities.permanentDelete) throw new NotePurgeError('purge_unsupported');
  if (notes.length > capabilities.maxNotes) throw new NotePurgeError('purge_changed');

  const items = [];
  for (const note of notes) items.push(await purgeItem(adapter, note, target.vaultKey));

  await assertPurgeScope(adapter, target);
  const reply = await purgeRequest(adapter, target, 'purge', {
    protocolVersion: PROTOCOL_VERSION,
    vaultId: target.vaultId,
    deviceId,
    requestId: globalThis.crypto.randomUUID(),
    confirmDelete: true,
    notes: items,
  }, { clock });
  await assertPurgeScope(adapter, target);

  const receipts = checkReplyShape(reply, new Set(ids));
  for (const receipt of receipts) await checkPurgeReceipt(receipt, target.vaultKey);
  for (const receipt of receipts) {
    await assertPurgeScope(adapter, target);
    await applyPurgeReceipt(adapter, receipt, target.vaultKey);
  }
  return { purged: receipts.length, ids: receipts.map((receipt) => receipt.id) };
}

export const NotePurgeClient = Object.freeze({
  resolvePurgeTarget,
  assertPurgeScope,
  purgeRequest,
  getPurgeCapabilities,
  parsePurgeCapabilities,
  purgeNotes,
});
