import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { createConfirmDialog } from '../../../web/shell/confirm-dialog.js';
import { createUpdateSafety } from '../../../web/shell/update-safety.js';
import { buildShell, loadPage, openStore } from './shell-page.mjs';

const SAVES_OR_FOLDER = '本地保存或文件夹检查尚未完成，更新已暂缓';
const MARKDOWN_PENDING = '请先完成本地 Markdown 保存，再安装更新';
const STATION_BUSY = '请等待录音、导入或传输结束后再更新';

const MEMBERS = ['ready', 'recording', 'transferBusy', 'importBusy', 'saving', 'syncing', 'dialogOpen', 'recentInput', 'visible'];
const IDLE = Object.freeze({
  ready: true,
  recording: false,
  transferBusy: false,
  importBusy: false,
  saving: false,
  syncing: false,
  dialogOpen: false,
  recentInput: false,
  visible: true,
});

// The controller's rule (its own module), to name what each case holds back.
function reasonOf(safety) {
  if (!safety.ready) return 'not_ready';
  const order = [['recording', 'recording'], ['transferBusy', 'transfer'], ['saving', 'saving'], ['syncing', 'syncing'],
    ['importBusy', 'importing'], ['dialogOpen', 'dialog'], ['recentInput', 'editing']];
  return order.find(([member]) => safety[member])?.[1] ?? null;
}

function note(id, body = `body ${id}`, extra = {}) {
  return {
    id, body, createdAt: 1, updatedAt: 1, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null, ...extra,
  };
}

// Stand-ins for the transfer station, the Markdown engine and the update
// controller, whose own parts are not on the page yet; they record calls.
function laterParts() {
  const calls = [];
  const parts = {
    calls,
    station: { ready: true, recording: false, transferBusy: false, importBusy: false },
    pauseRefusal: null,
    markdown: { supported: false, enabled: false, busy: false, pending: false },
    pendingAfterQuiesce: null,
    flushFailure: null,
    phase: 'idle',
    flags: {
      gallerySaving: false, finderBusy: false, pairingOpen: false, exporterBusy: false, exportCleanup: false,
    },
  };
  parts.hooks = {
    transferSafety: () => ({ ...parts.station }),
    pauseTransfers: async () => {
      calls.push('pauseForUpdate');
      if (parts.pauseRefusal) throw new Error(parts.pauseRefusal);
      return () => calls.push('resumeTransfers');
    },
    markdownConfig: () => ({ supported: parts.markdown.supported, enabled: parts.markdown.enabled }),
    isMarkdownBusy: () => parts.markdown.busy,
    isMarkdownPending: () => parts.markdown.pending,
    flushMarkdown: async () => {
      calls.push('flush');
      if (parts.flushFailure) throw parts.flushFailure;
    },
    quiesceMarkdown: async () => {
      calls.push('quiesce');
      if (parts.pendingAfterQuiesce !== null) parts.markdown.pending = parts.pendingAfterQuiesce;
    },
    resumeMarkdown: () => calls.push('resumeMarkdown'),
    isFinderOpenBusy: () => parts.flags.finderBusy,
    isPairingOpen: () => parts.flags.pairingOpen,
    isGallerySaving: () => parts.flags.gallerySaving,
    isExporterBusy: () => parts.flags.exporterBusy,
    hasExportCleanup: () => parts.flags.exportCleanup,
    updatePhase: () => parts.phase,
  };
  return parts;
}

async function readyPage({ start = true } = {}) {
  const { store } = await openStore();
  const page = loadPage();
  const shell = buildShell(page, { store });
  if (start) assert.equal(await shell.start(), null);
  // Let start-up's one-shot timers run, then leave the first minute behind;
  // start-up without a server opens the settings, which the user closes.
  shell.clock.advance(61_000);
  await shell.idle();
  shell.settings.closeSettingsOverlay();
  const parts = laterParts();
  const confirm = createConfirmDialog({ document: shell.document, window: shell.window });
  const safety = createUpdateSafety({
    state: shell.state,
    elements: shell.elements,
    document: shell.document,
    clock: shell.clock,
    hooks: {
      waitForLocalSaves: () => {
        parts.calls.push('waitForLocalSaves');
        return shell.driver.waitForLocalSaves();
      },
      scheduleSync: (delay) => shell.driver.scheduleSync(delay),
      isConfirmOpen: () => confirm.isOpen(),
      isSettingsShown: () => shell.elements.settingsOverlay.hidden === false,
      ...parts.hooks,
    },
  });
  return { shell, parts, confirm, safety };
}

// The delay of the pending scheduled sync, or null.
function syncDelay(shell) {
  const timer = shell.clock.timers.get(shell.state.syncTimer);
  return timer ? timer.at - shell.clock.now() : null;
}

function cancelScheduledSync(shell) {
  if (shell.state.syncTimer !== null) shell.clock.clearTimeout(shell.state.syncTimer);
  shell.state.syncTimer = null;
}

function inertOf(shell) {
  const { document, elements } = shell;
  return {
    appShell: elements.appShell.hasAttribute('inert'),
    overlay: elements.settingsOverlay.hasAttribute('inert'),
    station: document.getElementById('utility-dialog').hasAttribute('inert'),
  };
}

describe('safety state', () => {
  test('members in order; each situation sets exactly its member', async () => {
    const cases = [
      ['idle page', () => {}, {}],
      ['start-up not finished', ({ shell }) => { shell.state.ready = false; }, { ready: false }],
      ['transfer station not ready', ({ parts }) => { parts.station.ready = false; }, { ready: false }],
      ['Markdown engine supported, start failed', ({ shell, parts }) => {
        parts.markdown.supported = true;
        shell.state.markdownInitialized = false;
      }, { ready: false }],
      ['Markdown engine unsupported, never started', ({ shell }) => { shell.state.markdownInitialized = false; }, {}],
      ['Markdown engine supported and started', ({ shell, parts }) => {
        parts.markdown.supported = true;
        shell.state.markdownInitialized = true;
      }, {}],
      ['recording', ({ parts }) => { parts.station.recording = true; }, { recording: true }],
      ['transfers', ({ parts }) => { parts.station.transferBusy = true; }, { transferBusy: true }],
      ['station import', ({ parts }) => { parts.station.importBusy = true; }, { importBusy: true }],
      ['gallery saving an image', ({ parts }) => { parts.flags.gallerySaving = true; }, { importBusy: true }],
      ['creating a note', ({ shell }) => { shell.state.creatingNote = true; }, { importBusy: true }],
      ['image picker open', ({ shell }) => { shell.state.imagePickerTarget = { noteId: 'a', start: 0, end: 0 }; }, { importBusy: true }],
      ['image being added', ({ shell }) => { shell.state.imageImports.set('a', 1); }, { importBusy: true }],
      ['image pass running', ({ shell }) => { shell.state.imageSyncPromise = new Promise(() => {}); }, { importBusy: true }],
      ['folder being configured', ({ shell }) => { shell.state.markdownConfiguring = true; }, { importBusy: true }],
      ['Markdown engine busy', ({ parts }) => { parts.markdown.busy = true; }, { importBusy: true }],
      ['Finder-open handler busy', ({ parts }) => { parts.flags.finderBusy = true; }, { importBusy: true }],
      ['pairing dialog open counts as import, not dialog', ({ parts }) => { parts.flags.pairingOpen = true; }, { importBusy: true }],
      ['note exporter busy', ({ parts }) => { parts.flags.exporterBusy = true; }, { importBusy: true }],
      ['export files to clean up', ({ parts }) => { parts.flags.exportCleanup = true; }, { importBusy: true }],
      ['local save in flight', ({ shell }) => { shell.state.localSaves = 1; }, { saving: true }],
      ['configuration being stored', ({ shell }) => { shell.state.configurationSaves = 1; }, { saving: true }],
      ['trash batch running', ({ shell }) => { shell.state.trashBusy = true; }, { saving: true }],
      ['a local save failed', ({ shell }) => { shell.state.failedLocalSaves.add('a'); }, { saving: true }],
      ['settings open with unsaved typing', async ({ shell }) => {
        await shell.settings.openSettings();
        shell.state.settingsDraftDirty = true;
      }, { saving: true }],
      ['settings open without changes', async ({ shell }) => { await shell.settings.openSettings(); }, {}],
      ['unsaved flag with the settings closed', ({ shell }) => { shell.state.settingsDraftDirty = true; }, {}],
      ['sync run executing', ({ shell }) => { shell.state.syncInProgress = true; }, { syncing: true }],
      ['sync request running', ({ shell }) => { shell.state.syncPromise = new Promise(() => {}); }, { syncing: true }],
      ['confirmation open', ({ confirm }) => { confirm.confirmAction({ message: 'Sure?' }); }, { dialogOpen: true }],
      ['image viewer open', ({ shell }) => { shell.elements.imageViewer.showModal(); }, { dialogOpen: true }],
      ['share sheet open', ({ shell }) => { shell.elements.shareDialog.showModal(); }, { dialogOpen: true }],
      ['transfer station open', ({ shell }) => { shell.document.getElementById('utility-dialog').showModal(); }, { dialogOpen: true }],
      ['settings opening', ({ shell }) => { shell.state.settingsOpening = true; }, { dialogOpen: true }],
      ['page hidden holds nothing back', ({ shell }) => { shell.page.setVisibility('hidden'); }, { visible: false }],
    ];
    for (const [name, arrange, changed] of cases) {
      const context = await readyPage();
      await arrange(context);
      for (const automatic of [false, true]) {
        const safety = context.safety.getSafetyState({ automatic });
        assert.deepEqual(Object.keys(safety), MEMBERS, name);
        assert.deepEqual(safety, { ...IDLE, ...changed }, `${name} (automatic ${automatic})`);
      }
    }
  });

  test('the first reason that holds names the wait', async () => {
    const { shell, parts, safety } = await readyPage();
    const steps = [
      [() => { shell.state.trashBusy = true; }, 'saving'],
      [() => { parts.flags.pairingOpen = true; }, 'saving'],
      [() => { parts.station.transferBusy = true; }, 'transfer'],
      [() => { parts.station.recording = true; }, 'recording'],
      [() => { parts.station.ready = false; }, 'not_ready'],
    ];
    for (const [arrange, reason] of steps) {
      arrange();
      assert.equal(reasonOf(safety.getSafetyState({ automatic: true })), reason);
    }
  });

  test('recent input: only an automatic install waits, for 60 s after the last interaction', async () => {
    const { shell, safety } = await readyPage();
    const cases = [
      [0, true, true],
      [59_999, true, true],
      [60_000, true, false],
      [0, false, false],
      [59_999, false, false],
    ];
    for (const [ago, automatic, recent] of cases) {
      shell.state.lastInteractionAt = shell.clock.now() - ago;
      const state = safety.getSafetyState({ automatic });
      assert.equal(state.recentInput, recent, `${ago} ms ago, automatic ${automatic}`);
      assert.equal(reasonOf(state), recent ? 'editing' : null);
    }
    // Without options the install counts as manual.
    shell.state.lastInteractionAt = shell.clock.now();
    assert.equal(safety.getSafetyState().recentInput, false);
  });

  test('a debounced save still pending alone holds an install back with "saving", until it has run', async () => {
    const { shell, safety } = await readyPage();
    await shell.store.saveQueuedNote(note('a', 'first'));
    shell.state.notes = [note('a', 'first')];
    shell.state.activeId = 'a';
    shell.state.notes[0].body = 'typed';
    shell.driver.scheduleActiveNoteSave();
    const pending = safety.getSafetyState({ automatic: false });
    assert.deepEqual(pending, { ...IDLE, saving: true });
    assert.equal(reasonOf(pending), 'saving');
    shell.clock.advance(260);
    await shell.idle();
    assert.equal((await shell.store.getNote('a')).body, 'typed');
    cancelScheduledSync(shell);
    assert.deepEqual(safety.getSafetyState(), IDLE);
  });

  test('a failing station report makes the query throw', async () => {
    const { shell, parts } = await readyPage();
    const safety = createUpdateSafety({
      state: shell.state,
      elements: shell.elements,
      document: shell.document,
      clock: shell.clock,
      hooks: { ...parts.hooks, transferSafety: () => { throw new Error('station gone'); } },
    });
    assert.throws(() => safety.getSafetyState(), /station gone/);
  });

  test('components that have not landed report idle', async () => {
    const { shell } = await readyPage();
    const safety = createUpdateSafety({
      state: shell.state,
      elements: shell.elements,
      document: shell.document,
      clock: shell.clock,
      hooks: { waitForLocalSaves: () => shell.driver.waitForLocalSaves(), scheduleSync: (delay) => shell.driver.scheduleSync(delay) },
    });
    assert.deepEqual(safety.getSafetyState({ automatic: true }), IDLE);
    shell.document.getElementById('utility-dialog').showModal();
    assert.equal(safety.getSafetyState().dialogOpen, true, 'the station dialog is still read from the page');
    shell.document.getElementById('utility-dialog').close();
    const release = await safety.prepareRestart();
    assert.equal(shell.state.updateLocked, true);
    release();
    assert.equal(shell.state.updateLocked, false);
  });
});

describe('restart preparation', () => {
  test('locks before the first await, pauses, flushes, quiets; the release undoes it once and schedules a sync', async () => {
    const { shell, parts, safety } = await readyPage();
    parts.markdown.supported = true;
    parts.markdown.enabled = true;
    shell.state.markdownInitialized = true;
    const station = shell.document.getElementById('utility-dialog');
    station.setAttribute('inert', '');
    cancelScheduledSync(shell);

    const preparing = safety.prepareRestart(true, '2.0.0');
    assert.equal(shell.state.updateLocked, true, 'locked synchronously');
    assert.deepEqual(inertOf(shell), { appShell: true, overlay: true, station: true });
    const release = await preparing;
    assert.equal(typeof release, 'function');
    assert.deepEqual(parts.calls, ['pauseForUpdate', 'waitForLocalSaves', 'flush', 'quiesce']);
    assert.equal(shell.state.updateLocked, true);
    assert.equal(shell.state.syncTimer, null, 'nothing scheduled while locked');

    release();
    assert.equal(shell.state.updateLocked, false);
    assert.deepEqual(parts.calls.slice(4), ['resumeMarkdown', 'resumeTransfers']);
    assert.deepEqual(inertOf(shell), { appShell: false, overlay: false, station: true }, 'remembered states come back');
    assert.equal(syncDelay(shell), 250);

    release();
    assert.equal(parts.calls.length, 6, 'a second release does nothing');
  });

  test('with the settings overlay showing, the release leaves the main area inert', async () => {
    const { shell, safety } = await readyPage();
    await shell.settings.openSettings();
    shell.elements.appShell.setAttribute('inert', '');
    const release = await safety.prepareRestart();
    release();
    assert.deepEqual(inertOf(shell), { appShell: true, overlay: false, station: false });
  });

  test('a restart prepared while a save is pending waits for it; when that save fails it is refused', async () => {
    const cases = [
      ['the pending save succeeds', (n) => n, null],
      // A value IndexedDB cannot store makes the write fail.
      ['the pending save fails', (n) => ({ ...n, unstorable: () => {} }), SAVES_OR_FOLDER],
    ];
    for (const [name, prepareNote, refusal] of cases) {
      const { shell, parts, safety } = await readyPage();
      await shell.store.saveQueuedNote(note('a', 'first'));
      shell.state.notes = [prepareNote(note('a', 'typed'))];
      shell.state.activeId = 'a';
      shell.driver.scheduleActiveNoteSave();
      assert.notEqual(shell.state.saveTimer, null, name);
      cancelScheduledSync(shell);

      const preparing = safety.prepareRestart(false, '2.0.0');
      if (refusal === null) {
        const release = await preparing;
        assert.equal((await shell.store.getNote('a')).body, 'typed', name);
        release();
      } else {
        await assert.rejects(preparing, (error) => error.message === refusal, name);
        assert.equal((await shell.store.getNote('a')).body, 'first', name);
        assert.deepEqual(parts.calls, ['pauseForUpdate', 'waitForLocalSaves', 'resumeTransfers'], name);
      }
      assert.equal(shell.state.updateLocked, false, name);
      assert.deepEqual(inertOf(shell), { appShell: false, overlay: false, station: false }, name);
      await shell.idle();
      assert.equal(syncDelay(shell), 250, name);
    }
  });

  test('refusals release the lock, undo what was paused and quieted, and pass the text on', async () => {
    const flushFailure = new Error('flush broke');
    const cases = [
      ['station busy', ({ parts }) => { parts.pauseRefusal = STATION_BUSY; }, STATION_BUSY, ['pauseForUpdate']],
      // A value IndexedDB cannot store makes the save, and its retries, fail.
      ['an earlier local save failed', ({ shell }) => {
        shell.state.notes.push(note('x', 'typed', { unstorable: () => {} }));
        shell.state.failedLocalSaves.add('x');
      }, SAVES_OR_FOLDER,
        ['pauseForUpdate', 'waitForLocalSaves', 'resumeTransfers']],
      ['Markdown engine has not started', ({ shell, parts }) => {
        parts.markdown.supported = true;
        shell.state.markdownInitialized = false;
      }, SAVES_OR_FOLDER,
        ['pauseForUpdate', 'waitForLocalSaves', 'resumeTransfers']],
      ['Markdown flush fails', ({ parts }) => { parts.flushFailure = flushFailure; }, 'flush broke',
        ['pauseForUpdate', 'waitForLocalSaves', 'flush', 'resumeTransfers']],
      ['Markdown work still pending', ({ shell, parts }) => {
        Object.assign(parts.markdown, { supported: true, enabled: true });
        shell.state.markdownInitialized = true;
        parts.pendingAfterQuiesce = true;
      }, MARKDOWN_PENDING, ['pauseForUpdate', 'waitForLocalSaves', 'flush', 'quiesce', 'resumeMarkdown', 'resumeTransfers']],
      ['Markdown engine in error', ({ shell, parts }) => {
        Object.assign(parts.markdown, { supported: true, enabled: true });
        shell.state.markdownInitialized = true;
        shell.state.markdownPhase = 'error';
      }, MARKDOWN_PENDING, ['pauseForUpdate', 'waitForLocalSaves', 'flush', 'quiesce', 'resumeMarkdown', 'resumeTransfers']],
      ['Markdown engine reports pending', ({ shell }) => { shell.state.markdownPhase = 'pending'; }, MARKDOWN_PENDING,
        ['pauseForUpdate', 'waitForLocalSaves', 'flush', 'quiesce', 'resumeMarkdown', 'resumeTransfers']],
      ['pending work with the folder sync off is no refusal', ({ shell, parts }) => {
        Object.assign(parts.markdown, { supported: true, enabled: false });
        shell.state.markdownInitialized = true;
        shell.state.markdownPhase = 'disabled';
        parts.pendingAfterQuiesce = true;
      }, null, ['pauseForUpdate', 'waitForLocalSaves', 'flush', 'quiesce', 'resumeMarkdown', 'resumeTransfers']],
    ];
    for (const [name, arrange, refusal, calls] of cases) {
      const context = await readyPage();
      const { shell, parts, safety } = context;
      arrange(context);
      cancelScheduledSync(shell);
      const preparing = safety.prepareRestart();
      assert.equal(shell.state.updateLocked, true, name);
      if (refusal === null) {
        (await preparing)();
      } else {
        await assert.rejects(preparing, (error) => error.message === refusal, name);
      }
      assert.deepEqual(parts.calls, calls, name);
      assert.equal(shell.state.updateLocked, false, name);
      assert.deepEqual(inertOf(shell), { appShell: false, overlay: false, station: false }, name);
      assert.equal(syncDelay(shell), 250, name);
    }
  });

  test('once the relaunch has begun the release does nothing; after a failed relaunch it unlocks', async () => {
    const { shell, parts, safety } = await readyPage();
    const release = await safety.prepareRestart();
    parts.phase = 'restarting';
    release();
    assert.equal(shell.state.updateLocked, true);
    assert.deepEqual(inertOf(shell), { appShell: true, overlay: true, station: true });
    assert.deepEqual(parts.calls, ['pauseForUpdate', 'waitForLocalSaves', 'flush', 'quiesce']);
    await assert.rejects(safety.prepareRestart(), /restart_lock_held/, 'no second lock over the first');
    assert.equal(shell.state.updateLocked, true);

    parts.phase = 'restart-required';
    release();
    assert.equal(shell.state.updateLocked, false);
    assert.deepEqual(parts.calls.slice(4), ['resumeMarkdown', 'resumeTransfers']);
  });

  test('a failing resume step is reported; the release still unlocks and schedules the sync', async () => {
    const { shell, parts } = await readyPage();
    const reported = [];
    const safety = createUpdateSafety({
      state: shell.state,
      elements: shell.elements,
      document: shell.document,
      clock: shell.clock,
      hooks: {
        ...parts.hooks,
        waitForLocalSaves: () => shell.driver.waitForLocalSaves(),
        scheduleSync: (delay) => shell.driver.scheduleSync(delay),
        pauseTransfers: async () => () => { throw new Error('resume broke'); },
        resumeMarkdown: async () => { throw new Error('engine resume broke'); },
        console: { error: (label, error) => reported.push(error.message) },
      },
    });
    const release = await safety.prepareRestart();
    cancelScheduledSync(shell);
    release();
    assert.equal(shell.state.updateLocked, false);
    assert.deepEqual(inertOf(shell), { appShell: false, overlay: false, station: false });
    assert.equal(syncDelay(shell), 250);
    await shell.idle();
    assert.deepEqual(reported.sort(), ['engine resume broke', 'resume broke']);
  });

  test('the lock stops the gated work of the page', async () => {
    const { shell, safety } = await readyPage();
    const release = await safety.prepareRestart();
    cancelScheduledSync(shell);
    shell.driver.scheduleSync(250);
    assert.equal(shell.state.syncTimer, null, 'no sync is scheduled');
    assert.equal(shell.key({ key: 'n', ctrlKey: true }).defaultPrevented, true);
    await shell.idle();
    assert.deepEqual(shell.state.notes, [], 'the shortcut was swallowed');
    release();
    assert.equal(syncDelay(shell), 250);
  });
});

describe('maintenance', () => {
  test('begins by cancelling the scheduled sync; ends with a sync in 250 ms only when ready and unlocked', async () => {
    const cases = [
      ['ready, unlocked', () => {}, 250],
      ['not ready', ({ shell }) => { shell.state.ready = false; }, null],
      ['locked', ({ shell }) => { shell.state.updateLocked = true; }, null],
    ];
    for (const [name, arrange, after] of cases) {
      const context = await readyPage();
      const { shell, safety } = context;
      cancelScheduledSync(shell);
      shell.driver.scheduleSync(5000);
      assert.equal(syncDelay(shell), 5000, name);
      safety.applyMaintenance(true);
      assert.equal(shell.state.updateMaintenance, true, name);
      assert.equal(shell.state.syncTimer, null, name);
      shell.driver.scheduleSync(250);
      assert.equal(shell.state.syncTimer, null, `${name}: nothing scheduled during maintenance`);
      safety.applyMaintenance(true);
      arrange(context);
      safety.applyMaintenance(false);
      assert.equal(shell.state.updateMaintenance, false, name);
      assert.equal(syncDelay(shell), after, name);
    }
  });

  test('staying out of maintenance schedules nothing', async () => {
    const { shell, safety } = await readyPage();
    cancelScheduledSync(shell);
    safety.applyMaintenance(false);
    assert.equal(shell.state.syncTimer, null);
  });
});
