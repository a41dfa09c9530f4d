// TransferClient, staging, upload runs, controls and the dedup lookup under
// node against the fake server; the scenarios shared with Chromium are in
// engine-scenarios.mjs.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import { FakeClock } from '../notes/fake-clock.mjs';
import { TransferError, transferVaultId } from '../../../web/transfers/protocol.js';
import {
  TransferClient, controlProcessing, listServerTransfers, lookupRecordingDuplicate, runUpload, stageTransfer,
} from '../../../web/transfers/transfer-client.js';
import {
  bytesSource, memoryStore, patternBytes, randomVaultKey, settleUntil,
} from './engine-scenarios.mjs';

const TOKEN = 'transfer-client-token';
const TOKEN_RE = `ovrd1.${'b'.repeat(43)}`;
let server;

before(async () => {
  server = await startFakeServer({ token: TOKEN });
});
after(async () => {
  await server.close();
});
beforeEach(() => {
  server.log.length = 0;
  Object.assign(server.knobs, {
    failNext: null, stallMs: 0, stallPath: null, redirectNext: null, resetNext: null, duplicateNext: null, dedupVersion: 1,
    processorPresence: null, alterItemNext: null, unsizedNext: null,
  });
});

function setup() {
  const vaultKey = randomVaultKey();
  const config = { serverUrl: server.url, serverToken: TOKEN, vaultKey };
  const destination = `${server.url}/api/transfers`;
  const store = memoryStore();
  const clock = new FakeClock();
  const stage = (bytes, extra = {}) => stageTransfer({ source: bytesSource(bytes), vaultKey, store, destination, clock, ...extra });
  return { vaultKey, config, destination, store, clock, stage };
}

function fails(code, text) {
  return (error) => {
    assert.ok(error instanceof TransferError, `expected TransferError, got ${error?.name}: ${error?.message}`);
    assert.equal(error.code, code);
    if (text !== undefined) assert.equal(error.message, text);
    return true;
  };
}

const sent = (method, path) => server.log.filter((entry) => entry.method === method && entry.path === path);

describe('TransferClient.request', () => {
  test('headers: bearer, vault id, and a content type only with a body', async () => {
    const { config, vaultKey, stage, store, clock } = setup();
    const { id } = await stage(patternBytes(3));
    await runUpload({ id, config, store, clock });
    const vaultId = await transferVaultId(vaultKey);
    for (const entry of server.log) {
      assert.equal(entry.headers.authorization, `Bearer ${TOKEN}`);
      assert.equal(entry.headers['x-orvane-vault'], vaultId);
    }
    assert.equal(sent('POST', '/api/transfers')[0].headers['content-type'], 'application/json');
    assert.equal(sent('PUT', `/api/transfers/${id}/chunks/0`)[0].headers['content-type'], 'application/octet-stream');
    const client = TransferClient({ config, clock });
    await client.request('GET', `/${id}`);
    assert.equal(sent('GET', `/api/transfers/${id}`)[0].headers['content-type'], undefined);
  });

  test('path and expected length rules', async () => {
    const client = TransferClient({ config: setup().config });
    for (const path of ['x', '/a/../b', '/a#b', 'https://elsewhere']) {
      await assert.rejects(client.request('GET', path), fails('invalid_transfer', '文件接口路径无效'), path);
    }
    for (const options of [{ binary: true, expectedBytes: 31 }, { binary: true, expectedBytes: 8_388_641 }, { expectedBytes: 40 }]) {
      await assert.rejects(client.request('GET', '/x', undefined, options), fails('invalid_transfer_chunk', '下载分块长度无效'));
    }
    assert.equal(server.log.length, 0);
  });

  test('HTTP failures carry status, code, text and Retry-After', async () => {
    const client = TransferClient({ config: setup().config, clock: new FakeClock() });
    server.knobs.failNext = { status: 404, code: 'processing_cancelled', error: 'x' };
    await assert.rejects(client.request('GET', '/budget'), fails('processing_cancelled', '文件不存在或服务尚未升级'));
    server.knobs.failNext = { status: 503, retryAfter: 5 };
    const unavailable = await client.request('GET', '/budget').catch((error) => error);
    assert.equal(unavailable.code, 'transfer_unavailable');
    assert.equal(unavailable.status, 503);
    assert.equal(unavailable.retryAfterMs, 5000);
    server.knobs.failNext = { status: 502, html: true, retryAfter: 5 };
    const bad = await client.request('GET', '/budget').catch((error) => error);
    assert.equal(bad.code, 'transfer_http_502');
    assert.equal(bad.retryAfterMs, undefined);
    const stranger = TransferClient({ config: { ...setup().config, serverToken: 'wrong' } });
    await assert.rejects(stranger.request('GET', '/budget'), fails('transfer_http_401', '同步凭据无效，请检查设置'));
    assert.deepEqual(await client.request('GET', '/budget'), { budget: { enforced: false } });
  });

  test('redirects, cut answers, wrong lengths and non-JSON answers', async () => {
    const { config, stage, store, clock } = setup();
    const { id } = await stage(patternBytes(50));
    await runUpload({ id, config, store, clock });
    const client = TransferClient({ config, clock });
    server.knobs.redirectNext = { location: `${server.url}/api/transfers/budget` };
    await assert.rejects(client.request('GET', '/budget'), fails('transfer_network_error', '网络暂时不可用，文件保留在本机等待重试'));
    server.knobs.resetNext = { path: `/api/transfers/${id}/chunks/0`, afterBytes: 10 };
    await assert.rejects(client.request('GET', `/${id}/chunks/0`, undefined, { binary: true, expectedBytes: 82 }), fails('transfer_network_error'));
    await assert.rejects(client.request('GET', `/${id}/chunks/0`, undefined, { binary: true, expectedBytes: 81 }), fails('invalid_transfer_chunk', '下载分块长度不完整'));
    await assert.rejects(client.request('GET', `/${id}/chunks/0`), fails('invalid_transfer_response', '文件服务返回的数据无效'));
    const progress = [];
    const bytes = await client.request('GET', `/${id}/chunks/0`, undefined, { binary: true, expectedBytes: 82, onProgress: (n) => progress.push(n) });
    assert.equal(bytes.length, 82);
    assert.equal(progress.at(-1), 82);
  });

  test('answers above their limit are refused, with or without a declared length', async () => {
    const { config, stage, store, clock } = setup();
    const { id } = await stage(patternBytes(8_388_608));
    await runUpload({ id, config, store, clock });
    const client = TransferClient({ config, clock });
    // A chunk of 8,388,640 bytes is too large for a JSON answer (8,388,608).
    await assert.rejects(client.request('GET', `/${id}/chunks/0`), fails('transfer_response_too_large', '服务器返回的数据过大'));
    server.knobs.unsizedNext = { path: `/api/transfers/${id}/chunks/0` };
    await assert.rejects(client.request('GET', `/${id}/chunks/0`), fails('transfer_response_too_large'));
    assert.equal(server.knobs.unsizedNext, null);
    assert.equal((await client.request('GET', `/${id}/chunks/0`, undefined, { binary: true })).length, 8_388_640);
  });

  test('cancellation and the 15 s limit of JSON requests end as transfer_interrupted', async () => {
    const clock = new FakeClock();
    const client = TransferClient({ config: setup().config, clock });
    await assert.rejects(client.request('GET', '/budget', undefined, { signal: AbortSignal.abort() }), fails('transfer_interrupted', '传输已暂停或网络超时，可继续重试'));
    server.knobs.stallMs = Infinity;
    server.knobs.stallPath = '/api/transfers/budget';
    const timed = client.request('GET', '/budget');
    timed.catch(() => {});
    await settleUntil(() => server.log.some((entry) => entry.outcome === 'stalled'));
    assert.deepEqual(clock.pendingDelays(), [15_000]);
    clock.advance(15_000);
    await assert.rejects(timed, fails('transfer_interrupted'));
    const controller = new AbortController();
    const cancelled = client.request('GET', '/budget', undefined, { signal: controller.signal });
    cancelled.catch(() => {});
    await settleUntil(() => server.log.filter((entry) => entry.outcome === 'stalled').length === 1);
    controller.abort();
    await assert.rejects(cancelled, fails('transfer_interrupted'));
    assert.equal(clock.timers.size, 0);
  });
});

describe('stageTransfer', () => {
  test('size limits and a dedup token on a file fail before anything is stored', async () => {
    const { vaultKey, store, destination, stage } = setup();
    for (const byteLength of [0, 2_000_000_000]) {
      const source = { name: 'x', byteLength, read: async () => new Uint8Array(0) };
      await assert.rejects(stageTransfer({ source, vaultKey, store, destination }), fails('transfer_size_limit', '文件需大于 0 字节且小于 2 GB'));
    }
    await assert.rejects(stage(patternBytes(4), { dedupToken: TOKEN_RE }), fails('invalid_recording_dedup_token', '只有录音支持内容去重'));
    await assert.rejects(stage(patternBytes(4), { kind: 'recording' }), fails('invalid_transfer', '录音结束时间无效'));
    assert.equal(store.records.size, 0);
  });

  test('a short read leaves the record staging_failed without chunks', async () => {
    const { vaultKey, store, destination } = setup();
    const data = patternBytes(8_388_608 + 10);
    const source = { name: 'a/b.bin', mime: '', byteLength: data.length, read: async (start, end) => data.slice(start, end === data.length ? end - 1 : end) };
    await assert.rejects(stageTransfer({ source, vaultKey, store, destination, id: '9b2c1a5e-3f4d-4e6a-8b7c-0d1e2f3a4b5c' }), fails('transfer_source_changed', '读取到的文件长度发生变化，请重新选择文件'));
    const record = store.records.get('9b2c1a5e-3f4d-4e6a-8b7c-0d1e2f3a4b5c');
    assert.equal(record.localState, 'staging_failed');
    assert.equal(record.encryptedMetadata, undefined);
    assert.equal(record.metadata.name, 'b.bin');
    assert.equal(record.metadata.mime, 'application/octet-stream');
    assert.equal(record.remoteInitializationAttempted, false);
    assert.equal(store.chunks.size, 0);
  });

  test('existing records: staged ones are refused, other vaults and servers too, a delete stops staging', async () => {
    const { vaultKey, store, destination, stage } = setup();
    const staged = await stage(patternBytes(4));
    assert.equal(staged.localState, 'pending');
    assert.equal(staged.metadata.chunkHashes.length, 1);
    // A cut media type never keeps half of a surrogate pair.
    const typed = await stage(patternBytes(4), { source: { ...bytesSource(patternBytes(4)), mime: `${'x'.repeat(199)}😀` } });
    assert.equal(typed.metadata.mime, 'x'.repeat(199));
    await assert.rejects(stage(patternBytes(4), { id: staged.id }), fails('transfer_exists', '此文件编号已存在，请使用原任务重试'));
    const id = '5d6e7f80-1a2b-4c3d-9e4f-a0b1c2d3e4f5';
    store.records.set(id, { id, kind: 'transfer', localState: 'staging_failed', vaultId: await transferVaultId(randomVaultKey()) });
    await assert.rejects(stage(patternBytes(4), { id }), fails('transfer_vault_changed', '此录音或文件属于另一套同步密钥，未上传'));
    store.records.set(id, { id, kind: 'transfer', localState: 'staging_failed', destination: 'https://other.example/api/transfers' });
    await assert.rejects(stage(patternBytes(4), { id }), fails('transfer_destination_changed', '此文件属于另一台同步服务，未上传'));
    store.records.set(id, { id, kind: 'recording', localState: 'capturing', localDeleteRequested: true });
    await assert.rejects(stage(patternBytes(4), { id }), fails('recording_delete_pending', '这份文件正在删除，未重新上传'));

    // A delete request that arrives while chunks are sealed stops the staging
    // and is left as the user wrote it.
    const other = '6e7f8091-2b3c-4d4e-8f5a-b1c2d3e4f5a6';
    const data = patternBytes(8_388_608 + 1);
    const source = {
      name: 'f', byteLength: data.length,
      read: async (start, end) => {
        if (start > 0) store.records.set(other, { ...store.records.get(other), localDeleteRequested: true, localState: 'cancelled' });
        return data.slice(start, end);
      },
    };
    await assert.rejects(stageTransfer({ source, vaultKey, store, destination, id: other }), fails('transfer_delete_pending', '这份文件已取消或正在删除，未继续上传'));
    assert.equal(store.records.get(other).localState, 'cancelled');
    assert.ok([...store.chunks.keys()].every((key) => !key.startsWith(`${other}:1`)));
  });
});

describe('runUpload', () => {
  test('three failures in a row end the run; resume false stays stopped, resume true starts again', async () => {
    const { config, store, clock, stage } = setup();
    const { id } = await stage(patternBytes(9));
    server.knobs.failNext = { status: 502, count: 3, path: `/api/transfers/${id}/chunks/0` };
    const run = runUpload({ id, config, store, clock });
    run.catch(() => {});
    for (const failures of [1, 2]) {
      await settleUntil(async () => (await store.getTransfer(id)).uploadRetryAttempts === failures && clock.timers.size === 2);
      clock.advance(clock.pendingDelays()[0]);
    }
    await assert.rejects(run, fails('transfer_http_502'));
    let record = await store.getTransfer(id);
    assert.deepEqual([record.localState, record.uploadRetryable, record.uploadRetryAttempts, record.lastError, record.uploadPhase],
      ['pending', false, 3, 'transfer_http_502', null]);
    const before = server.log.length;
    await assert.rejects(runUpload({ id, config, store, clock, resume: false }), fails('transfer_retry_exhausted', '自动重试已暂停，可手动继续'));
    assert.equal(server.log.length, before);
    record = await runUpload({ id, config, store, clock });
    assert.equal(record.localState, 'uploaded');
    assert.equal(record.uploadLoaded, 9);
    assert.equal(record.metadata.chunkHashes.length, 1);
  });

  test('checks before a run', async () => {
    const { config, store, clock, stage } = setup();
    const { id } = await stage(patternBytes(9));
    for (const options of [{ maxFailures: 0 }, { maxFailures: 9 }, { runDeadlineMs: 0 }, { runDeadlineMs: 1_500_001 }]) {
      await assert.rejects(runUpload({ id, config, store, clock, ...options }), fails('invalid_transfer_retry', '上传重试设置无效'));
    }
    await assert.rejects(runUpload({ id, config: { ...config, vaultKey: randomVaultKey() }, store, clock }), fails('transfer_vault_changed', '此文件属于另一套同步密钥，未上传'));
    await assert.rejects(runUpload({ id, config: { ...config, serverUrl: 'http://localhost:1' }, store, clock }), fails('transfer_destination_changed', '此任务已绑定另一台同步服务，未重复上传'));
    store.records.set(id, { ...store.records.get(id), localState: 'staging' });
    await assert.rejects(runUpload({ id, config, store, clock }), fails('transfer_staging_incomplete', '本机文件未完整保存，请重新选择源文件'));
    await assert.rejects(runUpload({ id: '7f809102-3c4d-4e5f-9a6b-c2d3e4f5a6b7', config, store, clock }), fails('transfer_staging_incomplete'));
    assert.equal(server.log.length, 0);
  });

  test('a delete asked for during the run is never overwritten', async () => {
    const { config, store, clock, stage } = setup();
    const { id } = await stage(patternBytes(8_388_608 + 3));
    let deleted = false;
    const onProgress = (event) => {
      if (event.phase === 'uploading' && !deleted) {
        deleted = true;
        store.records.set(id, { ...store.records.get(id), localDeleteRequested: true, localState: 'cancelled' });
      }
    };
    await assert.rejects(runUpload({ id, config, store, clock, onProgress }), (error) => ['transfer_upload_changed', 'transfer_delete_pending'].includes(error.code));
    const record = store.records.get(id);
    assert.equal(record.localState, 'cancelled');
    assert.equal(record.localDeleteRequested, true);
    assert.equal(sent('POST', `/api/transfers/${id}/complete`).length, 0);
  });

  test('answers that do not echo the transfer stop the run and keep the local copy', async () => {
    const { config, store, clock, stage } = setup();
    const { id, encryptedMetadata } = await stage(patternBytes(12));
    const altered = `${encryptedMetadata.slice(0, -1)}${encryptedMetadata.endsWith('A') ? 'B' : 'A'}`;
    server.knobs.alterItemNext = { path: '/api/transfers', patch: { encryptedMetadata: altered } };
    await assert.rejects(runUpload({ id, config, store, clock }), fails('invalid_transfer_response', '服务返回的续传信息不匹配，已保留本机文件'));
    server.knobs.alterItemNext = { path: '/api/transfers', patch: { uploadedChunks: [1] } };
    await assert.rejects(runUpload({ id, config, store, clock }), fails('invalid_transfer_response'));
    server.knobs.alterItemNext = { path: `/api/transfers/${id}/complete`, patch: { status: 'uploading' } };
    await assert.rejects(runUpload({ id, config, store, clock }), fails('invalid_transfer_response', '文件尚未完成上传或回执不匹配'));
    const record = await store.getTransfer(id);
    assert.deepEqual([record.localState, record.lastError, record.uploadRetryable], ['pending', 'invalid_transfer_response', false]);
    assert.ok(await store.getTransferChunk(id, 0));
    assert.equal((await runUpload({ id, config, store, clock })).localState, 'uploaded');
  });

  test('the run deadline stops a run and asks for a retry a second later', async () => {
    const { config, store, clock, stage } = setup();
    const { id } = await stage(patternBytes(20));
    let held = false;
    const fetchImpl = async (url, init) => {
      if (init.method === 'PUT') {
        held = true;
        return new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
      }
      return fetch(url, init);
    };
    const run = runUpload({ id, config, store, clock, fetchImpl, runDeadlineMs: 60_000 });
    run.catch(() => {});
    await settleUntil(() => held);
    clock.advance(60_000);
    await assert.rejects(run, fails('transfer_interrupted'));
    const record = await store.getTransfer(id);
    assert.deepEqual([record.localState, record.uploadRetryable, record.nextAttemptAt, record.lastError],
      ['pending', true, clock.now() + 1000, 'transfer_interrupted']);
    assert.equal(clock.timers.size, 0);
  });

  test('recordings: a duplicate receipt ends the run; a server without dedup stops it', async () => {
    const { config, store, clock, stage } = setup();
    const canonical = '8091a2b3-4d5e-4f6a-8b7c-d3e4f5a6b7c8';
    const recording = { kind: 'recording', endedAt: 1_700_000_000_000, durationMs: 1234, dedupToken: TOKEN_RE };
    const { id } = await stage(patternBytes(30), recording);
    const receipt = { id: canonical, status: 'ready', processingStatus: 'completed', noteId: 'note-1', noteDeleted: false };
    server.knobs.duplicateNext = { receipt };
    const events = [];
    const done = await runUpload({ id, config, store, clock, onProgress: (event) => events.push(event) });
    assert.deepEqual([done.localState, done.canonicalId, done.noteId, done.duplicateReceipt], ['duplicate', canonical, 'note-1', receipt]);
    assert.deepEqual(events.at(-1), { id, phase: 'duplicate', canonicalId: canonical });
    assert.equal(sent('POST', '/api/transfers').length, 0);

    const second = await stage(patternBytes(30), recording);
    server.knobs.dedupVersion = null;
    await assert.rejects(runUpload({ id: second.id, config, store, clock }), (error) => {
      assert.equal(error.code, 'recording_dedup_unavailable');
      assert.equal(error.status, 503);
      assert.equal(error.message, '云端尚未支持录音去重，请先升级服务；未上传录音');
      return true;
    });
    assert.equal((await store.getTransfer(second.id)).localState, 'pending');
    server.knobs.dedupVersion = 1;
    const uploaded = await runUpload({ id: second.id, config, store, clock });
    assert.equal(uploaded.localState, 'uploaded');
    assert.equal(uploaded.metadata.durationMs, 1234);
    assert.equal(uploaded.processingVersion, 2);
    // The lookup now finds the first upload of this content.
    assert.deepEqual(await lookupRecordingDuplicate({ dedupToken: TOKEN_RE, config }), {
      id: second.id, status: 'ready', processingStatus: 'pending', noteId: null, noteDeleted: false,
    });
  });
});

describe('listing and processing controls', () => {
  test('presence goes to recordings; controls follow the revision', async () => {
    const { config, store, clock, stage } = setup();
    const rec = await stage(patternBytes(5), { kind: 'recording', endedAt: 5 });
    const file = await stage(patternBytes(5));
    await runUpload({ id: rec.id, config, store, clock });
    await runUpload({ id: file.id, config, store, clock });
    const presence = { version: 1, hostKind: 'mac-mini', state: 'online', lastSeenAt: 100, leaseUntil: 90_100 };
    server.knobs.processorPresence = presence;
    const listed = await listServerTransfers({ config, clock });
    const recording = listed.find((item) => item.id === rec.id);
    assert.deepEqual(recording.processorPresence, presence);
    assert.equal(listed.find((item) => item.id === file.id).processorPresence, undefined);

    const cancelled = await controlProcessing({ item: recording, action: 'cancel', requestId: crypto.randomUUID(), config, clock });
    assert.deepEqual([cancelled.controlState, cancelled.phase, cancelled.controlRevision, cancelled.status], ['cancelled', 'cancelled', 1, 'ready']);
    await assert.rejects(controlProcessing({ item: recording, action: 'retry', requestId: crypto.randomUUID(), config, clock }), fails('control_revision_mismatch', '文件状态已变化，请刷新后重试'));
    const removed = await controlProcessing({ item: cancelled, action: 'delete', requestId: crypto.randomUUID(), config, clock });
    assert.deepEqual([removed.status, removed.controlState, removed.metadata.name], ['deleted', 'deleted', 'data.bin']);
    const fileItem = listed.find((item) => item.id === file.id);
    await assert.rejects(controlProcessing({ item: fileItem, action: 'cancel', requestId: crypto.randomUUID(), config }), fails('recording_controls_unavailable', '请刷新录音列表并确认云端已升级，再操作此任务'));
    await assert.rejects(controlProcessing({ item: cancelled, action: 'pause', requestId: crypto.randomUUID(), config }), fails('invalid_transfer'));
  });
});
