// The main window's shell assembled in jsdom over the real page skeleton, the
// real client store (browser path over a fresh fake IndexedDB), the real sync
// scheduler and driver, and a clock the test moves by hand. Components that
// later parts provide are recording stand-ins, wired through the same hooks
// the entry module uses.

import { IDBFactory } from 'fake-indexeddb';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

import { FakeClock, settle } from '../notes/fake-clock.mjs';
import { createNoteEditor } from '../../../web/notes/note-editor.js';
import { createNoteList } from '../../../web/notes/note-list.js';
import { createSyncDriver } from '../../../web/notes/save-queue.js';
import { createSyncOnce } from '../../../web/notes/sync-pass.js';
import { finishPendingSyncReset } from '../../../web/notes/sync-settings.js';
import { SyncScheduler } from '../../../web/notes/sync-scheduler.js';
import { createElementMap } from '../../../web/shell/element-map.js';
import { createFeedback } from '../../../web/shell/feedback.js';
import { createNavigation } from '../../../web/shell/navigation.js';
import { detectPlatform } from '../../../web/shell/platform.js';
import {
  capturePairingLink, createStartClient, createStartupFailureHandler, StartupGuard,
} from '../../../web/shell/startup.js';
import { createUiState } from '../../../web/shell/ui-state.js';

export { settle };

const PAGE_HTML = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');
const STORE_URL = new URL('../../../web/notes/client-store.js', import.meta.url).href;

export const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// Adds what the page's timers need beyond one-shot timers.
export class PageClock extends FakeClock {
  setInterval(callback, ms) {
    const id = this.nextId;
    this.nextId += 1;
    const arm = (from) => {
      this.timers.set(id, {
        at: from + ms,
        id,
        callback: () => {
          arm(this.time);
          callback();
        },
      });
    };
    arm(this.time);
    return id;
  }

  clearInterval(id) {
    this.clearTimeout(id);
  }

  requestAnimationFrame(callback) {
    return this.setTimeout(callback, 16);
  }
}

// jsdom has the dialog element but not its methods.
function installDialogMethods(window) {
  const proto = window.HTMLDialogElement.prototype;
  proto.showModal = function showModal() {
    this.setAttribute('open', '');
  };
  proto.close = function close() {
    this.removeAttribute('open');
  };
}

/** The page skeleton in jsdom, with settable visibility, network and phone width. */
export function loadPage({ url = 'https://orvane.test/', online = true, phone = false } = {}) {
  const dom = new JSDOM(PAGE_HTML, { url, pretendToBeVisual: true });
  const { window } = dom;
  installDialogMethods(window);
  let visibility = 'visible';
  let isOnline = online;
  Object.defineProperty(window.document, 'visibilityState', { get: () => visibility, configurable: true });
  Object.defineProperty(window.navigator, 'onLine', { get: () => isOnline, configurable: true });
  const phoneListeners = [];
  const phoneQuery = {
    matches: phone,
    addEventListener: (type, listener) => phoneListeners.push(listener),
  };
  return {
    dom,
    window,
    document: window.document,
    phoneQuery,
    setVisibility(value) {
      visibility = value;
      window.document.dispatchEvent(new window.Event('visibilitychange'));
    },
    setOnline(value) {
      isOnline = value;
      window.dispatchEvent(new window.Event(value ? 'online' : 'offline'));
    },
    setPhone(value) {
      phoneQuery.matches = value;
      for (const listener of phoneListeners) listener({ matches: value });
    },
  };
}

let storeInstance = 0;

/** A fresh client store module over `factory` (a new empty one by default). */
export async function openStore(factory = new IDBFactory()) {
  storeInstance += 1;
  const store = await import(`${STORE_URL}?shell=${storeInstance}`);
  const previous = globalThis.indexedDB;
  globalThis.indexedDB = factory;
  try {
    // The connection is opened now and stays with this factory.
    await store.getMeta('deviceId');
  } finally {
    globalThis.indexedDB = previous;
  }
  return { store, factory };
}

// Recording stand-ins for the components of later parts.
export function createComponents(overrides = {}) {
  const calls = [];
  const record = (name, answer) => (...args) => {
    calls.push([name, ...args]);
    return typeof answer === 'function' ? answer(...args) : answer;
  };
  const updateController = {
    autoUpdate: true,
    phase: 'idle',
    setAutomaticUpdates: record('setAutomaticUpdates', (enabled) => {
      updateController.autoUpdate = enabled;
    }),
    getState: () => ({ phase: updateController.phase, autoUpdate: updateController.autoUpdate }),
    start: record('updateController.start'),
    check: record('updateController.check'),
    cancelPendingInstall: record('cancelPendingInstall'),
  };
  const components = {
    calls,
    utilityDialog: { initialize: record('utilityDialog.initialize', Promise.resolve()), isOpen: () => false },
    markdownVault: {
      initialize: record('markdownVault.initialize', Promise.resolve()),
      refresh: record('markdownVault.refresh'),
      getConfig: () => ({ supported: false, enabled: false }),
    },
    markdownOpenHandler: { start: record('markdownOpenHandler.start') },
    recordingShortcutBridge: { start: record('recordingShortcutBridge.start'), stop: record('recordingShortcutBridge.stop') },
    pairingDialog: {
      open: record('pairingDialog.open', Promise.resolve()),
      isOpen: () => false,
      errorText: (error) => `pairing failed: ${error?.message ?? error}`,
    },
    updateController,
    updater: { ackReady: record('updater.ackReady', Promise.resolve(null)) },
    updateView: { render: record('updateView.render') },
    refreshDefaultAppStatus: record('refreshDefaultAppStatus', Promise.resolve()),
    ...overrides,
  };
  return components;
}

/**
 * Wires the shell as the entry module does. Options: `store` (a client store
 * module), `platform` (a `detectPlatform` environment), `components`,
 * `settings` (`openSettings`, `isSecureSyncUrl`, `trapSettingsFocus`).
 */
export function buildShell(page, {
  store,
  platform = detectPlatform({ shell: { platform: 'linux' }, navigator: { platform: 'Linux x86_64', userAgent: 'X11; Linux x86_64' } }),
  components = createComponents(),
  clock = new PageClock(),
  secureUrl = (address) => typeof address === 'string' && address.startsWith('https://'),
} = {}) {
  const { window, document } = page;
  const seen = { toasts: [], statuses: [], settingsOpened: 0, trapped: [], console: [] };
  const consoleRecorder = {
    error: (...parts) => seen.console.push(['error', ...parts]),
    warn: (...parts) => seen.console.push(['warn', ...parts]),
  };
  const pairingLink = capturePairingLink(window);
  const elements = createElementMap(document);
  const state = createUiState({ now: clock.now() });
  const guard = new StartupGuard({ document, desktop: platform.desktopBuild });
  const scheduler = new SyncScheduler({ clock });
  const isOnline = () => window.navigator.onLine !== false;
  const feedback = createFeedback({ state, elements, clock, isOnline });
  const recordingFeedback = {
    showToast: (text) => {
      seen.toasts.push(text);
      feedback.showToast(text);
    },
    setSyncStatus: (kind, text) => {
      seen.statuses.push([kind, text]);
      feedback.setSyncStatus(kind, text);
    },
    showSavedStatus: (text) => feedback.showSavedStatus(text),
  };

  const settings = {
    shown: false,
    openSettings: () => {
      if (state.startupFailed) return;
      seen.settingsOpened += 1;
      settings.shown = true;
      elements.settingsOverlay.hidden = false;
    },
    closeSettingsOverlay: () => {
      settings.shown = false;
      elements.settingsOverlay.hidden = true;
    },
    isSecureSyncUrl: secureUrl,
    finishPendingSyncReset: () => finishPendingSyncReset({ store, state }),
  };

  let driver;
  let navigation;
  const reportLocalSaveFailure = () => driver.reportLocalSaveFailure();
  const list = createNoteList({
    state,
    elements,
    document,
    window,
    clock,
    scheduler,
    store,
    isMac: platform.applePlatform,
    hooks: {
      queueLocalSave: (note) => driver.queueLocalSave(note),
      waitForLocalSaves: () => driver.waitForLocalSaves(),
      scheduleSync: (delay) => driver.scheduleSync(delay),
      reportLocalSaveFailure,
      showSavedStatus: (text) => recordingFeedback.showSavedStatus(text),
      showToast: recordingFeedback.showToast,
      showNote: (id, pushHistory) => editor.showNote(id, pushHistory),
      renderEditor: (options) => editor.renderEditor(options),
      updateEditorAvailability: () => navigation.updateEditorAvailability(),
      leaveEditorView: (options) => navigation.leaveEditorView(options),
      isPhone: () => navigation.isPhone(),
      isOnline,
      closeContextMenu: () => {},
      refreshPurgeCapability: () => {},
      restoreSelectedNotes: () => {},
      purgeSelectedNotes: () => {},
      randomUUID: () => globalThis.crypto.randomUUID(),
    },
  });
  const editor = createNoteEditor({
    state,
    elements,
    document,
    clock,
    store,
    hooks: {
      activeNote: () => list.activeNote(),
      markEdited: (note) => list.markEdited(note),
      renderNoteList: () => list.renderNoteList(),
      scheduleActiveNoteSave: () => driver.scheduleActiveNoteSave(),
      queueLocalSave: (note) => driver.queueLocalSave(note),
      waitForLocalSaves: () => driver.waitForLocalSaves(),
      scheduleSync: (delay) => driver.scheduleSync(delay),
      reportLocalSaveFailure,
      showSavedStatus: (text) => recordingFeedback.showSavedStatus(text),
      showToast: recordingFeedback.showToast,
      openEditorView: (id) => navigation.openEditorView(id),
      closeEditorView: (options) => navigation.closeEditorView(options),
      isPhone: () => navigation.isPhone(),
      refreshGallery: () => {},
      togglePin: (id) => list.togglePin(id),
      toggleTrash: (id) => list.toggleTrash(id),
      purgeSelectedNotes: () => {},
      openContextMenu: () => {},
    },
  });
  // What the shell hands to navigation, start-up and the sync driver.
  const views = {
    activeNote: () => list.activeNote(),
    listedNotes: () => list.listedNotes(),
    renderNoteList: () => list.renderNoteList(),
    createNote: () => list.createNote(),
    renderEditor: (options) => editor.renderEditor(options),
    showNote: (id, pushHistory) => editor.showNote(id, pushHistory),
  };
  const adapter = { ...store, fetch: (...args) => globalThis.fetch(...args) };
  driver = createSyncDriver({
    state,
    store,
    scheduler,
    syncOnce: createSyncOnce(adapter, { clock }),
    clock,
    ui: {
      setSyncStatus: recordingFeedback.setSyncStatus,
      showSavedStatus: recordingFeedback.showSavedStatus,
      showToast: recordingFeedback.showToast,
      renderNoteList: () => views.renderNoteList(),
      renderEditor: (options) => views.renderEditor(options),
      openSettings: settings.openSettings,
      isOnline,
      isVisible: () => document.visibilityState !== 'hidden',
      isSettingsOpen: () => settings.shown,
      console: consoleRecorder,
    },
  });
  const modal = { open: false };
  navigation = createNavigation({
    state,
    elements,
    document,
    window,
    clock,
    platform,
    phoneQuery: page.phoneQuery,
    scheduler,
    hooks: {
      activeNote: () => views.activeNote(),
      renderNoteList: () => views.renderNoteList(),
      renderEditor: (options) => views.renderEditor(options),
      createNote: () => views.createNote(),
      waitForLocalSaves: () => driver.waitForLocalSaves(),
      reportLocalSaveFailure,
      wakeSync: (reset) => driver.wakeSync(reset),
      scheduleSync: (delay) => driver.scheduleSync(delay),
      requestSync: (options) => driver.requestSync(options),
      autoSyncTick: () => driver.autoSyncTick(),
      refreshPurgeCapability: (options) => components.calls.push(['refreshPurgeCapability', options]),
      resetPurgeCapability: () => components.calls.push(['resetPurgeCapability']),
      setSyncStatus: recordingFeedback.setSyncStatus,
      showToast: recordingFeedback.showToast,
      openSettings: settings.openSettings,
      isSettingsShown: () => settings.shown,
      closeSettingsOverlay: settings.closeSettingsOverlay,
      trapSettingsFocus: (event) => seen.trapped.push(event.key),
      isModalOpen: () => modal.open,
      isUpdateCountdown: () => components.updateController.phase === 'countdown',
      checkForUpdate: () => components.updateController.check({ automatic: true }),
      markdownRefresh: () => components.markdownVault.refresh(),
      closeImageViewer: () => components.calls.push(['closeImageViewer']),
      releaseDisplayImages: () => components.calls.push(['releaseDisplayImages']),
      openPairing: (role) => components.pairingDialog.open(role),
      pairingErrorText: (error) => components.pairingDialog.errorText(error),
      storeAutomaticUpdates: (enabled) => store.setMeta('automaticUpdates', enabled),
      setAutomaticUpdates: (enabled) => components.updateController.setAutomaticUpdates(enabled),
      automaticUpdatesSetting: () => components.updateController.autoUpdate,
      cancelPendingInstall: () => components.updateController.cancelPendingInstall(),
      console: consoleRecorder,
    },
  });
  navigation.applyShortcutLabels();
  navigation.installPhoneViews();
  navigation.installControls();
  list.install();
  editor.install();
  navigation.installPageListeners();

  const startClient = createStartClient({
    state,
    store,
    clock,
    platform,
    document,
    window,
    console: consoleRecorder,
    views,
    feedback: recordingFeedback,
    sync: driver,
    settings,
    components,
    pairingLink,
  });
  const handleStartupFailure = createStartupFailureHandler({
    state,
    guard,
    clock,
    feedback: recordingFeedback,
    updateEditorAvailability: () => navigation.updateEditorAvailability(),
    console: consoleRecorder,
  });

  return {
    page,
    window,
    document,
    clock,
    state,
    elements,
    guard,
    scheduler,
    driver,
    views,
    navigation,
    components,
    settings,
    modal,
    seen,
    store,
    platform,
    // Starts as the entry module does; resolves once start-up has ended either way.
    start() {
      return startClient().then(() => null, (error) => handleStartupFailure(error));
    },
    key(init, target = document.body) {
      const event = new window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(event);
      return event;
    },
    async idle() {
      await settle(() => state.localSaves === 0 && !state.creatingNote && !state.syncPromise && !state.syncInProgress);
    },
  };
}
