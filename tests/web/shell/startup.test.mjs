import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { IDBFactory } from 'fake-indexeddb';

import {
  classifyStartupFailure, frameDrawn, MESSAGE_LIMIT, STARTUP_FAILURE_REASONS, StartupGuard,
} from '../../../web/shell/startup.js';
import { detectPlatform } from '../../../web/shell/platform.js';
import {
  buildShell, createComponents, loadPage, openStore, settle, UUID_V4,
} from './shell-page.mjs';

const REASONS = {
  'OV-STARTUP-MIGRATION': '本机数据的版本检查未通过，可能与当前安装包不兼容。',
  'OV-STARTUP-SPACE': '本机存储空间不足，暂时无法打开笔记存储。',
  'OV-STARTUP-BUSY': '本机笔记存储暂时被占用，请先退出其他Orvane窗口。',
  'OV-STARTUP-ACCESS': '当前无法访问本机笔记存储，请检查设备或浏览器的存储权限。',
  'OV-STARTUP-UNKNOWN': '本机笔记存储暂时无法打开，原因尚未确认。',
};
const NEXT_DESKTOP = '请完整退出Orvane后重新打开；如果仍无法启动，请安装修正版。不要删除数据目录或重新生成保险库密钥。';
const NEXT_BROWSER = '请关闭Orvane页面后重新打开；如果仍无法启动，请检查浏览器存储权限或使用修正版客户端。不要清除网站数据或重新生成保险库密钥。';

function named(name, message = '') {
  const error = new Error(message);
  error.name = name;
  return error;
}

const unreadable = new Proxy({}, {
  get() {
    throw new Error('no access');
  },
});

describe('classifyStartupFailure', () => {
  const cases = [
    // migration
    ['migration 2 (remember_last_synced_note_body) failed: duplicate column name: synced_body', 'OV-STARTUP-MIGRATION'],
    [new Error('Migration 12 was applied to this database but is unknown to this build'), 'OV-STARTUP-MIGRATION'],
    [new Error('error while executing migration: boom'), 'OV-STARTUP-MIGRATION'],
    [new Error('While Resolving Migrations from the folder'), 'OV-STARTUP-MIGRATION'],
    [new Error('migrations 3 pending'), 'OV-STARTUP-MIGRATION'],
    // the migration test wins over a locked database
    [new Error('migration 4 failed: database is locked'), 'OV-STARTUP-MIGRATION'],
    [new Error('migration x failed'), 'OV-STARTUP-UNKNOWN'],
    [new Error('migration  1 with two blanks'), 'OV-STARTUP-UNKNOWN'],
    // space
    [named('QuotaExceededError', 'The quota has been exceeded.'), 'OV-STARTUP-SPACE'],
    [new Error('database or disk is full'), 'OV-STARTUP-SPACE'],
    ['Disk Full while writing', 'OV-STARTUP-SPACE'],
    [new Error('sqlite_full (13)'), 'OV-STARTUP-SPACE'],
    // the name test is exact
    [named('quotaexceedederror', 'nothing else'), 'OV-STARTUP-UNKNOWN'],
    // busy
    [new Error('error returned from database: (code: 5) database is locked'), 'OV-STARTUP-BUSY'],
    [new Error('DATABASE LOCKED'), 'OV-STARTUP-BUSY'],
    [new Error('SQLITE_BUSY'), 'OV-STARTUP-BUSY'],
    [new Error('sqlite_locked: table'), 'OV-STARTUP-BUSY'],
    // space comes before busy
    [new Error('disk full and database is locked'), 'OV-STARTUP-SPACE'],
    // access
    [named('SecurityError', 'The operation is insecure.'), 'OV-STARTUP-ACCESS'],
    [new Error('unable to open database file: Permission denied'), 'OV-STARTUP-ACCESS'],
    ['Access Denied', 'OV-STARTUP-ACCESS'],
    [new Error('SQLITE_PERM'), 'OV-STARTUP-ACCESS'],
    [named('securityerror', ''), 'OV-STARTUP-UNKNOWN'],
    // busy comes before access
    [new Error('permission denied; database is locked'), 'OV-STARTUP-BUSY'],
    // anything else
    [new Error('VersionError: the requested version is less than the existing version'), 'OV-STARTUP-UNKNOWN'],
    [null, 'OV-STARTUP-UNKNOWN'],
    [undefined, 'OV-STARTUP-UNKNOWN'],
    [42, 'OV-STARTUP-UNKNOWN'],
    [{ name: 7, message: { text: 'database is locked' } }, 'OV-STARTUP-UNKNOWN'],
    [{ message: 'database is locked' }, 'OV-STARTUP-BUSY'],
    [unreadable, 'OV-STARTUP-UNKNOWN'],
  ];

  test('each class, its order and the values it accepts', () => {
    for (const [index, [value, code]] of cases.entries()) {
      const record = classifyStartupFailure(value);
      assert.equal(record.code, code, `case ${index}`);
      assert.equal(record.reason, REASONS[code]);
    }
    assert.deepEqual(STARTUP_FAILURE_REASONS, REASONS);
  });

  test('only the first 2048 characters of the message count', () => {
    assert.equal(MESSAGE_LIMIT, 2048);
    const limitCases = [
      // [filler length, marker, code]
      [2048 - 'database is locked'.length, 'database is locked', 'OV-STARTUP-BUSY'],
      [2048 - 'database is locked'.length + 1, 'database is locked', 'OV-STARTUP-UNKNOWN'],
      [2048 - 'migration 7'.length, 'migration 7', 'OV-STARTUP-MIGRATION'],
      [2048 - 'migration 7'.length + 1, 'migration 7', 'OV-STARTUP-UNKNOWN'],
      [2048 - 'SQLITE_PERM'.length, 'SQLITE_PERM', 'OV-STARTUP-ACCESS'],
      [5000, 'disk full', 'OV-STARTUP-UNKNOWN'],
    ];
    for (const [filler, marker, code] of limitCases) {
      const message = 'x'.repeat(filler) + marker;
      assert.equal(classifyStartupFailure(new Error(message)).code, code, `${filler} + ${marker}`);
      assert.equal(classifyStartupFailure(message).code, code, `text ${filler} + ${marker}`);
    }
    // A name test does not depend on the message length.
    assert.equal(classifyStartupFailure(named('QuotaExceededError', 'x'.repeat(10000))).code, 'OV-STARTUP-SPACE');
  });
});

describe('StartupGuard', () => {
  function guardedPage({ desktop = true } = {}) {
    const page = loadPage();
    const { document, window } = page;
    const guard = new StartupGuard({ document, desktop });
    const reached = [];
    for (const type of ['click', 'keydown', 'input', 'paste']) {
      document.addEventListener(type, (event) => reached.push([type, event.target.id]));
    }
    const fire = (target, type, init = {}) => {
      const event = type === 'keydown'
        ? new window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
        : new window.Event(type, { bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event;
    };
    return { page, document, window, guard, reached, fire };
  }

  test('lets everything through until it fails', () => {
    const { document, guard, reached, fire } = guardedPage();
    assert.equal(guard.failed, false);
    const event = fire(document.getElementById('new-note'), 'click');
    fire(document.getElementById('editor'), 'keydown', { key: 'n', ctrlKey: true });
    assert.equal(event.defaultPrevented, false);
    assert.deepEqual(reached, [['click', 'new-note'], ['keydown', 'editor']]);
    assert.equal(document.getElementById('startup-error').hidden, true);
  });

  test('failing shows the screen with the texts of its build, blocks the page and closes open dialogs', () => {
    for (const [desktop, next] of [[true, NEXT_DESKTOP], [false, NEXT_BROWSER]]) {
      const { document, guard } = guardedPage({ desktop });
      const share = document.getElementById('note-share-dialog');
      share.showModal();
      const record = guard.fail(new Error('database is locked'));
      assert.deepEqual({ ...record }, { code: 'OV-STARTUP-BUSY', reason: REASONS['OV-STARTUP-BUSY'] });
      assert.equal(guard.failed, true);
      const screen = document.getElementById('startup-error');
      assert.equal(screen.hidden, false);
      assert.equal(document.activeElement, screen);
      assert.equal(document.getElementById('startup-error-reason').textContent, REASONS['OV-STARTUP-BUSY']);
      assert.equal(document.getElementById('startup-error-code').textContent, 'OV-STARTUP-BUSY');
      assert.equal(document.getElementById('startup-error-next').textContent, next);
      for (const child of document.body.children) {
        if (child === screen) {
          assert.equal(child.hasAttribute('inert'), false);
          continue;
        }
        assert.equal(child.hasAttribute('inert'), true, child.id || child.className);
        assert.equal(child.getAttribute('aria-hidden'), 'true');
        for (const control of child.querySelectorAll('button, input, textarea, select')) {
          assert.equal(control.disabled, true, control.id || control.className);
        }
      }
      assert.equal(share.open, false);
      // A later failure keeps the first record.
      assert.equal(guard.fail(new Error('migration 1 failed')), record);
      assert.equal(document.getElementById('startup-error-code').textContent, 'OV-STARTUP-BUSY');
    }
  });

  test('after the failure no input reaches the page; inside the screen only selecting and copying', () => {
    const { document, guard, reached, fire } = guardedPage();
    guard.fail('migration 3 failed');
    const screen = document.getElementById('startup-error');
    const code = document.getElementById('startup-error-code');
    const outside = [
      [document.getElementById('new-note'), 'click', {}],
      [document.getElementById('editor'), 'keydown', { key: 'n', ctrlKey: true }],
      [document.getElementById('editor'), 'keydown', { key: 'a' }],
      [document.getElementById('editor'), 'input', {}],
      [document.getElementById('search'), 'paste', {}],
      [document.body, 'keydown', { key: 'c', metaKey: true }],
    ];
    for (const [target, type, init] of outside) {
      const event = fire(target, type, init);
      assert.equal(event.defaultPrevented, true, `${type} on ${target.id || target.localName}`);
    }
    assert.deepEqual(reached, []);

    const inside = [
      // [type, init, prevented, reaches later listeners]
      ['click', {}, false, true],
      ['keydown', { key: 'c', ctrlKey: true }, false, false],
      ['keydown', { key: 'A', metaKey: true }, false, false],
      ['keydown', { key: 'n', ctrlKey: true }, true, false],
      ['keydown', { key: 'v', metaKey: true }, true, false],
      ['keydown', { key: 'Tab' }, false, false],
    ];
    for (const [type, init, prevented, reaches] of inside) {
      reached.length = 0;
      const event = fire(code, type, init);
      assert.equal(event.defaultPrevented, prevented, JSON.stringify(init));
      assert.equal(reached.length > 0, reaches, `${type} ${JSON.stringify(init)}`);
    }
    assert.ok(screen.contains(code));
  });
});

describe('startClient', () => {
  const desktop = detectPlatform({ shell: { platform: 'linux' }, navigator: { platform: 'Linux x86_64' } });
  const browser = detectPlatform({ navigator: { platform: 'Linux x86_64' } });

  async function started({
    online = true, platform = desktop, components, meta = {}, notes = [], url, factory, shellInput,
  } = {}) {
    const { store } = await openStore(factory);
    for (const [key, value] of Object.entries(meta)) await store.setMeta(key, value);
    for (const note of notes) await store.saveQueuedNote(note);
    const page = loadPage({ online, url });
    const shell = buildShell(page, { store, platform, components, shellInput });
    const failure = await shell.start();
    return { shell, store, failure };
  }

  function note(id, updatedAt, extra = {}) {
    return {
      id, body: `body ${id}`, createdAt: 1, updatedAt, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null, ...extra,
    };
  }

  test('creates the device id once, stores it, and reuses it on every later start', async () => {
    const factory = new IDBFactory();
    const { shell, store, failure } = await started({ factory });
    assert.equal(failure, null);
    assert.match(shell.state.deviceId, UUID_V4);
    assert.equal(await store.getMeta('deviceId'), shell.state.deviceId);
    assert.equal(shell.state.ready, true);

    const again = await started({ factory });
    assert.equal(again.shell.state.deviceId, shell.state.deviceId);

    // An empty stored id counts as absent.
    const empty = await started({ meta: { deviceId: '' } });
    assert.match(empty.shell.state.deviceId, UUID_V4);
    assert.equal(await empty.store.getMeta('deviceId'), empty.shell.state.deviceId);
  });

  test('loads the active notes and opens the first one as the list orders it', async () => {
    const notes = [
      note('old', 10),
      note('new', 30),
      note('pinned', 5, { pinned: true }),
      note('trashed', 50, { deletedAt: 60 }),
    ];
    const { shell } = await started({ notes });
    assert.deepEqual(shell.state.notes.map((n) => n.id).sort(), ['new', 'old', 'pinned']);
    assert.equal(shell.state.activeId, 'pinned');
    assert.equal(shell.elements.noteCount.textContent, '3 篇');
    assert.equal(shell.elements.editor.value, 'body pinned');
    assert.equal(shell.elements.editorView.hidden, false);

    const none = await started();
    assert.equal(none.shell.state.activeId, null);
    assert.equal(none.shell.elements.noteCount.textContent, '0 篇');
    assert.equal(none.shell.elements.notesList.textContent, '还没有笔记。点右上角开始写第一篇。');
  });

  test('an unfinished sync reset is finished before the notes load; a failing one fails the start-up', async () => {
    const meta = {
      serverUrl: 'https://sync.test', serverToken: 't'.repeat(32), vaultKey: 'ovk1.key', syncResetPending: { from: 'other' },
    };
    const synced = note('synced', 10, { serverRevision: 5, syncedBody: 'body synced' });
    const { shell, store, failure } = await started({ meta, notes: [synced] });
    assert.equal(failure, null);
    assert.deepEqual(shell.state.notes.map((n) => [n.id, n.serverRevision, n.syncedBody]), [['synced', 0, null]]);
    assert.equal((await store.getNote('synced')).serverRevision, 0);
    assert.equal((await store.getOutboxOperation('synced')).baseRevision, 0);
    assert.equal(await store.getMeta('syncCursor'), 0);
    assert.equal(await store.getMeta('syncResetPending', null), null);

    const { store: broken } = await openStore();
    const failing = {
      ...broken,
      getMeta: (key, fallback) => (key === 'syncResetPending'
        ? Promise.reject(new Error('database is locked')) : broken.getMeta(key, fallback)),
    };
    const page = loadPage();
    const halted = buildShell(page, { store: failing });
    const record = await halted.start();
    assert.equal(record?.code, 'OV-STARTUP-BUSY');
    assert.equal(halted.state.startupFailed, true);
    assert.deepEqual(halted.state.notes, []);
  });

  test('desktop build without a server: status, settings after 350 ms and no sync', async () => {
    const { shell } = await started();
    const button = shell.elements.syncButton;
    assert.equal(button.dataset.state, 'error');
    assert.equal(shell.elements.syncLabel.textContent, '需要设置云端同步');
    assert.deepEqual(shell.seen.statuses, [['local', '检查同步状态…'], ['error', '需要设置云端同步']]);
    assert.equal(shell.state.cloudReady, false);
    assert.equal(shell.state.syncTimer, null);
    shell.clock.advance(349);
    assert.equal(shell.seen.settingsOpened, 0);
    shell.clock.advance(1);
    await settle(() => shell.seen.settingsOpened === 1 && !shell.state.settingsOpening);
    assert.equal(shell.elements.settingsOverlay.hidden, false);
  });

  test('desktop build without a server: a key or a click before the delay keeps the settings closed', async () => {
    for (const type of ['keydown', 'pointerdown']) {
      const { shell } = await started();
      shell.clock.advance(100);
      const { window } = shell.page;
      window.document.getElementById('notes-list').dispatchEvent(new window.Event(type, { bubbles: true }));
      shell.clock.advance(400);
      await settle(() => true);
      assert.equal(shell.seen.settingsOpened, 0, type);
      assert.equal(shell.elements.settingsOverlay.hidden, true, type);
      assert.equal(shell.elements.syncLabel.textContent, '需要设置云端同步', type);
    }
  });

  test('a note begun with Ctrl+N before the first notes are read stays open with what is typed into it', async () => {
    const { store } = await openStore();
    await store.saveQueuedNote(note('stored', 5));
    // The first read waits until the note is begun and typed into.
    let letRead;
    const reading = new Promise((resolve) => {
      letRead = resolve;
    });
    const slow = { ...store, getFirstListedNotes: async (...args) => { await reading; return store.getFirstListedNotes(...args); } };
    const shell = buildShell(loadPage(), { store: slow, platform: desktop });
    const starting = shell.start();
    const { editor } = shell.elements;
    shell.key({ key: 'n', ctrlKey: true }, shell.document.body);
    editor.value = 'begun at once';
    editor.dispatchEvent(new shell.window.Event('input', { bubbles: true }));
    const begun = shell.state.activeId;
    letRead();
    assert.equal(await starting, null);
    assert.equal(shell.state.activeId, begun, 'the begun note stays open');
    assert.equal(editor.value, 'begun at once');
    assert.deepEqual(shell.state.notes.map((n) => n.id).sort(), [begun, 'stored'].sort());
    await shell.idle();
    await shell.driver.waitForLocalSaves();
    assert.equal((await store.getNote(begun)).body, 'begun at once');
  });

  test('desktop build without a server: input the shell saw while the page loaded keeps the settings closed', async () => {
    // Before the page's code ran: its own listeners did not see it.
    const clickedAt = Date.now() - 5000;
    const { shell } = await started({ shellInput: { lastAt: () => clickedAt, keyPresses: () => 0 } });
    shell.clock.advance(400);
    await settle(() => true);
    assert.equal(shell.seen.settingsOpened, 0);
    assert.equal(shell.elements.settingsOverlay.hidden, true);
    // Nothing seen: the settings open as before.
    const untouched = await started({ shellInput: { lastAt: () => 0, keyPresses: () => 0 } });
    untouched.shell.clock.advance(400);
    await settle(() => untouched.shell.seen.settingsOpened === 1 && !untouched.shell.state.settingsOpening);
  });

  test('the first step after loading, by build, network and stored address', async () => {
    const cases = [
      // [name, platform, online, serverUrl, status, sync delay or null, settings]
      ['browser, no address, online', browser, true, undefined, ['local', '检查同步状态…'], 250, 0],
      ['browser, no address, offline', browser, false, undefined, ['offline', '离线，已保存本机'], null, 0],
      ['desktop, address, online', desktop, true, 'https://sync.example', ['local', '检查同步状态…'], 250, 0],
      ['desktop, address, offline', desktop, false, 'https://sync.example', ['offline', '离线，已保存本机'], null, 0],
      ['desktop, unusable address', desktop, true, 'http://sync.example', ['local', '检查同步状态…'], 250, 0],
    ];
    for (const [name, platform, online, serverUrl, status, delay, settings] of cases) {
      const meta = serverUrl === undefined ? {} : { serverUrl };
      const { shell } = await started({ platform, online, meta });
      assert.deepEqual(shell.seen.statuses.at(-1), status, name);
      assert.equal(shell.state.cloudReady, serverUrl === 'https://sync.example', name);
      if (delay === null) {
        assert.equal(shell.state.syncTimer, null, name);
      } else {
        assert.notEqual(shell.state.syncTimer, null, name);
        assert.ok(shell.clock.pendingDelays().includes(delay), `${name}: ${shell.clock.pendingDelays()}`);
      }
      shell.clock.advance(400);
      await settle(() => true);
      assert.equal(shell.seen.settingsOpened, settings, name);
    }
  });

  test('the stored automatic-updates setting: only false turns it off', async () => {
    for (const [stored, expected] of [[undefined, true], [false, false], [true, true], ['false', true], [0, true], [null, true]]) {
      const components = createComponents();
      const meta = stored === undefined ? {} : { automaticUpdates: stored };
      const { shell } = await started({ components, meta });
      const calls = components.calls.filter(([name]) => name === 'setAutomaticUpdates');
      assert.deepEqual(calls, [['setAutomaticUpdates', expected]], String(stored));
      assert.equal(shell.state.ready, true);
    }
  });

  test('background starts: failures are reported, start-up goes on and waits for the transfer station', async () => {
    const components = createComponents({
      utilityDialog: { initialize: () => Promise.reject(new Error('no space')), isOpen: () => false },
      markdownVault: {
        initialize: () => Promise.reject(new Error('folder gone')), refresh() {}, getConfig: () => ({}),
      },
    });
    const { shell } = await started({ components, notes: [note('a', 1)] });
    assert.equal(shell.state.ready, true);
    assert.equal(shell.state.startupFailed, false);
    assert.deepEqual(shell.state.notes.map((n) => n.id), ['a']);
    assert.deepEqual(shell.seen.toasts, ['文件与录音存储暂不可用，请检查设备剩余空间；已有笔记不受影响']);
    assert.equal(shell.state.markdownInitialized, false);
    assert.equal(shell.state.markdownPhase, 'error');
    assert.equal(shell.document.getElementById('markdown-vault-status').textContent, '本地 Markdown 文件夹暂时不可用，请在设置中重新选择。');

    // Ready comes only after the transfer station has started; the folder
    // engine's first pass (on a first start it writes every note) goes on
    // after it.
    let finish;
    let finishFolder;
    const slow = createComponents({
      utilityDialog: { initialize: () => new Promise((resolve) => { finish = resolve; }), isOpen: () => false },
      markdownVault: { initialize: () => new Promise((resolve) => { finishFolder = resolve; }), refresh() {}, getConfig: () => ({}) },
    });
    const { store } = await openStore();
    const shell2 = buildShell(loadPage(), { store, platform: desktop, components: slow });
    const run = shell2.start();
    await settle(() => typeof finish === 'function' && typeof finishFolder === 'function');
    await settle(() => shell2.seen.statuses.length >= 2);
    assert.equal(shell2.state.ready, false);
    finish();
    await run;
    assert.equal(shell2.state.ready, true);
    assert.equal(shell2.state.markdownInitialized, false);
    finishFolder();
    await settle(() => shell2.state.markdownInitialized);
  });

  test('after ready: launch receipt, pollers, pairing link as receiver, update controller last', async () => {
    const receipt = { version: '0.9.14', readyAt: 5 };
    const components = createComponents({ updater: { ackReady: () => Promise.resolve({ launchReceipt: receipt }) } });
    const { shell } = await started({ components, url: 'https://orvane.test/app?x=1#pair=abc123' });
    await settle(() => components.calls.some(([name]) => name === 'updateController.start'));
    const names = components.calls.map(([name]) => name);
    assert.deepEqual(names.filter((name) => !name.startsWith('updateView')), [
      'utilityDialog.initialize',
      'markdownVault.initialize',
      'setAutomaticUpdates',
      'markdownOpenHandler.start',
      'refreshDefaultAppStatus',
      'recordingShortcutBridge.start',
      'pairingDialog.open',
      'updateController.start',
    ]);
    assert.deepEqual(components.calls.find(([name]) => name === 'pairingDialog.open'),
      ['pairingDialog.open', 'receiver', 'https://orvane.test/app?x=1#pair=abc123']);
    await settle(() => shell.state.updateReceipt !== null);
    assert.deepEqual(shell.state.updateReceipt, receipt);
    assert.equal(shell.state.updateReceiptError, false);
    assert.ok(names.includes('updateView.render'));
  });

  test('the pairing link leaves the address at once and opens only after start-up', async () => {
    const page = loadPage({ url: 'https://orvane.test/notes?a=b#pair=one-time' });
    const components = createComponents();
    const { store } = await openStore();
    const shell = buildShell(page, { store, components });
    assert.equal(page.window.location.href, 'https://orvane.test/notes?a=b');
    assert.equal(components.calls.some(([name]) => name === 'pairingDialog.open'), false);
    await shell.start();
    assert.equal(components.calls.filter(([name]) => name === 'pairingDialog.open').length, 1);

    // A failed open shows the dialog's text for it.
    const failing = createComponents({
      pairingDialog: { open: () => Promise.reject(new Error('expired')), isOpen: () => false, errorText: (e) => `text for ${e.message}` },
    });
    const second = await started({ components: failing, url: 'https://orvane.test/#pair=x' });
    await settle(() => second.shell.seen.toasts.length > 0);
    assert.deepEqual(second.shell.seen.toasts, ['text for expired']);
  });

  test('a failing launch receipt marks the error and re-renders the update display', async () => {
    const components = createComponents({ updater: { ackReady: () => Promise.reject(new Error('update_window_denied')) } });
    const { shell } = await started({ components });
    await settle(() => shell.state.updateReceiptError);
    assert.equal(shell.state.updateReceipt, null);
    assert.equal(shell.state.ready, true);
  });
});

describe('frameDrawn', () => {
  // A window whose frames and timers run only when the test says so.
  function heldWindow() {
    const frames = [];
    const timers = [];
    const window = {
      requestAnimationFrame: (callback) => frames.push(callback),
      setTimeout: (callback, ms) => timers.push({ callback, ms, cleared: false }),
      clearTimeout: (id) => { timers[id - 1].cleared = true; },
    };
    return { window, frames, timers };
  }
  const turns = async () => { for (let i = 0; i < 5; i += 1) await Promise.resolve(); };

  test('resolves in the task after the frame, not before; at once on a hidden page; after the cap when no frame comes', async () => {
    const drawn = heldWindow();
    let done = false;
    const waiting = frameDrawn(drawn.window, { visibilityState: 'visible' }).then(() => { done = true; });
    await turns();
    assert.equal(done, false);
    drawn.frames[0]();
    await turns();
    assert.equal(done, false, 'the frame is painted after its callbacks');
    assert.equal(drawn.timers[0].cleared, true);
    assert.equal(drawn.timers[1].ms, 0);
    drawn.timers[1].callback();
    await waiting;

    const hidden = heldWindow();
    await frameDrawn(hidden.window, { visibilityState: 'hidden' });
    assert.equal(hidden.frames.length + hidden.timers.length, 0);

    const stalled = heldWindow();
    const capped = frameDrawn(stalled.window, { visibilityState: 'visible' });
    assert.equal(stalled.timers[0].ms, 100);
    stalled.timers[0].callback();
    await capped;
  });
});

describe('start-up failure', () => {
  // A store whose database cannot be opened, as the desktop SQL facility
  // reports a failed migration.
  function failingStore(message) {
    return {
      getMeta: () => Promise.reject(message),
      setMeta: () => Promise.reject(message),
      getActiveNotes: () => Promise.reject(message),
      saveQueuedNote: () => Promise.reject(message),
      getOutboxOperations: () => Promise.reject(message),
      getAllNotes: () => Promise.reject(message),
    };
  }

  test('blocks the page for good, says why, and logs only the code', async () => {
    const message = 'migration 2 (remember_last_synced_note_body) failed: duplicate column name: synced_body';
    const page = loadPage({ url: 'https://orvane.test/#pair=abc' });
    const components = createComponents();
    const shell = buildShell(page, { store: failingStore(message), components });
    shell.state.saveTimer = shell.clock.setTimeout(() => assert.fail('save timer ran'), 260);
    shell.state.syncTimer = shell.clock.setTimeout(() => assert.fail('sync timer ran'), 250);
    const record = await shell.start();
    assert.equal(record.code, 'OV-STARTUP-MIGRATION');
    const { state, elements, document } = shell;
    assert.equal(state.startupFailed, true);
    assert.equal(state.ready, false);
    assert.equal(state.cloudReady, false);
    assert.equal(state.saveTimer, null);
    assert.equal(state.syncTimer, null);
    assert.equal(elements.syncButton.dataset.state, 'error');
    assert.equal(elements.syncLabel.textContent, '本地数据库启动失败');
    assert.equal(elements.editorPanel.hasAttribute('inert'), true);
    assert.equal(elements.editor.readOnly, true);
    assert.equal(document.getElementById('startup-error-code').textContent, 'OV-STARTUP-MIGRATION');
    assert.equal(document.getElementById('startup-error-reason').textContent, REASONS['OV-STARTUP-MIGRATION']);
    assert.deepEqual(shell.seen.console, [['error', 'OV-STARTUP-MIGRATION']]);

    // Nothing runs afterwards: timers idle, the pairing link never opens, input is swallowed.
    shell.clock.advance(10_000);
    await settle(() => true);
    assert.equal(components.calls.some(([name]) => name === 'pairingDialog.open' || name === 'updateController.start'), false);
    assert.equal(components.calls.some(([name]) => name === 'markdownVault.refresh'), false);
    const click = new shell.window.MouseEvent('click', { bubbles: true, cancelable: true });
    elements.newNote.dispatchEvent(click);
    const key = shell.key({ key: 'n', ctrlKey: true });
    assert.equal(click.defaultPrevented, true);
    assert.equal(key.defaultPrevented, true);
    await settle(() => true);
    assert.equal(state.creatingNote, false);
    assert.deepEqual(state.notes, []);
    page.setOnline(false);
    page.setOnline(true);
    assert.equal(elements.syncLabel.textContent, '本地数据库启动失败');
  });
});
