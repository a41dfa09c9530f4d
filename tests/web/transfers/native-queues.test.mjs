// The native queue controllers on the real native queues: two desktop
// profiles (orvane-cmd hosts with their own folders, client databases and
// queue workers) and the fake server between them. A file staged on one
// profile is sent by its upload worker and fetched, verified and assembled on
// the other.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cmdShellAvailable } from '../lib/cmd-shell.mjs';
import { startFakeServer } from '../../fake-server/server.mjs';
import { startProfile } from './desktop-profile.mjs';
import { generateVaultKey } from '../../../web/notes/note-crypto.js';
import { TransferStore, mediaFileSource } from '../../../web/transfers/transfer-store.js';
import { stageTransfer, listServerTransfers } from '../../../web/transfers/transfer-client.js';
import { sealMetadata, transferDestination } from '../../../web/transfers/protocol.js';
import { NativeUploadController, uploadMirror } from '../../../web/transfers/native-upload.js';
import { NativeDownloadController, readDownloadedChunks } from '../../../web/transfers/native-download.js';
import { TransferError } from '../../../web/shell/native-bridge.js';
import { bytesOf } from '../lib/fixtures.mjs';
import { pollUntil } from '../lib/wait.mjs';

const SKIP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';
const TOKEN = 'transfer-token';
const CHUNK = 8_388_608;

const waitFor = (check, what) => pollUntil(check, what, { capMs: 180_000, everyMs: 100 });

async function rejectsWith(promise, code) {
  await assert.rejects(promise, (error) => {
    assert.equal(error.code, code, error.stack);
    return true;
  });
}

// A profile with its store and controllers. `device.rewrite(command, answer)`,
// when set, changes what the native bridge answered, and `device.refuse(command)`
// fails a call before it is sent: for answers the real queues never give.
async function openDevice(options = {}) {
  const profile = await startProfile(options);
  const device = { profile, rewrite: null, refuse: null };
  device.call = async (command, request) => {
    const refusal = device.refuse?.(command);
    if (refusal) throw refusal;
    const answer = await profile.call(command, request);
    return device.rewrite ? device.rewrite(command, answer) : answer;
  };
  device.store = TransferStore({ desktop: true, database: profile.database, call: device.call });
  device.uploads = NativeUploadController({ store: device.store, call: device.call });
  device.downloads = NativeDownloadController({ store: device.store, call: device.call });
  device.calls = (command) => profile.host.calls.filter((entry) => entry.cmd === command);
  return device;
}

// A source media file holding `data`, staged as a transfer of `device`.
async function stageFile(device, config, data, name = 'report.bin') {
  const { call, store } = device;
  const file = await call('native_file_create', {
    name, mime: 'application/octet-stream', byteLength: data.length,
  });
  for (let at = 0; at < data.length; at += 1_048_576) {
    await call('native_file_write', { handle: file.handle, offset: at, dataBase64: data.subarray(at, at + 1_048_576).toString('base64') });
  }
  const finished = await call('native_file_finish', { handle: file.handle });
  return stageTransfer({
    source: mediaFileSource(finished, call),
    vaultKey: config.vaultKey,
    store,
    destination: transferDestination(config.serverUrl),
    sourceNativeHandle: file.handle,
  });
}

const nativeUploads = async (device) => device.call('native_upload_list');

describe('native queue controllers', { skip: SKIP }, () => {
  let server;
  let config;
  let sender;
  let receiver;
  let saveDir;

  before(async () => {
    server = await startFakeServer({ token: TOKEN });
    config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() };
    saveDir = mkdtempSync(join(tmpdir(), 'orvane-saved-'));
    sender = await openDevice();
    receiver = await openDevice({ env: { ORVANE_TEST_DIALOG: join(saveDir, 'saved.bin') } });
  });

  after(async () => {
    await sender?.profile.stop();
    await receiver?.profile.stop();
    await server?.close();
    if (saveDir) rmSync(saveDir, { recursive: true, force: true });
  });

  test('a file goes from one profile to the other through the native queues, byte for byte', async () => {
    const data = bytesOf(CHUNK + 4321, 7);
    const staged = await stageFile(sender, config, data);
    assert.equal(staged.localState, 'pending');
    const handles = await sender.store.nativeChunkHandles(staged.id);
    assert.equal(handles.length, 2);

    const enqueued = await sender.uploads.enqueue(staged.id, config);
    assert.equal(enqueued.nativeOwned, true);
    assert.equal(enqueued.localState, 'background_uploading');
    assert.equal(enqueued.remoteInitializationAttempted, true);

    const uploaded = await waitFor(async () => {
      const result = await sender.uploads.synchronize(config);
      assert.deepEqual(result.failures, []);
      const record = await sender.store.getTransfer(staged.id);
      return record.localState === 'uploaded' ? record : null;
    }, 'the upload');
    assert.equal(uploaded.status, 'ready');
    assert.equal(uploaded.nativeLoaded, data.length);
    assert.equal(uploaded.sourceNativeHandle, undefined, 'the source file was let go');
    assert.deepEqual(await sender.store.nativeChunkHandles(staged.id), []);
    const left = sender.profile.mediaHandles();
    for (const { handle } of handles) assert.ok(!left.has(handle), 'staged chunk files are discarded');
    assert.ok(!left.has(staged.sourceNativeHandle), 'the source media file is discarded');
    assert.equal((await nativeUploads(sender)).some((entry) => entry.id === staged.id), false, 'the native record is acknowledged');

    // The other profile learns of it from the server list, as the station does.
    const items = await listServerTransfers({ config });
    const item = items.find((entry) => entry.id === staged.id);
    const scope = { destination: transferDestination(config.serverUrl), vaultId: uploaded.vaultId };
    await receiver.store.putTransfer({ ...item, ...scope });
    const queued = await receiver.downloads.enqueue(staged.id, config);
    assert.ok(['queued', 'downloading', 'downloaded'].includes(queued.downloadState), queued.downloadState);

    const downloaded = await waitFor(async () => {
      const result = await receiver.downloads.synchronize(config);
      assert.deepEqual(result.failures, []);
      const record = await receiver.store.getTransfer(staged.id);
      return record.downloadState === 'downloaded' ? record : null;
    }, 'the download');
    assert.equal(downloaded.downloadLoaded, data.length);
    assert.deepEqual(downloaded.downloadChunks.map((chunk) => chunk.index), [0, 1]);

    const progress = [];
    const ready = await receiver.downloads.prepare(staged.id, config, { onProgress: (event) => progress.push(event.loaded) });
    assert.equal(ready.downloadState, 'ready');
    assert.deepEqual(ready.downloadChunks, [], 'chunk files are released');
    assert.deepEqual(progress, [CHUNK, data.length]);
    const still = receiver.profile.mediaHandles();
    for (const chunk of downloaded.downloadChunks) assert.ok(!still.has(chunk.handle));
    assert.equal((await receiver.call('native_download_list')).some((entry) => entry.id === staged.id), false);

    assert.equal(await receiver.downloads.export(staged.id, config, { shouldExport: () => false }), false);
    assert.equal(receiver.calls('native_file_export').length, 0, 'no dialog without shouldExport');
    assert.equal(await receiver.downloads.export(staged.id, config), true);
    const saved = readFileSync(join(saveDir, 'saved.bin'));
    assert.equal(createHash('sha256').update(saved).digest('hex'), createHash('sha256').update(data).digest('hex'));
    const final = await receiver.store.getTransfer(staged.id);
    assert.equal(final.downloadState, 'saved');
    assert.equal(final.downloadOutputHandle, undefined);
    assert.ok(!receiver.profile.mediaHandles().has(ready.downloadOutputHandle), 'the output media file is discarded');
  });

  test('cancel while the worker sends: unacknowledged until the transport stopped', async () => {
    const data = bytesOf(5000, 11);
    const staged = await stageFile(sender, config, data);
    server.knobs.stallMs = Infinity;
    server.knobs.stallPath = `/api/transfers/${staged.id}/chunks/`;
    try {
      await sender.uploads.enqueue(staged.id, config);
      await waitFor(() => server.log.some((entry) => entry.method === 'PUT' && entry.path.startsWith(server.knobs.stallPath)), 'the chunk PUT');
      const answer = await sender.uploads.cancel(staged.id, config);
      assert.equal(answer.state, 'cancelled');
      assert.equal(answer.transportStopped, false);
      const record = await sender.store.getTransfer(staged.id);
      assert.equal(record.localState, 'cancelled');
      assert.equal(record.nativeTransportStopped, false);
      assert.equal(record.userPaused, true);
      assert.equal(record.submitRequested, false);
      assert.ok((await nativeUploads(sender)).some((entry) => entry.id === staged.id), 'nothing acknowledged yet');
    } finally {
      server.knobs.stallMs = 0;
      server.knobs.stallPath = null;
      server.cutStalls();
    }
    await waitFor(async () => {
      await sender.uploads.synchronize(config);
      return !(await nativeUploads(sender)).some((entry) => entry.id === staged.id);
    }, 'the acknowledgement of the cancelled upload');
    const record = await sender.store.getTransfer(staged.id);
    assert.equal(record.localState, 'cancelled');
    assert.equal(record.nativeTransportStopped, true);
    assert.equal(record.status, undefined, 'no outcome is taken over');
    assert.equal((await sender.store.nativeChunkHandles(staged.id)).length, 1, 'the cancel itself discards no chunk');
  });

  test('a paused native upload is only mirrored, unless resume is asked for', async () => {
    const staged = await stageFile(sender, config, bytesOf(3000, 5));
    server.knobs.stallMs = Infinity;
    server.knobs.stallPath = `/api/transfers/${staged.id}/chunks/`;
    try {
      await sender.uploads.enqueue(staged.id, config);
      await sender.uploads.pause(staged.id, config);
      let record = await sender.store.getTransfer(staged.id);
      assert.equal(record.nativeState, 'paused');
      assert.equal(record.userPaused, true);

      const resumes = () => sender.calls('native_upload_resume').length;
      const resumed = resumes();
      record = await sender.uploads.enqueue(staged.id, config);
      assert.equal(resumes(), resumed, 'no resume without being asked');
      assert.equal(record.nativeState, 'paused');
      assert.equal(record.nativePauseReason, 'user');
      assert.equal(record.userPaused, true);
      // Nothing changed natively: a poll writes nothing, though the mirror
      // holds null values that the desktop store drops.
      await sender.uploads.synchronize(config);
      const writes = () => sender.profile.host.calls.filter((c) => c.cmd === 'plugin:sql|execute').length;
      const before = writes();
      await sender.uploads.synchronize(config);
      assert.equal(writes(), before);

      record = await sender.uploads.enqueue(staged.id, config, { resume: true });
      assert.equal(resumes(), resumed + 1);
      const resume = sender.calls('native_upload_resume').at(-1).args.request;
      assert.equal(resume.serverToken, TOKEN);
      assert.notEqual(record.nativeState, 'paused');
      assert.equal(record.userPaused, false);

      // Two enqueues at once: the second waits and then only reconciles.
      const enqueues = sender.calls('native_upload_enqueue').length;
      await Promise.all([sender.uploads.enqueue(staged.id, config), sender.uploads.enqueue(staged.id, config)]);
      assert.equal(sender.calls('native_upload_enqueue').length, enqueues);
    } finally {
      server.knobs.stallMs = 0;
      server.knobs.stallPath = null;
      server.cutStalls();
    }
    await sender.uploads.cancel(staged.id, config);
  });

  test('another vault: operations on the old scope are refused, synchronize sees only the new scope', async () => {
    const staged = await stageFile(sender, config, bytesOf(100, 3));
    const other = { ...config, vaultKey: generateVaultKey() };
    const fresh = await openDevice();
    // A second page of the same profile that starts on the other vault.
    const page = NativeUploadController({ store: sender.store, call: sender.call });
    try {
      await page.setScope(other);
      await rejectsWith(page.enqueue(staged.id, other), 'upload_scope_mismatch');
      await rejectsWith(page.enqueue(staged.id, config), 'upload_scope_mismatch');
      await rejectsWith(page.pause(staged.id, other), 'upload_scope_mismatch');
      await rejectsWith(page.cancel(staged.id, config), 'upload_scope_mismatch');
      const result = await page.synchronize(other);
      assert.equal(result.checked, 0);
      assert.equal((await sender.store.getTransfer(staged.id)).localState, 'pending', 'the old record is untouched');
      // An incomplete configuration has no scope to act in.
      const none = NativeUploadController({ store: fresh.store, call: fresh.call });
      assert.deepEqual(await none.synchronize({ ...config, serverToken: '' }), { checked: 0, failures: [] });
    } finally {
      await page.setScope(config);
      await fresh.profile.stop();
    }
  });

  test('an uploaded answer whose item carries other metadata is refused; chunks, source and native record stay', async () => {
    const staged = await stageFile(sender, config, bytesOf(2000, 13));
    const descriptor = {
      id: staged.id, kind: 'transfer', byteLength: 2000, chunkSize: CHUNK, chunkCount: 1,
    };
    const forged = await sealMetadata(descriptor, { ...staged.metadata, name: 'other.bin' }, config.vaultKey);
    sender.rewrite = (command, answer) => {
      if (command !== 'native_upload_list') return answer;
      return answer.map((entry) => (entry.id === staged.id && entry.response?.item
        ? { ...entry, response: { ...entry.response, item: { ...entry.response.item, encryptedMetadata: forged } } }
        : entry));
    };
    try {
      await sender.uploads.enqueue(staged.id, config);
      await waitFor(async () => (await nativeUploads(sender)).some((entry) => entry.id === staged.id && entry.state === 'uploaded'), 'the native upload');
      const result = await sender.uploads.synchronize(config);
      assert.deepEqual(result.failures, [{ id: staged.id, code: 'invalid_transfer_response' }]);
      const record = await sender.store.getTransfer(staged.id);
      assert.notEqual(record.localState, 'uploaded');
      assert.equal(record.status, undefined);
      assert.equal((await sender.store.nativeChunkHandles(staged.id)).length, 1);
      assert.ok(sender.profile.mediaHandles().has(staged.sourceNativeHandle));
      assert.ok((await nativeUploads(sender)).some((entry) => entry.id === staged.id), 'not acknowledged');
    } finally {
      sender.rewrite = null;
    }
    await sender.uploads.synchronize(config);
    assert.equal((await sender.store.getTransfer(staged.id)).localState, 'uploaded');
  });

  test('cancel of an upload the native queue already finished acknowledges it and keeps the record cancelled', async () => {
    const staged = await stageFile(sender, config, bytesOf(700, 17));
    await sender.uploads.enqueue(staged.id, config);
    await waitFor(async () => (await nativeUploads(sender)).some((entry) => entry.id === staged.id && entry.state === 'uploaded'), 'the native upload');
    const answer = await sender.uploads.cancel(staged.id, config);
    assert.equal(answer.state, 'uploaded');
    const record = await sender.store.getTransfer(staged.id);
    assert.equal(record.localState, 'cancelled');
    assert.equal(record.nativeState, 'uploaded');
    assert.equal(record.status, undefined, 'the upload result is not taken over');
    assert.equal((await nativeUploads(sender)).some((entry) => entry.id === staged.id), false);
    assert.equal((await sender.store.nativeChunkHandles(staged.id)).length, 1);
  });

  test('a recording the server already holds ends as a duplicate: receipt taken over, chunks discarded, acknowledged', async () => {
    const data = bytesOf(900, 19);
    const held = crypto.randomUUID();
    const receipt = { id: held, status: 'ready', processingStatus: 'completed', noteId: 'note-1', noteDeleted: false };
    server.knobs.duplicateNext = { receipt };
    const staged = await stageTransfer({
      source: { name: 'meeting.m4a', mime: 'audio/mp4', byteLength: data.length, read: async (start, end) => data.subarray(start, end) },
      kind: 'recording', endedAt: 1_700_000_000_000, durationMs: 1000, vaultKey: config.vaultKey, store: sender.store,
      destination: transferDestination(config.serverUrl), dedupToken: `ovrd1.${'A'.repeat(43)}`,
    });
    const chunkFiles = await sender.store.nativeChunkHandles(staged.id);
    await sender.uploads.enqueue(staged.id, config);
    const record = await waitFor(async () => {
      await sender.uploads.synchronize(config);
      const current = await sender.store.getTransfer(staged.id);
      return current.localState === 'duplicate' ? current : null;
    }, 'the duplicate outcome');
    assert.equal(record.canonicalId, held);
    assert.deepEqual(record.duplicateReceipt, receipt);
    assert.equal(record.noteId, 'note-1');
    assert.deepEqual(await sender.store.nativeChunkHandles(staged.id), []);
    for (const { handle } of chunkFiles) assert.ok(!sender.profile.mediaHandles().has(handle));
    assert.equal((await nativeUploads(sender)).some((entry) => entry.id === staged.id), false);
  });

  test('a cancel saved between the controller\'s read and its write is not overwritten', async () => {
    await sender.uploads.setScope(config);
    for (const [written, native] of [['uploaded', 'uploaded'], ['background_uploading', 'queued']]) {
      const staged = await stageFile(sender, config, bytesOf(600, 23));
      if (native === 'queued') {
        server.knobs.stallMs = Infinity;
        server.knobs.stallPath = `/api/transfers/${staged.id}/`;
      }
      let raced = 0;
      sender.profile.host.setIntercept(async (cmd, args) => {
        if (cmd !== 'plugin:sql|execute' || raced > 0) return;
        const patch = JSON.parse(args.values?.[1] ?? 'null');
        if (patch?.id !== staged.id || patch.localState !== written) return;
        raced += 1;
        await sender.profile.host.direct('plugin:sql|execute', {
          db: 'sqlite:orvane-client.db',
          query: "UPDATE transfer_records SET record_json = json_set(record_json, '$.localState', 'cancelled') WHERE id = $1",
          values: [staged.id],
        });
      });
      try {
        if (native === 'uploaded') {
          await sender.profile.call('native_upload_enqueue', {
            descriptor: {
              id: staged.id, kind: 'transfer', byteLength: 600, chunkSize: CHUNK, chunkCount: 1, encryptedMetadata: staged.encryptedMetadata,
            },
            destination: staged.destination, vaultId: staged.vaultId, serverToken: TOKEN,
            chunks: await sender.store.nativeChunkHandles(staged.id), submitted: true,
          });
          await waitFor(async () => (await nativeUploads(sender)).some((e) => e.id === staged.id && e.state === 'uploaded'), 'the native upload');
          await sender.uploads.synchronize(config);
        } else {
          await sender.uploads.enqueue(staged.id, config);
        }
      } finally {
        sender.profile.host.setIntercept(null);
        server.knobs.stallMs = 0;
        server.knobs.stallPath = null;
        server.cutStalls();
      }
      assert.equal(raced, 1, `${written}: the race was staged`);
      const record = await sender.store.getTransfer(staged.id);
      assert.equal(record.localState, 'cancelled', written);
      assert.equal(record.status, undefined, `${written}: no outcome taken over`);
      assert.equal((await sender.store.nativeChunkHandles(staged.id)).length, 1, `${written}: chunks kept`);
      await sender.uploads.cancel(staged.id, config).catch(() => {});
    }
  });

  test('a staged transfer with a missing chunk is not handed over', async () => {
    const staged = await stageFile(sender, config, bytesOf(CHUNK + 10, 9));
    await sender.profile.database.execute('DELETE FROM transfer_chunks WHERE transfer_id = $1 AND chunk_index = 1', [staged.id]);
    const before = sender.calls('native_upload_enqueue').length;
    await rejectsWith(sender.uploads.enqueue(staged.id, config), 'transfer_local_chunk_missing');
    assert.equal(sender.calls('native_upload_enqueue').length, before);
    const unsealed = await stageFile(sender, config, bytesOf(10, 1));
    await sender.store.patchTransfer(unsealed.id, { encryptedMetadata: null });
    await rejectsWith(sender.uploads.enqueue(unsealed.id, config), 'upload_scope_mismatch');
  });
});

describe('download preparation on the real queue', { skip: SKIP }, () => {
  let server;
  let config;
  let sender;
  let receiver;

  before(async () => {
    server = await startFakeServer({ token: TOKEN });
    config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() };
    sender = await openDevice();
    receiver = await openDevice({ env: { ORVANE_TEST_DIALOG: 'cancel' } });
  });

  after(async () => {
    await sender?.profile.stop();
    await receiver?.profile.stop();
    await server?.close();
  });

  // Uploads a staged file through the sender's queue; answers its entry of the server list.
  async function uploadedItem(staged) {
    await sender.uploads.enqueue(staged.id, config);
    await waitFor(async () => {
      await sender.uploads.synchronize(config);
      return (await sender.store.getTransfer(staged.id)).localState === 'uploaded';
    }, 'the upload');
    return (await listServerTransfers({ config })).find((entry) => entry.id === staged.id);
  }

  // A transfer uploaded by the sender and downloaded (not prepared) by the receiver.
  async function downloadedTransfer(data) {
    const staged = await stageFile(sender, config, data);
    const item = await uploadedItem(staged);
    await receiver.store.putTransfer({ ...item, destination: transferDestination(config.serverUrl), vaultId: staged.vaultId });
    await receiver.downloads.enqueue(staged.id, config);
    return waitFor(async () => {
      await receiver.downloads.synchronize(config);
      const record = await receiver.store.getTransfer(staged.id);
      return record.downloadState === 'downloaded' ? record : null;
    }, 'the download');
  }

  test('a chunk file that differs from its reported hash stops the preparation and keeps the chunks', async () => {
    const data = bytesOf(CHUNK + 77, 21);
    const record = await downloadedTransfer(data);
    const victim = join(receiver.profile.mediaDir, `${record.downloadChunks[1].handle}.bin`);
    const bytes = readFileSync(victim);
    bytes[100] ^= 1;
    writeFileSync(victim, bytes);
    await rejectsWith(receiver.downloads.prepare(record.id, config), 'transfer_checksum_failed');
    const after = await receiver.store.getTransfer(record.id);
    assert.equal(after.downloadState, 'downloaded');
    assert.equal(after.downloadLastError, 'transfer_checksum_failed');
    assert.equal(after.downloadChunks.length, 2);
    for (const chunk of after.downloadChunks) assert.ok(receiver.profile.mediaHandles().has(chunk.handle));
    // The failure is kept through the next synchronize while nothing changed.
    await receiver.downloads.synchronize(config);
    assert.equal((await receiver.store.getTransfer(record.id)).downloadLastError, 'transfer_checksum_failed');
    bytes[100] ^= 1;
    writeFileSync(victim, bytes);
    assert.equal((await receiver.downloads.prepare(record.id, config)).downloadState, 'ready');
  });

  test('an output file left complete is only compared; one left incomplete is replaced', async () => {
    // Over 1 MiB: the output is written in several pieces.
    const data = bytesOf(2 * 1_048_576 + 3000, 4);
    for (const complete of [true, false]) {
      const record = await downloadedTransfer(data);
      const { handle } = await receiver.call('native_file_create', {
        name: 'out.bin', mime: 'application/octet-stream', byteLength: data.length, purpose: 'download',
      });
      const content = complete ? data : data.subarray(0, 100);
      for (let at = 0; at < content.length; at += 1_048_576) {
        await receiver.call('native_file_write', {
          handle, offset: at, dataBase64: content.subarray(at, at + 1_048_576).toString('base64'),
        });
      }
      if (complete) await receiver.call('native_file_finish', { handle });
      await receiver.store.patchTransfer(record.id, { downloadOutputHandle: handle });
      const writes = () => receiver.calls('native_file_write').length;
      const before = writes();
      const ready = await receiver.downloads.prepare(record.id, config);
      assert.equal(ready.downloadState, 'ready');
      if (complete) {
        assert.equal(writes(), before, 'a complete output is not written again');
        assert.equal(ready.downloadOutputHandle, handle);
      } else {
        assert.notEqual(ready.downloadOutputHandle, handle);
        assert.ok(!receiver.profile.mediaHandles().has(handle), 'the incomplete output is discarded');
      }
      const pieces = [];
      for (let at = 0; at < data.length; at += 1_048_576) {
        const read = await receiver.call('native_file_read', {
          handle: ready.downloadOutputHandle, offset: at, length: Math.min(1_048_576, data.length - at),
        });
        pieces.push(Buffer.from(read.dataBase64, 'base64'));
      }
      assert.deepEqual(Buffer.concat(pieces), data);
      // A cancelled save dialog keeps the record ready.
      assert.equal(await receiver.downloads.export(record.id, config), false);
      assert.equal((await receiver.store.getTransfer(record.id)).downloadState, 'ready');
    }
  });

  test('a download snapshot that does not add up is refused and nothing is written', async () => {
    const record = await downloadedTransfer(bytesOf(CHUNK + 5, 31));
    const cases = [
      (entry) => ({ ...entry, loaded: entry.loaded + 1 }),
      (entry) => ({ ...entry, downloadedChunks: entry.downloadedChunks.map((c) => (c.index === 1 ? { ...c, byteLength: 38 } : c)) }),
      (entry) => ({ ...entry, total: entry.total - 1 }),
      (entry) => ({ ...entry, state: 'uploaded' }),
    ];
    await receiver.store.patchTransfer(record.id, { downloadState: 'queued' });
    const before = await receiver.store.getTransfer(record.id);
    for (const change of cases) {
      receiver.rewrite = (command, answer) => (command === 'native_download_list'
        ? answer.map((entry) => (entry.id === record.id ? change(entry) : entry)) : answer);
      try {
        const result = await receiver.downloads.synchronize(config);
        assert.deepEqual(result.failures, [{ id: record.id, code: 'native_download_reconciliation_failed' }]);
      } finally {
        receiver.rewrite = null;
      }
      assert.deepEqual(await receiver.store.getTransfer(record.id), before);
    }
    await receiver.downloads.synchronize(config);
    assert.equal((await receiver.store.getTransfer(record.id)).downloadState, 'downloaded');
  });

  test('a saved download whose acknowledgement failed is released later, never set back to a queue state', async () => {
    const saveDir = mkdtempSync(join(tmpdir(), 'orvane-saved-'));
    const saver = await openDevice({ env: { ORVANE_TEST_DIALOG: join(saveDir, 'out.bin') } });
    try {
      const data = bytesOf(1500, 41);
      const staged = await stageFile(sender, config, data);
      const item = await uploadedItem(staged);
      await saver.store.putTransfer({ ...item, destination: staged.destination, vaultId: staged.vaultId });
      await saver.downloads.enqueue(staged.id, config);
      const downloaded = await waitFor(async () => {
        await saver.downloads.synchronize(config);
        const record = await saver.store.getTransfer(staged.id);
        return record.downloadState === 'downloaded' ? record : null;
      }, 'the download');

      let failAck = true;
      saver.refuse = (command) => {
        if (command !== 'native_download_ack' || !failAck) return null;
        failAck = false;
        return new TransferError('设备操作未完成，请检查权限和剩余存储空间', 'native_operation_failed', 0);
      };
      const first = saver.downloads.prepare(staged.id, config);
      assert.equal(saver.downloads.prepare(staged.id, config), first, 'a second call answers the running preparation');
      await rejectsWith(first, 'native_operation_failed');
      assert.equal((await saver.store.getTransfer(staged.id)).downloadState, 'ready');
      assert.equal(await saver.downloads.export(staged.id, config), true);
      assert.deepEqual(readFileSync(join(saveDir, 'out.bin')), data);
      assert.ok((await saver.call('native_download_list')).some((entry) => entry.id === staged.id), 'still listed natively');

      const result = await saver.downloads.synchronize(config);
      assert.deepEqual(result.failures, []);
      const record = await saver.store.getTransfer(staged.id);
      assert.equal(record.downloadState, 'saved');
      assert.deepEqual(record.downloadChunks, []);
      for (const chunk of downloaded.downloadChunks) assert.ok(!saver.profile.mediaHandles().has(chunk.handle));
      assert.equal((await saver.call('native_download_list')).some((entry) => entry.id === staged.id), false);
    } finally {
      await saver.profile.stop();
      rmSync(saveDir, { recursive: true, force: true });
    }
  });

  test('a cancel stops a running preparation first; an aborted waiting preparation leaves the queue', async () => {
    const first = await downloadedTransfer(bytesOf(CHUNK + 9, 51));
    const second = await downloadedTransfer(bytesOf(400, 52));
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    let reached;
    const atRead = new Promise((resolve) => {
      reached = resolve;
    });
    receiver.profile.host.setIntercept((cmd, args) => {
      if (cmd !== 'native_file_read' || args.request.handle !== first.downloadChunks[0].handle) return undefined;
      receiver.profile.host.setIntercept(null);
      reached();
      return gate;
    });
    const running = receiver.downloads.prepare(first.id, config);
    const outcome = running.then(() => null, (error) => error);
    await atRead;

    const waiter = new AbortController();
    const waiting = receiver.downloads.prepare(second.id, config, { signal: waiter.signal });
    waiter.abort();
    await assert.rejects(waiting, (error) => error.name === 'AbortError');
    assert.equal((await receiver.store.getTransfer(second.id)).downloadState, 'downloaded', 'the waiting one never started');

    const cancelled = receiver.downloads.cancel(first.id, config);
    release();
    const record = await cancelled;
    // The held read goes out only when released; the native cancel only after it.
    const order = receiver.profile.host.calls.map((c) => (c.cmd === 'native_download_cancel' && c.args.request.id === first.id ? 'cancel'
      : c.cmd === 'native_file_read' && c.args.request.handle === first.downloadChunks[0].handle ? 'read' : null)).filter(Boolean);
    assert.ok(order.length >= 2 && order.indexOf('cancel') === order.length - 1, order.join());
    assert.equal((await outcome)?.code, 'download_interrupted');
    assert.equal(record.downloadState, 'cancelled');
    assert.deepEqual(record.downloadChunks, []);
    assert.equal(record.downloadOutputHandle, undefined);
    for (const chunk of first.downloadChunks) assert.ok(!receiver.profile.mediaHandles().has(chunk.handle));
    assert.equal((await receiver.call('native_download_list')).some((entry) => entry.id === first.id), false);
    assert.equal((await receiver.downloads.prepare(second.id, config)).downloadState, 'ready');
  });

  test('a paused download stays paused through a poll and resumes when asked', async () => {
    const data = bytesOf(2500, 61);
    const staged = await stageFile(sender, config, data);
    const item = await uploadedItem(staged);
    await receiver.store.putTransfer({ ...item, destination: staged.destination, vaultId: staged.vaultId });
    server.knobs.stallMs = Infinity;
    server.knobs.stallPath = `/api/transfers/${staged.id}/chunks/`;
    try {
      await receiver.downloads.enqueue(staged.id, config);
      await receiver.downloads.pause(staged.id, config);
      await receiver.downloads.synchronize(config);
      const paused = await receiver.store.getTransfer(staged.id);
      assert.equal(paused.downloadState, 'paused');
      assert.equal(paused.downloadPauseReason, 'user');
      const native = (await receiver.call('native_download_list')).find((entry) => entry.id === staged.id);
      assert.equal(native.state, 'paused');
    } finally {
      server.knobs.stallMs = 0;
      server.knobs.stallPath = null;
      server.cutStalls();
    }
    await receiver.downloads.enqueue(staged.id, config, { resume: true });
    const resume = receiver.calls('native_download_resume').at(-1).args.request;
    assert.deepEqual(resume, { id: staged.id, destination: staged.destination, vaultId: staged.vaultId, serverToken: TOKEN });
    await waitFor(async () => {
      await receiver.downloads.synchronize(config);
      return (await receiver.store.getTransfer(staged.id)).downloadState === 'downloaded';
    }, 'the resumed download');
    assert.equal((await receiver.downloads.prepare(staged.id, config)).downloadState, 'ready');
  });

  test('cancel of a download the native queue no longer lists discards its files without an acknowledgement', async () => {
    const record = await downloadedTransfer(bytesOf(500, 8));
    const scope = { destination: record.destination, vaultId: record.vaultId };
    await receiver.call('native_download_ack', { id: record.id, ...scope });
    const acks = receiver.calls('native_download_ack').length;
    const after = await receiver.downloads.cancel(record.id, config);
    assert.equal(receiver.calls('native_download_ack').length, acks);
    assert.equal(after.downloadState, 'cancelled');
    assert.deepEqual(after.downloadChunks, []);
    for (const chunk of record.downloadChunks) assert.ok(!receiver.profile.mediaHandles().has(chunk.handle));
  });
});

describe('what the controllers make of native answers', () => {
  const record = { id: crypto.randomUUID(), byteLength: 1000, chunkSize: CHUNK, chunkCount: 1 };
  const now = 50_000;

  test('the upload mirror', () => {
    const base = { state: 'uploading', loaded: 100, transferredLoaded: 400, progressUpdatedAt: now - 1000, updatedAt: 7, nextAttemptAt: 0, attempts: 2 };
    const cases = [
      [{}, { lastError: null, nativeTransferredLoaded: 400, userPaused: false, nativeAttempts: 2 }],
      [{ lastError: 'transfer_http_503' }, { lastError: 'transfer_http_503' }],
      [{ lastError: 'Transfer_http' }, { lastError: null }],
      [{ lastError: 'network down' }, { lastError: null }],
      [{ lastError: `a${'b'.repeat(64)}` }, { lastError: null }],
      [{ lastError: `a${'b'.repeat(63)}` }, { lastError: `a${'b'.repeat(63)}` }],
      [{ progressUpdatedAt: now - 10_000 }, { nativeTransferredLoaded: 100 }],
      [{ progressUpdatedAt: now - 9_999 }, { nativeTransferredLoaded: 400 }],
      [{ transferredLoaded: 99 }, { nativeTransferredLoaded: 100 }],
      [{ transferredLoaded: 1001 }, { nativeTransferredLoaded: 100 }],
      [{ loaded: 1001 }, { nativeLoaded: 0 }],
      [{ state: 'paused', pauseReason: 'scope' }, { userPaused: false, nativePauseReason: 'scope' }],
      [{ state: 'paused', pauseReason: 'user' }, { userPaused: true }],
      [{ attempts: -1 }, { nativeAttempts: undefined }],
    ];
    for (const [change, expected] of cases) {
      const patch = uploadMirror(record, { ...base, ...change }, now);
      assert.equal(patch.localState, 'background_uploading');
      for (const [key, value] of Object.entries(expected)) assert.equal(patch[key], value, `${JSON.stringify(change)}: ${key}`);
    }
  });

  test('the download chunk list', () => {
    const two = { ...record, byteLength: CHUNK + 10, chunkCount: 2 };
    const entry = (index, byteLength, extra = {}) => ({
      index, handle: crypto.randomUUID(), byteLength, sha256: 'a'.repeat(64), ...extra,
    });
    const good = [entry(1, 42), entry(0, CHUNK + 32)];
    assert.deepEqual(readDownloadedChunks({ downloadedChunks: good }, two).map((chunk) => chunk.index), [0, 1]);
    const bad = [
      [entry(1, 41)],
      [entry(0, CHUNK + 32), entry(0, CHUNK + 32)],
      [entry(2, 42)],
      [entry(1, 42, { handle: 'x' })],
      [entry(1, 42, { sha256: 'A'.repeat(64) })],
      [entry(0, CHUNK + 32), entry(1, 42), entry(1, 42)],
    ];
    for (const list of bad) {
      assert.throws(() => readDownloadedChunks({ downloadedChunks: list }, two), (error) => error.code === 'invalid_transfer_response');
    }
  });
});
