import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import { AttachmentError, createAttachmentRecord, decryptAttachment, base64ToBytes } from '../../../web/notes/images/attachments.js';
import {
  attachmentRequest,
  downloadAttachment,
  downloadMissingAttachments,
  imageRetryDelay,
  readLimitedBody,
  resolveAttachmentTarget,
  syncMissingImages,
  uploadReferencedAttachments,
} from '../../../web/notes/images/image-exchange.js';
import { deriveVaultId, generateVaultKey } from '../../../web/notes/note-crypto.js';
import { createDevice, openClientStore, syncRequests } from './sync-devices.mjs';
import { FakeClock, settle } from './fake-clock.mjs';

const TOKEN = 'image-exchange-token';
const PNG_HEAD = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

function png(seed, length = 80) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i += 1) bytes[i] = (i * 13 + seed) & 0xff;
  bytes.set(PNG_HEAD, 0);
  return bytes;
}

const ref = (id, name = 'img') => `![${name}](attachment:${id})`;
const newId = () => globalThis.crypto.randomUUID();

function assertAttachmentError(error, code, message) {
  assert.ok(error instanceof AttachmentError, `expected AttachmentError, got ${error?.name}: ${error?.message}`);
  assert.equal(error.code, code);
  if (message !== undefined) assert.equal(error.message, message);
  return true;
}

async function addImage(store, seed = 1) {
  const record = createAttachmentRecord(png(seed), 'image/png', `p${seed}.png`);
  await store.putAttachment(record);
  return record;
}

// Counts the configuration reads an operation makes.
function countingMeta(adapter) {
  const counted = { ...adapter, reads: 0 };
  counted.getMeta = (...args) => {
    counted.reads += 1;
    return adapter.getMeta(...args);
  };
  return counted;
}

let server;
let vaultKey;

before(async () => {
  server = await startFakeServer({ token: TOKEN });
});

after(async () => {
  await server.close();
});

beforeEach(() => {
  server.state.reset();
  server.log.length = 0;
  Object.assign(server.knobs, { failNext: null, stallMs: 0, stallPath: null });
  vaultKey = generateVaultKey();
});

const attachmentLog = () => server.log.filter((entry) => entry.path.startsWith('/api/attachments/'));

function device(extra = {}) {
  return createDevice({ server, token: TOKEN, vaultKey, ...extra });
}

describe('attachment target', () => {
  const accepted = [
    ['https with a trailing slash', 'https://sync.example.com/', 'https://sync.example.com'],
    ['blanks and several slashes around', '  https://sync.example.com/base//  ', 'https://sync.example.com/base'],
    ['http to localhost on any port', 'http://localhost:8080', 'http://localhost:8080'],
    ['http to localhost in capitals', 'http://LOCALHOST', 'http://LOCALHOST'],
    ['http to 127.0.0.1', 'http://127.0.0.1:5', 'http://127.0.0.1:5'],
    ['http to another 127 address', 'http://127.5.6.7', 'http://127.5.6.7'],
    ['http to the IPv6 loopback', 'http://[::1]:3000', 'http://[::1]:3000'],
  ];
  const refused = [
    ['http to a host on the local network', 'http://192.168.1.5:8080', 'insecure_attachment_url'],
    ['http to a public name', 'http://sync.example.com', 'insecure_attachment_url'],
    ['http to a name that only begins like a loopback address', 'http://127.0.0.1.nip.io', 'insecure_attachment_url'],
    ['http to a name that only begins with localhost', 'http://localhost.example.com', 'insecure_attachment_url'],
    ['https with a user name and password', 'https://user:pw@sync.example.com', 'insecure_attachment_url'],
    ['http to localhost with a user name', 'http://user@localhost', 'insecure_attachment_url'],
    ['another scheme', 'ftp://localhost', 'insecure_attachment_url'],
    ['an empty address', '', 'attachment_sync_not_configured'],
    ['blanks only', '   ', 'attachment_sync_not_configured'],
    ['not a URL', 'sync.example.com', 'attachment_sync_not_configured'],
  ];

  test('accepted addresses give the trimmed address, the token, the vault id and the target text', async () => {
    const store = await openClientStore();
    const key = generateVaultKey();
    const vaultId = await deriveVaultId(key);
    await store.setMeta('vaultKey', `  ${key} `);
    await store.setMeta('serverToken', 'tok');
    for (const [label, address, serverUrl] of accepted) {
      await store.setMeta('serverUrl', address);
      const target = await resolveAttachmentTarget(store);
      assert.deepEqual(target, { serverUrl, serverToken: 'tok', vaultKey: key, vaultId, target: `${serverUrl}|${vaultId}` }, label);
    }
  });

  test('refused addresses', async () => {
    const store = await openClientStore();
    await store.setMeta('vaultKey', generateVaultKey());
    for (const [label, address, code] of refused) {
      await store.setMeta('serverUrl', address);
      await assert.rejects(resolveAttachmentTarget(store), (e) => assertAttachmentError(e, code), label);
    }
  });

  test('the vault key is checked before the address', async () => {
    const store = await openClientStore();
    await store.setMeta('serverUrl', 'http://192.168.1.5');
    for (const key of [undefined, '', 'ovk1.short']) {
      if (key !== undefined) await store.setMeta('vaultKey', key);
      await assert.rejects(resolveAttachmentTarget(store), (e) => e.name === 'SyncEncryptionError' && e.code === 'invalid_key');
    }
  });
});

describe('requests and error replies', () => {
  test('a download sends the token and the vault header, and stores the record as uploaded for that target', async () => {
    const a = await device();
    const record = await addImage(a.store, 3);
    await uploadReferencedAttachments(a.adapter, [{ body: ref(record.id) }]);
    const put = attachmentLog().at(-1);
    assert.equal(put.method, 'PUT');
    assert.equal(put.path, `/api/attachments/${record.id}`);
    assert.equal(put.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(put.headers['x-orvane-vault'], await deriveVaultId(vaultKey));
    assert.equal(put.headers['content-type'], 'application/octet-stream');

    const b = await device();
    const target = await resolveAttachmentTarget(b.adapter);
    const downloaded = await downloadAttachment(b.adapter, target, record.id.toUpperCase());
    const get = attachmentLog().at(-1);
    assert.equal(get.method, 'GET');
    assert.equal(get.path, `/api/attachments/${record.id}`);
    assert.equal(get.headers['x-orvane-vault'], target.vaultId);
    assert.equal(downloaded.dataBase64, record.dataBase64);
    assert.equal(downloaded.createdAt, record.createdAt);
    assert.equal(downloaded.encryptedFor, target.vaultId);
    assert.equal(downloaded.uploadedFor, target.target);
    assert.deepEqual(await b.store.getAttachment(record.id), downloaded);
    // The stored envelope is exactly what the server holds.
    assert.deepEqual(base64ToBytes(downloaded.encryptedEnvelope), new Uint8Array(server.state.vault(target.vaultId).attachments.get(record.id)));
  });

  const replies = [
    ['404 without a body', null, 'attachment_http_404', '同步服务尚未提供这张图片，请稍后重试或更新服务'],
    ['409 with an error text and a code', { status: 409, error: '空间已满', code: 'quota_exceeded' }, 'quota_exceeded', '空间已满'],
    ['409 with a code only', { status: 409, code: 'quota_exceeded' }, 'quota_exceeded', '图片同步失败（409）'],
    ['409 with a text only', { status: 409, error: '空间已满' }, 'attachment_http_409', '空间已满'],
    ['409 with empty fields', { status: 409, error: '', code: '' }, 'attachment_http_409', '图片同步失败（409）'],
    ['409 whose JSON is longer than 4,096 bytes', { status: 409, error: 'x'.repeat(5000), code: 'long' }, 'attachment_http_409', '图片同步失败（409）'],
    ['500 with an HTML page', { status: 500, html: true }, 'attachment_http_500', '图片同步失败（500）'],
    ['404 with an HTML page', { status: 404, html: true }, 'attachment_http_404', '同步服务尚未提供这张图片，请稍后重试或更新服务'],
  ];
  for (const [label, fail, code, message] of replies) {
    test(`a download answered ${label}`, async () => {
      const a = await device();
      const target = await resolveAttachmentTarget(a.adapter);
      if (fail) server.knobs.failNext = { ...fail, path: '/api/attachments/' };
      const id = newId();
      await assert.rejects(downloadAttachment(a.adapter, target, id), (e) => assertAttachmentError(e, code, message));
      assert.equal(await a.store.getAttachment(id), null);
    });
  }

  test('a wrong token is reported with the server text and code', async () => {
    const a = await device({ token: 'wrong' });
    const record = await addImage(a.store);
    await assert.rejects(uploadReferencedAttachments(a.adapter, [{ body: ref(record.id) }]), (e) => assertAttachmentError(e, 'unauthorized', 'Invalid or missing server token'));
  });

  test('a body larger than the envelope limit is refused by its length', async () => {
    const a = await device();
    const target = await resolveAttachmentTarget(a.adapter);
    const id = newId();
    server.state.vault(target.vaultId).attachments.set(id, Buffer.alloc(8_396_801, 0x41));
    await assert.rejects(downloadAttachment(a.adapter, target, id), (e) => assertAttachmentError(e, 'image_too_large', '云端图片超出大小限制'));
    assert.equal(await a.store.getAttachment(id), null);
  });

  test('an envelope under another id on the server does not decrypt and stores nothing', async () => {
    const a = await device();
    const record = await addImage(a.store);
    await uploadReferencedAttachments(a.adapter, [{ body: ref(record.id) }]);
    const target = await resolveAttachmentTarget(a.adapter);
    const moved = newId();
    const attachments = server.state.vault(target.vaultId).attachments;
    attachments.set(moved, attachments.get(record.id));
    await assert.rejects(downloadAttachment(a.adapter, target, moved), (e) => assertAttachmentError(e, 'attachment_decryption_failed'));
    assert.equal(await a.store.getAttachment(moved), null);
  });

  test('no reply within 30 s, or a body still being handled at 30 s, is a time-out', async () => {
    const a = await device();
    const clock = new FakeClock();
    const adapter = { ...a.adapter, clock };
    const target = await resolveAttachmentTarget(adapter);
    const timedOut = (e) => assertAttachmentError(e, 'attachment_timeout', '图片同步超时，已保留本机副本');

    Object.assign(server.knobs, { stallMs: Infinity, stallPath: '/api/attachments/' });
    let settled = false;
    const stalled = downloadAttachment(adapter, target, newId());
    stalled.then(() => { settled = true; }, () => { settled = true; });
    await settle(() => attachmentLog().some((entry) => entry.outcome === 'stalled'));
    clock.advance(29_999);
    for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(settled, false);
    clock.advance(1);
    await assert.rejects(stalled, timedOut);
    Object.assign(server.knobs, { stallMs: 0, stallPath: null });

    let handling = false;
    const slow = attachmentRequest(adapter, target, newId(), { method: 'GET' }, () => {
      handling = true;
      return new Promise(() => {});
    });
    await settle(() => handling);
    clock.advance(30_000);
    await assert.rejects(slow, timedOut);

    // A request that ends in time leaves no timer behind.
    await assert.rejects(downloadAttachment(adapter, target, newId()), (e) => assertAttachmentError(e, 'attachment_http_404'));
    assert.deepEqual(clock.pendingDelays(), []);
  });

  test('the configuration changing during a download ends it without storing anything', async () => {
    const a = await device();
    const record = await addImage(a.store);
    await uploadReferencedAttachments(a.adapter, [{ body: ref(record.id) }]);
    const b = await device();
    const adapter = {
      ...b.adapter,
      async fetch(...args) {
        const response = await globalThis.fetch(...args);
        await b.store.setMeta('serverUrl', server.url.replace('127.0.0.1', 'localhost'));
        return response;
      },
    };
    const target = await resolveAttachmentTarget(adapter);
    await assert.rejects(downloadAttachment(adapter, target, record.id),
      (e) => assertAttachmentError(e, 'attachment_target_changed', '图片同步设置已改变，稍后会按新设置重试'));
    assert.equal(await b.store.getAttachment(record.id), null);
  });
});

describe('reading bodies with a limit', () => {
  const controller = () => new AbortController();

  function streamOf(chunks) {
    return new ReadableStream({
      pull(c) {
        if (chunks.length === 0) c.close();
        else c.enqueue(chunks.shift());
      },
    });
  }

  test('a streamed body without a length is cut as soon as it passes the limit', async () => {
    let pulled = 0;
    const body = new ReadableStream({
      pull(c) {
        pulled += 1;
        c.enqueue(new Uint8Array(1000));
      },
    });
    await assert.rejects(readLimitedBody(new Response(body), controller().signal, 4500), (e) => assertAttachmentError(e, 'image_too_large', '云端图片超出大小限制'));
    assert.ok(pulled <= 7, `stopped reading early (${pulled} pulls)`);
  });

  test('bodies within the limit are joined; empty bodies follow the caller', async () => {
    const joined = await readLimitedBody(new Response(streamOf([Uint8Array.of(1, 2), Uint8Array.of(3)])), controller().signal, 3);
    assert.deepEqual(joined, Uint8Array.of(1, 2, 3));
    for (const response of [new Response(null), new Response(new Uint8Array(0))]) {
      await assert.rejects(readLimitedBody(response, controller().signal), (e) => assertAttachmentError(e, 'invalid_attachment_envelope', '云端图片内容为空'));
    }
    assert.deepEqual(await readLimitedBody(new Response(null), controller().signal, 10, true), new Uint8Array(0));
  });

  test('an abort while reading cancels the body and is a time-out', async () => {
    let cancelled = false;
    const body = new ReadableStream({ pull() { return new Promise(() => {}); }, cancel() { cancelled = true; } });
    const c = controller();
    const reading = readLimitedBody(new Response(body), c.signal);
    c.abort();
    await assert.rejects(reading, (e) => assertAttachmentError(e, 'attachment_timeout'));
    assert.equal(cancelled, true);
  });
});

describe('upload before sync', () => {
  test('the images that the outgoing notes reference are uploaded before the POST, once per target', async () => {
    const a = await device();
    a.adapter.beforeSendOperations = (operations) => uploadReferencedAttachments(a.adapter, operations);
    const first = await addImage(a.store, 1);
    const second = await addImage(a.store, 2);
    await a.save('n1', `see ${ref(first.id)} and ${ref(second.id)} and ${ref(first.id)}`);
    await a.syncOnce(a.deviceId);

    const order = server.log.map((entry) => `${entry.method} ${entry.path}`);
    assert.deepEqual(order, [`PUT /api/attachments/${first.id}`, `PUT /api/attachments/${second.id}`, 'POST /api/sync']);
    const target = await resolveAttachmentTarget(a.adapter);
    for (const record of [first, second]) {
      const stored = await a.store.getAttachment(record.id);
      assert.equal(stored.uploadedFor, target.target);
      assert.equal(stored.encryptedFor, target.vaultId);
      assert.equal(stored.dataBase64, record.dataBase64);
      assert.equal(stored.createdAt, record.createdAt);
    }

    // Uploaded already: the next edit posts without touching the images.
    server.log.length = 0;
    await a.save('n1', `again ${ref(first.id)}`);
    await a.syncOnce(a.deviceId);
    assert.deepEqual(server.log.map((entry) => entry.path), ['/api/sync']);
  });

  test('operations without images make no request and read no configuration', async () => {
    const store = await openClientStore(); // no configuration at all
    const adapter = countingMeta({ ...store, fetch: globalThis.fetch });
    assert.deepEqual(await uploadReferencedAttachments(adapter, [{ body: 'plain' }, { body: null }, {}]), { uploaded: 0 });
    assert.deepEqual(await uploadReferencedAttachments(adapter, []), { uploaded: 0 });
    assert.equal(adapter.reads, 0);
    assert.equal(server.log.length, 0);
  });

  test('with an image to move, a missing or insecure configuration fails the call', async () => {
    const a = await device();
    const record = await addImage(a.store);
    for (const [address, code] of [['', 'attachment_sync_not_configured'], ['http://10.0.0.2:8080', 'insecure_attachment_url']]) {
      await a.store.setMeta('serverUrl', address);
      await assert.rejects(uploadReferencedAttachments(a.adapter, [{ body: ref(record.id) }]), (e) => assertAttachmentError(e, code));
    }
    assert.equal(server.log.length, 0);
  });

  test('without operations given it uploads what the outbox references', async () => {
    const a = await device();
    const record = await addImage(a.store);
    await a.save('n1', ref(record.id));
    assert.deepEqual(await uploadReferencedAttachments(a.adapter), { uploaded: 1 });
    assert.deepEqual(server.log.map((entry) => entry.method), ['PUT']);
  });

  test('a failed PUT fails the pass before anything is posted; the envelope is reused by the next attempt', async () => {
    const a = await device();
    a.adapter.beforeSendOperations = (operations) => uploadReferencedAttachments(a.adapter, operations);
    const record = await addImage(a.store);
    await a.save('n1', ref(record.id));
    server.knobs.failNext = { status: 500, html: true, path: '/api/attachments/' };
    await assert.rejects(a.syncOnce(a.deviceId), (e) => assertAttachmentError(e, 'attachment_http_500', '图片同步失败（500）'));
    assert.equal(syncRequests(server).length, 0);
    const halfway = await a.store.getAttachment(record.id);
    assert.equal(halfway.uploadedFor, null);
    assert.equal(halfway.encryptedFor, await deriveVaultId(vaultKey));
    assert.equal((await a.store.getOutboxOperations()).length, 1);

    await a.syncOnce(a.deviceId);
    const done = await a.store.getAttachment(record.id);
    assert.equal(done.encryptedEnvelope, halfway.encryptedEnvelope, 'not encrypted again');
    assert.ok(done.uploadedFor);
    assert.equal(syncRequests(server).length, 1);
    assert.equal((await a.store.getOutboxOperations()).length, 0);
  });

  test('another server of the same vault gets the same envelope; another vault gets a new one', async () => {
    const other = await startFakeServer({ token: TOKEN });
    try {
      const a = await device();
      const record = await addImage(a.store);
      const ops = [{ body: ref(record.id) }];
      await uploadReferencedAttachments(a.adapter, ops);
      const onFirst = await a.store.getAttachment(record.id);

      await a.store.setMeta('serverUrl', other.url);
      assert.deepEqual(await uploadReferencedAttachments(a.adapter, ops), { uploaded: 1 });
      const onSecond = await a.store.getAttachment(record.id);
      assert.equal(onSecond.encryptedEnvelope, onFirst.encryptedEnvelope);
      assert.equal(onSecond.uploadedFor, `${other.url}|${onFirst.encryptedFor}`);
      assert.equal(other.log.filter((e) => e.method === 'PUT').length, 1);

      const newKey = generateVaultKey();
      await a.store.setMeta('vaultKey', newKey);
      await uploadReferencedAttachments(a.adapter, ops);
      const reKeyed = await a.store.getAttachment(record.id);
      assert.notEqual(reKeyed.encryptedEnvelope, onFirst.encryptedEnvelope);
      assert.equal(reKeyed.encryptedFor, await deriveVaultId(newKey));
      const opened = await decryptAttachment(base64ToBytes(reKeyed.encryptedEnvelope), record.id, newKey);
      assert.equal(opened.dataBase64, record.dataBase64);
    } finally {
      await other.close();
    }
  });

  test('an image missing here is fetched from the server when the server has it', async () => {
    const a = await device();
    const record = await addImage(a.store);
    await uploadReferencedAttachments(a.adapter, [{ body: ref(record.id) }]);
    const b = await device();
    assert.deepEqual(await uploadReferencedAttachments(b.adapter, [{ body: ref(record.id) }]), { uploaded: 0 });
    assert.equal((await b.store.getAttachment(record.id)).dataBase64, record.dataBase64);
  });

  test('an image missing here and on the server does not block syncing; the image pass reports it', async () => {
    const a = await device();
    a.adapter.beforeSendOperations = (operations) => uploadReferencedAttachments(a.adapter, operations);
    const dangling = newId();
    const present = await addImage(a.store);
    await a.save('n1', `${ref(dangling)} ${ref(present.id)}`);
    await a.save('n2', 'plain');
    const result = await a.syncOnce(a.deviceId);

    assert.equal(result.pushed, 2);
    assert.equal((await a.store.getOutboxOperations()).length, 0);
    assert.deepEqual(server.log.map((e) => `${e.method} ${e.path}`), [
      `GET /api/attachments/${dangling}`, `PUT /api/attachments/${present.id}`, 'POST /api/sync',
    ]);
    assert.equal(await a.store.getAttachment(dangling), null);

    const pass = await downloadMissingAttachments(a.adapter);
    assert.equal(pass.missing, 1);
    assert.deepEqual(pass.errors.map((e) => [e.id, e.code]), [[dangling, 'attachment_http_404']]);
  });

  test('other download failures still stop the pass', async () => {
    const a = await device();
    a.adapter.beforeSendOperations = (operations) => uploadReferencedAttachments(a.adapter, operations);
    await a.save('n1', ref(newId()));
    server.knobs.failNext = { status: 503, html: true, path: '/api/attachments/' };
    await assert.rejects(a.syncOnce(a.deviceId), (e) => assertAttachmentError(e, 'attachment_http_503'));
    assert.equal(syncRequests(server).length, 0);
  });
});

describe('image pass', () => {
  // Device A uploads `count` images in notes; device B receives the notes only.
  async function sharedNotes(count) {
    const a = await device();
    const ids = [];
    for (let i = 0; i < count; i += 1) {
      const record = await addImage(a.store, i + 1);
      ids.push(record.id);
      await a.save(`note-${i}`, `note ${i} ${ref(record.id)}`);
    }
    await uploadReferencedAttachments(a.adapter);
    await a.pass();
    const b = await device();
    await b.pass();
    server.log.length = 0;
    return { a, b, ids };
  }

  test('ten missing images: eight are tried in one pass, the rest deferred and fetched by the next', async () => {
    const { b, ids } = await sharedNotes(10);
    const first = await downloadMissingAttachments(b.adapter);
    assert.deepEqual({ ...first, errors: first.errors.length }, { downloaded: 8, missing: 2, pending: 2, deferred: 2, errors: 0 });
    assert.equal(attachmentLog().length, 8);
    const second = await downloadMissingAttachments(b.adapter);
    assert.deepEqual(second, { downloaded: 2, missing: 0, pending: 0, deferred: 0, errors: [] });
    assert.equal((await b.store.getAttachmentPresence(ids)).size, 10);
  });

  test('ten images the server lacks: eight failures listed, two deferred', async () => {
    const a = await device();
    const ids = Array.from({ length: 10 }, newId);
    for (const [i, id] of ids.entries()) await a.save(`n${i}`, ref(id));
    const result = await downloadMissingAttachments(a.adapter);
    assert.equal(result.downloaded, 0);
    assert.equal(result.missing, 10);
    assert.equal(result.pending, 10);
    assert.equal(result.deferred, 2);
    assert.equal(result.errors.length, 8);
    for (const error of result.errors) {
      assert.equal(error.code, 'attachment_http_404');
      assert.equal(error.message, '同步服务尚未提供这张图片，请稍后重试或更新服务');
    }
    assert.equal(attachmentLog().length, 8);
  });

  test('the open note comes first; notes in the trash count only when asked or when open', async () => {
    const a = await device();
    const [live, trashed, open] = [newId(), newId(), newId()];
    await a.save('live', ref(live));
    await a.save('trashed', ref(trashed), { deletedAt: 5 });
    await a.save('open', ref(open), { deletedAt: 6 });

    const openFirst = await downloadMissingAttachments(a.adapter, { priorityNoteId: 'open', includeDeleted: false });
    assert.deepEqual(openFirst.errors.map((e) => e.id), [open, live]);
    assert.equal(openFirst.missing, 2);

    const withTrash = await downloadMissingAttachments({ ...a.adapter });
    assert.deepEqual(new Set(withTrash.errors.map((e) => e.id)), new Set([live, trashed, open]));
  });

  test('nothing missing: no request and no configuration read, with or without the presence query', async () => {
    const a = await device();
    const record = await addImage(a.store);
    await a.save('n', ref(record.id));
    await a.save('m', 'no images');
    const withPresence = countingMeta(a.adapter);
    const withoutPresence = countingMeta({ ...a.adapter, getAttachmentPresence: undefined });
    for (const adapter of [withPresence, withoutPresence]) {
      assert.deepEqual(await downloadMissingAttachments(adapter), { downloaded: 0, missing: 0, pending: 0, deferred: 0, errors: [] });
      assert.equal(adapter.reads, 0);
    }
    assert.equal(server.log.length, 0);
  });

  test('missing images are found by reading each record when the store has no presence query', async () => {
    const { b } = await sharedNotes(3);
    const adapter = { ...b.adapter, getAttachmentPresence: undefined };
    assert.equal((await downloadMissingAttachments(adapter)).downloaded, 3);
  });

  test('back-off: 2 s doubling to 120 s after each failure of one image', async () => {
    const expected = [[1, 2_000], [2, 4_000], [3, 8_000], [4, 16_000], [5, 32_000], [6, 64_000], [7, 120_000], [8, 120_000], [20, 120_000]];
    for (const [failures, delay] of expected) assert.equal(imageRetryDelay(failures), delay, `after ${failures}`);

    const a = await device();
    const clock = new FakeClock();
    const adapter = { ...a.adapter, clock };
    const id = newId();
    await a.save('n', ref(id));
    for (let failures = 1; failures <= 8; failures += 1) {
      const tried = await downloadMissingAttachments(adapter);
      assert.deepEqual([tried.errors.length, tried.deferred], [1, 0], `attempt ${failures} is made`);
      clock.advance(imageRetryDelay(failures) - 1);
      const early = await downloadMissingAttachments(adapter);
      assert.deepEqual([early.errors.length, early.deferred, early.missing], [0, 1, 1], `not again before ${imageRetryDelay(failures)} ms`);
      clock.advance(1);
    }
    assert.equal(attachmentLog().length, 8);
  });

  test('the retry state starts afresh when the target changes, and forgets images no longer referenced', async () => {
    const a = await device();
    const clock = new FakeClock();
    const adapter = { ...a.adapter, clock };
    const id = newId();
    await a.save('n', ref(id));
    await downloadMissingAttachments(adapter);
    assert.equal((await downloadMissingAttachments(adapter)).deferred, 1);

    await a.store.setMeta('serverUrl', server.url.replace('127.0.0.1', 'localhost'));
    assert.equal((await downloadMissingAttachments(adapter)).errors.length, 1, 'tried at once under the new target');

    // A pass in which the image is no longer referenced drops its entry.
    const other = newId();
    await a.save('n', 'gone');
    await a.save('m', ref(other));
    assert.deepEqual((await downloadMissingAttachments(adapter)).errors.map((e) => e.id), [other]);
    await a.save('n', ref(id));
    const back = await downloadMissingAttachments(adapter);
    assert.deepEqual(back.errors.map((e) => e.id), [id], 'tried at once after the reference came back');
  });

  test('no download starts after 5 s of a pass', async () => {
    const a = await device();
    const clock = new FakeClock();
    const ids = Array.from({ length: 10 }, newId);
    for (const [i, id] of ids.entries()) await a.save(`n${i}`, ref(id));
    // Each request takes two seconds of the fake clock.
    const adapter = {
      ...a.adapter,
      clock,
      async fetch(...args) {
        clock.advance(2_000);
        return globalThis.fetch(...args);
      },
    };
    const result = await downloadMissingAttachments(adapter);
    assert.equal(result.errors.length, 3);
    assert.equal(result.deferred, 7);
  });

  test('a configuration error with images missing fails the pass', async () => {
    const a = await device();
    await a.save('n', ref(newId()));
    await a.store.setMeta('serverUrl', 'http://192.168.0.10');
    await assert.rejects(downloadMissingAttachments(a.adapter), (e) => assertAttachmentError(e, 'insecure_attachment_url'));
  });

  test('syncMissingImages keeps its retry state from call to call for one store', async () => {
    const a = await device();
    const ids = Array.from({ length: 9 }, newId);
    for (const [i, id] of ids.entries()) await a.save(`n${i}`, ref(id));
    const first = await syncMissingImages(a.store, { priorityNoteId: null, includeDeleted: false });
    assert.deepEqual([first.errors.length, first.deferred], [8, 1]);
    const second = await syncMissingImages(a.store, { priorityNoteId: null, includeDeleted: false });
    // The eight that just failed wait; only the ninth is tried.
    assert.deepEqual([second.errors.map((e) => e.id), second.deferred], [[ids[8]], 8]);
  });
});
