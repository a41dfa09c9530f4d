// Base64 in its two modes:
// - standard (RFC 4648 section 4: "+/" alphabet, "=" padding), for bytes
//   carried inside JSON (stored images, native file writes): `toBase64`,
//   `fromBase64`;
// - url (RFC 4648 section 5: "-_" alphabet, no padding), strict, for keys,
//   ids and envelopes: `toBase64Url`, `fromBase64Url`.
//
// Strict url decoding accepts only the 64 alphabet characters, at least one
// of them, and never a length that leaves a remainder of one after division
// by four (no byte can end there). Spare bits of the last character are
// ignored, not checked. Decoders answer null for a text they refuse; callers
// wrap that in their own error type.

import { asBytes } from './bytes.js';

// Slices keep the argument list of fromCharCode within engine limits.
const SLICE = 32_768;
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const VALUES = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i += 1) VALUES[ALPHABET.charCodeAt(i)] = i;

export function toBase64Url(bytes) {
  const data = asBytes(bytes);
  if (data === null) throw new TypeError('base64url input must be bytes');
  let out = '';
  let i = 0;
  for (; i + 3 <= data.length; i += 3) {
    const n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + ALPHABET[n & 63];
  }
  const rest = data.length - i;
  if (rest === 1) {
    const n = data[i] << 16;
    out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63];
  } else if (rest === 2) {
    const n = (data[i] << 16) | (data[i + 1] << 8);
    out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63];
  }
  return out;
}

// The decoded bytes, or null when the text is not strict base64url.
export function fromBase64Url(text) {
  if (typeof text !== 'string' || text.length === 0 || text.length % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((text.length * 3) / 4));
  let acc = 0;
  let bits = 0;
  let j = 0;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    const value = code < 128 ? VALUES[code] : -1;
    if (value < 0) return null;
    acc = ((acc << 6) | value) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[j] = (acc >> bits) & 0xff;
      j += 1;
    }
  }
  return out;
}

export function toBase64(bytes) {
  const data = asBytes(bytes);
  if (data === null) throw new TypeError('base64 input must be bytes');
  if (typeof data.toBase64 === 'function') return data.toBase64();
  let binary = '';
  for (let start = 0; start < data.length; start += SLICE) {
    binary += String.fromCharCode.apply(null, data.subarray(start, start + SLICE));
  }
  return btoa(binary);
}

// The decoded bytes, or null when the text is not standard base64 (the
// platform decoder's own leniency included).
export function fromBase64(text) {
  if (typeof text !== 'string') return null;
  try {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}
