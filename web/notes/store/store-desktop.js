// The client store's desktop back end: the client database through the
// shell's SQL facility. Notes and pending operations are written only by the
// two native compare-and-swap commands; meta and attachment rows by SQL from
// the page. The checks shared with the browser back end run before these
// functions are called (client-store.js).

import { createCommitQueue } from './commit-queue.js';
import { createStoreNative } from './store-native.js';
import { shellBridge } from '../../shell/native-bridge.js';
import { Database } from '../../shell/native/sql.js';
import { codedError } from '../../lib/errors.js';
import { compactJson } from '../../lib/json.js';
import { isSet } from '../../lib/values.js';
import { makeOutboxOperation, noteSnapshot, TRY_LIMIT } from '../sync/sync-records.js';
import { STORE_TEXTS } from '../texts.js';

export const DATABASE_URL = 'sqlite:orvane-client.db';


const NOTE_COLUMNS = `SELECT id, body, created_at AS "createdAt", updated_at AS "updatedAt",
              deleted_at AS "deletedAt", pinned, server_revision AS "serverRevision",
              synced_body AS "syncedBody", purged_at AS "purgedAt"
       FROM notes`;
// Every change of a note's text moves its time or its server revision; the
// texts themselves are not read.
const NOTE_STAMPS = `SELECT id, updated_at || '|' || ifnull(deleted_at, '') || '|' || ifnull(purged_at, '') || '|'
              || server_revision AS stamp
       FROM notes`;
// The note columns with the merge base sent only when it differs from the
// body: a synced note's two texts are usually the same, and the page then
// keeps one string for both. `rowId` places the row for reading on.
const SHARED_NOTE_COLUMNS = `SELECT rowid AS "rowId", id, body, created_at AS "createdAt", updated_at AS "updatedAt",
              deleted_at AS "deletedAt", pinned, server_revision AS "serverRevision",
              CASE WHEN synced_body IS body THEN NULL ELSE synced_body END AS "syncedBody",
              synced_body IS body AS "syncedIsBody", purged_at AS "purgedAt"
       FROM notes`;
const ACTIVE = 'deleted_at IS NULL AND purged_at IS NULL';
// One pass over the table: the first listed rows (their texts read only for
// them), the number of active notes, and the last row that exists now.
const FIRST_LISTED = `WITH active AS MATERIALIZED (SELECT rowid AS r, pinned AS p, updated_at AS u FROM notes WHERE ${ACTIVE})
       SELECT * FROM (${SHARED_NOTE_COLUMNS} WHERE rowid IN (SELECT r FROM active ORDER BY p DESC, u DESC, r LIMIT $1))
       JOIN (SELECT COUNT(*) AS "activeCount" FROM active) JOIN (SELECT MAX(rowid) AS "lastRowId" FROM notes)
       ORDER BY pinned DESC, "updatedAt" DESC, "rowId"`;
const ACTIVE_AFTER = `${SHARED_NOTE_COLUMNS} WHERE rowid > $1 AND rowid <= $2 AND ${ACTIVE} ORDER BY rowid LIMIT $3`;
const SELECT_OPERATION = 'SELECT operation_json AS operationJson FROM outbox WHERE note_id = $1';
// A note with the text of its pending operation, in one statement: no row
// when neither exists.
const NOTE_FOR_SAVE = `SELECT notes.id, notes.body, notes.created_at AS "createdAt",
              notes.updated_at AS "updatedAt", notes.deleted_at AS "deletedAt", notes.pinned,
              notes.server_revision AS "serverRevision", notes.synced_body AS "syncedBody",
              notes.purged_at AS "purgedAt", outbox.operation_json AS "operationJson"
       FROM (SELECT $1 AS id) AS wanted LEFT JOIN notes ON notes.id = wanted.id
            LEFT JOIN outbox ON outbox.note_id = wanted.id`;
// What a save of a note this page wrote last needs to know of the stored
// row and its pending operation, without their texts: enough to tell that
// they are still what was written (the save itself then proves it).
const NOTE_STAMP_FOR_SAVE = `SELECT notes.id, notes.created_at AS "createdAt", notes.updated_at AS "updatedAt",
              notes.deleted_at AS "deletedAt", notes.pinned, notes.server_revision AS "serverRevision",
              notes.purged_at AS "purgedAt", substr(outbox.operation_json, 1, $2) AS "operationStart"
       FROM (SELECT $1 AS id) AS wanted LEFT JOIN notes ON notes.id = wanted.id
            LEFT JOIN outbox ON outbox.note_id = wanted.id`;
const UPSERT_META = `INSERT INTO meta (key, value_json) VALUES ($1, $2)
       ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json`;
const UPSERT_MARKDOWN_BASE = `INSERT INTO meta(key,value_json) SELECT $1,$2
        WHERE NOT EXISTS(SELECT 1 FROM notes WHERE id=$3 AND purged_at IS NOT NULL)
        ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json
        WHERE NOT EXISTS(SELECT 1 FROM notes WHERE id=$3 AND purged_at IS NOT NULL)`;
const UPSERT_ATTACHMENT = 'INSERT INTO attachments (id, record_json) VALUES ($1, $2) ON CONFLICT(id) DO UPDATE SET record_json = excluded.record_json';
// How long a reading of the stamps serves while no note was written.
const STAMPS_HELD_MS = 30000;
// Ids per statement of a read of many notes.
const ID_SLICE = 500;
// Merge bases per statement of a write of many.
const BASE_SLICE = 200;
// Sync commits per native call.
const COMMIT_BATCH = 200;
// A note with at least this many characters in its text and merge base is
// saved in the compact form once this page has written it: the texts the
// database holds already are named by their SHA-256 instead of crossing the
// bridge again (a note of a megabyte crossed it six times per save).
export const COMPACT_SAVE_CHARS = 65536;

async function sha256Hex(text) {
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

function isLong(snapshot) {
  return snapshot.body.length + (snapshot.syncedBody?.length ?? 0) >= COMPACT_SAVE_CHARS;
}

// The start of an operation text up to its opId, which is new for every
// operation written.
function operationStart(operation) {
  return `{"opId":${JSON.stringify(operation.opId)}`;
}

// The stamp read for a save still shows the note and operation `written`.
function stampShows(row, written) {
  const note = written.note;
  return isSet(row?.id) && !isSet(row.purgedAt)
    && Number(row.createdAt) === note.createdAt && Number(row.updatedAt) === note.updatedAt
    && (isSet(row.deletedAt) ? Number(row.deletedAt) : null) === note.deletedAt
    && (Number(row.pinned) !== 0) === note.pinned && Number(row.serverRevision) === note.serverRevision
    && row.operationStart === operationStart(written.operation);
}

// The compact request for saving `snapshot` with `operation` on top of
// `written`, or null when the save needs the full form: the merge base
// changed, the operation's base is another text, or a value would not be
// written as the page writes it.
function compactRequest(snapshot, operation, written) {
  if (snapshot.syncedBody !== written.note.syncedBody) return null;
  const fromSyncedBody = operation.baseBody !== null;
  if (fromSyncedBody && operation.baseBody !== snapshot.syncedBody) return null;
  const integers = [operation.baseRevision, snapshot.createdAt, snapshot.updatedAt, snapshot.serverRevision];
  if (snapshot.deletedAt !== null) integers.push(snapshot.deletedAt);
  if (!integers.every(Number.isSafeInteger) || !snapshot.id.isWellFormed?.()) return null;
  const { syncedBody, ...note } = snapshot;
  const request = {
    note,
    operation: { opId: operation.opId, baseRevision: operation.baseRevision, baseBodyIsSyncedBody: fromSyncedBody },
    expectedOperationSha256: written.operationSha256,
  };
  if (syncedBody === null) note.syncedBody = null;
  else request.syncedBodySha256 = written.syncedBodySha256;
  return request;
}

// Two readings of the stamps name the same notes with the same stamps.
function sameStampRows(before, now) {
  if (before === null || before.length !== now.length) return false;
  for (let index = 0; index < now.length; index += 1) {
    if (before[index].id !== now[index].id || before[index].stamp !== now[index].stamp) return false;
  }
  return true;
}

function placeholders(count) {
  return Array.from({ length: count }, (_, index) => `$${index + 1}`).join(', ');
}

// Each wanted id with its note (columns NULL when there is none) and its
// pending operation text (NULL when none). One statement reads both, so the
// note and the operation of an id belong to one state of the database.
function noteStatesQuery(count) {
  const wanted = Array.from({ length: count }, (_, index) => `($${index + 1})`).join(', ');
  return `WITH wanted(id) AS (VALUES ${wanted})
       SELECT wanted.id AS "wantedId", notes.id, notes.body, notes.created_at AS "createdAt",
              notes.updated_at AS "updatedAt", notes.deleted_at AS "deletedAt", notes.pinned,
              notes.server_revision AS "serverRevision", notes.synced_body AS "syncedBody",
              notes.purged_at AS "purgedAt", outbox.operation_json AS "operationJson"
       FROM wanted LEFT JOIN notes ON notes.id = wanted.id LEFT JOIN outbox ON outbox.note_id = wanted.id`;
}

// Distinct ids, in slices of at most ID_SLICE.
function idSlices(ids) {
  const unique = [...new Set(ids)];
  const slices = [];
  for (let start = 0; start < unique.length; start += ID_SLICE) slices.push(unique.slice(start, start + ID_SLICE));
  return slices;
}

export function noteFromRow(row) {
  const note = {
    id: row.id,
    body: row.body,
    createdAt: Number(row.createdAt),
    updatedAt: Number(row.updatedAt),
    deletedAt: isSet(row.deletedAt) ? Number(row.deletedAt) : null,
    pinned: Number(row.pinned) !== 0,
    serverRevision: isSet(row.serverRevision) ? Number(row.serverRevision) : 0,
    syncedBody: row.syncedBody ?? null,
  };
  if (isSet(row.purgedAt)) note.purgedAt = Number(row.purgedAt);
  return note;
}

function noteFromSharedRow(row) {
  const note = noteFromRow(row);
  if (Number(row.syncedIsBody) === 1) note.syncedBody = note.body;
  return note;
}

export function createDesktopStore() {
  // One handle for the page's life; a failed load stays failed.
  let loading = null;
  let loaded = null;
  let failed = false;

  function database() {
    if (!loading) {
      loading = Database.load(DATABASE_URL);
      loading.then((handle) => { loaded = handle; }, () => { failed = true; });
    }
    return loading;
  }

  // While the load is on its way, a statement goes out right behind it (the
  // shell runs it once the load has answered) instead of a round trip later;
  // the load's own failure is the one the caller gets.
  async function withDatabase(run) {
    if (loaded) return run(loaded);
    const pending = database();
    if (failed) return pending;
    const result = run(new Database(DATABASE_URL));
    result.catch(() => {});
    await pending;
    return result;
  }

  async function select(query, values = []) {
    return withDatabase((handle) => handle.select(query, values));
  }

  async function execute(query, values = []) {
    return withDatabase((handle) => handle.execute(query, values));
  }

  async function readMetaValues(keys) {
    const values = new Map();
    for (const slice of idSlices(keys)) {
      const rows = await select(`SELECT key, value_json AS valueJson FROM meta WHERE key IN (${placeholders(slice.length)})`, slice);
      for (const row of rows) values.set(row.key, JSON.parse(row.valueJson));
    }
    return values;
  }

  // Notes are written only through the native commands below: while none
  // ran since the stamps were last read, that reading still holds. It is
  // read again now and then all the same, for a writer outside this page.
  let commandsStarted = 0;
  let commandsRunning = 0;
  let stampsHeld = null;
  let lastStamps = null;

  // The native commands find the database only once the page has loaded it.
  const commands = createStoreNative(async (name, request) => {
    await database();
    commandsStarted += 1;
    commandsRunning += 1;
    try {
      return await shellBridge.call(name, request);
    } finally {
      commandsRunning -= 1;
    }
  });

  async function readNoteStamps() {
    const started = commandsStarted;
    const quiet = commandsRunning === 0;
    if (quiet && stampsHeld?.started === started && Date.now() - stampsHeld.at < STAMPS_HELD_MS) {
      return stampsHeld.rows;
    }
    const read = await select(NOTE_STAMPS);
    // A reading like the last one is the last one: whoever compares readings
    // by identity finds nothing moved.
    const rows = sameStampRows(lastStamps, read) ? lastStamps : Object.freeze(read);
    lastStamps = rows;
    const held = quiet && commandsRunning === 0 && commandsStarted === started;
    stampsHeld = held ? { started, at: Date.now(), rows } : null;
    return rows;
  }

  // Per long note: what this page last wrote of it (note snapshot,
  // operation and their digests), while no sync commit touched it since.
  const written = new Map();

  async function remember(snapshot, operation, operationText) {
    if (!isLong(snapshot)) {
      written.delete(snapshot.id);
      return;
    }
    const [operationSha256, syncedBodySha256] = await Promise.all([
      sha256Hex(operationText), snapshot.syncedBody === null ? null : sha256Hex(snapshot.syncedBody)]);
    written.set(snapshot.id, {
      note: snapshot, operation, operationSha256, syncedBodySha256,
    });
  }

  // Answers the operation written, or null when the stored state was not
  // the one remembered (nothing is written then).
  async function saveCompact(note, remembered) {
    const snapshot = noteSnapshot(note);
    const operation = makeOutboxOperation(note, remembered.operation);
    const request = compactRequest(snapshot, operation, remembered);
    if (request === null) return null;
    const answer = await commands.saveQueuedNote(request);
    if (answer?.saved !== true) return null;
    written.set(snapshot.id, { ...remembered, note: snapshot, operation, operationSha256: answer.operationSha256 });
    return operation;
  }

  const commitLater = createCommitQueue({
    many: (commits) => commands.commitNoteSyncs({ commits }),
    one: (request) => commands.commitNoteSync(request),
    limit: COMMIT_BATCH,
    // The commits the sync pass hands over together go in one call.
    gather: true,
  });

  async function readOperationText(noteId) {
    const rows = await select(SELECT_OPERATION, [noteId]);
    return rows.length ? rows[0].operationJson : null;
  }

  async function storedNoteIsPurged(noteId) {
    const rows = await select('SELECT purged_at AS "purgedAt" FROM notes WHERE id = $1', [noteId]);
    return rows.length > 0 && isSet(rows[0].purgedAt);
  }

  return {
    isNativeDatabase: () => true,

    async getAllNotes() {
      return (await select(NOTE_COLUMNS)).map(noteFromRow);
    },

    // The notes whose text may hold an image reference: every note whose
    // text holds one (the reference's "](attachment:" in any case of its
    // ASCII letters, as LIKE compares them), in the order of getAllNotes.
    // Each note's id with a stamp of what a change of it moves (times,
    // revision, size of its text), in the order of getAllNotes, without texts.
    async getNoteStamps() {
      return readNoteStamps();
    },

    async getNotesMentioningAttachments() {
      return (await select(`${NOTE_COLUMNS} WHERE body LIKE '%](attachment:%'`)).map(noteFromRow);
    },

    async getActiveNotes() {
      return (await select(`${NOTE_COLUMNS} WHERE deleted_at IS NULL AND purged_at IS NULL`)).map(noteFromRow);
    },

    // Rows are read up to the last one that existed at the first read: rows
    // keep their rowid when written again, and a note made later is not
    // part of what start-up loads.
    async getFirstListedNotes(limit) {
      const rows = await select(FIRST_LISTED, [limit]);
      const notes = rows.map(noteFromSharedRow);
      const total = rows.length ? Number(rows[0].activeCount) : 0;
      const rest = total > notes.length ? { after: 0, last: Number(rows[0].lastRowId) } : null;
      return { notes, total, rest };
    },

    async getActiveNotesAfter(rest, limit) {
      const rows = await select(ACTIVE_AFTER, [rest.after, rest.last, limit]);
      const next = rows.length < limit ? null : { after: Number(rows[rows.length - 1].rowId), last: rest.last };
      return { notes: rows.map(noteFromSharedRow), rest: next };
    },

    async getNote(noteId) {
      const rows = await select(`${NOTE_COLUMNS} WHERE id = $1`, [noteId]);
      return rows.length ? noteFromRow(rows[0]) : undefined;
    },

    async getOutboxOperations() {
      const rows = await select('SELECT operation_json AS operationJson FROM outbox');
      return rows.map((row) => JSON.parse(row.operationJson));
    },

    async getOutboxOperation(noteId) {
      const text = await readOperationText(noteId);
      return text === null ? undefined : JSON.parse(text);
    },

    async getNotesByIds(noteIds) {
      const notes = [];
      for (const slice of idSlices(noteIds)) {
        const rows = await select(`${NOTE_COLUMNS} WHERE id IN (${placeholders(slice.length)})`, slice);
        for (const row of rows) notes.push(noteFromRow(row));
      }
      return notes;
    },

    async getNoteStates(noteIds) {
      const states = new Map();
      for (const slice of idSlices(noteIds)) {
        for (const row of await select(noteStatesQuery(slice.length), slice)) {
          states.set(row.wantedId, {
            local: isSet(row.id) ? noteFromRow(row) : null,
            pending: isSet(row.operationJson) ? JSON.parse(row.operationJson) : null,
          });
        }
      }
      return states;
    },

    // Pending operations in the order the outbox lists them (rowid), at most
    // `limit` from after `position` (null: from the start).
    async getOutboxOperationsFrom(position, limit) {
      const rows = position === null
        ? await select('SELECT rowid AS position, operation_json AS operationJson FROM outbox ORDER BY rowid LIMIT $1', [limit])
        : await select('SELECT rowid AS position, operation_json AS operationJson FROM outbox WHERE rowid > $1 ORDER BY rowid LIMIT $2',
          [position, limit]);
      return {
        operations: rows.map((row) => JSON.parse(row.operationJson)),
        next: rows.length === limit ? rows[rows.length - 1].position : null,
      };
    },

    async countOutboxOperations() {
      const rows = await select('SELECT COUNT(*) AS count FROM outbox');
      return Number(rows[0].count);
    },

    async getNoteForSave(noteId) {
      const remembered = written.get(noteId);
      if (remembered) {
        const [stamp] = await select(NOTE_STAMP_FOR_SAVE, [noteId, operationStart(remembered.operation).length]);
        if (stampShows(stamp, remembered)) return { note: { ...remembered.note }, basis: { operationText: null, remembered } };
        written.delete(noteId);
      }
      const [row] = await select(NOTE_FOR_SAVE, [noteId]);
      return {
        note: isSet(row?.id) ? noteFromRow(row) : undefined,
        basis: { operationText: row?.operationJson ?? null },
      };
    },

    async saveQueuedNote(input, basis = null) {
      const note = { ...input };
      let read = basis;
      if (basis?.remembered) {
        const operation = await saveCompact(note, basis.remembered);
        if (operation !== null) return operation;
        // Not what this page wrote last: the full form, from a fresh read.
        written.delete(note.id);
        read = null;
      }
      for (let attempt = 0; attempt < TRY_LIMIT; attempt += 1) {
        // The operation read with the note serves the first attempt; a
        // refused attempt reads it again.
        const expected = attempt === 0 && read ? read.operationText : await readOperationText(note.id);
        const operation = makeOutboxOperation(note, expected === null ? null : JSON.parse(expected));
        // The snapshot carries the same texts as the operation (lone
        // surrogates replaced), so the native side sees a note it describes.
        const snapshot = noteSnapshot(note);
        const operationJson = compactJson(operation);
        const [answer] = await Promise.all([
          commands.saveQueuedNote({ note: snapshot, operationJson, expectedOperationJson: expected }),
          // Worked out meanwhile, for the next save of a long note.
          isLong(snapshot) ? remember(snapshot, operation, operationJson).catch(() => written.delete(note.id)) : null,
        ]);
        if (answer === true) {
          if (!isLong(snapshot)) written.delete(note.id);
          return operation;
        }
        written.delete(note.id);
        // A purged row refuses every save; retrying could never succeed.
        if (await storedNoteIsPurged(note.id)) throw codedError(STORE_TEXTS.notePurged, 'note_purged');
      }
      throw codedError(STORE_TEXTS.saveConflict, 'local_save_conflict');
    },

    // Arguments already checked and normalised by the caller.
    async commitNoteSync({ note, expectedNote, expectedText, nextText }) {
      // A sync commit moves the note on from what this page wrote.
      written.delete(note.id);
      return commitLater({
        note,
        expectedNote,
        expectedOperationJson: expectedText,
        nextOperationJson: nextText,
      });
    },

    async getMeta(key, fallback) {
      const rows = await select('SELECT value_json AS valueJson FROM meta WHERE key = $1', [key]);
      return rows.length ? JSON.parse(rows[0].valueJson) : fallback;
    },

    getMetaValues: readMetaValues,

    async putMeta(key, value) {
      await execute(UPSERT_META, [key, compactJson(value)]);
    },

    // The page is the database's only writer of these keys, so reading them
    // and writing the answer in one statement (all rows or none) keeps them
    // together.
    async updateMetaValues(keys, change) {
      const pairs = [...change(await readMetaValues(keys))];
      if (pairs.length === 0) return;
      const rows = pairs.map((_, index) => `($${2 * index + 1}, $${2 * index + 2})`).join(', ');
      await execute(`INSERT INTO meta (key, value_json) VALUES ${rows}
        ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json`,
      pairs.flatMap(([key, value]) => [key, JSON.stringify(value)]));
    },

    async putMarkdownBase(key, value, noteId) {
      await execute(UPSERT_MARKDOWN_BASE, [key, compactJson(value), noteId]);
    },

    // Many bases in one statement per slice (one commit each), each refused
    // while its note is purged, as putMarkdownBase does.
    async putMarkdownBases(bases) {
      for (let start = 0; start < bases.length; start += BASE_SLICE) {
        const slice = bases.slice(start, start + BASE_SLICE);
        const rows = slice.map((_, index) => `($${3 * index + 1}, $${3 * index + 2}, $${3 * index + 3})`).join(', ');
        const values = slice.flatMap(({ key, value, noteId }) => [key, compactJson(value), noteId]);
        await execute(`INSERT INTO meta(key, value_json) SELECT column1, column2 FROM (VALUES ${rows})
          WHERE NOT EXISTS(SELECT 1 FROM notes WHERE id=column3 AND purged_at IS NOT NULL)
          ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json`, values);
      }
    },

    async deleteMarkdownBase(key) {
      await execute('DELETE FROM meta WHERE key=$1', [key]);
    },

    async deleteMetaKeys(matches) {
      const rows = await select("SELECT key FROM meta WHERE key LIKE 'markdownFileBase:%'");
      for (const { key } of rows) {
        if (matches(key)) await execute('DELETE FROM meta WHERE key=$1', [key]);
      }
    },

    async importPairingConfig(config, sessionId) {
      return commands.importPairingConfig({
        sessionId,
        serverUrl: config.serverUrl,
        serverToken: config.serverToken,
        vaultKey: config.vaultKey,
      });
    },

    async getAttachment(id) {
      const rows = await select('SELECT record_json AS recordJson FROM attachments WHERE id = $1', [id]);
      return rows.length ? JSON.parse(rows[0].recordJson) : null;
    },

    async findAttachments(ids) {
      const placeholders = ids.map((_, index) => `$${index + 1}`).join(', ');
      const rows = await select(`SELECT id FROM attachments WHERE id IN (${placeholders})`, ids);
      return rows.map((row) => row.id);
    },

    async putAttachment(record) {
      await execute(UPSERT_ATTACHMENT, [record.id, JSON.stringify(record)]);
    },
  };
}
