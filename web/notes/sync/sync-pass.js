// The sync pass: one exchange with `/api/sync` and the loop of passes around
// it. A pass chooses the pending operations that fit into one request,
// encrypts them, posts them with the cursor, and brings the reply into the
// store in a fixed order: conflicts, then changes, then acknowledgements, and
// the cursor last, so a pass that fails on the way is simply received again.

import { deriveVaultId, encryptNoteBody, normalizeVaultKey, SyncEncryptionError } from '../note-crypto.js';
import {
  acknowledgeOperation,
  applyRemotePurge,
  COMMIT_LOST,
  commitNoteState,
  decodeRemoteNote,
  decryptOperation,
  LocalStates,
  makeOutboxOperation,
  noteFromOperation,
  noteMatchesOperation,
  noteSnapshot,
  readNoteState,
  readNoteStates,
  rebaseOnRemote,
  retryLocalCommit,
  sameOperation,
  statesOf,
} from './sync-records.js';
import { conflictCopyId, createConflictCopy, reconcileVersions, SNAPSHOT_MARKER } from './conflict-copy.js';
import { toBase64Url } from '../../lib/base64.js';
import { systemClock } from '../../lib/clock.js';
import { raceDeadline } from '../../lib/deadline.js';
import { isPlainObject, isSet } from '../../lib/values.js';
import { SYNC_PASS_TEXTS } from '../texts.js';

export const SYNC_LIMITS = Object.freeze({
  maxOperations: 500,
  maxRequestBytes: 2_000_000,
  maxBodyEstimate: 1_500_000,
  timeoutMs: 30_000,
  moreChanges: 5000,
  maxPasses: 4,
});

const PROTOCOL_VERSION = 1;
// Meta entry of a read from the start after the server was seen to have
// lost state: the ids of the notes received since it began.
export const SYNC_RECOVERY_KEY = 'syncRecovery';
// Meta entry of what this installation sent and has not seen come back:
// per note id, pairs of the revision the server gives it when accepted and
// a hash of its body. A change that claims this device and is none of them
// came from another installation that holds the same device id.
export const SENT_VERSIONS_KEY = 'sentVersions';
// Sends remembered per note: edits sent again while answers are lost. Older
// ones leave a mark of their revision, at which nothing is then taken for
// another installation's.
const SENT_VERSIONS_PER_NOTE = 16;
// Meta entry of the last page read: the cursor it was read from, the last
// change in it (note id, revision, operation id), how many changes it held
// and when it was last read. A device that finds nothing new reads that page
// again now and then: a server that lost its state no longer gives that
// change after that cursor.
export const SYNC_PROBE_KEY = 'syncProbe';
// How often the last page is read again: a small one every half minute, a
// large one (after a long first sync) every ten minutes.
const PROBE_SMALL_PAGE = 100;
const PROBE_SMALL_EVERY_MS = 30 * 1000;
const PROBE_LARGE_EVERY_MS = 10 * 60 * 1000;
// Notes whose local states are read in one go while a reply is worked through.
const READ_AHEAD = 100;
// "ov1." + 16 characters of IV + "." around the unpadded base64url of body and tag.
const ENVELOPE_OVERHEAD = 21;
const TAG_BYTES = 16;


export class SyncConfigurationError extends Error {
  constructor(message) {
    super(message);
    this.name = 'SyncConfigurationError';
  }
}

export class SyncTimeoutError extends Error {
  constructor() {
    super(SYNC_PASS_TEXTS.timeout);
    this.name = 'SyncTimeoutError';
    this.code = 'sync_timeout';
  }
}

export class SyncPayloadError extends Error {
  constructor(message) {
    super(message);
    this.name = 'SyncPayloadError';
    this.code = 'payload_too_large';
  }
}

// UTF-8 length without building the bytes; a lone surrogate counts as the
// three bytes of U+FFFD, as the encoder writes it.
export function utf8Length(text) {
  let length = 0;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) length += 1;
    else if (unit < 0x800) length += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length
      && text.charCodeAt(i + 1) >= 0xdc00 && text.charCodeAt(i + 1) <= 0xdfff) {
      length += 4;
      i += 1;
    } else length += 3;
  }
  return length;
}

// The exact length of the body's note envelope.
export function estimateOperationSize(body) {
  if (typeof body !== 'string') throw new TypeError(SYNC_PASS_TEXTS.bodyNotText);
  const estimate = ENVELOPE_OVERHEAD + Math.ceil(((utf8Length(body) + TAG_BYTES) * 4) / 3);
  if (estimate > SYNC_LIMITS.maxBodyEstimate) throw new SyncPayloadError(SYNC_PASS_TEXTS.bodyTooLarge);
  return estimate;
}

function wireOperation(operation, body) {
  return {
    opId: operation.opId,
    noteId: operation.noteId,
    baseRevision: operation.baseRevision,
    body,
    createdAt: operation.createdAt,
    updatedAt: operation.updatedAt,
    deletedAt: operation.deletedAt ?? null,
    pinned: Boolean(operation.pinned),
  };
}

export async function encryptOperation(operation, vaultKey) {
  return wireOperation(operation, await encryptNoteBody(operation.body, operation.noteId, vaultKey));
}

function requestHead(head, operations = []) {
  return {
    protocolVersion: head.protocolVersion,
    vaultId: head.vaultId,
    deviceId: head.deviceId,
    cursor: head.cursor,
    operations,
  };
}

export async function buildSyncBatch(operations, vaultKey, head) {
  const batch = { operations: [], wireOperations: [], blocked: [] };
  let size = utf8Length(JSON.stringify(requestHead(head)));
  for (const operation of operations) {
    if (batch.operations.length >= SYNC_LIMITS.maxOperations) break;
    let estimate;
    try {
      estimate = estimateOperationSize(operation.body);
    } catch (error) {
      if (!(error instanceof SyncPayloadError)) throw error;
      batch.blocked.push({ noteId: operation.noteId, opId: operation.opId, code: error.code });
      continue;
    }
    const separator = batch.operations.length > 0 ? 1 : 0;
    const operationSize = utf8Length(JSON.stringify(wireOperation(operation, ''))) + estimate + separator;
    // Later operations wait for the next pass, even smaller ones, so the
    // outbox order is kept.
    if (size + operationSize > SYNC_LIMITS.maxRequestBytes) break;
    batch.operations.push(operation);
    size += operationSize;
  }
  if (operations.length > 0 && batch.operations.length === 0 && batch.blocked.length === 0) {
    throw new SyncPayloadError(SYNC_PASS_TEXTS.requestTooLarge);
  }
  // The chosen operations are encrypted side by side; a failure is that of
  // the first operation in batch order that failed.
  batch.wireOperations = await inOrder(batch.operations.map((operation) => encryptOperation(operation, vaultKey)));
  return batch;
}

// The values of `promises` in their order once all have settled, or the
// failure of the first one that failed.
async function inOrder(promises) {
  const settled = await Promise.allSettled(promises);
  const failed = settled.find((result) => result.status === 'rejected');
  if (failed) throw failed.reason;
  return settled.map((result) => result.value);
}

// Works `items` through side by side, so that their commits reach the store
// together; items of one note (`noteIdOf`) still go one after the other, in
// their order. After a failure no further item starts; the failure is given
// once those under way have settled.
async function sideBySide(items, noteIdOf, work) {
  let failed = false;
  const lastOfNote = new Map();
  const runs = items.map((item) => {
    const id = noteIdOf(item);
    const run = (lastOfNote.get(id) ?? Promise.resolve()).then(() => {
      if (failed) return undefined;
      return work(item);
    }).catch((error) => {
      failed = true;
      throw error;
    });
    lastOfNote.set(id, run.catch(() => {}));
    return run;
  });
  await inOrder(runs);
}

function isAbort(error) {
  return error !== null && typeof error === 'object'
    && (error.name === 'AbortError' || error.name === 'TimeoutError');
}

function refusal(status, payload) {
  const text = typeof payload.error === 'string' && payload.error !== '' ? payload.error : null;
  if (payload.code === 'vault_key_mismatch') {
    return new SyncEncryptionError(text ?? `Sync failed (${status})`, 'vault_key_mismatch');
  }
  return new Error(text ?? `Sync failed (${status})`);
}

// One exchange, from the start of the request to the parsed reply, under the
// 30 s limit. The timer's rejection wins even if a fetch ignores the signal.
export async function postSync(adapter, url, request, { token = '', clock = systemClock } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const failure = (error, timedOut) => (timedOut || isAbort(error) ? new SyncTimeoutError() : error);
  return raceDeadline({ clock, ms: SYNC_LIMITS.timeoutMs, failure }, async (signal, timedOut) => {
    const response = await adapter.fetch(url, {
      method: 'POST',
      headers,
      body: JSON.stringify(request),
      signal,
    });
    if (!response.ok) {
      let payload = {};
      try {
        const parsed = JSON.parse(await response.text());
        if (isPlainObject(parsed)) payload = parsed;
      } catch (error) {
        if (timedOut() || isAbort(error)) throw error;
      }
      throw refusal(response.status, payload);
    }
    const reply = JSON.parse(await response.text());
    if (!isPlainObject(reply)) throw new Error(`Sync failed (${response.status})`);
    return reply;
  });
}

export function syncUrl(serverUrl) {
  return `${String(serverUrl ?? '').trim().replace(/\/+$/, '')}/api/sync`;
}

function listOf(value) {
  return Array.isArray(value) ? value : [];
}

// A note this device already holds as a purged tombstone stays as it is: a
// purge is never given another time, so a receipt with another `purgedAt`
// only scrubs the caches again instead of failing every later pass before
// the cursor is stored. Answers true when it handled the receipt.
async function keepLocalTombstone(adapter, remote) {
  const { local } = await readNoteState(adapter, remote.id);
  if (!local || !isSet(local.purgedAt)) return false;
  if (typeof adapter.scrubPurgedNoteCaches === 'function') await adapter.scrubPurgedNoteCaches(remote.id);
  return true;
}

// Text typed here that the server never got, in a note another device
// deleted for good, lives on in a new note of the conflict-copy form.
async function keepUnsentText(adapter, remote, observer) {
  const { local, pending } = await readNoteState(adapter, remote.id);
  const note = local ?? (pending ? noteFromOperation(pending) : null);
  if (!note || isSet(note.purgedAt) || note.body === '') return;
  const startedFrom = pending ? (pending.baseBody ?? note.syncedBody ?? null) : (note.syncedBody ?? null);
  if (note.body === startedFrom) return;
  const localOperationId = pending?.opId ?? (await conflictCopyId(note.id, JSON.stringify(noteSnapshot(note)), SNAPSHOT_MARKER));
  await createConflictCopy(adapter, note, note, localOperationId, remote.sourceOpId);
  observer?.keptUnsentText?.(note.id, await conflictCopyId(note.id, localOperationId, remote.sourceOpId));
}

async function applyReceivedPurge(adapter, remote, observer) {
  if (await keepLocalTombstone(adapter, remote)) return null;
  await keepUnsentText(adapter, remote, observer);
  try {
    return await applyRemotePurge(adapter, remote);
  } catch (error) {
    // A local purge may have landed between the look and the commit.
    if (error?.code === 'invalid_local_note_operation' && (await keepLocalTombstone(adapter, remote))) return null;
    throw error;
  }
}

function localRevision(note) {
  return Number(note?.serverRevision ?? 0);
}

// The server holds an older version of the note than the one the local
// side stands on (or none): it lost state, wiped or restored from a backup.
// The local version wins and goes out again as an edit of what the server
// has; the server's text is kept in a conflict copy unless it is the text
// the local edit started from (or the local text itself). `remote` is null
// when the server has no such note.
async function keepLocalOverOlderServer(adapter, local, pending, startedFrom, remote, localOperationId) {
  // Nothing of this device's is missing there: the server's version is taken.
  if (remote && !pending && noteMatchesRemote(local, remote)) return { note: remote, nextOperation: null, outcome: null };
  const note = remote ? rebaseOnRemote(local, remote) : { ...local, serverRevision: 0, syncedBody: null };
  let outcome = 'rebased';
  if (remote && remote.body !== (startedFrom ?? null) && remote.body !== local.body) {
    await createConflictCopy(adapter, local, remote, localOperationId, remote.sourceOpId);
    outcome = 'conflict';
  }
  return { note, nextOperation: makeOutboxOperation(note, null), outcome };
}

export async function bodyHash(body) {
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(body));
  return toBase64Url(new Uint8Array(digest, 0, 16));
}

// Per note id, the sends remembered: [revision, hash] pairs, and
// [revision, null] where sends at that revision were let go to keep the
// list short (a change at it can then no longer be told apart).
function sentListsOf(stored) {
  const lists = new Map();
  if (!isPlainObject(stored)) return lists;
  for (const [noteId, list] of Object.entries(stored)) {
    if (!Array.isArray(list)) continue;
    const entries = list.filter((entry) => Array.isArray(entry) && Number.isSafeInteger(entry[0])
      && (typeof entry[1] === 'string' || entry[1] === null));
    if (entries.length > 0) lists.set(noteId, entries);
  }
  return lists;
}

function withSend(list, entry) {
  if (list.some(([revision, hash]) => revision === entry[0] && hash === entry[1])) return list;
  const next = [...list, entry];
  let kept = next.filter(([, hash]) => hash !== null).length;
  while (kept > SENT_VERSIONS_PER_NOTE) {
    const oldest = next.findIndex(([, hash]) => hash !== null);
    const [revision] = next.splice(oldest, 1)[0];
    kept -= 1;
    if (!next.some(([at, hash]) => at === revision && hash === null)) next.push([revision, null]);
  }
  return next;
}

// What this installation sent, and whether a change that claims this
// device is one of those sends. Changes read up to a revision make the
// sends up to there done. The record is shared by every page of the
// installation (the browser build's tabs share one database): a miss looks
// at what the others stored meanwhile, and a store merges into what is
// stored instead of replacing it.
class SentVersions {
  #byNote;
  // This pass's sends, the revisions up to which its changes were read, and
  // whether that let go of any send remembered.
  #sent = [];
  #done = new Map();
  #dropped = false;

  constructor(stored) {
    this.#byNote = sentListsOf(stored);
  }

  static #send(lists, noteId, entry) {
    lists.set(noteId, withSend(lists.get(noteId) ?? [], entry));
  }

  static #drop(lists, noteId, upTo) {
    const list = lists.get(noteId);
    if (!list) return false;
    const left = list.filter(([revision]) => revision > upTo);
    if (left.length === list.length) return false;
    if (left.length > 0) lists.set(noteId, left);
    else lists.delete(noteId);
    return true;
  }

  // This pass's sends and done marks over `lists` (what is stored).
  #over(lists) {
    for (const [noteId, entry] of this.#sent) SentVersions.#send(lists, noteId, entry);
    for (const [noteId, upTo] of this.#done) SentVersions.#drop(lists, noteId, upTo);
    return lists;
  }

  get changed() {
    return this.#sent.length > 0 || this.#dropped;
  }

  async add(operations) {
    const hashes = await Promise.all(operations.map((operation) => bodyHash(operation.body)));
    operations.forEach((operation, index) => {
      const entry = [operation.baseRevision + 1, hashes[index]];
      this.#sent.push([operation.noteId, entry]);
      SentVersions.#send(this.#byNote, operation.noteId, entry);
    });
  }

  static #holds(lists, remote, hash) {
    return (lists.get(remote.id) ?? [])
      .some(([revision, sent]) => revision === remote.serverRevision && (sent === null || sent === hash));
  }

  async has(remote, adapter) {
    const hash = await bodyHash(remote.body);
    if (SentVersions.#holds(this.#byNote, remote, hash)) return true;
    this.#byNote = this.#over(sentListsOf(await adapter.getMeta(SENT_VERSIONS_KEY, null)));
    return SentVersions.#holds(this.#byNote, remote, hash);
  }

  doneUpTo(noteId, revision) {
    this.#done.set(noteId, Math.max(this.#done.get(noteId) ?? revision, revision));
    if (SentVersions.#drop(this.#byNote, noteId, revision)) this.#dropped = true;
  }

  // The stored record with this pass's sends and done marks, as a meta value.
  mergedInto(stored) {
    const lists = this.#over(sentListsOf(stored));
    this.#byNote = lists;
    this.#sent = [];
    this.#done = new Map();
    this.#dropped = false;
    return lists.size > 0 ? Object.fromEntries(lists) : null;
  }
}

// Meta values of `keys` read and written together (one transaction where
// the store can); otherwise read, then written one by one in the order
// `change` answers them.
async function updateMeta(adapter, keys, change) {
  if (typeof adapter.updateMetaValues === 'function') return adapter.updateMetaValues(keys, change);
  const values = new Map();
  for (const key of keys) {
    const value = await adapter.getMeta(key, undefined);
    if (value !== undefined) values.set(key, value);
  }
  const pairs = [...change(values)];
  for (const [key, value] of pairs) await adapter.setMeta(key, value);
  return pairs;
}

async function storeSentVersions(adapter, sentVersions) {
  if (!sentVersions.changed) return;
  await updateMeta(adapter, [SENT_VERSIONS_KEY], (values) => [
    [SENT_VERSIONS_KEY, sentVersions.mergedInto(values.get(SENT_VERSIONS_KEY))],
  ]);
}

// The device id a reconciliation may take a change as its own under: this
// device's when the change claims it and is one this installation sent (an
// operation of its own outbox, or one its record holds); none when it claims
// this device but was not sent from here (the id is shared).
async function ownerOf(remote, deviceId, observer, pending) {
  if (!isSet(remote.sourceDeviceId) || remote.sourceDeviceId !== deviceId) return deviceId;
  if (isSet(pending) && isSet(remote.sourceOpId) && pending.opId === remote.sourceOpId) return deviceId;
  if (typeof observer?.sentFromHere !== 'function' || (await observer.sentFromHere(remote))) return deviceId;
  observer.sharedDeviceId?.();
  return null;
}

// The server gives the revision this device holds, but with another text:
// its history forked (restored from an older backup, then written again),
// and the number now names two versions. Unknown when the text held for it
// is not known.
function forkedAt(local, remote) {
  return !isSet(local.purgedAt) && !isSet(remote.purgedAt)
    && localRevision(local) > 0 && localRevision(local) === remote.serverRevision
    && typeof local.syncedBody === 'string' && local.syncedBody !== remote.body;
}

function noteMatchesRemote(local, remote) {
  return local.body === remote.body
    && (local.deletedAt ?? null) === (remote.deletedAt ?? null)
    && Boolean(local.pinned) === Boolean(remote.pinned);
}

async function commitResult(states, result, expectedNote, expectedOperation) {
  const committed = await states.commit(result.note, expectedNote, expectedOperation, result.nextOperation);
  return committed ? result.outcome : COMMIT_LOST;
}

// One change of a sync reply, decoded. Answers the outcome ("rebased",
// "merged", "conflict", "purged") or null when the remote version was simply
// taken or was already here. `states` (optional): the pass's `LocalStates`;
// `observer` (optional): `serverBehind()` is called when the server holds
// an older version than this device, or another one under the revision this
// device holds; `sentFromHere(remote)` tells whether a
// change that claims this device was sent from here, and `sharedDeviceId()`
// is called when it was not; `keptUnsentText(noteId, copyId)` when a purge
// met unsent text, now kept in the note `copyId`.
export async function applyRemoteChange(adapter, acceptedOpIds, sentById, deviceId, remote, states, observer) {
  const known = statesOf(adapter, states);
  if (isSet(remote.purgedAt)) {
    known.forget(remote.id);
    return applyReceivedPurge(adapter, remote, observer);
  }
  let localOperationId = null;
  return retryLocalCommit(async () => {
    const { local: stored, pending } = await known.read(remote.id);
    const local = stored ?? (pending ? noteFromOperation(pending) : null);
    // A server that holds an older version than this device, or another
    // version under the same revision, lost what this device holds.
    if (local && !isSet(local.purgedAt) && (localRevision(local) > remote.serverRevision || forkedAt(local, remote))) {
      localOperationId ??= pending
        ? pending.opId
        : await conflictCopyId(local.id, JSON.stringify(noteSnapshot(local)), SNAPSHOT_MARKER);
      observer?.serverBehind?.();
      const startedFrom = pending?.baseBody ?? local.syncedBody ?? null;
      const result = await keepLocalOverOlderServer(adapter, local, pending, startedFrom, remote, localOperationId);
      return commitResult(known, result, stored, pending);
    }
    if (local && localRevision(local) >= remote.serverRevision) return null;
    const owner = await ownerOf(remote, deviceId, observer, pending);
    let edit = pending;
    if (!edit && local && local.body !== (local.syncedBody ?? null)) edit = makeOutboxOperation(local, null);
    if (!local || !edit) {
      return commitResult(known, { note: remote, nextOperation: null, outcome: null }, stored, pending);
    }
    if (isSet(remote.sourceOpId) && acceptedOpIds.has(remote.sourceOpId)) {
      // The echo of this device's own operation: done when nothing changed since it was sent.
      const echoOfPending = pending
        && pending.opId === remote.sourceOpId
        && sameOperation(pending, sentById.get(remote.sourceOpId))
        && noteMatchesOperation(local, pending)
        && noteMatchesOperation(remote, pending);
      if (echoOfPending) {
        return commitResult(known, { note: remote, nextOperation: null, outcome: null }, stored, pending);
      }
      const note = rebaseOnRemote(local, remote);
      return commitResult(known, { note, nextOperation: makeOutboxOperation(note, null), outcome: 'rebased' }, stored, pending);
    }
    // Fixed at the first attempt, so a retry names the same conflict copy.
    localOperationId ??= pending
      ? pending.opId
      : await conflictCopyId(local.id, JSON.stringify(noteSnapshot(local)), SNAPSHOT_MARKER);
    const result = await reconcileVersions(adapter, owner, local, edit, remote, localOperationId, remote.sourceOpId);
    return commitResult(known, result, stored, pending);
  });
}

// One operation that the server refused, with the server's current note.
// `states`, `observer` (optional): as for `applyRemoteChange`.
export async function resolveServerConflict(adapter, entry, deviceId, sent, vaultKey, states, observer) {
  const known = statesOf(adapter, states);
  const sentOperation = sent ?? (await decryptOperation(entry.clientOperation, vaultKey));
  // Without a server note the server has none: an operation on top of a
  // revision is refused only when the server lost the note.
  const remote = isSet(entry.serverNote) ? await decodeRemoteNote(entry.serverNote, vaultKey) : null;
  if (isSet(remote?.purgedAt)) {
    known.forget(remote.id);
    return applyReceivedPurge(adapter, remote, observer);
  }
  const serverRevision = remote ? remote.serverRevision : 0;
  let localOperationId = null;
  return retryLocalCommit(async () => {
    const { local: stored, pending } = await known.read(sentOperation.noteId);
    const local = stored ?? noteFromOperation(pending ?? sentOperation);
    const edit = { ...(pending ?? sentOperation) };
    if (!isSet(edit.baseBody) && isSet(sent?.baseBody)) edit.baseBody = sent.baseBody;
    localOperationId ??= edit.opId;
    if (!isSet(local.purgedAt) && (localRevision(local) > serverRevision || (remote && forkedAt(local, remote)))) {
      observer?.serverBehind?.();
      const startedFrom = edit.baseBody ?? local.syncedBody ?? null;
      const result = await keepLocalOverOlderServer(adapter, local, edit, startedFrom, remote, localOperationId);
      return commitResult(known, result, stored, pending);
    }
    if (!remote) return 'conflict';
    if (stored && localRevision(stored) >= remote.serverRevision) return null;
    const owner = await ownerOf(remote, deviceId, observer, pending);
    const result = await reconcileVersions(adapter, owner, local, edit, remote, localOperationId, remote.sourceOpId);
    return commitResult(known, result, stored, pending);
  });
}

function countOutcome(counts, outcome) {
  if (outcome === 'conflict') counts.conflicts += 1;
  else if (outcome === 'merged') counts.merged += 1;
  else if (outcome === 'rebased') counts.rebased += 1;
}

// Whether a batch can take the operation: its body is not too large to send.
function sendable(operation) {
  try {
    estimateOperationSize(operation.body);
    return true;
  } catch (error) {
    // Any other error ends the pass when the batch reaches the operation.
    return !(error instanceof SyncPayloadError);
  }
}

// The outbox as far as a batch can look into it: in the store's order, read
// a page at a time until it holds as many operations that can be sent as a
// request takes, or ends. The batch stops at that many at the latest, so it
// is the batch that the whole outbox gives.
export async function readOutboxForBatch(adapter) {
  if (typeof adapter.getOutboxOperationsFrom !== 'function') return adapter.getOutboxOperations();
  const operations = [];
  const listed = new Set();
  let wanted = SYNC_LIMITS.maxOperations;
  let position = null;
  do {
    const page = await adapter.getOutboxOperationsFrom(position, SYNC_LIMITS.maxOperations);
    for (const operation of page.operations) {
      // A save between two pages may move an operation further on: it is
      // taken once, where it was met first.
      if (listed.has(operation.noteId)) continue;
      listed.add(operation.noteId);
      operations.push(operation);
      if (sendable(operation)) wanted -= 1;
    }
    position = page.next;
  } while (position !== null && wanted > 0);
  return operations;
}

// The stored last page, when it has the form a pass records.
function probeOf(stored) {
  if (!isPlainObject(stored)) return null;
  const { cursor, noteId, revision, opId, changes, probedAt } = stored;
  if (!Number.isSafeInteger(cursor) || typeof noteId !== 'string' || !Number.isSafeInteger(revision)) return null;
  return {
    cursor,
    noteId,
    revision,
    opId: typeof opId === 'string' ? opId : null,
    changes: Number.isSafeInteger(changes) ? changes : Number.MAX_SAFE_INTEGER,
    probedAt: Number.isSafeInteger(probedAt) ? probedAt : 0,
  };
}

// Whether a pass that found nothing new reads the last page again: it
// starts below the stored cursor and was not read for a while.
function probeDue(probe, cursor, now) {
  if (probe === null || typeof cursor !== 'number' || probe.cursor >= cursor) return false;
  const every = probe.changes <= PROBE_SMALL_PAGE ? PROBE_SMALL_EVERY_MS : PROBE_LARGE_EVERY_MS;
  // A time ahead of the clock (set back since) counts as long ago.
  return now - probe.probedAt >= every || probe.probedAt > now;
}

// Reads the last page again from its cursor (`head` that of the pass): the
// server still has what it gave then when the page reaches the stored
// cursor and holds the last change of then, at its revision and operation
// or at a later revision.
async function lastPageStillThere(adapter, url, options, head, probe) {
  const reply = await postSync(adapter, url, requestHead({ ...head, cursor: probe.cursor }), options);
  const changes = listOf(reply.changes);
  const last = changes.findLast((change) => change?.id === probe.noteId);
  if (last) {
    if (!Number.isSafeInteger(last.revision) || last.revision < probe.revision) return false;
    if (last.revision === probe.revision && probe.opId !== null && last.opId !== probe.opId) return false;
  }
  // The rest needs the whole page.
  if (reply.hasMore === true || changes.length >= SYNC_LIMITS.moreChanges) return true;
  if (typeof reply.cursor === 'number' && reply.cursor < head.cursor) return false;
  return Boolean(last);
}

// The last page to keep after a pass from `cursor` that leaves the cursor at
// `nextCursor`: the pass's own page when it moved the cursor, else the one
// kept (read again `now` when `probed`); none after a loss.
function lastPageAfter(probe, { cursor, nextCursor, changes, restart, probed, now }) {
  if (restart) return null;
  const last = changes.at(-1);
  if (typeof nextCursor === 'number' && typeof cursor === 'number' && nextCursor > cursor
    && typeof last?.id === 'string' && Number.isSafeInteger(last.revision)) {
    return {
      cursor,
      noteId: last.id,
      revision: last.revision,
      opId: typeof last.opId === 'string' ? last.opId : null,
      changes: changes.length,
      // Just read: the first read again of a large page waits its interval.
      probedAt: now,
    };
  }
  return probed ? { ...probe, probedAt: now } : probe;
}

export async function runSyncPass(deviceId, adapter, { clock = systemClock } = {}) {
  const [storedCursor, outbox, serverUrl, serverToken, vaultKeyText, recovery, sentStored, probeStored] = await Promise.all([
    adapter.getMeta('syncCursor', 0),
    readOutboxForBatch(adapter),
    adapter.getMeta('serverUrl', ''),
    adapter.getMeta('serverToken', ''),
    adapter.getMeta('vaultKey', ''),
    adapter.getMeta(SYNC_RECOVERY_KEY, null),
    adapter.getMeta(SENT_VERSIONS_KEY, null),
    adapter.getMeta(SYNC_PROBE_KEY, null),
  ]);
  const native = typeof adapter.isNativeDatabase === 'function' && adapter.isNativeDatabase();
  if (native && !String(serverUrl ?? '').trim()) throw new SyncConfigurationError(SYNC_PASS_TEXTS.noServer);
  if (!vaultKeyText) throw new SyncConfigurationError(SYNC_PASS_TEXTS.noKey);
  const vaultKey = normalizeVaultKey(vaultKeyText);
  // A read from the start that has not begun yet begins at 0, whatever
  // cursor is stored beside its mark.
  const cursor = isPlainObject(recovery) && recovery.fromStart === true ? 0 : storedCursor;
  const head = {
    protocolVersion: PROTOCOL_VERSION,
    vaultId: await deriveVaultId(vaultKey),
    deviceId,
    cursor,
  };

  const batch = await buildSyncBatch(outbox, vaultKey, head);
  if (typeof adapter.beforeSendOperations === 'function' && batch.operations.length > 0) {
    await adapter.beforeSendOperations(batch.operations);
  }
  // Remembered before the request goes: its changes may come back in a
  // later pass, or after a restart.
  const sentVersions = new SentVersions(sentStored);
  if (batch.operations.length > 0) {
    await sentVersions.add(batch.operations);
    await storeSentVersions(adapter, sentVersions);
  }
  const url = syncUrl(serverUrl);
  const token = serverToken ? String(serverToken) : '';
  const reply = await postSync(adapter, url, requestHead(head, batch.wireOperations), { token, clock });

  const accepted = new Set(listOf(reply.acceptedOpIds));
  const changes = listOf(reply.changes);
  const conflictEntries = listOf(reply.conflicts);
  const more = reply.hasMore === true || changes.length >= SYNC_LIMITS.moreChanges;
  // A device that only reads cannot tell from an empty page after its cursor
  // that the server lost what came before it: nothing happened, as far as
  // that page shows. It reads its last page again: a server that lost its
  // state no longer gives that page's last change after that page's cursor.
  const now = clock.now();
  const probe = probeOf(probeStored);
  const quietPage = batch.operations.length === 0 && changes.length === 0 && conflictEntries.length === 0
    && !more && (!isSet(reply.cursor) || reply.cursor === cursor);
  const probing = quietPage && !isPlainObject(recovery) && probeDue(probe, cursor, now);
  const probeLost = probing && !(await lastPageStillThere(adapter, url, { token, clock }, head, probe));
  const sentById = new Map(batch.operations.map((operation) => [operation.opId, operation]));
  const conflictNoteIds = new Set();
  for (const entry of conflictEntries) {
    if (isSet(entry?.clientOperation?.noteId)) conflictNoteIds.add(entry.clientOperation.noteId);
    if (isSet(entry?.serverNote?.id)) conflictNoteIds.add(entry.serverNote.id);
  }

  // Every note this pass commits, as it was stored last; the sync run puts
  // them in memory without reading them back.
  const committed = new Map();
  const store = recordingCommits(adapter, committed);
  // The local states of the notes the reply touches are read a group at a
  // time, each group in one go just before it is worked through; each commit
  // stays a compare-and-swap on the state it was computed from.
  const states = new LocalStates(store);
  const readAhead = (group, noteIdOf) => states.readAhead(group.map(noteIdOf).filter((id) => typeof id === 'string'));

  // A server behind this device (wiped, or restored from an older backup)
  // has lost changes below the stored cursor, which would never come again.
  // Signs: a note it no longer has or holds older, or under the revision
  // this device holds with another text (seen by the reconciliations); a
  // page that ends below the cursor; an accepted operation whose change does
  // not come back because its place in the server's sequence lies below the
  // cursor; the last page read again without its last change.
  let olderNotes = false;
  let sharedDeviceId = false;
  const keptTexts = [];
  const observer = {
    serverBehind: () => { olderNotes = true; },
    sentFromHere: (remote) => sentVersions.has(remote, adapter),
    sharedDeviceId: () => { sharedDeviceId = true; },
    keptUnsentText: (noteId, copyId) => { keptTexts.push({ noteId, copyId }); },
  };

  const counts = { conflicts: 0, merged: 0, rebased: 0 };
  const conflictNoteId = (entry) => entry?.clientOperation?.noteId;
  for (let start = 0; start < conflictEntries.length; start += READ_AHEAD) {
    const group = conflictEntries.slice(start, start + READ_AHEAD);
    await readAhead(group, conflictNoteId);
    for (const entry of group) {
      const sent = sentById.get(entry?.clientOperation?.opId);
      countOutcome(counts, await resolveServerConflict(store, entry, deviceId, sent, vaultKey, states, observer));
    }
  }
  // Changes a group at a time: the group's notes decoded side by side, then
  // applied side by side (each note's changes in reply order), so their
  // commits reach the store together. A change that does not decode ends
  // the pass after the changes before it were applied.
  const remoteChanges = changes.filter((change) => !conflictNoteIds.has(change?.id));
  for (let start = 0; start < remoteChanges.length; start += READ_AHEAD) {
    const group = remoteChanges.slice(start, start + READ_AHEAD);
    await readAhead(group, (change) => change?.id);
    const decoded = await Promise.allSettled(group.map((change) => decodeRemoteNote(change, vaultKey)));
    const failure = decoded.findIndex((result) => result.status === 'rejected');
    const ready = (failure === -1 ? decoded : decoded.slice(0, failure)).map((result) => result.value);
    await sideBySide(ready, (remote) => remote.id, async (remote) => {
      countOutcome(counts, await applyRemoteChange(store, accepted, sentById, deviceId, remote, states, observer));
    });
    if (failure !== -1) throw decoded[failure].reason;
  }
  // With more to come an accepted operation stays; if its change has not
  // arrived yet it is sent again with the same id, which the server accepts
  // without writing twice. The notes whose echo was committed above are
  // known already: nothing is read for them again. Without more to come,
  // an accepted operation whose change did not come back has its place in
  // the server's sequence below the cursor: the server lost state. It stays
  // too, and its change comes with the read from the start.
  const changedNoteIds = new Set(changes.map((change) => change?.id));
  const echoed = (operation) => changedNoteIds.has(operation.noteId) || conflictNoteIds.has(operation.noteId);
  const acceptedOperations = batch.operations.filter((operation) => accepted.has(operation.opId));
  const acknowledged = more ? [] : acceptedOperations.filter(echoed);
  for (let start = 0; start < acknowledged.length; start += READ_AHEAD) {
    const group = acknowledged.slice(start, start + READ_AHEAD);
    await readAhead(group, (operation) => operation.noteId);
    await sideBySide(group, (operation) => operation.noteId, (operation) => acknowledgeOperation(store, operation, states));
  }
  const lostBelowCursor = (typeof cursor === 'number' && typeof reply.cursor === 'number' && reply.cursor < cursor)
    || acknowledged.length < (more ? 0 : acceptedOperations.length)
    || probeLost;
  // While the notes are read from the start, the ones the server holds
  // older come in as they are read; only a new loss starts it again.
  let reading = isPlainObject(recovery) ? recovery : null;
  const restart = lostBelowCursor || (olderNotes && !reading);
  let nextCursor = isSet(reply.cursor) ? reply.cursor : cursor;
  if (restart) {
    reading = { seen: [], fromStart: true };
    nextCursor = 0;
  } else if (reading) {
    const seen = new Set(reading.seen);
    for (const id of [...changedNoteIds, ...conflictNoteIds]) if (typeof id === 'string') seen.add(id);
    reading = { seen: [...seen] };
    if (!more) {
      // Read to the end: what the server did not send, it does not have.
      await queueNotesServerLacks(store, seen);
      reading = null;
    }
  }
  for (const change of changes) {
    if (typeof change?.id === 'string' && Number.isSafeInteger(change.revision)) sentVersions.doneUpTo(change.id, change.revision);
  }
  // The last page read, for a later pass to read again.
  const nextProbe = lastPageAfter(probe, { cursor, nextCursor, changes, restart, probed: probing, now });
  // Another installation sends under this device id (a copied or restored
  // configuration folder): from now on this one sends under an id of its own,
  // so neither takes the other's changes for its own.
  const newDeviceId = sharedDeviceId ? globalThis.crypto.randomUUID() : null;
  // What the pass leaves in the meta entries goes in together (one
  // transaction where the store can): a stop on the way never leaves the
  // cursor at the start without the mark of the read from the start. Where
  // the store writes one by one, the mark goes before the cursor.
  const keys = [SENT_VERSIONS_KEY, 'deviceId', SYNC_RECOVERY_KEY, 'syncCursor', SYNC_PROBE_KEY];
  await updateMeta(adapter, keys, (values) => {
    const pairs = [];
    if (sentVersions.changed) pairs.push([SENT_VERSIONS_KEY, sentVersions.mergedInto(values.get(SENT_VERSIONS_KEY))]);
    if (newDeviceId) pairs.push(['deviceId', newDeviceId]);
    if (reading || isSet(recovery)) pairs.push([SYNC_RECOVERY_KEY, reading]);
    pairs.push(['syncCursor', nextCursor]);
    if (nextProbe !== probe || (isSet(probeStored) && nextProbe === null)) pairs.push([SYNC_PROBE_KEY, nextProbe]);
    return pairs;
  });

  const pending = await countOutbox(adapter);
  const blocked = [];
  if (batch.blocked.length > 0) {
    const stillThere = await readNoteStates(adapter, batch.blocked.map((entry) => entry.noteId));
    for (const entry of batch.blocked) {
      if (stillThere.get(entry.noteId)?.pending?.opId === entry.opId) blocked.push(entry);
    }
  }
  return {
    pushed: accepted.size,
    pulled: changes.length,
    conflicts: counts.conflicts,
    merged: counts.merged,
    rebased: counts.rebased,
    pending,
    blocked,
    blockedCount: blocked.length,
    hasMore: more || restart,
    committedNotes: [...committed.values()],
    keptTexts,
    ...(newDeviceId ? { deviceId: newDeviceId } : {}),
  };
}

// Every synced note that the server did not send during a read from the
// start goes out again as a new note; its text, and what was typed since,
// stays as it is.
async function queueNotesServerLacks(adapter, seen) {
  const lacking = (await adapter.getAllNotes())
    .filter((note) => !seen.has(note.id) && !isSet(note.purgedAt) && localRevision(note) > 0);
  for (const { id } of lacking) {
    await retryLocalCommit(async () => {
      const { local, pending } = await readNoteState(adapter, id);
      if (!local || isSet(local.purgedAt) || localRevision(local) === 0) return undefined;
      const note = { ...local, serverRevision: 0, syncedBody: null };
      const committed = await commitNoteState(adapter, note, local, pending, makeOutboxOperation(note, null));
      return committed ? undefined : COMMIT_LOST;
    });
  }
}

// The adapter with its commits recorded: each note that a true answer
// stored, under its id, in the form the store keeps.
function recordingCommits(adapter, committed) {
  if (typeof adapter.commitNoteSync !== 'function') return adapter;
  const store = Object.create(adapter);
  store.commitNoteSync = async (request) => {
    const answer = await adapter.commitNoteSync(request);
    if (answer === true) committed.set(request.note.id, noteSnapshot(request.note));
    return answer;
  };
  return store;
}

// The number of pending operations; counted by the store when it can.
export async function countOutbox(store) {
  if (typeof store.countOutboxOperations === 'function') return store.countOutboxOperations();
  return (await store.getOutboxOperations()).length;
}

// Single flight: while a pass runs every call shares it.
export function createSyncOnce(adapter, { clock = systemClock } = {}) {
  let running = null;
  return function syncOnce(deviceId) {
    if (running) return running;
    const pass = runSyncPass(deviceId, adapter, { clock });
    running = pass;
    const free = () => {
      if (running === pass) running = null;
    };
    pass.then(free, free);
    return pass;
  };
}

function onePerNote(entries) {
  const byNote = new Map();
  for (const entry of entries ?? []) {
    if (!byNote.has(entry.noteId)) byNote.set(entry.noteId, entry);
  }
  return [...byNote.values()];
}

export async function runSyncPasses({
  runPass,
  shouldPause = () => false,
  maxPasses = SYNC_LIMITS.maxPasses,
}) {
  const totals = {
    pushed: 0,
    pulled: 0,
    conflicts: 0,
    merged: 0,
    rebased: 0,
    pending: 0,
    hasMore: false,
    passes: 0,
    settled: false,
    paused: false,
    blocked: [],
    blockedCount: 0,
  };
  for (let index = 0; index < maxPasses; index += 1) {
    const result = await runPass(index);
    for (const name of ['pushed', 'pulled', 'conflicts', 'merged', 'rebased']) totals[name] += result[name] ?? 0;
    totals.pending = result.pending ?? 0;
    totals.hasMore = result.hasMore === true;
    totals.blocked = onePerNote(result.blocked);
    totals.blockedCount = totals.blocked.length;
    totals.passes += 1;
    if (totals.pending === 0 && !totals.hasMore) {
      totals.settled = true;
      break;
    }
    if (!totals.hasMore && totals.pending > 0 && totals.pending === totals.blockedCount) break;
    if (await shouldPause(result, index)) {
      totals.paused = true;
      break;
    }
  }
  return totals;
}
