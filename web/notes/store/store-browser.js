// The client store's browser back end: IndexedDB "orvane-client" version 2.
// The compare-and-swap rules that the native commands keep in the desktop
// build are kept here inside IndexedDB transactions, which IndexedDB
// serialises against each other. The checks shared with the desktop back end
// run before these functions are called (client-store.js).

import { codedError } from '../../lib/errors.js';
import { transact } from '../../lib/idb.js';
import { isSet } from '../../lib/values.js';
import { makeOutboxOperation, noteSnapshot, wellFormedText } from '../sync/sync-records.js';
import { STORE_TEXTS } from '../texts.js';
import { createCommitQueue } from './commit-queue.js';
import { listOrder, shareSyncedBody } from './note-order.js';

const ABORTED_TEXT = 'Database transaction aborted';
export const DATABASE_NAME = 'orvane-client';
export const DATABASE_VERSION = 2;
export const BLOCKED_EVENT = 'orvane:database-blocked';

const STORES = [['notes', 'id'], ['outbox', 'noteId'], ['meta', 'key'], ['attachments', 'id']];
// Sync commits per transaction.
const COMMIT_BATCH = 200;
const PAIRING_KEYS = ['serverUrl', 'serverToken', 'vaultKey', 'pairingImportId'];

export function noteFromRecord(record) {
  return { ...record, serverRevision: Number(record.serverRevision ?? 0), syncedBody: record.syncedBody ?? null };
}

function announceBlocked() {
  if (typeof globalThis.dispatchEvent === 'function' && typeof CustomEvent === 'function') {
    globalThis.dispatchEvent(new CustomEvent(BLOCKED_EVENT));
  }
}

// Issues one read per key and calls `done(values)` when all have finished.
function readKeys(store, keys, step, done) {
  const values = new Array(keys.length);
  let left = keys.length;
  keys.forEach((key, index) => {
    const request = store.get(key);
    request.onsuccess = step(() => {
      values[index] = request.result;
      left -= 1;
      if (left === 0) done(values);
    });
  });
}

// Reads the note and its pending operation in the same transaction and calls
// `done(stored, pending)` once both reads are in.
function readNoteAndOperation(notes, outbox, noteId, step, done) {
  let stored;
  let pending;
  let left = 2;
  const both = () => {
    left -= 1;
    if (left === 0) done(stored, pending);
  };
  const noteRead = notes.get(noteId);
  noteRead.onsuccess = step(() => { stored = noteRead.result; both(); });
  const operationRead = outbox.get(noteId);
  operationRead.onsuccess = step(() => { pending = operationRead.result; both(); });
}

// One compare-and-swap commit on the stored note and operation read in the
// open transaction: false when they are not the expected ones, else the
// writes are issued and the answer is true. The checks that throw abort the
// whole transaction.
function commitOnto(notes, outbox, stored, pending, { note, expectedNote, expectedText, nextText }) {
  if (stored && isSet(stored.purgedAt) && !isSet(note.purgedAt)) {
    throw codedError(STORE_TEXTS.commitPurged, 'note_purged');
  }
  const sameNote = JSON.stringify(noteSnapshot(stored)) === JSON.stringify(expectedNote);
  const sameOperation = (isSet(pending) ? JSON.stringify(pending) : null) === expectedText;
  if (!sameNote || !sameOperation) return false;
  notes.put(note);
  if (nextText === null) outbox.delete(note.id);
  else outbox.put(JSON.parse(nextText));
  return true;
}

export function createBrowserStore() {
  // One connection, opened lazily; forgotten when another page upgrades.
  let opening = null;
  let current = null;

  function open() {
    if (opening) return opening;
    opening = new Promise((resolve, reject) => {
      const request = globalThis.indexedDB.open(DATABASE_NAME, DATABASE_VERSION);
      request.onupgradeneeded = () => {
        const db = request.result;
        for (const [name, keyPath] of STORES) {
          if (!db.objectStoreNames.contains(name)) db.createObjectStore(name, { keyPath });
        }
      };
      request.onblocked = () => announceBlocked();
      request.onsuccess = () => {
        const db = request.result;
        db.onversionchange = () => {
          db.close();
          if (current === db) {
            current = null;
            opening = null;
          }
        };
        current = db;
        resolve(db);
      };
      request.onerror = () => reject(request.error);
    });
    return opening;
  }

  async function run(names, mode, start) {
    return transact(await open(), names, mode, start, ABORTED_TEXT);
  }

  // Many commits in one transaction: the notes and operations they name
  // read at once, then the commits in their order, each on what those
  // before it left (as written, which is what a read would give back); the
  // answers in their order.
  function commitMany(requests) {
    return run(['notes', 'outbox'], 'readwrite', (tx, step, answer) => {
      const notes = tx.objectStore('notes');
      const outbox = tx.objectStore('outbox');
      const ids = [...new Set(requests.map((request) => request.note.id))];
      const read = [];
      const both = (index) => (values) => {
        read[index] = values;
        if (read.filter(Boolean).length < 2) return;
        const current = new Map(ids.map((id, at) => [id, { stored: read[0][at], pending: read[1][at] }]));
        answer(requests.map((request) => {
          const state = current.get(request.note.id);
          const written = commitOnto(notes, outbox, state.stored, state.pending, request);
          if (written) {
            state.stored = request.note;
            state.pending = request.nextText === null ? undefined : JSON.parse(request.nextText);
          }
          return written;
        }));
      };
      readKeys(notes, ids, step, both(0));
      readKeys(outbox, ids, step, both(1));
    });
  }

  const commitLater = createCommitQueue({
    many: commitMany,
    one: (request) => run(['notes', 'outbox'], 'readwrite', (tx, step, answer) => {
      const notes = tx.objectStore('notes');
      const outbox = tx.objectStore('outbox');
      readNoteAndOperation(notes, outbox, request.note.id, step, (stored, pending) => {
        answer(commitOnto(notes, outbox, stored, pending, request));
      });
    }),
    limit: COMMIT_BATCH,
  });

  async function readAll(name) {
    return run([name], 'readonly', (tx, step, answer) => {
      const request = tx.objectStore(name).getAll();
      request.onsuccess = step(() => answer(request.result));
    });
  }

  async function readOne(name, key) {
    return run([name], 'readonly', (tx, step, answer) => {
      const request = tx.objectStore(name).get(key);
      request.onsuccess = step(() => answer(request.result));
    });
  }

  async function getAllNotes() {
    return (await readAll('notes')).map(noteFromRecord);
  }

  const isActive = (note) => !isSet(note.deletedAt) && !isSet(note.purgedAt);

  return {
    isNativeDatabase: () => false,

    getAllNotes,

    async getActiveNotes() {
      const notes = await getAllNotes();
      return notes.filter((note) => !isSet(note.deletedAt) && !isSet(note.purgedAt));
    },

    // The object store has no index to sort by: every note is read once and
    // only the first listed ones are kept. The rest is read by key.
    async getFirstListedNotes(limit) {
      const active = (await getAllNotes()).filter(isActive);
      const notes = active.sort(listOrder).slice(0, limit).map(shareSyncedBody);
      return { notes, total: active.length, rest: active.length > notes.length ? { after: null } : null };
    },

    async getActiveNotesAfter(rest, limit) {
      const records = await run(['notes'], 'readonly', (tx, step, answer) => {
        const range = rest.after === null ? undefined : IDBKeyRange.lowerBound(rest.after, true);
        const request = tx.objectStore('notes').getAll(range, limit);
        request.onsuccess = step(() => answer(request.result));
      });
      const next = records.length < limit ? null : { after: records[records.length - 1].id };
      return { notes: records.map(noteFromRecord).filter(isActive).map(shareSyncedBody), rest: next };
    },

    async getNote(noteId) {
      const record = await readOne('notes', noteId);
      return record === undefined ? undefined : noteFromRecord(record);
    },

    async getOutboxOperations() {
      return readAll('outbox');
    },

    async getOutboxOperation(noteId) {
      return readOne('outbox', noteId);
    },

    // One read-only transaction for all of them.
    async getNotesByIds(noteIds) {
      const ids = [...new Set(noteIds)];
      if (ids.length === 0) return [];
      const records = await run(['notes'], 'readonly', (tx, step, answer) => {
        readKeys(tx.objectStore('notes'), ids, step, answer);
      });
      return records.filter((record) => record !== undefined).map(noteFromRecord);
    },

    // Notes and pending operations in one read-only transaction, so each
    // note and its operation belong to one state of the database.
    async getNoteStates(noteIds) {
      const ids = [...new Set(noteIds)];
      const states = new Map();
      if (ids.length === 0) return states;
      const [records, operations] = await run(['notes', 'outbox'], 'readonly', (tx, step, answer) => {
        const read = [];
        const both = (index) => (values) => {
          read[index] = values;
          if (read.filter(Boolean).length === 2) answer(read);
        };
        readKeys(tx.objectStore('notes'), ids, step, both(0));
        readKeys(tx.objectStore('outbox'), ids, step, both(1));
      });
      ids.forEach((id, index) => {
        states.set(id, {
          local: records[index] === undefined ? null : noteFromRecord(records[index]),
          pending: operations[index] ?? null,
        });
      });
      return states;
    },

    // Pending operations in key order, at most `limit` from after `position`
    // (a note id; null: from the start).
    async getOutboxOperationsFrom(position, limit) {
      const operations = await run(['outbox'], 'readonly', (tx, step, answer) => {
        const outbox = tx.objectStore('outbox');
        if (position === null) {
          const request = outbox.getAll(null, limit);
          request.onsuccess = step(() => answer(request.result));
          return;
        }
        // Keys are note ids (texts), which IndexedDB orders as `<` does.
        const found = [];
        let placed = false;
        const request = outbox.openCursor();
        request.onsuccess = step(() => {
          const cursor = request.result;
          if (!cursor) {
            answer(found);
            return;
          }
          if (!placed) {
            placed = true;
            if (cursor.key < position) {
              cursor.continue(position);
              return;
            }
          }
          if (cursor.key !== position) found.push(cursor.value);
          if (found.length === limit) answer(found);
          else cursor.continue();
        });
      });
      return { operations, next: operations.length === limit ? operations[operations.length - 1].noteId : null };
    },

    async countOutboxOperations() {
      return run(['outbox'], 'readonly', (tx, step, answer) => {
        const request = tx.objectStore('outbox').count();
        request.onsuccess = step(() => answer(request.result));
      });
    },

    async saveQueuedNote(input) {
      const note = { ...input };
      return run(['notes', 'outbox'], 'readwrite', (tx, step, answer) => {
        const notes = tx.objectStore('notes');
        const outbox = tx.objectStore('outbox');
        readNoteAndOperation(notes, outbox, note.id, step, (stored, pending) => {
          if (stored && isSet(stored.purgedAt)) throw codedError(STORE_TEXTS.savePurged, 'note_purged');
          const operation = makeOutboxOperation(note, pending ?? null);
          // The note keeps the same texts as its operation (lone surrogates replaced).
          notes.put({ ...note, body: wellFormedText(note.body), syncedBody: wellFormedText(note.syncedBody ?? null) });
          outbox.put(operation);
          answer(operation);
        });
      });
    },

    // Arguments already checked and normalised by the caller.
    async commitNoteSync(request) {
      return commitLater(request);
    },

    async getMeta(key, fallback) {
      const record = await readOne('meta', key);
      return record === undefined ? fallback : record.value;
    },

    async putMeta(key, value) {
      return run(['meta'], 'readwrite', (tx) => {
        tx.objectStore('meta').put({ key, value });
      });
    },

    // Reads the keys and writes what `change` answers, in one transaction:
    // another page on the same database never writes in between.
    async updateMetaValues(keys, change) {
      return run(['meta'], 'readwrite', (tx, step) => {
        const meta = tx.objectStore('meta');
        const values = new Map();
        let left = keys.length;
        const write = step(() => {
          for (const [key, value] of change(values)) meta.put({ key, value });
        });
        if (left === 0) write();
        for (const key of keys) {
          const read = meta.get(key);
          read.onsuccess = step(() => {
            if (read.result !== undefined) values.set(key, read.result.value);
            left -= 1;
            if (left === 0) write();
          });
        }
      });
    },

    async putMarkdownBase(key, value, noteId) {
      return run(['notes', 'meta'], 'readwrite', (tx, step) => {
        const read = tx.objectStore('notes').get(noteId);
        read.onsuccess = step(() => {
          if (read.result && isSet(read.result.purgedAt)) return;
          tx.objectStore('meta').put({ key, value });
        });
      });
    },

    async deleteMarkdownBase(key) {
      return run(['notes', 'meta'], 'readwrite', (tx) => {
        tx.objectStore('meta').delete(key);
      });
    },

    async deleteMetaKeys(matches) {
      return run(['meta'], 'readwrite', (tx, step) => {
        const cursorRequest = tx.objectStore('meta').openKeyCursor();
        cursorRequest.onsuccess = step(() => {
          const cursor = cursorRequest.result;
          if (!cursor) return;
          if (typeof cursor.key === 'string' && matches(cursor.key)) tx.objectStore('meta').delete(cursor.primaryKey);
          cursor.continue();
        });
      });
    },

    async importPairingConfig(config, sessionId) {
      const wanted = [config.serverUrl, config.serverToken, config.vaultKey, sessionId];
      const db = await open();
      try {
        return await transact(db, ['meta'], 'readwrite', (tx, step, answer) => {
          const meta = tx.objectStore('meta');
          readKeys(meta, PAIRING_KEYS, step, (records) => {
            const values = records.map((record) => record?.value);
            if (values.every((value, index) => value === wanted[index])) {
              answer(true);
              return;
            }
            const unset = values.slice(0, 3).every((value) => !isSet(value) || value === '');
            if (!unset) {
              answer(false);
              return;
            }
            PAIRING_KEYS.forEach((key, index) => meta.put({ key, value: wanted[index] }));
            answer(true);
          });
        }, ABORTED_TEXT);
      } catch {
        throw new Error('pairing_local_storage_failed');
      }
    },

    async getAttachment(id) {
      return (await readOne('attachments', id)) ?? null;
    },

    async findAttachments(ids) {
      return run(['attachments'], 'readonly', (tx, step, answer) => {
        const store = tx.objectStore('attachments');
        const found = [];
        answer(found);
        for (const id of ids) {
          const request = store.getKey(id);
          request.onsuccess = step(() => { if (request.result !== undefined) found.push(id); });
        }
      });
    },

    async putAttachment(record) {
      return run(['attachments'], 'readwrite', (tx) => {
        tx.objectStore('attachments').put(record);
      });
    },
  };
}
