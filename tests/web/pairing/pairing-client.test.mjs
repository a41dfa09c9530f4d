import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import {
  PAIRING_ERROR_TEXTS,
  PairingError,
  createPairingJoin,
  createPairingOffer,
  openPairingConfig,
  pairingId,
  pairingJoinAuth,
  pairingJoinAuthHash,
  parsePairingCode,
  sealPairingConfig,
  verifyPairingJoin,
} from '../../../web/pairing/pairing-protocol.js';
import {
  PairingClient,
  pairingStatusCode,
  readPairingReply,
} from '../../../web/pairing/pairing-client.js';
import { FakeClock, settle } from '../notes/fake-clock.mjs';
import { trustingFetch } from './tls-fetch.mjs';

const TOKEN = 'owner-access-token-0123456789abcdef';
const KEY = `ovk1.${Buffer.alloc(32, 3).toString('base64url')}`;
const OTHER_ID = Buffer.alloc(32, 1).toString('base64url');
const RECEIVER_TOKEN = Buffer.alloc(32, 2).toString('base64url');

let server;
let tlsFetch;
let skew = 0;

before(async () => {
  server = await startFakeServer({ tls: true, token: TOKEN, now: () => Date.now() + skew });
  tlsFetch = await trustingFetch(server.cert);
});

after(async () => {
  tlsFetch.close();
  await server.close();
});

beforeEach(() => {
  skew = 0;
  Object.assign(server.knobs, {
    pairing: true, pairingRawNext: null, pairingForgeNext: null, failNext: null, stallMs: 0, stallPath: null, dropReplyNext: false,
  });
  server.log.length = 0;
});

const client = (options = {}) => PairingClient({ serverUrl: server.url, fetchImpl: tlsFetch, ...options });

function isPairingError(code) {
  return (error) => {
    assert.ok(error instanceof PairingError, `expected PairingError, got ${error?.name}: ${error?.message}`);
    assert.equal(error.code, code);
    assert.equal(error.message, PAIRING_ERROR_TEXTS[code]);
    return true;
  };
}

async function ownerSession() {
  const api = client();
  const caps = await api.capabilities();
  const owner = await createPairingOffer({ serverUrl: server.url, deviceName: 'Mac', now: caps.serverTime });
  const created = await api.create(owner.offer, await pairingJoinAuthHash(owner.secret), TOKEN);
  return { api, owner, id: owner.offer.id, created };
}

async function joinedSession() {
  const session = await ownerSession();
  const receiverApi = client();
  const secret = parsePairingCode(session.owner.code);
  const offerView = await receiverApi.status(await pairingId(secret));
  const receiver = await createPairingJoin({
    code: session.owner.code, offer: offerView.offer, deviceName: 'Phone', serverUrl: server.url, now: Date.now() + skew,
  });
  const joined = await receiverApi.join(session.id, receiver.join, receiver.receiverToken, await pairingJoinAuth(secret));
  return { ...session, receiverApi, receiver, secret, offerView, joined };
}

async function approvedSession() {
  const session = await joinedSession();
  const view = await session.api.status(session.id, TOKEN);
  const envelope = await sealPairingConfig(session.owner, view.join, { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY });
  const approved = await session.api.approve(session.id, view.join.mac, envelope, TOKEN);
  return { ...session, envelope, approved };
}

const pairingRequests = () => server.log.filter((entry) => entry.path.startsWith('/api/pairing/'));

// ---------------------------------------------------------------- a session

describe('a pairing session through the fake server over TLS', () => {
  test('create, join, approve, receive and acknowledge, with the statuses each side sees', async () => {
    const { api, owner, id, created, receiverApi, receiver, offerView, joined } = await joinedSession();
    assert.deepEqual(created, { protocolVersion: 1, id, status: 'waiting', expiresAt: owner.offer.expiresAt });
    assert.deepEqual(offerView, { protocolVersion: 1, id, status: 'waiting', expiresAt: owner.offer.expiresAt, offer: owner.offer });
    assert.equal(joined.status, 'joined');

    const ownerView = await api.status(id, TOKEN);
    assert.equal(ownerView.status, 'joined');
    assert.deepEqual(ownerView.join, receiver.join);
    assert.deepEqual(Object.keys(ownerView), ['protocolVersion', 'id', 'status', 'expiresAt', 'offer', 'join']);
    await verifyPairingJoin(owner, ownerView.join, { now: Date.now() });
    const receiverView = await receiverApi.status(id);
    assert.equal(receiverView.join, undefined);
    assert.equal((await receiverApi.receive(id, receiver.receiverToken)).envelope, undefined);

    const config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
    const envelope = await sealPairingConfig(owner, ownerView.join, config);
    assert.equal((await api.approve(id, ownerView.join.mac, envelope, TOKEN)).status, 'approved');
    // A repeated approval with the same envelope is answered again.
    assert.equal((await api.approve(id, ownerView.join.mac, envelope, TOKEN)).status, 'approved');
    const received = await receiverApi.receive(id, receiver.receiverToken);
    assert.equal(received.status, 'approved');
    assert.deepEqual(received.envelope, envelope);
    assert.deepEqual(await openPairingConfig(receiver, received.envelope), config);
    assert.equal((await receiverApi.ack(id, receiver.receiverToken)).status, 'consumed');
    assert.equal((await receiverApi.ack(id, receiver.receiverToken)).status, 'consumed');

    const finalView = await api.status(id, TOKEN);
    assert.deepEqual(finalView, { protocolVersion: 1, id, status: 'consumed', expiresAt: owner.offer.expiresAt });
    assert.equal((await api.cancel(id, { token: TOKEN })).status, 'consumed');
  });

  test('requests carry the documented methods, headers and bodies', async () => {
    const { id, receiver } = await joinedSession();
    const [caps, create, status, join] = pairingRequests();
    assert.deepEqual([caps.method, caps.path], ['GET', '/api/pairing/capabilities']);
    assert.equal(caps.headers.accept, 'application/json');
    assert.equal(caps.headers['content-type'], undefined);
    assert.equal(caps.headers.authorization, undefined);
    assert.deepEqual([create.method, create.path], ['POST', '/api/pairing/sessions']);
    assert.equal(create.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(create.headers['content-type'], 'application/json');
    assert.deepEqual(Object.keys(create.json), ['id', 'offer', 'joinAuthHash']);
    assert.equal(create.json.id, id);
    assert.deepEqual([status.method, status.path, status.headers.authorization], ['GET', `/api/pairing/sessions/${id}`, undefined]);
    assert.deepEqual([join.method, join.path, join.headers.authorization], ['POST', `/api/pairing/sessions/${id}/join`, undefined]);
    assert.deepEqual(Object.keys(join.json), ['join', 'receiverToken', 'joinAuth']);
    assert.equal(join.json.receiverToken, receiver.receiverToken);
    assert.doesNotMatch(create.text, /\s/);
    assert.ok(pairingRequests().every((entry) => entry.headers.cookie === undefined && entry.headers.referer === undefined));

    server.log.length = 0;
    const inits = [];
    const recording = (url, init) => {
      inits.push(init);
      return tlsFetch(url, init);
    };
    const api = client({ fetchImpl: recording });
    await api.cancel(id, { receiverToken: receiver.receiverToken });
    await api.cancel(id, { token: TOKEN });
    const [byReceiver, byOwner] = pairingRequests();
    assert.deepEqual(byReceiver.json, { receiverToken: receiver.receiverToken });
    assert.equal(byReceiver.headers.authorization, undefined);
    assert.deepEqual(byOwner.json, {});
    assert.equal(byOwner.headers.authorization, `Bearer ${TOKEN}`);
    for (const init of inits) {
      assert.deepEqual([init.method, init.credentials, init.cache, init.redirect, init.referrerPolicy],
        ['POST', 'omit', 'no-store', 'error', 'no-referrer']);
      assert.ok(init.signal instanceof AbortSignal);
      assert.equal(init.signal.aborted, true, 'the call controller is aborted once the call ended');
    }
  });

  test('either side cancels; the other side then sees "cancelled"', async () => {
    const byOwner = await joinedSession();
    assert.equal((await byOwner.api.cancel(byOwner.id, { token: TOKEN })).status, 'cancelled');
    assert.equal((await byOwner.receiverApi.receive(byOwner.id, byOwner.receiver.receiverToken)).status, 'cancelled');
    assert.deepEqual(Object.keys(await byOwner.receiverApi.status(byOwner.id)), ['protocolVersion', 'id', 'status', 'expiresAt']);

    const byReceiver = await joinedSession();
    const view = await byReceiver.receiverApi.cancel(byReceiver.id, { receiverToken: byReceiver.receiver.receiverToken });
    assert.equal(view.status, 'cancelled');
    assert.equal((await byReceiver.api.status(byReceiver.id, TOKEN)).status, 'cancelled');
  });

  test('the server refuses wrong moves with the table codes', async () => {
    const cases = [
      ['an unknown session', async () => client().status(OTHER_ID), 'pairing_not_found'],
      ['a create with a wrong owner token', async () => {
        const owner = await createPairingOffer({ serverUrl: server.url, deviceName: 'Mac', now: Date.now() });
        return client().create(owner.offer, await pairingJoinAuthHash(owner.secret), `${TOKEN}x`);
      }, 'pairing_unauthorized'],
      ['a create of an existing session', async () => {
        const { api, owner } = await ownerSession();
        return api.create(owner.offer, await pairingJoinAuthHash(owner.secret), TOKEN);
      }, 'pairing_conflict'],
      ['a join with a wrong joinAuth', async () => {
        const { owner, id } = await ownerSession();
        const offerView = await client().status(id);
        const receiver = await createPairingJoin({ code: owner.code, offer: offerView.offer, deviceName: 'P', serverUrl: server.url });
        return client().join(id, receiver.join, receiver.receiverToken, OTHER_ID);
      }, 'pairing_unauthorized'],
      ['a second device joining', async () => {
        const { owner, id, offerView, secret } = await joinedSession();
        const second = await createPairingJoin({ code: owner.code, offer: offerView.offer, deviceName: 'Q', serverUrl: server.url });
        return client().join(id, second.join, second.receiverToken, await pairingJoinAuth(secret));
      }, 'pairing_conflict'],
      ['an approval naming another join', async () => {
        const { api, owner, id, receiver } = await joinedSession();
        const envelope = await sealPairingConfig(owner, receiver.join, { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY });
        return api.approve(id, OTHER_ID, envelope, TOKEN);
      }, 'pairing_conflict'],
      ['an approval without the owner token', async () => {
        const { owner, id, receiver } = await joinedSession();
        const envelope = await sealPairingConfig(owner, receiver.join, { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY });
        return client().approve(id, receiver.join.mac, envelope);
      }, 'pairing_unauthorized'],
      ['a receive with another receiver token', async () => {
        const { id } = await approvedSession();
        return client().receive(id, RECEIVER_TOKEN);
      }, 'pairing_unauthorized'],
      ['an acknowledgement before approval', async () => {
        const { id, receiver } = await joinedSession();
        return client().ack(id, receiver.receiverToken);
      }, 'pairing_conflict'],
      ['a session past its expiry', async () => {
        const { id } = await ownerSession();
        skew = 600000;
        return client().status(id);
      }, 'pairing_expired'],
    ];
    for (const [name, run, code] of cases) {
      skew = 0;
      await assert.rejects(run(), isPairingError(code), name);
    }
  });

  test('capabilities report the server clock and whether pairing is offered', async () => {
    skew = 12345;
    const before = Date.now() + skew;
    const caps = await client().capabilities();
    assert.deepEqual(Object.keys(caps), ['protocolVersion', 'pairing', 'ttlMs', 'serverTime']);
    assert.equal(caps.pairing, true);
    assert.ok(caps.serverTime >= before && caps.serverTime <= Date.now() + skew);
    server.knobs.pairing = false;
    assert.equal((await client().capabilities()).pairing, false);
    server.knobs.pairing = null;
    await assert.rejects(client().capabilities(), isPairingError('pairing_unavailable'));
  });

  test('a certificate that the fetch does not trust is a network failure', async () => {
    await assert.rejects(PairingClient({ serverUrl: server.url }).capabilities(), isPairingError('pairing_network'));
  });
});

// ---------------------------------------------------------------- error replies and transport

describe('error replies and transport', () => {
  test('error statuses and codes', async () => {
    const cases = [
      [{ status: 404, code: 'pairing_not_found' }, 'pairing_not_found'],
      [{ status: 404, code: 'no_such_thing' }, 'pairing_unavailable'],
      [{ status: 409, code: 'pairing_conflict' }, 'pairing_conflict'],
      [{ status: 400, code: 'pairing_existing_config' }, 'pairing_existing_config'],
      [{ status: 500 }, 'pairing_invalid'],
      [{ status: 500, code: 'constructor' }, 'pairing_invalid'],
      [{ status: 410, html: true }, 'pairing_expired'],
      [{ status: 429 }, 'pairing_rate_limited'],
      [{ status: 401 }, 'pairing_unauthorized'],
      [{ status: 403, html: true }, 'pairing_unauthorized'],
      [{ status: 503, html: true }, 'pairing_unavailable'],
      [{ status: 502, html: true }, 'pairing_invalid'],
      [{ status: 200, html: true }, 'pairing_unavailable'],
    ];
    for (const [fail, code] of cases) {
      server.knobs.failNext = { ...fail, path: '/api/pairing/' };
      await assert.rejects(client().capabilities(), isPairingError(code), JSON.stringify(fail));
    }
  });

  test('raw replies: media type, length limits and body decoding', async () => {
    const body = JSON.stringify({ protocolVersion: 1, pairing: true, ttlMs: 600000, serverTime: 7 });
    const json = { 'Content-Type': 'application/json' };
    const padTo = (size) => body + ' '.repeat(size - body.length);
    const cases = [
      ['charset and case of the media type do not matter', { headers: { 'Content-Type': ' Application/JSON ; charset=utf-8' }, body }, null],
      ['a body of exactly 24576 bytes', { headers: json, body: padTo(24576) }, null],
      ['a streamed body of 24577 bytes', { headers: json, body: padTo(24577) }, 'pairing_invalid'],
      ['a declared length of 24577', { headers: { ...json, 'Content-Length': '24577' }, body: padTo(24577) }, 'pairing_invalid'],
      ['a declared length with a leading zero', { headers: { ...json, 'Content-Length': `0${body.length}` }, body }, 'pairing_invalid'],
      ['text/html with status 200', { headers: { 'Content-Type': 'text/html' }, body }, 'pairing_unavailable'],
      ['no media type', { headers: {}, body }, 'pairing_unavailable'],
      ['text/html with status 404', { status: 404, headers: { 'Content-Type': 'text/html' }, body }, 'pairing_unavailable'],
      ['text/html with status 500', { status: 500, headers: { 'Content-Type': 'text/html' }, body }, 'pairing_invalid'],
      ['JSON that does not parse', { headers: json, body: '{"protocolVersion":1,' }, 'pairing_unavailable'],
      ['JSON that does not parse, status 410', { status: 410, headers: json, body: 'gone' }, 'pairing_expired'],
      ['bytes that are not UTF-8', { headers: json, body: Buffer.from([0x22, 0xff, 0x22]) }, 'pairing_unavailable'],
      ['a JSON array', { headers: json, body: '[1]' }, 'pairing_unavailable'],
      ['a 300 answer', { status: 300, headers: json, body }, 'pairing_unavailable'],
      ['a 304 answer', { status: 304, headers: json }, 'pairing_unavailable'],
    ];
    for (const [name, raw, code] of cases) {
      server.knobs.pairingRawNext = raw;
      if (code === null) {
        assert.equal((await client().capabilities()).serverTime, 7, name);
      } else {
        await assert.rejects(client().capabilities(), isPairingError(code), name);
      }
    }
  });

  test('redirects are never followed', async () => {
    const redirect = { status: 302, headers: { Location: `${server.url}/api/pairing/capabilities` } };
    // A fetch that honours redirect "error" fails the call itself.
    server.knobs.pairingRawNext = redirect;
    await assert.rejects(client().capabilities(), isPairingError('pairing_network'));
    // A fetch that follows anyway is caught by the redirected answer.
    server.knobs.pairingRawNext = redirect;
    const following = (url, init) => tlsFetch(url, { ...init, redirect: 'follow' });
    await assert.rejects(client({ fetchImpl: following }).capabilities(), isPairingError('pairing_unavailable'));
    assert.equal(pairingRequests().length, 3);
    // An answer for another address than the one asked for.
    const elsewhere = (url, init) => tlsFetch(url.replace('/capabilities', '/sessions/x'), init);
    await assert.rejects(client({ fetchImpl: elsewhere }).capabilities(), isPairingError('pairing_unavailable'));
  });

  test('a connection cut before the answer is a network failure', async () => {
    server.knobs.dropReplyNext = { path: '/api/pairing/' };
    await assert.rejects(client().capabilities(), isPairingError('pairing_network'));
  });

  test('status codes map to table codes', () => {
    const cases = [[410, 'pairing_expired'], [429, 'pairing_rate_limited'], [401, 'pairing_unauthorized'],
      [403, 'pairing_unauthorized'], [404, 'pairing_unavailable'], [503, 'pairing_unavailable'], [400, 'pairing_invalid'],
      [409, 'pairing_invalid'], [500, 'pairing_invalid'], [200, 'pairing_invalid']];
    for (const [status, code] of cases) assert.equal(pairingStatusCode(status), code, String(status));
  });
});

// ---------------------------------------------------------------- time limit and abort

describe('time limit and abort', () => {
  test('a call without an answer fails with pairing_network after 12000 ms', async () => {
    server.knobs.stallMs = Infinity;
    server.knobs.stallPath = '/api/pairing/capabilities';
    const clock = new FakeClock();
    let outcome = null;
    const call = client({ clock }).capabilities().then(() => { outcome = 'answered'; }, (error) => { outcome = error; });
    await settle(() => server.log.some((entry) => entry.outcome === 'stalled'));
    assert.deepEqual(clock.pendingDelays(), [12000]);
    clock.advance(11999);
    for (let i = 0; i < 50; i += 1) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(outcome, null);
    clock.advance(1);
    await call;
    assert.ok(isPairingError('pairing_network')(outcome));
    assert.deepEqual(clock.pendingDelays(), []);
  });

  test('aborting the client signal ends a running call and refuses later ones', async () => {
    server.knobs.stallMs = Infinity;
    server.knobs.stallPath = '/api/pairing/sessions/';
    const controller = new AbortController();
    const api = client({ signal: controller.signal });
    const call = api.status(OTHER_ID);
    await settle(() => server.log.some((entry) => entry.outcome === 'stalled'));
    controller.abort();
    await assert.rejects(call, isPairingError('pairing_cancelled'));
    const count = server.log.length;
    await assert.rejects(api.capabilities(), isPairingError('pairing_cancelled'));
    await assert.rejects(api.receive('bad id', RECEIVER_TOKEN), isPairingError('pairing_cancelled'));
    assert.equal(server.log.length, count);
  });
});

// ---------------------------------------------------------------- checks before sending

describe('argument checks before anything is sent', () => {
  test('construction refuses bad addresses, fetch functions and signals at once', () => {
    assert.throws(() => PairingClient({ serverUrl: 'http://127.0.0.1:1', fetchImpl: tlsFetch }), isPairingErrorCode('pairing_invalid'));
    assert.throws(() => PairingClient({ serverUrl: `${server.url}/api`, fetchImpl: tlsFetch }), isPairingErrorCode('pairing_invalid'));
    assert.throws(() => client({ fetchImpl: 'fetch' }), isPairingError('pairing_invalid'));
    assert.throws(() => client({ signal: { aborted: false } }), isPairingError('pairing_invalid'));
    assert.equal(client({ serverUrl: `${server.url}/` }).serverUrl, server.url);
  });

  test('bad ids, tokens and records fail with pairing_invalid without a request', async () => {
    const { api, owner, id, receiver, secret } = await joinedSession();
    const envelope = await sealPairingConfig(owner, receiver.join, { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY });
    const joinAuth = await pairingJoinAuth(secret);
    const otherServer = await createPairingOffer({ serverUrl: 'https://other.example.com', deviceName: 'Mac', now: Date.now() });
    server.log.length = 0;
    const cases = [
      ['a token of 31 characters', () => api.status(id, 'x'.repeat(31)), 'pairing_invalid'],
      ['a token with a space', () => api.status(id, `${TOKEN} x`), 'pairing_invalid'],
      ['a token of 513 characters', () => api.approve(id, receiver.join.mac, envelope, 'x'.repeat(513)), 'pairing_invalid'],
      ['a session id of 42 characters', () => api.status(id.slice(1)), 'pairing_invalid'],
      ['a session id with a path', () => api.status(`${id.slice(0, 40)}/..`), 'pairing_invalid'],
      ['a receiver token with spare bits', () => api.receive(id, `${RECEIVER_TOKEN.slice(0, -1)}B`), 'pairing_invalid'],
      ['a short joinAuth', () => api.join(id, receiver.join, receiver.receiverToken, joinAuth.slice(1)), 'pairing_invalid'],
      ['a join with an extra member', () => api.join(id, { ...receiver.join, x: 1 }, receiver.receiverToken, joinAuth), 'pairing_invalid'],
      ['a join for another session', () => api.join(OTHER_ID, receiver.join, receiver.receiverToken, joinAuth), 'pairing_invalid'],
      ['a bad joinMac', () => api.approve(id, 'mac', envelope, TOKEN), 'pairing_invalid'],
      ['an envelope with a short nonce', () => api.approve(id, receiver.join.mac, { ...envelope, nonce: 'AAAA' }, TOKEN), 'pairing_invalid'],
      ['an offer for another server', async () => api.create(otherServer.offer, await pairingJoinAuthHash(otherServer.secret), TOKEN),
        'pairing_server_mismatch'],
      ['an offer with a wrong expiry', () => api.create({ ...owner.offer, expiresAt: owner.offer.expiresAt + 1 }, OTHER_ID, TOKEN),
        'pairing_invalid'],
      ['a bad joinAuthHash', () => api.create(owner.offer, 'hash', TOKEN), 'pairing_invalid'],
      ['a cancel with a bad receiver token', () => api.cancel(id, { receiverToken: 'x' }), 'pairing_invalid'],
    ];
    for (const [name, run, code] of cases) {
      await assert.rejects(run(), isPairingError(code), name);
    }
    assert.equal(server.log.length, 0);
  });
});

function isPairingErrorCode(code) {
  return (error) => error instanceof PairingError && error.code === code;
}

// ---------------------------------------------------------------- reply checks

describe('reply checks', () => {
  test('forged replies from the server are refused', async () => {
    const cases = [
      ['a capabilities TTL other than 600000', 'capabilities', { ttlMs: 599999 }, 'pairing_unavailable'],
      ['a capabilities reply without a clock', 'capabilities', { serverTime: null }, 'pairing_unavailable'],
      ['protocol version 2', 'capabilities', { protocolVersion: 2 }, 'pairing_unavailable'],
      ['another session id', 'receiverStatus', { id: OTHER_ID }, 'pairing_invalid'],
      ['a waiting status without an offer', 'receiverStatus', { status: 'waiting', offer: null }, 'pairing_invalid'],
      ['an unknown status', 'receiverStatus', { status: 'pending' }, 'pairing_invalid'],
      ['a join in the receiver status', 'receiverStatus', (view, s) => ({ ...view, status: 'joined', join: s.receiver.join }),
        'pairing_invalid'],
      ['a join in the owner status while waiting', 'ownerStatus', (view, s) => ({ ...view, status: 'waiting', join: s.receiver.join }),
        'pairing_invalid'],
      ['an envelope in a status reply', 'ownerStatus', (view) => ({ ...view, envelope: { protocolVersion: 1, nonce: 'A'.repeat(16), ciphertext: 'A'.repeat(22) } }),
        'pairing_invalid'],
      ['an acknowledgement that is not "consumed"', 'ack', { status: 'approved' }, 'pairing_invalid'],
      ['an offer naming another server', 'receiverStatus',
        (view) => ({ ...view, offer: { ...view.offer, serverUrl: 'https://other.example.com' } }), 'pairing_server_mismatch'],
    ];
    for (const [name, operation, patch, code] of cases) {
      const session = await approvedSession();
      const calls = {
        capabilities: ['/api/pairing/capabilities', () => client().capabilities()],
        receiverStatus: [`/api/pairing/sessions/${session.id}`, () => client().status(session.id)],
        ownerStatus: [`/api/pairing/sessions/${session.id}`, () => client().status(session.id, TOKEN)],
        ack: [`/api/pairing/sessions/${session.id}/ack`, () => client().ack(session.id, session.receiver.receiverToken)],
      };
      const [path, run] = calls[operation];
      server.knobs.pairingForgeNext = { path, patch: typeof patch === 'function' ? (view) => patch(view, session) : patch };
      await assert.rejects(run(), isPairingError(code), name);
      assert.equal(server.knobs.pairingForgeNext, null, `${name}: the forged reply was used`);
    }
  });

  describe('readPairingReply', () => {
    const ORIGIN = 'https://sync.example.com';
    let owner;
    let join;
    let envelope;
    before(async () => {
      owner = await createPairingOffer({ serverUrl: ORIGIN, deviceName: 'Mac', now: 1_000_000 });
      const receiver = await createPairingJoin({ code: owner.code, offer: owner.offer, deviceName: 'Phone', serverUrl: ORIGIN, now: 1_000_000 });
      join = receiver.join;
      envelope = await sealPairingConfig(owner, join, { serverUrl: ORIGIN, serverToken: TOKEN, vaultKey: KEY }, { now: 1_000_000 });
    });
    const view = (extra = {}) => ({ protocolVersion: 1, id: owner.offer.id, status: 'waiting', expiresAt: owner.offer.expiresAt, offer: owner.offer, ...extra });
    // As on the wire: a member set to undefined is absent.
    const wire = (reply) => (reply === null ? null : JSON.parse(JSON.stringify(reply)));
    const read = (reply, operation, owned = false) => readPairingReply(wire(reply), { operation, origin: ORIGIN, id: owner.offer.id, owner: owned });

    test('accepted replies are fresh copies without other members', () => {
      const reply = view({ status: 'joined', join: { ...join }, note: 'ignored' });
      const result = read(reply, 'status', true);
      assert.deepEqual(Object.keys(result), ['protocolVersion', 'id', 'status', 'expiresAt', 'offer', 'join']);
      assert.deepEqual(result.join, join);
      const direct = readPairingReply(reply, { operation: 'status', origin: ORIGIN, id: owner.offer.id, owner: true });
      assert.notEqual(direct.join, reply.join);
      assert.notEqual(direct.offer, reply.offer);
      assert.equal(direct.note, undefined);
      const received = read({ ...view({ status: 'approved', envelope }), offer: undefined }, 'receive');
      assert.deepEqual(received.envelope, envelope);
      assert.equal(read({ protocolVersion: 1, id: owner.offer.id, status: 'cancelled', expiresAt: 5 }, 'status').status, 'cancelled');
      assert.equal(read({ protocolVersion: 1, id: owner.offer.id, status: 'consumed', expiresAt: 5 }, 'cancel').status, 'consumed');
      // An old offer passes: expiry is judged by the dialog, not here.
      assert.equal(read(view(), 'join').offer.createdAt, 1_000_000);
    });

    test('refused replies', () => {
      const flipFirst = (text, value) => {
        const bytes = Buffer.from(text, 'base64url');
        bytes[0] = value;
        return bytes.toString('base64url');
      };
      const cases = [
        ['null', null, 'status', false, 'pairing_unavailable'],
        ['an array', [view()], 'status', false, 'pairing_unavailable'],
        ['no protocol version', { ...view(), protocolVersion: undefined }, 'status', false, 'pairing_unavailable'],
        ['capabilities with pairing as text', { protocolVersion: 1, pairing: 'yes', ttlMs: 600000, serverTime: 1 }, 'capabilities', false, 'pairing_unavailable'],
        ['capabilities with a negative clock', { protocolVersion: 1, pairing: true, ttlMs: 600000, serverTime: -1 }, 'capabilities', false, 'pairing_unavailable'],
        ['a negative expiry', view({ expiresAt: -1, offer: undefined, status: 'cancelled' }), 'status', false, 'pairing_invalid'],
        ['an offer expiry other than the reply expiry', view({ expiresAt: owner.offer.expiresAt + 1 }), 'status', false, 'pairing_invalid'],
        ['an offer public key not starting with 0x04', view({ offer: { ...owner.offer, publicKey: flipFirst(owner.offer.publicKey, 2) } }), 'status', false, 'pairing_invalid'],
        ['an offer with an extra member', view({ offer: { ...owner.offer, x: 1 } }), 'status', false, 'pairing_invalid'],
        ['an offer of null', view({ offer: null }), 'status', false, 'pairing_invalid'],
        ['a join with a control character in the name', view({ status: 'joined', join: { ...join, deviceName: 'a\u0007' } }), 'status', true, 'pairing_invalid'],
        ['a join reusing the offer nonce', view({ status: 'joined', join: { ...join, nonce: owner.offer.nonce } }), 'status', true, 'pairing_invalid'],
        ['a join with a 0x03 key', view({ status: 'joined', join: { ...join, publicKey: flipFirst(join.publicKey, 3) } }), 'status', true, 'pairing_invalid'],
        ['a join in a create reply', view({ status: 'joined', join }), 'create', true, 'pairing_invalid'],
        ['a join after consumption', view({ status: 'consumed', join, offer: undefined }), 'status', true, 'pairing_invalid'],
        ['an envelope while joined', view({ status: 'joined', envelope }), 'receive', false, 'pairing_invalid'],
        ['an approved receive without envelope', view({ status: 'approved' }), 'receive', false, 'pairing_invalid'],
        ['an envelope with an extra member', view({ status: 'approved', envelope: { ...envelope, x: 1 } }), 'receive', false, 'pairing_invalid'],
        ['a cancel reply while waiting', view(), 'cancel', false, 'pairing_invalid'],
        ['an ack reply while joined', view({ status: 'joined' }), 'ack', false, 'pairing_invalid'],
      ];
      for (const [name, reply, operation, owned, code] of cases) {
        assert.throws(() => read(reply, operation, owned), isPairingError(code), name);
      }
    });
  });
});
