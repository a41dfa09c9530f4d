// Pairing sessions of the fake sync server: the /api/pairing/ routes, the
// session statuses and their moves, expiry on the server's clock, and the
// join-authorisation hash check. The server only relays records; it checks
// their shape, never their MACs (it has no secret).
import { createHash } from 'node:crypto';

import { HttpError, isPlainObject, isSafeInt } from './http-util.mjs';

export const PAIRING_TTL_MS = 600000;
export const PAIRING_MAX_BODY = 24576;
const FINAL = new Set(['consumed', 'cancelled']);

// Sessions live beside the note state for the life of the server.
const sessionsByState = new WeakMap();

export function pairingSessions(state) {
  let sessions = sessionsByState.get(state);
  if (!sessions) {
    sessions = new Map();
    sessionsByState.set(state, sessions);
  }
  return sessions;
}

const invalid = (message) => new HttpError(400, 'pairing_invalid', message);

function isBase64Url32(text) {
  return typeof text === 'string' && /^[A-Za-z0-9_-]{43}$/.test(text)
    && Buffer.from(text, 'base64url').toString('base64url') === text;
}

function sha256Base64Url(text) {
  return createHash('sha256').update(Buffer.from(text, 'base64url')).digest('base64url');
}

// "owner" with a valid bearer token, "anonymous" without one; a wrong token is refused.
function caller(headers, token) {
  const header = headers.authorization;
  if (header === undefined) return 'anonymous';
  if (token ? header === `Bearer ${token}` : /^Bearer \S+$/.test(header)) return 'owner';
  throw new HttpError(401, 'pairing_unauthorized', 'Invalid server token');
}

function requireOwner(headers, token) {
  if (caller(headers, token) !== 'owner') throw new HttpError(401, 'pairing_unauthorized', 'The owner token is required');
}

function liveSession(state, id, now) {
  const session = pairingSessions(state).get(id);
  if (!session) throw new HttpError(404, 'pairing_not_found', 'No such pairing session');
  if (now() >= session.expiresAt) throw new HttpError(410, 'pairing_expired', 'The pairing session has expired');
  return session;
}

function requireReceiver(session, receiverToken) {
  if (session.receiverToken === null || receiverToken !== session.receiverToken) {
    throw new HttpError(403, 'pairing_unauthorized', 'Wrong receiver token');
  }
}

function conflict(message) {
  return new HttpError(409, 'pairing_conflict', message);
}

function sessionView(session, { offer = false, join = false, envelope = false } = {}) {
  const view = { protocolVersion: 1, id: session.id, status: session.status, expiresAt: session.expiresAt };
  if (offer && !FINAL.has(session.status)) view.offer = session.offer;
  if (join && (session.status === 'joined' || session.status === 'approved')) view.join = session.join;
  if (envelope && session.status === 'approved') view.envelope = session.envelope;
  return view;
}

const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function capabilities({ knobs, now }) {
  // Not set: offered; null: a server without pairing paths.
  const pairing = knobs.pairing === undefined ? true : knobs.pairing;
  if (pairing === null) throw new HttpError(404, 'not_found', 'Not found');
  return { protocolVersion: 1, pairing, ttlMs: PAIRING_TTL_MS, serverTime: now() };
}

function create({ state, json, headers, token, now }) {
  requireOwner(headers, token);
  const { id, offer, joinAuthHash } = isPlainObject(json) ? json : {};
  if (!isBase64Url32(id) || !isBase64Url32(joinAuthHash) || !isPlainObject(offer) || offer.id !== id
    || offer.protocolVersion !== 1 || !isSafeInt(offer.createdAt) || !isSafeInt(offer.expiresAt)
    || offer.expiresAt - offer.createdAt !== PAIRING_TTL_MS || offer.createdAt > now() + 60000) {
    throw invalid('Malformed pairing offer');
  }
  if (offer.expiresAt <= now()) throw new HttpError(410, 'pairing_expired', 'The offer has expired');
  const sessions = pairingSessions(state);
  if (sessions.has(id)) throw conflict('A session with this id exists');
  const session = {
    id,
    offer,
    joinAuthHash,
    status: 'waiting',
    expiresAt: offer.expiresAt,
    join: null,
    receiverToken: null,
    envelope: null,
  };
  sessions.set(id, session);
  return sessionView(session);
}

function status({ state, match, headers, token, now }) {
  const session = liveSession(state, match[1], now);
  const owner = caller(headers, token) === 'owner';
  return sessionView(session, { offer: true, join: owner });
}

function join({ state, match, json, now }) {
  const session = liveSession(state, match[1], now);
  const { join: record, receiverToken, joinAuth } = isPlainObject(json) ? json : {};
  if (!isPlainObject(record) || record.id !== session.id || !isBase64Url32(receiverToken) || !isBase64Url32(joinAuth)) {
    throw invalid('Malformed join');
  }
  if (sha256Base64Url(joinAuth) !== session.joinAuthHash) {
    throw new HttpError(403, 'pairing_unauthorized', 'The join authorisation does not match');
  }
  // A repeated join from the same receiver (a retry) is answered again.
  if (session.status === 'joined' && receiverToken === session.receiverToken && sameJson(record, session.join)) {
    return sessionView(session);
  }
  if (session.status !== 'waiting') throw conflict('The session is not waiting for a device');
  session.join = record;
  session.receiverToken = receiverToken;
  session.status = 'joined';
  return sessionView(session);
}

function approve({ state, match, json, headers, token, now }) {
  requireOwner(headers, token);
  const session = liveSession(state, match[1], now);
  const { joinMac, envelope } = isPlainObject(json) ? json : {};
  if (!isBase64Url32(joinMac) || !isPlainObject(envelope) || envelope.protocolVersion !== 1
    || typeof envelope.nonce !== 'string' || typeof envelope.ciphertext !== 'string') {
    throw invalid('Malformed approval');
  }
  if (session.status === 'approved' && joinMac === session.join.mac && sameJson(envelope, session.envelope)) {
    return sessionView(session);
  }
  if (session.status !== 'joined') throw conflict('No join waits for approval');
  if (joinMac !== session.join.mac) throw conflict('The approval names another join');
  session.envelope = envelope;
  session.status = 'approved';
  return sessionView(session);
}

function receiverBody(json) {
  const receiverToken = isPlainObject(json) ? json.receiverToken : undefined;
  if (!isBase64Url32(receiverToken)) throw invalid('Malformed receiver token');
  return receiverToken;
}

function receive({ state, match, json, now }) {
  const session = liveSession(state, match[1], now);
  requireReceiver(session, receiverBody(json));
  return sessionView(session, { envelope: true });
}

function ack({ state, match, json, now }) {
  const session = liveSession(state, match[1], now);
  requireReceiver(session, receiverBody(json));
  if (session.status === 'approved') session.status = 'consumed';
  if (session.status !== 'consumed') throw conflict('Nothing to acknowledge');
  return sessionView(session);
}

function cancel({ state, match, json, headers, token, now }) {
  const session = liveSession(state, match[1], now);
  if (caller(headers, token) !== 'owner') {
    if (!isPlainObject(json) || json.receiverToken === undefined) {
      throw new HttpError(401, 'pairing_unauthorized', 'The owner token or the receiver token is required');
    }
    requireReceiver(session, receiverBody(json));
  }
  if (session.status !== 'consumed') session.status = 'cancelled';
  return sessionView(session);
}

const matchesPath = (filter, pathname) => !filter || pathname.startsWith(filter);

// Test knobs: a raw reply instead of handling the request, or a patch of the
// next JSON reply (an object merged in, where null deletes a member, or a
// function of the reply).
function withKnobs(handler) {
  return (ctx) => {
    const pathname = ctx.match[0];
    const raw = ctx.knobs.pairingRawNext;
    if (raw && matchesPath(raw.path, pathname)) {
      ctx.knobs.pairingRawNext = null;
      return { status: raw.status ?? 200, raw: { headers: raw.headers ?? {}, body: raw.body ?? '' } };
    }
    let json = handler(ctx);
    const forge = ctx.knobs.pairingForgeNext;
    if (forge && matchesPath(forge.path, pathname)) {
      ctx.knobs.pairingForgeNext = null;
      if (typeof forge.patch === 'function') {
        json = forge.patch(structuredClone(json));
      } else {
        json = { ...json };
        for (const [key, value] of Object.entries(forge.patch ?? {})) {
          if (value === null) delete json[key];
          else json[key] = value;
        }
      }
    }
    return { status: 200, json };
  };
}

const SESSION = '([A-Za-z0-9_-]+)';

function route(method, path, handler) {
  return {
    method,
    path,
    body: method === 'POST' ? 'json' : 'none',
    maxBytes: () => (method === 'POST' ? PAIRING_MAX_BODY : 0),
    // The receiver has no access token: these routes authorise each call themselves.
    ownAuth: true,
    handle: withKnobs(handler),
  };
}

export const PAIRING_ROUTES = [
  route('GET', /^\/api\/pairing\/capabilities$/, capabilities),
  route('POST', /^\/api\/pairing\/sessions$/, create),
  route('GET', new RegExp(`^/api/pairing/sessions/${SESSION}$`), status),
  route('POST', new RegExp(`^/api/pairing/sessions/${SESSION}/join$`), join),
  route('POST', new RegExp(`^/api/pairing/sessions/${SESSION}/approve$`), approve),
  route('POST', new RegExp(`^/api/pairing/sessions/${SESSION}/receive$`), receive),
  route('POST', new RegExp(`^/api/pairing/sessions/${SESSION}/ack$`), ack),
  route('POST', new RegExp(`^/api/pairing/sessions/${SESSION}/cancel$`), cancel),
];
