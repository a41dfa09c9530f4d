import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { startFakeServer } from '../fake-server/server.mjs';
import { CHUNK_SIZE } from '../fake-server/transfers.mjs';

const TOKEN = 'transfer-token';
const CLI = fileURLToPath(new URL('../fake-server/cli.mjs', import.meta.url));
const VAULT = `ovv1.${'A'.repeat(24)}`;
const HEADERS = { Authorization: `Bearer ${TOKEN}`, 'X-Orvane-Vault': VAULT };
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const metadata = () => `ovtm1.${randomBytes(12).toString('base64url')}.${randomBytes(40).toString('base64url')}`;

function descriptor(byteLength = 100, extra = {}) {
  return {
    id: randomUUID(),
    kind: 'transfer',
    byteLength,
    chunkSize: CHUNK_SIZE,
    chunkCount: Math.ceil(byteLength / CHUNK_SIZE),
    encryptedMetadata: metadata(),
    ...extra,
  };
}

const chunk = (plainLength) => Buffer.concat([Buffer.from('OVT1'), randomBytes(plainLength + 28)]);

async function start(t, options = {}) {
  const server = await startFakeServer({ token: TOKEN, ...options });
  t.after(() => server.close());
  return server;
}

// One request on its own connection; `error` is set when the connection broke.
function request(server, { method = 'GET', path = '', headers = {}, body } = {}) {
  return new Promise((resolve) => {
    const url = new URL(`/api/transfers${path}`, server.url);
    const req = http.request(url, { method, headers: { ...HEADERS, ...headers }, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      const finish = (error) => {
        const bytes = Buffer.concat(chunks);
        const isJson = (res.headers['content-type'] ?? '').startsWith('application/json');
        resolve({
          status: res.statusCode, headers: res.headers, bytes, error, json: isJson && !error ? JSON.parse(bytes) : undefined,
        });
      };
      res.on('end', () => finish(null));
      res.on('error', (error) => finish(error));
      res.on('aborted', () => finish(new Error('aborted')));
    });
    req.on('error', (error) => resolve({ status: 0, error }));
    if (body === undefined) req.end();
    else if (Buffer.isBuffer(body)) req.end(body);
    else {
      req.setHeader('Content-Type', 'application/json');
      req.end(JSON.stringify(body));
    }
  });
}

const create = (server, d) => request(server, { method: 'POST', body: d });
const put = (server, d, index, bytes) => request(server, { method: 'PUT', path: `/${d.id}/chunks/${index}`, body: bytes });

async function uploaded(server, d) {
  assert.equal((await create(server, d)).status, 200);
  const chunks = [];
  for (let i = 0; i < d.chunkCount; i += 1) {
    const bytes = chunk(Math.min(CHUNK_SIZE, d.byteLength - i * CHUNK_SIZE));
    assert.equal((await put(server, d, i, bytes)).status, 200);
    chunks.push(bytes);
  }
  assert.equal((await request(server, { method: 'POST', path: `/${d.id}/complete`, body: {} })).status, 200);
  return chunks;
}

describe('transfers: upload, complete, download', () => {
  test('create echoes the descriptor; chunks are stored on disk; complete makes it ready and downloadable', async (t) => {
    const server = await start(t);
    const d = descriptor(CHUNK_SIZE + 1);
    const created = await create(server, d);
    assert.equal(created.status, 200);
    for (const key of Object.keys(d)) assert.equal(created.json.item[key], d[key]);
    assert.equal(created.json.item.status, 'uploading');
    assert.deepEqual(created.json.item.uploadedChunks, []);
    assert.ok(Number.isInteger(created.json.serverTime));

    const second = chunk(1);
    const put1 = await put(server, d, 1, second);
    assert.equal(put1.status, 200);
    assert.deepEqual(put1.json.item.uploadedChunks, [1]);
    assert.deepEqual(readFileSync(server.transfers.chunkPath(VAULT, d.id, 1)), second);
    const early = await request(server, { method: 'POST', path: `/${d.id}/complete`, body: {} });
    assert.equal(early.status, 409);
    assert.equal(early.json.code, 'transfer_incomplete');

    const again = await create(server, d); // how a sender resumes
    assert.deepEqual(again.json.item.uploadedChunks, [1]);
    const first = chunk(CHUNK_SIZE);
    assert.equal((await put(server, d, 0, first)).status, 200);
    const done = await request(server, { method: 'POST', path: `/${d.id}/complete`, body: {} });
    assert.equal(done.status, 200);
    assert.equal(done.json.item.status, 'ready');
    assert.ok(done.json.serverTime > 0);

    const got = await request(server, { path: `/${d.id}/chunks/0` });
    assert.equal(got.status, 200);
    assert.equal(got.headers['content-type'], 'application/octet-stream');
    assert.equal(got.headers['x-orvane-sha256'], sha(first));
    assert.deepEqual(got.bytes, first);
    const item = await request(server, { path: `/${d.id}` });
    assert.equal(item.json.item.status, 'ready');
  });

  test('refusals: bad descriptor, wrong chunk length or magic, another descriptor under the same id, no vault', async (t) => {
    const server = await start(t);
    const cases = [
      [{ chunkCount: 2 }, 'invalid_transfer'],
      [{ chunkSize: 1024 }, 'invalid_transfer'],
      [{ byteLength: 0, chunkCount: 0 }, 'transfer_size_limit'],
      [{ id: 'ABC' }, 'invalid_transfer_id'],
      [{ dedupToken: `ovrd1.${'a'.repeat(43)}` }, 'invalid_recording_dedup_token'],
      [{ encryptedMetadata: 'x' }, 'invalid_transfer'],
    ];
    for (const [patch, code] of cases) {
      const answer = await create(server, { ...descriptor(), ...patch });
      assert.equal(answer.status, 400, JSON.stringify(patch));
      assert.equal(answer.json.code, code);
    }
    const d = descriptor(10);
    await create(server, d);
    assert.equal((await put(server, d, 0, chunk(11))).json.code, 'invalid_transfer_chunk');
    assert.equal((await put(server, d, 0, Buffer.alloc(42))).json.code, 'invalid_transfer_chunk');
    assert.equal((await put(server, d, 1, chunk(10))).json.code, 'invalid_chunk_index');
    assert.equal((await create(server, { ...d, encryptedMetadata: metadata() })).status, 409);
    assert.equal((await request(server, { path: `/${d.id}`, headers: { 'X-Orvane-Vault': 'nope' } })).status, 400);
    assert.equal((await request(server, { path: `/${d.id}`, headers: { Authorization: 'Bearer x' } })).status, 401);
    assert.equal((await request(server, { path: `/${randomUUID()}` })).status, 404);
  });

  test('list pages by nextAfter and kind; DELETE removes the chunks; a deleted transfer is gone (410)', async (t) => {
    const server = await start(t);
    const ids = [];
    for (let i = 0; i < 3; i += 1) {
      const d = descriptor(5);
      await uploaded(server, d);
      ids.push(d.id);
    }
    const open = descriptor(5);
    await create(server, open); // still uploading: not listed
    const page1 = await request(server, { path: '?limit=2' });
    assert.deepEqual(page1.json.items.map((i) => i.id), ids.slice(0, 2));
    assert.equal(page1.json.nextAfter, ids[1]);
    const page2 = await request(server, { path: `?limit=2&after=${ids[1]}` });
    assert.deepEqual(page2.json.items.map((i) => i.id), [ids[2]]);
    assert.equal(page2.json.nextAfter, null);
    assert.equal((await request(server, { path: '?limit=100&kind=recording' })).json.items.length, 0);

    const file = server.transfers.chunkPath(VAULT, ids[0], 0);
    assert.ok(existsSync(file));
    const deleted = await request(server, { method: 'DELETE', path: `/${ids[0]}` });
    assert.equal(deleted.status, 204);
    assert.ok(!existsSync(file));
    assert.equal((await request(server, { path: `/${ids[0]}/chunks/0` })).status, 410);
    assert.equal((await request(server, { path: `/${ids[0]}` })).json.item.status, 'deleted');
  });

  test('recordings: dedup on create and lookup, processing actions with control revisions, keep, budget', async (t) => {
    const server = await start(t);
    const token = `ovrd1.${'b'.repeat(43)}`;
    const rec = descriptor(5, { kind: 'recording', endedAt: 1234, dedupToken: token });
    const first = await create(server, rec);
    assert.equal(first.json.dedupVersion, 1);
    assert.equal(first.json.duplicate, undefined);
    assert.equal('dedupToken' in first.json.item, false);
    await uploaded(server, rec);
    const lookup = await request(server, { method: 'POST', path: '/recording-dedup/lookup', body: { dedupToken: token } });
    assert.deepEqual(lookup.json, {
      dedupVersion: 1, receipt: { id: rec.id, status: 'ready', processingStatus: 'pending', noteId: null, noteDeleted: false },
    });
    const twin = await create(server, { ...rec, id: randomUUID(), encryptedMetadata: metadata() });
    assert.equal(twin.json.duplicate, true);
    assert.equal(twin.json.receipt.id, rec.id);

    const cancel = await request(server, {
      method: 'POST', path: `/${rec.id}/processing/cancel`, body: { requestId: randomUUID(), controlRevision: 0 },
    });
    assert.equal(cancel.json.item.controlState, 'cancelled');
    assert.equal(cancel.json.item.controlRevision, 1);
    const stale = await request(server, {
      method: 'POST', path: `/${rec.id}/processing/retry`, body: { requestId: randomUUID(), controlRevision: 0 },
    });
    assert.equal(stale.status, 409);
    assert.equal(stale.json.code, 'control_revision_mismatch');
    const keep = await request(server, { method: 'POST', path: `/${rec.id}/keep`, body: { keep: true } });
    assert.equal(keep.json.item.keep, true);
    const del = await request(server, {
      method: 'POST', path: `/${rec.id}/processing/delete`, body: { requestId: randomUUID(), controlRevision: 1 },
    });
    assert.equal(del.json.item.status, 'deleted');
    assert.equal(del.json.item.controlState, 'deleted');

    server.knobs.budget = { enforced: true };
    assert.deepEqual((await request(server, { path: '/budget' })).json, { budget: { enforced: true } });
    server.knobs.dedupVersion = null;
    assert.equal((await request(server, { method: 'POST', path: '/recording-dedup/lookup', body: { dedupToken: token } })).status, 404);
  });
});

describe('transfers: knobs', () => {
  test('a status with Retry-After, a redirect, an unsized answer', async (t) => {
    const server = await start(t);
    server.knobs.failNext = { status: 429, retryAfter: '120', path: '/api/transfers' };
    const limited = await create(server, descriptor());
    assert.equal(limited.status, 429);
    assert.equal(limited.headers['retry-after'], '120');
    server.knobs.redirectNext = { location: 'http://127.0.0.1:1/elsewhere' };
    const moved = await create(server, descriptor());
    assert.equal(moved.status, 302);
    assert.equal(moved.headers.location, 'http://127.0.0.1:1/elsewhere');
    server.knobs.unsizedNext = { path: '/api/transfers' };
    const unsized = await create(server, descriptor());
    assert.equal(unsized.status, 200);
    assert.equal(unsized.headers['content-length'], undefined);
    assert.equal(unsized.headers['transfer-encoding'], 'chunked');
    const sized = await create(server, descriptor());
    assert.ok(Number(sized.headers['content-length']) > 0);
  });

  test('reset mid-body: a chunk PUT cut while arriving stores nothing; a chunk GET cut after some bytes', async (t) => {
    const server = await start(t);
    const d = descriptor(100_000);
    await create(server, d);
    server.knobs.resetNext = { during: 'request', afterBytes: 1000 };
    const cut = await put(server, d, 0, chunk(100_000));
    assert.ok(cut.error);
    assert.deepEqual((await create(server, d)).json.item.uploadedChunks, []);
    const bytes = chunk(100_000);
    await put(server, d, 0, bytes);
    await request(server, { method: 'POST', path: `/${d.id}/complete`, body: {} });
    server.knobs.resetNext = { path: `/api/transfers/${d.id}/chunks/0`, afterBytes: 500 };
    const partial = await request(server, { path: `/${d.id}/chunks/0` });
    assert.ok(partial.error);
    assert.ok(partial.bytes.length <= 500);
    assert.equal(server.knobs.resetNext, null);
    assert.deepEqual((await request(server, { path: `/${d.id}/chunks/0` })).bytes, bytes);
  });

  test('bad hash header, altered echo, preset uploadedChunks, forced duplicate receipt; each resets itself', async (t) => {
    const server = await start(t);
    const d = descriptor(10);
    const [bytes] = await uploaded(server, d);
    server.knobs.badHashNext = {};
    const bad = await request(server, { path: `/${d.id}/chunks/0` });
    assert.notEqual(bad.headers['x-orvane-sha256'], sha(bytes));
    assert.match(bad.headers['x-orvane-sha256'], /^[0-9a-f]{64}$/);
    server.knobs.badHashNext = { value: null };
    assert.equal((await request(server, { path: `/${d.id}/chunks/0` })).headers['x-orvane-sha256'], undefined);
    assert.equal((await request(server, { path: `/${d.id}/chunks/0` })).headers['x-orvane-sha256'], sha(bytes));

    server.knobs.alterItemNext = { patch: { encryptedMetadata: `${d.encryptedMetadata}x` } };
    assert.equal((await request(server, { path: `/${d.id}` })).json.item.encryptedMetadata, `${d.encryptedMetadata}x`);
    assert.equal((await request(server, { path: `/${d.id}` })).json.item.encryptedMetadata, d.encryptedMetadata);

    const p = descriptor(CHUNK_SIZE * 2 + 1);
    server.knobs.presetChunks = { [p.id]: [0, 2] };
    assert.deepEqual((await create(server, p)).json.item.uploadedChunks, [0, 2]);

    const receipt = { id: randomUUID(), status: 'ready', processingStatus: 'completed', noteId: 'n', noteDeleted: false };
    server.knobs.duplicateNext = { receipt };
    const rec = descriptor(5, { kind: 'recording', endedAt: 9, dedupToken: `ovrd1.${'c'.repeat(43)}` });
    const dup = await create(server, rec);
    assert.equal(dup.json.duplicate, true);
    assert.deepEqual(dup.json.receipt, receipt);
    assert.equal(server.transfers.item(VAULT, rec.id), null);
  });

  test('CORS preflight allows DELETE; answers expose Retry-After', async (t) => {
    const server = await start(t);
    const origin = 'orvane://localhost';
    const pre = await request(server, { method: 'OPTIONS', headers: { Origin: origin, 'Access-Control-Request-Method': 'DELETE' } });
    assert.equal(pre.status, 204);
    assert.match(pre.headers['access-control-allow-methods'], /\bDELETE\b/);
    server.knobs.failNext = { status: 503, retryAfter: 5 };
    const failed = await request(server, { headers: { Origin: origin } });
    assert.equal(failed.headers['access-control-allow-origin'], origin);
    assert.equal(failed.headers['access-control-expose-headers'], 'Retry-After');
  });

  test('as a child process the knobs come through stdin', async (t) => {
    const child = spawn(process.execPath, [CLI, '--token', TOKEN], { stdio: ['pipe', 'pipe', 'inherit'] });
    t.after(() => child.kill());
    const lines = createInterface({ input: child.stdout });
    const next = () => once(lines, 'line').then(([line]) => line);
    const url = await next();
    const server = { url };
    child.stdin.write(`${JSON.stringify({ knobs: { failNext: { status: 503, retryAfter: '7' } } })}\n`);
    assert.deepEqual(JSON.parse(await next()), { ok: true });
    const answer = await create(server, descriptor());
    assert.equal(answer.status, 503);
    assert.equal(answer.headers['retry-after'], '7');
    assert.equal((await create(server, descriptor())).status, 200);
  });
});
