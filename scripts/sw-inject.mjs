// Build helpers for the service worker: the fingerprinted shell cache name
// and the two build globals written at the top of `service-worker.js`.

import { createHash } from 'node:crypto';

const CACHE_NAME_PATTERN = /^orvane-shell-[0-9a-f]{12}$/;
const PLACEHOLDERS = ['__ORVANE_CACHE__', '__ORVANE_PRECACHE__'];

function toBytes(content, index) {
  if (typeof content === 'string') return Buffer.from(content, 'utf8');
  if (content instanceof Uint8Array) return content;
  throw new TypeError(`shell file ${index} must be a string, Buffer or Uint8Array`);
}

// "orvane-shell-" plus 12 hex digits of a SHA-256 over the SHA-256 of each
// file in the given order. Hashing every file on its own first keeps file
// boundaries in the digest, so moving bytes between files changes the name.
// Pass the shell files in the sorted order of their paths.
export function shellCacheName(fileContents) {
  if (!Array.isArray(fileContents) || fileContents.length === 0) {
    throw new TypeError('shellCacheName needs a non-empty list of file contents');
  }
  const outer = createHash('sha256');
  fileContents.forEach((content, index) => {
    outer.update(createHash('sha256').update(toBytes(content, index)).digest());
  });
  return 'orvane-shell-' + outer.digest('hex').slice(0, 12);
}

// Returns the worker source with the build globals declared above the
// worker's own code. The precache list is sorted by path.
export function injectServiceWorker(source, { cacheName, precache } = {}) {
  if (typeof source !== 'string') throw new TypeError('service worker source must be a string');
  for (const name of PLACEHOLDERS) {
    if (!source.includes(name)) throw new Error(`service worker source does not use ${name}`);
    if (new RegExp(`^(const|let|var)\\s+${name}\\b`, 'm').test(source)) {
      throw new Error(`service worker source already defines ${name}`);
    }
  }
  if (typeof cacheName !== 'string' || !CACHE_NAME_PATTERN.test(cacheName)) {
    throw new TypeError(`invalid shell cache name: ${String(cacheName)}`);
  }
  if (!Array.isArray(precache) || precache.length === 0) {
    throw new TypeError('precache must be a non-empty list of paths');
  }
  for (const path of precache) {
    if (typeof path !== 'string' || !path.startsWith('/') || /[?#]/.test(path)) {
      throw new TypeError(`invalid precache path: ${String(path)}`);
    }
  }
  const paths = [...new Set(precache)].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  if (paths.includes('/service-worker.js')) {
    throw new TypeError('the service worker must not precache itself');
  }
  return (
    `const __ORVANE_CACHE__ = ${JSON.stringify(cacheName)};\n` +
    `const __ORVANE_PRECACHE__ = ${JSON.stringify(paths)};\n` +
    source
  );
}
