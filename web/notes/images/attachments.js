// Image attachments: the record kept in the client store (image bytes in the
// clear), the reference in note text, the `OVA1` envelope that carries the
// bytes to the server, and the local uses (adding a file, the display cache).
//
// Every path into the store goes through `createAttachmentRecord`, so stored,
// downloaded and added images all pass the same size, type and id checks.
// Nothing here deletes a record.

import { findAttachmentReferences, stripAttachmentReferences } from './attachment-refs.js';
import { fromBase64, toBase64 } from '../../lib/base64.js';
import { asBytes, concatBytes, encoder, randomBytes, strictDecoder, subtle } from '../../lib/bytes.js';
import { normalizeVaultKey, vaultKeyBytes } from '../note-crypto.js';
import { ATTACHMENT_TEXTS, IMAGE_DEFAULT_NAME, PASTED_IMAGE_NAME } from '../texts.js';

export { ATTACHMENT_TEXTS };

export { findAttachmentReferences, stripAttachmentReferences };

// Additional-data label of the envelope; every device of a vault must use the
// same bytes, and it differs from the note, purge and conflict-copy labels.
export const ATTACHMENT_LABEL = 'orvane-note-image:v1:';

export const ATTACHMENT_LIMITS = Object.freeze({
  maxImageBytes: 8_388_608,
  minEnvelopeBytes: 37,
  maxEnvelopeBytes: 8_396_800,
  maxMetadataBytes: 4_096,
  maxNameLength: 180,
  maxBase64Length: 11_184_812,
});

export const IMAGE_MIME_TYPES = Object.freeze(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);

const MAGIC = Uint8Array.of(0x4f, 0x56, 0x41, 0x31); // "OVA1"
const IV_BYTES = 12;
const HEADER_BYTES = MAGIC.length + IV_BYTES;
const OCTET_STREAM = 'application/octet-stream';
const UUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export class AttachmentError extends Error {
  constructor(message, code = 'attachment_error') {
    super(message);
    this.name = 'AttachmentError';
    this.code = code;
  }
}

function startsWith(bytes, prefix, at = 0) {
  if (bytes.length < at + prefix.length) return false;
  for (let i = 0; i < prefix.length; i += 1) if (bytes[at + i] !== prefix[i]) return false;
  return true;
}

function ascii(text) {
  return Uint8Array.from(text, (c) => c.charCodeAt(0));
}

export function normalizeAttachmentId(id) {
  if (typeof id !== 'string' || !UUID_PATTERN.test(id)) {
    throw new AttachmentError(ATTACHMENT_TEXTS.invalidId, 'invalid_attachment_id');
  }
  return id.toLowerCase();
}

export function bytesToBase64(bytes) {
  return toBase64(bytes);
}

export function base64ToBytes(text) {
  if (typeof text !== 'string') throw new AttachmentError(ATTACHMENT_TEXTS.notText, 'invalid_attachment');
  const bytes = fromBase64(text);
  if (bytes === null) throw new AttachmentError(ATTACHMENT_TEXTS.corrupt, 'invalid_attachment');
  return bytes;
}

/**
 * At most `max` UTF-16 code units, never ending in a high surrogate: a pair
 * that would be cut in half is left out whole, and so is a lone high half at
 * the cut, since neither survives a file system's encoding.
 */
export function cutCodeUnits(text, max) {
  if (text.length <= max) return text;
  const last = text.charCodeAt(max - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
}

export function sanitizeAttachmentName(name = IMAGE_DEFAULT_NAME) {
  const text = String(name ?? IMAGE_DEFAULT_NAME);
  const lastPiece = text.split(/[/\\]/).pop();
  // eslint-disable-next-line no-control-regex
  const cleaned = lastPiece.replace(/[\u0000-\u001f\u007f[\]]/g, ' ').trim();
  const cut = cutCodeUnits(cleaned, ATTACHMENT_LIMITS.maxNameLength);
  return cut === '' ? IMAGE_DEFAULT_NAME : cut;
}

export function attachmentReference(record) {
  return `![${sanitizeAttachmentName(record?.name)}](attachment:${normalizeAttachmentId(record?.id)})`;
}

const SIGNATURES = [
  { mime: 'image/png', test: (b) => startsWith(b, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]) },
  { mime: 'image/jpeg', test: (b) => startsWith(b, [0xff, 0xd8, 0xff]) },
  {
    mime: 'image/gif',
    test: (b) => startsWith(b, ascii('GIF8')) && (b[4] === 0x37 || b[4] === 0x39) && b[5] === 0x61,
  },
  { mime: 'image/webp', test: (b) => startsWith(b, ascii('RIFF')) && startsWith(b, ascii('WEBP'), 8) },
];

export function sniffImageMime(bytes) {
  const data = asBytes(bytes) ?? new Uint8Array(0);
  for (const signature of SIGNATURES) if (signature.test(data)) return signature.mime;
  throw new AttachmentError(ATTACHMENT_TEXTS.unsupported, 'unsupported_image');
}

function declaredTypeGiven(type) {
  return type !== undefined && type !== null && type !== '' && type !== OCTET_STREAM;
}

export function createAttachmentRecord(bytes, declaredType, name, id = globalThis.crypto.randomUUID()) {
  const data = asBytes(bytes);
  if (data === null) throw new TypeError('An attachment needs its bytes as a byte array');
  if (data.length === 0 || data.length > ATTACHMENT_LIMITS.maxImageBytes) {
    throw new AttachmentError(ATTACHMENT_TEXTS.imageSize, 'image_too_large');
  }
  const mime = sniffImageMime(data);
  if (declaredTypeGiven(declaredType) && declaredType !== mime) {
    throw new AttachmentError(ATTACHMENT_TEXTS.typeMismatch, 'invalid_image_type');
  }
  return {
    id: normalizeAttachmentId(id),
    name: sanitizeAttachmentName(name),
    mime,
    byteLength: data.length,
    dataBase64: bytesToBase64(data),
    createdAt: Date.now(),
    encryptedEnvelope: null,
    encryptedFor: null,
    uploadedFor: null,
  };
}

// Imported anew for every envelope and never extractable.
function importAttachmentKey(keyText) {
  return subtle().importKey('raw', vaultKeyBytes(keyText), { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
}

function additionalData(id) {
  return encoder.encode(ATTACHMENT_LABEL + id);
}

export async function encryptAttachment(record, vaultKey) {
  const bytes = base64ToBytes(record?.dataBase64);
  const checked = createAttachmentRecord(bytes, record.mime, record.name, record.id);
  const metadata = encoder.encode(JSON.stringify({
    version: 1,
    name: checked.name,
    mime: checked.mime,
    byteLength: checked.byteLength,
    createdAt: record.createdAt,
  }));
  const length = new Uint8Array(4);
  new DataView(length.buffer).setUint32(0, metadata.length, false);
  const plaintext = concatBytes(length, metadata, bytes);
  const iv = randomBytes(IV_BYTES);
  const key = await importAttachmentKey(normalizeVaultKey(vaultKey));
  const sealed = await subtle().encrypt(
    { name: 'AES-GCM', iv, additionalData: additionalData(checked.id), tagLength: 128 },
    key,
    plaintext,
  );
  const envelope = concatBytes(MAGIC, iv, new Uint8Array(sealed));
  if (envelope.length > ATTACHMENT_LIMITS.maxEnvelopeBytes) {
    throw new AttachmentError(ATTACHMENT_TEXTS.envelopeSize, 'image_too_large');
  }
  return envelope;
}

function metadataError() {
  return new AttachmentError(ATTACHMENT_TEXTS.metadata, 'invalid_attachment_metadata');
}

export async function decryptAttachment(envelope, id, vaultKey) {
  const checkedId = normalizeAttachmentId(id);
  const bytes = asBytes(envelope);
  if (bytes === null
    || bytes.length < ATTACHMENT_LIMITS.minEnvelopeBytes
    || bytes.length > ATTACHMENT_LIMITS.maxEnvelopeBytes
    || !startsWith(bytes, MAGIC)) {
    throw new AttachmentError(ATTACHMENT_TEXTS.invalidEnvelope, 'invalid_attachment_envelope');
  }
  let plaintext;
  try {
    const key = await importAttachmentKey(vaultKey);
    plaintext = new Uint8Array(await subtle().decrypt(
      { name: 'AES-GCM', iv: bytes.subarray(MAGIC.length, HEADER_BYTES), additionalData: additionalData(checkedId), tagLength: 128 },
      key,
      bytes.subarray(HEADER_BYTES),
    ));
  } catch {
    throw new AttachmentError(ATTACHMENT_TEXTS.decryption, 'attachment_decryption_failed');
  }
  try {
    const metadataLength = new DataView(plaintext.buffer, plaintext.byteOffset, plaintext.byteLength).getUint32(0, false);
    if (metadataLength > ATTACHMENT_LIMITS.maxMetadataBytes || 4 + metadataLength >= plaintext.length) {
      throw metadataError();
    }
    const metadata = JSON.parse(strictDecoder.decode(plaintext.subarray(4, 4 + metadataLength)));
    const image = plaintext.subarray(4 + metadataLength);
    if (metadata.version !== 1 || metadata.byteLength !== image.length) throw metadataError();
    const record = createAttachmentRecord(image, metadata.mime, metadata.name, checkedId);
    const { createdAt } = metadata;
    if (Number.isSafeInteger(createdAt) && createdAt >= 0) record.createdAt = createdAt;
    return record;
  } catch (error) {
    if (error instanceof AttachmentError) throw error;
    throw metadataError();
  }
}

export function checkStoredAttachment(record, expectedId = record?.id) {
  const id = normalizeAttachmentId(expectedId);
  if (!record || record.id !== id) {
    throw new AttachmentError(ATTACHMENT_TEXTS.notAvailable, 'attachment_not_available');
  }
  const { byteLength, dataBase64 } = record;
  if (!Number.isSafeInteger(byteLength) || byteLength < 1 || byteLength > ATTACHMENT_LIMITS.maxImageBytes
    || typeof dataBase64 !== 'string' || dataBase64.length > ATTACHMENT_LIMITS.maxBase64Length) {
    throw new AttachmentError(ATTACHMENT_TEXTS.storedLength, 'invalid_attachment_length');
  }
  const bytes = base64ToBytes(dataBase64);
  const rebuilt = createAttachmentRecord(bytes, record.mime, record.name, id);
  if (byteLength !== bytes.length) {
    throw new AttachmentError(ATTACHMENT_TEXTS.storedMismatch, 'invalid_attachment_length');
  }
  return { ...rebuilt, bytes };
}

// A picked or pasted image file; stored in the clear, encrypted and uploaded
// by the next sync pass whose notes reference it.
export async function addImageFile(store, file) {
  if (!file || !(file.size <= ATTACHMENT_LIMITS.maxImageBytes)) throw new Error(ATTACHMENT_TEXTS.fileTooLarge);
  const bytes = new Uint8Array(await file.arrayBuffer());
  const record = createAttachmentRecord(bytes, file.type, file.name || PASTED_IMAGE_NAME);
  await store.putAttachment(record);
  return record;
}

// Attachment id → display descriptor, for the life of the page. A record's
// bytes never change, so entries are never refreshed.
const displayCache = new Map();

export async function getDisplayImage(store, id) {
  const key = normalizeAttachmentId(id);
  const cached = displayCache.get(key);
  if (cached) return cached;
  const record = await store.getAttachment(key);
  if (!record) return null;
  const checked = checkStoredAttachment(record, key);
  // Another call may have cached this image while the store was read.
  const raced = displayCache.get(key);
  if (raced) return raced;
  const blob = new Blob([checked.bytes], { type: checked.mime });
  const descriptor = Object.freeze({
    id: key,
    url: URL.createObjectURL(blob),
    blob,
    name: checked.name,
    mime: checked.mime,
    byteLength: checked.byteLength,
    dataBase64: checked.dataBase64,
  });
  displayCache.set(key, descriptor);
  return descriptor;
}

export function releaseDisplayImages() {
  for (const descriptor of displayCache.values()) URL.revokeObjectURL(descriptor.url);
  displayCache.clear();
}
