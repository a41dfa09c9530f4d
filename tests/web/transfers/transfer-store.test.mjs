// The transfer store on both back ends: the desktop one over a real
// orvane-cmd host (client database through the SQL facility, chunk files in
// the native media store) and the browser one over IndexedDB. One table of
// delete guards runs on both.

import { IDBFactory } from 'fake-indexeddb';
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cmdShellAvailable } from '../lib/cmd-shell.mjs';
import { generateVaultKey } from '../../../web/notes/note-crypto.js';
import { startProfile } from './desktop-profile.mjs';
import {
  TransferStore, BrowserRecordingStore, isDeleteRequested, isUnsubmitted, mergeDeleteIntent, estimateServerTime,
} from '../../../web/transfers/transfer-store.js';

const SKIP_DESKTOP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';

const chunkOf = (length, fill) => new Uint8Array(length).fill(fill);

function sealedRecord(overrides = {}) {
  return {
    id: crypto.randomUUID(),
    kind: 'transfer',
    byteLength: 40,
    chunkSize: 8_388_608,
    chunkCount: 1,
    localState: 'pending',
    submitRequested: true,
    userPaused: false,
    metadata: { version: 1, name: 'a.txt', nested: { keep: 1, drop: 2 } },
    ...overrides,
  };
}

async function rejectsWith(promise, code) {
  await assert.rejects(promise, (error) => {
    assert.equal(error.name, 'TransferError');
    assert.equal(error.code, code);
    return true;
  });
}

// Each back end: a fresh store plus a way to see the chunk files behind it.
const BACKENDS = [
  {
    name: 'desktop',
    skip: SKIP_DESKTOP,
    async open() {
      const profile = await startProfile();
      const store = TransferStore({ desktop: true, database: profile.database, call: profile.call });
      return { store, profile, files: () => profile.mediaHandles(), close: () => profile.stop() };
    },
  },
  {
    name: 'browser',
    skip: false,
    async open() {
      const store = TransferStore({ desktop: false, indexedDB: new IDBFactory() });
      return { store, files: () => new Set(), close: async () => {} };
    },
  },
];

for (const backend of BACKENDS) {
  describe(`transfer store, ${backend.name} back end`, { skip: backend.skip }, () => {
    let ctx;
    before(async () => {
      ctx = await backend.open();
    });
    after(async () => {
      await ctx?.close();
    });

    test('after a delete request, late writes of a finishing upload change nothing', async () => {
      const { store } = ctx;
      const record = sealedRecord();
      await store.putTransfer(record);
      await store.patchTransfer(record.id, { localDeleteRequested: true, localState: 'cancelled', localDeleteState: 'pending' });
      const deleted = await store.getTransfer(record.id);

      const filesBefore = ctx.files();
      await store.putTransfer({ ...record, localState: 'uploaded', status: 'ready' });
      await store.patchTransfer(record.id, { localState: 'uploaded', userPaused: false, submitRequested: true });
      await rejectsWith(store.putTransferChunk(record.id, 0, chunkOf(40, 7)), 'transfer_delete_pending');

      assert.deepEqual(await store.getTransfer(record.id), deleted);
      assert.equal(await store.getTransferChunk(record.id, 0), null);
      assert.deepEqual(ctx.files(), filesBefore, 'no chunk file is left behind');
    });

    test('a patch carrying localDeleteState is applied, but the delete keys stay forced', async () => {
      const { store } = ctx;
      for (const [stored, patched, expected] of [
        ['cancelled', 'uploading', 'cancelled'],
        ['deleted', 'uploading', 'deleted'],
        ['cancelled', 'deleted', 'deleted'],
      ]) {
        const record = sealedRecord({ localDeleteRequested: true, localState: stored, submitRequested: false, userPaused: true });
        await store.putTransfer(record);
        await store.patchTransfer(record.id, {
          localDeleteState: 'remote_pending', localState: patched, submitRequested: true, userPaused: false,
          localDeleteAttempts: 2,
        });
        const after = await store.getTransfer(record.id);
        assert.equal(after.localDeleteState, 'remote_pending');
        assert.equal(after.localDeleteAttempts, 2);
        assert.equal(after.localState, expected, `${stored} + ${patched}`);
        assert.equal(after.submitRequested, false);
        assert.equal(after.userPaused, true);
        assert.equal(after.localDeleteRequested, true);
      }
    });

    test('a record without a kind is not delete-requested, but takes no chunks on the desktop', async () => {
      const { store } = ctx;
      const record = { id: crypto.randomUUID(), localDeleteRequested: true, localState: 'pending' };
      await store.putTransfer(record);
      await store.putTransfer({ ...record, localState: 'uploading' });
      assert.equal((await store.getTransfer(record.id)).localState, 'uploading');
      const put = store.putTransferChunk(record.id, 0, chunkOf(40, 1));
      if (backend.name === 'desktop') await rejectsWith(put, 'transfer_delete_pending');
      else await put;
    });

    test('skip states: no record is created, a stored state in the list is left alone', async () => {
      const { store } = ctx;
      const id = crypto.randomUUID();
      await store.patchTransfer(id, { localState: 'uploading' }, ['uploaded']);
      assert.equal(await store.getTransfer(id), null);

      await store.patchTransfer(id, { localState: 'pending', kind: 'transfer' });
      assert.deepEqual(await store.getTransfer(id), { localState: 'pending', kind: 'transfer', id });

      await store.patchTransfer(id, { localState: 'uploading' }, ['pending']);
      assert.equal((await store.getTransfer(id)).localState, 'pending');
      await store.patchTransfer(id, { localState: 'uploading' }, ['uploaded']);
      assert.equal((await store.getTransfer(id)).localState, 'uploading');

      const bare = crypto.randomUUID();
      await store.putTransfer({ id: bare, kind: 'transfer' });
      await store.patchTransfer(bare, { localState: 'x' }, ['']);
      const expected = backend.name === 'desktop' ? undefined : 'x';
      assert.equal((await store.getTransfer(bare)).localState, expected, 'an absent state counts as the empty text on the desktop');
    });

    test('merging: the desktop merges nested objects and drops nulls, the browser lays keys over', async () => {
      const { store } = ctx;
      const record = sealedRecord({ lastError: 'x' });
      await store.putTransfer(record);
      await store.patchTransfer(record.id, { metadata: { nested: { drop: null } }, lastError: null });
      const after = await store.getTransfer(record.id);
      if (backend.name === 'desktop') {
        assert.deepEqual(after.metadata, { version: 1, name: 'a.txt', nested: { keep: 1 } });
        assert.equal(Object.hasOwn(after, 'lastError'), false);
      } else {
        assert.deepEqual(after.metadata, { nested: { drop: null } });
        assert.equal(after.lastError, null);
      }
    });

    test('chunks: stored, read back, replaced, listed and deleted', async () => {
      const { store } = ctx;
      const record = sealedRecord({ byteLength: 8_388_609, chunkCount: 2 });
      await store.putTransfer(record);
      const big = chunkOf(8_388_640, 3);
      big[0] = 9;
      big[big.length - 1] = 8;
      await store.putTransferChunk(record.id, 0, big);
      await store.putTransferChunk(record.id, 1, chunkOf(33, 4));
      assert.deepEqual(await store.getTransferChunk(record.id, 0), big);
      await store.putTransferChunk(record.id, 1, chunkOf(33, 5));
      assert.deepEqual(await store.getTransferChunk(record.id, 1), chunkOf(33, 5));
      if (backend.name === 'desktop') {
        const handles = await store.nativeChunkHandles(record.id);
        assert.deepEqual(handles.map((h) => h.index), [0, 1]);
        for (const { handle } of handles) assert.ok(ctx.files().has(handle));
        await store.deleteTransferChunks(record.id);
        for (const { handle } of handles) assert.ok(!ctx.files().has(handle), 'chunk files are discarded');
      } else {
        await rejectsWith(store.nativeChunkHandles(record.id), 'native_upload_unavailable');
        await store.deleteTransferChunks(record.id);
      }
      assert.equal(await store.getTransferChunk(record.id, 0), null);
      assert.equal(await store.getTransferChunk(record.id, 1), null);
    });

    test('bad input is refused before anything is stored', async () => {
      const { store } = ctx;
      for (const id of ['', 'ABCDEFAB-0000-4000-8000-000000000000', '../x', 42, null]) {
        await rejectsWith(store.getTransfer(id), 'invalid_transfer_id');
        await rejectsWith(store.putTransfer({ id }), 'invalid_transfer_id');
        await rejectsWith(store.patchTransfer(id, {}), 'invalid_transfer_id');
        await rejectsWith(store.putTransferChunk(id, 0, chunkOf(40, 1)), 'invalid_transfer_id');
        await rejectsWith(store.deleteTransferChunks(id), 'invalid_transfer_id');
      }
      const id = crypto.randomUUID();
      await rejectsWith(store.putTransferChunk(id, 0, chunkOf(31, 1)), 'invalid_transfer');
      await rejectsWith(store.putTransferChunk(id, 0, chunkOf(8_388_641, 1)), 'invalid_transfer');
      await rejectsWith(store.putTransferChunk(id, -1, chunkOf(40, 1)), 'invalid_transfer');
      assert.equal(await store.getTransfer(id), null);
      assert.equal(await store.getTransferChunk(id, 0), null);
    });
  });
}

describe('transfer store, desktop chunk files', { skip: SKIP_DESKTOP }, () => {
  test('a replaced chunk\'s old file is discarded only after the new row is stored', async () => {
    const profile = await startProfile();
    try {
      const store = TransferStore({ desktop: true, database: profile.database, call: profile.call });
      const record = sealedRecord();
      await store.putTransfer(record);
      await store.putTransferChunk(record.id, 0, chunkOf(40, 1));
      const [{ handle: oldHandle }] = await store.nativeChunkHandles(record.id);

      const seen = [];
      profile.host.setIntercept(async (cmd, args) => {
        if (cmd !== 'native_file_discard') return;
        const rows = await profile.host.direct('plugin:sql|select', {
          db: 'sqlite:orvane-client.db',
          query: 'SELECT file_handle AS handle FROM transfer_chunks WHERE transfer_id = $1',
          values: [record.id],
        });
        seen.push({ discarded: args.request.handle, rowHandle: rows[0]?.handle });
      });
      await store.putTransferChunk(record.id, 0, chunkOf(40, 2));
      profile.host.setIntercept(null);
      const [{ handle: newHandle }] = await store.nativeChunkHandles(record.id);
      assert.notEqual(newHandle, oldHandle);
      assert.deepEqual(seen, [{ discarded: oldHandle, rowHandle: newHandle }]);
      assert.ok(!profile.mediaHandles().has(oldHandle));
      assert.deepEqual(await store.getTransferChunk(record.id, 0), chunkOf(40, 2));
    } finally {
      await profile.stop();
    }
  });

  test('a delete request between the chunk file and its row leaves neither behind', async () => {
    const profile = await startProfile();
    try {
      const store = TransferStore({ desktop: true, database: profile.database, call: profile.call });
      const record = sealedRecord();
      await store.putTransfer(record);
      const before = profile.mediaHandles();
      profile.host.setIntercept(async (cmd) => {
        if (cmd !== 'native_file_finish') return;
        await profile.host.direct('plugin:sql|execute', {
          db: 'sqlite:orvane-client.db',
          query: "UPDATE transfer_records SET record_json = json_set(record_json, '$.localDeleteRequested', json('true')) WHERE id = $1",
          values: [record.id],
        });
      });
      await rejectsWith(store.putTransferChunk(record.id, 0, chunkOf(40, 2)), 'transfer_delete_pending');
      profile.host.setIntercept(null);
      assert.deepEqual(await store.nativeChunkHandles(record.id), []);
      assert.deepEqual(profile.mediaHandles(), before);
    } finally {
      await profile.stop();
    }
  });

  test('a chunk file of the wrong size reads as missing; the cache prune keeps referenced files', async () => {
    const profile = await startProfile();
    try {
      const store = TransferStore({ desktop: true, database: profile.database, call: profile.call });
      const record = sealedRecord();
      await store.putTransfer(record);
      const { handle: small } = await profile.call('native_file_create', {
        name: 'x.ovt', mime: 'application/octet-stream', byteLength: 10, purpose: 'chunk',
      });
      await profile.call('native_file_write', { handle: small, offset: 0, dataBase64: Buffer.alloc(10).toString('base64') });
      await profile.call('native_file_finish', { handle: small });
      await profile.database.execute('INSERT INTO transfer_chunks VALUES ($1, 0, $2)', [record.id, small]);
      await rejectsWith(store.getTransferChunk(record.id, 0), 'transfer_local_chunk_missing');

      await store.patchTransfer(record.id, { sourceNativeHandle: small });
      const answer = await store.pruneNativeCache();
      assert.equal(typeof answer, 'object');
      assert.ok(profile.mediaHandles().has(small));
    } finally {
      await profile.stop();
    }
  });

  test('a download sink writes a media file, offers it through the save dialog and discards it', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'orvane-sink-'));
    const profile = await startProfile({ env: { ORVANE_TEST_DIALOG: join(dir, 'got.bin') } });
    try {
      const store = TransferStore({ desktop: true, database: profile.database, call: profile.call });
      const before = profile.mediaHandles();
      const data = Buffer.alloc(1_048_576 + 3, 5);
      data[data.length - 1] = 9;
      const sink = await store.openDownloadSink({ id: crypto.randomUUID(), byteLength: data.length, metadata: { name: 'got.bin', mime: 'application/octet-stream' } });
      await sink.write(data.subarray(0, 10));
      await sink.write(data.subarray(10));
      assert.equal(await sink.finish(), true);
      assert.deepEqual(readFileSync(join(dir, 'got.bin')), data);
      assert.deepEqual(profile.mediaHandles(), before, 'the media file is discarded after the dialog');

      const aborted = await store.openDownloadSink({ id: crypto.randomUUID(), byteLength: 4, metadata: { name: 'x', mime: 'text/plain' } });
      await aborted.write(new Uint8Array([1, 2]));
      await aborted.abort();
      assert.deepEqual(profile.mediaHandles(), before);
    } finally {
      await profile.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('the records are listed from the database again only after a write, never from a list a write overlapped', async () => {
    const profile = await startProfile();
    try {
      const store = TransferStore({ desktop: true, database: profile.database, call: profile.call });
      const lists = () => profile.host.calls.filter((item) => item.cmd === 'plugin:sql|select'
        && item.args.query.includes('FROM transfer_records ORDER BY rowid')).length;
      const first = sealedRecord();
      await store.putTransfer(first);
      const read = lists();
      assert.deepEqual((await store.listTransfers()).map((record) => record.id), [first.id]);
      const listed = await store.listTransfers();
      assert.equal(lists(), read + 1, 'one query for two lists with no write between');
      listed[0].localState = 'changed by a caller';
      assert.equal((await store.listTransfers())[0].localState, 'pending', 'each list hands out its own objects');

      // A list that runs while a write is under way is not kept.
      const second = sealedRecord();
      let writing;
      profile.host.setIntercept(async (cmd, args) => {
        if (cmd === 'plugin:sql|select' && args.query.includes('FROM transfer_records ORDER BY rowid') && !writing) {
          writing = store.patchTransfer(first.id, { localState: 'uploaded' });
        }
      });
      await store.putTransfer(second);
      const racing = await store.listTransfers();
      profile.host.setIntercept(null);
      await writing;
      assert.deepEqual(racing.map((record) => record.id), [first.id, second.id]);
      const after = await store.listTransfers();
      assert.equal(after[0].localState, 'uploaded');
      assert.equal(lists(), read + 3);
    } finally {
      await profile.stop();
    }
  });

  test('the browser-only operations are refused on the desktop', async () => {
    const profile = await startProfile();
    try {
      const store = TransferStore({ desktop: true, database: profile.database, call: profile.call });
      assert.throws(() => store.downloadCache({}), (error) => error.code === 'native_download_required');
    } finally {
      await profile.stop();
    }
  });
});

describe('transfer store, browser download cache', () => {
  test('a cached chunk of an earlier transfer with the same id but other metadata is refused', async () => {
    const store = TransferStore({ desktop: false, indexedDB: new IDBFactory(), now: () => 5 });
    const config = { serverUrl: 'http://127.0.0.1:1', serverToken: 't', vaultKey: generateVaultKey() };
    const cache = store.downloadCache(config);
    const other = store.downloadCache({ ...config, vaultKey: generateVaultKey() });
    const elsewhere = store.downloadCache({ ...config, serverUrl: 'http://127.0.0.1:2' });
    const descriptor = {
      id: crypto.randomUUID(), kind: 'transfer', byteLength: 8, chunkSize: 8_388_608, chunkCount: 1, encryptedMetadata: 'ovtm1.a.b',
    };
    await cache.putChunk(descriptor, 0, chunkOf(40, 6));
    assert.deepEqual(await cache.getChunk(descriptor, 0), chunkOf(40, 6));
    assert.equal(await other.getChunk(descriptor, 0), null, 'another vault has its own entries');
    assert.equal(await elsewhere.getChunk(descriptor, 0), null, 'another server has its own entries');
    await rejectsWith(cache.getChunk({ ...descriptor, encryptedMetadata: 'ovtm1.a.c' }, 0), 'transfer_immutable_conflict');
    await cache.removeChunk(descriptor, 0);
    assert.equal(await cache.getChunk(descriptor, 0), null);
    await cache.putChunk(descriptor, 0, chunkOf(40, 6));
    await cache.putChunk(descriptor, 1, chunkOf(40, 6));
    await cache.clear(descriptor);
    assert.equal(await cache.getChunk(descriptor, 1), null);
  });

  test('no private file system: a download sink is refused', async () => {
    const store = TransferStore({ desktop: false, indexedDB: new IDBFactory() });
    await rejectsWith(store.openDownloadSink({ id: crypto.randomUUID(), byteLength: 1, metadata: {} }), 'streaming_download_unavailable');
    await store.cleanupStaleDownloads();
  });
});

describe('browser recordings', () => {
  test('a cancelled recording stays cancelled and takes no audio or photos', async () => {
    const factory = new IDBFactory();
    const recordings = BrowserRecordingStore({ indexedDB: factory, now: () => 77 });
    const transfers = TransferStore({ desktop: false, indexedDB: factory });
    const recordingId = crypto.randomUUID();
    await recordings.put({ recordingId, status: 'recording', name: 'r.m4a', mime: 'audio/mp4' });
    await recordings.append(recordingId, 1, new Blob(['bb']));
    await recordings.append(recordingId, 0, new Blob(['aa']));
    const source = await recordings.source(await recordings.get(recordingId));
    assert.equal(new TextDecoder().decode(await source.read(0, 4)), 'aabb');

    const photo = (n) => ({ photoId: crypto.randomUUID(), recordingId, blob: new Blob([String(n)]) });
    await recordings.addPhoto(photo(0));
    await rejectsWith(recordings.addPhoto({ ...photo(1), blob: new Blob([new Uint8Array(2 * 1024 * 1024 + 1)]) }), 'recording_photo_too_large');
    await transfers.putTransfer({ id: recordingId, kind: 'recording', submitRequested: true });
    await rejectsWith(recordings.addPhoto(photo(2)), 'recording_not_a_draft');
    await transfers.putTransfer({ id: recordingId, kind: 'recording' });
    for (let n = 1; n < 20; n += 1) await recordings.addPhoto(photo(n));
    await rejectsWith(recordings.addPhoto(photo(21)), 'recording_photo_limit');

    await recordings.cancel(recordingId, { name: 'r.m4a' });
    assert.deepEqual(await recordings.get(recordingId), {
      name: 'r.m4a', recordingId, status: 'cancelled', cancelledAt: 77, byteLength: 0,
    });
    assert.deepEqual(await recordings.photos(recordingId), []);
    await recordings.put({ recordingId, status: 'completed' });
    await recordings.append(recordingId, 2, new Blob(['cc']));
    assert.equal((await recordings.get(recordingId)).status, 'cancelled');
    const empty = await recordings.source(await recordings.get(recordingId));
    assert.equal(empty.byteLength, 0);
    await rejectsWith(recordings.addPhoto(photo(30), { allowDraft: true }), 'recording_not_active');
  });
});

describe('record predicates', () => {
  test('isDeleteRequested needs a known kind and exactly true', () => {
    assert.equal(isDeleteRequested({ kind: 'transfer', localDeleteRequested: true }), true);
    assert.equal(isDeleteRequested({ kind: 'recording', localDeleteRequested: true }), true);
    assert.equal(isDeleteRequested({ kind: 'other', localDeleteRequested: true }), false);
    assert.equal(isDeleteRequested({ kind: 'transfer', localDeleteRequested: 1 }), false);
    assert.equal(isDeleteRequested(null), false);
  });

  test('isUnsubmitted', () => {
    const cases = [
      [{ localState: 'staging_failed', remoteInitializationAttempted: false }, true],
      [{ localState: 'staging_failed' }, true],
      [{ localState: 'preparing', remoteInitializationAttempted: false }, true],
      [{ localState: 'preparing' }, false],
      [{ localState: 'staging', remoteInitializationAttempted: true }, false],
      [{ localState: 'staging_failed', uploadLoaded: 0 }, false],
      [{ localState: 'staging_failed', encryptedMetadata: 'ovtm1.a.b' }, false],
      [{ localState: 'staging', uploadedChunks: [0] }, false],
      [{ localState: 'staging', uploadedChunks: [] }, true],
      [{ localState: 'draft', remoteId: null }, false],
      [{ localState: 'cancelled', localDeleteOriginalState: 'draft' }, true],
      [null, false],
    ];
    for (const [record, expected] of cases) assert.equal(isUnsubmitted(record), expected, JSON.stringify(record));
  });

  test('mergeDeleteIntent and estimateServerTime', () => {
    const previous = { kind: 'transfer', localDeleteRequested: true, localState: 'deleted' };
    assert.equal(mergeDeleteIntent(previous, { localState: 'uploaded' }), null);
    assert.deepEqual(mergeDeleteIntent(previous, { localDeleteState: 'done', localState: 'uploaded', userPaused: false }), {
      localDeleteState: 'done', localState: 'deleted', userPaused: true, localDeleteRequested: true, submitRequested: false,
    });
    const plain = { localState: 'uploaded' };
    assert.equal(mergeDeleteIntent({ kind: 'transfer' }, plain), plain);
    assert.equal(estimateServerTime({ observedServerTime: 1000, observedAt: 500 }, 700), 1200);
    assert.equal(estimateServerTime({ observedServerTime: 1000 }, 700), 700);
  });
});
