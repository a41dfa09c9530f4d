// The update service of the fake server: the release endpoint
// /api/updates/<target>/<current_version> and the archives under
// /downloads/. Archives are signed here, at test time, with the test signing
// key (keys/updater-test.json, whose public half is the default build
// setting) or with a key made at start-up ("other"), in the Minisign format:
// Ed25519 over the BLAKE2b-512 hash ("ED") or, legacy, over the bytes ("Ed").
import { createHash, createPrivateKey, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = dirname(fileURLToPath(import.meta.url));
const TEST_KEY = JSON.parse(readFileSync(join(HERE, 'keys', 'updater-test.json'), 'utf8'));
const MAX_TIMER_MS = 2 ** 31 - 1;

export function defaultUpdateKnobs() {
  return {
    // null: the endpoint answers 204 (no release). Otherwise the release
    // object as the endpoint answers it; see publishRelease.
    release: null,
    downloadStatus: 200, // status of /downloads/ answers
    downloadContentLength: undefined, // undefined: the true length; null: none (chunked); a number or text: sent as is
    downloadSize: null, // a number: serve that many bytes (zeros) in place of the published archive
    downloadStallMs: 0, // pause after the first piece of a download body (Infinity: until the client leaves)
  };
}

function keyFromSeed(seedHex) {
  // PKCS#8 wrapping of an Ed25519 seed.
  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(seedHex, 'hex')]);
  return createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
}

function makeOtherKey() {
  const { privateKey, publicKey } = generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return { privateKey, publicKey: raw, keyId: randomBytes(8) };
}

const KEYS = {
  test: { privateKey: keyFromSeed(TEST_KEY.seed), publicKey: Buffer.from(TEST_KEY.publicKey, 'hex'), keyId: Buffer.from(TEST_KEY.keyIdHex, 'hex') },
  other: makeOtherKey(),
};

// The Minisign public-key text of a key, Base64 as the configuration holds it.
export function publicKeyText(name = 'test') {
  const key = KEYS[name];
  const line = Buffer.concat([Buffer.from('Ed'), key.keyId, key.publicKey]).toString('base64');
  return Buffer.from(`untrusted comment: minisign public key: ${Buffer.from(key.keyId).reverse().toString('hex').toUpperCase()}\n${line}\n`).toString('base64');
}

// The Minisign signature file of `bytes` (text, not yet Base64).
export function signatureFile(bytes, { key = 'test', legacy = false, trustedComment = 'timestamp:1700000000\tfile:archive' } = {}) {
  const k = KEYS[key];
  const message = legacy ? bytes : createHash('blake2b512').update(bytes).digest();
  const signature = sign(null, message, k.privateKey);
  const line = Buffer.concat([Buffer.from(legacy ? 'Ed' : 'ED'), k.keyId, signature]).toString('base64');
  const global = sign(null, Buffer.concat([signature, Buffer.from(trustedComment)]), k.privateKey).toString('base64');
  return `untrusted comment: signature from orvane test key\n${line}\ntrusted comment: ${trustedComment}\n${global}\n`;
}

// The release signature text: Base64 of the signature file.
export const releaseSignature = (bytes, options) => Buffer.from(signatureFile(bytes, options)).toString('base64');

// A .tar.gz of `name` inside `parent`, made by tar.
export function tarArchive(parent, name) {
  return execFileSync('tar', ['-czf', '-', '-C', parent, name], { maxBuffer: 1 << 30 });
}

// Publishes `archive` as the release `version` of `target` and points the
// endpoint at it. Options: key ('test' | 'other'), legacy, notes, urlHost
// (another host in the announced URL), fileName (another archive name),
// topLevel (url and signature beside version instead of under platforms),
// signature (a signature text as it stands).
export function publishRelease(server, { version, target = 'linux-x86_64', archive, key = 'test', legacy = false, notes = 'Fixes', urlHost, fileName, topLevel = false, signature } = {}) {
  const name = fileName ?? `Orvane-${version}-${target}.app.tar.gz`;
  server.downloads.set(name, archive);
  const host = urlHost ?? `127.0.0.1:${server.port}`;
  const entry = {
    url: `https://${host}/downloads/${name}`,
    signature: signature ?? releaseSignature(archive, { key, legacy }),
  };
  const release = { version, notes, pub_date: '2026-12-16T12:00:00Z' };
  if (topLevel) Object.assign(release, entry);
  else release.platforms = { [target]: entry };
  server.knobs.release = release;
  return release;
}

function streamBody(res, headers, body, stallMs) {
  res.writeHead(200, headers);
  if (body.length === 0 || !(stallMs > 0)) {
    res.end(body);
    return;
  }
  // First piece, then the pause, then the rest.
  const first = Math.min(65536, body.length);
  res.write(body.subarray(0, first));
  if (stallMs > MAX_TIMER_MS) return; // until the client leaves
  const timer = setTimeout(() => res.end(body.subarray(first)), stallMs);
  res.once('close', () => clearTimeout(timer));
}

export function updateRoutes() {
  return [
    {
      method: 'GET',
      path: /^\/api\/updates\/([^/]+)\/([^/]+)$/,
      body: 'none',
      ownAuth: true,
      maxBytes: () => 0,
      handle: ({ knobs }) => (knobs.release === null ? { status: 204 } : { status: 200, json: knobs.release }),
    },
    {
      method: 'GET',
      path: /^\/downloads\/([^/]+)$/,
      body: 'none',
      ownAuth: true,
      maxBytes: () => 0,
      handle: ({ state, knobs, match }) => {
        if (knobs.downloadStatus !== 200) return { status: knobs.downloadStatus, html: '' };
        let body = state.downloads.get(decodeURIComponent(match[1]));
        if (typeof knobs.downloadSize === 'number') body = Buffer.alloc(knobs.downloadSize);
        if (!body) return { status: 404, html: '' };
        const headers = { 'Content-Type': 'application/octet-stream', 'Cache-Control': 'no-store' };
        const length = knobs.downloadContentLength;
        if (length === undefined) headers['Content-Length'] = String(body.length);
        else if (length !== null) headers['Content-Length'] = String(length);
        return { status: 200, stream: (res) => streamBody(res, headers, body, knobs.downloadStallMs) };
      },
    },
  ];
}
