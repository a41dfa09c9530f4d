import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import https from 'node:https';
import { spawn } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { startFakeServer } from '../fake-server/server.mjs';

const TOKEN = 'fake-token-123';
const AUTH = { Authorization: `Bearer ${TOKEN}` };
const CLI = fileURLToPath(new URL('../fake-server/cli.mjs', import.meta.url));

const newVaultId = () => `ovv1.${createHash('sha256').update(randomBytes(32)).digest().subarray(0, 18).toString('base64url')}`;
// The server treats envelopes as opaque texts; only the prefix matters to it.
const envelope = (text) => `ov1.${Buffer.from(text).toString('base64url')}`;

function op(noteId, baseRevision, text = 'body', extra = {}) {
  return {
    opId: randomUUID(),
    noteId,
    baseRevision,
    body: envelope(text),
    createdAt: 1000,
    updatedAt: 2000,
    deletedAt: null,
    pinned: false,
    ...extra,
  };
}

async function start(t, options = {}) {
  const server = await startFakeServer({ token: TOKEN, ...options });
  t.after(() => server.close());
  return server;
}

// One request on its own connection; resolves with status, headers and body.
function request(server, { method = 'GET', path, headers = {}, body, ca } = {}) {
  return new Promise((resolve, reject) => {
    const url = new URL(path, server.url);
    const transport = url.protocol === 'https:' ? https : http;
    const req = transport.request(url, { method, headers, ca, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const bytes = Buffer.concat(chunks);
        const text = bytes.toString('utf8');
        const isJson = (res.headers['content-type'] ?? '').startsWith('application/json');
        resolve({ status: res.statusCode, headers: res.headers, bytes, text, json: isJson ? JSON.parse(text) : undefined });
      });
    });
    req.on('error', reject);
    if (body === undefined) req.end();
    else req.end(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body));
  });
}

function postSync(server, { vaultId, deviceId = 'device-a', cursor = 0, operations = [] }, headers = {}) {
  return request(server, {
    method: 'POST',
    path: '/api/sync',
    headers: { ...AUTH, 'Content-Type': 'application/json', ...headers },
    body: { protocolVersion: 1, vaultId, deviceId, cursor, operations },
  });
}

function purgeItem(note, extra = {}) {
  return {
    id: note.id,
    opId: randomUUID(),
    expectedRevision: note.revision,
    expectedDeletedAt: note.deletedAt,
    emptyBody: envelope(''),
    purgeProof: `ovp1.${randomBytes(40).toString('base64url')}`,
    ...extra,
  };
}

function postPurge(server, { vaultId, deviceId = 'device-a', notes, confirmDelete = true }) {
  return request(server, {
    method: 'POST',
    path: '/api/notes/purge',
    headers: { ...AUTH, 'Content-Type': 'application/json' },
    body: { protocolVersion: 1, vaultId, deviceId, requestId: randomUUID(), confirmDelete, notes },
  });
}

// A synced note in the trash, ready for permanent deletion.
async function trashedNote(server, vaultId, noteId) {
  const created = await postSync(server, { vaultId, operations: [op(noteId, 0, 'text')] });
  assert.equal(created.status, 200);
  const deleted = await postSync(server, { vaultId, operations: [op(noteId, 1, 'text', { deletedAt: 5000 })] });
  assert.equal(deleted.status, 200);
  return server.state.getNote(vaultId, noteId);
}

async function waitFor(predicate) {
  while (!predicate()) await new Promise((resolve) => setImmediate(resolve));
}

describe('sync: revisions, cursor and changes', () => {
  test('each accepted operation gives the note its next revision and advances the vault cursor', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    const first = op('note-1', 0, 'one');
    const a = await postSync(server, { vaultId, operations: [first] });
    assert.equal(a.status, 200);
    assert.deepEqual(a.json.acceptedOpIds, [first.opId]);
    assert.deepEqual(a.json.conflicts, []);
    assert.equal(a.json.hasMore, false);
    assert.equal(a.json.changes.length, 1);
    const echo = a.json.changes[0];
    assert.deepEqual(Object.keys(echo), ['id', 'body', 'createdAt', 'updatedAt', 'deletedAt', 'pinned', 'revision', 'deviceId', 'opId']);
    assert.deepEqual(echo, {
      id: 'note-1', body: first.body, createdAt: 1000, updatedAt: 2000, deletedAt: null, pinned: false,
      revision: 1, deviceId: 'device-a', opId: first.opId,
    });

    const second = op('note-1', 1, 'two', { pinned: true, updatedAt: 3000 });
    const b = await postSync(server, { vaultId, cursor: a.json.cursor, operations: [second] });
    assert.deepEqual(b.json.acceptedOpIds, [second.opId]);
    assert.equal(b.json.changes.length, 1);
    assert.equal(b.json.changes[0].revision, 2);
    assert.equal(b.json.changes[0].pinned, true);
    assert.ok(b.json.cursor > a.json.cursor);

    const idle = await postSync(server, { vaultId, cursor: b.json.cursor });
    assert.deepEqual(idle.json.changes, []);
    assert.equal(idle.json.cursor, b.json.cursor);
  });

  test('vaults keep separate notes, revisions and cursors', async (t) => {
    const server = await start(t);
    const [vaultA, vaultB] = [newVaultId(), newVaultId()];
    await postSync(server, { vaultId: vaultA, operations: [op('shared-id', 0, 'a1'), op('only-a', 0)] });
    await postSync(server, { vaultId: vaultA, operations: [op('shared-id', 1, 'a2')] });
    const b = await postSync(server, { vaultId: vaultB, operations: [op('shared-id', 0, 'b1')] });
    assert.equal(b.json.conflicts.length, 0);
    assert.deepEqual(b.json.changes.map((n) => [n.id, n.revision, n.body]), [['shared-id', 1, envelope('b1')]]);
    assert.equal(server.state.getNote(vaultA, 'shared-id').revision, 2);
    assert.deepEqual(server.state.notes(vaultA).map((n) => n.id), ['only-a', 'shared-id']);
  });

  test('changes after the cursor include other devices and the caller\'s own writes', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    const fromB = op('from-b', 0);
    const b = await postSync(server, { vaultId, deviceId: 'device-b', operations: [fromB] });
    const fromA = op('from-a', 0);
    const a = await postSync(server, { vaultId, deviceId: 'device-a', operations: [fromA] });
    assert.deepEqual(a.json.changes.map((n) => [n.id, n.deviceId, n.opId]), [
      ['from-b', 'device-b', fromB.opId],
      ['from-a', 'device-a', fromA.opId],
    ]);
    const later = await postSync(server, { vaultId, deviceId: 'device-b', cursor: b.json.cursor });
    assert.deepEqual(later.json.changes.map((n) => n.id), ['from-a']);
  });

  test('pages of pageSize changes, hasMore until the last page, each note once at its latest revision', async (t) => {
    const server = await start(t, { knobs: { pageSize: 2 } });
    const vaultId = newVaultId();
    await postSync(server, { vaultId, deviceId: 'writer', operations: ['n1', 'n2', 'n3', 'n4', 'n5'].map((id) => op(id, 0)) });
    await postSync(server, { vaultId, deviceId: 'writer', operations: [op('n2', 1, 'edited')] });

    const seen = [];
    const pages = [];
    let cursor = 0;
    for (let i = 0; i < 10; i += 1) {
      const reply = await postSync(server, { vaultId, deviceId: 'reader', cursor });
      pages.push([reply.json.changes.length, reply.json.hasMore]);
      seen.push(...reply.json.changes.map((n) => `${n.id}@${n.revision}`));
      assert.ok(reply.json.cursor >= cursor);
      cursor = reply.json.cursor;
      if (!reply.json.hasMore) break;
    }
    assert.deepEqual(pages, [[2, true], [2, true], [1, false]]);
    assert.deepEqual(seen, ['n1@1', 'n3@1', 'n4@1', 'n5@1', 'n2@2']);

    server.knobs.pageSize = 10;
    const all = await postSync(server, { vaultId, deviceId: 'reader' });
    assert.equal(all.json.changes.length, 5);
    assert.equal(all.json.hasMore, false);
  });
});

describe('sync: re-sent operations', () => {
  test('an accepted operation sent again is accepted again without a new revision or change', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    const sent = op('note', 0);
    const first = await postSync(server, { vaultId, operations: [sent] });
    const again = await postSync(server, { vaultId, cursor: first.json.cursor, operations: [sent] });
    assert.deepEqual(again.json.acceptedOpIds, [sent.opId]);
    assert.deepEqual(again.json.conflicts, []);
    assert.deepEqual(again.json.changes, []);
    assert.equal(again.json.cursor, first.json.cursor);
    assert.equal(server.state.getNote(vaultId, 'note').revision, 1);
  });

  test('a re-sent operation is still accepted after another device moved the note on', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    const sent = op('note', 0, 'mine');
    await postSync(server, { vaultId, operations: [sent] });
    const other = op('note', 1, 'theirs');
    await postSync(server, { vaultId, deviceId: 'device-b', operations: [other] });
    const again = await postSync(server, { vaultId, operations: [sent] });
    assert.deepEqual(again.json.acceptedOpIds, [sent.opId]);
    assert.deepEqual(again.json.conflicts, []);
    const stored = server.state.getNote(vaultId, 'note');
    assert.equal(stored.revision, 2);
    assert.equal(stored.opId, other.opId);
  });

  test('the same operation twice in one request is listed once', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    const sent = op('note', 0);
    const reply = await postSync(server, { vaultId, operations: [sent, sent] });
    assert.deepEqual(reply.json.acceptedOpIds, [sent.opId]);
    assert.equal(server.state.getNote(vaultId, 'note').revision, 1);
  });
});

describe('sync: conflicts', () => {
  const cases = [
    {
      name: 'stale base revision',
      seed: [{ body: envelope('v1') }, { body: envelope('v2') }],
      operation: () => op('note', 1, 'late edit'),
      serverRevision: 2,
    },
    {
      name: 'a second device creating the same note id',
      seed: [{ body: envelope('v1') }],
      operation: () => op('note', 0, 'also new'),
      serverRevision: 1,
    },
    {
      name: 'a base revision for a note the server does not have',
      seed: [],
      operation: () => op('note', 3, 'orphan'),
      serverRevision: null,
    },
    {
      name: 'any write to a purged note, even on its current revision',
      seed: [{ body: envelope(''), deletedAt: 10, purgedAt: 20, purgeProof: 'ovp1.proof' }],
      operation: () => op('note', 1, 'revive'),
      serverRevision: 1,
      purged: true,
    },
  ];
  for (const c of cases) {
    test(`refused: ${c.name}`, async (t) => {
      const server = await start(t);
      const vaultId = newVaultId();
      for (const note of c.seed) server.state.putNote(vaultId, { id: 'note', ...note });
      const before = server.state.getNote(vaultId, 'note');
      const sent = c.operation();
      const reply = await postSync(server, { vaultId, operations: [sent] });
      assert.equal(reply.status, 200);
      assert.deepEqual(reply.json.acceptedOpIds, []);
      assert.equal(reply.json.conflicts.length, 1);
      const [conflict] = reply.json.conflicts;
      assert.deepEqual(conflict.clientOperation, sent);
      if (c.serverRevision === null) {
        assert.equal('serverNote' in conflict, false);
      } else {
        assert.deepEqual(conflict.serverNote, before);
        assert.equal(conflict.serverNote.revision, c.serverRevision);
        assert.equal('purgedAt' in conflict.serverNote, Boolean(c.purged));
      }
      assert.deepEqual(server.state.getNote(vaultId, 'note'), before);
    });
  }

  test('a conflicted operation sent again on the server revision is accepted', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    server.state.putNote(vaultId, { id: 'note', body: envelope('v1') });
    server.state.putNote(vaultId, { id: 'note', body: envelope('v2') });
    const refused = op('note', 1);
    const first = await postSync(server, { vaultId, operations: [refused] });
    assert.equal(first.json.conflicts.length, 1);
    const rebased = { ...refused, opId: randomUUID(), baseRevision: 2 };
    const second = await postSync(server, { vaultId, operations: [refused, rebased] });
    assert.deepEqual(second.json.acceptedOpIds, [rebased.opId]);
    assert.deepEqual(second.json.conflicts.map((c) => c.clientOperation.opId), [refused.opId]);
    assert.equal(server.state.getNote(vaultId, 'note').revision, 3);
  });
});

describe('sync: request checks', () => {
  const head = (vaultId) => ({ protocolVersion: 1, vaultId, deviceId: 'device-a', cursor: 0, operations: [] });
  const cases = [
    { name: 'protocol version 2', body: (v) => ({ ...head(v), protocolVersion: 2 }), status: 400, code: 'unsupported_protocol' },
    { name: 'malformed vault id', body: (v) => ({ ...head(v), vaultId: 'ovv1.short' }), status: 400, code: 'invalid_vault_id' },
    { name: 'missing device id', body: (v) => ({ ...head(v), deviceId: '' }), status: 400, code: 'invalid_request' },
    { name: 'negative cursor', body: (v) => ({ ...head(v), cursor: -1 }), status: 400, code: 'invalid_cursor' },
    { name: 'text cursor', body: (v) => ({ ...head(v), cursor: '3' }), status: 400, code: 'invalid_cursor' },
    { name: 'operation without pinned', body: (v) => ({ ...head(v), operations: [op('n', 0, 'x', { pinned: undefined })] }), status: 400, code: 'invalid_operation' },
    { name: 'operation with a plain-text body', body: (v) => ({ ...head(v), operations: [op('n', 0, 'x', { body: 'hello' })] }), status: 400, code: 'invalid_operation' },
    { name: 'operation with a fractional base revision', body: (v) => ({ ...head(v), operations: [op('n', 0.5)] }), status: 400, code: 'invalid_operation' },
    { name: '501 operations', body: (v) => ({ ...head(v), operations: Array.from({ length: 501 }, (_, i) => op(`n${i}`, 0)) }), status: 400, code: 'too_many_operations' },
    { name: 'a wire body over 1,500,000 characters', body: (v) => ({ ...head(v), operations: [op('n', 0, 'x', { body: `ov1.${'a'.repeat(1_500_000)}` })] }), status: 413, code: 'payload_too_large' },
    { name: 'a JSON array', body: () => [], status: 400, code: 'invalid_request' },
    { name: 'text that is not JSON', body: () => '{"protocolVersion":', status: 400, code: 'invalid_json' },
  ];
  for (const c of cases) {
    test(`refuses ${c.name} and applies nothing`, async (t) => {
      const server = await start(t);
      const vaultId = newVaultId();
      const valid = op('untouched', 0);
      const body = c.body(vaultId);
      if (!Array.isArray(body) && typeof body === 'object') body.operations = [valid, ...body.operations];
      const reply = await request(server, { method: 'POST', path: '/api/sync', headers: { ...AUTH, 'Content-Type': 'application/json' }, body });
      assert.equal(reply.status, c.status);
      assert.equal(reply.json.code, c.code);
      assert.equal(typeof reply.json.error, 'string');
      assert.equal(server.state.getNote(vaultId, 'untouched'), null);
    });
  }

  test('a body over maxSyncBytes is refused with 413; up to it is read', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    const text = JSON.stringify({ protocolVersion: 1, vaultId, deviceId: 'd', cursor: 0, operations: [op('n', 0)] });
    server.knobs.maxSyncBytes = Buffer.byteLength(text);
    const exact = await request(server, { method: 'POST', path: '/api/sync', headers: AUTH, body: text });
    assert.equal(exact.status, 200);
    server.knobs.maxSyncBytes = Buffer.byteLength(text) - 1;
    const over = await request(server, { method: 'POST', path: '/api/sync', headers: AUTH, body: text.replace('"n"', '"m"') });
    assert.equal(over.status, 413);
    assert.equal(over.json.code, 'payload_too_large');
    assert.equal(server.state.getNote(vaultId, 'm'), null);
  });
});

describe('sync: vault key mismatch', () => {
  test('true refuses every sync with 409 vault_key_mismatch', async (t) => {
    const server = await start(t, { knobs: { vaultKeyMismatch: true } });
    const vaultId = newVaultId();
    const reply = await postSync(server, { vaultId, operations: [op('n', 0)] });
    assert.equal(reply.status, 409);
    assert.equal(reply.json.code, 'vault_key_mismatch');
    assert.ok(reply.json.error.length > 0);
    assert.equal(server.state.getNote(vaultId, 'n'), null);
    server.knobs.vaultKeyMismatch = false;
    assert.equal((await postSync(server, { vaultId })).status, 200);
  });

  test('a vault id accepts that vault only', async (t) => {
    const server = await start(t);
    const [bound, other] = [newVaultId(), newVaultId()];
    server.knobs.vaultKeyMismatch = bound;
    assert.equal((await postSync(server, { vaultId: bound })).status, 200);
    const refused = await postSync(server, { vaultId: other });
    assert.equal(refused.status, 409);
    assert.equal(refused.json.code, 'vault_key_mismatch');
  });
});

describe('authentication', () => {
  const vaultId = newVaultId();
  const attachmentId = randomUUID();
  const endpoints = [
    { name: 'sync', method: 'POST', path: '/api/sync', body: { protocolVersion: 1, vaultId, deviceId: 'd', cursor: 0, operations: [] }, ok: 200 },
    { name: 'capabilities', method: 'GET', path: '/api/notes/capabilities', ok: 200 },
    { name: 'purge', method: 'POST', path: '/api/notes/purge', body: { protocolVersion: 1, vaultId, deviceId: 'd', requestId: 'r', confirmDelete: true, notes: [] }, ok: 400 },
    { name: 'attachment download', method: 'GET', path: `/api/attachments/${attachmentId}`, headers: { 'X-Orvane-Vault': vaultId }, ok: 404 },
  ];
  const tokens = [
    { name: 'no Authorization header', headers: {}, status: 401 },
    { name: 'another token', headers: { Authorization: 'Bearer wrong' }, status: 401 },
    { name: 'the token without the Bearer scheme', headers: { Authorization: TOKEN }, status: 401 },
    { name: 'the configured token', headers: AUTH, status: 'ok' },
  ];
  for (const endpoint of endpoints) {
    test(`${endpoint.name}: only the configured bearer token gets through`, async (t) => {
      const server = await start(t);
      for (const token of tokens) {
        const reply = await request(server, {
          method: endpoint.method,
          path: endpoint.path,
          headers: { ...endpoint.headers, ...token.headers },
          body: endpoint.body,
        });
        const expected = token.status === 'ok' ? endpoint.ok : token.status;
        assert.equal(reply.status, expected, token.name);
        if (expected === 401) assert.equal(reply.json.code, 'unauthorized');
      }
    });
  }

  test('without a configured token no header is needed', async (t) => {
    const server = await start(t, { token: null });
    const reply = await request(server, { path: '/api/notes/capabilities' });
    assert.equal(reply.status, 200);
  });
});

describe('CORS', () => {
  const origins = [
    { origin: 'orvane://localhost', allowed: true },
    { origin: 'http://127.0.0.1', allowed: true },
    { origin: 'http://127.0.0.1:5173', allowed: true },
    { origin: 'http://localhost:5173', allowed: false },
    { origin: 'https://127.0.0.1:5173', allowed: false },
    { origin: 'http://127.0.0.1.example.com', allowed: false },
    { origin: 'orvane://localhost.evil', allowed: false },
  ];
  for (const { origin, allowed } of origins) {
    test(`${origin} is ${allowed ? 'allowed' : 'refused'}`, async (t) => {
      const server = await start(t);
      const preflight = await request(server, {
        method: 'OPTIONS',
        path: '/api/sync',
        headers: {
          Origin: origin,
          'Access-Control-Request-Method': 'POST',
          'Access-Control-Request-Headers': 'authorization,content-type',
        },
      });
      if (allowed) {
        assert.equal(preflight.status, 204);
        assert.equal(preflight.headers['access-control-allow-origin'], origin);
        const methods = preflight.headers['access-control-allow-methods'].split(/,\s*/);
        for (const m of ['GET', 'POST', 'PUT']) assert.ok(methods.includes(m), m);
        const allowedHeaders = preflight.headers['access-control-allow-headers'].toLowerCase().split(/,\s*/);
        for (const h of ['authorization', 'content-type', 'x-orvane-vault']) assert.ok(allowedHeaders.includes(h), h);
      } else {
        assert.equal(preflight.status, 403);
        assert.equal(preflight.headers['access-control-allow-origin'], undefined);
      }

      // Answers, errors included, carry the header only for allowed origins.
      const ok = await request(server, { path: '/api/notes/capabilities', headers: { ...AUTH, Origin: origin } });
      const refused = await request(server, { path: '/api/notes/capabilities', headers: { Origin: origin } });
      assert.equal(ok.status, 200);
      assert.equal(refused.status, 401);
      for (const reply of [ok, refused]) {
        assert.equal(reply.headers['access-control-allow-origin'], allowed ? origin : undefined);
      }
    });
  }

  test('a preflight asking for private-network access is granted for allowed origins', async (t) => {
    const server = await start(t);
    const reply = await request(server, {
      method: 'OPTIONS',
      path: '/api/attachments/x',
      headers: { Origin: 'http://127.0.0.1:8000', 'Access-Control-Request-Method': 'PUT', 'Access-Control-Request-Private-Network': 'true' },
    });
    assert.equal(reply.status, 204);
    assert.equal(reply.headers['access-control-allow-private-network'], 'true');
  });
});

describe('permanent deletion', () => {
  test('capabilities follow the knob; null means not offered', async (t) => {
    const server = await start(t);
    const reply = await request(server, { path: '/api/notes/capabilities', headers: AUTH });
    assert.deepEqual(reply.json, { protocolVersion: 1, permanentDelete: true, maxNotes: 8 });
    server.knobs.capabilities = { protocolVersion: 2, permanentDelete: true, maxNotes: 3 };
    assert.deepEqual((await request(server, { path: '/api/notes/capabilities', headers: AUTH })).json, server.knobs.capabilities);
    server.knobs.capabilities = null;
    assert.equal((await request(server, { path: '/api/notes/capabilities', headers: AUTH })).status, 404);
    const purge = await postPurge(server, { vaultId: newVaultId(), notes: [purgeItem({ id: 'n', revision: 1, deletedAt: 1 })] });
    assert.equal(purge.status, 404);
  });

  test('a purge answers one receipt per note that matches its item, and other devices get the tombstone', async (t) => {
    const server = await start(t, { now: () => 777_000 });
    const vaultId = newVaultId();
    const a = await trashedNote(server, vaultId, 'a');
    const b = await trashedNote(server, vaultId, 'b');
    const reader = await postSync(server, { vaultId, deviceId: 'reader' });
    const items = [purgeItem(b), purgeItem(a)];
    const reply = await postPurge(server, { vaultId, deviceId: 'purger', notes: items });
    assert.equal(reply.status, 200);
    assert.equal(reply.json.protocolVersion, 1);
    assert.deepEqual(reply.json.notes.map((n) => n.id), ['b', 'a']);
    for (const [i, receipt] of reply.json.notes.entries()) {
      const item = items[i];
      const before = item.id === 'a' ? a : b;
      assert.deepEqual(receipt, {
        id: item.id,
        body: item.emptyBody,
        createdAt: before.createdAt,
        updatedAt: 777_000,
        deletedAt: item.expectedDeletedAt,
        pinned: false,
        revision: item.expectedRevision + 1,
        deviceId: 'purger',
        opId: item.opId,
        purgedAt: 777_000,
        purgeProof: item.purgeProof,
      });
    }
    const later = await postSync(server, { vaultId, deviceId: 'reader', cursor: reader.json.cursor });
    assert.deepEqual(later.json.changes, reply.json.notes);
  });

  test('the same items sent again get the same receipts and no new change', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    const note = await trashedNote(server, vaultId, 'a');
    const items = [purgeItem(note)];
    const first = await postPurge(server, { vaultId, notes: items });
    const cursor = (await postSync(server, { vaultId })).json.cursor;
    const again = await postPurge(server, { vaultId, notes: items });
    assert.equal(again.status, 200);
    assert.deepEqual(again.json, first.json);
    assert.deepEqual((await postSync(server, { vaultId, cursor })).json.changes, []);
  });

  const refusals = [
    { name: 'a stale expected revision', item: (n) => purgeItem(n, { expectedRevision: n.revision - 1 }), status: 409, code: 'purge_changed' },
    { name: 'another deletion time', item: (n) => purgeItem(n, { expectedDeletedAt: n.deletedAt + 1 }), status: 409, code: 'purge_changed' },
    { name: 'an unknown note', item: (n) => purgeItem({ ...n, id: 'ghost' }), status: 409, code: 'purge_changed' },
    { name: 'a note purged by another operation', purgedFirst: true, item: (n) => purgeItem(n), status: 409, code: 'purge_changed' },
    { name: 'an empty body that is not an envelope', item: (n) => purgeItem(n, { emptyBody: '' }), status: 400, code: 'invalid_request' },
    { name: 'a proof over 4096 characters', item: (n) => purgeItem(n, { purgeProof: `ovp1.${'a'.repeat(4092)}` }), status: 400, code: 'invalid_request' },
  ];
  for (const r of refusals) {
    test(`the whole batch is refused for ${r.name}`, async (t) => {
      const server = await start(t);
      const vaultId = newVaultId();
      const good = await trashedNote(server, vaultId, 'good');
      const other = await trashedNote(server, vaultId, 'other');
      if (r.purgedFirst) assert.equal((await postPurge(server, { vaultId, notes: [purgeItem(other)] })).status, 200);
      const otherBefore = server.state.getNote(vaultId, 'other');
      const reply = await postPurge(server, { vaultId, notes: [purgeItem(good), r.item(otherBefore)] });
      assert.equal(reply.status, r.status);
      assert.equal(reply.json.code, r.code);
      assert.deepEqual(server.state.getNote(vaultId, 'good'), good);
      assert.deepEqual(server.state.getNote(vaultId, 'other'), otherBefore);
    });
  }

  test('a note that is not in the trash is refused', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    await postSync(server, { vaultId, operations: [op('live', 0)] });
    const live = server.state.getNote(vaultId, 'live');
    const reply = await postPurge(server, { vaultId, notes: [purgeItem({ ...live, deletedAt: 5000 })] });
    assert.equal(reply.status, 409);
    assert.equal(reply.json.code, 'purge_changed');
  });

  test('request shape: confirmation, note count and distinct ids', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    const note = await trashedNote(server, vaultId, 'a');
    server.knobs.capabilities = { protocolVersion: 1, permanentDelete: true, maxNotes: 2 };
    const cases = [
      { notes: [purgeItem(note)], confirmDelete: false },
      { notes: [] },
      { notes: [purgeItem(note), purgeItem(note)] },
      { notes: [purgeItem(note), purgeItem({ ...note, id: 'b' }), purgeItem({ ...note, id: 'c' })] },
    ];
    for (const c of cases) {
      const reply = await postPurge(server, { vaultId, ...c });
      assert.equal(reply.status, 400);
      assert.equal(reply.json.code, 'invalid_request');
    }
    assert.equal(server.state.getNote(vaultId, 'a').revision, note.revision);
  });
});

describe('attachments', () => {
  const envelopeBytes = (fill, length = 64) => Buffer.concat([Buffer.from('OVA1'), Buffer.alloc(length - 4, fill)]);
  const put = (server, id, vaultId, body) => request(server, {
    method: 'PUT',
    path: `/api/attachments/${encodeURIComponent(id)}`,
    headers: { ...AUTH, 'X-Orvane-Vault': vaultId, 'Content-Type': 'application/octet-stream' },
    body,
  });
  const get = (server, id, vaultId) => request(server, {
    path: `/api/attachments/${encodeURIComponent(id)}`,
    headers: { ...AUTH, 'X-Orvane-Vault': vaultId },
  });

  test('GET returns the bytes last PUT for that id and vault', async (t) => {
    const server = await start(t);
    const [vaultA, vaultB] = [newVaultId(), newVaultId()];
    const id = randomUUID();
    assert.equal((await put(server, id, vaultA, envelopeBytes(1))).status, 204);
    assert.equal((await put(server, id, vaultA, envelopeBytes(2, 100))).status, 204);
    const got = await get(server, id, vaultA);
    assert.equal(got.status, 200);
    assert.equal(got.headers['content-type'], 'application/octet-stream');
    assert.deepEqual(got.bytes, envelopeBytes(2, 100));
    const upper = await get(server, id.toUpperCase(), vaultA);
    assert.deepEqual(upper.bytes, envelopeBytes(2, 100));
    const elsewhere = await get(server, id, vaultB);
    assert.equal(elsewhere.status, 404);
    assert.equal(elsewhere.bytes.length, 0);
  });

  const refusals = [
    { name: 'bytes without the envelope magic', id: () => randomUUID(), body: () => Buffer.alloc(64, 1), status: 400, code: 'invalid_attachment_envelope' },
    { name: 'an envelope under 37 bytes', id: () => randomUUID(), body: () => envelopeBytes(0, 36), status: 400, code: 'invalid_attachment_envelope' },
    { name: 'an envelope over 8,396,800 bytes', id: () => randomUUID(), body: () => envelopeBytes(0, 8_396_801), status: 413, code: 'payload_too_large' },
    { name: 'an id that is not UUID-shaped', id: () => 'not-an-id', body: () => envelopeBytes(0), status: 400, code: 'invalid_attachment_id' },
    { name: 'a missing vault header', id: () => randomUUID(), body: () => envelopeBytes(0), vault: null, status: 400, code: 'invalid_vault_id' },
  ];
  for (const r of refusals) {
    test(`PUT refuses ${r.name}`, async (t) => {
      const server = await start(t);
      const vaultId = newVaultId();
      const id = r.id();
      const headers = { ...AUTH, 'Content-Type': 'application/octet-stream' };
      if (r.vault !== null) headers['X-Orvane-Vault'] = vaultId;
      const reply = await request(server, { method: 'PUT', path: `/api/attachments/${id}`, headers, body: r.body() });
      assert.equal(reply.status, r.status);
      assert.equal(reply.json.code, r.code);
      if (r.vault !== null && r.code !== 'invalid_attachment_id') assert.equal((await get(server, id, vaultId)).status, 404);
    });
  }

  test('an envelope of exactly 37 and of exactly 8,396,800 bytes is stored', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    for (const length of [37, 8_396_800]) {
      const id = randomUUID();
      assert.equal((await put(server, id, vaultId, envelopeBytes(7, length))).status, 204);
      assert.equal((await get(server, id, vaultId)).bytes.length, length);
    }
  });
});

describe('routing', () => {
  test('unknown paths answer 404 and known paths with another method 405', async (t) => {
    const server = await start(t);
    const cases = [
      ['GET', '/api/nothing', 404, 'not_found'],
      ['GET', '/', 404, 'not_found'],
      ['GET', '/api/sync', 405, 'method_not_allowed'],
      ['POST', '/api/notes/capabilities', 405, 'method_not_allowed'],
      ['DELETE', `/api/attachments/${randomUUID()}`, 405, 'method_not_allowed'],
    ];
    for (const [method, path, status, code] of cases) {
      const reply = await request(server, { method, path, headers: AUTH });
      assert.equal(reply.status, status, `${method} ${path}`);
      assert.equal(reply.json.code, code);
    }
  });
});

describe('knobs', () => {
  test('failNext with html answers that status with an HTML page once, without applying the request', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    server.knobs.failNext = { status: 502, html: true };
    const failed = await postSync(server, { vaultId, operations: [op('n', 0)] });
    assert.equal(failed.status, 502);
    assert.match(failed.headers['content-type'], /^text\/html/);
    assert.match(failed.text, /<html/);
    assert.throws(() => JSON.parse(failed.text));
    assert.equal(server.state.getNote(vaultId, 'n'), null);
    assert.equal(server.knobs.failNext, null);
    assert.equal((await postSync(server, { vaultId, operations: [op('n', 0)] })).status, 200);
  });

  test('failNext with a JSON body, a path filter and a count', async (t) => {
    const server = await start(t);
    server.knobs.failNext = { status: 409, code: 'purge_changed', error: 'changed', path: '/api/notes/purge', count: 2 };
    const other = await request(server, { path: '/api/notes/capabilities', headers: AUTH });
    assert.equal(other.status, 200);
    const replies = [];
    for (let i = 0; i < 3; i += 1) {
      replies.push(await request(server, { method: 'POST', path: '/api/notes/purge', headers: AUTH, body: {} }));
    }
    assert.deepEqual(replies.map((r) => [r.status, r.json]), [
      [409, { code: 'purge_changed', error: 'changed' }],
      [409, { code: 'purge_changed', error: 'changed' }],
      [400, { error: replies[2].json.error, code: 'unsupported_protocol' }],
    ]);
  });

  test('failNext without error or code sends an empty JSON object, even without a valid token', async (t) => {
    const server = await start(t);
    server.knobs.failNext = { status: 503 };
    const reply = await request(server, { path: '/api/notes/capabilities' });
    assert.equal(reply.status, 503);
    assert.deepEqual(reply.json, {});
  });

  test('dropReplyNext applies the request and cuts the connection; the re-sent operation is accepted without a new revision', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    server.knobs.dropReplyNext = true;
    const sent = op('n', 0);
    await assert.rejects(postSync(server, { vaultId, operations: [sent] }), (error) => ['ECONNRESET', undefined].includes(error.code) || /hang up/.test(error.message));
    assert.equal(server.knobs.dropReplyNext, false);
    assert.equal(server.state.getNote(vaultId, 'n').revision, 1);
    const entry = server.log.at(-1);
    assert.equal(entry.outcome, 'dropped');
    assert.deepEqual(entry.reply.acceptedOpIds, [sent.opId]);
    const again = await postSync(server, { vaultId, operations: [sent] });
    assert.deepEqual(again.json.acceptedOpIds, [sent.opId]);
    assert.deepEqual(again.json.changes.map((n) => n.revision), [1]);
  });

  test('dropReplyNext with a path waits for a matching request', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    const id = randomUUID();
    server.knobs.dropReplyNext = { path: '/api/attachments/' };
    assert.equal((await postSync(server, { vaultId })).status, 200);
    const envelopeBody = Buffer.concat([Buffer.from('OVA1'), Buffer.alloc(60)]);
    await assert.rejects(request(server, {
      method: 'PUT', path: `/api/attachments/${id}`, headers: { ...AUTH, 'X-Orvane-Vault': vaultId }, body: envelopeBody,
    }));
    const got = await request(server, { path: `/api/attachments/${id}`, headers: { ...AUTH, 'X-Orvane-Vault': vaultId } });
    assert.deepEqual(got.bytes, envelopeBody);
  });

  test('stallMs delays the answer, for stallPath only', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    server.knobs.stallMs = 150;
    server.knobs.stallPath = '/api/sync';
    const started = Date.now();
    const pending = postSync(server, { vaultId, operations: [op('n', 0)] });
    await waitFor(() => server.log.at(-1)?.outcome === 'stalled');
    const free = await request(server, { path: '/api/notes/capabilities', headers: AUTH });
    assert.equal(free.status, 200);
    assert.equal(server.state.getNote(vaultId, 'n'), null);
    const reply = await pending;
    assert.equal(reply.status, 200);
    assert.ok(Date.now() - started >= 150);
    assert.equal(server.state.getNote(vaultId, 'n').revision, 1);
  });

  test('an endless stall ends when the client gives up, and nothing is applied', async (t) => {
    const server = await start(t, { knobs: { stallMs: Infinity } });
    const vaultId = newVaultId();
    const req = http.request(new URL('/api/sync', server.url), { method: 'POST', headers: AUTH, agent: false });
    req.on('error', () => {});
    req.end(JSON.stringify({ protocolVersion: 1, vaultId, deviceId: 'd', cursor: 0, operations: [op('n', 0)] }));
    await waitFor(() => server.log[0]?.outcome === 'stalled');
    req.destroy();
    await waitFor(() => server.log[0].outcome === 'aborted');
    assert.equal(server.state.getNote(vaultId, 'n'), null);
  });

  test('close() ends stalled requests', async (t) => {
    const server = await start(t, { knobs: { stallMs: Infinity } });
    const pending = request(server, { path: '/api/notes/capabilities', headers: AUTH });
    await waitFor(() => server.log[0]?.outcome === 'stalled');
    await server.close();
    await assert.rejects(pending);
    assert.equal(server.log[0].outcome, 'aborted');
  });
});

describe('request log', () => {
  test('records method, path, headers, body and answer of every request', async (t) => {
    const server = await start(t);
    const vaultId = newVaultId();
    const sent = op('n', 0);
    await postSync(server, { vaultId, operations: [sent] }, { Origin: 'orvane://localhost' });
    await request(server, { path: '/api/notes/capabilities' });
    assert.equal(server.log.length, 2);
    const [sync, caps] = server.log;
    assert.equal(sync.method, 'POST');
    assert.equal(sync.path, '/api/sync');
    assert.equal(sync.origin, 'orvane://localhost');
    assert.equal(sync.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(sync.headers['content-type'], 'application/json');
    assert.deepEqual(sync.json.operations, [sent]);
    assert.equal(sync.text, JSON.stringify(sync.json));
    assert.equal(sync.bytes, Buffer.byteLength(sync.text));
    assert.equal(sync.status, 200);
    assert.deepEqual(sync.reply.acceptedOpIds, [sent.opId]);
    assert.equal(caps.status, 401);
    assert.equal(caps.headers.authorization, undefined);
    assert.ok(caps.seq > sync.seq);
  });
});

describe('lifetime', () => {
  test('idleExitMs closes the server after that long without requests', async () => {
    const server = await startFakeServer({ token: TOKEN, idleExitMs: 100 });
    assert.equal((await request(server, { path: '/api/notes/capabilities', headers: AUTH })).status, 200);
    await server.closed;
    await assert.rejects(request(server, { path: '/api/notes/capabilities', headers: AUTH }), { code: 'ECONNREFUSED' });
  });

  test('TLS: a self-signed certificate for 127.0.0.1 that clients can trust', async (t) => {
    const server = await start(t, { tls: true });
    assert.match(server.url, /^https:\/\/127\.0\.0\.1:\d+$/);
    assert.match(server.cert, /BEGIN CERTIFICATE/);
    const trusted = await request(server, { path: '/api/notes/capabilities', headers: AUTH, ca: server.cert });
    assert.equal(trusted.status, 200);
    await assert.rejects(request(server, { path: '/api/notes/capabilities', headers: AUTH }));
  });
});

describe('command line', () => {
  function run(args, stdin = 'pipe') {
    const child = spawn(process.execPath, [CLI, ...args], { stdio: [stdin, 'pipe', 'pipe'] });
    const lines = createInterface({ input: child.stdout });
    const queue = [];
    const waiters = [];
    lines.on('line', (line) => (waiters.length ? waiters.shift()(line) : queue.push(line)));
    const nextLine = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((resolve) => waiters.push(resolve)));
    const exited = once(child, 'exit');
    return { child, nextLine, exited };
  }

  test('prints its URL first, takes knobs on stdin and exits when stdin closes', async (t) => {
    const { child, nextLine, exited } = run(['--port', '0', '--token', TOKEN]);
    t.after(() => child.exitCode === null && child.kill());
    const url = await nextLine();
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
    const server = { url };
    const vaultId = newVaultId();
    assert.equal((await postSync(server, { vaultId })).status, 200);

    child.stdin.write(`${JSON.stringify({ knobs: { vaultKeyMismatch: true } })}\n`);
    assert.deepEqual(JSON.parse(await nextLine()), { ok: true });
    assert.equal((await postSync(server, { vaultId })).status, 409);

    child.stdin.write('{"log":true}\n');
    const { log } = JSON.parse(await nextLine());
    assert.deepEqual(log.map((e) => e.status), [200, 409]);

    child.stdin.end();
    const [code] = await exited;
    assert.equal(code, 0);
  });

  test('exits by itself after --idle-exit-ms without stdin', async (t) => {
    const { child, nextLine, exited } = run(['--token', TOKEN, '--idle-exit-ms', '150'], 'ignore');
    t.after(() => child.exitCode === null && child.kill());
    assert.match(await nextLine(), /^http:\/\/127\.0\.0\.1:\d+$/);
    const [code] = await exited;
    assert.equal(code, 0);
  });

  test('refuses unknown arguments', async () => {
    const { exited } = run(['--bogus']);
    const [code] = await exited;
    assert.equal(code, 2);
  });
});
