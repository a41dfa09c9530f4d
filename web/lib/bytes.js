// Byte helpers shared by the note, image and pairing code.

export const encoder = new TextEncoder();
// fatal refuses malformed UTF-8 instead of inventing U+FFFD; ignoreBOM keeps
// a leading U+FEFF of a text instead of swallowing it.
export const strictDecoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

// Read on every call, so a crypto put in place later is the one used.
export function subtle() {
  return globalThis.crypto.subtle;
}

export function randomBytes(length) {
  return globalThis.crypto.getRandomValues(new Uint8Array(length));
}

export function concatBytes(...parts) {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// A Uint8Array over the same memory, or null when the value is not bytes.
export function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return null;
}
