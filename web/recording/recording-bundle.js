// The recording bundle and the recording de-duplication token.
//
// Bundle: one readable source that carries a recording's audio and its
// meeting photos for the processing host, laid out as
//   "OVR1" | manifest length (u32, big-endian) | manifest (UTF-8 JSON)
//   | audio bytes | each photo's bytes, in manifest order
// with no padding and no checksum (the transfer encryption protects it). It
// is never assembled in memory: only the header and manifest are held, and
// every read is served from the parts, at most 8 MiB at a time.
//
// Token: "ovrd1." + HMAC-SHA-256 (unpadded base64url) of the audio's 8 MiB
// slice hashes, under a key derived from the vault key, so the server can
// tell that this vault already sent the same audio without learning it.

import { toBase64Url } from '../lib/base64.js';
import { asBytes, encoder, subtle } from '../lib/bytes.js';
import { vaultKeyBytes } from '../notes/note-crypto.js';
import {
  isTransferId, MEETING_PHOTO_LIMIT, MEETING_PHOTO_MAX_BYTES, normalizeTransferName, sha256Hex, TransferError,
} from '../transfers/protocol.js';
import { RECORDING_BUNDLE_TEXTS } from './texts.js';

// The two labels of the token key. Every client of a vault must use the
// same bytes or the server cannot match its recordings, so these never
// change.
export const RECORDING_DEDUP_SALT_LABEL = 'orvane-recording-dedup:v1';
export const RECORDING_DEDUP_INFO_LABEL = 'orvane-recording-dedup-hmac-key:v1';

export const RECORDING_BUNDLE_MAGIC = 'OVR1';
export const RECORDING_BUNDLE_MIME = 'application/vnd.orvane.recording-bundle';
export const RECORDING_DEDUP_PREFIX = 'ovrd1.';
export const RECORDING_SLICE_BYTES = 8_388_608;

const MAX_SOURCE_BYTES = 2_000_000_000;
const MAX_AUDIO_BYTES = 1_999_999_999;
const MAX_MANIFEST_BYTES = 65_536;
const MAX_DURATION_MS = 86_400_000;
const MAX_MIME_CHARS = 200;
const HEADER_BYTES = 8;
const SIGNATURE_BYTES = 16;
const PHOTO_TYPES = new Set(['image/jpeg', 'image/png', 'image/webp']);
const AUDIO_TYPE = /^audio\/[A-Za-z0-9.+-]+(?:;[A-Za-z0-9= ."+-]*)?$/i;

const fail = (text, code) => new TransferError(text, code, 0);
const invalidBundle = () => fail(RECORDING_BUNDLE_TEXTS.invalid, 'invalid_recording_bundle');

function checkSource(source) {
  if (source === null || typeof source !== 'object' || typeof source.read !== 'function') throw invalidBundle();
  const length = source.byteLength;
  if (!Number.isSafeInteger(length) || length <= 0 || length >= MAX_SOURCE_BYTES) throw invalidBundle();
  return length;
}

function checkRange(start, end, length) {
  const ok = Number.isSafeInteger(start) && Number.isSafeInteger(end)
    && start >= 0 && start < end && end <= length && end - start <= RECORDING_SLICE_BYTES;
  if (!ok) throw fail(RECORDING_BUNDLE_TEXTS.range, 'invalid_recording_range');
}

// The bytes [start, end) of a source, exactly that many.
async function readRange(source, start, end, options) {
  checkRange(start, end, source.byteLength);
  const bytes = asBytes(await source.read(start, end, options));
  if (bytes === null || bytes.length !== end - start) {
    throw fail(RECORDING_BUNDLE_TEXTS.changed, 'recording_source_changed');
  }
  return bytes;
}

const wholeMs = (value) => Number.isSafeInteger(value) && value >= 0 && value <= MAX_DURATION_MS;

function checkMime(mime) {
  return typeof mime === 'string' && mime.length <= MAX_MIME_CHARS;
}

function describeAudio(source) {
  const byteLength = checkSource(source);
  const { mime } = source;
  if (!checkMime(mime) || !(mime === 'application/octet-stream' || AUDIO_TYPE.test(mime))) throw invalidBundle();
  if (byteLength > MAX_AUDIO_BYTES) throw invalidBundle();
  const durationMs = source.durationMs ?? null;
  if (durationMs !== null && !wholeMs(durationMs)) throw invalidBundle();
  return { name: normalizeTransferName(source.name), mime, byteLength, durationMs };
}

function describePhoto(source, audio) {
  const byteLength = checkSource(source);
  const { mime, id, offsetMs, paused } = source;
  if (!checkMime(mime) || !PHOTO_TYPES.has(mime) || byteLength > MEETING_PHOTO_MAX_BYTES) throw invalidBundle();
  if (!isTransferId(id)) throw fail(RECORDING_BUNDLE_TEXTS.invalidId, 'invalid_transfer_id');
  if (!wholeMs(offsetMs) || (audio.durationMs !== null && offsetMs > audio.durationMs)) throw invalidBundle();
  if (typeof paused !== 'boolean') throw invalidBundle();
  return { name: normalizeTransferName(source.name), mime, byteLength, id, offsetMs, paused };
}

const startsWith = (bytes, expected, at = 0) => bytes.length >= at + expected.length
  && expected.every((value, i) => bytes[at + i] === value);
const ascii = (text) => [...text].map((c) => c.charCodeAt(0));

function signatureMatches(mime, head) {
  if (mime === 'image/jpeg') return startsWith(head, [0xff, 0xd8, 0xff]);
  if (mime === 'image/png') return startsWith(head, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return head.length >= 12 && startsWith(head, ascii('RIFF')) && startsWith(head, ascii('WEBP'), 8);
}

// The audio's name without its last extension, plus ".ovr".
export function recordingBundleName(audioName) {
  const name = normalizeTransferName(audioName);
  const dot = name.lastIndexOf('.');
  return normalizeTransferName(`${dot === -1 ? name : name.slice(0, dot)}.ovr`);
}

/**
 * Packs `audio` (a readable source with `durationMs`) and `photos` (readable
 * sources with `id`, `offsetMs`, `paused`) into the bundle, answered as a
 * readable source. Throws a `TransferError`.
 */
export async function packRecordingBundle({ audio, photos = [] } = {}) {
  const audioInfo = describeAudio(audio);
  if (!Array.isArray(photos) || photos.length > MEETING_PHOTO_LIMIT) {
    throw fail(RECORDING_BUNDLE_TEXTS.photoLimit, 'recording_photo_limit');
  }
  const photoInfos = [];
  const ids = new Set();
  for (const photo of photos) {
    const info = describePhoto(photo, audioInfo);
    if (ids.has(info.id)) throw invalidBundle();
    ids.add(info.id);
    const head = await readRange(photo, 0, Math.min(SIGNATURE_BYTES, info.byteLength));
    if (!signatureMatches(info.mime, head)) {
      throw fail(RECORDING_BUNDLE_TEXTS.photoMismatch, 'invalid_recording_photo');
    }
    photoInfos.push(info);
  }

  const manifest = encoder.encode(JSON.stringify({ version: 1, audio: audioInfo, photos: photoInfos }));
  if (manifest.length < 1 || manifest.length > MAX_MANIFEST_BYTES) throw invalidBundle();
  const head = new Uint8Array(HEADER_BYTES + manifest.length);
  head.set(ascii(RECORDING_BUNDLE_MAGIC), 0);
  new DataView(head.buffer).setUint32(4, manifest.length, false);
  head.set(manifest, HEADER_BYTES);

  const headSource = { byteLength: head.length, read: (start, end) => head.slice(start, end) };
  const parts = [];
  let total = 0;
  for (const source of [headSource, audio, ...photos]) {
    parts.push({ source, offset: total, length: source.byteLength });
    total += source.byteLength;
  }
  if (total >= MAX_SOURCE_BYTES) throw fail(RECORDING_BUNDLE_TEXTS.sizeLimit, 'transfer_size_limit');

  return {
    name: recordingBundleName(audioInfo.name),
    mime: RECORDING_BUNDLE_MIME,
    byteLength: total,
    durationMs: audioInfo.durationMs,
    async read(start, end, options) {
      checkRange(start, end, total);
      const out = new Uint8Array(end - start);
      for (const part of parts) {
        const partEnd = part.offset + part.length;
        if (partEnd <= start) continue;
        const from = Math.max(start, part.offset);
        const to = Math.min(end, partEnd);
        out.set(await readRange(part.source, from - part.offset, to - part.offset, options), from - start);
        if (partEnd >= end) break;
      }
      return out;
    },
  };
}

function stopIfAborted(signal) {
  if (signal?.aborted) throw signal.reason;
}

/**
 * The de-duplication token of the audio `source` for the vault of
 * `vaultKey`. `onProgress` gets {phase "fingerprinting", loaded, total}
 * after each slice; an aborted `signal` throws its reason.
 */
export async function recordingDedupToken({ source, vaultKey, onProgress, signal } = {}) {
  const byteLength = checkSource(source);
  const leaves = [];
  for (let start = 0; start < byteLength; start += RECORDING_SLICE_BYTES) {
    stopIfAborted(signal);
    const end = Math.min(byteLength, start + RECORDING_SLICE_BYTES);
    leaves.push(await sha256Hex(await readRange(source, start, end, { signal })));
    onProgress?.({ phase: 'fingerprinting', loaded: end, total: byteLength });
  }
  stopIfAborted(signal);
  const base = await subtle().importKey('raw', vaultKeyBytes(vaultKey), 'HKDF', false, ['deriveKey']);
  const key = await subtle().deriveKey(
    {
      name: 'HKDF',
      hash: 'SHA-256',
      salt: encoder.encode(RECORDING_DEDUP_SALT_LABEL),
      info: encoder.encode(RECORDING_DEDUP_INFO_LABEL),
    },
    base,
    { name: 'HMAC', hash: 'SHA-256', length: 256 },
    false,
    ['sign'],
  );
  const message = JSON.stringify({ version: 1, byteLength, chunkSize: RECORDING_SLICE_BYTES, leaves });
  const mac = new Uint8Array(await subtle().sign('HMAC', key, encoder.encode(message)));
  return RECORDING_DEDUP_PREFIX + toBase64Url(mac);
}
