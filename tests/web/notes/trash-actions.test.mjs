import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { JSDOM } from 'jsdom';

import { startFakeServer } from '../../fake-server/server.mjs';
import {
  deriveVaultId,
  encryptNoteBody,
  generateVaultKey,
  openPurgeProof,
  SyncEncryptionError,
} from '../../../web/notes/note-crypto.js';
import {
  NotePurgeError,
  PURGE_ERROR_TEXTS,
  assertPurgeScope,
  getPurgeCapabilities,
  parsePurgeCapabilities,
  purgeErrorText,
  purgeNotes,
  purgeRequest,
  resolvePurgeTarget,
} from '../../../web/notes/sync/purge-client.js';
import { TRASH_TEXTS, createTrashActions } from '../../../web/notes/views/trash-actions.js';
import { noteSnapshot } from '../../../web/notes/sync/sync-records.js';
import { createSyncDriver } from '../../../web/notes/sync/sync-driver.js';
import { SyncScheduler } from '../../../web/notes/sync/sync-scheduler.js';
import { createConfirmDialog } from '../../../web/shell/confirm-dialog.js';
import { createUiState } from '../../../web/shell/ui-state.js';
import { createDevice } from './sync-devices.mjs';
import { FakeClock, settle } from './fake-clock.mjs';
import { installDialogMethods } from '../lib/jsdom-page.mjs';

const TOKEN = 'note-purge-token-0123456789abcdef';
const DEFAULT_CAPABILITIES = { protocolVersion: 1, permanentDelete: true, maxNotes: 8 };

const TEXTS = {
  purge_unsupported: '同步服务尚不支持彻底删除，请先升级服务；笔记未删除',
  purge_changed: '所选笔记已变化或被恢复，未执行这批彻底删除，请刷新后重新选择',
  purge_pending_sync: '所选笔记还没有完成同步，请同步后再彻底删除',
  purge_not_configured: '请先配置同步，再彻底删除笔记',
  purge_scope_changed: '同步连接配置已变化，删除回执未写入其他空间',
  purge_invalid_response: '删除回执无法校验，稍后同步确认；没有按错误回执清理本机',
  purge_failed: '彻底删除未完成，原数据仍保留，请稍后重试',
  purge_timeout: '删除响应超时，请同步确认状态后重试，不要重新创建同编号笔记',
  purge_unauthorized: '同步登录已失效，请检查连接配置后重试；未按此响应清理本机笔记',
  purge_forbidden: '同步服务拒绝删除权限，请检查连接配置；未按此响应清理本机笔记',
  purge_rate_limited: '同步服务暂时限流，请稍后重试；未按此响应清理本机笔记',
  purge_service_unavailable: '同步服务暂时不可用，请稍后重试；未按此响应清理本机笔记',
  purge_network: '暂时连接不到同步服务，请检查网络后重试；未按此响应清理本机笔记',
};
const RECEIPT_UNCONFIRMED = '删除回执暂未确认，请同步后检查；未确认的原稿仍保留。';

function purgeError(code) {
  return (error) => {
    assert.ok(error instanceof NotePurgeError, `expected NotePurgeError ${code}, got ${error?.name} ${error?.code} ${error?.message}`);
    assert.equal(error.name, 'NotePurgeError');
    assert.equal(error.code, code);
    assert.equal(error.message, TEXTS[code]);
    return true;
  };
}

function requestsTo(server, path) {
  return server.log.filter((entry) => entry.path === `/api/notes/${path}`);
}

let deletedClock = 1_710_000_000_000;

// A device whose notes are in the trash and synced: each has a server
// revision and no pending operation.
async function trashedDevice(server, count, { vaultKey = generateVaultKey(), prefix = 'note' } = {}) {
  const device = await createDevice({ server, token: TOKEN, vaultKey });
  const ids = [];
  for (let index = 0; index < count; index += 1) {
    const id = `${prefix}-${index}-${crypto.randomUUID()}`;
    ids.push(id);
    await device.save(id, `body ${index}`);
  }
  await device.pass();
  for (const id of ids) {
    deletedClock += 1;
    await device.save(id, (await device.store.getNote(id)).body, { deletedAt: deletedClock, pinned: false });
  }
  await device.pass();
  assert.equal((await device.store.getOutboxOperations()).length, 0);
  return { device, vaultKey, ids };
}

async function storedNotes(store, ids) {
  return Promise.all(ids.map((id) => store.getNote(id)));
}

async function assertUnchanged(store, before) {
  for (const note of before) {
    const now = await store.getNote(note.id);
    assert.deepEqual(noteSnapshot(now), noteSnapshot(note));
    assert.equal(now.purgedAt ?? null, null);
    assert.ok(now.deletedAt > 0);
  }
}

// Between tests: an empty log and every knob the tests here change at its
// default, so no test sees what the one before it set.
function resetServer(server) {
  server.log.length = 0;
  server.knobs.failNext = null;
  server.knobs.stallMs = 0;
  server.knobs.capabilities = { ...DEFAULT_CAPABILITIES };
  server.knobs.forgePurgeReceipt = null;
}

describe('capability replies', () => {
  test('are parsed by the protocol version, the boolean flag and the range of maxNotes', () => {
    const cases = [
      [{ protocolVersion: 1, permanentDelete: true, maxNotes: 8 }, { permanentDelete: true, maxNotes: 8 }],
      [{ protocolVersion: 1, permanentDelete: true, maxNotes: 3 }, { permanentDelete: true, maxNotes: 3 }],
      [{ protocolVersion: 1, permanentDelete: true, maxNotes: 1 }, { permanentDelete: true, maxNotes: 1 }],
      [{ protocolVersion: 1, permanentDelete: true }, { permanentDelete: true, maxNotes: 8 }],
      [{ protocolVersion: 1, permanentDelete: true, maxNotes: 0 }, { permanentDelete: true, maxNotes: 8 }],
      [{ protocolVersion: 1, permanentDelete: true, maxNotes: 9 }, { permanentDelete: true, maxNotes: 8 }],
      [{ protocolVersion: 1, permanentDelete: true, maxNotes: 2.5 }, { permanentDelete: true, maxNotes: 8 }],
      [{ protocolVersion: 1, permanentDelete: true, maxNotes: '4' }, { permanentDelete: true, maxNotes: 8 }],
      [{ protocolVersion: 1, permanentDelete: false, maxNotes: 4 }, { permanentDelete: false, maxNotes: 4 }],
      [{ protocolVersion: 2, permanentDelete: true, maxNotes: 4 }, { permanentDelete: false, maxNotes: 4 }],
    ];
    for (const [reply, expected] of cases) assert.deepEqual(parsePurgeCapabilities(reply), expected, JSON.stringify(reply));
  });

  test('without an integer protocol version of at least 1 or a boolean flag are invalid', () => {
    const invalid = [
      null, [], 'yes', 1,
      {},
      { protocolVersion: 1 },
      { protocolVersion: 1, permanentDelete: 'true' },
      { protocolVersion: 0, permanentDelete: true },
      { protocolVersion: 1.5, permanentDelete: true },
      { protocolVersion: '1', permanentDelete: true },
      { permanentDelete: true },
    ];
    for (const reply of invalid) {
      assert.throws(() => parsePurgeCapabilities(reply), purgeError('purge_invalid_response'), JSON.stringify(reply));
    }
  });

  test('every code has its text; an unknown code gets the text of purge_failed', () => {
    assert.deepEqual({ ...PURGE_ERROR_TEXTS }, TEXTS);
    for (const [code, text] of Object.entries(TEXTS)) assert.equal(new NotePurgeError(code).message, text);
    const unknown = new NotePurgeError('something_else');
    assert.equal(unknown.code, 'something_else');
    assert.equal(unknown.message, TEXTS.purge_failed);
    assert.equal(purgeErrorText('toString'), TEXTS.purge_failed);
  });
});

describe('purge target and scope', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  test('the address is trimmed and loses its trailing slashes; the key is checked and gives the vault id', async () => {
    const vaultKey = generateVaultKey();
    const device = await createDevice({ server, token: TOKEN, vaultKey });
    await device.store.setMeta('serverUrl', `  ${server.url}/base//  `);
    await device.store.setMeta('vaultKey', `  ${vaultKey}\n`);
    const target = await resolvePurgeTarget(device.adapter);
    assert.deepEqual(target, {
      serverUrl: `${server.url}/base`,
      serverToken: TOKEN,
      vaultKey,
      vaultId: await deriveVaultId(vaultKey),
    });
  });

  test('no key, or no address in the desktop build, is not configured; a malformed key fails with the key check', async () => {
    const device = await createDevice({ server, token: TOKEN, vaultKey: generateVaultKey() });
    const desktop = { ...device.adapter, isNativeDatabase: () => true };

    await device.store.setMeta('serverUrl', '  //  ');
    await assert.rejects(resolvePurgeTarget(desktop), purgeError('purge_not_configured'));
    // The browser build sends to the page's own origin instead.
    assert.equal((await resolvePurgeTarget(device.adapter)).serverUrl, '');

    await device.store.setMeta('serverUrl', server.url);
    await device.store.setMeta('vaultKey', '');
    await assert.rejects(resolvePurgeTarget(device.adapter), purgeError('purge_not_configured'));

    await device.store.setMeta('vaultKey', 'abc1.not-a-key');
    await assert.rejects(resolvePurgeTarget(device.adapter), (error) => {
      assert.ok(error instanceof SyncEncryptionError);
      assert.equal(error.message, '加密密钥必须以 ovk1. 或 oxk1. 开头');
      return true;
    });
  });

  test('a changed address, token or key, or a configuration that no longer resolves, is a scope change', async () => {
    const device = await createDevice({ server, token: TOKEN, vaultKey: generateVaultKey() });
    const target = await resolvePurgeTarget(device.adapter);
    await assertPurgeScope(device.adapter, target);
    const changes = [
      ['serverUrl', `${server.url}/other`],
      ['serverToken', `${TOKEN}-new`],
      ['vaultKey', generateVaultKey()],
      ['vaultKey', ''],
      ['vaultKey', 'ovk1.broken'],
    ];
    for (const [key, value] of changes) {
      const previous = await device.store.getMeta(key);
      await device.store.setMeta(key, value);
      await assert.rejects(assertPurgeScope(device.adapter, target), purgeError('purge_scope_changed'), key);
      await device.store.setMeta(key, previous);
      await assertPurgeScope(device.adapter, target);
    }
  });
});

describe('requests', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());
  beforeEach(() => resetServer(server));

  test('GET without a body and POST with JSON, each with the bearer token, no cookies and no redirects', async () => {
    const { device, ids } = await trashedDevice(server, 1);
    server.log.length = 0;
    const seenInits = [];
    const adapter = {
      ...device.adapter,
      fetch: (url, init) => {
        seenInits.push([url, init]);
        return globalThis.fetch(url, init);
      },
    };
    await purgeNotes(adapter, { notes: await storedNotes(device.store, ids), deviceId: device.deviceId, confirmDelete: true });
    const [capabilities, purge] = server.log;
    assert.equal(capabilities.method, 'GET');
    assert.equal(capabilities.path, '/api/notes/capabilities');
    assert.equal(capabilities.bytes, 0);
    assert.equal(capabilities.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(purge.method, 'POST');
    assert.equal(purge.path, '/api/notes/purge');
    assert.equal(purge.headers['content-type'], 'application/json');
    assert.equal(purge.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(purge.headers.cookie, undefined);
    assert.deepEqual(seenInits.map(([url]) => url), [`${server.url}/api/notes/capabilities`, `${server.url}/api/notes/purge`]);
    for (const [, init] of seenInits) {
      assert.equal(init.credentials, 'omit');
      assert.equal(init.cache, 'no-store');
      assert.equal(init.redirect, 'error');
      assert.ok(init.signal instanceof AbortSignal);
    }
  });

  test('the purge request and its items carry their members in order, with a proof that opens to the item', async () => {
    const { device, vaultKey, ids } = await trashedDevice(server, 2);
    const before = await storedNotes(device.store, ids);
    server.log.length = 0;
    await purgeNotes(device.adapter, { notes: before, deviceId: device.deviceId, confirmDelete: true });
    const body = requestsTo(server, 'purge')[0].json;
    assert.deepEqual(Object.keys(body), ['protocolVersion', 'vaultId', 'deviceId', 'requestId', 'confirmDelete', 'notes']);
    assert.equal(body.protocolVersion, 1);
    assert.equal(body.vaultId, await deriveVaultId(vaultKey));
    assert.equal(body.deviceId, device.deviceId);
    assert.match(body.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(body.confirmDelete, true);
    assert.deepEqual(body.notes.map((item) => item.id), ids);
    for (const [index, item] of body.notes.entries()) {
      assert.deepEqual(Object.keys(item), ['id', 'opId', 'expectedRevision', 'expectedDeletedAt', 'emptyBody', 'purgeProof']);
      assert.equal(item.expectedRevision, before[index].serverRevision);
      assert.equal(item.expectedDeletedAt, before[index].deletedAt);
      assert.match(item.emptyBody, /^ov1\./);
      const proof = await openPurgeProof(item.purgeProof, item.id, vaultKey);
      assert.deepEqual(proof, {
        action: 'purge',
        id: item.id,
        opId: item.opId,
        expectedRevision: item.expectedRevision,
        expectedDeletedAt: item.expectedDeletedAt,
        emptyBody: item.emptyBody,
      });
    }
    assert.notEqual(body.notes[0].opId, body.notes[1].opId);
  });

  test('without a stored token no Authorization header is sent', async () => {
    const open = await startFakeServer({ token: null });
    try {
      const device = await createDevice({ server: open, token: '', vaultKey: generateVaultKey() });
      assert.deepEqual(await getPurgeCapabilities(device.adapter), { permanentDelete: true, maxNotes: 8 });
      assert.equal(open.log[0].headers.authorization, undefined);
    } finally {
      await open.close();
    }
  });

  test('in the browser build without an address the requests go to the page origin', async () => {
    const device = await createDevice({ server, token: TOKEN, vaultKey: generateVaultKey() });
    await device.store.setMeta('serverUrl', '');
    const urls = [];
    // The page's fetch resolves a path against the page's own origin.
    const page = { ...device.adapter, fetch: (url, init) => { urls.push(url); return globalThis.fetch(new URL(url, server.url), init); } };
    assert.deepEqual(await getPurgeCapabilities(page), { permanentDelete: true, maxNotes: 8 });
    assert.deepEqual(urls, ['/api/notes/capabilities']);
    await assert.rejects(getPurgeCapabilities({ ...page, isNativeDatabase: () => true }), purgeError('purge_not_configured'));
    assert.equal(urls.length, 1);
  });

  test('statuses map to codes, on either path', async () => {
    const device = await createDevice({ server, token: TOKEN, vaultKey: generateVaultKey() });
    const target = await resolvePurgeTarget(device.adapter);
    const cases = [
      [{ status: 401 }, 'purge_unauthorized'],
      [{ status: 401, code: 'purge_changed' }, 'purge_unauthorized'],
      [{ status: 403 }, 'purge_forbidden'],
      [{ status: 404 }, 'purge_unsupported'],
      [{ status: 429, html: true }, 'purge_rate_limited'],
      [{ status: 500 }, 'purge_service_unavailable'],
      [{ status: 502, code: 'purge_changed' }, 'purge_service_unavailable'],
      [{ status: 503, html: true }, 'purge_service_unavailable'],
      [{ status: 409, code: 'purge_changed' }, 'purge_changed'],
      [{ status: 409, code: 'purge_pending_sync' }, 'purge_pending_sync'],
      [{ status: 409, code: 'something_unknown' }, 'purge_failed'],
      [{ status: 409, code: 'toString' }, 'purge_failed'],
      [{ status: 400, code: 'purge_network' }, 'purge_network'],
      [{ status: 400 }, 'purge_failed'],
      [{ status: 418, html: true }, 'purge_failed'],
      [{ status: 200, html: true }, 'purge_invalid_response'],
    ];
    for (const path of ['capabilities', 'purge']) {
      for (const [fail, code] of cases) {
        server.knobs.failNext = { ...fail, path: `/api/notes/${path}` };
        const body = path === 'purge' ? { protocolVersion: 1 } : undefined;
        await assert.rejects(purgeRequest(device.adapter, target, path, body), purgeError(code), `${path} ${JSON.stringify(fail)}`);
      }
    }
    // A reply that parses but is no object.
    server.knobs.capabilities = [1, 2];
    await assert.rejects(purgeRequest(device.adapter, target, 'capabilities'), purgeError('purge_invalid_response'));
  });

  test('a real refusal of the token is purge_unauthorized; a server without the feature is purge_unsupported', async () => {
    const device = await createDevice({ server, token: 'a-token-the-server-does-not-know-0000', vaultKey: generateVaultKey() });
    await assert.rejects(getPurgeCapabilities(device.adapter), purgeError('purge_unauthorized'));
    await device.store.setMeta('serverToken', TOKEN);
    server.knobs.capabilities = null;
    await assert.rejects(getPurgeCapabilities(device.adapter), purgeError('purge_unsupported'));
  });

  test('a refused connection, a redirect and a cut connection are purge_network', async () => {
    const device = await createDevice({ server, token: TOKEN, vaultKey: generateVaultKey() });
    const redirecting = http.createServer((req, res) => {
      res.writeHead(302, { Location: `${server.url}${req.url}` });
      res.end();
    });
    await new Promise((resolve) => redirecting.listen(0, '127.0.0.1', resolve));
    const closed = http.createServer();
    await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const closedUrl = `http://127.0.0.1:${closed.address().port}`;
    await new Promise((resolve) => closed.close(resolve));
    try {
      for (const url of [closedUrl, `http://127.0.0.1:${redirecting.address().port}`]) {
        await device.store.setMeta('serverUrl', url);
        await assert.rejects(getPurgeCapabilities(device.adapter), purgeError('purge_network'), url);
      }
      await device.store.setMeta('serverUrl', server.url);
      server.knobs.dropReplyNext = { path: '/api/notes/capabilities' };
      await assert.rejects(getPurgeCapabilities(device.adapter), purgeError('purge_network'));
    } finally {
      redirecting.close();
    }
  });

  test('a reply that does not come within 15,000 ms is purge_timeout and the request is aborted', async () => {
    const device = await createDevice({ server, token: TOKEN, vaultKey: generateVaultKey() });
    const clock = new FakeClock();
    server.knobs.stallMs = Infinity;
    let outcome = null;
    const check = getPurgeCapabilities(device.adapter, { clock }).then(
      () => { outcome = 'answered'; },
      (error) => { outcome = error; },
    );
    await settle(() => server.log.some((entry) => entry.outcome === 'stalled'));
    assert.deepEqual(clock.pendingDelays(), [15_000]);
    clock.advance(14_999);
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(outcome, null);
    clock.advance(1);
    await check;
    assert.ok(purgeError('purge_timeout')(outcome));
    await settle(() => server.log.at(-1).outcome === 'aborted');
    assert.deepEqual(clock.pendingDelays(), []);
  });

  test('a configuration change while a request is under way is a scope change, even for an error status', async () => {
    const device = await createDevice({ server, token: TOKEN, vaultKey: generateVaultKey() });
    const target = await resolvePurgeTarget(device.adapter);
    const changing = {
      ...device.adapter,
      fetch: async (url, init) => {
        const response = await globalThis.fetch(url, init);
        await device.store.setMeta('vaultKey', generateVaultKey());
        return response;
      },
    };
    await assert.rejects(purgeRequest(changing, target, 'capabilities'), purgeError('purge_scope_changed'));
    await device.store.setMeta('vaultKey', target.vaultKey);
    server.knobs.failNext = { status: 401, path: '/api/notes/capabilities' };
    await assert.rejects(purgeRequest(changing, target, 'capabilities'), purgeError('purge_scope_changed'));
  });
});

describe('purgeNotes', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());
  beforeEach(() => resetServer(server));

  test('turns the notes into tombstones, drops nothing else and scrubs their Markdown base copies', async () => {
    const { device, ids } = await trashedDevice(server, 3);
    const keep = ids[2];
    await device.store.setMeta(`markdownFileBase:root-a:${ids[0]}`, 'base a');
    await device.store.setMeta(`markdownFileBase:root-b:${ids[0]}`, 'base b');
    await device.store.setMeta(`markdownFileBase:root-a:${keep}`, 'kept');
    const before = await storedNotes(device.store, ids);
    const result = await purgeNotes(device.adapter, {
      notes: before.slice(0, 2), deviceId: device.deviceId, confirmDelete: true,
    });
    assert.deepEqual(result, { purged: 2, ids: ids.slice(0, 2) });
    for (const [index, id] of ids.slice(0, 2).entries()) {
      const note = await device.store.getNote(id);
      const receipt = requestsTo(server, 'purge')[0].reply.notes[index];
      assert.equal(note.body, '');
      assert.equal(note.syncedBody, '');
      assert.equal(note.pinned, false);
      assert.equal(note.purgedAt, receipt.purgedAt);
      assert.equal(note.serverRevision, before[index].serverRevision + 1);
      assert.equal(note.deletedAt, before[index].deletedAt);
      assert.equal(note.createdAt, before[index].createdAt);
      assert.equal(note.updatedAt, receipt.updatedAt);
    }
    assert.equal(await device.store.getMeta(`markdownFileBase:root-a:${ids[0]}`), null);
    assert.equal(await device.store.getMeta(`markdownFileBase:root-b:${ids[0]}`), null);
    assert.equal(await device.store.getMeta(`markdownFileBase:root-a:${keep}`), 'kept');
    await assertUnchanged(device.store, [before[2]]);
    assert.equal((await device.store.getOutboxOperations()).length, 0);
  });

  test('badly formed calls are refused before any request', async () => {
    const { device, ids } = await trashedDevice(server, 1);
    const [note] = await storedNotes(device.store, ids);
    const many = Array.from({ length: 51 }, (_, index) => ({ ...note, id: `${note.id}-${index}` }));
    const calls = [
      { notes: [note] },
      { notes: [note], confirmDelete: 'true' },
      { notes: [], confirmDelete: true },
      { notes: null, confirmDelete: true },
      { notes: [note, { ...note }], confirmDelete: true },
      { notes: many, confirmDelete: true },
      { notes: [{ ...note, id: '' }], confirmDelete: true },
    ];
    server.log.length = 0;
    for (const call of calls) {
      await assert.rejects(purgeNotes(device.adapter, { deviceId: device.deviceId, ...call }), purgeError('purge_changed'));
    }
    assert.equal(server.log.length, 0);
    await assertUnchanged(device.store, [note]);
  });

  test('more notes than maxNotes, or a server without the feature, stop after the capability request', async () => {
    const { device, ids } = await trashedDevice(server, 3);
    const notes = await storedNotes(device.store, ids);
    const cases = [
      [{ protocolVersion: 1, permanentDelete: true, maxNotes: 2 }, 'purge_changed'],
      [{ protocolVersion: 1, permanentDelete: false, maxNotes: 8 }, 'purge_unsupported'],
      [{ protocolVersion: 2, permanentDelete: true, maxNotes: 8 }, 'purge_unsupported'],
      [{ protocolVersion: 1, maxNotes: 8 }, 'purge_invalid_response'],
      [null, 'purge_unsupported'],
    ];
    for (const [capabilities, code] of cases) {
      server.knobs.capabilities = capabilities;
      server.log.length = 0;
      await assert.rejects(purgeNotes(device.adapter, { notes, deviceId: device.deviceId, confirmDelete: true }), purgeError(code));
      assert.deepEqual(server.log.map((entry) => entry.path), ['/api/notes/capabilities']);
    }
    await assertUnchanged(device.store, notes);
  });

  test('a note changed, restored, missing, never synced or with a pending edit fails its batch before the purge request', async () => {
    const { device, ids } = await trashedDevice(server, 2);
    const [first, second] = await storedNotes(device.store, ids);
    const edited = `edited-${crypto.randomUUID()}`;
    await device.save(edited, 'text');
    await device.pass();
    await device.save(edited, 'text', { deletedAt: 6 });
    await device.pass();
    const editedCopy = await device.store.getNote(edited);

    const restored = `restored-${crypto.randomUUID()}`;
    await device.save(restored, 'text');
    await device.pass();
    const restoredCopy = await device.store.getNote(restored);
    // Saved after the last pass: never synced, and a pending edit.
    const unsynced = await device.save(`unsynced-${crypto.randomUUID()}`, 'local only', { deletedAt: 5 });
    await device.save(edited, 'edited after the sync', { deletedAt: 6 });
    const editedNow = await device.store.getNote(edited);

    const cases = [
      [[first, { ...second, body: 'not what is stored' }], 'purge_changed'],
      [[first, { ...second, pinned: true }], 'purge_changed'],
      [[first, { ...second, id: `missing-${crypto.randomUUID()}` }], 'purge_changed'],
      [[first, restoredCopy], 'purge_changed'],
      [[first, editedCopy], 'purge_changed'],
      [[first, await device.store.getNote(unsynced.id)], 'purge_pending_sync'],
      [[first, editedNow], 'purge_pending_sync'],
    ];
    for (const [index, [notes, code]] of cases.entries()) {
      server.log.length = 0;
      await assert.rejects(purgeNotes(device.adapter, { notes, deviceId: device.deviceId, confirmDelete: true }), purgeError(code), String(index));
      assert.equal(requestsTo(server, 'purge').length, 0);
    }
    await assertUnchanged(device.store, [first, second]);
  });

  test('a forged receipt leaves every note of the batch in the trash unchanged', async () => {
    const vaultKey = generateVaultKey();
    const cases = [
      ['revision one too high', async () => ({ revisionOffset: 1 }), 'invalid_purge_proof'],
      ['revision one too low', async () => ({ revisionOffset: -1 }), 'invalid_purge_proof'],
      ['another envelope of the empty text', async (id) => ({ body: await encryptNoteBody('', id, vaultKey) }), 'invalid_purge_proof'],
      ['a body that is not empty', async (id) => ({ body: await encryptNoteBody('not empty', id, vaultKey) }), 'invalid_purge_receipt'],
      ['a body that does not open', async () => ({ body: 'ov1.AAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAAAAAAAA' }), 'decryption_failed'],
    ];
    for (const [name, forge, code] of cases) {
      // Each attempt needs notes the server still holds in its trash.
      const { device, ids } = await trashedDevice(server, 2, { vaultKey });
      const notes = await storedNotes(device.store, ids);
      server.knobs.forgePurgeReceipt = await forge(ids[0]);
      await assert.rejects(
        purgeNotes(device.adapter, { notes, deviceId: device.deviceId, confirmDelete: true }),
        (error) => {
          assert.ok(error instanceof SyncEncryptionError, `${name}: ${error}`);
          assert.equal(error.code, code, name);
          return true;
        },
      );
      assert.equal(server.knobs.forgePurgeReceipt, null);
      await assertUnchanged(device.store, notes);
      assert.equal((await device.store.getOutboxOperations()).length, 0);
    }
  });

  test('every receipt is checked before the first is applied', async () => {
    const { device, ids } = await trashedDevice(server, 3);
    const notes = await storedNotes(device.store, ids);
    // Only the last receipt of the reply is wrong.
    const adapter = {
      ...device.adapter,
      fetch: async (url, init) => {
        const response = await globalThis.fetch(url, init);
        if (!url.endsWith('/purge')) return response;
        const reply = await response.json();
        reply.notes[2] = { ...reply.notes[2], revision: reply.notes[2].revision + 1 };
        return new Response(JSON.stringify(reply), { status: 200 });
      },
    };
    await assert.rejects(
      purgeNotes(adapter, { notes, deviceId: device.deviceId, confirmDelete: true }),
      (error) => error instanceof SyncEncryptionError && error.code === 'invalid_purge_proof',
    );
    await assertUnchanged(device.store, notes);
  });

  test('a reply with a receipt missing, repeated or not asked for is purge_invalid_response and changes nothing', async () => {
    const { device, ids } = await trashedDevice(server, 12);
    const notes = await storedNotes(device.store, ids);
    const edits = [
      (reply) => ({ ...reply, notes: reply.notes.slice(1) }),
      (reply) => ({ ...reply, notes: [reply.notes[0], reply.notes[0]] }),
      (reply) => ({ ...reply, notes: [reply.notes[0], { ...reply.notes[1], id: 'never-asked' }] }),
      (reply) => ({ ...reply, notes: [reply.notes[0], null] }),
      (reply) => ({ ...reply, protocolVersion: 2 }),
      () => ({ protocolVersion: 1 }),
    ];
    for (const [index, edit] of edits.entries()) {
      const pair = notes.slice(2 * index, 2 * index + 2);
      // A server that answers a wrong receipt list; the purge itself is real.
      const adapter = {
        ...device.adapter,
        fetch: async (url, init) => {
          const response = await globalThis.fetch(url, init);
          if (!url.endsWith('/purge')) return response;
          return new Response(JSON.stringify(edit(await response.json())), { status: 200 });
        },
      };
      await assert.rejects(
        purgeNotes(adapter, { notes: pair, deviceId: device.deviceId, confirmDelete: true }),
        purgeError('purge_invalid_response'),
        String(index),
      );
    }
    await assertUnchanged(device.store, notes);
  });

  test('a configuration change while the purge is on the network writes no receipt', async () => {
    const { device, ids } = await trashedDevice(server, 1);
    const notes = await storedNotes(device.store, ids);
    const adapter = {
      ...device.adapter,
      fetch: async (url, init) => {
        const response = await globalThis.fetch(url, init);
        if (url.endsWith('/purge')) await device.store.setMeta('serverToken', `${TOKEN}-changed`);
        return response;
      },
    };
    await assert.rejects(purgeNotes(adapter, { notes, deviceId: device.deviceId, confirmDelete: true }), purgeError('purge_scope_changed'));
    await assertUnchanged(device.store, notes);
  });

  test('a purge reaches a second device as a tombstone', async () => {
    const { device, vaultKey, ids } = await trashedDevice(server, 2);
    const other = await createDevice({ server, token: TOKEN, vaultKey });
    await other.store.setMeta(`markdownFileBase:root:${ids[0]}`, 'base');
    await other.pass();
    assert.equal((await other.store.getNote(ids[0])).body, 'body 0');
    await purgeNotes(device.adapter, {
      notes: [await device.store.getNote(ids[0])], deviceId: device.deviceId, confirmDelete: true,
    });
    await other.pass();
    const purged = await other.store.getNote(ids[0]);
    const local = await device.store.getNote(ids[0]);
    assert.equal(purged.body, '');
    assert.equal(purged.syncedBody, '');
    assert.equal(purged.purgedAt, local.purgedAt);
    assert.equal(purged.serverRevision, local.serverRevision);
    assert.equal(await other.store.getMeta(`markdownFileBase:root:${ids[0]}`), null);
    assert.equal((await other.store.getNote(ids[1])).body, 'body 1');
    assert.equal((await other.store.getOutboxOperations()).length, 0);
    // A tombstone is never written again, not even by an edit on that device.
    await assert.rejects(other.save(ids[0], 'revived'), (error) => error.code === 'note_purged');
  });
});

// --- the trash flow ----------------------------------------------------------

// One page of a device with its trash view: the real save queue and sync
// run, the real confirm dialog in jsdom, and the views recorded.
async function openTrashPage(server, count, options = {}) {
  const { device, vaultKey, ids } = await trashedDevice(server, count, options);
  const clock = new FakeClock();
  const state = { ...createUiState({ now: clock.now() }), view: 'trash', cloudReady: true };
  state.deviceId = device.deviceId;
  state.notes = await device.store.getAllNotes();
  const page = { online: true, afterFetch: null };
  const seen = { toasts: [], messages: [], renders: 0, markdownFull: 0, saveFailures: 0 };
  const driver = createSyncDriver({
    state,
    store: device.store,
    scheduler: new SyncScheduler({ clock }),
    syncOnce: device.syncOnce,
    clock,
    ui: { isOnline: () => page.online, console: { warn() {}, error() {} } },
  });
  const reportLocalSaveFailure = driver.reportLocalSaveFailure;
  driver.reportLocalSaveFailure = () => {
    seen.saveFailures += 1;
    reportLocalSaveFailure();
  };
  const dom = new JSDOM('<!DOCTYPE html><body></body>', { pretendToBeVisual: true });
  installDialogMethods(dom.window, { fireClose: (dispatch) => dom.window.setTimeout(dispatch, 0) });
  const confirm = createConfirmDialog({ document: dom.window.document, window: dom.window });
  const actions = createTrashActions({
    state,
    store: device.store,
    driver,
    confirm,
    clock,
    fetch: async (url, init) => {
      const response = await globalThis.fetch(url, init);
      if (page.afterFetch) await page.afterFetch(url);
      return response;
    },
    ui: {
      showToast: (text) => seen.toasts.push(text),
      setTrashMessage: (text) => seen.messages.push(text),
      renderNoteList: () => { seen.renders += 1; },
      isOnline: () => page.online,
      markdownScheduleFull: () => { seen.markdownFull += 1; },
      // As the note views restore one note in batch mode.
      toggleTrash: async (id) => {
        await driver.waitForLocalSaves();
        const note = state.notes.find((entry) => entry.id === id);
        note.deletedAt = null;
        note.updatedAt = clock.now();
        await driver.queueLocalSave(note);
      },
    },
  });
  const dialog = () => dom.window.document.querySelector('dialog.confirm-dialog');
  return {
    device, vaultKey, ids, clock, state, page, seen, actions, driver, dom,
    dialog,
    async answer(yes) {
      await settle(() => dialog() !== null);
      dialog().querySelector(yes ? '.confirm-dialog-accept' : '.confirm-dialog-cancel').click();
    },
    async purge(ids, { answer = true } = {}) {
      const flow = actions.purgeSelectedNotes(ids);
      if (answer !== null) await this.answer(answer);
      await flow;
    },
  };
}

describe('capability check in the trash view', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());
  beforeEach(() => resetServer(server));

  test('answers true, false or the error text, and stays fresh for 30 s unless forced', async () => {
    const page = await openTrashPage(server, 0);
    const { state, seen, actions, clock } = page;
    await actions.refreshPurgeCapability();
    assert.equal(state.purgeCapability, true);
    assert.deepEqual(seen.messages, [TRASH_TEXTS.checking, '彻底删除无法恢复，不会删除外部 Markdown 原件或笔记图片。']);
    assert.equal(state.purgeCapabilityRequest, null);

    server.knobs.capabilities = { protocolVersion: 1, permanentDelete: false };
    clock.advance(29_999);
    await actions.refreshPurgeCapability();
    assert.equal(requestsTo(server, 'capabilities').length, 1);
    await actions.refreshPurgeCapability({ force: true });
    assert.equal(state.purgeCapability, false);
    assert.equal(seen.messages.at(-1), '同步服务尚不支持彻底删除；仍可恢复笔记，请升级服务后再删除。');

    clock.advance(30_000);
    server.knobs.capabilities = { protocolVersion: 1 };
    await actions.refreshPurgeCapability();
    assert.equal(state.purgeCapability, false);
    assert.equal(seen.messages.at(-1), TEXTS.purge_invalid_response);
    assert.equal(requestsTo(server, 'capabilities').length, 3);

    // A failure that is no NotePurgeError: a key the check cannot use.
    await page.device.store.setMeta('vaultKey', 'ovk1.short');
    await actions.refreshPurgeCapability({ force: true });
    assert.equal(seen.messages.at(-1), '暂时无法连接同步服务。可点重新连接；本机笔记仍保留，未彻底删除。');

    page.page.online = false;
    await actions.refreshPurgeCapability({ force: true });
    assert.equal(state.purgeCapability, false);
    assert.equal(seen.messages.at(-1), '当前离线；移到最近删除仍可本机保存。联网后会重新连接，再确认彻底删除。');
  });

  test('does nothing outside the trash view, during a configuration save, after a failed start-up or under the update lock', async () => {
    const page = await openTrashPage(server, 0);
    const { state, actions } = page;
    const blockers = [
      () => { state.view = 'notes'; },
      () => { state.configurationSaves = 1; },
      () => { state.startupFailed = true; },
      () => { state.updateLocked = true; },
    ];
    for (const block of blockers) {
      const saved = { ...state };
      block();
      await actions.refreshPurgeCapability({ force: true });
      Object.assign(state, saved);
    }
    assert.equal(requestsTo(server, 'capabilities').length, 0);
    assert.equal(state.purgeCapability, null);
  });

  test('one check at a time, and a reset drops the answer of the running one', async () => {
    const page = await openTrashPage(server, 0);
    const { state, seen, actions } = page;
    server.knobs.stallMs = 50;
    const first = actions.refreshPurgeCapability();
    assert.equal(actions.refreshPurgeCapability({ force: true }), first);
    actions.resetPurgeCapability();
    assert.equal(state.purgeCapability, null);
    assert.equal(state.purgeCapabilityRequest, null);
    assert.equal(state.purgeCapabilityCheckedAt, 0);
    assert.equal(state.purgeCapabilityGeneration, 1);
    const messages = seen.messages.length;
    await first;
    assert.equal(state.purgeCapability, null);
    assert.equal(seen.messages.length, messages);
    assert.equal(requestsTo(server, 'capabilities').length, 1);
  });
});

describe('the permanent-deletion flow', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());
  beforeEach(() => resetServer(server));

  async function readyPage(count) {
    const page = await openTrashPage(server, count);
    await page.actions.refreshPurgeCapability();
    assert.equal(page.state.purgeCapability, true);
    server.log.length = 0;
    return page;
  }

  test('20 notes with maxNotes 8 go as 8, 8 and 4 after one sync, and the list is reloaded', async () => {
    const page = await readyPage(20);
    const { state, seen, ids } = page;
    for (const id of ids) state.trashSelected.add(id);
    state.activeId = ids[0];
    const flow = page.actions.purgeSelectedNotes([...ids, ids[0], '', null]);
    await settle(() => page.dialog() !== null);
    assert.equal(state.trashBusy, true);
    const dialog = page.dialog();
    assert.equal(dialog.querySelector('.confirm-dialog-title').textContent, '彻底删除 20 篇笔记？');
    assert.equal(dialog.querySelector('.confirm-dialog-accept').textContent, '彻底删除');
    assert.equal(dialog.dataset.danger, 'true');
    assert.equal(
      dialog.querySelector('.confirm-dialog-message').textContent,
      '彻底删除所选 20 篇笔记？这将清除Orvane中的正文、回收站副本和云端历史，其他设备同步后也无法恢复。外部 Markdown 原件、笔记图片和另存文件不受影响。此操作无法撤销。',
    );
    await page.answer(true);
    await flow;

    const paths = server.log.map((entry) => entry.path.replace('/api/notes/', ''));
    assert.deepEqual(paths, ['/api/sync', 'capabilities', 'capabilities', 'purge', 'capabilities', 'purge', 'capabilities', 'purge']);
    assert.deepEqual(requestsTo(server, 'purge').map((entry) => entry.json.notes.length), [8, 8, 4]);
    assert.deepEqual(requestsTo(server, 'purge').flatMap((entry) => entry.json.notes.map((item) => item.id)), ids);
    assert.deepEqual(seen.toasts, ['已彻底删除 20 篇笔记，无法恢复。']);
    assert.equal(state.trashSelected.size, 0);
    assert.equal(state.trashBusy, false);
    assert.equal(state.notes.length, 20);
    assert.ok(state.notes.every((note) => note.purgedAt > 0 && note.body === ''));
    assert.equal(state.activeId, null);
    assert.equal(seen.markdownFull, 1);
  });

  test('declining, a changed selection and a lacking capability stop before anything is sent', async () => {
    const page = await readyPage(2);
    const { state, seen, ids, actions } = page;

    await page.purge(ids, { answer: false });
    assert.deepEqual(seen.toasts, []);

    await page.purge([ids[0], 'not-a-note'], { answer: null });
    assert.deepEqual(seen.toasts, [TRASH_TEXTS.selectionChanged]);
    assert.equal(page.dialog(), null);

    state.purgeCapability = false;
    await page.purge(ids, { answer: null });
    assert.equal(seen.toasts.at(-1), '请联网并确认同步服务支持彻底删除后再操作。');
    state.purgeCapability = true;
    page.page.online = false;
    await page.purge(ids, { answer: null });
    assert.equal(seen.toasts.at(-1), '请联网并确认同步服务支持彻底删除后再操作。');
    page.page.online = true;

    // Busy: a second flow while one waits in its confirmation does nothing.
    const first = actions.purgeSelectedNotes(ids);
    await settle(() => page.dialog() !== null);
    await actions.purgeSelectedNotes(ids);
    await page.answer(false);
    await first;

    assert.equal(server.log.filter((entry) => entry.path.startsWith('/api/notes/')).length, 0);
    assert.equal(state.trashBusy, false);
    await assertUnchanged(page.device.store, await storedNotes(page.device.store, ids));
    assert.ok(state.notes.every((note) => note.purgedAt === undefined || note.purgedAt === null));
  });

  test('a reset while the confirmation is open answers it as declined, with no toast', async () => {
    const page = await readyPage(1);
    const flow = page.actions.purgeSelectedNotes(page.ids);
    await settle(() => page.dialog() !== null);
    page.page.online = false;
    page.actions.resetPurgeCapability();
    await flow;
    assert.equal(page.dialog(), null);
    assert.deepEqual(page.seen.toasts, []);
    assert.equal(server.log.length, 0);
  });

  test('a state change after the confirmation or between batches stops with its text and the count', async () => {
    const page = await readyPage(10);
    const { seen, ids } = page;

    const offlineAfterConfirm = page.actions.purgeSelectedNotes(ids);
    await settle(() => page.dialog() !== null);
    page.page.online = false;
    await page.answer(true);
    await offlineAfterConfirm;
    assert.equal(seen.toasts.at(-1), '连接或应用状态已变化，未彻底删除，请重新确认。');
    assert.equal(requestsTo(server, 'purge').length, 0);
    page.page.online = true;

    // Gone offline once the first batch has its answer.
    page.page.afterFetch = (url) => {
      if (url.endsWith('/purge')) page.page.online = false;
    };
    server.knobs.capabilities = { ...DEFAULT_CAPABILITIES, maxNotes: 4 };
    await page.purge(ids);
    assert.equal(seen.toasts.at(-1), '已删除 4 篇，连接或应用状态已变化，剩余未删除，请重新确认。');
    assert.equal(requestsTo(server, 'purge').length, 1);
    const purged = page.state.notes.filter((note) => note.purgedAt > 0).map((note) => note.id).sort();
    assert.deepEqual(purged, ids.slice(0, 4).sort());
  });

  test('a configuration save that starts meanwhile stops the flow at its state test', async () => {
    const page = await readyPage(2);
    const flow = page.actions.purgeSelectedNotes(page.ids);
    await settle(() => page.dialog() !== null);
    page.state.configurationSaves = 1;
    await page.answer(true);
    await flow;
    assert.equal(page.seen.toasts.at(-1), '连接或应用状态已变化，未彻底删除，请重新确认。');
    assert.equal(requestsTo(server, 'purge').length, 0);
  });

  test('a forged receipt leaves the notes in the trash and shows the unconfirmed text', async () => {
    const page = await readyPage(3);
    server.knobs.forgePurgeReceipt = { revisionOffset: 1 };
    await page.purge(page.ids);
    assert.deepEqual(page.seen.toasts, [RECEIPT_UNCONFIRMED]);
    assert.ok(page.state.notes.every((note) => note.deletedAt > 0 && !note.purgedAt && note.body.startsWith('body ')));
    assert.equal(page.state.trashBusy, false);
  });

  test('a failure after earlier batches names how many were deleted; a NotePurgeError shows its own text', async () => {
    const page = await readyPage(3);
    server.knobs.capabilities = { ...DEFAULT_CAPABILITIES, maxNotes: 2 };
    page.page.afterFetch = (url) => {
      if (url.endsWith('/purge')) {
        page.page.afterFetch = null;
        server.knobs.failNext = { status: 429, path: '/api/notes/purge' };
      }
    };
    await page.purge(page.ids);
    assert.deepEqual(page.seen.toasts, ['已删除 2 篇，剩余未删除。同步服务暂时限流，请稍后重试；未按此响应清理本机笔记']);
    assert.equal(page.state.notes.filter((note) => note.purgedAt > 0).length, 2);
  });

  test('a note the flow cannot get synced fails with purge_pending_sync and nothing is sent for its batch', async () => {
    const page = await readyPage(2);
    const local = `local-${crypto.randomUUID()}`;
    await page.device.save(local, 'never synced', { deletedAt: 7 });
    page.state.notes = await page.device.store.getAllNotes();
    server.knobs.failNext = { status: 503, path: '/api/sync' };
    await page.purge([page.ids[0], local]);
    assert.deepEqual(page.seen.toasts, [TEXTS.purge_pending_sync]);
    assert.equal(requestsTo(server, 'purge').length, 0);
  });

  test('a note edited by the flow\'s sync changes its fingerprint and stops the flow', async () => {
    const page = await readyPage(2);
    const [id] = page.ids;
    const { vaultKey } = page;
    const vaultId = await deriveVaultId(vaultKey);
    const remote = server.state.getNote(vaultId, id);
    server.state.putNote(vaultId, {
      ...remote,
      body: await encryptNoteBody('changed elsewhere', id, vaultKey),
      revision: undefined,
      opId: undefined,
      deviceId: undefined,
    });
    await page.purge([id]);
    assert.deepEqual(page.seen.toasts, [TRASH_TEXTS.selectionChanged]);
    assert.equal(requestsTo(server, 'purge').length, 0);
    assert.equal((await page.device.store.getNote(id)).body, 'changed elsewhere');
  });

  test('restoring the selection restores each trashed note and counts it', async () => {
    const page = await readyPage(3);
    const { state, seen, ids } = page;
    state.trashSelected.add(ids[0]);
    state.trashSelected.add(ids[1]);
    state.trashSelected.add('gone');
    await page.actions.restoreSelectedNotes();
    assert.deepEqual(seen.toasts, ['已恢复 2 篇笔记，等待同步。']);
    assert.equal(state.trashSelected.size, 0);
    assert.equal(state.trashBusy, false);
    for (const id of ids.slice(0, 2)) {
      assert.equal((await page.device.store.getNote(id)).deletedAt, null);
      assert.equal((await page.device.store.getOutboxOperation(id)).deletedAt, null);
    }
    assert.ok((await page.device.store.getNote(ids[2])).deletedAt > 0);
    await page.actions.restoreSelectedNotes();
    assert.equal(seen.toasts.length, 1);
  });
});
