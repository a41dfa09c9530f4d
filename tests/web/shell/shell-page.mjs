// The main window's shell in jsdom, wired by the entry module's own
// `createApp` over the real page skeleton, the real client store (browser
// path over a fresh fake IndexedDB) and a clock the test moves by hand.
// Components that later parts provide are recording stand-ins.

import { IDBFactory } from 'fake-indexeddb';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

import { FakeClock, settle } from '../notes/fake-clock.mjs';
import { openFreshStore } from '../lib/fresh-store.mjs';
import { installDialogMethods } from '../lib/jsdom-page.mjs';
import { createApp } from '../../../web/app.js';
import { invoke as shellInvoke } from '../../../web/shell/native/core.js';
import { detectPlatform } from '../../../web/shell/platform.js';

export { settle };

const PAGE_HTML = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');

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

/** The page skeleton in jsdom, with settable visibility, network and phone width, and node's fetch. */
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
  // What jsdom leaves out: the phone layout's media query and the network.
  window.matchMedia = () => phoneQuery;
  window.fetch = (...args) => globalThis.fetch(...args);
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

/** A fresh client store module over `factory` (a new empty one by default). */
export async function openStore(factory = new IDBFactory()) {
  return { store: await openFreshStore(factory), factory };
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
    utilityDialog: {
      initialize: record('utilityDialog.initialize', Promise.resolve()),
      isOpen: () => false,
      configurationChanged: record('utilityDialog.configurationChanged', Promise.resolve()),
    },
    markdownVault: {
      initialize: record('markdownVault.initialize', Promise.resolve()),
      refresh: record('markdownVault.refresh'),
      getConfig: () => ({ supported: false, enabled: false }),
      getRevealState: () => ({ supported: false, enabled: false }),
      revealNote: record('markdownVault.revealNote', Promise.resolve()),
      errorText: (error) => `markdown failed: ${error?.message ?? error}`,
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

// Replaces `object[name]` by a function that records its call, then runs the original.
function recordCalls(object, name, recordCall) {
  const original = object[name];
  object[name] = (...args) => {
    recordCall(...args);
    return original(...args);
  };
}

/**
 * Builds the shell with the entry module's wiring (`createApp`). Options:
 * `store` (a client store module), `platform` (a `detectPlatform`
 * environment), `components` (stand-ins, see `createComponents`), `clock`,
 * `invoke` (the desktop shell's command call), `confirmDialog` (the page's
 * one confirm dialog; the page makes its own when not given), `shellInput`
 * (the desktop shell's record of input before the page's listeners).
 */
export function buildShell(page, {
  store,
  platform = detectPlatform({ shell: { platform: 'linux' }, navigator: { platform: 'Linux x86_64', userAgent: 'X11; Linux x86_64' } }),
  components = createComponents(),
  clock = new PageClock(),
  invoke = shellInvoke,
  confirmDialog,
  shellInput = null,
} = {}) {
  const { window, document } = page;
  const seen = { toasts: [], statuses: [], settingsOpened: 0, trapped: [], console: [] };
  const consoleRecorder = {
    error: (...parts) => seen.console.push(['error', ...parts]),
    warn: (...parts) => seen.console.push(['warn', ...parts]),
  };
  const app = createApp({
    window, document, store, clock, invoke, shellInput, platform, components, console: consoleRecorder,
    ...(confirmDialog ? { confirmDialog } : {}),
  });
  const {
    state, elements, feedback, driver, navigation, settingsOverlay,
  } = app;

  recordCalls(feedback, 'showToast', (text) => seen.toasts.push(text));
  recordCalls(feedback, 'setSyncStatus', (kind, text) => seen.statuses.push([kind, text]));
  recordCalls(settingsOverlay, 'openSettings', () => {
    seen.settingsOpened += 1;
  });
  recordCalls(settingsOverlay, 'trapSettingsFocus', (event) => seen.trapped.push(event.key));
  recordCalls(app.trash, 'refreshPurgeCapability', (options) => components.calls.push(['refreshPurgeCapability', options]));
  recordCalls(app.trash, 'resetPurgeCapability', () => components.calls.push(['resetPurgeCapability']));
  recordCalls(app.gallery, 'close', () => components.calls.push(['closeImageViewer']));
  recordCalls(app.displayImages, 'release', () => components.calls.push(['releaseDisplayImages']));

  const settings = {
    openSettings: () => settingsOverlay.openSettings(),
    closeSettingsOverlay: () => settingsOverlay.closeSettingsOverlay(),
    get shown() {
      return settingsOverlay.isSettingsShown();
    },
  };
  // An open dialog of the page: the image viewer, shown or closed by hand.
  const modal = {
    get open() {
      return elements.imageViewer.open;
    },
    set open(value) {
      elements.imageViewer.open = value;
    },
  };
  const views = {
    activeNote: () => app.list.activeNote(),
    listedNotes: () => app.list.listedNotes(),
    renderNoteList: () => app.list.renderNoteList(),
    createNote: () => app.list.createNote(),
    renderEditor: (options) => app.editor.renderEditor(options),
    showNote: (id, pushHistory) => app.editor.showNote(id, pushHistory),
  };

  return {
    app,
    page,
    window,
    document,
    clock,
    state,
    elements,
    guard: app.startupGuard,
    scheduler: app.scheduler,
    driver,
    views,
    navigation,
    components,
    settings,
    modal,
    seen,
    store,
    platform,
    notesLoader: app.notesLoader,
    // Starts as the entry module does; resolves once start-up has ended either way.
    start() {
      return app.start();
    },
    key(init, target = document.body) {
      const event = new window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(event);
      return event;
    },
    async idle() {
      // Work that a timer has just handed to a promise starts first.
      await new Promise((resolve) => setImmediate(resolve));
      await settle(() => state.localSaves === 0 && !state.creatingNote && !state.syncPromise && !state.syncInProgress
        && !state.settingsOpening);
    },
  };
}
