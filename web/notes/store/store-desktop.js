// The client store's desktop back end: the client database through the
// shell's SQL facility. Notes and pending operations are written only by the
// two native compare-and-swap commands; meta and attachment rows by SQL from
// the page. The checks shared with the browser back end run before these
// functions are called (client-store.js).

import { createStoreNative } from './store-native.js';
import { shellBridge } from '../../shell/native-bridge.js';
import { codedError } from '../../lib/errors.js';
import { isSet } from '../../lib/values.js';
import { makeOutboxOperation, noteSnapshot, TRY_LIMIT } from '../sync/sync-records.js';
import { STORE_TEXTS } from '../texts.js';

export const DATABASE_URL = 'sqlite:orvane-client.db';


const NOTE_COLUMNS = `SELECT id, body, created_at AS "createdAt", updated_at AS "updatedAt",
              deleted_at AS "deletedAt", pinned, server_revision AS "serverRevision",
              synced_body AS "syncedBody", purged_at AS "purgedAt"
       FROM notes`;
const SELECT_OPERATION = 'SELECT operation_json AS operationJson FROM outbox WHERE note_id = $1';
const UPSERT_META = `INSERT INTO meta (key, value_json) VALUES ($1, $2)
       ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json`;
const UPSERT_MARKDOWN_BASE = `INSERT INTO meta(key,value_json) SELECT $1,$2
        WHERE NOT EXISTS(SELECT 1 FROM notes WHERE id=$3 AND purged_at IS NOT NULL)
        ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json
        WHERE NOT EXISTS(SELECT 1 FROM notes WHERE id=$3 AND purged_at IS NOT NULL)`;
const UPSERT_ATTACHMENT = 'INSERT INTO attachments (id, record_json) VALUES ($1, $2) ON CONFLICT(id) DO UPDATE SET record_json = excluded.record_json';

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

export function createDesktopStore() {
  // One handle for the page's life; a failed load stays failed.
  let loading = null;

  function database() {
    if (!loading) {
      loading = import('../../shell/native/sql.js').then(({ Database }) => Database.load(DATABASE_URL));
    }
    return loading;
  }

  async function select(query, values = []) {
    return (await database()).select(query, values);
  }

  async function execute(query, values = []) {
    return (await database()).execute(query, values);
  }

  // The native commands find the database only once the page has loaded it.
  const commands = createStoreNative(async (name, request) => {
    await database();
    return shellBridge.call(name, request);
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

    async getActiveNotes() {
      return (await select(`${NOTE_COLUMNS} WHERE deleted_at IS NULL AND purged_at IS NULL`)).map(noteFromRow);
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

    async saveQueuedNote(input) {
      const note = { ...input };
      for (let attempt = 0; attempt < TRY_LIMIT; attempt += 1) {
        const expected = await readOperationText(note.id);
        const operation = makeOutboxOperation(note, expected === null ? null : JSON.parse(expected));
        // The snapshot carries the same texts as the operation (lone
        // surrogates replaced), so the native side sees a note it describes.
        const answer = await commands.saveQueuedNote({
          note: noteSnapshot(note),
          operationJson: JSON.stringify(operation),
          expectedOperationJson: expected,
        });
        if (answer === true) return operation;
        // A purged row refuses every save; retrying could never succeed.
        if (await storedNoteIsPurged(note.id)) throw codedError(STORE_TEXTS.notePurged, 'note_purged');
      }
      throw codedError(STORE_TEXTS.saveConflict, 'local_save_conflict');
    },

    // Arguments already checked and normalised by the caller.
    async commitNoteSync({ note, expectedNote, expectedText, nextText }) {
      return commands.commitNoteSync({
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

    async putMeta(key, value) {
      await execute(UPSERT_META, [key, JSON.stringify(value)]);
    },

    async putMarkdownBase(key, value, noteId) {
      await execute(UPSERT_MARKDOWN_BASE, [key, JSON.stringify(value), noteId]);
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
