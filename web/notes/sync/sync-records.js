// Sync records and local commits: the shape of outbox operations, the local
// form of notes received from the server, and the compare-and-swap commits
// that bring sync results into the client store.
//
// The store is always passed in (a `StoreAdapter`: `getNote`,
// `getOutboxOperation`, `commitNoteSync` and optionally `getNoteStates` and
// `scrubPurgedNoteCaches`). A commit names the note and pending operation it
// read; when either changed in the meantime the store answers false and the
// caller reads again, at most TRY_LIMIT times.

import { decryptNoteBody, openPurgeProof, SyncEncryptionError } from '../note-crypto.js';
import { codedError } from '../../lib/errors.js';
import { compactJson } from '../../lib/json.js';
import { isSet } from '../../lib/values.js';
import { SYNC_RECORD_TEXTS } from '../texts.js';

export const TRY_LIMIT = 4;


export class SyncLocalCommitError extends Error {
  constructor(code = 'sync_local_conflict') {
    super(SYNC_RECORD_TEXTS.localCommit);
    this.name = 'SyncLocalCommitError';
    this.code = code;
  }
}

// Lone UTF-16 surrogates cannot be encoded as UTF-8; they become U+FFFD
// before a text leaves the page, so the native JSON reader and the
// character-for-character comparison of stored texts never meet them.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
const HAS_LONE_SURROGATE = new RegExp(LONE_SURROGATE.source);

export function wellFormedText(text) {
  if (typeof text !== 'string') return text;
  // The engine's own check first: most texts have nothing to replace, and
  // the sync road passes every note's texts through here.
  if (typeof text.isWellFormed === 'function' && text.isWellFormed()) return text;
  return text.replace(LONE_SURROGATE, '\uFFFD');
}

function isPositiveSafe(value) {
  return Number.isSafeInteger(value) && value >= 1;
}

export function operationText(operation) {
  return isSet(operation) ? compactJson(operation) : null;
}

// Operation equality: the compact JSON texts, member order included.
export function sameOperation(a, b) {
  return operationText(a) === operationText(b);
}

export function noteMatchesOperation(note, operation) {
  return note.body === operation.body
    && note.createdAt === operation.createdAt
    && note.updatedAt === operation.updatedAt
    && (note.deletedAt ?? null) === (operation.deletedAt ?? null)
    && Boolean(note.pinned) === Boolean(operation.pinned);
}

export function makeOutboxOperation(note, pending) {
  if (isSet(note.purgedAt)) throw codedError(SYNC_RECORD_TEXTS.notePurged, 'note_purged');
  const revision = note.serverRevision ?? 0;
  const keepBase = isSet(pending) && pending.baseRevision >= revision;
  const baseBody = keepBase ? (pending.baseBody ?? note.syncedBody ?? null) : (note.syncedBody ?? null);
  return {
    opId: globalThis.crypto.randomUUID(),
    noteId: note.id,
    baseRevision: keepBase ? pending.baseRevision : revision,
    baseBody: wellFormedText(baseBody),
    body: wellFormedText(note.body),
    createdAt: note.createdAt,
    updatedAt: note.updatedAt,
    deletedAt: note.deletedAt ?? null,
    pinned: Boolean(note.pinned),
  };
}

export function noteSnapshot(note) {
  if (!isSet(note)) return null;
  const snapshot = {
    id: note.id,
    body: wellFormedText(note.body),
    createdAt: note.createdAt,
    updatedAt: note.updatedAt,
    deletedAt: note.deletedAt ?? null,
    pinned: Boolean(note.pinned),
    serverRevision: Number(note.serverRevision ?? 0),
    syncedBody: wellFormedText(note.syncedBody ?? null),
  };
  if (isSet(note.purgedAt)) snapshot.purgedAt = note.purgedAt;
  return snapshot;
}

// A note made on this device: never synced, not deleted, not pinned.
export function newNoteRecord(id, body, now) {
  return {
    id,
    body,
    createdAt: now,
    updatedAt: now,
    deletedAt: null,
    pinned: false,
    serverRevision: 0,
    syncedBody: null,
  };
}

export function noteFromOperation(operation) {
  return {
    id: operation.noteId,
    body: operation.body,
    createdAt: operation.createdAt,
    updatedAt: operation.updatedAt,
    deletedAt: operation.deletedAt ?? null,
    pinned: Boolean(operation.pinned),
    serverRevision: operation.baseRevision,
    syncedBody: operation.baseBody ?? null,
  };
}

export function rebaseOnRemote(local, remote, body = local.body) {
  return { ...local, body, serverRevision: remote.serverRevision, syncedBody: remote.body };
}

function isTime(value) {
  return Number.isSafeInteger(value) && value >= 0;
}

function isOptionalText(value) {
  return !isSet(value) || typeof value === 'string';
}

// The fields the envelope does not authenticate are at least checked for
// their type before anything is decrypted or stored.
function checkRemoteShape(remote) {
  const ok = remote !== null && typeof remote === 'object' && !Array.isArray(remote)
    && typeof remote.id === 'string' && remote.id.length > 0 && !HAS_LONE_SURROGATE.test(remote.id)
    && isTime(remote.createdAt)
    && isTime(remote.updatedAt)
    && (!isSet(remote.deletedAt) || isTime(remote.deletedAt))
    && typeof remote.pinned === 'boolean'
    && isPositiveSafe(remote.revision)
    && isOptionalText(remote.deviceId)
    && isOptionalText(remote.opId);
  if (!ok) throw new SyncEncryptionError(SYNC_RECORD_TEXTS.remoteMalformed, 'unencrypted_remote_data');
}

export async function decodeRemoteNote(remote, vaultKey) {
  checkRemoteShape(remote);
  const body = await decryptNoteBody(remote.body, remote.id, vaultKey);
  const deletedAt = remote.deletedAt ?? null;
  const receipt = isSet(remote.purgedAt);
  if (receipt) {
    if (!isPositiveSafe(remote.purgedAt) || body !== '' || !deletedAt || remote.pinned !== false) {
      throw new SyncEncryptionError(SYNC_RECORD_TEXTS.receiptInvalid, 'invalid_purge_receipt');
    }
    const proof = await openPurgeProof(remote.purgeProof, remote.id, vaultKey);
    if (proof.opId !== remote.opId
      || proof.expectedRevision + 1 !== remote.revision
      || proof.expectedDeletedAt !== deletedAt
      || proof.emptyBody !== remote.body) {
      throw new SyncEncryptionError(SYNC_RECORD_TEXTS.proofMismatch, 'invalid_purge_proof');
    }
  }
  const decoded = {
    id: remote.id,
    body,
    createdAt: remote.createdAt,
    updatedAt: remote.updatedAt,
    deletedAt,
    pinned: remote.pinned,
    serverRevision: remote.revision,
    syncedBody: body,
    sourceDeviceId: remote.deviceId ?? null,
    sourceOpId: remote.opId ?? null,
  };
  if (receipt) decoded.purgedAt = remote.purgedAt;
  return decoded;
}

export async function decryptOperation(wireOperation, vaultKey) {
  const body = await decryptNoteBody(wireOperation.body, wireOperation.noteId, vaultKey);
  return { ...wireOperation, body };
}

export function checkPurgeCommit({ note, expectedNote, nextOperation }) {
  let invalid = false;
  if (isSet(note.purgedAt)) {
    invalid = !isPositiveSafe(note.purgedAt)
      || note.body !== ''
      || !(note.syncedBody === null || note.syncedBody === undefined || note.syncedBody === '')
      || !isPositiveSafe(note.deletedAt)
      || Boolean(note.pinned)
      || isSet(nextOperation);
  }
  if (isSet(expectedNote) && isSet(expectedNote.purgedAt) && note.purgedAt !== expectedNote.purgedAt) {
    invalid = true;
  }
  if (invalid) throw codedError(SYNC_RECORD_TEXTS.purgeState, 'invalid_local_note_operation');
}

function copyOf(record) {
  return isSet(record) ? { ...record } : null;
}

export async function readNoteState(adapter, noteId) {
  for (let attempt = 0; attempt < TRY_LIMIT; attempt += 1) {
    const before = await adapter.getOutboxOperation(noteId);
    const local = await adapter.getNote(noteId);
    const pending = await adapter.getOutboxOperation(noteId);
    // Two equal reads around the note read give a note and operation that belong together.
    if (sameOperation(before, pending)) return { local: copyOf(local), pending: copyOf(pending) };
  }
  throw new SyncLocalCommitError();
}

// The local states of many notes: one read for all of them when the store
// can read them together (`getNoteStates`), else one `readNoteState` each.
// A Map from each distinct id to `{ local, pending }`.
export async function readNoteStates(adapter, noteIds) {
  const ids = [...new Set(noteIds)];
  const states = new Map();
  if (ids.length === 0) return states;
  if (typeof adapter.getNoteStates === 'function') {
    const read = await adapter.getNoteStates(ids);
    for (const id of ids) {
      const state = read.get(id);
      states.set(id, { local: copyOf(state?.local), pending: copyOf(state?.pending) });
    }
    return states;
  }
  for (const id of ids) states.set(id, await readNoteState(adapter, id));
  return states;
}

/**
 * The local states a sync pass works from, read ahead for many notes at
 * once and kept up to date by the pass's own commits, so the first attempt
 * of a reconciliation needs no read of its own. The compare-and-swap commit
 * still names the state it computed from: a note that changed since (a save
 * meanwhile) is refused, forgotten here, and the retry reads it again.
 */
export class LocalStates {
  #adapter;
  #known = new Map();

  constructor(adapter) {
    this.#adapter = adapter;
  }

  // Reads ahead the notes not known yet, when the store can read many notes
  // together; otherwise each note is read when it is needed.
  async readAhead(noteIds) {
    if (typeof this.#adapter.getNoteStates !== 'function') return;
    const unknown = noteIds.filter((id) => !this.#known.has(id));
    for (const [id, state] of await readNoteStates(this.#adapter, unknown)) this.#known.set(id, state);
  }

  async read(noteId) {
    const state = this.#known.get(noteId);
    if (state) return { local: copyOf(state.local), pending: copyOf(state.pending) };
    return readNoteState(this.#adapter, noteId);
  }

  forget(noteId) {
    this.#known.delete(noteId);
  }

  // `commitNoteState`, remembering what a true answer left stored.
  async commit(note, expectedNote, expectedOperation, nextOperation) {
    const committed = await commitNoteState(this.#adapter, note, expectedNote, expectedOperation, nextOperation);
    if (committed) this.#known.set(note.id, { local: noteSnapshot(note), pending: copyOf(nextOperation) });
    else this.#known.delete(note.id);
    return committed;
  }
}

// Without read-ahead: every read and commit goes to the store.
function directStates(adapter) {
  return {
    read: (noteId) => readNoteState(adapter, noteId),
    forget() {},
    commit: (note, expectedNote, expectedOperation, nextOperation) => (
      commitNoteState(adapter, note, expectedNote, expectedOperation, nextOperation)),
  };
}

export function statesOf(adapter, states) {
  return states ?? directStates(adapter);
}

export async function commitNoteState(adapter, note, expectedNote, expectedOperation, nextOperation) {
  if (typeof adapter.commitNoteSync !== 'function') {
    throw new SyncLocalCommitError('sync_atomic_adapter_required');
  }
  const answer = await adapter.commitNoteSync({
    note,
    expectedNote: expectedNote ?? null,
    expectedOperation: expectedOperation ?? null,
    nextOperation: nextOperation ?? null,
  });
  return answer === true;
}

// Returned by an attempt whose commit lost the compare-and-swap.
export const COMMIT_LOST = Symbol('commit lost');

// The retry pattern of every reconciliation: `attempt` reads the local state,
// computes and commits; it answers COMMIT_LOST after a false commit, or its
// result. Four lost commits end in SyncLocalCommitError.
export async function retryLocalCommit(attempt) {
  for (let index = 0; index < TRY_LIMIT; index += 1) {
    const result = await attempt(index);
    if (result !== COMMIT_LOST) return result;
  }
  throw new SyncLocalCommitError();
}

async function scrub(adapter, noteId) {
  if (typeof adapter.scrubPurgedNoteCaches === 'function') await adapter.scrubPurgedNoteCaches(noteId);
}

function isEmptyText(value) {
  return value === '' || !isSet(value);
}

export async function applyRemotePurge(adapter, remote) {
  return retryLocalCommit(async () => {
    const { local, pending } = await readNoteState(adapter, remote.id);
    if (local && isSet(local.purgedAt) && local.purgedAt >= remote.purgedAt && !pending
      && local.body === '' && isEmptyText(local.syncedBody)) {
      await scrub(adapter, remote.id);
      return null;
    }
    const tombstone = {
      id: remote.id,
      body: '',
      createdAt: remote.createdAt,
      updatedAt: remote.updatedAt,
      deletedAt: remote.deletedAt,
      pinned: false,
      serverRevision: remote.serverRevision,
      syncedBody: '',
      purgedAt: remote.purgedAt,
    };
    if (!(await commitNoteState(adapter, tombstone, local, pending, null))) return COMMIT_LOST;
    await scrub(adapter, remote.id);
    return 'purged';
  });
}

// `states` (optional): the pass's `LocalStates`; after the echo of the
// operation was committed they already know that nothing is left to do.
export async function acknowledgeOperation(adapter, sent, states) {
  const known = statesOf(adapter, states);
  return retryLocalCommit(async () => {
    const { local, pending } = await known.read(sent.noteId);
    if ((local && isSet(local.purgedAt)) || !pending || pending.opId !== sent.opId) return undefined;
    const current = local ?? noteFromOperation(pending);
    const next = sameOperation(pending, sent) && noteMatchesOperation(current, sent)
      ? null
      : makeOutboxOperation(current, pending);
    if (!(await known.commit(current, local, pending, next))) return COMMIT_LOST;
    return undefined;
  });
}

export async function checkPurgeReceipt(remote, vaultKey) {
  const decoded = await decodeRemoteNote(remote, vaultKey);
  if (!isSet(decoded.purgedAt)) {
    throw new SyncEncryptionError(SYNC_RECORD_TEXTS.receiptMissing, 'invalid_purge_receipt');
  }
  return decoded;
}

export async function applyPurgeReceipt(adapter, remote, vaultKey) {
  const decoded = await checkPurgeReceipt(remote, vaultKey);
  return applyRemotePurge(adapter, decoded);
}
