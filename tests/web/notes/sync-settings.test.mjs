import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

import { startFakeServer } from '../../fake-server/server.mjs';
import { deriveVaultId, generateVaultKey } from '../../../web/notes/note-crypto.js';
import { createSyncOnce } from '../../../web/notes/sync/sync-pass.js';
import { createSyncDriver } from '../../../web/notes/sync/sync-driver.js';
import { SyncScheduler } from '../../../web/notes/sync/sync-scheduler.js';
import {
  SETTINGS_TEXTS,
  SYNC_RESET_MARKER,
  createSyncSettings,
  finishPendingSyncReset,
  isLocalDevelopmentUrl,
  isSecureSyncUrl,
  normalizeServerUrl,
  validateSyncSettings,
} from '../../../web/notes/settings/sync-settings.js';
import { createSettingsForm } from '../../../web/notes/settings/settings-view.js';
import { createUiState } from '../../../web/shell/ui-state.js';
import { FakeClock, settle } from './fake-clock.mjs';
import { openFreshStore } from '../lib/fresh-store.mjs';

const TEXT = {
  scheme: '同步地址必须以 https:// 开头',
  addressMissing: '请填写云端同步地址',
  tokenMissing: '请填写访问令牌',
  tokenShort: '访问令牌长度不足，请使用部署时生成的随机令牌',
  notSecure: '云端同步必须使用正式 HTTPS 地址；只有本机开发可使用 http://127.0.0.1',
  keyPrefix: '加密密钥必须以 ovk1. 或 oxk1. 开头',
  keyFormat: '加密密钥格式不正确',
  keyLength: '加密密钥长度不正确',
  saveFailed: '无法保存同步设置',
};

const TOKEN = 'settings-token-0123456789abcdef-0123';
const TOKEN_31 = 'a'.repeat(31);
const TOKEN_32 = 'b'.repeat(32);
const KEY = generateVaultKey();
const LEGACY_KEY = `oxk1.${KEY.slice(5)}`;

describe('address rules', () => {
  test('normalizeServerUrl trims, drops trailing slashes and keeps the typed form and path', () => {
    const cases = [
      ['  https://sync.example.com//  ', 'https://sync.example.com'],
      ['https://sync.example.com/base/path/', 'https://sync.example.com/base/path'],
      ['HTTPS://Sync.Example.com:8443', 'HTTPS://Sync.Example.com:8443'],
      ['http://127.0.0.1:8787/', 'http://127.0.0.1:8787'],
      ['', ''],
      ['   ', ''],
      [' /// ', ''],
      [null, ''],
    ];
    for (const [input, expected] of cases) assert.equal(normalizeServerUrl(input), expected, JSON.stringify(input));
  });

  test('normalizeServerUrl refuses other schemes with its text and texts that are no URL with the parser\'s error', () => {
    for (const input of ['ftp://sync.example.com', 'file:///etc/passwd', 'javascript:alert(1)', 'ws://sync.example.com']) {
      assert.throws(() => normalizeServerUrl(input), { message: TEXT.scheme }, input);
    }
    let parserMessage;
    try {
      new URL('sync.example.com');
    } catch (error) {
      parserMessage = error.message;
    }
    assert.throws(() => normalizeServerUrl('sync.example.com'), { message: parserMessage });
  });

  test('only the machine itself counts as local development, and only https or local http is secure', () => {
    const cases = [
      // address, local, secure
      ['https://sync.example.com', false, true],
      ['http://sync.example.com', false, false],
      ['http://localhost:8787', true, true],
      ['http://LOCALHOST', true, true],
      ['http://127.0.0.1:8787', true, true],
      ['http://127.10.20.30', true, true],
      ['http://[::1]:8787', true, true],
      ['http://[0:0:0:0:0:0:0:1]', true, true],
      ['http://192.168.1.20:8787', false, false],
      ['http://10.0.0.1', false, false],
      ['http://127.0.0.1.example.com', false, false],
      ['http://localhost.example.com', false, false],
      ['https://localhost', true, true],
      ['ftp://localhost', true, false],
      ['', false, false],
      ['not a url', false, false],
    ];
    for (const [address, local, secure] of cases) {
      assert.equal(isLocalDevelopmentUrl(address), local, `local ${address}`);
      assert.equal(isSecureSyncUrl(address), secure, `secure ${address}`);
    }
  });
});

describe('validation', () => {
  test('checks in order and reports the first failure', () => {
    const valid = { serverUrl: 'https://sync.example.com', serverToken: TOKEN, vaultKey: KEY };
    const cases = [
      // [build, input, message]
      ['desktop', { serverUrl: 'ftp://x', serverToken: '', vaultKey: 'bad' }, TEXT.scheme],
      ['desktop', { serverUrl: '', serverToken: '', vaultKey: 'bad' }, TEXT.keyPrefix],
      ['browser', { serverUrl: 'http://192.168.1.2', serverToken: 'short', vaultKey: 'ovk1.***' }, TEXT.keyFormat],
      ['browser', { ...valid, vaultKey: 'ovk1.AAAA' }, TEXT.keyLength],
      ['desktop', { ...valid, vaultKey: '' }, TEXT.keyPrefix],
      ['desktop', { serverUrl: '', serverToken: '', vaultKey: KEY }, TEXT.addressMissing],
      ['desktop', { serverUrl: '  ', serverToken: TOKEN, vaultKey: KEY }, TEXT.addressMissing],
      ['desktop', { serverUrl: 'http://192.168.1.2', serverToken: '   ', vaultKey: KEY }, TEXT.tokenMissing],
      ['browser', { serverUrl: '', serverToken: '', vaultKey: KEY }, TEXT.tokenShort],
      ['browser', { serverUrl: 'http://192.168.1.2', serverToken: TOKEN_31, vaultKey: KEY }, TEXT.tokenShort],
      ['desktop', { ...valid, serverToken: TOKEN_31 }, TEXT.tokenShort],
      ['desktop', { ...valid, serverToken: `  ${TOKEN_31}  ` }, TEXT.tokenShort],
      ['browser', { ...valid, serverUrl: '' }, TEXT.notSecure],
      ['desktop', { ...valid, serverUrl: 'http://192.168.1.2:8787' }, TEXT.notSecure],
      ['browser', { ...valid, serverUrl: 'http://sync.example.com' }, TEXT.notSecure],
    ];
    for (const [build, input, message] of cases) {
      assert.throws(() => validateSyncSettings(input, { desktop: build === 'desktop' }), { message }, `${build} ${JSON.stringify(input)}`);
    }
  });

  test('gives the values as they are stored', () => {
    const cases = [
      [{ serverUrl: ' https://sync.example.com/notes// ', serverToken: ` ${TOKEN_32}\t`, vaultKey: `  ${LEGACY_KEY} ` },
        { serverUrl: 'https://sync.example.com/notes', serverToken: TOKEN_32, vaultKey: LEGACY_KEY }],
      [{ serverUrl: 'http://localhost:8787/', serverToken: TOKEN, vaultKey: KEY },
        { serverUrl: 'http://localhost:8787', serverToken: TOKEN, vaultKey: KEY }],
      [{ serverUrl: 'http://127.0.0.1', serverToken: TOKEN, vaultKey: KEY },
        { serverUrl: 'http://127.0.0.1', serverToken: TOKEN, vaultKey: KEY }],
      [{ serverUrl: 'http://[::1]:9000', serverToken: TOKEN, vaultKey: KEY },
        { serverUrl: 'http://[::1]:9000', serverToken: TOKEN, vaultKey: KEY }],
    ];
    for (const [input, expected] of cases) {
      for (const desktop of [true, false]) assert.deepEqual(validateSyncSettings(input, { desktop }), expected);
    }
  });
});

// --- saving -----------------------------------------------------------------

const PAGE_HTML = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');

let noteClock = 1_720_000_000_000;

// A page with its own database, the real save queue and sync run, the
// settings overlay of the page skeleton, and the hooks recorded.
async function openPage(server, { factory = new IDBFactory(), store: givenStore } = {}) {
  const store = givenStore ?? await openFreshStore(factory);
  const clock = new FakeClock();
  // Dirty from the start, so a save is seen to clear it.
  const state = { ...createUiState({ now: clock.now() }), deviceId: crypto.randomUUID(), settingsDraftDirty: true };
  const seen = { purgeResets: 0, purgeChecks: [], transferCalls: 0, closes: 0, syncs: 0 };
  const page = { pairingOpen: false, transferFails: null, online: true };
  const syncOnce = createSyncOnce({ ...store, fetch: (...args) => globalThis.fetch(...args) });
  const driver = createSyncDriver({
    state,
    store,
    scheduler: new SyncScheduler({ clock }),
    syncOnce: (deviceId) => {
      seen.syncs += 1;
      return syncOnce(deviceId);
    },
    clock,
    ui: { isOnline: () => page.online, console: { warn() {}, error() {} } },
  });
  const dom = new JSDOM(PAGE_HTML);
  const form = createSettingsForm({ document: dom.window.document });
  const settings = createSyncSettings({
    state,
    store,
    driver,
    form,
    desktop: false,
    hooks: {
      isPairingOpen: () => page.pairingOpen,
      resetPurgeCapability: () => { seen.purgeResets += 1; },
      refreshPurgeCapability: (options) => seen.purgeChecks.push(options),
      configurationChanged: async () => {
        seen.transferCalls += 1;
        if (page.transferFails) throw page.transferFails;
      },
      closeSettingsOverlay: () => { seen.closes += 1; },
    },
  });
  const byId = (id) => dom.window.document.getElementById(id);
  return {
    store, factory, state, seen, page, driver, form, dom, byId,
    save: settings.saveSyncSettings,
    type(values) {
      form.fill(values);
    },
    errorText: () => byId('settings-error').textContent,
    // Notes as the note views make them, saved through the save queue.
    async note(id, body, extra = {}) {
      noteClock += 1;
      const note = {
        id, body, createdAt: noteClock, updatedAt: noteClock, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null, ...extra,
      };
      await driver.queueLocalSave(note);
      return note;
    },
    async idle() {
      await settle(() => !state.syncPromise && !state.syncInProgress && !state.imageSyncPromise && state.configurationSaves === 0);
    },
  };
}

// Each configured page has a vault of its own.
async function configuredPage(server, options) {
  const page = await openPage(server, options);
  page.type({ serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() });
  assert.equal(await page.save(), true);
  await page.idle();
  return page;
}

async function metaOf(store) {
  return {
    serverUrl: await store.getMeta('serverUrl', ''),
    serverToken: await store.getMeta('serverToken', ''),
    vaultKey: await store.getMeta('vaultKey', ''),
  };
}

// Notes on the server: one active, one trashed (both synced), then one
// purged, one with an unsynced edit and one saved after the last sync.
async function populate(page) {
  const ids = {
    active: `active-${crypto.randomUUID()}`,
    trashed: `trashed-${crypto.randomUUID()}`,
    purged: `purged-${crypto.randomUUID()}`,
    edited: `edited-${crypto.randomUUID()}`,
    fresh: `fresh-${crypto.randomUUID()}`,
  };
  await page.note(ids.active, 'active');
  await page.note(ids.trashed, 'trashed', { deletedAt: 1_000 });
  await page.note(ids.purged, 'to purge', { deletedAt: 2_000 });
  await page.note(ids.edited, 'edited v1');
  await page.driver.requestSync({ force: true });
  await page.idle();
  const { purgeNotes } = await import('../../../web/notes/sync/purge-client.js');
  await purgeNotes({ ...page.store, fetch: (...args) => globalThis.fetch(...args) }, {
    notes: [await page.store.getNote(ids.purged)], deviceId: page.state.deviceId, confirmDelete: true,
  });
  const edited = await page.store.getNote(ids.edited);
  await page.driver.queueLocalSave({ ...edited, body: 'edited v2', updatedAt: edited.updatedAt + 1 });
  await page.note(ids.fresh, 'fresh');
  // The client state holds the active notes only, as after start-up.
  page.state.notes = await page.store.getActiveNotes();
  return ids;
}

async function assertReset(store, ids) {
  assert.equal(await store.getMeta('syncCursor', 0), 0);
  assert.equal(await store.getMeta(SYNC_RESET_MARKER, null), null);
  for (const name of ['active', 'trashed', 'edited', 'fresh']) {
    const note = await store.getNote(ids[name]);
    const pending = await store.getOutboxOperation(ids[name]);
    assert.equal(note.serverRevision, 0, name);
    assert.equal(note.syncedBody, null, name);
    assert.ok(pending, `${name} has a pending operation`);
    assert.equal(pending.baseRevision, 0, name);
    assert.equal(pending.baseBody, null, name);
    assert.equal(pending.body, note.body, name);
  }
  const purged = await store.getNote(ids.purged);
  assert.ok(purged.purgedAt > 0);
  assert.ok(purged.serverRevision > 0);
  assert.equal(await store.getOutboxOperation(ids.purged), undefined);
}

describe('saving the settings', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: null });
  });
  after(() => server.close());

  test('a first configuration stores the values as normalised and resets nothing', async () => {
    const page = await openPage(server);
    const note = await page.note('kept', 'text');
    await page.store.setMeta('syncCursor', 7);
    page.type({ serverUrl: `  ${server.url}//  `, serverToken: ` ${TOKEN} `, vaultKey: ` ${KEY}\n` });
    assert.equal(await page.save(), true);
    assert.deepEqual(await metaOf(page.store), { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY });
    assert.equal(await page.store.getMeta('syncCursor', 0), 7);
    assert.equal(await page.store.getMeta(SYNC_RESET_MARKER, null), null);
    assert.equal((await page.store.getOutboxOperation('kept')).opId !== undefined, true);
    assert.equal(page.state.cloudReady, true);
    assert.equal(page.state.settingsDraftDirty, false);
    assert.equal(page.state.configurationSaves, 0);
    assert.deepEqual(page.seen, { purgeResets: 1, purgeChecks: [{ force: true }], transferCalls: 1, closes: 1, syncs: page.seen.syncs });
    assert.equal(page.byId('save-settings').disabled, false);
    assert.equal(page.errorText(), '');
    // The sync run started after the save sends the note to the new server.
    // The kept cursor lies past anything this server holds, so the note's
    // change comes back with a second pass, which reads from the start.
    await page.idle();
    assert.equal(page.seen.syncs, 2);
    assert.equal(await page.store.getMeta('syncCursor', 0), 1);
    assert.equal((await page.store.getOutboxOperations()).length, 0);
    assert.equal(server.state.getNote(await deriveVaultId(KEY), 'kept').id, note.id);
  });

  test('changing only the token resets the cursor and every stored note that is not purged, trashed ones included', async () => {
    const page = await configuredPage(server);
    const ids = await populate(page);
    assert.ok(await page.store.getMeta('syncCursor', 0) > 0);
    assert.ok((await page.store.getOutboxOperation(ids.edited)).baseRevision > 0);
    const memory = page.state.notes.find((note) => note.id === ids.active);
    // Offline: the sync run after the save leaves the reset state as it is.
    page.page.online = false;
    page.type({ serverToken: `${TOKEN}-changed` });
    assert.equal(await page.save(), true);
    await assertReset(page.store, ids);
    // The copy in the client state follows, so a later edit keeps the reset.
    assert.equal(memory.serverRevision, 0);
    assert.equal(memory.syncedBody, null);
    assert.equal(page.state.notes.some((note) => note.id === ids.trashed), false);
  });

  test('after a key change every note reaches the new vault, the pending edit included', async () => {
    const page = await configuredPage(server);
    const ids = await populate(page);
    const newKey = generateVaultKey();
    page.type({ vaultKey: newKey });
    assert.equal(await page.save(), true);
    await page.idle();
    assert.equal((await page.store.getOutboxOperations()).length, 0);
    const vault = server.state.notes(await deriveVaultId(newKey));
    assert.deepEqual(vault.map((note) => note.id).sort(), [ids.active, ids.trashed, ids.edited, ids.fresh].sort());
    assert.equal((await page.store.getNote(ids.edited)).body, 'edited v2');
  });

  test('saving the same values again resets nothing but tells the station, asks the capability again and syncs', async () => {
    const page = await configuredPage(server);
    const ids = await populate(page);
    await page.driver.requestSync({ force: true });
    await page.idle();
    const cursor = await page.store.getMeta('syncCursor', 0);
    const before = await page.store.getNote(ids.active);
    const syncs = page.seen.syncs;
    assert.equal(await page.save(), true);
    await page.idle();
    assert.equal(await page.store.getMeta('syncCursor', 0) >= cursor, true);
    assert.equal((await page.store.getNote(ids.active)).serverRevision, before.serverRevision);
    assert.equal(page.seen.transferCalls, 2);
    assert.equal(page.seen.purgeResets, 2);
    assert.deepEqual(page.seen.purgeChecks, [{ force: true }, { force: true }]);
    assert.equal(page.seen.syncs, syncs + 1);
  });

  test('a validation failure shows its text, stores nothing and leaves the overlay open', async () => {
    const page = await configuredPage(server);
    const stored = await metaOf(page.store);
    const cases = [
      [{ serverUrl: 'ftp://sync.example.com' }, TEXT.scheme],
      [{ serverUrl: server.url, vaultKey: 'abc' }, TEXT.keyPrefix],
      [{ vaultKey: KEY, serverToken: TOKEN_31 }, TEXT.tokenShort],
      [{ serverToken: TOKEN, serverUrl: 'http://192.168.0.9:8787' }, TEXT.notSecure],
    ];
    for (const [typed, message] of cases) {
      page.type(typed);
      assert.equal(await page.save(), false);
      assert.equal(page.errorText(), message);
      assert.deepEqual(await metaOf(page.store), stored);
      assert.equal(page.state.configurationSaves, 0);
      assert.equal(page.byId('save-settings').disabled, false);
    }
    assert.equal(page.seen.closes, 1);
    assert.equal(page.seen.transferCalls, 1);
    assert.equal(page.state.settingsDraftDirty, false);
    // The next save empties the error line.
    page.type({ serverUrl: server.url });
    assert.equal(await page.save(), true);
    assert.equal(page.errorText(), '');
  });

  test('does nothing after a failed start-up, under the update lock, during another save or with the pairing dialog open', async () => {
    const page = await openPage(server);
    page.type({ serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY });
    const blockers = [
      () => { page.state.startupFailed = true; },
      () => { page.state.updateLocked = true; },
      () => { page.state.configurationSaves = 1; },
      () => { page.page.pairingOpen = true; },
    ];
    for (const block of blockers) {
      const saved = { ...page.state };
      block();
      assert.equal(await page.save(), false);
      Object.assign(page.state, saved);
      page.page.pairingOpen = false;
    }
    assert.deepEqual(await metaOf(page.store), { serverUrl: '', serverToken: '', vaultKey: '' });
    assert.equal(page.seen.purgeResets, 0);
  });

  test('waits for a running sync run and image pass before it reads and stores anything', async () => {
    const page = await configuredPage(server);
    let endRun;
    let endImages;
    page.state.syncPromise = new Promise((resolve) => { endRun = resolve; });
    page.state.imageSyncPromise = new Promise((resolve) => { endImages = resolve; });
    page.type({ serverToken: `${TOKEN}-second` });
    const saving = page.save();
    await settle(() => page.state.configurationSaves === 1);
    for (let turn = 0; turn < 50; turn += 1) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(await page.store.getMeta('serverToken'), TOKEN);
    assert.equal(page.byId('save-settings').disabled, true);
    page.state.syncPromise = null;
    endRun();
    for (let turn = 0; turn < 50; turn += 1) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(await page.store.getMeta('serverToken'), TOKEN);
    page.state.imageSyncPromise = null;
    endImages({});
    assert.equal(await saving, true);
    assert.equal(await page.store.getMeta('serverToken'), `${TOKEN}-second`);
  });

  test('an error without a message shows the general text', async () => {
    const page = await configuredPage(server);
    page.page.transferFails = new Error('');
    page.type({ serverUrl: `${server.url}/` });
    assert.equal(await page.save(), false);
    assert.equal(page.errorText(), TEXT.saveFailed);
    assert.equal(SETTINGS_TEXTS.saveFailed, TEXT.saveFailed);
  });
});

describe('an unfinished reset', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: null });
  });
  after(() => server.close());

  test('a station that refuses the move leaves the values stored, and saving them again still resets', async () => {
    const page = await configuredPage(server);
    const ids = await populate(page);
    page.page.transferFails = new Error('文件中转暂时无法切换');
    page.type({ serverToken: `${TOKEN}-new` });
    const syncs = page.seen.syncs;
    assert.equal(await page.save(), false);
    assert.equal(page.errorText(), '文件中转暂时无法切换');
    assert.equal(await page.store.getMeta('serverToken'), `${TOKEN}-new`);
    assert.ok(await page.store.getMeta(SYNC_RESET_MARKER, null));
    assert.ok(await page.store.getMeta('syncCursor', 0) > 0);
    assert.equal(page.seen.closes, 1);
    assert.deepEqual(page.seen.purgeChecks, [{ force: true }]);
    await page.idle();
    assert.equal(page.seen.syncs, syncs);

    page.page.transferFails = null;
    page.page.online = false;
    assert.equal(await page.save(), true);
    await assertReset(page.store, ids);
  });

  test('a save killed in the middle of the reset is finished at the next start', async () => {
    const factory = new IDBFactory();
    const first = await openFreshStore(factory);
    let commits = 0;
    // The page dies at its second note commit of the reset.
    const dying = {
      ...first,
      commitNoteSync: async (request) => {
        if (request.nextOperation?.baseRevision === 0 && request.note.serverRevision === 0 && request.expectedNote?.serverRevision > 0) {
          commits += 1;
          if (commits === 2) throw new Error('killed');
        }
        return first.commitNoteSync(request);
      },
    };
    const page = await configuredPage(server, { store: dying });
    const ids = await populate(page);
    page.type({ vaultKey: generateVaultKey() });
    assert.equal(await page.save(), false);
    assert.ok(await first.getMeta(SYNC_RESET_MARKER, null));

    const restarted = await openFreshStore(factory);
    assert.equal(await finishPendingSyncReset({ store: restarted }), true);
    await assertReset(restarted, ids);
    assert.equal(await finishPendingSyncReset({ store: restarted }), false);
  });

  test('a save killed after the marker but before any value resets nothing at the next start', async () => {
    const factory = new IDBFactory();
    const first = await openFreshStore(factory);
    const dying = {
      ...first,
      setMeta: async (key, value) => {
        if (key === 'serverUrl' && value !== server.url) throw new Error('killed');
        return first.setMeta(key, value);
      },
    };
    const page = await configuredPage(server, { store: dying });
    const ids = await populate(page);
    await page.driver.requestSync({ force: true });
    await page.idle();
    const cursor = await first.getMeta('syncCursor', 0);
    const before = await first.getNote(ids.active);
    page.type({ serverUrl: `${server.url}/elsewhere` });
    assert.equal(await page.save(), false);
    assert.ok(await first.getMeta(SYNC_RESET_MARKER, null));

    const restarted = await openFreshStore(factory);
    assert.equal(await finishPendingSyncReset({ store: restarted }), false);
    assert.equal(await restarted.getMeta(SYNC_RESET_MARKER, null), null);
    assert.equal(await restarted.getMeta('syncCursor', 0), cursor);
    assert.deepEqual(await restarted.getNote(ids.active), before);
  });

  test('a save killed between two of the values resets at the next start', async () => {
    const factory = new IDBFactory();
    const first = await openFreshStore(factory);
    const dying = {
      ...first,
      setMeta: async (key, value) => {
        if (key === 'serverToken' && value !== TOKEN) throw new Error('killed');
        return first.setMeta(key, value);
      },
    };
    const page = await configuredPage(server, { store: dying });
    const ids = await populate(page);
    page.type({ serverUrl: `${server.url}/elsewhere`, serverToken: `${TOKEN}-other` });
    assert.equal(await page.save(), false);
    assert.equal(await first.getMeta('serverUrl'), `${server.url}/elsewhere`);
    assert.equal(await first.getMeta('serverToken'), TOKEN);

    const restarted = await openFreshStore(factory);
    const state = { notes: await restarted.getActiveNotes(), savePromise: Promise.resolve() };
    assert.equal(await finishPendingSyncReset({ store: restarted, state }), true);
    await assertReset(restarted, ids);
    assert.ok(state.notes.every((note) => note.serverRevision === 0 && note.syncedBody === null));
  });
});

describe('settings form', () => {
  test('reads and fills the three fields and writes the error line as text', () => {
    const dom = new JSDOM(PAGE_HTML);
    const document = dom.window.document;
    const form = createSettingsForm({ document });
    form.fill({ serverUrl: 'https://a.example', serverToken: 't', vaultKey: KEY });
    assert.deepEqual(form.read(), { serverUrl: 'https://a.example', serverToken: 't', vaultKey: KEY });
    form.fill({ serverToken: 'only the token' });
    assert.deepEqual(form.read(), { serverUrl: 'https://a.example', serverToken: 'only the token', vaultKey: KEY });
    form.showError('<b>不是标记</b>');
    assert.equal(document.getElementById('settings-error').textContent, '<b>不是标记</b>');
    assert.equal(document.getElementById('settings-error').children.length, 0);
    form.setSaving(true);
    assert.equal(document.getElementById('save-settings').disabled, true);
    form.setSaving(false);
    assert.equal(document.getElementById('save-settings').disabled, false);
  });
});
