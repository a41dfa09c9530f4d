// TransferStore: the web client's local state of transfers and recording
// uploads (one JSON record per transfer), the encrypted chunks staged for
// upload, the browser build's cache of downloaded chunks, and the sinks that
// turn a finished download into a file for the user.
//
// Two back ends: the desktop build keeps records in the client database
// (`transfer_records`, `transfer_chunks`) and chunk bytes in media files of
// the native store; the browser build keeps everything in IndexedDB
// "orvane-transfers" and downloads in the origin-private file system.
//
// The rule that matters most: once the user asked to delete a transfer, no
// later write of a running upload, download or refresh may bring it back or
// attach chunks to it. Every check sits in the same SQL statement or
// IndexedDB transaction as the write it guards.

import { toBase64, fromBase64 } from '../lib/base64.js';
import { transact } from '../lib/idb.js';
import { NativeBridge, TransferError } from '../shell/native-bridge.js';
import { clickDownloadLink } from '../shell/download-link.js';
import {
  assertTransferId, estimateServerTime, isDeleteRequested, isTransferId, isUnsubmitted, mergeDeleteIntent,
  transferDestination, transferVaultId,
  MEETING_PHOTO_LIMIT, MEETING_PHOTO_MAX_BYTES,
} from './protocol.js';

export const TRANSFER_DATABASE = 'orvane-transfers';
export const TRANSFER_DATABASE_VERSION = 3;
export const DOWNLOAD_DIRECTORY = 'orvane-downloads';
export const DOWNLOAD_LOCK_PREFIX = 'orvane:private-download:';

const CHUNK_SIZE = 8_388_608;
const ENVELOPE_OVERHEAD = 32;
const MAX_CHUNK_BYTES = CHUNK_SIZE + ENVELOPE_OVERHEAD;
export const NATIVE_PIECE_BYTES = 1_048_576;
const DOWNLOAD_URL_LIFETIME_MS = 60_000;

const DOWNLOAD_FILE = /^ovdl1-[0-9a-f-]{36}-[0-9a-f-]{36}$/;
const REFUSING_STATES = new Set(['cancelled', 'deleted', 'expired']);

const TEXTS = {
  invalid: '文件信息无效',
  deletePending: '文件已取消或正在删除，未保存迟到分块',
  chunkBroken: '本机文件分块损坏',
  chunkShort: '本机文件长度不完整',
  nativeOnly: '仅客户端支持原生后台上传',
  nativeDownload: '客户端使用独立后台下载队列',
  immutable: '下载文件身份发生变化，旧分块没有混入新文件',
  noStreaming: '此浏览器不支持安全的大文件下载，请使用Orvane客户端',
  noWritable: '此浏览器不支持流式下载，请使用Orvane客户端',
  cacheBusy: '另一个页面正在下载这个文件，请稍后再试',
  lockUnavailable: '此浏览器无法锁定下载文件，请使用Orvane客户端',
  aborted: 'Local file storage aborted',
  photoTooLarge: '照片过大',
  notActive: '录音已结束或放弃，本次照片未添加',
  notDraft: '录音已提交或放弃，本次照片未添加',
  photoLimit: '每次录音最多 20 张照片',
  invalidRecording: '录音编号无效',
};

function fail(text, code) {
  return new TransferError(text, code, 0);
}

const checkId = assertTransferId;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The record predicates of the engine, the services and the station live
// with the formats; this store applies them.
export { isDeleteRequested, isUnsubmitted, mergeDeleteIntent, estimateServerTime };

const carriesDelete = (patch) => isObject(patch)
  && (patch.localDeleteRequested === true || Object.hasOwn(patch, 'localDeleteState'));

function forcedDeleteKeys(stored, next) {
  const deleted = stored?.localState === 'deleted' || next?.localState === 'deleted';
  return { localDeleteRequested: true, localState: deleted ? 'deleted' : 'cancelled', submitRequested: false, userPaused: true };
}

// Whether a record takes no new chunks. The desktop build refuses whatever
// the kind once a delete was asked for.
function refusesChunks(record, desktop) {
  if (!isObject(record)) return false;
  const deleting = desktop ? record.localDeleteRequested === true : isDeleteRequested(record);
  return deleting || REFUSING_STATES.has(record.localState);
}

function chunkFileName(id, index) {
  return `${id}-${index}.ovt`;
}

function chunkLengthOk(length) {
  return Number.isSafeInteger(length) && length >= ENVELOPE_OVERHEAD && length <= MAX_CHUNK_BYTES;
}

function checkIndex(index) {
  if (!Number.isSafeInteger(index) || index < 0) throw fail(TEXTS.invalid, 'invalid_transfer');
  return index;
}

function asUint8(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  throw fail(TEXTS.invalid, 'invalid_transfer');
}

const shortChunk = () => fail(TEXTS.chunkShort, 'transfer_local_chunk_missing');

// Reads `length` bytes of a media file from `offset` in pieces of at most
// 1 MiB; an empty or overlong piece means the file is not what it claims
// (`failure()` is thrown).
export async function readMediaRange(call, handle, offset, length, failure = shortChunk) {
  const out = new Uint8Array(length);
  let done = 0;
  while (done < length) {
    const want = Math.min(NATIVE_PIECE_BYTES, length - done);
    const answer = await call('native_file_read', { handle, offset: offset + done, length: want });
    const piece = fromBase64(answer?.dataBase64);
    if (piece === null || piece.length === 0 || piece.length > want) throw failure();
    out.set(piece, done);
    done += piece.length;
  }
  return out;
}

async function writeMediaBytes(call, handle, offset, bytes) {
  for (let at = 0; at < bytes.length; at += NATIVE_PIECE_BYTES) {
    const piece = bytes.subarray(at, at + NATIVE_PIECE_BYTES);
    await call('native_file_write', { handle, offset: offset + at, dataBase64: toBase64(piece) });
  }
}

// ---- Desktop back end: the client database and native media files.

// The stored JSON in `column` is delete-requested.
// Absent keys read as NULL, which must count as false, not as unknown.
const deleteRequestedSql = (column) => `(coalesce(json_extract(${column}, '$.kind') IN ('transfer', 'recording'), 0)
  AND coalesce(json_type(${column}, '$.localDeleteRequested') = 'true', 0))`;
// The stored record takes no chunks: any kind once deletion was asked for.
const ROW_REFUSES_CHUNKS = `(coalesce(json_type(record_json, '$.localDeleteRequested') = 'true', 0)
  OR coalesce(json_extract(record_json, '$.localState') IN ('cancelled', 'deleted', 'expired'), 0))`;

const SELECT_RECORD = 'SELECT record_json AS "recordJson" FROM transfer_records WHERE id = $1';
const SELECT_RECORDS = 'SELECT record_json AS "recordJson" FROM transfer_records ORDER BY rowid';
const UPSERT_RECORD = `INSERT INTO transfer_records (id, record_json) VALUES ($1, json($2))
  ON CONFLICT(id) DO UPDATE SET record_json = excluded.record_json
  WHERE NOT ${deleteRequestedSql('transfer_records.record_json')}`;

// The merged JSON of a patch ($2, the id included) over the stored column;
// a delete-requested row also gets the forced delete keys. $3 is 1 when the
// patch itself carries a delete request.
function mergedJson(column) {
  return `CASE WHEN ${deleteRequestedSql(column)}
    THEN json_patch(json_patch(${column}, $2), json_object(
      'localDeleteRequested', json('true'),
      'localState', CASE WHEN json_extract(${column}, '$.localState') = 'deleted'
                          OR json_extract($2, '$.localState') = 'deleted' THEN 'deleted' ELSE 'cancelled' END,
      'submitRequested', json('false'),
      'userPaused', json('true')))
    ELSE json_patch(${column}, $2) END`;
}
const patchAllowed = (column) => `($3 = 1 OR NOT ${deleteRequestedSql(column)})`;

const PATCH_SKIPPING = `UPDATE transfer_records SET record_json = ${mergedJson('record_json')}
  WHERE id = $1 AND ${patchAllowed('record_json')}
  AND coalesce(json_extract(record_json, '$.localState'), '') NOT IN (SELECT value FROM json_each($4))`;
const PATCH_UPSERT = `INSERT INTO transfer_records (id, record_json) VALUES ($1, json_patch('{}', $2))
  ON CONFLICT(id) DO UPDATE SET record_json = ${mergedJson('transfer_records.record_json')}
  WHERE ${patchAllowed('transfer_records.record_json')}`;

const SELECT_CHUNK = 'SELECT file_handle AS "handle" FROM transfer_chunks WHERE transfer_id = $1 AND chunk_index = $2';
const SELECT_CHUNKS = `SELECT chunk_index AS "index", file_handle AS "handle" FROM transfer_chunks
  WHERE transfer_id = $1 ORDER BY chunk_index`;
const SELECT_ALL_CHUNK_HANDLES = 'SELECT file_handle AS "handle" FROM transfer_chunks';
const NO_REFUSING_RECORD = `NOT EXISTS (SELECT 1 FROM transfer_records WHERE id = $1 AND ${ROW_REFUSES_CHUNKS})`;
const UPSERT_CHUNK = `INSERT INTO transfer_chunks (transfer_id, chunk_index, file_handle)
  SELECT $1, $2, $3 WHERE ${NO_REFUSING_RECORD}
  ON CONFLICT(transfer_id, chunk_index) DO UPDATE SET file_handle = excluded.file_handle WHERE ${NO_REFUSING_RECORD}`;
const DELETE_CHUNKS = 'DELETE FROM transfer_chunks WHERE transfer_id = $1';

const affected = (result) => Number(result?.rowsAffected ?? result?.changes ?? 0);

function parseRecord(row) {
  return row ? JSON.parse(row.recordJson) : null;
}

function createDesktopBackend({ database, call }) {
  let loading = null;
  const db = () => {
    if (typeof database === 'function') {
      loading ??= Promise.resolve(database());
      return loading;
    }
    return Promise.resolve(database);
  };
  const select = async (query, values) => (await db()).select(query, values);
  const execute = async (query, values) => (await db()).execute(query, values);

  // The records' texts as the last list read them. The page is their only
  // writer: every write here counts itself before and after, so a list that
  // no write overlapped stands until the next write, and the station's
  // per-second lists cost no query while nothing changes.
  let listed = null;
  let writes = 0;
  const writeRecords = async (query, values) => {
    writes += 1;
    listed = null;
    try {
      return await execute(query, values);
    } finally {
      writes += 1;
      listed = null;
    }
  };

  const discardQuietly = async (handle) => {
    try {
      await call('native_file_discard', { handle });
    } catch {
      // An unreferenced file is removed by the next cache pruning.
    }
  };

  const backend = {
    desktop: true,

    async getTransfer(id) {
      const rows = await select(SELECT_RECORD, [id]);
      return parseRecord(rows[0]);
    },

    async putTransfer(record) {
      await writeRecords(UPSERT_RECORD, [record.id, JSON.stringify(record)]);
    },

    async patchTransfer(id, patch, skipStates) {
      const values = [id, JSON.stringify({ ...patch, id }), carriesDelete(patch) ? 1 : 0];
      if (skipStates.length > 0) {
        await writeRecords(PATCH_SKIPPING, [...values, JSON.stringify(skipStates)]);
      } else {
        await writeRecords(PATCH_UPSERT, values);
      }
    },

    async listTransfers() {
      if (listed === null) {
        const before = writes;
        const texts = (await select(SELECT_RECORDS, [])).map((row) => row.recordJson);
        if (writes !== before) return texts.map((text) => JSON.parse(text));
        listed = texts;
      }
      // Fresh objects every time: callers may change what they get.
      return listed.map((text) => JSON.parse(text));
    },

    async getTransferChunk(id, index) {
      const rows = await select(SELECT_CHUNK, [id, index]);
      const handle = rows[0]?.handle;
      if (typeof handle !== 'string') return null;
      const file = await call('native_file_stat', { handle });
      const length = file?.byteLength;
      if (!chunkLengthOk(length)) throw fail(TEXTS.chunkBroken, 'transfer_local_chunk_missing');
      return readMediaRange(call, handle, 0, length);
    },

    async putTransferChunk(id, index, bytes) {
      if (refusesChunks(await backend.getTransfer(id), true)) throw fail(TEXTS.deletePending, 'transfer_delete_pending');
      const previous = (await select(SELECT_CHUNK, [id, index]))[0]?.handle ?? null;
      const created = await call('native_file_create', {
        name: chunkFileName(id, index),
        mime: 'application/octet-stream',
        byteLength: bytes.length,
        purpose: 'chunk',
      });
      const handle = created?.handle;
      if (!isTransferId(handle)) throw fail(TEXTS.chunkBroken, 'transfer_local_chunk_missing');
      try {
        await writeMediaBytes(call, handle, 0, bytes);
        await call('native_file_finish', { handle });
        const result = await execute(UPSERT_CHUNK, [id, index, handle]);
        if (affected(result) === 0) throw fail(TEXTS.deletePending, 'transfer_delete_pending');
      } catch (error) {
        await discardQuietly(handle);
        throw error;
      }
      if (typeof previous === 'string' && previous !== handle) await discardQuietly(previous);
    },

    async deleteTransferChunks(id) {
      const rows = await select(SELECT_CHUNKS, [id]);
      for (const row of rows) await call('native_file_discard', { handle: row.handle });
      await execute(DELETE_CHUNKS, [id]);
    },

    async nativeChunkHandles(id) {
      const rows = await select(SELECT_CHUNKS, [id]);
      return rows.map((row) => ({ index: Number(row.index), handle: row.handle }));
    },

    async pruneNativeCache() {
      const handles = new Set();
      const add = (value) => {
        if (typeof value === 'string' && value.length > 0) handles.add(value);
      };
      for (const row of await select(SELECT_ALL_CHUNK_HANDLES, [])) add(row.handle);
      for (const record of await backend.listTransfers()) {
        add(record?.sourceNativeHandle);
        add(record?.downloadOutputHandle);
        add(record?.downloadPendingHandle);
        if (Array.isArray(record?.downloadChunks)) for (const chunk of record.downloadChunks) add(chunk?.handle);
      }
      const shared = await call('native_file_shared_list');
      if (Array.isArray(shared)) for (const item of shared) add(item?.handle);
      return call('native_file_prune_cache', { referencedHandles: [...handles] });
    },

    downloadCache() {
      throw fail(TEXTS.nativeDownload, 'native_download_required');
    },

    async openDownloadSink(transfer) {
      const created = await call('native_file_create', {
        name: transfer.metadata?.name,
        mime: transfer.metadata?.mime,
        byteLength: transfer.byteLength,
        purpose: 'download',
      });
      const handle = created?.handle;
      let offset = 0;
      return {
        async write(bytes) {
          const data = asUint8(bytes);
          await writeMediaBytes(call, handle, offset, data);
          offset += data.length;
        },
        async finish() {
          await call('native_file_finish', { handle });
          try {
            return (await call('native_file_export', { handle }))?.saved === true;
          } finally {
            await discardQuietly(handle);
          }
        },
        abort: () => discardQuietly(handle),
      };
    },

    async cleanupStaleDownloads() {},
  };
  return backend;
}

// ---- Browser back end: IndexedDB, the private file system and Web Locks.

function upgrade(db) {
  const names = db.objectStoreNames;
  if (!names.contains('records')) {
    db.createObjectStore('records', { keyPath: 'id' });
    db.createObjectStore('chunks', { keyPath: ['id', 'index'] }).createIndex('transferId', 'id');
    db.createObjectStore('recordings', { keyPath: 'recordingId' });
    db.createObjectStore('audio', { keyPath: ['id', 'index'] }).createIndex('recordingId', 'id');
  }
  if (!names.contains('photos')) {
    db.createObjectStore('photos', { keyPath: 'photoId' }).createIndex('recordingId', 'recordingId');
  }
  if (!names.contains('downloads')) {
    db.createObjectStore('downloads', { keyPath: ['scope', 'id', 'index'] }).createIndex('transfer', ['scope', 'id']);
  }
}

// The open database, cached; another page's upgrade closes it, and the next
// call opens it again. A failed open is not cached.
export function transferDatabase(factory) {
  let opening = null;
  return () => {
    if (!opening) {
      opening = new Promise((resolve, reject) => {
        let request;
        try {
          request = factory.open(TRANSFER_DATABASE, TRANSFER_DATABASE_VERSION);
        } catch (error) {
          reject(error);
          return;
        }
        request.onupgradeneeded = () => upgrade(request.result);
        request.onsuccess = () => {
          const db = request.result;
          db.onversionchange = () => {
            db.close();
            opening = null;
          };
          resolve(db);
        };
        request.onerror = () => reject(request.error ?? new Error(TEXTS.aborted));
      });
      opening.catch(() => {
        opening = null;
      });
    }
    return opening;
  };
}

function deleteByIndex(store, indexName, key, step, done) {
  const request = store.index(indexName).getAllKeys(key);
  request.onsuccess = step(() => {
    for (const primary of request.result) store.delete(primary);
    done?.();
  });
}

function createBrowserBackend({ indexedDB: factory, storage, locks, now, uuid, saveFile, defer }) {
  const open = transferDatabase(factory);
  const run = async (names, mode, start) => transact(await open(), names, mode, start, TEXTS.aborted);
  const read = (names, start) => run(names, 'readonly', start);

  const backend = {
    desktop: false,

    getTransfer: (id) => read(['records'], (tx, step, answer) => {
      const request = tx.objectStore('records').get(id);
      request.onsuccess = step(() => answer(request.result ?? null));
    }),

    putTransfer: (record) => run(['records'], 'readwrite', (tx, step) => {
      const store = tx.objectStore('records');
      const request = store.get(record.id);
      request.onsuccess = step(() => {
        if (!isDeleteRequested(request.result)) store.put(record);
      });
    }),

    patchTransfer: (id, patch, skipStates) => run(['records'], 'readwrite', (tx, step) => {
      const store = tx.objectStore('records');
      const request = store.get(id);
      request.onsuccess = step(() => {
        const stored = request.result;
        if (stored === undefined && skipStates.length > 0) return;
        if (stored !== undefined && skipStates.includes(stored.localState)) return;
        let applied = patch;
        if (isDeleteRequested(stored)) {
          if (!carriesDelete(patch)) return;
          applied = { ...patch, ...forcedDeleteKeys(stored, patch) };
        }
        store.put({ ...(stored ?? {}), ...applied, id });
      });
    }),

    listTransfers: () => read(['records'], (tx, step, answer) => {
      const request = tx.objectStore('records').getAll();
      request.onsuccess = step(() => answer(request.result));
    }),

    getTransferChunk: (id, index) => read(['chunks'], (tx, step, answer) => {
      const request = tx.objectStore('chunks').get([id, index]);
      request.onsuccess = step(() => answer(request.result ? asUint8(request.result.bytes) : null));
    }),

    putTransferChunk: (id, index, bytes) => run(['records', 'chunks'], 'readwrite', (tx, step) => {
      const request = tx.objectStore('records').get(id);
      request.onsuccess = step(() => {
        if (refusesChunks(request.result, false)) throw fail(TEXTS.deletePending, 'transfer_delete_pending');
        tx.objectStore('chunks').put({ id, index, bytes });
      });
    }),

    deleteTransferChunks: (id) => run(['chunks'], 'readwrite', (tx, step) => {
      deleteByIndex(tx.objectStore('chunks'), 'transferId', id, step);
    }),

    async nativeChunkHandles() {
      throw fail(TEXTS.nativeOnly, 'native_upload_unavailable');
    },

    async pruneNativeCache() {},

    downloadCache(config) {
      const destination = transferDestination(config?.serverUrl);
      let scoping = null;
      const scopeKey = () => {
        scoping ??= transferVaultId(config?.vaultKey).then((vaultId) => `${destination}|${vaultId}`);
        return scoping;
      };
      const signature = (d) => JSON.stringify([d.kind, d.byteLength, d.chunkSize, d.chunkCount, d.encryptedMetadata]);
      return {
        getChunk: async (descriptor, index) => {
          const scope = await scopeKey();
          return read(['downloads'], (tx, step, answer) => {
            const request = tx.objectStore('downloads').get([scope, descriptor.id, index]);
            request.onsuccess = step(() => {
              const entry = request.result;
              if (!entry) {
                answer(null);
                return;
              }
              if (entry.signature !== signature(descriptor)) throw fail(TEXTS.immutable, 'transfer_immutable_conflict');
              answer(asUint8(entry.bytes));
            });
          });
        },
        putChunk: async (descriptor, index, bytes) => {
          const scope = await scopeKey();
          return run(['downloads'], 'readwrite', (tx) => {
            tx.objectStore('downloads').put({
              scope, id: descriptor.id, index, signature: signature(descriptor), bytes, savedAt: now(),
            });
          });
        },
        removeChunk: async (descriptor, index) => {
          const scope = await scopeKey();
          return run(['downloads'], 'readwrite', (tx) => {
            tx.objectStore('downloads').delete([scope, descriptor.id, index]);
          });
        },
        clear: async (descriptor) => {
          const scope = await scopeKey();
          return run(['downloads'], 'readwrite', (tx, step) => {
            deleteByIndex(tx.objectStore('downloads'), 'transfer', [scope, descriptor.id], step);
          });
        },
      };
    },

    async cleanupStaleDownloads() {
      if (!storage?.getDirectory || !locks?.request) return;
      let directory;
      try {
        directory = await (await storage.getDirectory()).getDirectoryHandle(DOWNLOAD_DIRECTORY);
      } catch {
        return;
      }
      const names = [];
      for await (const name of directory.keys()) names.push(name);
      for (const name of names) {
        const base = name.endsWith('.crswap') ? name.slice(0, -'.crswap'.length) : name;
        if (!DOWNLOAD_FILE.test(base)) continue;
        await locks.request(`${DOWNLOAD_LOCK_PREFIX}${base}`, { mode: 'exclusive', ifAvailable: true }, async (lock) => {
          if (!lock) return;
          try {
            await directory.removeEntry(name);
          } catch (error) {
            if (error?.name !== 'NotFoundError') throw error;
          }
        });
      }
    },

    async openDownloadSink(transfer) {
      if (!storage?.getDirectory || !locks?.request) throw fail(TEXTS.noStreaming, 'streaming_download_unavailable');
      await backend.cleanupStaleDownloads();
      const directory = await (await storage.getDirectory()).getDirectoryHandle(DOWNLOAD_DIRECTORY, { create: true });
      const name = `ovdl1-${transfer.id}-${uuid()}`;
      const release = await holdLock(locks, name);
      let writable = null;
      try {
        const file = await directory.getFileHandle(name, { create: true });
        if (typeof file.createWritable !== 'function') throw fail(TEXTS.noWritable, 'streaming_download_unavailable');
        writable = await file.createWritable();
        const removeAndRelease = async () => {
          try {
            await directory.removeEntry(name);
          } catch {
            // Removed by the next cleanup.
          }
          release();
        };
        return {
          write: (bytes) => writable.write(bytes),
          async finish() {
            await writable.close();
            const blob = await file.getFile();
            saveFile({ blob, name: transfer.metadata?.name ?? name });
            defer(removeAndRelease, DOWNLOAD_URL_LIFETIME_MS);
            return true;
          },
          async abort() {
            try {
              await writable.abort();
            } finally {
              await removeAndRelease();
            }
          },
        };
      } catch (error) {
        try {
          await directory.removeEntry(name);
        } catch {
          // Nothing was created.
        }
        release();
        throw error;
      }
    },
  };
  return backend;
}

// Takes the Web Lock of a download file without waiting and holds it until
// the returned function is called.
function holdLock(locks, name) {
  if (!DOWNLOAD_FILE.test(name)) return Promise.reject(fail(TEXTS.lockUnavailable, 'download_cache_lock_unavailable'));
  return new Promise((resolve, reject) => {
    let granted = false;
    locks.request(`${DOWNLOAD_LOCK_PREFIX}${name}`, { mode: 'exclusive', ifAvailable: true }, (lock) => {
      if (!lock) {
        reject(fail(TEXTS.cacheBusy, 'download_cache_busy'));
        return undefined;
      }
      granted = true;
      return new Promise((release) => resolve(() => release()));
    }).catch((error) => {
      if (!granted) reject(error);
    });
  });
}

// ---- The store.

const CLIENT_DATABASE = 'sqlite:orvane-client.db';
const loadClientDatabase = async () => (await import('../shell/native/sql.js')).Database.load(CLIENT_DATABASE);

// The page's own download link for a finished browser download.
function linkDownload({ blob, name }) {
  clickDownloadLink({
    blob, name, document: globalThis.document, urlApi: URL, defer: (fn, ms) => setTimeout(fn, ms),
    lifetimeMs: DOWNLOAD_URL_LIFETIME_MS,
  });
}

// `desktop` chooses the back end. Desktop: `database` (an object with
// select/execute, or a function answering one; by default the page's client
// database) and `call` (by default the native bridge). Browser: `indexedDB`,
// `storage` (navigator.storage), `locks` (navigator.locks) and
// `saveFile({blob, name})` for a finished download (by default a download
// link of the page).
export function TransferStore({
  desktop, database = loadClientDatabase, call = NativeBridge, indexedDB: factory = globalThis.indexedDB,
  storage = globalThis.navigator?.storage, locks = globalThis.navigator?.locks,
  now = () => Date.now(), uuid = () => crypto.randomUUID(), saveFile = linkDownload,
  defer = (fn, ms) => setTimeout(fn, ms),
} = {}) {
  const backend = desktop
    ? createDesktopBackend({ database, call })
    : createBrowserBackend({ indexedDB: factory, storage, locks, now, uuid, saveFile, defer });

  return {
    desktop: Boolean(desktop),
    getTransfer: async (id) => backend.getTransfer(checkId(id)),
    async putTransfer(record) {
      checkId(isObject(record) ? record.id : undefined);
      await backend.putTransfer(record);
    },
    async patchTransfer(id, patch, skipStates = []) {
      checkId(id);
      if (!isObject(patch)) throw fail(TEXTS.invalid, 'invalid_transfer');
      const skips = Array.isArray(skipStates) ? skipStates.filter((s) => typeof s === 'string') : [];
      await backend.patchTransfer(id, patch, skips);
    },
    listTransfers: () => backend.listTransfers(),
    getTransferChunk: async (id, index) => backend.getTransferChunk(checkId(id), checkIndex(index)),
    async putTransferChunk(id, index, bytes) {
      checkId(id);
      checkIndex(index);
      const data = asUint8(bytes);
      if (!chunkLengthOk(data.length)) throw fail(TEXTS.invalid, 'invalid_transfer');
      await backend.putTransferChunk(id, index, data);
    },
    deleteTransferChunks: async (id) => backend.deleteTransferChunks(checkId(id)),
    nativeChunkHandles: async (id) => backend.nativeChunkHandles(checkId(id)),
    pruneNativeCache: () => backend.pruneNativeCache(),
    downloadCache: (config) => backend.downloadCache(config),
    async openDownloadSink(transfer) {
      checkId(transfer?.id);
      return backend.openDownloadSink(transfer);
    },
    cleanupStaleDownloads: () => backend.cleanupStaleDownloads(),
  };
}

// ---- Sources: what the upload engine reads.

export function browserFileSource(file) {
  return {
    name: file.name || '录音',
    mime: file.type || 'application/octet-stream',
    byteLength: file.size,
    async read(start, end) {
      return new Uint8Array(await file.slice(start, end).arrayBuffer());
    },
  };
}

export function mediaFileSource(record, call) {
  const source = {
    name: record.name,
    mime: record.mime,
    byteLength: record.byteLength,
    read: (start, end) => readMediaRange(call, record.handle, start, end - start),
  };
  if (record.folder !== undefined) source.folder = record.folder;
  return source;
}

// ---- BrowserRecordingStore: the browser build's recordings in the same database.

function checkRecordingId(id) {
  if (!isTransferId(id)) throw fail(TEXTS.invalidRecording, 'invalid_recording_id');
  return id;
}

export function BrowserRecordingStore({ indexedDB: factory = globalThis.indexedDB, now = () => Date.now() } = {}) {
  const open = transferDatabase(factory);
  const run = async (names, mode, start) => transact(await open(), names, mode, start, TEXTS.aborted);
  const getAllOf = (storeName, indexName, key) => run([storeName], 'readonly', (tx, step, answer) => {
    const request = tx.objectStore(storeName).index(indexName).getAll(key);
    request.onsuccess = step(() => answer(request.result));
  });
  const audioParts = async (recordingId) => (await getAllOf('audio', 'recordingId', recordingId))
    .sort((a, b) => a.index - b.index);

  return {
    get: (recordingId) => run(['recordings'], 'readonly', (tx, step, answer) => {
      const request = tx.objectStore('recordings').get(checkRecordingId(recordingId));
      request.onsuccess = step(() => answer(request.result ?? null));
    }),
    list: () => run(['recordings'], 'readonly', (tx, step, answer) => {
      const request = tx.objectStore('recordings').getAll();
      request.onsuccess = step(() => answer(request.result));
    }),
    put: (recording) => run(['recordings'], 'readwrite', (tx, step) => {
      checkRecordingId(recording?.recordingId);
      const store = tx.objectStore('recordings');
      const request = store.get(recording.recordingId);
      request.onsuccess = step(() => {
        if (request.result?.status === 'cancelled' && recording.status !== 'cancelled') return;
        store.put(recording);
      });
    }),
    append: (recordingId, index, blob) => run(['recordings', 'audio'], 'readwrite', (tx, step) => {
      checkRecordingId(recordingId);
      const request = tx.objectStore('recordings').get(recordingId);
      request.onsuccess = step(() => {
        if (request.result?.status === 'cancelled') return;
        tx.objectStore('audio').put({ id: recordingId, index, blob });
      });
    }),
    photos: (recordingId) => getAllOf('photos', 'recordingId', checkRecordingId(recordingId)),
    addPhoto: (photo, { allowDraft = false } = {}) => run(['recordings', 'photos', 'records'], 'readwrite', (tx, step) => {
      checkRecordingId(photo?.recordingId);
      checkRecordingId(photo?.photoId);
      if (typeof Blob !== 'function' || !(photo.blob instanceof Blob) || photo.blob.size > MEETING_PHOTO_MAX_BYTES) {
        throw fail(TEXTS.photoTooLarge, 'recording_photo_too_large');
      }
      const recording = tx.objectStore('recordings').get(photo.recordingId);
      recording.onsuccess = step(() => {
        const status = recording.result?.status;
        const active = status === 'recording' || status === 'paused' || (allowDraft && status === 'completed');
        if (!active) throw fail(TEXTS.notActive, 'recording_not_active');
        const record = tx.objectStore('records').get(photo.recordingId);
        record.onsuccess = step(() => {
          const r = record.result;
          if (r && (r.encryptedMetadata !== undefined || r.submitRequested || r.localState === 'cancelled')) {
            throw fail(TEXTS.notDraft, 'recording_not_a_draft');
          }
          const photos = tx.objectStore('photos');
          const count = photos.index('recordingId').count(photo.recordingId);
          count.onsuccess = step(() => {
            if (count.result >= MEETING_PHOTO_LIMIT) throw fail(TEXTS.photoLimit, 'recording_photo_limit');
            photos.put(photo);
          });
        });
      });
    }),
    removePhoto: (photoId) => run(['photos'], 'readwrite', (tx) => {
      tx.objectStore('photos').delete(checkRecordingId(photoId));
    }),
    cancel: (recordingId, fields = {}) => run(['recordings', 'audio', 'photos'], 'readwrite', (tx, step) => {
      checkRecordingId(recordingId);
      tx.objectStore('recordings').put({
        ...fields, recordingId, status: 'cancelled', cancelledAt: now(), byteLength: 0,
      });
      deleteByIndex(tx.objectStore('audio'), 'recordingId', recordingId, step);
      deleteByIndex(tx.objectStore('photos'), 'recordingId', recordingId, step);
    }),
    async source(recording) {
      const parts = await audioParts(checkRecordingId(recording?.recordingId));
      const file = new File(parts.map((part) => part.blob), recording.name ?? '录音', { type: recording.mime ?? '' });
      return browserFileSource(file);
    },
    discard: (recordingId) => run(['recordings', 'audio', 'photos'], 'readwrite', (tx, step) => {
      checkRecordingId(recordingId);
      tx.objectStore('recordings').delete(recordingId);
      deleteByIndex(tx.objectStore('audio'), 'recordingId', recordingId, step);
      deleteByIndex(tx.objectStore('photos'), 'recordingId', recordingId, step);
    }),
  };
}
