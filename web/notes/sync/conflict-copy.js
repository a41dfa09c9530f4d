// What a note becomes when a remote version meets local edits: the merge of
// the two texts, the deletion rules, and conflict copies, the extra note that
// keeps the remote text when the edits cannot be merged. A copy's id depends
// only on the note and the two operations, so every device (and every retry)
// that meets the same conflict names the same copy and finds it there instead
// of making a second one.

import { toBase64Url } from '../../lib/base64.js';
import { mergeText } from './merge.js';
import {
  COMMIT_LOST,
  commitNoteState,
  makeOutboxOperation,
  newNoteRecord,
  readNoteState,
  rebaseOnRemote,
  retryLocalCommit,
} from './sync-records.js';

export const CONFLICT_TITLE_MARKER = '（冲突副本）';
export const UNTITLED_CONFLICT_TITLE = '未命名笔记';
export const CONFLICT_COPY_ID_PREFIX = 'conflict.';

// Fixed in every build: devices of one vault must derive the same ids. It is
// distinct from the encryption labels.
export const CONFLICT_COPY_LABEL = 'orvane-conflict-copy:v1:';

// Stands in for the remote operation id when the local operation id of an
// unsent edit is derived from the note's snapshot.
export const SNAPSHOT_MARKER = 'orvane-unsent-edit-snapshot:v1';

const MISSING_OPERATION_ID = 'unknown';

/**
 * The text with the conflict title marker at the end of its first non-blank
 * line, exactly once; a text without such a line becomes the untitled title
 * with the marker.
 */
export function conflictCopyBody(text) {
  const lines = (text == null ? '' : String(text)).split('\n');
  const titleIndex = lines.findIndex((line) => /\S/.test(line));
  if (titleIndex < 0) return UNTITLED_CONFLICT_TITLE + CONFLICT_TITLE_MARKER;
  // A loop rather than one regular expression: a pattern like /(\s*M)+\s*$/
  // backtracks quadratically over long runs of blanks.
  let title = lines[titleIndex].trimEnd();
  while (title.endsWith(CONFLICT_TITLE_MARKER)) {
    title = title.slice(0, -CONFLICT_TITLE_MARKER.length).trimEnd();
  }
  lines[titleIndex] = `${title} ${CONFLICT_TITLE_MARKER}`;
  return lines.join('\n');
}

function operationIdOrUnknown(id) {
  return typeof id === 'string' && id !== '' ? id : MISSING_OPERATION_ID;
}

/**
 * "conflict." and 24 base64url characters of SHA-256 over the label, the note
 * id and the two operation ids in UTF-16 order, so the order of the two ids
 * does not matter.
 */
export async function conflictCopyId(noteId, operationIdA, operationIdB) {
  const a = operationIdOrUnknown(operationIdA);
  const b = operationIdOrUnknown(operationIdB);
  const [low, high] = a <= b ? [a, b] : [b, a];
  const input = `${CONFLICT_COPY_LABEL}${noteId}:${low}:${high}`;
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(input));
  return CONFLICT_COPY_ID_PREFIX + toBase64Url(new Uint8Array(digest, 0, 18));
}

/**
 * Makes the conflict copy of a remote version unless a note with its id is
 * already there (an earlier attempt or another pass made it). `deletedAt`:
 * the copy of a version its device had moved to the trash goes to the trash
 * too, at that time.
 */
export async function createConflictCopy(adapter, local, remote, localOperationId, remoteOperationId, { deletedAt = null } = {}) {
  const id = await conflictCopyId(local.id, localOperationId, remoteOperationId);
  const body = conflictCopyBody(remote.body);
  await retryLocalCommit(async () => {
    const { local: existing, pending } = await readNoteState(adapter, id);
    if (existing) return undefined;
    const now = Date.now();
    const copy = { ...newNoteRecord(id, body, now), deletedAt };
    // A new note for the server: base revision 0, no base body.
    const committed = await commitNoteState(adapter, copy, null, pending, makeOutboxOperation(copy, null));
    return committed ? undefined : COMMIT_LOST;
  });
}

function positiveTime(value) {
  return Number.isFinite(value) && value > 0 ? value : null;
}

// The text the local edit started from: the pending operation's base body,
// else the body last synced.
function mergeBase(local, pending) {
  return pending?.baseBody ?? local.syncedBody ?? null;
}

/**
 * Deletion on either side wins over an edit on the other: the note stays
 * deleted at the later time, unpinned, with the edits of both sides in its
 * body when the texts merge. When they do not, the note keeps the local
 * body and `remoteCopy` says that the remote text must live on in a
 * conflict copy (in the trash when the remote version was deleted), so
 * that restoring from the trash gives back every line of both sides. Null
 * when neither side is deleted.
 */
export function reconcileDeletion(local, pending, remote) {
  const localDeleted = positiveTime(local.deletedAt);
  const remoteDeleted = positiveTime(remote.deletedAt);
  if (localDeleted === null && remoteDeleted === null) return null;
  const deletedAt = Math.max(localDeleted ?? 0, remoteDeleted ?? 0);
  const merged = mergeText(mergeBase(local, pending), local.body, remote.body);
  const note = {
    ...rebaseOnRemote(local, remote, merged.clean ? merged.text : local.body),
    deletedAt,
    pinned: false,
    updatedAt: Math.max(local.updatedAt, remote.updatedAt, deletedAt),
  };
  if (note.body === remote.body && deletedAt === remote.deletedAt && !remote.pinned) {
    return { note: { ...remote, pinned: false }, nextOperation: null, outcome: 'rebased' };
  }
  const result = { note, nextOperation: makeOutboxOperation(note, null), outcome: 'rebased' };
  if (!merged.clean) {
    result.outcome = 'conflict';
    result.remoteCopy = { deletedAt: remoteDeleted };
  }
  return result;
}

/**
 * Two live versions of a note: the local one (with its pending operation)
 * and a newer remote one. The pinned flag is not merged; it follows the
 * record that the rule takes.
 */
export async function reconcileVersions(adapter, deviceId, local, pending, remote, localOperationId, remoteOperationId) {
  if (remote.sourceDeviceId != null && remote.sourceDeviceId === deviceId) {
    // This device's own revision: keep the local text on top of it.
    const note = rebaseOnRemote(local, remote);
    return { note, nextOperation: makeOutboxOperation(note, null), outcome: 'rebased' };
  }
  const afterDeletion = reconcileDeletion(local, pending, remote);
  if (afterDeletion) {
    const { remoteCopy, ...result } = afterDeletion;
    if (remoteCopy) {
      await createConflictCopy(adapter, local, remote, localOperationId, remoteOperationId, remoteCopy);
    }
    return result;
  }

  const merged = mergeText(mergeBase(local, pending), local.body, remote.body);
  if (merged.clean) {
    const outcome = merged.reason === 'local-only' ? 'rebased' : 'merged';
    if (merged.text === remote.body) return { note: remote, nextOperation: null, outcome };
    const note = {
      ...rebaseOnRemote(local, remote, merged.text),
      updatedAt: merged.text === local.body ? local.updatedAt : Date.now(),
    };
    return { note, nextOperation: makeOutboxOperation(note, null), outcome };
  }

  // Not mergeable: the remote text lives on in the copy, the local text goes
  // to the server as an edit of the remote revision.
  await createConflictCopy(adapter, local, remote, localOperationId, remoteOperationId);
  const note = rebaseOnRemote(local, remote);
  return { note, nextOperation: makeOutboxOperation(note, null), outcome: 'conflict' };
}
