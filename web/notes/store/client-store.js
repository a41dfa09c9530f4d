// ClientStore: the web client's only local store of notes, their pending
// outbox operations, meta entries and image attachment records. Its
// operations are this module's exports (`import * as ClientStore`).
//
// The back end is chosen once, when the module loads: the client database
// through the shell's SQL facility and the native compare-and-swap commands
// when the shell bridge is present (desktop build), IndexedDB otherwise. The
// checks below run before either back end reads or writes anything, so a
// refused call leaves the store as it was.

import { isDesktopShell } from '../../shell/native/core.js';
import { codedError } from '../../lib/errors.js';
import { compactJson } from '../../lib/json.js';
import { isSet } from '../../lib/values.js';
import { checkPurgeCommit, noteSnapshot } from '../sync/sync-records.js';
import { createDesktopStore } from './store-desktop.js';
import { createBrowserStore } from './store-browser.js';
import { STORE_TEXTS } from '../texts.js';

const backend = isDesktopShell() ? createDesktopStore() : createBrowserStore();

const PRESENCE_SLICE = 100;
const MARKDOWN_BASE_PREFIX = 'markdownFileBase:';

// A Markdown base key: "markdownFileBase:" + root id + ":" + a non-empty
// note id (which may itself contain ":"). Answers the note id, or null.
function markdownBaseNoteId(key) {
  if (typeof key !== 'string' || !key.startsWith(MARKDOWN_BASE_PREFIX)) return null;
  const rest = key.slice(MARKDOWN_BASE_PREFIX.length);
  const colon = rest.indexOf(':');
  if (colon < 0 || colon === rest.length - 1) return null;
  return rest.slice(colon + 1);
}

function describesNote(operation, note) {
  return operation !== null && typeof operation === 'object'
    && typeof operation.opId === 'string' && operation.opId.length > 0
    && operation.noteId === note.id
    && operation.body === note.body
    && operation.createdAt === note.createdAt
    && operation.updatedAt === note.updatedAt
    && (operation.deletedAt ?? null) === note.deletedAt
    && operation.pinned === note.pinned;
}

export function isNativeDatabase() {
  return backend.isNativeDatabase();
}

export async function getAllNotes() {
  return backend.getAllNotes();
}

// At least every stored note whose text holds an image reference, in the
// order of getAllNotes; the whole list where the back end cannot narrow it.
// Every note's id with a stamp that changes whenever the note does (its
// times and server revision), in the order of getAllNotes: [{ id, stamp }].
// Only the desktop store reads them without the texts.
export async function getNoteStamps() {
  if (typeof backend.getNoteStamps === 'function') return backend.getNoteStamps();
  return (await backend.getAllNotes()).map((note) => ({
    id: note.id,
    stamp: [note.updatedAt, note.deletedAt ?? '', note.purgedAt ?? '', note.serverRevision].join('|'),
  }));
}

export async function getNotesMentioningAttachments() {
  if (typeof backend.getNotesMentioningAttachments === 'function') return backend.getNotesMentioningAttachments();
  return backend.getAllNotes();
}

export async function getActiveNotes() {
  return backend.getActiveNotes();
}

function checkLimit(limit) {
  if (!Number.isInteger(limit) || limit < 1) throw new TypeError('A note read needs a positive whole limit');
}

/**
 * Start-up's first read: the first `limit` active notes in the list's order
 * (pinned first, then the latest change), the number of active notes
 * (`total`), and `rest`, where reading the others goes on (null when these
 * are all of them).
 */
export async function getFirstListedNotes(limit) {
  checkLimit(limit);
  return backend.getFirstListedNotes(limit);
}

/**
 * The next active notes from `rest` on, at most `limit` of them, in the
 * store's own order, and the `rest` after them (null at the end). The notes
 * of the first read come again; notes made after it may not.
 */
export async function getActiveNotesAfter(rest, limit) {
  checkLimit(limit);
  if (!rest || typeof rest !== 'object') throw new TypeError('A note read needs the place to go on from');
  return backend.getActiveNotesAfter(rest, limit);
}

export async function getNote(noteId) {
  return backend.getNote(noteId);
}

export async function getOutboxOperations() {
  return backend.getOutboxOperations();
}

export async function getOutboxOperation(noteId) {
  return backend.getOutboxOperation(noteId);
}

// The stored notes among the given ids (ids without a note are left out).
export async function getNotesByIds(noteIds) {
  return backend.getNotesByIds(noteIds);
}

// The local states of many notes read together: a Map from each distinct id
// to `{ local, pending }` (the note and its pending operation, each or null).
// A note and its operation are read together, so they belong to each other.
export async function getNoteStates(noteIds) {
  return backend.getNoteStates(noteIds);
}

// Part of the outbox, in the order `getOutboxOperations` lists it: at most
// `limit` operations after `position` (null: from the start). Answers
// `{ operations, next }`; `next` continues the listing, null at its end.
export async function getOutboxOperationsFrom(position, limit) {
  return backend.getOutboxOperationsFrom(position, limit);
}

export async function countOutboxOperations() {
  return backend.countOutboxOperations();
}

// The stored note (undefined when none) for a save of it that follows:
// `{ note, basis }`, where `basis`, handed to `saveQueuedNote`, lets the
// desktop store take the pending operation it read in the same statement as
// the note instead of reading it again. The save still refuses to write
// over an operation that changed since.
export async function getNoteForSave(noteId) {
  if (typeof backend.getNoteForSave === 'function') return backend.getNoteForSave(noteId);
  return { note: await backend.getNote(noteId), basis: null };
}

// Answers the pending operation written together with the note. `basis`:
// what `getNoteForSave` answered with the note, when the note was read so.
export async function saveQueuedNote(note, basis = null) {
  return backend.saveQueuedNote(note, basis);
}

export async function commitNoteSync(request) {
  const { note, expectedNote, expectedOperation, nextOperation } = request ?? {};
  if (!note || typeof note.id !== 'string' || note.id === ''
    || expectedNote === undefined || expectedOperation === undefined || nextOperation === undefined) {
    throw new TypeError('A sync commit requires explicit note and outbox snapshots');
  }
  const normalised = noteSnapshot(note);
  const expected = noteSnapshot(expectedNote);
  checkPurgeCommit({ note: normalised, expectedNote: expected, nextOperation });
  if ((expected !== null && expected.id !== normalised.id)
    || (isSet(expectedOperation) && expectedOperation.noteId !== normalised.id)
    || (isSet(nextOperation) && nextOperation.noteId !== normalised.id)) {
    throw new TypeError('Sync commit identities differ');
  }
  const expectedText = expectedOperation === null ? null : compactJson(expectedOperation);
  const nextText = nextOperation === null ? null : compactJson(nextOperation);
  if (nextText !== null) {
    if (isSet(normalised.purgedAt)) throw codedError(STORE_TEXTS.queuePurged, 'note_purged');
    if (!describesNote(JSON.parse(nextText), normalised)) {
      throw codedError('A pending operation must describe the committed note', 'invalid_local_note_operation', TypeError);
    }
  }
  return backend.commitNoteSync({ note: normalised, expectedNote: expected, expectedText, nextText });
}

export async function getMeta(key, fallback = null) {
  return backend.getMeta(key, fallback);
}

// The stored values of many meta keys: a Map from each key found to its value.
export async function getMetaValues(keys) {
  if (typeof backend.getMetaValues === 'function') return backend.getMetaValues(keys);
  const values = new Map();
  for (const key of new Set(keys)) {
    const value = await backend.getMeta(key, undefined);
    if (value !== undefined) values.set(key, value);
  }
  return values;
}

export async function setMeta(key, value) {
  // undefined is no JSON value; it is kept as null, like the desktop's JSON text would be.
  const stored = value === undefined ? null : value;
  const noteId = markdownBaseNoteId(key);
  if (noteId === null) return backend.putMeta(key, stored);
  if (stored === null) return backend.deleteMarkdownBase(key);
  // Refused silently while the note is purged.
  return backend.putMarkdownBase(key, stored, noteId);
}

// Many meta values written together ([key, value] pairs, in order); merge
// bases as setMeta writes them, in one statement per slice where the store can.
export async function setMetaValues(pairs) {
  const bases = [];
  for (const [key, value] of pairs) {
    const stored = value === undefined ? null : value;
    const noteId = markdownBaseNoteId(key);
    if (noteId !== null && stored !== null && typeof backend.putMarkdownBases === 'function') {
      bases.push({ key, value: stored, noteId });
    } else {
      await setMeta(key, stored);
    }
  }
  if (bases.length > 0) await backend.putMarkdownBases(bases);
}

// Meta values read and written together: `change` gets a Map of the stored
// values of `keys` and answers the [key, value] pairs to write, which are
// stored in one transaction, all or none. Not for merge bases.
export async function updateMetaValues(keys, change) {
  const wanted = [...new Set(keys)];
  if (wanted.some((key) => typeof key !== 'string' || markdownBaseNoteId(key) !== null)) {
    throw new TypeError('Meta values updated together must be plain keys');
  }
  let checked = null;
  await backend.updateMetaValues(wanted, (values) => {
    // undefined is no JSON value; it is kept as null, like setMeta does.
    // A key named twice is written once, with its last value.
    checked = [...new Map([...change(values)].map(([key, value]) => [key, value === undefined ? null : value]))];
    if (checked.some(([key]) => typeof key !== 'string' || markdownBaseNoteId(key) !== null)) {
      throw new TypeError('Meta values updated together must be plain keys');
    }
    return checked;
  });
  return checked;
}

export async function scrubPurgedNoteCaches(noteId) {
  return backend.deleteMetaKeys((key) => markdownBaseNoteId(key) === noteId);
}

// Stores a configuration received by pairing into an unconfigured store.
// Its form is the pairing side's to check (`storePairingConfig`); here
// only its three texts and the session id are taken.
export async function importPairingConfig(config, sessionId) {
  const { serverUrl, serverToken, vaultKey } = config ?? {};
  if (![serverUrl, serverToken, vaultKey, sessionId].every((value) => typeof value === 'string' && value !== '')) {
    throw new TypeError('A paired configuration needs its three texts and the session id');
  }
  return backend.importPairingConfig({ serverUrl, serverToken, vaultKey }, sessionId);
}

export async function getAttachment(id) {
  return backend.getAttachment(id);
}

export async function getAttachmentPresence(ids) {
  const unique = [...new Set(ids)];
  if (unique.some((id) => typeof id !== 'string')) throw new TypeError('Attachment IDs must be strings');
  const present = new Set();
  for (let start = 0; start < unique.length; start += PRESENCE_SLICE) {
    for (const id of await backend.findAttachments(unique.slice(start, start + PRESENCE_SLICE))) present.add(id);
  }
  return present;
}

export async function putAttachment(record) {
  // A record without a text id would be stored under no usable key.
  if (!record || typeof record.id !== 'string' || record.id === '') {
    throw new TypeError('An attachment record needs a text id');
  }
  return backend.putAttachment(record);
}
