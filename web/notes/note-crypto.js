// NoteCrypto: the vault key, the vault id, the note envelope ("ov1.") and the
// purge proof ("ovp1."), all with AES-256-GCM through Web Crypto.
//
// A note body leaves the device only as an envelope whose additional data
// binds it to its note id, so the server cannot move a body to another note.
// The only state is a page-long cache of imported keys.

import { toBase64Url, fromBase64Url } from '../lib/base64.js';
import { encoder, randomBytes, strictDecoder, subtle } from '../lib/bytes.js';
import { CRYPTO_TEXTS } from './texts.js';

// Domain labels of the additional data. Every device of a vault must use the
// same bytes, so these never change.
export const NOTE_LABEL = 'orvane-note-body:v1:';
export const PURGE_LABEL = 'orvane-note-purge:v1:';

export const VAULT_KEY_PREFIX = 'ovk1.';
export const LEGACY_VAULT_KEY_PREFIX = 'oxk1.';
const VAULT_ID_PREFIX = 'ovv1.';
const ENVELOPE_PREFIX = 'ov1.';
const PROOF_PREFIX = 'ovp1.';
const PROOF_MAX_LENGTH = 4096;
const IV_BYTES = 12;
const TAG_BYTES = 16;

export class SyncEncryptionError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'SyncEncryptionError';
    this.code = code;
  }
}

export function encodeBase64Url(bytes) {
  return toBase64Url(bytes);
}

export function decodeBase64Url(text) {
  const bytes = fromBase64Url(text);
  if (bytes === null) throw new SyncEncryptionError(CRYPTO_TEXTS.format, 'invalid_key');
  return bytes;
}

export function generateVaultKey() {
  return VAULT_KEY_PREFIX + toBase64Url(randomBytes(32));
}

function splitKey(keyText) {
  const text = typeof keyText === 'string' ? keyText.trim() : '';
  if (!text.startsWith(VAULT_KEY_PREFIX) && !text.startsWith(LEGACY_VAULT_KEY_PREFIX)) {
    throw new SyncEncryptionError(CRYPTO_TEXTS.prefix, 'invalid_key');
  }
  // Both prefixes are five characters long.
  const bytes = decodeBase64Url(text.slice(VAULT_KEY_PREFIX.length));
  if (bytes.length !== 32) throw new SyncEncryptionError(CRYPTO_TEXTS.length, 'invalid_key');
  return { text, bytes };
}

export function normalizeVaultKey(keyText) {
  return splitKey(keyText).text;
}

export function vaultKeyBytes(keyText) {
  return splitKey(keyText).bytes;
}

const keyCache = new Map();

export function importNoteKey(keyText) {
  let text;
  let bytes;
  try {
    ({ text, bytes } = splitKey(keyText));
  } catch (error) {
    return Promise.reject(error);
  }
  let pending = keyCache.get(text);
  if (!pending) {
    pending = subtle().importKey('raw', bytes, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
    keyCache.set(text, pending);
    // A failed import must not stay cached as the answer for the page's life.
    pending.catch(() => {
      if (keyCache.get(text) === pending) keyCache.delete(text);
    });
  }
  return pending;
}

export async function deriveVaultId(keyText) {
  const digest = new Uint8Array(await subtle().digest('SHA-256', vaultKeyBytes(keyText)));
  return VAULT_ID_PREFIX + toBase64Url(digest.subarray(0, 18));
}

async function seal(prefix, plaintext, label, noteId, key) {
  const iv = randomBytes(IV_BYTES);
  const output = await subtle().encrypt(
    { name: 'AES-GCM', iv, additionalData: encoder.encode(label + noteId), tagLength: 128 },
    key,
    plaintext,
  );
  return prefix + toBase64Url(iv) + '.' + toBase64Url(new Uint8Array(output));
}

export async function encryptNoteBody(body, noteId, keyText) {
  if (typeof body !== 'string' || typeof noteId !== 'string') {
    throw new TypeError('A note body and its note id must be texts');
  }
  const key = await importNoteKey(keyText);
  return seal(ENVELOPE_PREFIX, encoder.encode(body), NOTE_LABEL, noteId, key);
}

export async function decryptNoteBody(envelope, noteId, keyText) {
  if (typeof envelope !== 'string' || !envelope.startsWith(ENVELOPE_PREFIX)) {
    throw new SyncEncryptionError(CRYPTO_TEXTS.unencrypted, 'unencrypted_remote_data');
  }
  const parts = envelope.split('.');
  if (parts.length !== 3) throw new SyncEncryptionError(CRYPTO_TEXTS.envelope, 'invalid_envelope');
  const iv = decodeBase64Url(parts[1]);
  const output = decodeBase64Url(parts[2]);
  if (iv.length !== IV_BYTES || output.length < TAG_BYTES) {
    throw new SyncEncryptionError(CRYPTO_TEXTS.envelope, 'invalid_envelope');
  }
  try {
    const key = await importNoteKey(keyText);
    if (typeof noteId !== 'string') throw new TypeError('note id');
    const plain = await subtle().decrypt(
      { name: 'AES-GCM', iv, additionalData: encoder.encode(NOTE_LABEL + noteId), tagLength: 128 },
      key,
      output,
    );
    return strictDecoder.decode(plain);
  } catch (error) {
    if (error instanceof SyncEncryptionError) throw error;
    throw new SyncEncryptionError(CRYPTO_TEXTS.decryption, 'decryption_failed');
  }
}

const MAX_SAFE = Number.MAX_SAFE_INTEGER; // 2^53 - 1
const PROOF_MEMBERS = ['action', 'id', 'opId', 'expectedRevision', 'expectedDeletedAt', 'emptyBody'];

function isIdText(value) {
  return typeof value === 'string' && value.length >= 1 && value.length <= 128;
}

function isIntegerIn(value, min, max) {
  return Number.isInteger(value) && value >= min && value <= max;
}

export function isPurgeProofContent(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  if (proto !== Object.prototype && proto !== null) return false;
  const keys = Reflect.ownKeys(value);
  if (keys.length !== PROOF_MEMBERS.length) return false;
  for (const name of PROOF_MEMBERS) {
    const descriptor = Object.getOwnPropertyDescriptor(value, name);
    if (!descriptor || !('value' in descriptor)) return false;
  }
  return value.action === 'purge'
    && isIdText(value.id)
    && isIdText(value.opId)
    && isIntegerIn(value.expectedRevision, 1, MAX_SAFE - 1)
    && isIntegerIn(value.expectedDeletedAt, 1, MAX_SAFE)
    && typeof value.emptyBody === 'string'
    && value.emptyBody.startsWith(ENVELOPE_PREFIX)
    && value.emptyBody.length <= 256;
}

// The compact JSON text in the member order of the proof, whatever the order
// of the object handed in.
function proofJson(content) {
  const ordered = {};
  for (const name of PROOF_MEMBERS) ordered[name] = content[name];
  return JSON.stringify(ordered);
}

export async function createPurgeProof(content, keyText) {
  if (!isPurgeProofContent(content)) {
    throw new SyncEncryptionError(CRYPTO_TEXTS.proofContent, 'invalid_purge_proof');
  }
  const key = await importNoteKey(keyText);
  return seal(PROOF_PREFIX, encoder.encode(proofJson(content)), PURGE_LABEL, content.id, key);
}

export async function openPurgeProof(proof, noteId, keyText) {
  try {
    if (typeof proof !== 'string' || typeof noteId !== 'string') throw new Error('proof');
    if (!proof.startsWith(PROOF_PREFIX) || proof.length > PROOF_MAX_LENGTH) throw new Error('proof');
    const parts = proof.split('.');
    if (parts.length !== 3) throw new Error('proof');
    const iv = fromBase64Url(parts[1]);
    const output = fromBase64Url(parts[2]);
    if (!iv || !output || iv.length !== IV_BYTES || output.length < TAG_BYTES) throw new Error('proof');
    const key = await importNoteKey(keyText);
    const plain = await subtle().decrypt(
      { name: 'AES-GCM', iv, additionalData: encoder.encode(PURGE_LABEL + noteId), tagLength: 128 },
      key,
      output,
    );
    const content = JSON.parse(strictDecoder.decode(plain));
    if (!isPurgeProofContent(content) || content.id !== noteId) throw new Error('proof');
    return content;
  } catch {
    throw new SyncEncryptionError(CRYPTO_TEXTS.proofOpen, 'invalid_purge_proof');
  }
}
