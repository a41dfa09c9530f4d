import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import { decryptNoteBody, deriveVaultId, generateVaultKey } from '../../../web/notes/note-crypto.js';
import { conflictCopyBody } from '../../../web/notes/sync/conflict-copy.js';
import { createSyncOnce, runSyncPass } from '../../../web/notes/sync/sync-pass.js';
import { purgeNotes } from '../../../web/notes/sync/purge-client.js';
import { SyncScheduler } from '../../../web/notes/sync/sync-scheduler.js';
import { createSyncDriver } from '../../../web/notes/sync/sync-driver.js';
import { createUiState } from '../../../web/shell/ui-state.js';
import { FakeClock, settle } from './fake-clock.mjs';
import { createDevice, syncRequests } from './sync-devices.mjs';
import { note as viewNote, noteId as viewNoteId, openViews } from './note-views-page.mjs';

const TOKEN = 'save-queue-token';

const TEXT = {
  saved: '本机已保存',
  offline: '离线，已保存本机',
  saveFailed: '本机保存尚未完成，请重试',
  syncing: '正在同步…',
  synced: '文字已安全同步',
  merged: '已自动合并，文字已安全同步',
  notConfigured: '本机已保存；云端同步待配置',
  notSettled: '同步暂未完成，修改已保存在本机',
  localCommit: '本机内容正在变化，同步确认稍后重试',
  configuration: '需要设置云端同步',
  vaultKey: '加密密钥需要确认',
  imageUpload: '图片暂时无法同步，已保存在本机',
  unreachablePending: '主机暂时不可达，修改已保存在本机',
  unreachable: '主机暂时不可达',
  allSynced: '已安全同步',
  imagesRetry: '文字已同步，图片检查稍后重试',
  deviceIdReplaced: '另一台电脑在用本机的设备标识，本机已换用新标识；两边的文字都已保留',
};

const TOAST = {
  conflicts: '另一台设备同时修改了同一段文字；当前内容未打断，另一个版本已保留。',
  merged: '已自动合并另一台设备的修改。',
  synced: '文字笔记已经同步。',
  blocked: '过大的笔记完整保存在本机，未被截断。拆分内容后即可继续同步。',
  offline: '当前离线；修改已经安全保存在本机。 ',
  localCommit: '当前内容和待同步队列已保留，稍后继续同步。',
  unreachable: '暂时连接不到同步主机，不影响继续编辑。 ',
  saveFailed: '本机保存暂时失败，当前编辑仍在窗口中。请勿关闭应用，稍后重试。',
  purgedTextKept: '另一台设备彻底删除了这篇笔记；本机尚未同步的文字已另存为一篇新笔记。',
};

// One device's page: its own client store, scheduler and fake clock; the
// status line, toast and views are recorded where the page would draw them.
async function openPage(server, { vaultKey = generateVaultKey() } = {}) {
  const device = await createDevice({ server, token: TOKEN, vaultKey });
  const clock = new FakeClock();
  const scheduler = new SyncScheduler({ clock });
  const state = { ...createUiState({ now: clock.now() }), cloudReady: true };
  state.deviceId = device.deviceId;
  const page = { online: true, visible: true, settingsOpen: false, imageOpen: false, markdown: false, countdown: false };
  const seen = { statuses: [], toasts: [], settingsOpened: 0, markdownNotes: [], markdownFull: 0, editorRenders: [], purgeChecks: [], imageRuns: [] };
  const ui = {
    setSyncStatus(kind, text) {
      state.syncStatusRevision += 1;
      seen.statuses.push([kind, text]);
    },
    showSavedStatus(text = TEXT.saved) {
      if (page.online) ui.setSyncStatus('local', text);
      else ui.setSyncStatus('offline', TEXT.offline);
    },
    showToast: (text) => seen.toasts.push(text),
    renderNoteList: () => {},
    renderEditor: (options) => seen.editorRenders.push(options),
    openSettings: () => {
      seen.settingsOpened += 1;
    },
    refreshPurgeCapability: (options) => seen.purgeChecks.push(options),
    syncMissingImages: async (options) => {
      seen.imageRuns.push(options);
      return page.images ? page.images() : { missing: 0, pending: 0 };
    },
    refreshGallery: () => {},
    markdownScheduleNote: (id) => seen.markdownNotes.push(id),
    markdownScheduleFull: () => {
      seen.markdownFull += 1;
    },
    isOnline: () => page.online,
    isVisible: () => page.visible,
    isSettingsOpen: () => page.settingsOpen,
    isImageViewerOpen: () => page.imageOpen,
    isNativeMarkdownEnabled: () => page.markdown,
    isUpdateCountdown: () => page.countdown,
    memoryHoldsAllNotes: () => page.allNotesInMemory !== false,
    console: { warn() {}, error() {} },
  };
  // Every store call of the driver and of the pass is reported to
  // `probe.onCall` as it starts, so a test can act while the run awaits it.
  const probe = { onCall: null };
  const watched = (target) => Object.fromEntries(Object.entries(target).map(([name, value]) => [
    name,
    typeof value === 'function'
      ? (...args) => {
        const result = value(...args);
        probe.onCall?.(name);
        return result;
      }
      : value,
  ]));
  const store = watched(device.store);
  const adapter = { ...watched(device.adapter) };
  // As the app wires it: the pass's commits take turns with the saves.
  adapter.commitNoteSync = (request) => driver.inSaveQueue(() => store.commitNoteSync(request));
  const driver = createSyncDriver({
    state, store, scheduler, syncOnce: createSyncOnce(adapter, { clock }), clock, ui,
  });

  function markEdited(id) {
    state.editGeneration += 1;
    state.noteEditGenerations.set(id, state.editGeneration);
    scheduler.changed();
  }

  return {
    device,
    store: device.store,
    probe,
    clock,
    scheduler,
    state,
    page,
    seen,
    adapter,
    driver,
    markEdited,
    // A new note, open in the editor and saved, as the note views make it.
    async createNote(id, body, extra = {}) {
      const note = {
        id, body, createdAt: clock.now(), updatedAt: clock.now(), deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null, ...extra,
      };
      state.notes.push(note);
      state.activeId = id;
      markEdited(id);
      await driver.queueLocalSave(note);
      return note;
    },
    // A keystroke in the editor: the open note changes at once, the save waits.
    type(body) {
      const note = state.notes.find((n) => n.id === state.activeId);
      note.body = body;
      note.updatedAt = clock.now();
      markEdited(note.id);
      state.lastInputAt = clock.now();
      driver.scheduleActiveNoteSave();
    },
    idle() {
      return settle(() => state.localSaves === 0 && !state.syncPromise && !state.syncInProgress && !state.imageSyncPromise);
    },
    lastStatus() {
      return seen.statuses.at(-1);
    },
  };
}

describe('save queue', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  test('saves one at a time in order, each a copy taken when queued', async () => {
    const page = await openPage(server);
    const note = await page.createNote('n', 'v1');
    const queued = [];
    for (const body of ['v2', 'v3', 'v4']) {
      note.body = body;
      queued.push(page.driver.queueLocalSave(note));
    }
    note.body = 'typed after the last save was queued';
    assert.equal(page.state.localSaves, 3);
    const operations = await Promise.all(queued);
    assert.deepEqual(operations.map((op) => op.body), ['v2', 'v3', 'v4']);
    assert.equal(page.state.localSaves, 0);
    assert.equal((await page.store.getNote('n')).body, 'v4');
    assert.equal((await page.store.getOutboxOperation('n')).body, 'v4');
    assert.deepEqual(page.seen.markdownNotes, ['n', 'n', 'n', 'n']);
  });

  test('sync commits made while one waits for its turn take that turn together, between saves, each with its own answer', async () => {
    const page = await openPage(server);
    const note = await page.createNote('n', 'v1');
    const order = [];
    const commit = page.driver.commitsInSaveQueue(async (request) => {
      order.push(`commit ${request}`);
      if (request === 'bad') throw new Error('refused');
      return request === 'b';
    });
    note.body = 'v2';
    const first = page.driver.queueLocalSave(note).then(() => order.push('save v2'));
    const answers = Promise.allSettled(['a', 'b', 'bad'].map((request) => commit(request)));
    note.body = 'v3';
    const second = page.driver.queueLocalSave(note).then(() => order.push('save v3'));
    // Its turn has not come yet: this one goes with them.
    const joined = commit('c');
    await Promise.all([first, second]);
    assert.deepEqual(order, ['save v2', 'commit a', 'commit b', 'commit bad', 'commit c', 'save v3']);
    assert.deepEqual((await answers).map((result) => result.value ?? result.reason.message), [false, true, 'refused']);
    assert.equal(await joined, false);
    // Once the turn has been taken, a new commit takes a turn of its own.
    assert.equal(await commit('b'), true);
    assert.deepEqual(order.slice(6), ['commit b']);
    assert.equal((await page.store.getNote('n')).body, 'v3');
  });

  test('a failed save is recorded, does not stop the next one, and clears once that note saves', async () => {
    const page = await openPage(server);
    // A value IndexedDB cannot store makes the write fail.
    const broken = page.driver.queueLocalSave({ id: 'b', body: 'x', createdAt: 1, updatedAt: 1, deletedAt: null, pinned: false, extra: () => {} });
    const fine = page.driver.queueLocalSave({ id: 'f', body: 'fine', createdAt: 1, updatedAt: 1, deletedAt: null, pinned: false });
    await assert.rejects(broken);
    await fine;
    assert.deepEqual([...page.state.failedLocalSaves], ['b']);
    assert.equal(page.state.localSaves, 0);
    assert.deepEqual(page.seen.markdownNotes, ['f']);
    page.driver.queueLocalSave({ id: 'b', extra: () => {} }).catch(() => {});
    await assert.rejects(page.driver.waitForLocalSaves(), 'the failed tail makes the wait fail');

    await page.driver.queueLocalSave({ id: 'b', body: 'x', createdAt: 1, updatedAt: 2, deletedAt: null, pinned: false });
    assert.equal(page.state.failedLocalSaves.size, 0);
    await page.driver.waitForLocalSaves();

    page.driver.reportLocalSaveFailure();
    assert.deepEqual(page.lastStatus(), ['error', TEXT.saveFailed]);
    assert.equal(page.seen.toasts.at(-1), TOAST.saveFailed);
  });

  test('after a start-up failure nothing is saved', async () => {
    const page = await openPage(server);
    page.state.startupFailed = true;
    await assert.rejects(page.driver.queueLocalSave({ id: 'x', body: '' }), /startup_blocked/);
    assert.equal(page.state.localSaves, 0);
    assert.equal(await page.store.getNote('x'), undefined);
  });

  test('waiting for saves flushes the pending save of the open note', async () => {
    const page = await openPage(server);
    await page.createNote('n', '');
    page.type('draft');
    assert.notEqual(page.state.saveTimer, null);
    await page.driver.waitForLocalSaves();
    assert.equal(page.state.saveTimer, null);
    assert.equal((await page.store.getNote('n')).body, 'draft');
    assert.deepEqual(page.clock.pendingDelays(), [2200], 'only the sync after the save is left');
  });
});

describe('timing of saves and syncs', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  test('typing with short pauses saves once, 260 ms after the last key; the sync follows 2200 ms after that save', async () => {
    const page = await openPage(server);
    await page.createNote('n', '');
    await page.idle();
    server.log.length = 0;
    for (const body of ['h', 'he', 'hel', 'hell', 'hello']) {
      page.type(body);
      page.clock.advance(200);
      await settle(() => true);
      assert.equal((await page.store.getNote('n')).body, '', 'no save while keys come within 260 ms');
    }
    page.clock.advance(59);
    await settle(() => true);
    assert.equal((await page.store.getNote('n')).body, '');
    page.clock.advance(1);
    await settle(() => page.state.localSaves === 0 && page.state.syncTimer !== null);
    assert.equal((await page.store.getNote('n')).body, 'hello');
    assert.deepEqual(page.lastStatus(), ['local', TEXT.saved]);
    assert.deepEqual(page.clock.pendingDelays(), [2200]);

    page.clock.advance(2199);
    await settle(() => true);
    assert.equal(syncRequests(server).length, 0);
    page.clock.advance(1);
    await page.idle();
    assert.equal(syncRequests(server).length, 1, 'about 2.5 s after the last keystroke');
    assert.equal(syncRequests(server)[0].json.operations[0].noteId, 'n');
    assert.ok(page.seen.statuses.some(([kind, text]) => kind === 'synced' && text === TEXT.synced));
  });

  test('a sync asked for 1 s after typing waits for the quiet time unless forced', async () => {
    const page = await openPage(server);
    await page.createNote('n', 'text');
    server.log.length = 0;
    page.state.lastInputAt = page.clock.now() - 1000;
    await page.driver.requestSync();
    assert.deepEqual(page.lastStatus(), ['local', TEXT.saved]);
    assert.deepEqual(page.clock.pendingDelays(), [1200]);
    assert.equal(syncRequests(server).length, 0);

    await page.driver.requestSync({ force: true });
    assert.equal(syncRequests(server).length, 1);
    assert.equal(page.state.syncTimer, null, 'the run cancelled the scheduled one');
  });

  test('typing quiet time: none without a keystroke, a future keystroke is set back to now', async () => {
    const page = await openPage(server);
    assert.equal(page.driver.typingQuietDelay(), 0);
    page.state.lastInputAt = page.clock.now() - 500;
    assert.equal(page.driver.typingQuietDelay(), 1700);
    page.state.lastInputAt = page.clock.now() + 60_000;
    assert.equal(page.driver.typingQuietDelay(), 2200);
    assert.equal(page.state.lastInputAt, page.clock.now());
    page.state.lastInputAt = page.clock.now() - 5000;
    assert.equal(page.driver.typingQuietDelay(), 0);
  });

  test('scheduling honours the gates and the back-off', async () => {
    const page = await openPage(server);
    const gates = [
      ['startupFailed', () => { page.state.startupFailed = true; }, () => { page.state.startupFailed = false; }],
      ['settings being stored', () => { page.state.configurationSaves = 1; }, () => { page.state.configurationSaves = 0; }],
      ['update lock', () => { page.state.updateLocked = true; }, () => { page.state.updateLocked = false; }],
      ['update maintenance', () => { page.state.updateMaintenance = true; }, () => { page.state.updateMaintenance = false; }],
      ['update countdown', () => { page.page.countdown = true; }, () => { page.page.countdown = false; }],
      ['offline', () => { page.page.online = false; }, () => { page.page.online = true; }],
      ['syncing blocked', () => page.scheduler.failed(true), () => page.scheduler.resume()],
    ];
    for (const [name, close, open] of gates) {
      page.driver.scheduleSync(180);
      assert.deepEqual(page.clock.pendingDelays(), [180], name);
      close();
      page.driver.scheduleSync(180);
      assert.deepEqual(page.clock.pendingDelays(), [], `${name} cancels and schedules nothing`);
      open();
    }
    page.scheduler.failed();
    page.scheduler.failed();
    page.driver.scheduleSync(180);
    assert.deepEqual(page.clock.pendingDelays(), [10_000], 'the back-off is longer');
    page.driver.scheduleSync(30_000);
    assert.deepEqual(page.clock.pendingDelays(), [30_000], 'restarted, not duplicated');
  });

  test('wake-ups sync in 250 ms unless a run or a recent attempt makes it pointless', async () => {
    const page = await openPage(server);
    page.driver.wakeSync();
    assert.deepEqual(page.clock.pendingDelays(), [250]);
    page.clock.clearTimeout(page.state.syncTimer);
    page.state.syncTimer = null;

    page.page.visible = false;
    page.driver.wakeSync();
    assert.deepEqual(page.clock.pendingDelays(), [], 'hidden page');
    page.page.visible = true;

    page.scheduler.begin();
    page.clock.advance(500);
    page.driver.wakeSync();
    assert.deepEqual(page.clock.pendingDelays(), [], 'an attempt began 500 ms ago');

    page.clock.advance(500);
    page.state.syncInProgress = true;
    page.driver.wakeSync();
    assert.deepEqual(page.clock.pendingDelays(), [], 'a run is in progress');
    page.state.syncInProgress = false;

    page.state.deviceId = null;
    page.driver.wakeSync();
    assert.deepEqual(page.clock.pendingDelays(), [], 'no device id yet');
  });

  test('the automatic tick runs a quiet sync when the gate and the scheduler allow', async () => {
    const page = await openPage(server);
    await page.createNote('n', 'text');
    server.log.length = 0;
    const blockers = [
      ['hidden page', () => { page.page.visible = false; }, () => { page.page.visible = true; }],
      ['settings open', () => { page.page.settingsOpen = true; }, () => { page.page.settingsOpen = false; }],
      ['image viewer open', () => { page.page.imageOpen = true; }, () => { page.page.imageOpen = false; }],
      ['not configured', () => { page.state.cloudReady = false; }, () => { page.state.cloudReady = true; }],
      ['offline', () => { page.page.online = false; }, () => { page.page.online = true; }],
      ['sync timer pending', () => page.driver.scheduleSync(100_000), () => {
        page.clock.clearTimeout(page.state.syncTimer);
        page.state.syncTimer = null;
      }],
      ['settings being stored', () => { page.state.configurationSaves = 1; }, () => { page.state.configurationSaves = 0; }],
    ];
    for (const [name, close, open] of blockers) {
      close();
      page.driver.autoSyncTick();
      await page.idle();
      assert.equal(syncRequests(server).length, 0, name);
      open();
    }
    page.page.visible = false;
    page.page.markdown = true;
    page.driver.autoSyncTick();
    await page.idle();
    assert.equal(syncRequests(server).length, 1, 'hidden, but the Markdown folder keeps syncing');
    assert.ok(!page.seen.toasts.includes(TOAST.synced), 'a quiet run shows no toast');

    page.page.visible = true;
    page.driver.autoSyncTick();
    await page.idle();
    assert.equal(syncRequests(server).length, 1, 'not due yet');
    page.clock.advance(4000);
    page.driver.autoSyncTick();
    await page.idle();
    assert.equal(syncRequests(server).length, 2, 'due one interval after the attempt');
  });
});

describe('sync runs', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  test('typing during a pass is written back after it, the run pauses and the next run sends it', async () => {
    const page = await openPage(server);
    await page.createNote('n', 'before the pass');
    const stages = [];
    let typed = false;
    page.adapter.beforeSendOperations = async () => {
      stages.push(page.state.syncStage);
      if (typed) return;
      typed = true;
      page.type('typed while the pass was on the network');
    };
    await page.driver.requestSync({ force: true });
    assert.deepEqual(stages, ['network-and-commit']);
    assert.equal(page.state.syncStage, 'idle');

    const stored = await page.store.getNote('n');
    assert.equal(stored.body, 'typed while the pass was on the network');
    assert.equal(stored.serverRevision, 1, 'saved on top of the synced revision');
    assert.equal(stored.syncedBody, 'before the pass');
    const pending = await page.store.getOutboxOperation('n');
    assert.deepEqual([pending.baseRevision, pending.baseBody], [1, 'before the pass']);
    assert.equal(page.state.notes.find((n) => n.id === 'n').body, 'typed while the pass was on the network');
    assert.deepEqual(page.lastStatus(), ['local', TEXT.saved], 'a paused run');
    assert.deepEqual(page.seen.editorRenders.at(-1), { preserveCaret: true, followChanges: true });
    assert.equal(syncRequests(server).length, 1);
    // The typing set a keystroke time: the next run waits for the quiet time.
    assert.ok(page.clock.pendingDelays().includes(2200));

    page.clock.advance(2200);
    await page.idle();
    const vaultId = await deriveVaultId(await page.store.getMeta('vaultKey'));
    const remote = server.state.getNote(vaultId, 'n');
    assert.equal(remote.revision, 2);
    assert.equal((await page.store.getOutboxOperations()).length, 0);
    assert.ok(page.seen.statuses.some(([, text]) => text === TEXT.synced));
  });

  test('edits written back onto a note deleted elsewhere stay deleted and unpinned', async () => {
    const vaultKey = generateVaultKey();
    const page = await openPage(server, { vaultKey });
    const other = await createDevice({ server, token: TOKEN, vaultKey });
    await page.createNote('n', 'shared', { pinned: true });
    await page.driver.requestSync({ force: true });
    await other.pass();
    await other.save('n', 'shared', { deletedAt: 1_800_000_000_000 });
    await other.pass();

    let typed = false;
    const originalFetch = page.adapter.fetch;
    page.adapter.fetch = async (...args) => {
      if (!typed) {
        typed = true;
        page.type('shared, edited here');
      }
      return originalFetch(...args);
    };
    await page.driver.requestSync({ force: true });
    const stored = await page.store.getNote('n');
    assert.equal(stored.body, 'shared, edited here');
    assert.equal(stored.deletedAt, 1_800_000_000_000);
    assert.equal(stored.pinned, false);
    assert.equal(page.state.notes.find((n) => n.id === 'n').deletedAt, 1_800_000_000_000);
  });

  test('pressing the sync button during an automatic run resumes the scheduler and runs again', async () => {
    const page = await openPage(server);
    await page.createNote('n', 'text');
    server.knobs.failNext = { status: 502, html: true };
    let pressed;
    page.adapter.beforeSendOperations = async () => {
      if (pressed) return;
      pressed = page.driver.requestSync({ force: true });
    };
    const automatic = page.driver.requestSync({ quiet: true });
    await automatic;
    assert.equal(pressed, automatic, 'the button joined the running run');
    assert.equal(page.state.syncAgain, false);
    assert.equal(page.state.manualSyncAgain, false);
    assert.equal(page.scheduler.failures, 0, 'the manual request resumed the scheduler');
    assert.deepEqual(page.clock.pendingDelays(), [180]);
    page.clock.advance(180);
    await page.idle();
    assert.equal((await page.store.getOutboxOperations()).length, 0);
    assert.ok(page.seen.statuses.some(([kind]) => kind === 'synced'));
  });

  test('offline: the run ends with the offline status and no attempt', async () => {
    const page = await openPage(server);
    await page.createNote('n', 'text');
    server.log.length = 0;
    page.page.online = false;
    await page.driver.requestSync();
    assert.deepEqual(page.lastStatus(), ['offline', TEXT.offline]);
    assert.deepEqual(page.seen.toasts, [TOAST.offline]);
    assert.equal(page.scheduler.lastAttemptAt, null, 'the scheduler was not told to begin');
    assert.equal(syncRequests(server).length, 0);
    await page.driver.runSync({ quiet: true });
    assert.deepEqual(page.seen.toasts, [TOAST.offline], 'quiet: no toast');
  });

  test('two notes too large and one normal: the normal one syncs, the status counts two', async () => {
    const page = await openPage(server);
    await page.createNote('big-1', 'x'.repeat(1_124_969));
    await page.createNote('normal', 'fine');
    await page.createNote('big-2', 'y'.repeat(1_200_000));
    await page.driver.requestSync({ force: true });
    assert.ok(page.seen.statuses.some(([kind, text]) => kind === 'error' && text === '2 篇笔记过大，请拆分；其他笔记可正常同步'));
    assert.ok(page.seen.toasts.includes(TOAST.blocked));
    assert.deepEqual(page.clock.pendingDelays(), [], 'nothing else is left to retry');
    assert.deepEqual((await page.store.getOutboxOperations()).map((op) => op.noteId).sort(), ['big-1', 'big-2']);
    assert.equal((await page.store.getNote('normal')).serverRevision, 1);
  });

  test('a refused vault key stops automatic syncing until the user syncs by hand', async () => {
    const page = await openPage(server);
    await page.createNote('n', 'text');
    server.log.length = 0;
    server.knobs.vaultKeyMismatch = true;
    try {
      await page.driver.requestSync({ quiet: true });
      assert.deepEqual(page.lastStatus(), ['error', TEXT.vaultKey]);
      assert.deepEqual(page.seen.toasts, []);
      assert.equal(page.seen.settingsOpened, 0);
      assert.equal(page.scheduler.automaticDelay(), Infinity);
      for (let i = 0; i < 30; i += 1) {
        page.clock.advance(60_000);
        page.driver.autoSyncTick();
        page.driver.scheduleSync(180);
        await page.idle();
      }
      assert.equal(syncRequests(server).length, 1, 'no automatic attempt after the refusal');
      assert.deepEqual(page.clock.pendingDelays(), []);

      await page.driver.requestSync();
      assert.equal(syncRequests(server).length, 2, 'a manual sync tries again');
      assert.equal(page.seen.toasts.length, 1);
      assert.notEqual(page.seen.toasts[0], '');
      assert.equal(page.seen.settingsOpened, 1);
    } finally {
      server.knobs.vaultKeyMismatch = false;
    }
    await page.driver.requestSync({ force: true });
    assert.equal((await page.store.getOutboxOperations()).length, 0);
    assert.equal(page.scheduler.automaticDelay(), 0);
  });

  test('failures show the fitting status and back off', async () => {
    const cases = [
      {
        name: 'server unreachable, work pending',
        arrange: () => { server.knobs.failNext = { status: 502, html: true }; },
        status: ['error', TEXT.unreachablePending],
        toast: TOAST.unreachable,
        delay: 5000,
      },
      {
        name: 'server unreachable, nothing pending',
        arrange: async (page) => {
          await page.driver.requestSync({ force: true });
          await page.idle();
          page.seen.toasts.length = 0;
          server.knobs.failNext = { status: 502, html: true };
        },
        status: ['error', TEXT.unreachable],
        toast: TOAST.unreachable,
        delay: 5000,
      },
      {
        name: 'configuration missing',
        arrange: (page) => page.store.setMeta('vaultKey', ''),
        status: ['error', TEXT.configuration],
        toast: null,
        settings: 1,
        delay: Infinity,
      },
      {
        name: 'image upload failed',
        arrange: (page) => {
          page.adapter.beforeSendOperations = async () => {
            const error = new Error('图片上传失败：服务器拒绝');
            error.name = 'AttachmentError';
            error.code = 'attachment_upload_failed';
            throw error;
          };
        },
        status: ['error', '图片上传失败：服务器拒绝'],
        toast: '图片上传失败：服务器拒绝',
        delay: 5000,
      },
      {
        name: 'image failure without its own text',
        arrange: (page) => {
          page.adapter.beforeSendOperations = async () => {
            throw Object.assign(new Error('x'), { code: 'image_missing' });
          };
        },
        status: ['error', TEXT.imageUpload],
        toast: TEXT.imageUpload,
        delay: 5000,
      },
      {
        name: 'a failed local save is reported first',
        arrange: (page) => {
          page.state.failedLocalSaves.add('n');
          server.knobs.failNext = { status: 502, html: true };
        },
        status: ['error', TEXT.saveFailed],
        toast: TOAST.saveFailed,
        delay: 5000,
      },
      {
        name: 'local notes keep changing under the commits',
        arrange: (page) => {
          const { store } = page;
          let edits = 0;
          const saveOver = async (id) => {
            const note = await store.getNote(id);
            if (note) {
              edits += 1;
              await store.saveQueuedNote({ ...note, body: `${note.body}.${edits}`, updatedAt: note.updatedAt + 1 });
            }
          };
          // Another save lands between every two reads of the pending operation.
          page.adapter.getOutboxOperation = async (id) => {
            await saveOver(id);
            return store.getOutboxOperation(id);
          };
          // And after the pass's read of many notes at once, before its commits.
          page.adapter.getNoteStates = async (ids) => {
            const states = await store.getNoteStates(ids);
            for (const id of ids) await saveOver(id);
            return states;
          };
        },
        status: ['local', TEXT.localCommit],
        toast: TOAST.localCommit,
        delay: 5000,
        follow: 2000,
      },
    ];
    for (const { name, arrange, status, toast, settings = 0, delay, follow } of cases) {
      const page = await openPage(server);
      await page.createNote('n', 'text');
      await arrange(page);
      await page.driver.requestSync();
      assert.deepEqual(page.lastStatus(), status, name);
      assert.deepEqual(page.seen.toasts, toast ? [toast] : [], name);
      assert.equal(page.seen.settingsOpened, settings, name);
      assert.equal(page.scheduler.automaticDelay(), delay, name);
      if (follow) assert.deepEqual(page.clock.pendingDelays(), [Math.max(follow, delay)], name);
      assert.equal(page.state.syncInProgress, false, name);
      assert.equal(page.state.syncStage, 'idle', name);
      assert.ok((await page.store.getOutboxOperations()).length <= 1, name);

      const quietPage = await openPage(server);
      await quietPage.createNote('n', 'text');
      await arrange(quietPage);
      await quietPage.driver.requestSync({ quiet: true });
      assert.deepEqual(quietPage.lastStatus(), status, `${name} (quiet)`);
      assert.equal(quietPage.seen.settingsOpened, 0, `${name} (quiet)`);
      assert.deepEqual(quietPage.seen.toasts, toast === TOAST.saveFailed ? [toast] : [], `${name} (quiet)`);
    }
  });

  test('a settled run: status and toasts by outcome, then the image result', async () => {
    const vaultKey = generateVaultKey();
    const page = await openPage(server, { vaultKey });
    const other = await createDevice({ server, token: TOKEN, vaultKey });
    await page.createNote('n', 'alpha\nbeta\ngamma');
    await page.driver.requestSync({ force: true });
    await page.idle();
    assert.deepEqual(page.seen.statuses.slice(-3), [['syncing', TEXT.syncing], ['synced', TEXT.synced], ['synced', TEXT.allSynced]]);
    assert.deepEqual(page.seen.toasts, [TOAST.synced]);
    assert.deepEqual(page.seen.imageRuns.at(-1), { priorityNoteId: 'n', includeDeleted: false });

    // Another device changes the first line, this one the last.
    await other.pass();
    await other.save('n', 'ALPHA\nbeta\ngamma');
    await other.pass();
    const note = page.state.notes.find((n) => n.id === 'n');
    note.body = 'alpha\nbeta\nGAMMA';
    page.markEdited('n');
    await page.driver.queueLocalSave(note);
    page.seen.toasts.length = 0;
    page.page.images = () => ({ missing: 2, pending: 2 });
    await page.driver.requestSync({ force: true });
    await page.idle();
    assert.deepEqual(page.seen.statuses.slice(-2), [['synced', TEXT.merged], ['local', '文字已同步，2 张图片等待同步']]);
    assert.deepEqual(page.seen.toasts, [TOAST.merged]);
    assert.equal(page.state.notes.find((n) => n.id === 'n').body, 'ALPHA\nbeta\nGAMMA');

    // Both change the same line: a conflict copy, announced even by a quiet run.
    await other.pass();
    await other.save('n', 'ALPHA\nbeta by the other\nGAMMA');
    await other.pass();
    const same = page.state.notes.find((n) => n.id === 'n');
    same.body = 'ALPHA\nbeta by this one\nGAMMA';
    page.markEdited('n');
    await page.driver.queueLocalSave(same);
    page.seen.toasts.length = 0;
    page.page.images = () => { throw new Error('image pass failed'); };
    page.clock.advance(10_000);
    await page.driver.requestSync({ quiet: true });
    await page.idle();
    assert.deepEqual(page.seen.toasts, [TOAST.conflicts]);
    assert.deepEqual(page.lastStatus(), ['local', TEXT.imagesRetry]);
    assert.equal(page.state.notes.filter((n) => n.id.startsWith('conflict.')).length, 1);

    // Without a usable server address the settled run says so.
    page.state.cloudReady = false;
    page.page.images = null;
    await page.driver.requestSync({ force: true });
    await page.idle();
    assert.ok(page.seen.statuses.some(([kind, text]) => kind === 'local' && text === TEXT.notConfigured));
  });

  test('the image result is not shown once the status line changed after the run', async () => {
    const page = await openPage(server);
    await page.createNote('n', 'text');
    let release;
    page.page.images = () => new Promise((resolve) => { release = resolve; });
    await page.driver.requestSync({ force: true });
    assert.deepEqual(page.lastStatus(), ['synced', TEXT.synced]);
    page.type('new text');
    page.driver.reportLocalSaveFailure();
    release({ missing: 3, pending: 3 });
    await settle(() => page.state.imageSyncPromise === null);
    assert.deepEqual(page.lastStatus(), ['error', TEXT.saveFailed]);
  });

  test('a run in the trash view checks the permanent-deletion capability', async () => {
    const page = await openPage(server);
    page.state.view = 'trash';
    await page.driver.requestSync({ force: true });
    page.state.purgeCapability = true;
    await page.driver.requestSync({ quiet: true });
    page.state.purgeCapability = false;
    page.clock.advance(10_000);
    await page.driver.requestSync({ quiet: true });
    assert.deepEqual(page.seen.purgeChecks, [{ force: true }, { force: false }]);
  });

  test('a retried request waits for the running run, then runs itself', async () => {
    const page = await openPage(server);
    await page.createNote('n', 'text');
    server.log.length = 0;
    let second;
    page.adapter.beforeSendOperations = async () => {
      if (!second) second = page.driver.requestSync({ quiet: true, force: true, retry: true });
    };
    await page.driver.requestSync({ force: true });
    assert.equal(page.state.syncAgain, false, 'a retry does not ask for a follow-up');
    await second;
    assert.equal(syncRequests(server).length, 2);
  });
});

describe('what memory takes after a pass', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  const byId = (a, b) => a.id.localeCompare(b.id);

  async function withOther() {
    const vaultKey = generateVaultKey();
    const page = await openPage(server, { vaultKey });
    const other = await createDevice({ server, token: TOKEN, vaultKey });
    for (const id of ['r1', 'r2', 'r3']) await other.save(id, `from the other device: ${id}`);
    await other.pass();
    return { page, other };
  }

  function storeCalls(page) {
    const names = [];
    page.probe.onCall = (name) => names.push(name);
    return names;
  }

  test('the notes the pass committed, without a read of every note; what was typed meanwhile, read back', async () => {
    const { page } = await withOther();
    await page.createNote('mine', 'before the pass');
    page.adapter.beforeSendOperations = async () => {
      page.adapter.beforeSendOperations = null;
      page.type('typed while the pass was on the network');
    };
    const names = storeCalls(page);
    await page.driver.requestSync({ force: true });
    page.probe.onCall = null;
    assert.equal(names.filter((name) => name === 'getAllNotes').length, 0, names.join());
    assert.equal(names.filter((name) => name === 'getNotesByIds').length, 1, names.join());

    assert.equal(page.state.notes.find((n) => n.id === 'mine').body, 'typed while the pass was on the network');
    assert.deepEqual([...page.state.notes].sort(byId), (await page.store.getAllNotes()).sort(byId), 'memory holds what is stored');
    assert.equal(page.state.notes.find((n) => n.id === 'r2').body, 'from the other device: r2');
  });

  test('while memory does not hold every note yet, the write-back reads every note', async () => {
    const { page } = await withOther();
    await page.createNote('mine', 'text');
    page.page.allNotesInMemory = false;
    const names = storeCalls(page);
    await page.driver.requestSync({ force: true });
    page.probe.onCall = null;
    assert.ok(names.includes('getAllNotes'), names.join());
    assert.deepEqual([...page.state.notes].sort(byId), (await page.store.getAllNotes()).sort(byId));
  });

  test('after a pass that failed on the way, the next write-back reads every note and memory catches up', async () => {
    const { page } = await withOther();
    await page.createNote('mine', 'text');
    // The write of the cursor fails (with the meta values stored beside it).
    const updateMetaValues = page.adapter.updateMetaValues;
    page.adapter.updateMetaValues = async (keys, change) => {
      if (keys.includes('syncCursor')) throw new Error('the disk is full');
      return updateMetaValues(keys, change);
    };
    await page.driver.requestSync({ force: true });
    assert.deepEqual(page.lastStatus(), ['error', TEXT.unreachable]);
    assert.equal((await page.store.getNote('r1')).body, 'from the other device: r1', 'committed before the failure');
    assert.equal(page.state.notes.some((n) => n.id === 'r1'), false);

    page.adapter.updateMetaValues = updateMetaValues;
    page.clock.advance(10_000);
    const names = storeCalls(page);
    await page.driver.requestSync({ force: true });
    page.probe.onCall = null;
    assert.ok(names.includes('getAllNotes'), names.join());
    assert.deepEqual([...page.state.notes].sort(byId), (await page.store.getAllNotes()).sort(byId));
    assert.deepEqual(page.state.notes.map((n) => n.id).sort(), ['mine', 'r1', 'r2', 'r3']);
  });

  test('a run that stopped at the pass limit with work done: the next run starts at once, and the line shows progress', async () => {
    const { page, other } = await withOther();
    for (const id of ['r4', 'r5', 'r6']) await other.save(id, `from the other device: ${id}`);
    await other.pass();
    server.knobs.pageSize = 1;
    try {
      page.seen.statuses.length = 0;
      await page.driver.requestSync({ force: true });
      assert.equal(syncRequests(server).filter((entry) => entry.json.deviceId === page.state.deviceId).length, 4);
      assert.deepEqual(page.lastStatus(), ['syncing', '正在同步…已收发 4 篇笔记']);
      assert.deepEqual(page.clock.pendingDelays(), [0]);
      assert.equal(page.state.notes.length, 4, 'four of six notes in four passes, and the server said it has more');
      const seenBefore = page.seen.statuses.length;
      page.clock.advance(0);
      await page.idle();
      assert.ok(page.seen.statuses.slice(seenBefore).some(([kind, text]) => kind === 'synced' && text === TEXT.synced));
      assert.deepEqual(page.clock.pendingDelays(), []);
      assert.equal(page.state.notes.length, 6);
      assert.deepEqual(page.seen.statuses.filter(([kind]) => kind === 'error'), [], 'no error text while runs made progress');
    } finally {
      server.knobs.pageSize = 1000;
    }
  });
});

describe('edits while a run is under way', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  const BASE = 'alpha\nbeta\ngamma';

  // This device types at the end of the note: `before` just before the run
  // (its save still waiting, so the run's flush stores it), `during` one
  // character at each store call the run awaits from a given one on (the
  // rest after the run, when it ends first). The other device's change is on the
  // server already. `outcomes` lists the acceptable ends: the note's text
  // everywhere, and the conflict copy's text (or none).
  const scenarios = [
    {
      name: 'the other device changed another line',
      other: 'ALPHA\nbeta\ngamma',
      before: ' one',
      during: ' two',
      outcomes: [{ body: 'ALPHA\nbeta\ngamma one two', copy: null }],
    },
    {
      name: 'the other device changed the same place',
      other: 'alpha\nbeta\ngamma other',
      before: '',
      during: ' two',
      outcomes: [
        { body: 'alpha\nbeta\ngamma two', copy: conflictCopyBody('alpha\nbeta\ngamma other') },
        // Typed once the run had put the other device's text in the editor.
        { body: 'alpha\nbeta\ngamma other two', copy: null },
      ],
    },
  ];

  // A page and another device of one vault, both on BASE at revision 1, the
  // other device's change sent; this device's `before` typed and unsaved.
  async function arrange(scenario) {
    const vaultKey = generateVaultKey();
    const page = await openPage(server, { vaultKey });
    const other = await createDevice({ server, token: TOKEN, vaultKey });
    await page.createNote('n', BASE);
    await page.driver.requestSync({ force: true });
    await page.idle();
    await other.pass();
    await other.save('n', scenario.other);
    await other.pass();
    page.clock.advance(10_000);
    if (scenario.before) append(page, scenario.before);
    return { page, other, vaultId: await deriveVaultId(vaultKey), vaultKey };
  }

  // A keystroke at the end of the open note, as the editor makes it.
  function append(page, text) {
    const note = page.state.notes.find((n) => n.id === page.state.activeId);
    page.type(note.body + text);
  }

  // Lets the saves and the follow-up runs happen until nothing is left.
  async function settleRuns(page) {
    for (let i = 0; i < 20; i += 1) {
      page.clock.advance(3000);
      await page.idle();
      const outbox = await page.store.getOutboxOperations();
      if (outbox.length === 0 && page.state.saveTimer === null && page.state.syncTimer === null) return;
    }
    assert.fail('the runs did not settle');
  }

  test('every store call of a run is a place where typing may land', async () => {
    for (const scenario of scenarios) {
      const { page } = await arrange(scenario);
      let calls = 0;
      page.probe.onCall = () => {
        calls += 1;
      };
      await page.driver.requestSync({ force: true });
      page.probe.onCall = null;
      scenario.calls = calls;
      // The flush, the outbox, the request, the commits and the write-back.
      assert.ok(calls >= 10, `${scenario.name}: ${calls} calls`);
    }
  });

  test('a note whose last save failed keeps its typed text through a run', async () => {
    const page = await openPage(server);
    await page.createNote('b', 'saved text');
    await page.createNote('a', 'other');
    await page.driver.requestSync({ force: true });
    const failing = page.state.notes.find((n) => n.id === 'b');
    failing.body = 'typed, never stored';
    // A value the store cannot take makes the save fail.
    failing.unstorable = () => {};
    page.markEdited('b');
    await assert.rejects(page.driver.queueLocalSave(failing));
    const fine = page.state.notes.find((n) => n.id === 'a');
    fine.body = 'other, stored';
    page.markEdited('a');
    await page.driver.queueLocalSave(fine);

    page.clock.advance(10_000);
    await page.driver.requestSync({ force: true });
    assert.equal(page.state.notes.find((n) => n.id === 'b').body, 'typed, never stored');
    assert.equal((await page.store.getNote('b')).body, 'saved text');
    assert.equal((await page.store.getOutboxOperations()).length, 0, 'the other note went out');

    delete page.state.notes.find((n) => n.id === 'b').unstorable;
    await page.driver.queueLocalSave(page.state.notes.find((n) => n.id === 'b'));
    assert.equal((await page.store.getNote('b')).body, 'typed, never stored');
  });

  for (const scenario of scenarios) {
    for (const mode of ['left unsaved', 'saved at once']) {
      test(`${scenario.name}; typed from each await of the run on, ${mode}: nothing is lost`, async () => {
        assert.ok(scenario.calls > 0, 'the calls were counted');
        for (let at = 0; at < scenario.calls; at += 1) {
          const label = `${scenario.name}, ${mode}, typed from call ${at}`;
          const { page, other, vaultId, vaultKey } = await arrange(scenario);
          const keys = [...scenario.during];
          let calls = 0;
          let typedAt = null;
          page.probe.onCall = (name) => {
            if (calls >= at && keys.length > 0) {
              typedAt ??= name;
              append(page, keys.shift());
              // The save timer fires while the run still awaits.
              if (mode === 'saved at once') page.clock.advance(260);
            }
            calls += 1;
          };
          await page.driver.requestSync({ force: true });
          page.probe.onCall = null;
          assert.notEqual(typedAt, null, label);
          if (keys.length > 0) append(page, keys.join(''));
          await settleRuns(page);
          await page.driver.requestSync({ force: true });
          await page.idle();
          await other.pass();

          const memory = page.state.notes.find((n) => n.id === 'n').body;
          const outcome = scenario.outcomes.find((candidate) => candidate.body === memory);
          assert.ok(outcome, `${label} (${typedAt}): the editor holds ${JSON.stringify(memory)}`);
          assert.equal((await page.store.getNote('n')).body, outcome.body, `${label}: stored`);
          const remote = server.state.getNote(vaultId, 'n');
          assert.equal(await decryptNoteBody(remote.body, 'n', vaultKey), outcome.body, `${label}: server`);
          assert.equal((await other.store.getNote('n')).body, outcome.body, `${label}: other device`);
          assert.deepEqual(await page.store.getOutboxOperations(), [], label);

          const copies = (await page.store.getAllNotes()).filter((n) => n.id.startsWith('conflict.'));
          assert.deepEqual(copies.map((n) => n.body), outcome.copy ? [outcome.copy] : [], `${label}: copies`);
          for (const copy of copies) {
            const remoteCopy = server.state.getNote(vaultId, copy.id);
            assert.equal(await decryptNoteBody(remoteCopy.body, copy.id, vaultKey), copy.body, `${label}: copy on the server`);
            assert.ok(page.state.notes.some((n) => n.id === copy.id), `${label}: copy listed`);
          }
        }
      });
    }
  }
});

describe('a server that lost its state', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  async function saveText(page, body) {
    const note = page.state.notes.find((n) => n.id === 'n');
    note.body = body;
    note.updatedAt = page.clock.now();
    page.markEdited('n');
    await page.driver.queueLocalSave(note);
  }

  async function syncNow(page) {
    page.clock.advance(10_000);
    await page.driver.requestSync({ force: true });
    await page.idle();
  }

  // Each case ends with this device's note at `body` on the server, the
  // server's older text in a conflict copy when it is not the text the
  // local edit started from, and nothing left to send.
  const cases = [
    {
      name: 'wiped, with an edit pending',
      arrange: async (page) => {
        await saveText(page, 'v2');
        await syncNow(page);
        server.state.reset();
        await saveText(page, 'v3');
      },
      body: 'v3',
      copy: null,
    },
    {
      name: 'restored from a backup older than the edit\'s base',
      arrange: async (page) => {
        const backup = server.state.backup();
        await saveText(page, 'v2');
        await syncNow(page);
        await saveText(page, 'v3');
        server.state.restore(backup);
      },
      body: 'v3',
      copy: conflictCopyBody('v1'),
    },
    {
      name: 'restored from a backup whose text is the edit\'s base',
      arrange: async (page) => {
        const backup = server.state.backup();
        // A pin makes a new revision with the same text.
        const note = page.state.notes.find((n) => n.id === 'n');
        note.pinned = true;
        page.markEdited('n');
        await page.driver.queueLocalSave(note);
        await syncNow(page);
        await saveText(page, 'v3');
        server.state.restore(backup);
      },
      body: 'v3',
      copy: null,
    },
    {
      name: 'restored, and the older version arrives as a change',
      arrange: async (page) => {
        const backup = server.state.backup();
        await saveText(page, 'v2');
        await syncNow(page);
        server.state.restore(backup);
        // Received again from the start, the note comes at revision 1.
        await page.store.setMeta('syncCursor', 0);
      },
      body: 'v2',
      copy: conflictCopyBody('v1'),
    },
  ];

  for (const { name, arrange, body, copy } of cases) {
    test(`${name}: the local text wins and goes out again`, async () => {
      const vaultKey = generateVaultKey();
      const vaultId = await deriveVaultId(vaultKey);
      const page = await openPage(server, { vaultKey });
      await page.createNote('n', 'v1');
      await syncNow(page);
      assert.equal(server.state.getNote(vaultId, 'n').revision, 1);
      await arrange(page);
      page.seen.statuses.length = 0;
      server.log.length = 0;

      await syncNow(page);
      assert.ok(page.seen.statuses.some(([kind]) => kind === 'synced'), JSON.stringify(page.seen.statuses));
      assert.ok(!page.seen.statuses.some(([kind]) => kind === 'error'), JSON.stringify(page.seen.statuses));
      assert.deepEqual(await page.store.getOutboxOperations(), []);
      assert.ok(syncRequests(server).length <= 3, `${syncRequests(server).length} requests`);

      const remote = server.state.getNote(vaultId, 'n');
      assert.equal(await decryptNoteBody(remote.body, 'n', vaultKey), body);
      assert.equal(remote.deviceId, page.device.deviceId);
      assert.equal((await page.store.getNote('n')).body, body);
      assert.equal(page.state.notes.find((n) => n.id === 'n').body, body);

      const copies = (await page.store.getAllNotes()).filter((n) => n.id.startsWith('conflict.'));
      assert.deepEqual(copies.map((n) => n.body), copy ? [copy] : []);
      for (const { id, body: copyBody } of copies) {
        assert.equal(await decryptNoteBody(server.state.getNote(vaultId, id).body, id, vaultKey), copyBody);
      }
    });
  }
});

describe('another installation under this device id', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  test('the run merges its edit, takes a new id and says so once', async () => {
    const vaultKey = generateVaultKey();
    const page = await openPage(server, { vaultKey });
    const oldId = page.state.deviceId;
    const other = await createDevice({ server, token: TOKEN, vaultKey });
    await page.createNote('n', 'alpha');
    page.clock.advance(10_000);
    await page.driver.requestSync({ force: true });
    await page.idle();
    await runSyncPass(oldId, other.adapter);
    await other.save('n', 'from the copy\nalpha');
    await runSyncPass(oldId, other.adapter);

    const note = page.state.notes.find((n) => n.id === 'n');
    note.body = 'alpha\nfrom here';
    note.updatedAt = page.clock.now();
    page.markEdited('n');
    await page.driver.queueLocalSave(note);
    page.seen.statuses.length = 0;
    page.clock.advance(10_000);
    await page.driver.requestSync({ force: true });
    await page.idle();
    assert.notEqual(page.state.deviceId, oldId);
    assert.equal(await page.store.getMeta('deviceId'), page.state.deviceId);
    assert.equal(page.state.notes.find((n) => n.id === 'n').body, 'from the copy\nalpha\nfrom here');
    assert.deepEqual(page.seen.statuses.filter(([, text]) => text === TEXT.deviceIdReplaced), [['synced', TEXT.deviceIdReplaced]]);

    page.seen.statuses.length = 0;
    page.clock.advance(10_000);
    await page.driver.requestSync({ force: true });
    await page.idle();
    assert.ok(page.seen.statuses.some(([kind]) => kind === 'synced'), JSON.stringify(page.seen.statuses));
    assert.ok(!page.seen.statuses.some(([, text]) => text === TEXT.deviceIdReplaced), 'said once');
  });
});

describe('a note another device deletes for good while it is typed into', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  // The page types `typed` into the synced note "alpha" (saved, not sent);
  // `during(page)` runs while the pass that brings the purge is on the
  // network. Ends with the kept text in one new note of the copy form.
  const cases = [
    { name: 'typed and saved before the pass', typed: 'alpha\nline one', during: null, kept: 'alpha （冲突副本）\nline one' },
    {
      name: 'typed before and during the pass',
      typed: 'alpha\nline one',
      during: 'alpha\nline one\nline two',
      kept: 'alpha （冲突副本）\nline one\nline two',
    },
  ];
  for (const { name, typed, during, kept } of cases) {
    test(`${name}: the text is kept in a new note and a toast says so`, async () => {
      const vaultKey = generateVaultKey();
      const vaultId = await deriveVaultId(vaultKey);
      const page = await openPage(server, { vaultKey });
      const other = await createDevice({ server, token: TOKEN, vaultKey });
      await page.createNote('n', 'alpha');
      page.clock.advance(10_000);
      await page.driver.requestSync({ force: true });
      await page.idle();
      await other.pass();
      await other.save('n', 'alpha', { deletedAt: 5 });
      await other.pass();
      await other.pass();
      await purgeNotes(other.adapter, { notes: [await other.store.getNote('n')], deviceId: other.deviceId, confirmDelete: true });

      const note = page.state.notes.find((n) => n.id === 'n');
      const type = async (body) => {
        note.body = body;
        note.updatedAt = page.clock.now();
        page.markEdited('n');
      };
      await type(typed);
      await page.driver.queueLocalSave(note);
      if (during) {
        let done = false;
        page.probe.onCall = (call) => {
          if (!done && call === 'fetch') {
            done = true;
            type(during);
          }
        };
      }
      page.seen.toasts.length = 0;
      page.clock.advance(10_000);
      await page.driver.requestSync({ force: true });
      await page.idle();
      page.probe.onCall = null;
      page.clock.advance(10_000);
      await page.driver.requestSync({ force: true });
      await page.idle();

      assert.ok((await page.store.getNote('n')).purgedAt > 0, 'the purge is applied');
      const copies = (await page.store.getAllNotes()).filter((n) => n.id.startsWith('conflict.'));
      assert.deepEqual(copies.map((n) => n.body), [kept]);
      assert.ok(page.state.notes.some((n) => n.id === copies[0].id), 'the new note is listed');
      assert.deepEqual(await page.store.getOutboxOperations(), []);
      const remote = server.state.getNote(vaultId, copies[0].id);
      assert.equal(await decryptNoteBody(remote.body, copies[0].id, vaultKey), kept);
      assert.deepEqual(page.seen.toasts.filter((text) => text === TOAST.purgedTextKept), [TOAST.purgedTextKept]);
    });
  }
});

describe('the page while a pass merges', () => {
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  test('typing while the pass is on the network: the text area ends with both devices\' text', async () => {
    const vaultKey = generateVaultKey();
    const id = viewNoteId();
    // The app as the entry module wires it, over the real client store.
    const views = await openViews({ notes: [viewNote(id, { body: 'alpha\nbeta\ngamma' })] });
    for (const [key, value] of [['serverUrl', server.url], ['serverToken', TOKEN], ['vaultKey', vaultKey]]) {
      await views.store.setMeta(key, value);
    }
    views.state.cloudReady = true;
    views.window.fetch = (...args) => fetch(...args);
    await views.driver.requestSync({ force: true });
    await views.idle();
    const other = await createDevice({ server, token: TOKEN, vaultKey });
    await other.pass();
    await other.save(id, 'ALPHA\nbeta\ngamma');
    await other.pass();

    let typed = false;
    views.window.fetch = (...args) => {
      if (!typed) {
        typed = true;
        views.type(' two');
      }
      return fetch(...args);
    };
    views.clock.advance(10_000);
    await views.driver.requestSync({ force: true });
    await views.idle();
    assert.ok(typed);
    assert.equal(views.elements.editor.value, 'ALPHA\nbeta\ngamma two');
    views.type(' three');
    assert.equal(views.list.activeNote().body, 'ALPHA\nbeta\ngamma two three');

    for (let i = 0; i < 10 && (await views.store.getOutboxOperations()).length > 0; i += 1) {
      views.clock.advance(3000);
      await settle(() => !views.state.syncInProgress && !views.state.syncPromise && views.state.localSaves === 0);
    }
    await other.pass();
    assert.equal((await other.store.getNote(id)).body, 'ALPHA\nbeta\ngamma two three');
    assert.equal(views.elements.editor.value, 'ALPHA\nbeta\ngamma two three');

    // A change that arrives between two keystrokes leaves the caret where it was.
    const area = views.elements.editor;
    area.setSelectionRange(5, 5);
    await other.save(id, 'first\nALPHA\nbeta\ngamma two three');
    await other.pass();
    views.clock.advance(10_000);
    await views.driver.requestSync({ force: true });
    await views.idle();
    assert.equal(area.value, 'first\nALPHA\nbeta\ngamma two three');
    assert.deepEqual([area.selectionStart, area.selectionEnd], [11, 11], 'still after "ALPHA"');
  });
});
