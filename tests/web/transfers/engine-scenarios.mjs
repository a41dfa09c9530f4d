// Scenarios of the browser transfer engine against the fake server, run both
// by node (engine.test.mjs) and inside Chromium (engine-chromium.test.mjs).
// They use only what a page has: fetch, Web Crypto, the module files, and a
// harness `h` that reaches the server's knobs and request log:
//   h.serverUrl, h.token, await h.setKnobs(patch), await h.log() (requests
// other than CORS preflights)
// The engine's clock is a FakeClock, so waits and time-outs are driven here.

import { FakeClock } from '../notes/fake-clock.mjs';
import {
  TransferError, encryptChunk, isDeleteRequested,
} from '../../../web/transfers/protocol.js';
import {
  downloadTransfer, listServerTransfers, runUpload, stageTransfer,
} from '../../../web/transfers/transfer-client.js';

// --- small assertions that work in a page ----------------------------------------

function fail(message) {
  throw new Error(message);
}

export function eq(actual, expected, label = '') {
  const a = JSON.stringify(actual);
  const b = JSON.stringify(expected);
  if (a !== b) fail(`${label}: expected ${b}, got ${a}`);
}

export function ok(value, label = '') {
  if (!value) fail(`${label}: expected a true value, got ${JSON.stringify(value)}`);
}

export async function rejects(promise, code, text, label = '') {
  let caught = null;
  try {
    await promise;
  } catch (error) {
    caught = error;
  }
  if (caught === null) fail(`${label}: expected a rejection with ${code}`);
  if (!(caught instanceof TransferError)) fail(`${label}: expected TransferError, got ${caught?.name}: ${caught?.message}`);
  eq(caught.code, code, `${label} code`);
  if (text !== undefined) eq(caught.message, text, `${label} text`);
  return caught;
}

// Waits for a condition; the bound only keeps a broken expectation from
// hanging the run.
export async function settleUntil(condition, label = 'condition') {
  for (let i = 0; i < 100_000; i += 1) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, i < 200 ? 0 : 5));
  }
  fail(`${label} never held`);
}

// --- fixtures ----------------------------------------------------------------------

const MIB8 = 8_388_608;

export function randomVaultKey() {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return `ovk1.${btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')}`;
}

// A record store with the transfer store's guards, in memory.
export function memoryStore() {
  const records = new Map();
  const chunks = new Map();
  const key = (id, index) => `${id}:${index}`;
  return {
    records,
    chunks,
    async getTransfer(id) {
      return records.has(id) ? structuredClone(records.get(id)) : null;
    },
    async putTransfer(record) {
      if (isDeleteRequested(records.get(record.id))) return;
      records.set(record.id, structuredClone(record));
    },
    async getTransferChunk(id, index) {
      return chunks.has(key(id, index)) ? chunks.get(key(id, index)).slice() : null;
    },
    async putTransferChunk(id, index, bytes) {
      const record = records.get(id);
      if (isDeleteRequested(record) || ['cancelled', 'deleted', 'expired'].includes(record?.localState)) {
        throw new TransferError('文件已取消或正在删除，未保存迟到分块', 'transfer_delete_pending', 0);
      }
      chunks.set(key(id, index), Uint8Array.from(bytes));
    },
    async deleteTransferChunks(id) {
      for (const name of [...chunks.keys()]) if (name.startsWith(`${id}:`)) chunks.delete(name);
    },
  };
}

export function patternBytes(length, seed = 1) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i += 1) bytes[i] = (i * 31 + seed * 7 + (i >> 13)) & 0xff;
  return bytes;
}

export function bytesSource(bytes, name = 'data.bin', mime = 'application/octet-stream') {
  return { name, mime, byteLength: bytes.length, read: async (start, end) => bytes.slice(start, end) };
}

function context(h) {
  const vaultKey = randomVaultKey();
  const config = { serverUrl: h.serverUrl, serverToken: h.token, vaultKey };
  const destination = `${h.serverUrl.replace(/\/$/, '')}/api/transfers`;
  const store = memoryStore();
  const clock = new FakeClock();
  const stage = (bytes, extra = {}) => stageTransfer({
    source: bytesSource(bytes), vaultKey, store, destination, clock, ...extra,
  });
  return { vaultKey, config, destination, store, clock, stage };
}

const requests = async (h, method, path) => (await h.log()).filter((entry) => entry.method === method && entry.path === path).length;

// The retry jitter, computed the long way.
export function referenceJitter(id, failures) {
  let h = 0n;
  for (const char of `${id}:${failures}`) h = (h * 31n + BigInt(char.charCodeAt(0))) % 4294967296n;
  return Number(h % 251n);
}

// --- scenarios -----------------------------------------------------------------------

export const SCENARIOS = {
  // Six failed PUTs in a row: each wait is 1,000 × 2^(n−1) plus the jitter of
  // "{id}:{n}", capped at 30,000 ms; then the chunk goes through.
  async 'retry waits grow with the jitter of the id and the failure count'(h) {
    const { config, store, clock, stage } = context(h);
    const staged = await stage(patternBytes(10));
    const { id } = staged;
    await h.setKnobs({ failNext: { status: 502, count: 6, path: `/api/transfers/${id}/chunks/0` } });
    const run = runUpload({ id, config, store, clock, maxFailures: 8 });
    run.catch(() => {});
    for (let failures = 1; failures <= 6; failures += 1) {
      await settleUntil(async () => (await store.getTransfer(id)).uploadRetryAttempts === failures
        && clock.timers.size === 2, `failure ${failures}`);
      const expected = Math.min(30_000, 1000 * 2 ** (failures - 1) + referenceJitter(id, failures));
      eq(clock.pendingDelays()[0], expected, `wait after failure ${failures}`);
      const record = await store.getTransfer(id);
      eq([record.uploadPhase, record.lastError, record.nextAttemptAt, record.serverRetryAt, record.uploadRetryable],
        ['waiting_network', 'transfer_http_502', clock.now() + expected, null, true], `record after failure ${failures}`);
      clock.advance(expected);
    }
    eq(Math.min(30_000, 1000 * 2 ** 5 + referenceJitter(id, 6)), 30_000, 'the sixth wait');
    const done = await run;
    eq([done.localState, done.uploadRetryAttempts, done.lastError, done.uploadLoaded], ['uploaded', 0, null, 10], 'uploaded');
    eq(await requests(h, 'PUT', `/api/transfers/${id}/chunks/0`), 7, 'PUT attempts');
  },

  // A 429 asking for 60 s is more than a run sits out: the run saves the
  // server's time and stops; a run before then stops at once, one after it
  // goes through.
  async 'a 60 s Retry-After defers the run and the next one until then'(h) {
    const { config, store, clock, stage } = context(h);
    const { id } = await stage(patternBytes(100));
    const start = clock.now();
    await h.setKnobs({ failNext: { status: 429, retryAfter: 60, path: `/api/transfers/${id}/chunks/0` } });
    await rejects(runUpload({ id, config, store, clock }), 'transfer_retry_deferred', '已保存进度，将按服务器要求自动续传', 'first run');
    let record = await store.getTransfer(id);
    eq([record.localState, record.nextAttemptAt, record.serverRetryAt, record.uploadRetryable, record.lastError, record.uploadPhase],
      ['pending', start + 60_000, start + 60_000, true, 'transfer_http_429', null], 'deferred record');
    const before = (await h.log()).length;
    clock.advance(59_999);
    await rejects(runUpload({ id, config, store, clock }), 'transfer_retry_deferred', '服务器要求稍后再试，已保留上传进度', 'early run');
    eq((await h.log()).length, before, 'no request before the server time');
    record = await store.getTransfer(id);
    eq([record.nextAttemptAt, record.uploadRetryable, record.uploadRetryAttempts], [start + 60_000, true, 0], 'early run record');
    clock.advance(1);
    const done = await runUpload({ id, config, store, clock });
    eq([done.localState, done.serverRetryAt, done.nextAttemptAt], ['uploaded', null, null], 'later run');
  },

  // The server stored chunk 0 but its answer never came; after the 120 s
  // time-out the GET of the item shows the chunk, which is not sent again.
  async 'a timed-out PUT that the server stored is recovered by the GET'(h) {
    const { config, store, clock, stage } = context(h);
    const source = patternBytes(MIB8 + 1, 3);
    const { id } = await stage(source);
    let held = false;
    const fetchImpl = async (url, init) => {
      const answer = await fetch(url, init);
      if (!held && init.method === 'PUT' && url.endsWith(`/${id}/chunks/0`)) {
        held = true;
        await answer.arrayBuffer();
        // The answer is lost on the way: nothing arrives until the time-out.
        return new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
      }
      return answer;
    };
    const run = runUpload({ id, config, store, clock, fetchImpl });
    run.catch(() => {});
    await settleUntil(() => held, 'the held PUT');
    eq(clock.pendingDelays()[0], 120_000, 'the PUT time-out');
    clock.advance(120_000);
    const done = await run;
    eq([done.localState, done.uploadRetryAttempts, done.lastError], ['uploaded', 0, null], 'uploaded');
    eq(await requests(h, 'PUT', `/api/transfers/${id}/chunks/0`), 1, 'chunk 0 sent once');
    eq(await requests(h, 'GET', `/api/transfers/${id}`), 1, 'one item GET');
    eq(await requests(h, 'PUT', `/api/transfers/${id}/chunks/1`), 1, 'chunk 1 sent once');
  },

  // 250 transfers come back in three pages; a page that repeats a mark
  // stops the whole listing.
  async '250 transfers list in three pages; a repeated nextAfter fails the listing'(h) {
    const { config, store, clock, stage } = context(h);
    const ids = [];
    for (let i = 0; i < 250; i += 1) ids.push((await stage(patternBytes(1, i), { source: bytesSource(patternBytes(1, i), `f${i}.txt`, 'text/plain') })).id);
    for (let i = 0; i < ids.length; i += 25) {
      await Promise.all(ids.slice(i, i + 25).map((id) => runUpload({ id, config, store, clock })));
    }
    const listed = await listServerTransfers({ config, clock });
    const listedIds = listed.map((item) => item.id);
    eq([...listedIds].sort(), [...ids].sort(), 'every transfer once');
    eq(listed.find((item) => item.id === ids[7]).metadata.name, 'f7.txt', 'opened metadata');
    ok(listed.every((item) => item.status === 'ready' && item.observedAt === clock.now()), 'ready and observed');
    const pages = (await h.log()).filter((entry) => entry.method === 'GET' && entry.path === '/api/transfers');
    eq(pages.map((entry) => entry.query), ['?limit=100', `?limit=100&after=${listedIds[99]}`, `?limit=100&after=${listedIds[199]}`], 'page queries');
    await h.setKnobs({ repeatNextAfter: true });
    await rejects(listServerTransfers({ config, clock }), 'invalid_transfer_response', '文件列表分页异常', 'repeated mark');
    eq((await listServerTransfers({ config, clock, kind: 'recording' })).length, 0, 'no recordings');
  },

  // A full download fills the cache; then a cached chunk 2 whose plaintext
  // differs from its hash stops the next download after chunks 0 and 1 and
  // is removed from the cache.
  async 'a download verifies every chunk; a bad cached chunk 2 is removed'(h) {
    const { config, store, clock, stage } = context(h);
    const source = patternBytes(2 * MIB8 + 17, 5);
    const { id } = await stage(source, { source: bytesSource(source, 'big.bin') });
    await runUpload({ id, config, store, clock });
    const cached = new Map();
    const cache = {
      getChunk: async (item, index) => cached.get(index) ?? null,
      putChunk: async (item, index, bytes) => {
        cached.set(index, Uint8Array.from(bytes));
      },
      removeChunk: async (item, index) => {
        cached.delete(index);
      },
    };
    const received = new Uint8Array(source.length);
    let at = 0;
    const events = [];
    const item = await downloadTransfer({
      id, config, clock, cache,
      writeChunk: async (bytes) => {
        received.set(bytes, at);
        at += bytes.length;
      },
      onProgress: (event) => events.push(event),
    });
    eq([item.metadata.name, at], ['big.bin', source.length], 'downloaded');
    ok(received.every((value, i) => value === source[i]), 'the same bytes');
    eq([...cached.keys()], [0, 1, 2], 'cache filled');
    eq(events.at(-1).committed, source.length, 'last progress');

    cached.set(2, await encryptChunk(item, 2, patternBytes(17, 9), h.vaultKey ?? config.vaultKey));
    const before = (await h.log()).length;
    const written = [];
    await rejects(downloadTransfer({
      id, config, clock, cache, writeChunk: async (bytes, index) => written.push(index),
    }), 'transfer_checksum_failed', '文件完整性校验失败', 'bad cached chunk');
    eq(written, [0, 1], 'chunks handed on');
    eq([...cached.keys()], [0, 1], 'the bad copy is removed');
    eq((await h.log()).slice(before).map((entry) => `${entry.method} ${entry.path}`), [`GET /api/transfers/${id}`], 'chunks came from the cache');
  },
};
