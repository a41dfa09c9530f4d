// Transfer formats: the destination and scope of a configuration, the
// transfer descriptor, the per-transfer key, the chunk ("OVT1") and metadata
// ("ovtm1.") envelopes, opening a server item, the name rule, duplicate
// receipts, processor presence, the HTTP outcome of a request, and the
// record predicates shared by the transfer store and engine.
//
// Only the page holds the vault key: everything sealed or opened with it is
// done here. The server and the native queues see sizes, ids and ciphertext.

import { toBase64Url, fromBase64Url } from '../lib/base64.js';
import { asBytes, concatBytes, encoder, randomBytes, strictDecoder, subtle } from '../lib/bytes.js';
import { isPlainObject, isSet } from '../lib/values.js';
import { deriveVaultId, normalizeVaultKey, vaultKeyBytes } from '../notes/note-crypto.js';
import { TransferError } from '../shell/native-bridge.js';
import { validateFolderMetadata } from './folder-packager.js';

export { TransferError };

export const TRANSFER_CHUNK_SIZE = 8_388_608;
export const TRANSFER_MAX_BYTES = 1_999_999_999;
export const TRANSFER_MAX_CHUNKS = 239;
export const CHUNK_OVERHEAD = 32;
export const METADATA_MAX_CHARS = 65_536;
export const TRANSFER_NAME_MAX = 240;
export const TRANSFER_MIME_MAX = 200;
export const DEFAULT_MIME = 'application/octet-stream';
export const UNNAMED_FILE = '未命名文件';
export const TRANSFER_PATH = '/api/transfers';
// Meeting photos of one recording: how many, and how large each.
export const MEETING_PHOTO_LIMIT = 20;
export const MEETING_PHOTO_MAX_BYTES = 2_097_152;

// Labels of the key derivation and of the additional data. Every device of a
// vault must use the same bytes or it cannot open the others' transfers, so
// these never change (26 and 23 ASCII bytes).
export const TRANSFER_KEY_LABEL = 'orvane-transfer-aes-key:v1';
export const TRANSFER_DATA_LABEL = 'orvane-transfer-aad:v1:';

const CHUNK_MAGIC = Object.freeze([0x4f, 0x56, 0x54, 0x31]); // "OVT1"
const METADATA_PREFIX = 'ovtm1';
const NONCE_BYTES = 12;
const TAG_BYTES = 16;
const TRANSFER_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const DEDUP_TOKEN = /^ovrd1\.[A-Za-z0-9_-]{43}$/;
const BASE64URL = /^[A-Za-z0-9_-]+$/;
const HEX_HASH = /^[0-9a-f]{64}$/;
const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

export const TRANSFER_KINDS = Object.freeze(['transfer', 'recording']);
export const ITEM_STATUSES = Object.freeze(['uploading', 'ready', 'deleted', 'expired']);
export const PROCESSING_STATUSES = Object.freeze(['pending', 'processing', 'failed', 'completed']);
export const CONTROL_STATES = Object.freeze(['active', 'cancel_requested', 'cancelled', 'deleted']);
export const PROCESSING_PHASES = Object.freeze([
  'queued', 'downloading', 'preparing', 'ocr', 'transcribing', 'organizing', 'syncing', 'completed',
  'waiting_retry', 'failed', 'cancelled',
]);

export const TRANSFER_TEXTS = Object.freeze({
  notConfigured: '请先配置云端同步',
  notConfiguredKey: '请先配置云端同步及加密密钥',
  insecureServer: '文件传输需要 HTTPS 同步地址',
  invalidId: '文件编号无效',
  invalid: '文件信息无效',
  sizeLimit: '文件需大于 0 字节且小于 2 GB',
  sourceChanged: '读取到的文件长度发生变化，请重新选择文件',
  chunkIncomplete: '下载的文件分块不完整',
  envelope: '文件密文格式损坏',
  decryption: '文件解密校验失败，请检查同步密钥；未保存不完整文件',
  checksum: '文件完整性校验失败',
  metadataTooLarge: '文件信息过大或损坏',
  metadataIncompatible: '文件密文格式不兼容',
  metadataDamaged: '文件信息损坏',
  metadataInvalid: '文件信息校验失败',
  folderInvalid: '文件夹信息校验失败',
  folderMismatch: '文件夹信息与中转文件不匹配',
  status: '服务器返回的文件状态无效',
  receipt: '录音去重回执无效',
  dedupKind: '只有录音支持内容去重',
  dedupToken: '录音去重信息无效',
});

// User texts of HTTP failures, by status.
export const HTTP_TEXTS = Object.freeze({
  401: '同步凭据无效，请检查设置',
  402: '服务端暂不接受此请求，请检查服务配置；原文件保留',
  403: '没有访问此文件的权限',
  404: '文件不存在或服务尚未升级',
  409: '文件状态已变化，请刷新后重试',
  410: '文件已到期或已删除',
  413: '文件超出服务限制',
  429: '请求过多，请稍后重试',
  503: '文件服务尚未启用，请先配置云端存储',
});
export const HTTP_FALLBACK_TEXT = '文件服务暂时不可用，请稍后重试';

// Server codes that replace the status code on 404, 409 and 410.
export const KNOWN_SERVER_CODES = Object.freeze([
  'processing_cancelled', 'control_revision_mismatch', 'processing_conflict', 'claim_conflict',
  'settlement_conflict', 'processing_receipt_unavailable', 'processing_not_claimed', 'transfer_expired',
]);

const error = (text, code, status = 0) => new TransferError(text, code, status);
const invalid = () => error(TRANSFER_TEXTS.invalid, 'invalid_transfer');

// --- destination and scope ----------------------------------------------------

export function transferDestination(serverUrl) {
  let url;
  try {
    url = new URL(serverUrl);
  } catch {
    throw error(TRANSFER_TEXTS.notConfigured, 'transfer_not_configured');
  }
  const secure = url.protocol === 'https:' || (url.protocol === 'http:' && LOCAL_HOSTS.has(url.hostname));
  // An empty "?" or "#" leaves search and hash empty but stays in the text,
  // where the appended path would become part of the query.
  if (!secure || url.username !== '' || url.password !== '' || url.search !== '' || url.hash !== ''
      || url.href.includes('?') || url.href.includes('#')) {
    throw error(TRANSFER_TEXTS.insecureServer, 'invalid_transfer_server');
  }
  const text = url.href.endsWith('/') ? url.href.slice(0, -1) : url.href;
  return text + TRANSFER_PATH;
}

// The parts of a transfer configuration every request needs.
export function transferConfig(config) {
  const destination = transferDestination(config?.serverUrl);
  const token = config?.serverToken;
  if (typeof token !== 'string' || token === '' || typeof config?.vaultKey !== 'string') {
    throw error(TRANSFER_TEXTS.notConfiguredKey, 'transfer_not_configured');
  }
  return { destination, token, vaultKey: config.vaultKey };
}

function keyError(caught) {
  if (caught instanceof TransferError) return caught;
  return error(typeof caught?.message === 'string' ? caught.message : TRANSFER_TEXTS.notConfiguredKey, 'invalid_key');
}

export async function transferVaultId(vaultKey) {
  try {
    return await deriveVaultId(vaultKey);
  } catch (caught) {
    throw keyError(caught);
  }
}

// --- ids, descriptor, name ----------------------------------------------------

export function isTransferId(value) {
  return typeof value === 'string' && TRANSFER_ID.test(value);
}

export function assertTransferId(id) {
  if (!isTransferId(id)) throw error(TRANSFER_TEXTS.invalidId, 'invalid_transfer_id');
  return id;
}

export function chunkCountFor(byteLength) {
  return Math.ceil(byteLength / TRANSFER_CHUNK_SIZE);
}

export function normalizeDescriptor(value) {
  if (!isPlainObject(value) || !isTransferId(value.id) || !TRANSFER_KINDS.includes(value.kind)) throw invalid();
  const { id, kind, byteLength, chunkSize, chunkCount } = value;
  if (!Number.isSafeInteger(byteLength)) throw invalid();
  if (byteLength < 1 || byteLength > TRANSFER_MAX_BYTES) throw error(TRANSFER_TEXTS.sizeLimit, 'transfer_size_limit');
  if (chunkSize !== TRANSFER_CHUNK_SIZE || chunkCount !== chunkCountFor(byteLength)) throw invalid();
  return { id, kind, byteLength, chunkSize, chunkCount };
}

function checkIndex(descriptor, index) {
  if (!Number.isInteger(index) || index < 0 || index >= descriptor.chunkCount) throw invalid();
}

export function chunkPlainLength(descriptor, index) {
  return Math.min(descriptor.chunkSize, descriptor.byteLength - index * descriptor.chunkSize);
}

export function additionalData(descriptor, part) {
  const { id, kind, byteLength, chunkSize, chunkCount } = descriptor;
  return encoder.encode(`${TRANSFER_DATA_LABEL}${id}:${kind}:${byteLength}:${chunkSize}:${chunkCount}:${part}`);
}

export function normalizeTransferName(name) {
  let text = typeof name === 'string' && name !== '' ? name : UNNAMED_FILE;
  text = text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
  // eslint-disable-next-line no-control-regex
  text = text.replace(/[\u0000-\u001f\u007f]/g, ' ').trim();
  if (text.length > TRANSFER_NAME_MAX) {
    text = text.slice(0, TRANSFER_NAME_MAX);
    // Never leave half of a surrogate pair: it would not survive UTF-8.
    if (/[\ud800-\udbff]$/.test(text)) text = text.slice(0, -1);
  }
  return text === '' ? UNNAMED_FILE : text;
}

export function assertDedupToken(kind, token) {
  if (!isSet(token)) return null;
  if (kind !== 'recording') throw error(TRANSFER_TEXTS.dedupKind, 'invalid_recording_dedup_token');
  if (typeof token !== 'string' || !DEDUP_TOKEN.test(token)) {
    throw error(TRANSFER_TEXTS.dedupToken, 'invalid_recording_dedup_token');
  }
  return token;
}

// --- key and envelopes --------------------------------------------------------

const KEY_CACHE_LIMIT = 32;
const keyCache = new Map();

export function deriveTransferKey(vaultKey, id) {
  let raw;
  let cacheKey;
  try {
    raw = vaultKeyBytes(vaultKey);
    cacheKey = `${normalizeVaultKey(vaultKey)}\n${id}`;
  } catch (caught) {
    return Promise.reject(keyError(caught));
  }
  let pending = keyCache.get(cacheKey);
  if (!pending) {
    pending = subtle().importKey('raw', raw, 'HKDF', false, ['deriveKey']).then((base) => subtle().deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt: encoder.encode(id), info: encoder.encode(TRANSFER_KEY_LABEL) },
      base,
      { name: 'AES-GCM', length: 256 },
      false,
      ['encrypt', 'decrypt'],
    ));
    keyCache.set(cacheKey, pending);
    if (keyCache.size > KEY_CACHE_LIMIT) keyCache.delete(keyCache.keys().next().value);
    pending.catch(() => {
      if (keyCache.get(cacheKey) === pending) keyCache.delete(cacheKey);
    });
  }
  return pending;
}

async function seal(descriptor, part, plaintext, vaultKey) {
  const key = await deriveTransferKey(vaultKey, descriptor.id);
  const nonce = randomBytes(NONCE_BYTES);
  const sealed = await subtle().encrypt(
    { name: 'AES-GCM', iv: nonce, additionalData: additionalData(descriptor, part), tagLength: 128 },
    key,
    plaintext,
  );
  return { nonce, sealed: new Uint8Array(sealed) };
}

async function open(descriptor, part, nonce, sealed, vaultKey) {
  if (nonce.length !== NONCE_BYTES || sealed.length < TAG_BYTES) {
    throw error(TRANSFER_TEXTS.envelope, 'invalid_transfer_envelope');
  }
  const key = await deriveTransferKey(vaultKey, descriptor.id);
  try {
    return new Uint8Array(await subtle().decrypt(
      { name: 'AES-GCM', iv: nonce, additionalData: additionalData(descriptor, part), tagLength: 128 },
      key,
      sealed,
    ));
  } catch {
    throw error(TRANSFER_TEXTS.decryption, 'transfer_decryption_failed');
  }
}

export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await subtle().digest('SHA-256', bytes));
  let hex = '';
  for (const byte of digest) hex += byte.toString(16).padStart(2, '0');
  return hex;
}

export async function encryptChunk(descriptor, index, plaintext, vaultKey) {
  const d = normalizeDescriptor(descriptor);
  checkIndex(d, index);
  const bytes = asBytes(plaintext);
  if (bytes === null || bytes.length !== chunkPlainLength(d, index)) {
    throw error(TRANSFER_TEXTS.sourceChanged, 'transfer_source_changed');
  }
  const { nonce, sealed } = await seal(d, String(index), bytes, vaultKey);
  return concatBytes(Uint8Array.from(CHUNK_MAGIC), nonce, sealed);
}

// `item` is a descriptor, optionally with the opened `metadata` whose
// `chunkHashes` the plaintext must match.
export async function decryptChunk(item, index, envelope, vaultKey) {
  const d = normalizeDescriptor(item);
  checkIndex(d, index);
  const bytes = asBytes(envelope);
  const plainLength = chunkPlainLength(d, index);
  if (bytes === null || bytes.length !== plainLength + CHUNK_OVERHEAD
      || CHUNK_MAGIC.some((value, i) => bytes[i] !== value)) {
    throw error(TRANSFER_TEXTS.chunkIncomplete, 'invalid_transfer_chunk');
  }
  const plaintext = await open(d, String(index), bytes.subarray(4, 16), bytes.subarray(16), vaultKey);
  const hashes = item?.metadata?.chunkHashes;
  if (Array.isArray(hashes) && (await sha256Hex(plaintext)) !== hashes[index]) {
    throw error(TRANSFER_TEXTS.checksum, 'transfer_checksum_failed');
  }
  return plaintext;
}

// The compact JSON of the transfer metadata, its keys in the fixed order.
export function metadataJson(metadata) {
  const ordered = { version: 1, name: metadata.name, mime: metadata.mime };
  if (isSet(metadata.folder)) ordered.folder = metadata.folder;
  ordered.createdAt = metadata.createdAt;
  ordered.durationMs = metadata.durationMs ?? null;
  ordered.chunkHashes = metadata.chunkHashes;
  return JSON.stringify(ordered);
}

export async function sealMetadata(descriptor, metadata, vaultKey) {
  const d = normalizeDescriptor(descriptor);
  const { nonce, sealed } = await seal(d, 'metadata', encoder.encode(metadataJson(metadata)), vaultKey);
  const envelope = `${METADATA_PREFIX}.${toBase64Url(nonce)}.${toBase64Url(sealed)}`;
  if (envelope.length > METADATA_MAX_CHARS) throw invalid();
  return envelope;
}

function decodeEnvelopePart(text) {
  const bytes = typeof text === 'string' && BASE64URL.test(text) ? fromBase64Url(text) : null;
  if (bytes === null) throw error(TRANSFER_TEXTS.envelope, 'invalid_transfer_envelope');
  return bytes;
}

// The parsed metadata object of an envelope (not yet checked).
export async function openMetadata(descriptor, envelope, vaultKey) {
  const d = normalizeDescriptor(descriptor);
  if (typeof envelope !== 'string' || envelope.length > METADATA_MAX_CHARS) {
    throw error(TRANSFER_TEXTS.metadataTooLarge, 'invalid_transfer_metadata');
  }
  const parts = envelope.split('.');
  if (parts.length !== 3 || parts[0] !== METADATA_PREFIX) {
    throw error(TRANSFER_TEXTS.metadataIncompatible, 'invalid_transfer_metadata');
  }
  const nonce = decodeEnvelopePart(parts[1]);
  const sealed = decodeEnvelopePart(parts[2]);
  const plaintext = await open(d, 'metadata', nonce, sealed, vaultKey);
  try {
    return JSON.parse(strictDecoder.decode(plaintext));
  } catch {
    throw error(TRANSFER_TEXTS.metadataDamaged, 'invalid_transfer_metadata');
  }
}

// The folder of transfer metadata, checked against the transfer it rides on.
export function checkMetadataFolder(folder, { kind, mime, name }) {
  let checked;
  try {
    checked = validateFolderMetadata(folder);
  } catch {
    throw error(TRANSFER_TEXTS.folderInvalid, 'invalid_transfer_metadata');
  }
  if (checked === null) return null;
  if (kind !== 'transfer' || mime !== 'application/zip' || name !== normalizeTransferName(`${checked.name}.zip`)) {
    throw error(TRANSFER_TEXTS.folderMismatch, 'invalid_transfer_metadata');
  }
  return checked;
}

// --- server items -------------------------------------------------------------

const finiteOrNull = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const wholeOrNull = (value) => (Number.isSafeInteger(value) && value >= 0 ? value : null);
const textOrNull = (value) => (typeof value === 'string' && value !== '' ? value : null);
const oneOf = (list, value, fallback) => (list.includes(value) ? value : fallback);

export function normalizeProcessing(item) {
  const source = isPlainObject(item) ? item : {};
  const progress = finiteOrNull(source.progress);
  return {
    processingVersion: source.processingVersion === 2 ? 2 : 1,
    controlState: oneOf(CONTROL_STATES, source.controlState, 'active'),
    controlRevision: wholeOrNull(source.controlRevision) ?? 0,
    phase: oneOf(PROCESSING_PHASES, source.phase, null),
    progress: progress !== null && progress >= 0 && progress <= 100 ? progress : null,
    progressCompleted: wholeOrNull(source.progressCompleted),
    progressTotal: wholeOrNull(source.progressTotal),
    updatedAt: wholeOrNull(source.updatedAt),
    nextRetryAt: wholeOrNull(source.nextRetryAt),
    cancelledAt: wholeOrNull(source.cancelledAt),
    cancelRequested: source.cancelRequested === true,
    deleteRequested: source.deleteRequested === true,
  };
}

const PRESENCE_LEASE_MS = 90_000;
const MAX_TIME = 8_640_000_000_000_000;

export function normalizeProcessorPresence(value) {
  if (!isPlainObject(value) || value.version !== 1 || value.hostKind !== 'mac-mini') return null;
  const { state, lastSeenAt, leaseUntil } = value;
  if (state === 'unknown') {
    if (lastSeenAt !== null || leaseUntil !== null) return null;
  } else if (state === 'online' || state === 'offline') {
    if (!Number.isSafeInteger(lastSeenAt) || lastSeenAt <= 0) return null;
    if (leaseUntil !== lastSeenAt + PRESENCE_LEASE_MS || leaseUntil > MAX_TIME) return null;
  } else {
    return null;
  }
  return { version: 1, hostKind: 'mac-mini', state, lastSeenAt, leaseUntil };
}

export function validateDuplicateReceipt(value) {
  const ok = isPlainObject(value)
    && isTransferId(value.id)
    && ITEM_STATUSES.includes(value.status)
    && PROCESSING_STATUSES.includes(value.processingStatus)
    && (value.noteId === null || (typeof value.noteId === 'string' && value.noteId.length >= 1 && value.noteId.length <= 128))
    && typeof value.noteDeleted === 'boolean';
  if (!ok) throw error(TRANSFER_TEXTS.receipt, 'invalid_transfer_response');
  const { id, status, processingStatus, noteId, noteDeleted } = value;
  return { id, status, processingStatus, noteId, noteDeleted };
}

function checkMetadata(raw, descriptor) {
  const valid = isPlainObject(raw)
    && raw.version === 1
    && typeof raw.name === 'string' && raw.name.length <= TRANSFER_NAME_MAX
    && typeof raw.mime === 'string' && raw.mime.length <= TRANSFER_MIME_MAX
    && Array.isArray(raw.chunkHashes) && raw.chunkHashes.length === descriptor.chunkCount
    && raw.chunkHashes.every((hash) => typeof hash === 'string' && HEX_HASH.test(hash));
  if (!valid) throw error(TRANSFER_TEXTS.metadataInvalid, 'invalid_transfer_metadata');
  const name = normalizeTransferName(raw.name);
  const folder = checkMetadataFolder(raw.folder, { kind: descriptor.kind, mime: raw.mime, name });
  const metadata = {
    version: 1,
    name,
    mime: raw.mime,
    chunkHashes: [...raw.chunkHashes],
    createdAt: finiteOrNull(raw.createdAt),
    durationMs: finiteOrNull(raw.durationMs),
  };
  if (folder !== null) metadata.folder = folder;
  return metadata;
}

// The local item record of a server item, its metadata decrypted and checked.
export async function openItem(item, vaultKey) {
  const descriptor = normalizeDescriptor(item);
  const raw = await openMetadata(descriptor, item.encryptedMetadata, vaultKey);
  const metadata = checkMetadata(raw, descriptor);
  if (!ITEM_STATUSES.includes(item.status)) throw error(TRANSFER_TEXTS.status, 'invalid_transfer_response');
  const opened = {
    ...descriptor,
    encryptedMetadata: item.encryptedMetadata,
    status: item.status,
    createdAt: finiteOrNull(item.createdAt),
    completedAt: finiteOrNull(item.completedAt),
    expiresAt: finiteOrNull(item.expiresAt),
    endedAt: finiteOrNull(item.endedAt),
    keep: item.keep === true,
    processingStatus: oneOf(PROCESSING_STATUSES, item.processingStatus, null),
    noteId: textOrNull(item.noteId),
    noteOpId: textOrNull(item.noteOpId),
    leaseUntil: finiteOrNull(item.leaseUntil),
    processedAt: finiteOrNull(item.processedAt),
    errorCode: textOrNull(item.errorCode),
    ...normalizeProcessing(item),
    metadata,
  };
  const presence = normalizeProcessorPresence(item.processorPresence);
  if (presence !== null) opened.processorPresence = presence;
  return opened;
}

// --- HTTP outcomes ------------------------------------------------------------

export function httpTransferError(status, serverCode = null, retryAfterMs = null) {
  let code = status === 410 ? 'transfer_expired' : status === 503 ? 'transfer_unavailable' : `transfer_http_${status}`;
  if ((status === 404 || status === 409 || status === 410) && KNOWN_SERVER_CODES.includes(serverCode)) code = serverCode;
  const failure = error(Object.hasOwn(HTTP_TEXTS, status) ? HTTP_TEXTS[status] : HTTP_FALLBACK_TEXT, code, status);
  if ((status === 429 || status === 503) && Number.isSafeInteger(retryAfterMs) && retryAfterMs >= 0) {
    failure.retryAfterMs = retryAfterMs;
  }
  return failure;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const MONTH = MONTHS.join('|');
const TIME = '(\\d{2}):(\\d{2}):(\\d{2})';
const IMF_DATE = new RegExp(`^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\\d{2}) (${MONTH}) (\\d{4}) ${TIME} GMT$`);
const RFC850_DATE = new RegExp(
  `^(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), (\\d{2})-(${MONTH})-(\\d{2}) ${TIME} GMT$`,
);
const ASCTIME_DATE = new RegExp(`^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) (${MONTH}) ([ \\d]\\d) ${TIME} (\\d{4})$`);

// Milliseconds since the epoch of an HTTP date in one of its three forms, or
// NaN. The page's own date parser is not used: it reads far more than these.
export function parseHttpDate(text) {
  let parts;
  let match = IMF_DATE.exec(text);
  if (match) {
    parts = [match[3], match[2], match[1], match[4], match[5], match[6]];
  } else if ((match = RFC850_DATE.exec(text))) {
    const short = Number(match[3]);
    parts = [short < 70 ? 2000 + short : 1900 + short, match[2], match[1], match[4], match[5], match[6]];
  } else if ((match = ASCTIME_DATE.exec(text))) {
    parts = [match[6], match[1], match[2].trim(), match[3], match[4], match[5]];
  } else {
    return Number.NaN;
  }
  const [year, month, day, hour, minute, second] = [Number(parts[0]), MONTHS.indexOf(parts[1]), ...parts.slice(2).map(Number)];
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return Number.NaN;
  return Date.UTC(year, month, day, hour, minute, second);
}

// Milliseconds to wait from a `Retry-After` header, or null when unusable.
export function parseRetryAfter(header, now) {
  if (typeof header !== 'string') return null;
  const text = header.trim();
  if (text === '') return null;
  const delay = /^\d+$/.test(text) ? Math.min(Number(text) * 1000, Number.MAX_SAFE_INTEGER) : parseHttpDate(text) - now;
  return Number.isSafeInteger(delay) && delay >= 0 ? delay : null;
}

export function isRetryable(failure) {
  const code = failure?.code;
  if (code === 'transfer_network_error' || code === 'transfer_interrupted') return true;
  const status = failure?.status;
  return status === 408 || status === 429 || (Number.isInteger(status) && status >= 500 && status <= 599);
}

// --- record predicates --------------------------------------------------------

export function isDeleteRequested(record) {
  return isPlainObject(record) && TRANSFER_KINDS.includes(record.kind) && record.localDeleteRequested === true;
}

const UNSUBMITTED_WITHOUT_ATTEMPT = ['staging', 'staging_failed', 'capturing', 'draft'];

export function isUnsubmitted(record) {
  if (!isPlainObject(record)) return false;
  for (const key of ['encryptedMetadata', 'status', 'nativeOwned', 'nativeState', 'uploadLoaded', 'nativeLoaded']) {
    if (isSet(record[key])) return false;
  }
  if (Array.isArray(record.uploadedChunks) && record.uploadedChunks.length > 0) return false;
  if (['remote', 'remoteState', 'remoteId'].some((key) => Object.hasOwn(record, key))) return false;
  const state = record.localDeleteOriginalState ?? record.localState;
  const attempted = record.remoteInitializationAttempted;
  if (attempted === false) return state === 'preparing' || UNSUBMITTED_WITHOUT_ATTEMPT.includes(state);
  if (attempted === undefined) return UNSUBMITTED_WITHOUT_ATTEMPT.includes(state);
  return false;
}

export function mergeDeleteIntent(previous, next) {
  if (!isDeleteRequested(previous)) return next;
  if (!isPlainObject(next) || (next.localDeleteRequested !== true && !Object.hasOwn(next, 'localDeleteState'))) {
    return null;
  }
  const deleted = previous.localState === 'deleted' || next.localState === 'deleted';
  return {
    ...next,
    localDeleteRequested: true,
    localState: deleted ? 'deleted' : 'cancelled',
    submitRequested: false,
    userPaused: true,
  };
}

export function estimateServerTime(record, now) {
  const server = record?.observedServerTime;
  const at = record?.observedAt;
  return Number.isFinite(server) && Number.isFinite(at) ? server + (now - at) : now;
}
