// PairingClient: the HTTP client of the sync server's /api/pairing/ paths.
//
// The server is untrusted for everything but relaying: every reply is read
// within a byte limit and a time limit and checked against the operation
// that asked for it before anyone else sees it. Every failure leaves as a
// PairingError carrying the error table's text for its code.

import { encoder, strictDecoder } from '../lib/bytes.js';
import { systemClock } from '../lib/clock.js';
import {
  PAIRING_ERROR_TEXTS,
  PAIRING_PROTOCOL_VERSION,
  PAIRING_STATUSES,
  PAIRING_TTL_MS,
  PairingError,
  copyPairingJoin,
  copyPairingOffer,
  decodePairingBase64,
  hasExactKeys,
  isBase64Of,
  isPairingErrorCode,
  normalizePairingServer,
  validatePairingEnvelope,
  validatePairingOffer,
  PAIRING_RECORD_KEYS,
} from './pairing-protocol.js';
import { isPlainObject } from '../lib/values.js';

export const PAIRING_CLIENT_LIMITS = Object.freeze({ bodyBytes: 24576, timeoutMs: 12000 });

function fail(code = 'pairing_invalid') {
  throw new PairingError(code, PAIRING_ERROR_TEXTS[code]);
}

function require32(text) {
  if (!isBase64Of(text, 32)) fail();
  return text;
}

export function pairingStatusCode(status) {
  if (status === 410) return 'pairing_expired';
  if (status === 429) return 'pairing_rate_limited';
  if (status === 401 || status === 403) return 'pairing_unauthorized';
  if (status === 404 || status === 503) return 'pairing_unavailable';
  return 'pairing_invalid';
}

function isAccessToken(token) {
  return typeof token === 'string' && token.length >= 32 && token.length <= 512 && /^[\x21-\x7e]+$/.test(token);
}

function looksLikeSignal(signal) {
  return signal !== null && typeof signal === 'object' && typeof signal.aborted === 'boolean'
    && typeof signal.addEventListener === 'function' && typeof signal.removeEventListener === 'function';
}

// ---------------------------------------------------------------- reply checks

function checkOffer(offer, { origin, id, expiresAt }) {
  const createdAt = isPlainObject(offer) ? offer.createdAt : undefined;
  if (!Number.isSafeInteger(createdAt) || createdAt < 0) fail();
  // The offer's own clock: its rules and the server check apply, expiry does not.
  validatePairingOffer(offer, { serverUrl: origin, now: createdAt });
  if (offer.id !== id || offer.expiresAt !== expiresAt) fail();
  if (decodePairingBase64(offer.publicKey, 65)[0] !== 0x04) fail();
  return copyPairingOffer(offer);
}

function isReplyDeviceName(name) {
  return typeof name === 'string' && name.length >= 1 && name.length <= 64 && name === name.trim()
    // eslint-disable-next-line no-control-regex -- control characters are what it refuses
    && !/[\u0000-\u001f\u007f]/.test(name);
}

function checkJoin(join, { id, offer }) {
  if (!hasExactKeys(join, PAIRING_RECORD_KEYS.join) || join.protocolVersion !== PAIRING_PROTOCOL_VERSION
    || join.id !== id || !isReplyDeviceName(join.deviceName) || !isBase64Of(join.publicKey, 65)
    || decodePairingBase64(join.publicKey, 65)[0] !== 0x04 || !isBase64Of(join.nonce, 32) || !isBase64Of(join.mac, 32)) {
    fail();
  }
  if (offer && (join.nonce === offer.nonce || join.publicKey === offer.publicKey)) fail();
  return copyPairingJoin(join);
}

function checkEnvelope(envelope) {
  try {
    validatePairingEnvelope(envelope);
  } catch {
    fail();
  }
  return { protocolVersion: envelope.protocolVersion, nonce: envelope.nonce, ciphertext: envelope.ciphertext };
}

export function readPairingReply(reply, { operation, origin, id, owner = false } = {}) {
  if (!isPlainObject(reply) || reply.protocolVersion !== PAIRING_PROTOCOL_VERSION) fail('pairing_unavailable');
  if (operation === 'capabilities') {
    const { pairing, ttlMs, serverTime } = reply;
    if (typeof pairing !== 'boolean' || ttlMs !== PAIRING_TTL_MS || !Number.isSafeInteger(serverTime) || serverTime < 0) {
      fail('pairing_unavailable');
    }
    return { protocolVersion: PAIRING_PROTOCOL_VERSION, pairing, ttlMs, serverTime };
  }
  const { status, expiresAt } = reply;
  if (!isBase64Of(reply.id, 32) || reply.id !== id || !PAIRING_STATUSES.includes(status)
    || !Number.isSafeInteger(expiresAt) || expiresAt < 0) {
    fail();
  }
  const view = { protocolVersion: PAIRING_PROTOCOL_VERSION, id, status, expiresAt };
  if (Object.hasOwn(reply, 'offer')) view.offer = checkOffer(reply.offer, { origin, id, expiresAt });
  if (Object.hasOwn(reply, 'join')) {
    if (operation !== 'status' || owner !== true || (status !== 'joined' && status !== 'approved')) fail();
    view.join = checkJoin(reply.join, { id, offer: view.offer });
  }
  if (Object.hasOwn(reply, 'envelope')) {
    if (operation !== 'receive' || status !== 'approved') fail();
    view.envelope = checkEnvelope(reply.envelope);
  }
  if (operation === 'status' && !view.offer && status !== 'consumed' && status !== 'cancelled') fail();
  if (operation === 'receive' && status === 'approved' && !view.envelope) fail();
  if (operation === 'ack' && status !== 'consumed') fail();
  if (operation === 'cancel' && status !== 'cancelled' && status !== 'consumed') fail();
  return view;
}

// ---------------------------------------------------------------- body reading

function abortPromise(signal) {
  let onAbort;
  const promise = new Promise((_, reject) => {
    onAbort = () => reject(new Error('pairing call aborted'));
    if (signal.aborted) onAbort();
    else signal.addEventListener('abort', onAbort, { once: true });
  });
  promise.catch(() => {});
  return { promise, dispose: () => signal.removeEventListener('abort', onAbort) };
}

// Reads a JSON reply of at most the body limit. `abort` ends the call when
// the stream is left unread; `signal` is the call's own abort signal.
export async function readLimitedJson(response, { signal, abort = () => {}, ok = true, status = 200 } = {}) {
  const limit = PAIRING_CLIENT_LIMITS.bodyBytes;
  const declared = response.headers.get('content-length');
  if (declared !== null && (!/^(0|[1-9][0-9]*)$/.test(declared) || Number(declared) > limit)) fail();
  if (!response.body || typeof response.body.getReader !== 'function') fail('pairing_unavailable');
  const reader = response.body.getReader();
  const aborted = abortPromise(signal ?? new AbortController().signal);
  const chunks = [];
  let total = 0;
  let finished = false;
  try {
    for (;;) {
      const { done, value } = await Promise.race([reader.read(), aborted.promise]);
      if (done) {
        finished = true;
        break;
      }
      if (!(value instanceof Uint8Array)) fail();
      total += value.length;
      if (total > limit) fail();
      chunks.push(value);
    }
  } finally {
    aborted.dispose();
    if (!finished) {
      abort();
      reader.cancel().catch(() => {});
    }
    try {
      reader.releaseLock();
    } catch {
      // A read still pending on an abandoned stream; the cancel above ends it.
    }
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.length;
  }
  try {
    return JSON.parse(strictDecoder.decode(bytes));
  } catch {
    return fail(ok ? 'pairing_unavailable' : pairingStatusCode(status));
  }
}

// ---------------------------------------------------------------- the client

function mediaType(headers) {
  const value = headers.get('content-type');
  return typeof value === 'string' ? value.split(';')[0].trim().toLowerCase() : '';
}

function isTwoHundred(status) {
  return status >= 200 && status <= 299;
}

export function PairingClient({ serverUrl, fetchImpl, signal, clock = systemClock } = {}) {
  const origin = normalizePairingServer(serverUrl);
  const doFetch = fetchImpl === undefined ? (...args) => globalThis.fetch(...args) : fetchImpl;
  if (typeof doFetch !== 'function') fail();
  if (signal !== undefined && signal !== null && !looksLikeSignal(signal)) fail();
  const clientSignal = signal ?? null;

  function finalError(error) {
    if (clientSignal?.aborted) return new PairingError('pairing_cancelled', PAIRING_ERROR_TEXTS.pairing_cancelled);
    const code = error instanceof PairingError && isPairingErrorCode(error.code) ? error.code : 'pairing_network';
    return new PairingError(code, PAIRING_ERROR_TEXTS[code]);
  }

  async function request({ path, body, token, operation, id, owner = false }) {
    if (clientSignal?.aborted) fail('pairing_cancelled');
    if (token !== undefined && token !== null && !isAccessToken(token)) fail();
    const controller = new AbortController();
    const abortCall = () => controller.abort();
    clientSignal?.addEventListener('abort', abortCall);
    const timer = clock.setTimeout(abortCall, PAIRING_CLIENT_LIMITS.timeoutMs);
    const abortedError = () => new PairingError(clientSignal?.aborted ? 'pairing_cancelled' : 'pairing_network');
    let response = null;
    try {
      const headers = { Accept: 'application/json' };
      let payload;
      if (body !== undefined) {
        headers['Content-Type'] = 'application/json';
        try {
          payload = JSON.stringify(body);
        } catch {
          fail();
        }
        if (typeof payload !== 'string' || encoder.encode(payload).length > PAIRING_CLIENT_LIMITS.bodyBytes) fail();
      }
      if (typeof token === 'string' && token !== '') headers.Authorization = `Bearer ${token}`;
      const url = `${origin}/api/pairing/${path}`;
      const init = {
        method: body === undefined ? 'GET' : 'POST',
        headers,
        credentials: 'omit',
        cache: 'no-store',
        redirect: 'error',
        referrerPolicy: 'no-referrer',
        signal: controller.signal,
      };
      if (payload !== undefined) init.body = payload;
      response = await doFetch(url, init);
      if (controller.signal.aborted) throw abortedError();
      const status = response?.status;
      if (!Number.isInteger(status) || typeof response.headers?.get !== 'function' || response.redirected === true
        || (status >= 300 && status <= 399)
        || (typeof response.url === 'string' && response.url !== '' && response.url !== url)) {
        fail('pairing_unavailable');
      }
      const ok = isTwoHundred(status);
      if (mediaType(response.headers) !== 'application/json') fail(ok ? 'pairing_unavailable' : pairingStatusCode(status));
      const json = await readLimitedJson(response, { signal: controller.signal, abort: abortCall, ok, status });
      if (!ok) {
        const code = isPlainObject(json) ? json.code : undefined;
        fail(isPairingErrorCode(code) ? code : pairingStatusCode(status));
      }
      if (controller.signal.aborted) throw abortedError();
      return readPairingReply(json, { operation, origin, id, owner });
    } catch (error) {
      if (controller.signal.aborted && !(error instanceof PairingError)) throw abortedError();
      throw error;
    } finally {
      clock.clearTimeout(timer);
      clientSignal?.removeEventListener('abort', abortCall);
      controller.abort();
      const stream = response?.body;
      if (stream && typeof stream.cancel === 'function' && !stream.locked && response.bodyUsed !== true) {
        stream.cancel().catch(() => {});
      }
    }
  }

  // Every operation, its own argument checks included, fails only with a
  // PairingError whose message is the table text of its code.
  async function run(steps) {
    try {
      return await steps();
    } catch (error) {
      throw finalError(error);
    }
  }

  const sessionPath = (id, action = '') => `sessions/${require32(id)}${action ? `/${action}` : ''}`;
  const given = (token) => token !== undefined && token !== null;

  return Object.freeze({
    serverUrl: origin,

    capabilities() {
      return run(() => request({ path: 'capabilities', operation: 'capabilities' }));
    },

    create(offer, joinAuthHash, token) {
      return run(() => {
        const id = isPlainObject(offer) ? offer.id : undefined;
        const copy = checkOffer(offer, { origin, id, expiresAt: isPlainObject(offer) ? offer.expiresAt : undefined });
        require32(id);
        require32(joinAuthHash);
        return request({
          path: 'sessions', body: { id, offer: copy, joinAuthHash }, token, operation: 'create', id, owner: true,
        });
      });
    },

    status(id, token) {
      return run(() => request({ path: sessionPath(id), token, operation: 'status', id, owner: given(token) }));
    },

    join(id, join, receiverToken, joinAuth) {
      return run(() => {
        const path = sessionPath(id, 'join');
        const copy = checkJoin(join, { id });
        require32(receiverToken);
        require32(joinAuth);
        return request({ path, body: { join: copy, receiverToken, joinAuth }, operation: 'join', id });
      });
    },

    approve(id, joinMac, envelope, token) {
      return run(() => {
        const path = sessionPath(id, 'approve');
        require32(joinMac);
        const copy = checkEnvelope(envelope);
        return request({ path, body: { joinMac, envelope: copy }, token, operation: 'approve', id, owner: true });
      });
    },

    receive(id, receiverToken) {
      return run(() => {
        const path = sessionPath(id, 'receive');
        require32(receiverToken);
        return request({ path, body: { receiverToken }, operation: 'receive', id });
      });
    },

    ack(id, receiverToken) {
      return run(() => {
        const path = sessionPath(id, 'ack');
        require32(receiverToken);
        return request({ path, body: { receiverToken }, operation: 'ack', id });
      });
    },

    cancel(id, { token, receiverToken } = {}) {
      return run(() => {
        const path = sessionPath(id, 'cancel');
        const body = {};
        if (given(receiverToken)) body.receiverToken = require32(receiverToken);
        return request({ path, body, token, operation: 'cancel', id, owner: given(token) });
      });
    },
  });
}
