// Device pairing protocol: the one-time code and link, the session id, the
// offer and join records with their HMAC-SHA-256 MACs, the join
// authorisation, and the configuration sealed with ECDH P-256, HKDF-SHA-256
// and AES-256-GCM.
//
// The server only relays records; it never sees the 16-byte secret that the
// code carries, so every record is authenticated under that secret and the
// envelope key is bound to the whole exchange. Nothing here keeps state:
// owner and receiver states are plain records held by the caller.

import { toBase64Url, fromBase64Url } from '../lib/base64.js';
import { concatBytes, encoder, randomBytes, strictDecoder, subtle } from '../lib/bytes.js';
import { normalizeVaultKey, VAULT_KEY_PREFIX } from '../notes/note-crypto.js';
import { PAIRING_ERROR_TEXTS, PAIRING_PROTOCOL_TEXTS } from './texts.js';

export { PAIRING_ERROR_TEXTS };

export const PAIRING_TTL_MS = 600000;
export const PAIRING_PROTOCOL_VERSION = 1;
export const PAIRING_CODE_PREFIX = 'OVC1-';
export const PAIRING_CODE_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
export const PAIRING_STATUSES = Object.freeze(['waiting', 'joined', 'approved', 'consumed', 'cancelled']);
export const PAIRING_LIMITS = Object.freeze({
  secretBytes: 16,
  minCiphertextBytes: 16,
  maxCiphertextBytes: 12288,
  maxPlaintextBytes: 4096,
  clockToleranceMs: 60000,
  maxCodeInput: 128,
  maxLinkInput: 1024,
  maxServerInput: 512,
});

// Domain-separation texts. Every device must use the same bytes, so these
// are fixed for good; changing one breaks pairing with every older device.
export const PAIRING_LABELS = Object.freeze({
  label: 'orvane-pairing:v1',
  locatorSuffix: ':session-locator',
  offerWord: 'offer',
  joinWord: 'join',
  joinAuthWord: 'join-authorisation',
});

const DEFAULT_CODE = 'pairing_invalid';
const DEFAULT_MESSAGE = PAIRING_ERROR_TEXTS.pairing_invalid;
export class PairingError extends Error {
  constructor(code = DEFAULT_CODE, message = DEFAULT_MESSAGE) {
    super(message);
    this.name = 'PairingError';
    this.code = code;
  }
}

export function isPairingErrorCode(code) {
  return typeof code === 'string' && Object.hasOwn(PAIRING_ERROR_TEXTS, code);
}

export function pairingErrorText(error) {
  const code = error?.code;
  // An address that is not a plain https origin says why it is refused:
  // "invalid" alone leaves the user of an http server guessing.
  if (error instanceof PairingError && code === DEFAULT_CODE && error.message === PAIRING_PROTOCOL_TEXTS.httpsOnly) {
    return error.message;
  }
  return isPairingErrorCode(code) ? PAIRING_ERROR_TEXTS[code] : PAIRING_ERROR_TEXTS.pairing_network;
}

function fail(code = DEFAULT_CODE, message = DEFAULT_MESSAGE) {
  throw new PairingError(code, message);
}

const OFFER_KEYS = Object.freeze(['protocolVersion', 'id', 'createdAt', 'expiresAt', 'serverUrl', 'deviceName', 'publicKey', 'nonce', 'mac']);
const JOIN_KEYS = Object.freeze(['protocolVersion', 'id', 'deviceName', 'publicKey', 'nonce', 'mac']);
const ENVELOPE_KEYS = Object.freeze(['protocolVersion', 'nonce', 'ciphertext']);
const CONFIG_KEYS = Object.freeze(['serverUrl', 'serverToken', 'vaultKey']);
export const PAIRING_RECORD_KEYS = Object.freeze({
  offer: OFFER_KEYS, join: JOIN_KEYS, envelope: ENVELOPE_KEYS, config: CONFIG_KEYS,
});

// ---------------------------------------------------------------- encodings

export function pairingBase64(bytes) {
  try {
    return toBase64Url(bytes);
  } catch {
    return fail();
  }
}

// Canonical unpadded base64url of min..max bytes: padding, white space and
// non-zero spare bits are refused because the text must encode back to itself.
export function decodePairingBase64(text, min, max = min) {
  if (typeof text !== 'string' || text.length === 0 || text.length > Math.ceil((max * 4) / 3)) fail();
  const bytes = fromBase64Url(text);
  if (bytes === null || bytes.length < min || bytes.length > max || toBase64Url(bytes) !== text) fail();
  return bytes;
}

export function isBase64Of(text, min, max = min) {
  try {
    decodePairingBase64(text, min, max);
    return true;
  } catch {
    return false;
  }
}

// Compact JSON as UTF-8; both devices must produce the same bytes for the
// same array, which JSON.stringify without spacing gives.
export function pairingJsonBytes(value) {
  return encoder.encode(JSON.stringify(value));
}

export function hasExactKeys(value, keys) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const own = Reflect.ownKeys(value);
  return own.length === keys.length && keys.every((key) => Object.hasOwn(value, key));
}

function requireSecret(secret) {
  if (!(secret instanceof Uint8Array) || secret.length !== PAIRING_LIMITS.secretBytes) fail();
  return secret;
}

// ---------------------------------------------------------------- code and link

const ALPHABET_VALUES = new Map([...PAIRING_CODE_ALPHABET].map((char, index) => [char, index]));

function base32(bytes) {
  let out = '';
  let buffer = 0;
  let bits = 0;
  for (const byte of bytes) {
    buffer = ((buffer << 8) | byte) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += PAIRING_CODE_ALPHABET[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) out += PAIRING_CODE_ALPHABET[(buffer << (5 - bits)) & 31];
  return out;
}

export function formatPairingCode(bytes) {
  const text = base32(requireSecret(bytes));
  return PAIRING_CODE_PREFIX + text.match(/.{1,4}/g).join('-');
}

export function parsePairingCode(text) {
  if (typeof text !== 'string' || text.length > PAIRING_LIMITS.maxCodeInput || !/^[A-Za-z0-9 \t\r\n-]+$/.test(text)) {
    fail(DEFAULT_CODE, PAIRING_PROTOCOL_TEXTS.incompleteCode);
  }
  const compact = text.trim().toUpperCase().replace(/[ \t\r\n-]/g, '');
  const match = /^OVC1([0-9A-HJKMNP-TV-Z]{26})$/.exec(compact);
  if (!match) fail(DEFAULT_CODE, PAIRING_PROTOCOL_TEXTS.incompleteCode);
  const chars = match[1];
  const secret = new Uint8Array(PAIRING_LIMITS.secretBytes);
  let buffer = 0;
  let bits = 0;
  let at = 0;
  for (const char of chars) {
    buffer = ((buffer << 5) | ALPHABET_VALUES.get(char)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      secret[at] = (buffer >> bits) & 0xff;
      at += 1;
    }
  }
  // The two spare bits of the last character must be zero.
  if (base32(secret) !== chars) fail();
  return secret;
}

export function normalizePairingServer(text) {
  if (typeof text !== 'string' || text.length > PAIRING_LIMITS.maxServerInput) fail();
  let url;
  try {
    url = new URL(text);
  } catch {
    return fail(DEFAULT_CODE, PAIRING_PROTOCOL_TEXTS.httpsOnly);
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== ''
    || url.search !== '' || url.hash !== '' || url.pathname !== '/') {
    fail(DEFAULT_CODE, PAIRING_PROTOCOL_TEXTS.httpsOnly);
  }
  return url.origin;
}

export function pairingLink(server, code) {
  return `${normalizePairingServer(server)}/#pair=${formatPairingCode(parsePairingCode(code))}`;
}

const LINK_FRAGMENT = /^#pair=OVC1-[0-9A-HJKMNP-TV-Z-]+$/i;

export function readPairingInput(text, server) {
  if (typeof text !== 'string' || text.length > PAIRING_LIMITS.maxLinkInput) fail();
  const trimmed = text.trim();
  if (/^https:\/\//i.test(trimmed)) {
    let url;
    try {
      url = new URL(trimmed);
    } catch {
      return fail();
    }
    if (url.username !== '' || url.password !== '' || url.pathname !== '/' || url.search !== ''
      || !LINK_FRAGMENT.test(url.hash)) {
      fail();
    }
    const serverUrl = normalizePairingServer(url.origin);
    if (typeof server === 'string' && server !== '' && normalizePairingServer(server) !== serverUrl) {
      fail('pairing_server_mismatch', PAIRING_PROTOCOL_TEXTS.linkServer);
    }
    return { serverUrl, code: formatPairingCode(parsePairingCode(url.hash.slice('#pair='.length))) };
  }
  const serverUrl = normalizePairingServer(server);
  return { serverUrl, code: formatPairingCode(parsePairingCode(text)) };
}

// ---------------------------------------------------------------- names and ids

// eslint-disable-next-line no-control-regex -- control characters are what it refuses
const FORBIDDEN_NAME_CHARS = /[\u0000-\u001f\u007f\u202a-\u202e\u2066-\u2069]/;

export function checkDeviceName(name) {
  if (typeof name !== 'string' || name.length < 1 || name.length > 64 || name !== name.trim()
    || name.trim() === '' || FORBIDDEN_NAME_CHARS.test(name)) {
    fail();
  }
  return name;
}

export async function pairingId(secret) {
  requireSecret(secret);
  const prefix = encoder.encode(PAIRING_LABELS.label + PAIRING_LABELS.locatorSuffix);
  const digest = await subtle().digest('SHA-256', concatBytes(prefix, secret));
  return pairingBase64(new Uint8Array(digest));
}

export function validatePairingId(text) {
  decodePairingBase64(text, 32);
  return text;
}

// ---------------------------------------------------------------- MACs

function macKey(secret, usage) {
  return subtle().importKey('raw', requireSecret(secret), { name: 'HMAC', hash: 'SHA-256' }, false, [usage]);
}

async function pairingMac(secret, input) {
  const key = await macKey(secret, 'sign');
  return pairingBase64(new Uint8Array(await subtle().sign('HMAC', key, pairingJsonBytes(input))));
}

async function verifyPairingMac(secret, input, mac) {
  const expected = decodePairingBase64(mac, 32);
  const key = await macKey(secret, 'verify');
  if (!(await subtle().verify('HMAC', key, expected, pairingJsonBytes(input)))) fail('pairing_auth_failed', PAIRING_PROTOCOL_TEXTS.mac);
}

function offerMacInput(o) {
  return [PAIRING_LABELS.label, PAIRING_LABELS.offerWord, o.protocolVersion, o.id, o.createdAt, o.expiresAt,
    o.serverUrl, o.deviceName, o.publicKey, o.nonce];
}

function joinMacInput(o, j) {
  return [PAIRING_LABELS.label, PAIRING_LABELS.joinWord, ...offerMacInput(o), o.mac,
    j.protocolVersion, j.id, j.deviceName, j.publicKey, j.nonce];
}

function envelopeBinding(o, j) {
  return [...joinMacInput(o, j), j.mac];
}

export async function pairingJoinAuth(secret) {
  return pairingMac(secret, [PAIRING_LABELS.label, PAIRING_LABELS.joinAuthWord, await pairingId(secret)]);
}

export async function pairingJoinAuthHash(secret) {
  const joinAuth = decodePairingBase64(await pairingJoinAuth(secret), 32);
  return pairingBase64(new Uint8Array(await subtle().digest('SHA-256', joinAuth)));
}

// ---------------------------------------------------------------- keys

const ECDH = Object.freeze({ name: 'ECDH', namedCurve: 'P-256' });

export async function generatePairingKeyPair() {
  const pair = await subtle().generateKey(ECDH, false, ['deriveBits']);
  const raw = new Uint8Array(await subtle().exportKey('raw', pair.publicKey));
  return { privateKey: pair.privateKey, publicKey: pairingBase64(raw) };
}

export async function importPairingPublicKey(text) {
  const raw = decodePairingBase64(text, 65);
  if (raw[0] !== 0x04) fail();
  try {
    return await subtle().importKey('raw', raw, ECDH, true, []);
  } catch {
    return fail();
  }
}

function copyRecord(record, keys) {
  const copy = {};
  for (const key of keys) copy[key] = record[key];
  return copy;
}

export function copyPairingOffer(offer) {
  return copyRecord(offer, OFFER_KEYS);
}

export function copyPairingJoin(join) {
  return copyRecord(join, JOIN_KEYS);
}

// ---------------------------------------------------------------- offer

function localNow(now) {
  return now === undefined ? Date.now() : now;
}

export async function createPairingOffer({ serverUrl, deviceName, now } = {}) {
  const clock = localNow(now);
  const secret = randomBytes(PAIRING_LIMITS.secretBytes);
  const { privateKey, publicKey } = await generatePairingKeyPair();
  const offer = {
    protocolVersion: PAIRING_PROTOCOL_VERSION,
    id: await pairingId(secret),
    createdAt: clock,
    expiresAt: clock + PAIRING_TTL_MS,
    serverUrl: normalizePairingServer(serverUrl),
    deviceName: checkDeviceName(deviceName),
    publicKey,
    nonce: pairingBase64(randomBytes(32)),
    mac: '',
  };
  offer.mac = await pairingMac(secret, offerMacInput(offer));
  validatePairingOffer(offer, { serverUrl, now: clock });
  return { role: 'owner', secret, privateKey, offer, code: formatPairingCode(secret) };
}

export function validatePairingOffer(offer, { serverUrl, now } = {}) {
  const clock = localNow(now);
  if (!hasExactKeys(offer, OFFER_KEYS)) fail();
  const { protocolVersion, createdAt, expiresAt } = offer;
  if (protocolVersion !== PAIRING_PROTOCOL_VERSION || !Number.isSafeInteger(createdAt) || !Number.isSafeInteger(expiresAt)
    || expiresAt - createdAt !== PAIRING_TTL_MS || typeof clock !== 'number' || Number.isNaN(clock)
    || !(createdAt <= clock + PAIRING_LIMITS.clockToleranceMs)) {
    fail();
  }
  if (expiresAt <= clock) fail('pairing_expired', PAIRING_PROTOCOL_TEXTS.expired);
  if (!isBase64Of(offer.id, 32) || !isBase64Of(offer.nonce, 32) || !isBase64Of(offer.mac, 32)
    || !isBase64Of(offer.publicKey, 65)) {
    fail();
  }
  checkDeviceName(offer.deviceName);
  const own = normalizePairingServer(offer.serverUrl);
  if (own !== offer.serverUrl) fail('pairing_server_mismatch', PAIRING_PROTOCOL_TEXTS.offerServer);
  if (serverUrl !== undefined && normalizePairingServer(serverUrl) !== own) fail('pairing_server_mismatch', PAIRING_PROTOCOL_TEXTS.offerServer);
  return offer;
}

export async function verifyPairingOffer(offer, secret, options = {}) {
  validatePairingOffer(offer, options);
  if ((await pairingId(secret)) !== offer.id) fail('pairing_auth_failed');
  await importPairingPublicKey(offer.publicKey);
  await verifyPairingMac(secret, offerMacInput(offer), offer.mac);
  return offer;
}

// ---------------------------------------------------------------- join

export async function createPairingJoin({ code, offer, deviceName, serverUrl, now } = {}) {
  const secret = parsePairingCode(code);
  await verifyPairingOffer(offer, secret, { serverUrl, now: localNow(now) });
  const name = checkDeviceName(deviceName);
  const { privateKey, publicKey } = await generatePairingKeyPair();
  const join = {
    protocolVersion: PAIRING_PROTOCOL_VERSION,
    id: offer.id,
    deviceName: name,
    publicKey,
    nonce: pairingBase64(randomBytes(32)),
    mac: '',
  };
  join.mac = await pairingMac(secret, joinMacInput(offer, join));
  return {
    role: 'receiver',
    secret,
    privateKey,
    offer: copyPairingOffer(offer),
    join,
    receiverToken: pairingBase64(randomBytes(32)),
  };
}

export function validatePairingJoin(offer, join) {
  if (!hasExactKeys(join, JOIN_KEYS) || join.protocolVersion !== PAIRING_PROTOCOL_VERSION || join.id !== offer?.id
    || join.publicKey === offer.publicKey || join.nonce === offer.nonce) {
    fail();
  }
  checkDeviceName(join.deviceName);
  decodePairingBase64(join.nonce, 32);
  decodePairingBase64(join.mac, 32);
  decodePairingBase64(join.publicKey, 65);
  return join;
}

function requireRole(state, role) {
  if (state === null || typeof state !== 'object' || state.role !== role) fail();
  return state;
}

async function verifyOwnOffer(state, now) {
  const offer = state.offer;
  const serverUrl = hasExactKeys(offer, OFFER_KEYS) ? offer.serverUrl : undefined;
  return verifyPairingOffer(offer, state.secret, { serverUrl, now: localNow(now) });
}

export async function verifyPairingJoin(ownerState, join, { now } = {}) {
  const state = requireRole(ownerState, 'owner');
  const offer = await verifyOwnOffer(state, now);
  validatePairingJoin(offer, join);
  await importPairingPublicKey(join.publicKey);
  await verifyPairingMac(state.secret, joinMacInput(offer, join), join.mac);
  return join;
}

// ---------------------------------------------------------------- envelope

async function derivePairingKey(state, join) {
  const peer = await importPairingPublicKey(state.role === 'owner' ? join.publicKey : state.offer.publicKey);
  const shared = await subtle().deriveBits({ name: 'ECDH', public: peer }, state.privateKey, 256);
  const material = await subtle().importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  return subtle().deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: state.secret, info: pairingJsonBytes(envelopeBinding(state.offer, join)) },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

export async function sealPairingConfig(ownerState, join, config, { now } = {}) {
  await verifyPairingJoin(ownerState, join, { now });
  const cfg = validatePairingConfig(config, ownerState.offer.serverUrl);
  const iv = randomBytes(12);
  const key = await derivePairingKey(ownerState, join);
  const ciphertext = await subtle().encrypt(
    { name: 'AES-GCM', iv, additionalData: pairingJsonBytes(envelopeBinding(ownerState.offer, join)), tagLength: 128 },
    key,
    pairingJsonBytes(cfg),
  );
  return {
    protocolVersion: PAIRING_PROTOCOL_VERSION,
    nonce: pairingBase64(iv),
    ciphertext: pairingBase64(new Uint8Array(ciphertext)),
  };
}

export function validatePairingEnvelope(envelope) {
  if (!hasExactKeys(envelope, ENVELOPE_KEYS) || envelope.protocolVersion !== PAIRING_PROTOCOL_VERSION) fail();
  decodePairingBase64(envelope.nonce, 12);
  decodePairingBase64(envelope.ciphertext, PAIRING_LIMITS.minCiphertextBytes, PAIRING_LIMITS.maxCiphertextBytes);
  return envelope;
}

export async function openPairingConfig(receiverState, envelope, { now } = {}) {
  const state = requireRole(receiverState, 'receiver');
  const offer = await verifyOwnOffer(state, now);
  validatePairingJoin(offer, state.join);
  await verifyPairingMac(state.secret, joinMacInput(offer, state.join), state.join.mac);
  validatePairingEnvelope(envelope);
  const iv = decodePairingBase64(envelope.nonce, 12);
  const ciphertext = decodePairingBase64(envelope.ciphertext, PAIRING_LIMITS.minCiphertextBytes, PAIRING_LIMITS.maxCiphertextBytes);
  try {
    const key = await derivePairingKey(state, state.join);
    const plaintext = new Uint8Array(await subtle().decrypt(
      { name: 'AES-GCM', iv, additionalData: pairingJsonBytes(envelopeBinding(offer, state.join)), tagLength: 128 },
      key,
      ciphertext,
    ));
    if (plaintext.length > PAIRING_LIMITS.maxPlaintextBytes) fail();
    return validatePairingConfig(JSON.parse(strictDecoder.decode(plaintext)), offer.serverUrl);
  } catch {
    return fail('pairing_auth_failed', PAIRING_PROTOCOL_TEXTS.open);
  }
}

// ---------------------------------------------------------------- configuration

function isPrintableToken(text) {
  return typeof text === 'string' && text.length >= 32 && text.length <= 512 && /^[\x21-\x7e]+$/.test(text);
}

// The vault key must also be canonical base64url (no non-zero spare bits):
// the native import refuses any other form, and a key it refuses would make
// the receiver retry the store for ever.
function isPairableVaultKey(key) {
  return typeof key === 'string' && normalizeVaultKey(key) === key
    && isBase64Of(key.slice(VAULT_KEY_PREFIX.length), 32);
}

export function validatePairingConfig(config, server) {
  try {
    if (!hasExactKeys(config, CONFIG_KEYS)) fail();
    const { serverUrl, serverToken, vaultKey } = config;
    if (typeof serverUrl !== 'string' || normalizePairingServer(serverUrl) !== serverUrl
      || normalizePairingServer(server) !== serverUrl || !isPrintableToken(serverToken) || !isPairableVaultKey(vaultKey)) {
      fail();
    }
    return { serverUrl, serverToken, vaultKey };
  } catch {
    return fail('pairing_invalid_config', PAIRING_PROTOCOL_TEXTS.config);
  }
}

// Stores a received configuration through the client store, once it passes
// the checks above; the store leaves the form of a configuration to pairing.
export async function storePairingConfig(store, config, sessionId) {
  const validated = validatePairingConfig(config, config?.serverUrl);
  validatePairingId(sessionId);
  return store.importPairingConfig(validated, sessionId);
}

// The owner's check before it starts a session (and again at approval, with
// the address captured at the start): the stored address must be a bare
// https origin, and the stored values, with that address, a pairable
// configuration. `stored` is the configuration as read from the store.
export function ownerPairingConfig(stored, server) {
  const address = normalizePairingServer(stored?.serverUrl);
  return validatePairingConfig(
    { serverUrl: address, serverToken: stored?.serverToken, vaultKey: stored?.vaultKey },
    server === undefined ? address : server,
  );
}
