// The transfer services on a hand-moved clock: list polling, deletions
// against the fake server over the browser transfer store, expiry cleanup,
// the task queue, save tokens, the scope guard, render deferral and the
// record helpers.
import { IDBFactory } from 'fake-indexeddb';
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import { FakeClock } from '../notes/fake-clock.mjs';
import { TransferError, transferVaultId } from '../../../web/transfers/protocol.js';
import { runUpload, stageTransfer } from '../../../web/transfers/transfer-client.js';
import { TransferStore } from '../../../web/transfers/transfer-store.js';
import {
  ExpiryCleanup, RenderDeferral, SaveTokenRegistry, ScopeGuard, TaskQueue, TransferDeleteWorkflow, TransferListPoller,
  limitList, listSignature, recordChanged, recordsEqual, workLevel,
} from '../../../web/transfers/services.js';
import { bytesSource, patternBytes, randomVaultKey, settleUntil } from './engine-scenarios.mjs';

const TOKEN = 'services-token';
let server;

before(async () => {
  server = await startFakeServer({ token: TOKEN });
});
after(async () => {
  await server.close();
});
beforeEach(() => {
  server.log.length = 0;
  server.knobs.failNext = null;
});

function fails(code, text) {
  return (error) => {
    assert.ok(error instanceof TransferError, `expected TransferError, got ${error?.name}: ${error?.message}`);
    assert.equal(error.code, code);
    if (text !== undefined) assert.equal(error.message, text);
    return true;
  };
}

const requestsTo = (id) => server.log.filter((entry) => entry.path.includes(id));

describe('TransferListPoller', () => {
  function poller() {
    const clock = new FakeClock();
    return { clock, poller: TransferListPoller({ now: () => clock.now() }) };
  }
  const state = { visible: true, online: true, open: true, work: 'idle' };

  test('due at once, never twice within 1 s, then by the interval', () => {
    const { clock, poller: p } = poller();
    assert.equal(p.due({ ...state, visible: false }), false);
    assert.equal(p.due({ ...state, online: false }), false);
    assert.equal(p.due(state), true);
    const token = p.begin();
    p.wake();
    assert.equal(p.due(state), false, 'a poll began less than 1 s ago');
    clock.advance(999);
    assert.equal(p.due(state), false);
    clock.advance(1);
    assert.equal(p.due(state), true, 'woken: due once the second has passed');
    assert.equal(p.settle(token, { changed: false }), true);
    const next = p.begin();
    p.settle(next, {});
    assert.equal(p.interval(state), 4_000, 'just after activity');
    clock.advance(3_999);
    assert.equal(p.due(state), false);
    clock.advance(1);
    assert.equal(p.due(state), true);
  });

  test('failures back off 4 s, 8 s, 16 s and a success clears them', () => {
    const { clock, poller: p } = poller();
    clock.advance(20 * 60_000);
    const waits = [];
    for (let i = 0; i < 3; i += 1) {
      p.settle(p.begin(), { failed: true });
      waits.push(p.interval(state));
      clock.advance(waits[i] - 1);
      assert.equal(p.due(state), false);
      clock.advance(1);
      assert.equal(p.due(state), true);
    }
    assert.deepEqual(waits, [4_000, 8_000, 16_000]);
    for (let i = 0; i < 10; i += 1) p.settle(p.begin(), { failed: true });
    assert.equal(p.interval(state), 900_000);
    p.settle(p.begin(), { changed: false });
    assert.equal(p.interval(state), 300_000, 'quiet 20 minutes, open and idle');
  });

  test('intervals by quiet time and work; a closed idle station waits 15 minutes', () => {
    const { clock, poller: p } = poller();
    p.settle(p.begin(), {});
    assert.equal(p.interval({ open: false, work: 'idle' }), 900_000);
    assert.equal(p.interval({ open: false, work: 'working' }), 4_000);
    clock.advance(60_000);
    assert.equal(p.interval({ open: true, work: 'idle' }), 15_000);
    clock.advance(120_000);
    assert.equal(p.interval({ open: true, work: 'working' }), 15_000);
    assert.equal(p.interval({ open: true, work: 'idle' }), 60_000);
    clock.advance(420_000);
    assert.equal(p.interval({ open: true, work: 'waiting' }), 60_000);
    assert.equal(p.interval({ open: true, work: 'idle' }), 300_000);
    assert.equal(p.interval({ open: false, work: 'idle' }), 900_000);
    p.activity();
    assert.equal(p.interval({ open: true, work: 'idle' }), 4_000);
  });

  test('a stale token is ignored; reset and a clock set back start afresh', () => {
    const { clock, poller: p } = poller();
    const old = p.begin();
    const current = p.begin();
    assert.equal(p.settle(old, { failed: true }), false);
    assert.equal(p.settle(current, { failed: true }), true);
    const before = p.begin();
    p.reset();
    assert.equal(p.settle(before, { failed: true }), false);
    assert.equal(p.failures, 0, 'a new scope clears the failures');
    clock.advance(2_000);
    const t = p.begin();
    clock.set(clock.now() - 10_000);
    assert.equal(p.due(state), true, 'a clock set back forgets the last poll');
    assert.equal(p.failures, 0);
    assert.equal(p.settle(t, { failed: true }), false);
  });

  test('workLevel and listSignature', () => {
    assert.equal(workLevel([], { localBusy: true }), 'working');
    assert.equal(workLevel([{ kind: 'transfer', status: 'uploading' }]), 'working');
    assert.equal(workLevel([{ kind: 'transfer', status: 'uploading', userPaused: true }]), 'idle');
    assert.equal(workLevel([{ kind: 'transfer', status: 'uploading', localDeleteRequested: true }]), 'idle');
    const rec = { kind: 'recording', status: 'ready', processingStatus: 'processing', controlState: 'active' };
    assert.equal(workLevel([rec]), 'working');
    assert.equal(workLevel([{ ...rec, phase: 'waiting_retry' }]), 'waiting');
    assert.equal(workLevel([{ ...rec, processorPresence: { state: 'offline' } }]), 'waiting');
    assert.equal(workLevel([{ ...rec, processingStatus: 'completed' }]), 'idle');
    assert.equal(workLevel([{ ...rec, controlState: 'cancelled' }]), 'idle');
    const a = { id: 'b', kind: 'transfer', status: 'ready', extra: 1 };
    const b = { id: 'a', kind: 'recording', status: 'ready', processorPresence: { state: 'online' } };
    assert.equal(listSignature([a, b]), listSignature([b, { ...a, extra: 2 }]));
    assert.notEqual(listSignature([a, b]), listSignature([a, { ...b, processorPresence: { state: 'offline' } }]));
    assert.notEqual(listSignature([a]), listSignature([{ ...a, status: 'expired' }]));
  });
});

// --- deletions against the fake server ------------------------------------------------

async function deviceSetup() {
  const clock = new FakeClock();
  const vaultKey = randomVaultKey();
  const config = { serverUrl: server.url, serverToken: TOKEN, vaultKey };
  const destination = `${server.url}/api/transfers`;
  const vaultId = await transferVaultId(vaultKey);
  const store = TransferStore({ desktop: false, indexedDB: new IDBFactory(), now: () => clock.now() });
  let online = true;
  const stops = [];
  const cleanups = [];
  let transportStopped = true;
  const workflow = TransferDeleteWorkflow({
    store,
    getConfig: async () => config,
    stop: async (record) => {
      stops.push(record.id);
      return { transportStopped };
    },
    cleanup: async (record) => {
      cleanups.push(record.id);
      await store.deleteTransferChunks(record.id);
    },
    now: () => clock.now(),
    isOnline: () => online,
    clock,
  });
  const stage = async (bytes) => {
    const record = await stageTransfer({ source: bytesSource(bytes), vaultKey, store, destination, clock });
    return record.id;
  };
  const upload = async (id) => runUpload({ id, config, store, clock });
  return {
    clock, config, destination, vaultId, store, workflow, stops, cleanups, stage, upload,
    setOnline: (value) => { online = value; },
    setTransportStopped: (value) => { transportStopped = value; },
  };
}

describe('TransferDeleteWorkflow', () => {
  test('an upload that never reached the server completes without a server call', async () => {
    const d = await deviceSetup();
    const id = crypto.randomUUID();
    const record = { id, kind: 'transfer', localState: 'staging_failed', byteLength: 3 };
    const result = await d.workflow.request(record);
    assert.deepEqual(result, { complete: true, canonicalSkipped: false });
    assert.deepEqual(requestsTo(id), []);
    assert.deepEqual(d.stops, [id]);
    assert.deepEqual(d.cleanups, [id]);
    const stored = await d.store.getTransfer(id);
    assert.equal(stored.status, 'deleted');
    assert.equal(stored.localDeleteState, 'complete');
    assert.equal(stored.localDeleteOriginalState, 'staging_failed');
    assert.equal(stored.localCleanedAt, d.clock.now());
    assert.deepEqual(stored.downloadChunks, []);
  });

  test('offline: waits for the network 4 s later, then the next due run deletes on the server', async () => {
    const d = await deviceSetup();
    const id = await d.stage(patternBytes(1_000));
    await d.upload(id);
    d.setOnline(false);
    const stored = await d.store.getTransfer(id);
    const result = await d.workflow.request(stored);
    assert.deepEqual(result, { pending: true, waitingNetwork: true, transportStopped: true });
    let record = await d.store.getTransfer(id);
    assert.equal(record.localDeleteState, 'waiting_network');
    assert.equal(record.localDeleteNextAt, d.clock.now() + 4_000);
    assert.equal(record.userPaused, true, 'the upload does not resume');
    assert.equal(record.localState, 'cancelled');
    d.setOnline(true);
    await d.workflow.resumeDue();
    assert.equal(d.workflow.size, 0, 'not due before 4 s');
    d.clock.advance(4_000);
    await d.workflow.resumeDue();
    assert.equal(d.workflow.has(id), true);
    await settleUntil(() => !d.workflow.has(id), 'deletion ran');
    record = await d.store.getTransfer(id);
    assert.equal(record.localDeleteState, 'complete');
    assert.equal(server.log.filter((e) => e.method === 'DELETE' && e.path.endsWith(id)).length, 1);
    assert.equal(server.transfers.item(d.vaultId, id).item.status, 'deleted');
  });

  test('404 on the lookup: the descriptor is created again, then deleted', async () => {
    const d = await deviceSetup();
    const id = await d.stage(patternBytes(500));
    await d.store.patchTransfer(id, { remoteInitializationAttempted: true, vaultId: d.vaultId, destination: d.destination });
    const result = await d.workflow.request(await d.store.getTransfer(id));
    assert.deepEqual(result, { complete: true, canonicalSkipped: false });
    const calls = requestsTo(id).map((e) => `${e.method} ${e.status}`);
    assert.deepEqual(calls, ['GET 404', 'DELETE 204', 'GET 200']);
    assert.equal(server.transfers.item(d.vaultId, id).item.status, 'deleted');
    assert.equal(server.log.filter((e) => e.method === 'POST' && e.path === '/api/transfers').length, 1);
  });

  test('a record without encrypted metadata that the server does not know stays blocked', async () => {
    const d = await deviceSetup();
    const id = crypto.randomUUID();
    await d.store.putTransfer({
      id, kind: 'transfer', localState: 'uploading', remoteInitializationAttempted: true, vaultId: d.vaultId,
      destination: d.destination, byteLength: 10, chunkSize: 8_388_608, chunkCount: 1,
    });
    await assert.rejects(d.workflow.request(await d.store.getTransfer(id)), fails(
      'transfer_delete_descriptor_missing', '原任务的云端身份尚未确认，已停止上传并保留本机副本，请稍后重试删除。',
    ));
    const record = await d.store.getTransfer(id);
    assert.equal(record.localDeleteState, 'blocked');
    assert.equal(record.localDeleteLastError, 'transfer_delete_descriptor_missing');
  });

  test('410 at the lookup completes locally', async () => {
    const d = await deviceSetup();
    const id = await d.stage(patternBytes(200));
    await d.upload(id);
    server.log.length = 0;
    server.knobs.failNext = { status: 410, code: 'transfer_expired', path: `/api/transfers/${id}` };
    const result = await d.workflow.request(await d.store.getTransfer(id));
    assert.equal(result.complete, true);
    assert.deepEqual(requestsTo(id).map((e) => `${e.method} ${e.status}`), ['GET 410']);
    assert.equal(server.transfers.item(d.vaultId, id).item.status, 'ready', 'nothing more was asked of the server');
  });

  test('three failures stop the automatic retries; a forced run resets the count', async () => {
    const d = await deviceSetup();
    const id = await d.stage(patternBytes(200));
    await d.upload(id);
    server.knobs.failNext = { status: 500, path: `/api/transfers/${id}`, count: 3 };
    await assert.rejects(d.workflow.request(await d.store.getTransfer(id)), fails('transfer_http_500'));
    let record = await d.store.getTransfer(id);
    assert.deepEqual([record.localDeleteState, record.localDeleteAttempts, record.localDeleteNextAt, record.localDeleteLastError],
      ['blocked', 1, d.clock.now() + 5_000, 'transfer_http_500']);
    await d.workflow.resumeDue();
    assert.equal(d.workflow.size, 0, 'not before 5 s');
    d.clock.advance(5_000);
    await d.workflow.resumeDue();
    await settleUntil(() => !d.workflow.has(id));
    record = await d.store.getTransfer(id);
    assert.deepEqual([record.localDeleteAttempts, record.localDeleteNextAt], [2, d.clock.now() + 30_000]);
    d.clock.advance(30_000);
    await d.workflow.resumeDue();
    await settleUntil(() => !d.workflow.has(id));
    record = await d.store.getTransfer(id);
    assert.deepEqual([record.localDeleteAttempts, record.localDeleteNextAt], [3, null]);
    d.clock.advance(3_600_000);
    await d.workflow.resumeDue();
    assert.equal(d.workflow.size, 0, 'three failures: no automatic run');
    assert.deepEqual(await d.workflow.resume(id), { deferred: true });
    const forced = await d.workflow.resume(id, { force: true });
    assert.equal(forced.complete, true);
    record = await d.store.getTransfer(id);
    assert.equal(record.localDeleteAttempts, 0);
    assert.equal(record.localDeleteState, 'complete');
  });

  test('a transport that has not stopped keeps the deletion pending', async () => {
    const d = await deviceSetup();
    const id = await d.stage(patternBytes(100));
    await d.upload(id);
    d.setTransportStopped(false);
    const result = await d.workflow.request(await d.store.getTransfer(id));
    assert.deepEqual(result, { pending: true, waitingServer: true, transportStopped: false });
    const record = await d.store.getTransfer(id);
    assert.equal(record.localDeleteState, 'stopping');
    assert.deepEqual(d.cleanups, []);
  });

  test('a record of another scope is refused; a foreign kind is refused; resume is single-flight', async () => {
    const d = await deviceSetup();
    const id = crypto.randomUUID();
    const foreign = { id, kind: 'transfer', localState: 'pending', vaultId: 'other', destination: d.destination };
    await assert.rejects(d.workflow.request(foreign), fails(
      'transfer_scope_changed', '这份材料属于原同步空间。请回到原空间后继续删除，未改动原文件。',
    ));
    assert.equal(await d.store.getTransfer(id), null, 'nothing stored for a refused request');
    await assert.rejects(d.workflow.request({ id: crypto.randomUUID(), kind: 'photo' }),
      fails('recording_delete_invalid', '此材料不能通过这个入口删除。'));
    await assert.rejects(d.workflow.request({ id: 'nope', kind: 'transfer' }), fails('invalid_transfer_id'));
    const local = { id: crypto.randomUUID(), kind: 'transfer', localState: 'staging' };
    await d.workflow.request(local);
    // Two resumes in one turn share one run (a poll for a run in flight
    // could miss a run that starts and ends between two looks).
    const again = d.workflow.resume(local.id);
    assert.equal(d.workflow.has(local.id), true);
    assert.equal(d.workflow.resume(local.id), again);
    await again;
    assert.equal(d.workflow.has(local.id), false);
  });
});

describe('ExpiryCleanup', () => {
  test('an uploaded record the server no longer lists and answers 410 for is cleaned once', async () => {
    const d = await deviceSetup();
    const id = await d.stage(patternBytes(300));
    await d.upload(id);
    const kept = await d.stage(patternBytes(301));
    await d.upload(kept);
    server.transfers.expire(d.vaultId, id);
    const cleared = [];
    const cleanup = ExpiryCleanup({
      store: {
        ...d.store,
        downloadCache: () => ({ clear: async (record) => cleared.push(record.id) }),
      },
      now: () => d.clock.now(),
      clock: d.clock,
    });
    const records = await d.store.listTransfers();
    const result = await cleanup.clean(records, d.config, [kept]);
    assert.deepEqual(result, { checked: 1, cleaned: 1, blocked: 0 });
    assert.deepEqual(cleared, [id]);
    const record = await d.store.getTransfer(id);
    assert.deepEqual([record.localState, record.status, record.expiryCleanupState], ['expired', 'expired', 'complete']);
    assert.equal(await d.store.getTransferChunk(id, 0), null);
    assert.notEqual(await d.store.getTransferChunk(kept, 0), null, 'the listed record is left alone');
    assert.deepEqual(await cleanup.clean(await d.store.listTransfers(), d.config, [kept]), { checked: 0, cleaned: 0, blocked: 0 });
  });

  test('a failing cleanup is blocked with its code and waits 5 s', async () => {
    const d = await deviceSetup();
    const id = await d.stage(patternBytes(300));
    await d.upload(id);
    server.knobs.failNext = { status: 410, code: 'transfer_expired', path: `/api/transfers/${id}` };
    const cleanup = ExpiryCleanup({
      store: d.store,
      downloadManager: { cancel: async () => {} },
      now: () => d.clock.now(),
      clock: d.clock,
    });
    await d.store.patchTransfer(id, { downloadOutputHandle: crypto.randomUUID(), metadata: null });
    const result = await cleanup.clean(await d.store.listTransfers(), d.config, []);
    assert.deepEqual(result, { checked: 1, cleaned: 0, blocked: 1 });
    const record = await d.store.getTransfer(id);
    assert.deepEqual(
      [record.expiryCleanupState, record.expiryCleanupAttempts, record.expiryCleanupNextAttemptAt, record.expiryCleanupLastError],
      ['blocked', 1, d.clock.now() + 5_000, 'expiry_download_scope_invalid'],
    );
    server.log.length = 0;
    assert.deepEqual(await cleanup.clean(await d.store.listTransfers(), d.config, []), { checked: 0, cleaned: 0, blocked: 1 });
    assert.deepEqual(requestsTo(id), [], 'a cleanup not yet due asks nothing');
  });
});

describe('TaskQueue', () => {
  test('bounded concurrency, keyed de-duplication, stop of queued and running entries', async () => {
    assert.throws(() => TaskQueue({ concurrency: 4 }), fails('invalid_download_concurrency'));
    const gates = new Map();
    const gate = (id) => new Promise((resolve, reject) => gates.set(id, { resolve, reject }));
    let changes = 0;
    const queue = TaskQueue({ concurrency: 2, onChange: () => { changes += 1; } });
    const a = queue.run('a', () => gate('a'));
    assert.equal(queue.run('a', () => 'other'), a);
    const b = queue.run('b', (signal) => new Promise((resolve, reject) => {
      signal.addEventListener('abort', () => reject(signal.reason));
    }));
    const c = queue.run('c', () => gate('c'));
    await settleUntil(() => queue.active === 2);
    assert.deepEqual([queue.state('a'), queue.state('b'), queue.state('c')], ['running', 'running', 'queued']);
    assert.deepEqual(queue.ids(), ['a', 'b', 'c']);
    await queue.stop('b', new Error('stopped'));
    await assert.rejects(b, /stopped/);
    await settleUntil(() => queue.state('c') === 'running');
    gates.get('a').resolve('A');
    assert.equal(await a, 'A');
    const d = queue.run('d', () => 'D');
    const e = queue.run('e', () => 'E');
    await queue.stop('e', new Error('never ran'));
    await assert.rejects(e, /never ran/);
    assert.equal(await d, 'D');
    gates.get('c').resolve('C');
    assert.equal(await c, 'C');
    assert.equal(queue.size, 0);
    assert.ok(changes > 0);
    await queue.stopAll();
  });
});

describe('SaveTokenRegistry', () => {
  test('a save needs the current token and the gate; an attempted save spends the token', async () => {
    let allowed = true;
    const tokens = SaveTokenRegistry({ canSave: () => allowed });
    assert.deepEqual(await tokens.save('x', async () => true), { attempted: false, saved: false });
    const token = tokens.request('x');
    assert.equal(tokens.current('x', token), true);
    allowed = false;
    assert.deepEqual(await tokens.save('x', async (shouldExport) => shouldExport()), { attempted: false, saved: false });
    assert.equal(tokens.has('x'), true, 'a save not allowed keeps the token');
    allowed = true;
    let release;
    const running = tokens.save('x', (shouldExport) => new Promise((resolve) => {
      release = () => resolve(shouldExport());
    }));
    assert.equal(tokens.save('x', async () => false), running);
    assert.equal(tokens.isSaving('x'), true);
    tokens.suspend();
    assert.equal(tokens.has('x'), true, 'suspend keeps tokens while a save runs');
    release();
    assert.deepEqual(await running, { attempted: true, saved: true });
    assert.equal(tokens.has('x'), false);
    const again = tokens.request('y');
    const closed = tokens.save('y', async (shouldExport) => {
      allowed = false;
      return shouldExport();
    });
    assert.deepEqual(await closed, { attempted: false, saved: false });
    assert.equal(tokens.current('y', again), true, 'not attempted: the token stays');
    tokens.suspend();
    assert.equal(tokens.has('y'), false);
  });
});

describe('ScopeGuard', () => {
  test('a ticket from before the last scope change is refused; a captured generation goes stale', () => {
    let wall = 1_000_000;
    let mono = 50;
    const guard = ScopeGuard({ now: () => wall, monotonicNow: () => mono });
    const generation = guard.capture();
    wall += 100;
    mono += 100;
    const early = { createdAt: wall - 10 };
    assert.equal(guard.acceptsTicket(early), true);
    guard.invalidate();
    assert.equal(guard.acceptsTicket(early), false);
    assert.throws(() => guard.assert(generation), fails('transfer_scope_changed', '同步空间已切换，请在当前空间重新选择或拖入文件'));
    guard.assert(guard.capture());
    wall += 5;
    assert.equal(guard.acceptsTicket({ createdAt: wall }), true);
    assert.equal(guard.acceptsTicket({ createdAt: wall + 1 }), false, 'from the future');
    assert.equal(guard.acceptsTicket({ createdAt: 1.5 + wall }), false);
    // A wall clock set back does not lower the floor.
    wall -= 60_000;
    mono += 10;
    guard.invalidate();
    assert.equal(guard.acceptsTicket({ createdAt: wall }), false);
  });
});

describe('RenderDeferral', () => {
  test('renders owed while a pointer is down happen once on release', () => {
    const clock = new FakeClock();
    let renders = 0;
    const deferral = RenderDeferral({
      render: () => { renders += 1; },
      setTimer: (fn, ms) => clock.setTimeout(fn, ms),
      clearTimer: (handle) => clock.clearTimeout(handle),
    });
    assert.equal(deferral.defer(), false);
    deferral.begin(7);
    assert.equal(deferral.defer(), true);
    assert.equal(deferral.defer(), true);
    deferral.end(8);
    clock.advance(0);
    assert.equal(renders, 0, 'another pointer does not release');
    deferral.end(7);
    clock.advance(0);
    assert.equal(renders, 1);
    deferral.begin(1);
    deferral.defer();
    clock.advance(1_999);
    assert.equal(renders, 1);
    clock.advance(1);
    assert.equal(renders, 2, 'released after 2 s');
    assert.equal(deferral.defer(), false);
  });
});

describe('record helpers', () => {
  test('recordsEqual treats null and undefined alike', () => {
    assert.equal(recordsEqual({ a: null, b: [1, { c: undefined }] }, { b: [1, {}] }), true);
    assert.equal(recordsEqual({ a: [1, 2] }, { a: [2, 1] }), false);
    assert.equal(recordsEqual(0, null), false);
  });

  test('recordChanged', () => {
    const stored = { id: 'x', status: 'ready', observedAt: 1_000, observedServerTime: 5_000 };
    const table = [
      [null, { status: 'ready' }, true],
      [stored, { status: 'ready' }, false],
      [stored, { status: 'expired' }, true],
      [stored, { noteId: null }, false],
      [stored, { observedAt: 2_000, observedServerTime: 6_000 }, false],
      [stored, { observedAt: 2_000, observedServerTime: 7_000 }, false],
      [stored, { observedAt: 2_000, observedServerTime: 7_001 }, true],
      [stored, { observedAt: 2_000, observedServerTime: null }, true],
      [{ id: 'x' }, { observedAt: 2_000 }, true],
      [{ id: 'x', observedAt: 2_000 }, { observedAt: 2_000 }, false],
    ];
    for (const [before, patch, changed] of table) {
      assert.equal(recordChanged(before, patch), changed, JSON.stringify([before, patch]));
    }
  });

  test('limitList keeps retained ids beyond the limit', () => {
    const items = Array.from({ length: 100 }, (_, i) => ({ id: `i${i}` }));
    const plain = limitList(items);
    assert.equal(plain.items.length, 80);
    assert.equal(plain.remaining, 20);
    const kept = limitList(items, { limit: 10, retainIds: ['i50', 'i3'] });
    assert.deepEqual(kept.items.map((item) => item.id), [...Array.from({ length: 10 }, (_, i) => `i${i}`), 'i50']);
    assert.equal(kept.remaining, 89);
  });
});
