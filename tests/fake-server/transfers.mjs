// File transfers of the fake sync server: descriptors and items in memory, chunk
// envelopes on disk in a temporary folder of the server, per vault and id.
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { HttpError, isPlainObject } from './http-util.mjs';
import { checkVaultId } from './notes.mjs';

export const CHUNK_SIZE = 8_388_608;
export const ENVELOPE_OVERHEAD = 32;
export const MAX_CHUNK_BYTES = CHUNK_SIZE + ENVELOPE_OVERHEAD;
export const MAX_BYTE_LENGTH = 1_999_999_999;
export const MAX_METADATA_CHARS = 65_536;
export const LIST_LIMIT = 100;
export const RETENTION_MS = 7 * 24 * 60 * 60 * 1000;
const TRANSFER_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const DEDUP_TOKEN = /^ovrd1\.[A-Za-z0-9_-]{43}$/;
const MAGIC = Buffer.from('OVT1', 'ascii');
const ACTIONS = new Set(['retry', 'cancel', 'delete']);
const JSON_LIMIT = 200_000;

export function defaultTransferKnobs() {
  return {
    presetChunks: null, // { [id]: [index…] }: a new transfer of that id reports these chunks as held
    duplicateNext: null, // { receipt }: the next create with a dedup token (or lookup) answers this receipt
    alterItemNext: null, // { path, patch }: the next (matching) answer's `item` gets `patch` merged in
    badHashNext: null, // { path, value }: the next (matching) chunk GET carries this X-Orvane-SHA256
    dedupVersion: 1, // null: no recording deduplication (lookup 404, create answers no dedupVersion)
    budget: { enforced: false }, // the answer of GET /budget
    processorPresence: null, // added to list answers when set
    repeatNextAfter: false, // true: the next list page asked with `after` answers that mark again as `nextAfter`
  };
}

const matches = (filter, path) => !filter || path.startsWith(filter);

// The transfer state of one server; `close()` removes its chunk folder.
export function createTransferStore() {
  const dir = mkdtempSync(join(tmpdir(), 'orvane-fake-transfers-'));
  const vaults = new Map();
  const vault = (id) => {
    let v = vaults.get(id);
    if (!v) {
      v = new Map();
      vaults.set(id, v);
    }
    return v;
  };
  const chunkPath = (vaultId, id, index) => join(dir, vaultId, id, `${index}.bin`);
  return {
    dir,
    vault,
    item: (vaultId, id) => vaults.get(vaultId)?.get(id) ?? null,
    chunkPath,
    readChunk: (vaultId, id, index) => readFileSync(chunkPath(vaultId, id, index)),
    // Marks a transfer expired, as the server's retention would.
    expire(vaultId, id) {
      const record = vaults.get(vaultId)?.get(id);
      if (record) record.item.status = 'expired';
    },
    removeChunks(vaultId, id) {
      rmSync(join(dir, vaultId, id), { recursive: true, force: true });
    },
    close: () => rmSync(dir, { recursive: true, force: true }),
  };
}

function vaultOf(headers) {
  const vaultId = headers['x-orvane-vault'];
  checkVaultId(vaultId);
  return vaultId;
}

const invalid = (message) => new HttpError(400, 'invalid_transfer', message);

function checkDescriptor(json) {
  if (!isPlainObject(json)) throw invalid('Body must be an object');
  const { id, kind, byteLength, chunkSize, chunkCount, encryptedMetadata, endedAt, dedupToken } = json;
  if (typeof id !== 'string' || !TRANSFER_ID.test(id)) throw new HttpError(400, 'invalid_transfer_id', 'Invalid transfer id');
  if (kind !== 'transfer' && kind !== 'recording') throw invalid('Invalid kind');
  if (!Number.isSafeInteger(byteLength) || byteLength < 1 || byteLength > MAX_BYTE_LENGTH) {
    throw new HttpError(400, 'transfer_size_limit', 'Invalid byteLength');
  }
  if (chunkSize !== CHUNK_SIZE) throw invalid('Invalid chunkSize');
  if (chunkCount !== Math.ceil(byteLength / CHUNK_SIZE)) throw invalid('Invalid chunkCount');
  if (typeof encryptedMetadata !== 'string' || !encryptedMetadata.startsWith('ovtm1.')
      || encryptedMetadata.length > MAX_METADATA_CHARS) {
    throw invalid('Invalid encryptedMetadata');
  }
  const descriptor = { id, kind, byteLength, chunkSize, chunkCount, encryptedMetadata };
  if (kind === 'recording') {
    if (!Number.isSafeInteger(endedAt) || endedAt <= 0) throw invalid('Invalid endedAt');
    descriptor.endedAt = endedAt;
  } else if (endedAt !== undefined) {
    throw invalid('endedAt is for recordings only');
  }
  if (dedupToken !== undefined) {
    if (kind !== 'recording') throw new HttpError(400, 'invalid_recording_dedup_token', 'Only recordings are deduplicated');
    if (typeof dedupToken !== 'string' || !DEDUP_TOKEN.test(dedupToken)) {
      throw new HttpError(400, 'invalid_recording_dedup_token', 'Invalid dedup token');
    }
    descriptor.dedupToken = dedupToken;
  }
  return descriptor;
}

const sameDescriptor = (a, b) => ['id', 'kind', 'byteLength', 'chunkSize', 'chunkCount', 'encryptedMetadata', 'endedAt']
  .every((key) => a[key] === b[key]);

function itemView(record) {
  const item = { ...record.item, uploadedChunks: [...record.chunks].sort((a, b) => a - b) };
  delete item.dedupToken;
  return item;
}

function receiptOf(record) {
  return {
    id: record.item.id,
    status: record.item.status,
    processingStatus: record.item.processingStatus ?? 'pending',
    noteId: record.item.noteId ?? null,
    noteDeleted: false,
  };
}

function findByDedupToken(vaultMap, token) {
  for (const record of vaultMap.values()) {
    if (record.item.dedupToken === token && record.item.status !== 'deleted') return record;
  }
  return null;
}

function lookupRecord(store, vaultId, id) {
  if (!TRANSFER_ID.test(id)) throw new HttpError(400, 'invalid_transfer_id', 'Invalid transfer id');
  const record = store.item(vaultId, id);
  if (!record) throw new HttpError(404, 'transfer_not_found', 'No such transfer');
  return record;
}

function gone(record) {
  if (record.item.status === 'deleted' || record.item.status === 'expired') {
    throw new HttpError(410, 'transfer_expired', 'Transfer expired or deleted');
  }
}

// Applies the alterItemNext knob to an answer that carries an item.
function answer(knobs, path, status, json) {
  const alter = knobs.alterItemNext;
  if (alter && json.item && matches(alter.path, path)) {
    knobs.alterItemNext = null;
    json.item = { ...json.item, ...alter.patch };
  }
  return { status, json };
}

function handleCreate({ transfers, knobs, json, headers, now, path }) {
  const vaultId = vaultOf(headers);
  const descriptor = checkDescriptor(json);
  const vaultMap = transfers.vault(vaultId);
  const dedup = descriptor.dedupToken !== undefined && knobs.dedupVersion != null;
  const extra = dedup ? { dedupVersion: knobs.dedupVersion } : {};
  if (dedup && knobs.duplicateNext) {
    const { receipt } = knobs.duplicateNext;
    knobs.duplicateNext = null;
    return answer(knobs, path, 200, { item: null, ...extra, duplicate: true, receipt, serverTime: now() });
  }
  const existing = vaultMap.get(descriptor.id);
  if (dedup && !existing) {
    const held = findByDedupToken(vaultMap, descriptor.dedupToken);
    if (held) {
      return answer(knobs, path, 200, {
        item: itemView(held), ...extra, duplicate: true, receipt: receiptOf(held), serverTime: now(),
      });
    }
  }
  if (existing) {
    gone(existing);
    if (!sameDescriptor(existing.item, descriptor)) {
      throw new HttpError(409, 'transfer_conflict', 'Another transfer has this id');
    }
    return answer(knobs, path, 200, { item: itemView(existing), ...extra, serverTime: now() });
  }
  const created = now();
  const record = {
    item: {
      ...descriptor,
      status: 'uploading',
      createdAt: created,
      completedAt: null,
      expiresAt: null,
      keep: false,
      ...(descriptor.kind === 'recording' ? {
        processingStatus: null,
        noteId: null,
        noteOpId: null,
        processingVersion: 2,
        controlState: 'active',
        controlRevision: 0,
        phase: null,
      } : {}),
    },
    chunks: new Set(),
    claimed: new Set(),
    requests: new Map(),
  };
  const preset = knobs.presetChunks?.[descriptor.id];
  if (Array.isArray(preset)) {
    for (const index of preset) {
      record.chunks.add(index);
      record.claimed.add(index);
    }
  }
  vaultMap.set(descriptor.id, record);
  return answer(knobs, path, 200, { item: itemView(record), ...extra, serverTime: now() });
}

function chunkIndex(record, raw) {
  const index = /^\d{1,3}$/.test(raw) ? Number(raw) : -1;
  if (index < 0 || index >= record.item.chunkCount) throw new HttpError(400, 'invalid_chunk_index', 'Invalid chunk index');
  return index;
}

export function expectedChunkBytes(item, index) {
  return Math.min(CHUNK_SIZE, item.byteLength - index * CHUNK_SIZE) + ENVELOPE_OVERHEAD;
}

function handlePutChunk({ transfers, knobs, match, headers, bytes, path }) {
  const vaultId = vaultOf(headers);
  const record = lookupRecord(transfers, vaultId, match[1]);
  gone(record);
  const index = chunkIndex(record, match[2]);
  if (record.item.status !== 'uploading') throw new HttpError(409, 'transfer_completed', 'Transfer already complete');
  if (bytes.length !== expectedChunkBytes(record.item, index) || !bytes.subarray(0, 4).equals(MAGIC)) {
    throw new HttpError(400, 'invalid_transfer_chunk', 'Chunk length or magic is wrong');
  }
  const file = transfers.chunkPath(vaultId, record.item.id, index);
  mkdirSync(join(file, '..'), { recursive: true });
  writeFileSync(file, bytes);
  record.chunks.add(index);
  record.claimed.delete(index);
  return answer(knobs, path, 200, { item: itemView(record) });
}

function handleGetChunk({ transfers, knobs, match, headers, path }) {
  const vaultId = vaultOf(headers);
  const record = lookupRecord(transfers, vaultId, match[1]);
  gone(record);
  const index = chunkIndex(record, match[2]);
  if (!record.chunks.has(index) || record.claimed.has(index)) throw new HttpError(404, 'chunk_not_found', 'No such chunk');
  const bytes = transfers.readChunk(vaultId, record.item.id, index);
  let hash = createHash('sha256').update(bytes).digest('hex');
  const bad = knobs.badHashNext;
  if (bad && matches(bad.path, path)) {
    knobs.badHashNext = null;
    hash = bad.value === undefined ? createHash('sha256').update('other').digest('hex') : bad.value;
  }
  return { status: 200, bytes, headers: hash === null ? {} : { 'X-Orvane-SHA256': hash } };
}

function handleComplete({ transfers, knobs, match, headers, now, path }) {
  const vaultId = vaultOf(headers);
  const record = lookupRecord(transfers, vaultId, match[1]);
  gone(record);
  if (record.item.status === 'uploading') {
    if (record.chunks.size !== record.item.chunkCount) {
      throw new HttpError(409, 'transfer_incomplete', 'Chunks are missing');
    }
    const at = now();
    record.item.status = 'ready';
    record.item.completedAt = at;
    record.item.expiresAt = at + RETENTION_MS;
    if (record.item.kind === 'recording') {
      record.item.processingStatus = 'pending';
      record.item.phase = 'queued';
    }
  }
  return answer(knobs, path, 200, { item: itemView(record), serverTime: now() });
}

function handleGetItem({ transfers, knobs, match, headers, now, path }) {
  const record = lookupRecord(transfers, vaultOf(headers), match[1]);
  return answer(knobs, path, 200, { item: itemView(record), serverTime: now() });
}

function handleDelete({ transfers, match, headers }) {
  const vaultId = vaultOf(headers);
  const record = lookupRecord(transfers, vaultId, match[1]);
  record.item.status = 'deleted';
  record.chunks.clear();
  transfers.removeChunks(vaultId, record.item.id);
  return { status: 204 };
}

function handleList({ transfers, knobs, headers, query, now }) {
  const vaultMap = transfers.vault(vaultOf(headers));
  const limitText = query.get('limit');
  const limit = limitText === null ? LIST_LIMIT : Number(limitText);
  if (!Number.isInteger(limit) || limit < 1 || limit > LIST_LIMIT) throw invalid('Invalid limit');
  const kind = query.get('kind');
  if (kind !== null && kind !== 'transfer' && kind !== 'recording') throw invalid('Invalid kind');
  const after = query.get('after');
  let records = [...vaultMap.values()]
    .filter((r) => r.item.status !== 'uploading' && (kind === null || r.item.kind === kind));
  if (after !== null) {
    const at = records.findIndex((r) => r.item.id === after);
    if (at < 0) throw invalid('Unknown page mark');
    records = records.slice(at + 1);
  }
  const page = records.slice(0, limit);
  let nextAfter = records.length > limit ? page[page.length - 1].item.id : null;
  if (after !== null && knobs.repeatNextAfter) {
    knobs.repeatNextAfter = false;
    nextAfter = after;
  }
  const json = { items: page.map(itemView), nextAfter, serverTime: now() };
  if (knobs.processorPresence) json.processorPresence = knobs.processorPresence;
  return { status: 200, json };
}

function handleProcessing({ transfers, knobs, match, headers, json, now, path }) {
  const record = lookupRecord(transfers, vaultOf(headers), match[1]);
  const action = match[2];
  if (!ACTIONS.has(action)) throw new HttpError(404, 'not_found', 'Unknown processing action');
  if (!isPlainObject(json) || typeof json.requestId !== 'string' || !TRANSFER_ID.test(json.requestId)
      || !Number.isSafeInteger(json.controlRevision) || json.controlRevision < 0) {
    throw invalid('Invalid processing request');
  }
  if (record.item.kind !== 'recording') throw new HttpError(409, 'processing_conflict', 'Not a recording');
  const repeated = record.requests.get(json.requestId);
  if (repeated) return answer(knobs, path, 200, { item: repeated, serverTime: now() });
  if (record.item.status === 'deleted') throw new HttpError(410, 'transfer_expired', 'Transfer deleted');
  if (json.controlRevision !== record.item.controlRevision) {
    throw new HttpError(409, 'control_revision_mismatch', 'Control revision changed');
  }
  const item = record.item;
  item.controlRevision += 1;
  item.updatedAt = now();
  if (action === 'retry') {
    Object.assign(item, { controlState: 'active', processingStatus: 'pending', phase: 'queued', errorCode: null });
  } else if (action === 'cancel') {
    Object.assign(item, { controlState: 'cancelled', processingStatus: 'failed', phase: 'cancelled', cancelledAt: now() });
  } else {
    Object.assign(item, { controlState: 'deleted', status: 'deleted' });
    record.chunks.clear();
  }
  const view = itemView(record);
  record.requests.set(json.requestId, view);
  return answer(knobs, path, 200, { item: view, serverTime: now() });
}

function handleKeep({ transfers, match, headers, json, now }) {
  const record = lookupRecord(transfers, vaultOf(headers), match[1]);
  if (!isPlainObject(json) || typeof json.keep !== 'boolean') throw invalid('keep must be a boolean');
  gone(record);
  record.item.keep = json.keep;
  return { status: 200, json: { item: itemView(record), serverTime: now() } };
}

function handleDedupLookup({ transfers, knobs, headers, json }) {
  const vaultId = vaultOf(headers);
  if (knobs.dedupVersion == null) throw new HttpError(404, 'not_found', 'Not found');
  if (!isPlainObject(json) || typeof json.dedupToken !== 'string' || !DEDUP_TOKEN.test(json.dedupToken)) {
    throw new HttpError(400, 'invalid_recording_dedup_token', 'Invalid dedup token');
  }
  if (knobs.duplicateNext) {
    const { receipt } = knobs.duplicateNext;
    knobs.duplicateNext = null;
    return { status: 200, json: { dedupVersion: knobs.dedupVersion, receipt } };
  }
  const held = findByDedupToken(transfers.vault(vaultId), json.dedupToken);
  return { status: 200, json: { dedupVersion: knobs.dedupVersion, receipt: held ? receiptOf(held) : null } };
}

const ID = '([^/]+)';
const none = () => 0;
const json = () => JSON_LIMIT;

export const TRANSFER_ROUTES = [
  { method: 'GET', path: /^\/api\/transfers$/, body: 'none', maxBytes: none, handle: handleList },
  { method: 'POST', path: /^\/api\/transfers$/, body: 'json', maxBytes: json, handle: handleCreate },
  {
    method: 'GET',
    path: /^\/api\/transfers\/budget$/,
    body: 'none',
    maxBytes: none,
    handle: ({ knobs, headers }) => {
      vaultOf(headers);
      return { status: 200, json: { budget: knobs.budget } };
    },
  },
  { method: 'POST', path: /^\/api\/transfers\/recording-dedup\/lookup$/, body: 'json', maxBytes: json, handle: handleDedupLookup },
  { method: 'PUT', path: new RegExp(`^/api/transfers/${ID}/chunks/${ID}$`), body: 'bytes', maxBytes: () => MAX_CHUNK_BYTES, handle: handlePutChunk },
  { method: 'GET', path: new RegExp(`^/api/transfers/${ID}/chunks/${ID}$`), body: 'none', maxBytes: none, handle: handleGetChunk },
  { method: 'POST', path: new RegExp(`^/api/transfers/${ID}/complete$`), body: 'json', maxBytes: json, handle: handleComplete },
  { method: 'POST', path: new RegExp(`^/api/transfers/${ID}/processing/${ID}$`), body: 'json', maxBytes: json, handle: handleProcessing },
  { method: 'POST', path: new RegExp(`^/api/transfers/${ID}/keep$`), body: 'json', maxBytes: json, handle: handleKeep },
  { method: 'GET', path: new RegExp(`^/api/transfers/${ID}$`), body: 'none', maxBytes: none, handle: handleGetItem },
  { method: 'DELETE', path: new RegExp(`^/api/transfers/${ID}$`), body: 'none', maxBytes: none, handle: handleDelete },
];
