import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import {
  createPurgeProof,
  decryptNoteBody,
  deriveVaultId,
  encryptNoteBody,
  generateVaultKey,
  SyncEncryptionError,
} from '../../../web/notes/note-crypto.js';
import {
  SYNC_LIMITS,
  SyncConfigurationError,
  SyncPayloadError,
  SyncTimeoutError,
  buildSyncBatch,
  createSyncOnce,
  encryptOperation,
  estimateOperationSize,
  postSync,
  runSyncPass,
  runSyncPasses,
  syncUrl,
} from '../../../web/notes/sync/sync-pass.js';
import { CONFLICT_TITLE_MARKER, conflictCopyBody, conflictCopyId } from '../../../web/notes/sync/conflict-copy.js';
import { createDevice, openTab, syncRequests } from './sync-devices.mjs';
import { FakeClock, settle } from './fake-clock.mjs';

const TOKEN = 'sync-pass-token';
const encoder = new TextEncoder();

function operation(noteId, body, extra = {}) {
  return {
    opId: globalThis.crypto.randomUUID(),
    noteId,
    baseRevision: 0,
    baseBody: null,
    body,
    createdAt: 1,
    updatedAt: 2,
    deletedAt: null,
    pinned: false,
    ...extra,
  };
}

async function head(vaultKey, cursor = 0) {
  return { protocolVersion: 1, vaultId: await deriveVaultId(vaultKey), deviceId: globalThis.crypto.randomUUID(), cursor };
}

// The request length computed the independent way: encrypt, serialise, count bytes.
async function realRequestBytes(requestHead, operations, vaultKey) {
  const wire = [];
  for (const op of operations) wire.push(await encryptOperation(op, vaultKey));
  return encoder.encode(JSON.stringify({ ...requestHead, operations: wire })).length;
}

describe('size estimate', () => {
  test('equals the length of the real envelope', async () => {
    const key = generateVaultKey();
    const bodies = ['', 'a', 'ab', 'abc', 'plain ascii text', '中文笔记', '😀 emoji', 'x'.repeat(1000), 'lone \ud800 surrogate'];
    for (const body of bodies) {
      const envelope = await encryptNoteBody(body, 'note-1', key);
      assert.equal(estimateOperationSize(body), envelope.length, JSON.stringify(body));
    }
  });

  test('the largest body that fits and the first that does not', () => {
    assert.equal(estimateOperationSize('a'.repeat(1_124_968)), 1_500_000);
    // Three-byte characters count by their UTF-8 length.
    assert.equal(estimateOperationSize('中'.repeat(374_989) + 'a'), 1_500_000);
    assert.throws(() => estimateOperationSize('a'.repeat(1_124_969)), (error) => error instanceof SyncPayloadError
      && error.code === 'payload_too_large'
      && error.message === '这篇笔记的正文过长，超过现有同步服务的单篇容量，请拆分笔记');
    assert.throws(() => estimateOperationSize(null), (error) => error instanceof TypeError && error.message === '笔记正文必须是字符串');
  });
});

describe('choosing the batch', () => {
  test('at most 500 operations, in outbox order, wire forms without the base body', async () => {
    const key = generateVaultKey();
    const ops = Array.from({ length: 600 }, (_, i) => operation(`n${i}`, `body ${i}`, { baseBody: 'base' }));
    const batch = await buildSyncBatch(ops, key, await head(key));
    assert.equal(batch.operations.length, 500);
    assert.deepEqual(batch.operations.map((op) => op.noteId), ops.slice(0, 500).map((op) => op.noteId));
    assert.deepEqual(Object.keys(batch.wireOperations[0]),
      ['opId', 'noteId', 'baseRevision', 'body', 'createdAt', 'updatedAt', 'deletedAt', 'pinned']);
    assert.match(batch.wireOperations[0].body, /^ov1\./);
    assert.deepEqual(batch.blocked, []);
  });

  test('an oversize body is blocked and the others still go', async () => {
    const key = generateVaultKey();
    const big = operation('big', 'x'.repeat(1_124_969));
    const ops = [operation('a', 'one'), big, operation('b', 'two')];
    const batch = await buildSyncBatch(ops, key, await head(key));
    assert.deepEqual(batch.operations.map((op) => op.noteId), ['a', 'b']);
    assert.deepEqual(batch.blocked, [{ noteId: 'big', opId: big.opId, code: 'payload_too_large' }]);
  });

  test('two bodies of 1,000,000 bytes go in different requests', async () => {
    const key = generateVaultKey();
    const ops = [operation('a', 'a'.repeat(1_000_000)), operation('b', 'b'.repeat(1_000_000)), operation('c', 'small')];
    const batch = await buildSyncBatch(ops, key, await head(key));
    assert.deepEqual(batch.operations.map((op) => op.noteId), ['a'], 'later, smaller operations wait too');
  });

  test('the count is exact: a request of exactly 2,000,000 bytes goes, one byte more does not', async () => {
    const key = generateVaultKey();
    const requestHead = await head(key);
    const first = operation('first', 'f'.repeat(1_000_000));
    let secondBody = 'z'.repeat(400_000);
    const probe = await realRequestBytes(requestHead, [first, operation('s', secondBody)], key);
    // Grow the body to just under the limit (4 characters per 3 bytes), then the id to the exact byte.
    secondBody += 'z'.repeat(Math.floor(((SYNC_LIMITS.maxRequestBytes - probe) * 3) / 4) - 3);
    let secondId = 's';
    const under = await realRequestBytes(requestHead, [first, operation(secondId, secondBody)], key);
    assert.ok(under <= SYNC_LIMITS.maxRequestBytes && under > SYNC_LIMITS.maxRequestBytes - 8, String(under));
    secondId += 's'.repeat(SYNC_LIMITS.maxRequestBytes - under);
    const second = operation(secondId, secondBody);
    assert.equal(await realRequestBytes(requestHead, [first, second], key), SYNC_LIMITS.maxRequestBytes);
    const fits = await buildSyncBatch([first, second], key, requestHead);
    assert.equal(fits.operations.length, 2);

    const over = operation(`${secondId}s`, secondBody);
    const overflow = await buildSyncBatch([first, over], key, requestHead);
    assert.deepEqual(overflow.operations.map((op) => op.noteId), ['first']);
  });

  test('an outbox from which nothing fits and nothing is blocked fails', async () => {
    const key = generateVaultKey();
    const ops = [operation('n'.repeat(2_000_000), 'tiny')];
    await assert.rejects(buildSyncBatch(ops, key, await head(key)), (error) => error instanceof SyncPayloadError
      && error.message === '这篇笔记超过单次同步请求容量，本地待同步内容已保留');
    const empty = await buildSyncBatch([], key, await head(key));
    assert.deepEqual(empty, { operations: [], wireOperations: [], blocked: [] });
  });
});

describe('posting', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  const adapter = { fetch: (...args) => globalThis.fetch(...args) };

  async function request(key) {
    return { ...(await head(key)), operations: [] };
  }

  test('refusals become the right errors', async () => {
    const key = generateVaultKey();
    const cases = [
      {
        knobs: { failNext: { status: 409, error: '密钥不一致', code: 'vault_key_mismatch' } },
        check: (e) => e instanceof SyncEncryptionError && e.code === 'vault_key_mismatch' && e.message === '密钥不一致',
      },
      { knobs: { failNext: { status: 502, html: true } }, check: (e) => e.constructor === Error && e.message === 'Sync failed (502)' },
      { knobs: { failNext: { status: 500, error: '服务器维护中', code: 'maintenance' } }, check: (e) => e.message === '服务器维护中' },
      { knobs: { failNext: { status: 503 } }, check: (e) => e.message === 'Sync failed (503)' },
    ];
    for (const { knobs, check } of cases) {
      Object.assign(server.knobs, knobs);
      const clock = new FakeClock();
      await assert.rejects(postSync(adapter, syncUrl(server.url), await request(key), { token: TOKEN, clock }), check);
      assert.deepEqual(clock.pendingDelays(), [], 'the timer is cleared');
    }
    const clock = new FakeClock();
    await assert.rejects(postSync(adapter, syncUrl(server.url), await request(key), { token: 'wrong', clock }),
      (e) => e.constructor === Error && e.message !== '');
  });

  test('the request carries the token, JSON and nothing else', async () => {
    const key = generateVaultKey();
    server.log.length = 0;
    const clock = new FakeClock();
    const body = await request(key);
    const reply = await postSync(adapter, syncUrl(`${server.url}//`), body, { token: TOKEN, clock });
    assert.deepEqual(reply, { acceptedOpIds: [], changes: [], conflicts: [], cursor: 0, hasMore: false });
    const [entry] = server.log;
    assert.equal(entry.path, '/api/sync');
    assert.equal(entry.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(entry.headers['content-type'], 'application/json');
    assert.equal(entry.text, JSON.stringify(body));
    assert.deepEqual(clock.pendingDelays(), []);
  });

  test('no answer within 30 s is a time-out, and the request is abandoned', async () => {
    const key = generateVaultKey();
    server.log.length = 0;
    server.knobs.stallMs = Infinity;
    try {
      const clock = new FakeClock();
      const posting = postSync(adapter, syncUrl(server.url), await request(key), { token: TOKEN, clock });
      await settle(() => server.log.some((entry) => entry.outcome === 'stalled'));
      assert.deepEqual(clock.pendingDelays(), [30_000]);
      clock.advance(29_999);
      clock.advance(1);
      await assert.rejects(posting, (e) => e instanceof SyncTimeoutError && e.code === 'sync_timeout'
        && e.message === '同步请求超时，本地修改和待同步队列已保留，请稍后重试');
      await settle(() => server.log[0].outcome === 'aborted');
    } finally {
      server.knobs.stallMs = 0;
    }
  });

  test('the address is trimmed of trailing slashes; an empty one stays on the page origin', () => {
    assert.equal(syncUrl('https://notes.example///'), 'https://notes.example/api/sync');
    assert.equal(syncUrl(''), '/api/sync');
  });
});

describe('one pass', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  test('configuration is checked before anything is sent', async () => {
    const key = generateVaultKey();
    const device = await createDevice({ server, token: TOKEN, vaultKey: key });
    await device.save('n1', 'text');
    server.log.length = 0;

    await device.store.setMeta('vaultKey', '');
    await assert.rejects(device.pass(), (e) => e instanceof SyncConfigurationError && e.name === 'SyncConfigurationError'
      && e.message === '尚未设置端到端加密密钥');
    await device.store.setMeta('vaultKey', 'ovk1.too-short');
    await assert.rejects(device.pass(), (e) => e instanceof SyncEncryptionError && e.code === 'invalid_key');

    await device.store.setMeta('vaultKey', key);
    await device.store.setMeta('serverUrl', '');
    const desktop = { ...device.adapter, isNativeDatabase: () => true };
    await assert.rejects(runSyncPass(device.deviceId, desktop), (e) => e instanceof SyncConfigurationError
      && e.message === '尚未设置云端同步地址');
    assert.equal(syncRequests(server).length, 0);

    // The browser build posts to its own origin.
    const pageOrigin = { ...device.adapter, fetch: (url, init) => globalThis.fetch(new URL(url, server.url), init) };
    const result = await runSyncPass(device.deviceId, pageOrigin);
    assert.equal(result.pushed, 1);
    assert.equal(syncRequests(server).length, 1);
  });

  test('the upload hook sees the chosen operations first; its failure sends nothing', async () => {
    const key = generateVaultKey();
    const device = await createDevice({ server, token: TOKEN, vaultKey: key });
    await device.save('n1', 'one');
    await device.save('big', 'x'.repeat(1_124_969));
    server.log.length = 0;
    const seen = [];
    const failing = {
      ...device.adapter,
      beforeSendOperations: async (ops) => {
        seen.push(ops.map((op) => op.noteId));
        throw Object.assign(new Error('upload failed'), { code: 'attachment_upload_failed' });
      },
    };
    await assert.rejects(runSyncPass(device.deviceId, failing), /upload failed/);
    assert.deepEqual(seen, [['n1']]);
    assert.equal(syncRequests(server).length, 0);
    assert.equal((await device.store.getOutboxOperations()).length, 2);
  });

  test('single flight: two calls at once share one pass', async () => {
    const key = generateVaultKey();
    const device = await createDevice({ server, token: TOKEN, vaultKey: key });
    await device.save('n1', 'one');
    server.log.length = 0;
    const syncOnce = createSyncOnce(device.adapter);
    const first = syncOnce(device.deviceId);
    const second = syncOnce('another-device-id');
    assert.equal(first, second);
    const result = await first;
    assert.equal(result.pushed, 1);
    assert.equal(syncRequests(server).length, 1);
    assert.equal(JSON.parse(syncRequests(server)[0].text).deviceId, device.deviceId);
    // The slot is free again once the pass settled.
    await syncOnce(device.deviceId);
    assert.equal(syncRequests(server).length, 2);
  });

  test('a refused vault key and a time-out leave outbox and cursor as they were', async () => {
    const key = generateVaultKey();
    const device = await createDevice({ server, token: TOKEN, vaultKey: key });
    await device.save('n1', 'one');
    await device.pass();
    await device.save('n1', 'one, edited');
    const before = { outbox: await device.store.getOutboxOperations(), cursor: await device.store.getMeta('syncCursor', 0) };

    server.knobs.vaultKeyMismatch = true;
    try {
      await assert.rejects(device.pass(), (e) => e instanceof SyncEncryptionError && e.code === 'vault_key_mismatch');
    } finally {
      server.knobs.vaultKeyMismatch = false;
    }
    assert.deepEqual(await device.store.getOutboxOperations(), before.outbox);
    assert.equal(await device.store.getMeta('syncCursor', 0), before.cursor);

    server.knobs.stallMs = Infinity;
    try {
      const clock = new FakeClock();
      const pass = runSyncPass(device.deviceId, device.adapter, { clock });
      await settle(() => clock.pendingDelays().length === 1);
      clock.advance(30_000);
      await assert.rejects(pass, SyncTimeoutError);
    } finally {
      server.knobs.stallMs = 0;
    }
    assert.deepEqual(await device.store.getOutboxOperations(), before.outbox);
    assert.equal(await device.store.getMeta('syncCursor', 0), before.cursor);
  });
});

describe('passes between two devices', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  async function pair() {
    const vaultKey = generateVaultKey();
    const a = await createDevice({ server, token: TOKEN, vaultKey, name: 'A' });
    const b = await createDevice({ server, token: TOKEN, vaultKey, name: 'B' });
    return { vaultKey, vaultId: await deriveVaultId(vaultKey), a, b };
  }

  function run(device, options = {}) {
    return runSyncPasses({ runPass: () => device.syncOnce(device.deviceId), ...options });
  }

  test('600 pending operations go as 500 then 100 and arrive once on the other device', async () => {
    const { a, b, vaultId } = await pair();
    for (let i = 0; i < 600; i += 1) await a.save(`note-${String(i).padStart(3, '0')}`, `text ${i}`);
    server.log.length = 0;
    const passes = [];
    const totals = await runSyncPasses({
      runPass: async () => {
        const result = await a.syncOnce(a.deviceId);
        passes.push(result);
        return result;
      },
    });
    assert.deepEqual(syncRequests(server).map((entry) => entry.json.operations.length), [500, 100]);
    assert.deepEqual(passes.map((p) => [p.pushed, p.pending]), [[500, 100], [100, 0]]);
    assert.equal(totals.settled, true);
    assert.equal(totals.passes, 2);
    assert.equal(totals.pushed, 600);
    assert.equal((await a.store.getOutboxOperations()).length, 0);
    assert.ok((await a.store.getAllNotes()).every((note) => note.serverRevision === 1 && note.syncedBody === note.body));

    const pulled = await run(b);
    assert.equal(pulled.pulled, 600);
    assert.equal(pulled.settled, true);
    const notes = await b.store.getAllNotes();
    assert.equal(notes.length, 600);
    assert.equal(notes.find((note) => note.id === 'note-599').body, 'text 599');
    assert.equal(server.state.notes(vaultId).length, 600);
  });

  test('an oversize note stays pending and unchanged while the others sync', async () => {
    const { a, b } = await pair();
    const tooLarge = 'x'.repeat(1_124_969);
    await a.save('small-1', 'one');
    const bigNote = await a.save('too-large', tooLarge);
    await a.save('largest', 'y'.repeat(1_124_968));
    await a.save('small-2', 'two');
    const totals = await run(a);
    assert.equal(totals.settled, false);
    assert.equal(totals.passes, 1, 'only the blocked note is left, so the run stops');
    assert.equal(totals.blockedCount, 1);
    assert.equal(totals.blocked[0].noteId, 'too-large');
    assert.equal(totals.pending, 1);
    const outbox = await a.store.getOutboxOperations();
    assert.deepEqual(outbox.map((op) => op.noteId), ['too-large']);
    assert.equal(outbox[0].opId, totals.blocked[0].opId);
    const stored = await a.store.getNote('too-large');
    assert.equal(stored.body, tooLarge);
    assert.equal(stored.serverRevision, 0);
    assert.equal(stored.updatedAt, bigNote.updatedAt);

    await run(b);
    assert.deepEqual((await b.store.getAllNotes()).map((note) => note.id).sort(), ['largest', 'small-1', 'small-2']);
  });

  test('5000 changes count as more even when the server does not say so: nothing is acknowledged', async () => {
    const { a, vaultKey, vaultId } = await pair();
    for (let i = 0; i < 5000; i += 1) {
      const id = `seeded-${i}`;
      server.state.putNote(vaultId, { id, body: await encryptNoteBody(`seeded ${i}`, id, vaultKey), createdAt: 1, updatedAt: 1 });
    }
    server.knobs.pageSize = 5000;
    // A server that leaves out `hasMore`, as older ones do.
    const withoutHasMore = {
      ...a.adapter,
      fetch: async (url, init) => {
        const response = await globalThis.fetch(url, init);
        const reply = await response.json();
        delete reply.hasMore;
        return new Response(JSON.stringify(reply), { status: response.status });
      },
    };
    try {
      await a.save('mine', 'my text');
      const [sent] = await a.store.getOutboxOperations();
      const first = await runSyncPass(a.deviceId, withoutHasMore);
      assert.equal(first.pulled, 5000);
      assert.equal(first.pushed, 1);
      assert.equal(first.hasMore, true);
      assert.deepEqual(await a.store.getOutboxOperations(), [sent], 'accepted but not acknowledged');
      assert.equal(await a.store.getMeta('syncCursor', 0), 5000);

      const second = await runSyncPass(a.deviceId, withoutHasMore);
      assert.equal(second.pulled, 1, 'the echo of the operation');
      assert.equal(second.hasMore, false);
      assert.deepEqual(await a.store.getOutboxOperations(), []);
      const mine = await a.store.getNote('mine');
      assert.equal(mine.serverRevision, 1);
      // Sent twice with one id, written once.
      const requests = syncRequests(server).slice(-2);
      assert.deepEqual(requests.map((entry) => entry.json.operations.map((op) => op.opId)), [[sent.opId], [sent.opId]]);
      assert.equal(server.state.getNote(vaultId, 'mine').revision, 1);
    } finally {
      server.knobs.pageSize = 1000;
    }
  });

  test('a dropped reply followed by a retry does not duplicate anything', async () => {
    const { a, b, vaultId } = await pair();
    await a.save('n1', 'first');
    await a.save('n2', 'second');
    server.knobs.dropReplyNext = true;
    await assert.rejects(a.pass());
    assert.equal((await a.store.getOutboxOperations()).length, 2, 'nothing acknowledged without a reply');
    assert.equal(await a.store.getMeta('syncCursor', 0), 0);

    const totals = await run(a);
    assert.equal(totals.settled, true);
    assert.equal(totals.conflicts, 0);
    const remote = server.state.notes(vaultId);
    assert.deepEqual(remote.map((note) => [note.id, note.revision]), [['n1', 1], ['n2', 1]]);
    assert.deepEqual((await a.store.getAllNotes()).map((note) => [note.id, note.serverRevision]).sort(), [['n1', 1], ['n2', 1]]);

    await run(b);
    assert.deepEqual((await b.store.getAllNotes()).map((note) => note.body).sort(), ['first', 'second']);
    assert.equal((await b.store.getOutboxOperations()).length, 0);
  });

  test('non-overlapping edits merge; overlapping edits keep the local text and one conflict copy', async () => {
    const { a, b, vaultKey } = await pair();
    await a.save('n', 'alpha\nbeta\ngamma');
    await run(a);
    await run(b);
    await a.save('n', 'ALPHA\nbeta\ngamma');
    await b.save('n', 'alpha\nbeta\nGAMMA');
    await run(a);
    const merged = await run(b);
    assert.equal(merged.merged, 1);
    assert.equal(merged.settled, true);
    await run(a);
    for (const device of [a, b]) {
      const notes = await device.store.getAllNotes();
      assert.deepEqual(notes.map((note) => note.body), ['ALPHA\nbeta\nGAMMA'], device.name);
    }

    // Both change the same word.
    await a.save('n', 'ALPHA\nbeta from A\nGAMMA');
    const local = await b.save('n', 'ALPHA\nbeta from B\nGAMMA');
    const [bOperation] = await b.store.getOutboxOperations();
    await run(a);
    const aNote = await a.store.getNote('n');
    const conflicted = await b.pass();
    assert.equal(conflicted.conflicts, 1);
    const notes = await b.store.getAllNotes();
    const copies = notes.filter((note) => note.id.startsWith('conflict.'));
    assert.equal(copies.length, 1);
    const remoteOpId = server.state.getNote(await deriveVaultId(vaultKey), 'n').opId;
    assert.equal(copies[0].id, await conflictCopyId('n', bOperation.opId, remoteOpId));
    assert.equal(copies[0].id.length, 33);
    assert.equal(copies[0].body, `ALPHA ${CONFLICT_TITLE_MARKER}\nbeta from A\nGAMMA`);
    const kept = await b.store.getNote('n');
    assert.equal(kept.body, local.body, 'the local text stays in the note');
    assert.equal(kept.serverRevision, aNote.serverRevision);
    assert.equal(kept.syncedBody, aNote.body);
    assert.deepEqual((await b.store.getOutboxOperations()).map((op) => op.noteId).sort(), [copies[0].id, 'n'].sort());
  });

  test('the same conflict resolved again (retry or third device) finds the same copy and makes no second one', async () => {
    const { a, b, vaultKey, vaultId } = await pair();
    await a.save('n', 'shared text');
    await run(a);
    await run(b);
    const c = await createDevice({ server, token: TOKEN, vaultKey, name: 'C' });
    await run(c);
    await a.save('n', 'shared text by A');
    const editedOnB = await b.save('n', 'shared text by B');
    const [bOperation] = await b.store.getOutboxOperations();
    // The third device holds the same pending operation as B.
    assert.equal(await c.store.commitNoteSync({
      note: editedOnB, expectedNote: await c.store.getNote('n'), expectedOperation: null, nextOperation: bOperation,
    }), true);
    await run(a);

    const cursorBefore = await b.store.getMeta('syncCursor', 0);
    const first = await b.pass();
    assert.equal(first.conflicts, 1);
    const copyId = await conflictCopyId('n', bOperation.opId, server.state.getNote(vaultId, 'n').opId);
    const copy = await b.store.getNote(copyId);
    assert.ok(copy);
    const [copyOperation] = (await b.store.getOutboxOperations()).filter((op) => op.noteId === copyId);

    // Retry: the note and its operation as before the pass (its commit lost), the copy left from it.
    assert.equal(await b.store.commitNoteSync({
      note: editedOnB,
      expectedNote: await b.store.getNote('n'),
      expectedOperation: await b.store.getOutboxOperation('n'),
      nextOperation: bOperation,
    }), true);
    await b.store.setMeta('syncCursor', cursorBefore);
    const retried = await b.pass();
    assert.equal(retried.conflicts, 1);
    const bNotes = await b.store.getAllNotes();
    assert.deepEqual(bNotes.filter((note) => note.id.startsWith('conflict.')).map((note) => note.id), [copyId]);
    // The retry also sent the copy made before; it is that copy, not a new one.
    const after = await b.store.getNote(copyId);
    assert.deepEqual([after.body, after.createdAt], [copy.body, copy.createdAt]);
    const sentCopies = syncRequests(server).at(-1).json.operations.filter((op) => op.noteId === copyId);
    assert.deepEqual(sentCopies.map((op) => op.opId), [copyOperation.opId]);

    const third = await c.pass();
    assert.equal(third.conflicts, 1);
    assert.deepEqual((await c.store.getAllNotes()).filter((note) => note.id.startsWith('conflict.')).map((note) => note.id), [copyId]);

    // Both push their copy: the server ends with one.
    assert.equal((await run(b)).settled, true);
    assert.equal((await run(c)).settled, true);
    await run(a);
    await run(b);
    const remote = server.state.notes(vaultId);
    assert.deepEqual(remote.map((note) => note.id).sort(), [copyId, 'n'].sort());
    for (const device of [a, b, c]) {
      const notes = await device.store.getAllNotes();
      assert.deepEqual(notes.map((note) => note.id).sort(), [copyId, 'n'].sort(), device.name);
      assert.equal(notes.find((note) => note.id === 'n').body, 'shared text by B', device.name);
      assert.equal(notes.find((note) => note.id === copyId).body, `shared text by A ${CONFLICT_TITLE_MARKER}`, device.name);
    }
  });

  test('a note trashed here while the other device added lines keeps every line of both sides', async () => {
    const { a, b, vaultKey, vaultId } = await pair();
    const start = 'shopping\nmilk\nbread';
    await a.save('n', start);
    await run(a);
    await run(b);
    // B adds two lines at the end and syncs; A, on its older copy, adds two
    // at the same end and moves the note to the trash.
    const onB = `${start}\nB: eggs\nB: butter`;
    await b.save('n', onB);
    await run(b);
    const onA = `${start}\nA: apples\nA: pears`;
    await a.save('n', onA);
    const trashedAt = 1_700_000_100_000;
    await a.save('n', onA, { deletedAt: trashedAt });
    const trashing = await run(a);
    assert.equal(trashing.conflicts, 1);
    await run(b);
    await run(a);

    const copyBody = conflictCopyBody(onB);
    for (const device of [a, b]) {
      const notes = await device.store.getAllNotes();
      const note = notes.find((entry) => entry.id === 'n');
      assert.deepEqual([note.body, note.deletedAt], [onA, trashedAt], `${device.name}: the trashed note keeps this device's lines`);
      const copies = notes.filter((entry) => entry.id.startsWith('conflict.'));
      assert.deepEqual(copies.map((copy) => [copy.body, copy.deletedAt]), [[copyBody, null]],
        `${device.name}: the other device's lines in a conflict copy`);
      assert.deepEqual(await device.store.getOutboxOperations(), [], device.name);
    }
    const onServer = new Map();
    for (const remote of server.state.notes(vaultId)) onServer.set(remote.id, await decryptNoteBody(remote.body, remote.id, vaultKey));
    assert.equal(onServer.get('n'), onA);
    assert.deepEqual([...onServer].filter(([id]) => id.startsWith('conflict.')).map(([, body]) => body), [copyBody]);
  });

  test('a remote purge newer than the local tombstone leaves it as it is and the pass goes on', async () => {
    const { a, b, vaultKey, vaultId } = await pair();
    await a.save('gone', 'to be purged');
    await run(a);
    await a.save('gone', 'to be purged', { deletedAt: 1_700_000_000_500 });
    await run(a);
    const live = server.state.getNote(vaultId, 'gone');
    const emptyBody = await encryptNoteBody('', 'gone', vaultKey);
    const proof = await createPurgeProof({
      action: 'purge', id: 'gone', opId: 'purge-op', expectedRevision: live.revision, expectedDeletedAt: live.deletedAt, emptyBody,
    }, vaultKey);
    const receipt = {
      id: 'gone',
      body: emptyBody,
      createdAt: live.createdAt,
      updatedAt: 5000,
      deletedAt: live.deletedAt,
      pinned: false,
      revision: live.revision + 1,
      opId: 'purge-op',
      purgeProof: proof,
    };
    server.state.putNote(vaultId, { ...receipt, purgedAt: 5000 });
    const purged = await run(a);
    assert.equal(purged.settled, true);
    assert.equal((await a.store.getNote('gone')).purgedAt, 5000);

    // The same receipt again with a later purge time, then a note of another device.
    server.state.putNote(vaultId, { ...receipt, purgedAt: 9000 });
    await b.save('after', 'written later');
    await run(b);
    const scrubbed = [];
    const watched = {
      ...a.adapter,
      scrubPurgedNoteCaches: async (id) => {
        scrubbed.push(id);
        return a.store.scrubPurgedNoteCaches(id);
      },
    };
    const result = await runSyncPass(a.deviceId, watched);
    assert.equal(result.pulled, 2);
    assert.deepEqual(scrubbed, ['gone']);
    assert.deepEqual(await a.store.getNote('gone'), {
      id: 'gone', body: '', createdAt: live.createdAt, updatedAt: 5000, deletedAt: live.deletedAt,
      pinned: false, serverRevision: live.revision + 1, syncedBody: '', purgedAt: 5000,
    });
    assert.equal((await a.store.getNote('after')).body, 'written later');
    const cursor = await a.store.getMeta('syncCursor', 0);
    assert.equal(cursor, JSON.parse(JSON.stringify(syncRequests(server).at(-1).reply)).cursor);
    const next = await runSyncPass(a.deviceId, watched);
    assert.equal(next.pulled, 0, 'the cursor moved past the receipt');
  });
});

describe('a server that lost its state, between two devices', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  // Runs of passes until nothing is left to send or receive (a few at most).
  async function syncUntilSettled(device) {
    for (let run = 0; run < 5; run += 1) {
      const totals = await runSyncPasses({ runPass: () => device.syncOnce(device.deviceId) });
      if (totals.settled) return;
    }
    assert.fail(`${device.name} did not settle`);
  }

  async function serverTexts(vaultId, vaultKey) {
    const texts = new Map();
    for (const note of server.state.notes(vaultId)) texts.set(note.id, await decryptNoteBody(note.body, note.id, vaultKey));
    return texts;
  }

  // Six notes, each edited twice, synced on both devices; then the server
  // loses its state; each device writes a note of its own and keeps syncing.
  const losses = [
    { name: 'wiped', lose: (state) => state.reset() },
    { name: 'restored from a backup taken half-way', half: true, lose: (state, backup) => state.restore(backup) },
  ];
  for (const { name, half, lose } of losses) {
    test(`${name}: both devices and the server end with every note`, async () => {
      const vaultKey = generateVaultKey();
      const vaultId = await deriveVaultId(vaultKey);
      const a = await createDevice({ server, token: TOKEN, vaultKey, name: 'A' });
      const b = await createDevice({ server, token: TOKEN, vaultKey, name: 'B' });
      const expected = new Map();
      let backup = null;
      for (let i = 0; i < 6; i += 1) {
        if (half && i === 3) backup = server.state.backup();
        const id = `note-${i}`;
        await a.save(id, `first ${i}`);
        await syncUntilSettled(a);
        await a.save(id, `second ${i}`);
        expected.set(id, `second ${i}`);
      }
      await syncUntilSettled(a);
      await syncUntilSettled(b);
      assert.equal((await b.store.getAllNotes()).length, 6);

      lose(server.state, backup);
      await a.save('from-a', 'written on A after the loss');
      await b.save('from-b', 'written on B after the loss');
      expected.set('from-a', 'written on A after the loss');
      expected.set('from-b', 'written on B after the loss');
      for (let round = 0; round < 2; round += 1) {
        await syncUntilSettled(a);
        await syncUntilSettled(b);
      }

      for (const device of [a, b]) {
        const notes = new Map((await device.store.getAllNotes()).map((note) => [note.id, note.body]));
        for (const [id, text] of expected) assert.equal(notes.get(id), text, `${device.name}: ${id}`);
        assert.deepEqual(await device.store.getOutboxOperations(), [], device.name);
        assert.equal(await device.store.getMeta('syncRecovery', null), null, device.name);
      }
      const onServer = await serverTexts(vaultId, vaultKey);
      for (const [id, text] of expected) assert.equal(onServer.get(id), text, `server: ${id}`);
      // A note the restored server holds at an older text keeps that text
      // in a conflict copy: it cannot tell it from another device's edit.
      const copies = [...onServer].filter(([id]) => id.startsWith('conflict.')).map(([, text]) => text);
      for (const text of copies) assert.match(text, half ? /^first \d （冲突副本）$/ : /^$/);
      if (!half) assert.deepEqual(copies, []);
    });
  }

  // Every line of `lines` is in some note of the device, and of the server.
  async function assertLinesKept(devices, vaultId, vaultKey, lines) {
    for (const device of devices) {
      const bodies = (await device.store.getAllNotes()).map((note) => note.body).join('\n');
      for (const line of lines) assert.ok(bodies.split('\n').includes(line), `${device.name}: "${line}" in ${JSON.stringify(bodies)}`);
    }
    const onServer = [...(await serverTexts(vaultId, vaultKey)).values()].join('\n').split('\n');
    for (const line of lines) assert.ok(onServer.includes(line), `server: "${line}"`);
  }

  test('restored: another text under the revision this device holds is kept, and the next edit loses nothing', async () => {
    const vaultKey = generateVaultKey();
    const vaultId = await deriveVaultId(vaultKey);
    const a = await createDevice({ server, token: TOKEN, vaultKey, name: 'A' });
    const b = await createDevice({ server, token: TOKEN, vaultKey, name: 'B' });
    await a.save('n', 'line one');
    await syncUntilSettled(a);
    await syncUntilSettled(b);
    const backup = server.state.backup();
    await a.save('n', 'line one\nA: line two');
    await syncUntilSettled(a);
    assert.equal((await a.store.getNote('n')).serverRevision, 2);

    // Restored from before A's edit; B writes another note, then edits n,
    // which the server gives revision 2 again, past A's cursor.
    server.state.restore(backup);
    await b.save('other', 'written on B');
    await syncUntilSettled(b);
    await b.save('n', 'line one\nB: line two');
    await syncUntilSettled(b);
    const remote = server.state.getNote(vaultId, 'n');
    assert.equal(remote.revision, 2);
    assert.ok(remote.revision === (await a.store.getNote('n')).serverRevision);

    const seen = await a.pass();
    assert.equal(seen.conflicts, 1, 'taken as a remote change that does not merge');
    assert.equal(seen.hasMore, true, 'and as a sign that the server is behind: read from the start');
    await syncUntilSettled(a);
    await syncUntilSettled(b);
    // A's next edit.
    const [kept] = (await a.store.getAllNotes()).filter((note) => note.id === 'n');
    await a.save('n', `${kept.body}\nA: line three`);
    await syncUntilSettled(a);
    await syncUntilSettled(b);
    await syncUntilSettled(a);
    await assertLinesKept([a, b], vaultId, vaultKey, ['line one', 'A: line two', 'B: line two', 'A: line three', 'written on B']);
    for (const device of [a, b]) {
      assert.deepEqual(await device.store.getOutboxOperations(), [], device.name);
      assert.equal(await device.store.getMeta('syncRecovery', null), null, device.name);
    }
  });

  test('wiped: a device that only reads finds it out and reads from the start', async () => {
    const vaultKey = generateVaultKey();
    const vaultId = await deriveVaultId(vaultKey);
    const a = await createDevice({ server, token: TOKEN, vaultKey, name: 'A' });
    const b = await createDevice({ server, token: TOKEN, vaultKey, name: 'B' });
    // B writes three notes, each twice; A reads them.
    for (let i = 0; i < 3; i += 1) {
      await b.save(`b-${i}`, `first ${i}`);
      await syncUntilSettled(b);
      await b.save(`b-${i}`, `second ${i}`);
      await syncUntilSettled(b);
    }
    const clock = new FakeClock();
    const readOnA = () => runSyncPasses({ runPass: () => a.pass({ clock }) });
    assert.equal((await readOnA()).settled, true);
    assert.equal((await a.store.getAllNotes()).length, 3);

    // The server is wiped; B writes a note and sends everything again. The
    // server's sequence stays below A's cursor.
    server.state.reset();
    await b.save('b-new', 'written on B after the wipe');
    await syncUntilSettled(b);
    assert.equal(server.state.notes(vaultId).length, 4);
    const texts = () => a.store.getAllNotes().then((notes) => Object.fromEntries(notes.map((note) => [note.id, note.body])));

    // A only reads, pressing the button now and then.
    for (let press = 0; press < 20 && !(await texts())['b-new']; press += 1) {
      clock.advance(2000);
      await readOnA();
    }
    assert.deepEqual(await texts(), {
      'b-0': 'second 0', 'b-1': 'second 1', 'b-2': 'second 2', 'b-new': 'written on B after the wipe',
    });
    await syncUntilSettled(a);
    assert.deepEqual(await a.store.getOutboxOperations(), []);
    assert.equal(await a.store.getMeta('syncRecovery', null), null);
    assert.equal(server.state.notes(vaultId).length, 4, 'nothing sent twice');
  });

  test('a device that only reads and finds its last page as it was reads nothing more', async () => {
    const vaultKey = generateVaultKey();
    const a = await createDevice({ server, token: TOKEN, vaultKey, name: 'A' });
    const b = await createDevice({ server, token: TOKEN, vaultKey, name: 'B' });
    await b.save('n', 'text');
    await syncUntilSettled(b);
    const clock = new FakeClock();
    await a.pass({ clock });
    server.log.length = 0;
    const quiet = await a.pass({ clock });
    assert.equal(syncRequests(server).length, 1, 'the last page is not read again at once');
    clock.advance(30_000);
    const checked = await a.pass({ clock });
    assert.deepEqual(syncRequests(server).map((entry) => entry.json.cursor), [1, 1, 0], 'then read again from its own cursor');
    for (const result of [quiet, checked]) assert.deepEqual([result.pulled, result.hasMore], [0, false]);
    assert.equal(await a.store.getMeta('syncCursor', 0), 1);
    assert.equal(await a.store.getMeta('syncRecovery', null), null);
  });

  test('a note typed while the notes are read from the start is kept and sent', async () => {
    const vaultKey = generateVaultKey();
    const vaultId = await deriveVaultId(vaultKey);
    const a = await createDevice({ server, token: TOKEN, vaultKey, name: 'A' });
    for (let i = 0; i < 3; i += 1) await a.save(`n-${i}`, `text ${i}`);
    await syncUntilSettled(a);
    server.state.reset();
    await a.save('n-new', 'new');
    // The pass that sees the loss; the next reads from the start.
    const first = await runSyncPass(a.deviceId, a.adapter);
    assert.equal(first.hasMore, true);
    assert.equal(await a.store.getMeta('syncCursor', null), 0);
    await a.save('n-1', 'text 1, typed meanwhile');
    await syncUntilSettled(a);
    const onServer = await serverTexts(vaultId, vaultKey);
    assert.deepEqual(Object.fromEntries(onServer), {
      'n-new': 'new', 'n-0': 'text 0', 'n-1': 'text 1, typed meanwhile', 'n-2': 'text 2',
    });
    assert.deepEqual(await a.store.getOutboxOperations(), []);
  });
});

describe('two installations with one device id', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  // A and B hold one note synced at "alpha"; B runs under A's device id, as
  // a copy of A's configuration folder would.
  async function sharedId() {
    const vaultKey = generateVaultKey();
    const a = await createDevice({ server, token: TOKEN, vaultKey, name: 'A' });
    const b = await createDevice({ server, token: TOKEN, vaultKey, name: 'B' });
    await b.store.setMeta('deviceId', a.deviceId);
    await a.save('n', 'alpha');
    await runSyncPass(a.deviceId, a.adapter);
    await runSyncPass(a.deviceId, b.adapter);
    assert.equal((await b.store.getNote('n')).body, 'alpha');
    return { a, b, vaultId: await deriveVaultId(vaultKey), vaultKey };
  }

  test('edits on both merge instead of one overwriting the other, and the second takes a new id once', async () => {
    const { a, b, vaultId, vaultKey } = await sharedId();
    await a.save('n', 'from A\nalpha');
    await b.save('n', 'alpha\nfrom B');
    const first = await runSyncPass(a.deviceId, a.adapter);
    assert.equal(first.deviceId, undefined, 'A sees only its own changes');
    const second = await runSyncPass(a.deviceId, b.adapter);
    assert.match(second.deviceId, /^[0-9a-f-]{36}$/);
    assert.notEqual(second.deviceId, a.deviceId);
    assert.equal(await b.store.getMeta('deviceId'), second.deviceId);
    assert.equal(second.merged, 1);
    assert.equal((await b.store.getNote('n')).body, 'from A\nalpha\nfrom B');
    const again = await runSyncPass(second.deviceId, b.adapter);
    assert.equal(again.deviceId, undefined, 'the new id is kept');
    await runSyncPass(a.deviceId, a.adapter);
    assert.equal((await a.store.getNote('n')).body, 'from A\nalpha\nfrom B');
    const remote = server.state.getNote(vaultId, 'n');
    assert.equal(await decryptNoteBody(remote.body, 'n', vaultKey), 'from A\nalpha\nfrom B');
    assert.equal(remote.deviceId, second.deviceId);
  });

  test('a change of its own sent earlier, whose answer was lost, is still taken as its own', async () => {
    const { a } = await sharedId();
    await a.save('n', 'alpha beta');
    server.knobs.dropReplyNext = true;
    await assert.rejects(runSyncPass(a.deviceId, a.adapter));
    // Typed again before the next pass: a new operation on the same base.
    await a.save('n', 'alpha beta gamma');
    const result = await runSyncPass(a.deviceId, a.adapter);
    assert.equal(result.deviceId, undefined);
    assert.equal(result.conflicts, 0);
    await runSyncPass(a.deviceId, a.adapter);
    assert.equal((await a.store.getNote('n')).body, 'alpha beta gamma');
    assert.deepEqual(await a.store.getOutboxOperations(), []);
  });
  test('two tabs of one installation never take each other for another installation', async () => {
    const vaultKey = generateVaultKey();
    const a = await createDevice({ server, token: TOKEN, vaultKey, name: 'first tab' });
    const tab = await openTab(a);
    await a.save('n', 'alpha');
    await a.pass();
    await tab.pass();
    // The second tab's pass has read what was sent so far and waits for the
    // network while the first tab sends an edit whose answer is lost.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const waiting = { ...tab.adapter, fetch: async (...args) => { await held; return globalThis.fetch(...args); } };
    const second = runSyncPass(a.deviceId, waiting);
    await a.save('n', 'alpha beta');
    server.knobs.dropReplyNext = true;
    await assert.rejects(a.pass());
    release();
    const secondResult = await second;
    assert.equal(secondResult.deviceId, undefined, 'the second tab takes the first tab\'s edit as its own');
    // The first tab types on and sends again.
    await a.save('n', 'alpha beta gamma');
    const firstResult = await a.pass();
    assert.equal(firstResult.deviceId, undefined, 'the first tab keeps the id too');
    await a.pass();
    await tab.pass();
    assert.equal(await a.store.getMeta('deviceId'), a.deviceId);
    assert.equal((await a.store.getNote('n')).body, 'alpha beta gamma');
    assert.deepEqual((await a.store.getAllNotes()).map((note) => note.id), ['n'], 'no conflict copy');
    assert.deepEqual(await a.store.getOutboxOperations(), []);
  });

  test('a long run of lost answers is not taken for another installation', async () => {
    const { a, vaultId, vaultKey } = await sharedId();
    let text = 'alpha';
    for (let lost = 0; lost < 17; lost += 1) {
      text += `\nline ${lost}`;
      await a.save('n', text);
      server.knobs.dropReplyNext = true;
      await assert.rejects(runSyncPass(a.deviceId, a.adapter));
    }
    text += '\nthe last line';
    await a.save('n', text);
    const answered = await runSyncPass(a.deviceId, a.adapter);
    assert.equal(answered.deviceId, undefined);
    assert.equal(answered.conflicts, 0);
    await runSyncPass(a.deviceId, a.adapter);
    assert.equal(await a.store.getMeta('deviceId'), a.deviceId);
    assert.equal((await a.store.getNote('n')).body, text);
    assert.deepEqual((await a.store.getAllNotes()).map((note) => note.id), ['n']);
    assert.deepEqual(await a.store.getOutboxOperations(), []);
    assert.equal(await decryptNoteBody(server.state.getNote(vaultId, 'n').body, 'n', vaultKey), text);
  });
});

describe('several passes', () => {
  const quiet = { pushed: 0, pulled: 0, conflicts: 0, merged: 0, rebased: 0, pending: 0, blocked: [], blockedCount: 0, hasMore: false };

  async function runScripted(results, shouldPause) {
    const indexes = [];
    const totals = await runSyncPasses({
      runPass: async (index) => {
        indexes.push(index);
        return results[Math.min(index, results.length - 1)];
      },
      shouldPause,
    });
    return { totals, indexes };
  }

  test('stops when settled, when only blocked work is left, when paused, or after four passes', async () => {
    const blockedEntry = { noteId: 'big', opId: 'op-big', code: 'payload_too_large' };
    const cases = [
      { name: 'settled', results: [{ ...quiet, pushed: 3 }], passes: 1, settled: true, paused: false },
      { name: 'more, then settled', results: [{ ...quiet, pulled: 2, hasMore: true }, { ...quiet, pulled: 1 }], passes: 2, settled: true, paused: false },
      { name: 'always more', results: [{ ...quiet, pulled: 1, hasMore: true }], passes: 4, settled: false, paused: false },
      { name: 'only blocked left', results: [{ ...quiet, pending: 1, blocked: [blockedEntry], blockedCount: 1 }], passes: 1, settled: false, paused: false },
      { name: 'blocked and more', results: [{ ...quiet, pending: 1, blocked: [blockedEntry], blockedCount: 1, hasMore: true }], passes: 4, settled: false, paused: false },
      { name: 'pending work left', results: [{ ...quiet, pending: 2 }], passes: 4, settled: false, paused: false },
    ];
    for (const { name, results, passes, settled, paused } of cases) {
      const { totals, indexes } = await runScripted(results);
      assert.equal(totals.passes, passes, name);
      assert.deepEqual(indexes, [...Array(passes).keys()], name);
      assert.equal(totals.settled, settled, name);
      assert.equal(totals.paused, paused, name);
    }
  });

  test('sums the counts, keeps the last pending state and the last blocked notes once each', async () => {
    const entry = (noteId) => ({ noteId, opId: `op-${noteId}`, code: 'payload_too_large' });
    const results = [
      { ...quiet, pushed: 2, merged: 1, pending: 5, hasMore: true, blocked: [entry('x')], blockedCount: 1 },
      { ...quiet, pulled: 4, conflicts: 1, rebased: 2, pending: 3, blocked: [entry('y'), entry('y'), entry('z')], blockedCount: 3 },
    ];
    const { totals } = await runScripted(results, (result, index) => index === 1);
    assert.deepEqual(totals, {
      pushed: 2, pulled: 4, conflicts: 1, merged: 1, rebased: 2, pending: 3, hasMore: false, passes: 2,
      settled: false, paused: true, blocked: [entry('y'), entry('z')], blockedCount: 2,
    });
  });

  test('a settled pass is not paused', async () => {
    const { totals } = await runScripted([{ ...quiet }], () => true);
    assert.equal(totals.settled, true);
    assert.equal(totals.paused, false);
  });
});
