// The web client's start-up: `startClient` opens the client store (which, in
// the desktop build, loads the database and runs its migrations), reads or
// creates the device id, loads the notes, starts the background parts and
// decides between opening the settings and a first sync.
//
// If the store cannot be opened, `startClient` fails and the `StartupGuard`
// turns the page into a blocking failure screen with a diagnostic code: no
// later input reaches the application, nothing is written, and the user is
// told to quit and reopen. There is no retry inside the page.

import {
  clearSaveTimer, clearSyncTimer, selectNote, setCloudReady, setDeviceId, setMarkdownInitialized, setMarkdownPhase,
  setUpdateReceipt,
} from './ui-state.js';
import { STARTUP_FAILURE_REASONS, STARTUP_NEXT_STEPS, STARTUP_TEXTS } from './texts.js';

export { STARTUP_FAILURE_REASONS, STARTUP_NEXT_STEPS, STARTUP_TEXTS };

export const SETTINGS_DELAY_MS = 350;
export const FIRST_SYNC_DELAY_MS = 250;
export const MESSAGE_LIMIT = 2048;

const BLOCKED_EVENTS = ['click', 'pointerdown', 'keydown', 'input', 'change', 'submit', 'paste', 'drop'];
const CONTROLS = 'button, input, textarea, select';

// First match wins; the migration test comes first, so a migration failure
// that also mentions a locked database still reads as a migration failure.
const FAILURE_TESTS = [
  {
    code: 'OV-STARTUP-MIGRATION',
    test: (name, message) => /migrations? \d|while (executing|resolving) migration/i.test(message),
  },
  {
    code: 'OV-STARTUP-SPACE',
    test: (name, message) => name === 'QuotaExceededError' || /database or disk is full|disk full|sqlite_full/i.test(message),
  },
  {
    code: 'OV-STARTUP-BUSY',
    test: (name, message) => /database locked|database is locked|sqlite_busy|sqlite_locked/i.test(message),
  },
  {
    code: 'OV-STARTUP-ACCESS',
    test: (name, message) => name === 'SecurityError' || /permission denied|access denied|sqlite_perm/i.test(message),
  },
];

function readText(read) {
  try {
    const value = read();
    return typeof value === 'string' ? value : '';
  } catch {
    return '';
  }
}

/** Any thrown value → the failure record `{ code, reason }`. Never throws. */
export function classifyStartupFailure(value) {
  const name = readText(() => value.name);
  const message = (typeof value === 'string' ? value : readText(() => value.message)).slice(0, MESSAGE_LIMIT);
  const match = FAILURE_TESTS.find((entry) => entry.test(name, message));
  const code = match ? match.code : 'OV-STARTUP-UNKNOWN';
  return Object.freeze({ code, reason: STARTUP_FAILURE_REASONS[code] });
}

function isCopyOrSelectAll(event) {
  const key = typeof event.key === 'string' ? event.key.toLowerCase() : '';
  return key === 'a' || key === 'c';
}

/**
 * Built once at module load, before any other listener on the document. Its
 * capture listeners do nothing until `fail` has run; from then on no input
 * outside the failure screen reaches the application.
 */
export class StartupGuard {
  #document;
  #desktop;
  #record = null;

  constructor({ document, desktop }) {
    this.#document = document;
    this.#desktop = Boolean(desktop);
    for (const type of BLOCKED_EVENTS) {
      document.addEventListener(type, (event) => this.#block(event), true);
    }
  }

  get failed() {
    return this.#record !== null;
  }

  #screen() {
    return this.#document.getElementById('startup-error');
  }

  #block(event) {
    if (this.#record === null) return;
    const screen = this.#screen();
    const inside = screen !== null && event.target instanceof this.#document.defaultView.Node
      && screen.contains(event.target);
    if (inside) {
      // Selecting and copying the diagnostic text stays possible.
      if (event.type !== 'keydown') return;
      if ((event.metaKey || event.ctrlKey) && !isCopyOrSelectAll(event)) event.preventDefault();
      event.stopImmediatePropagation();
      return;
    }
    event.preventDefault();
    event.stopImmediatePropagation();
  }

  fail(error) {
    if (this.#record !== null) return this.#record;
    this.#record = classifyStartupFailure(error);
    const document = this.#document;
    const setText = (id, text) => {
      const element = document.getElementById(id);
      if (element) element.textContent = text;
    };
    setText('startup-error-reason', this.#record.reason);
    setText('startup-error-code', this.#record.code);
    setText('startup-error-next', this.#desktop ? STARTUP_NEXT_STEPS.desktop : STARTUP_NEXT_STEPS.browser);

    const screen = this.#screen();
    for (const child of Array.from(document.body?.children ?? [])) {
      if (child === screen) continue;
      child.setAttribute('inert', '');
      child.setAttribute('aria-hidden', 'true');
      const controls = child.matches(CONTROLS) ? [child] : [];
      for (const control of [...controls, ...child.querySelectorAll(CONTROLS)]) control.disabled = true;
      if (child.localName === 'dialog' && child.open) {
        try {
          child.close();
        } catch {
          child.removeAttribute('open');
        }
      }
    }
    if (screen) {
      screen.hidden = false;
      screen.focus({ preventScroll: true });
    }
    return this.#record;
  }
}

/**
 * A page opened with "#pair=…" keeps the whole address for the pairing
 * dialog and shows the address without the fragment at once.
 */
export function capturePairingLink(window) {
  let link = null;
  const { location, history } = window;
  if (typeof location.hash === 'string' && location.hash.startsWith('#pair=')) {
    link = location.href;
    history.replaceState(history.state, '', location.pathname + location.search);
  }
  return {
    get pending() {
      return link !== null;
    },
    take() {
      const captured = link;
      link = null;
      return captured;
    },
  };
}

/** The download links are for the browser build only. */
export function applyDownloadLinks(document, desktop) {
  const downloads = document.getElementById('app-downloads');
  if (downloads) downloads.hidden = Boolean(desktop);
}

function onDevelopmentServer(location) {
  return (location.hostname === 'localhost' || location.hostname === '127.0.0.1') && location.port === '1420';
}

/** Registers the service worker in the browser build; clears it on the development server. */
export function startServiceWorker({ desktop, location, navigator, console }) {
  const workers = navigator?.serviceWorker;
  if (!workers) return;
  if (onDevelopmentServer(location)) {
    Promise.resolve()
      .then(() => workers.getRegistrations())
      .then((registrations) => Promise.all(registrations.map((registration) => registration.unregister())))
      .catch(() => {});
    return;
  }
  if (desktop) return;
  Promise.resolve()
    .then(() => workers.register('/service-worker.js'))
    .catch((error) => console.warn('Service worker', error));
}

// A hidden page draws no frames; the cap keeps a page whose frames stall
// from waiting for one.
const FRAME_WAIT_CAP_MS = 100;

/** Resolves once the frame being made now has been drawn. */
export function frameDrawn(window, document) {
  if (document.visibilityState === 'hidden' || typeof window.requestAnimationFrame !== 'function') return Promise.resolve();
  return new Promise((resolve) => {
    const cap = window.setTimeout(resolve, FRAME_WAIT_CAP_MS);
    window.requestAnimationFrame(() => {
      window.clearTimeout(cap);
      window.setTimeout(resolve, 0);
    });
  });
}

// Work that start-up starts and leaves running; a failure is reported by
// `onError` and never fails the start-up.
function detached(work, onError) {
  return Promise.resolve().then(work).catch((error) => {
    try {
      onError(error);
    } catch {
      // The report itself failed; the start-up goes on.
    }
  });
}

/**
 * Builds `startClient`. The components that later parts provide are reached
 * only through these hooks:
 * - `store`: the client store (`getMeta`, `setMeta`).
 * - `notesLoader`: `readFirstScreen(limit)`, which reads the first listed
 *   notes, `takeFirstScreen(read)`, which makes them `state.notes`, and
 *   `loadRest()`, which adds the others in the background.
 * - `views`: `listedNotes`, `renderFirstScreen`, `renderEditor`.
 * - `feedback`: `setSyncStatus`, `showToast`.
 * - `sync`: `scheduleSync`.
 * - `settings`: `openSettings`, `isSecureSyncUrl`, `finishPendingSyncReset`.
 * - `components`: `utilityDialog.initialize`, `markdownVault.initialize`,
 *   `markdownOpenHandler.start`, `recordingShortcutBridge.start`,
 *   `pairingDialog.open(role, link)` and `.errorText(error)`,
 *   `updateController.setAutomaticUpdates`, `.getState`, `.start`,
 *   `updater.ackReady`, `updateView.render`, `refreshDefaultAppStatus`.
 * - `shellInput`: the desktop shell's record of input from the document's
 *   start (`lastAt()`), or null.
 */
export function createStartClient({
  state, store, notesLoader, clock, platform, document, window, console = globalThis.console,
  views, feedback, sync, settings, components, pairingLink, shellInput = null,
  randomUUID = () => globalThis.crypto.randomUUID(),
}) {
  const isOnline = () => window.navigator.onLine !== false;
  const logError = (label) => (error) => console.error(label, error);

  function renderUpdateDisplay() {
    components.updateView.render(components.updateController.getState());
  }

  return async function startClient() {
    const untouchedAt = state.lastInteractionAt;
    // The first read opens the store: in the desktop build that loads the
    // database and runs its migrations. The device id, a sync reset that an
    // interrupted settings save left marked, and the first screen's notes
    // are asked for together; the reset is finished before the notes are
    // taken in (and before any sync can start), and when it ran the notes
    // are read again, as it changed them.
    const limit = state.listRenderLimit;
    const deviceRead = store.getMeta('deviceId');
    const resetRun = Promise.resolve().then(() => settings.finishPendingSyncReset());
    const firstRead = Promise.resolve().then(() => notesLoader.readFirstScreen(limit));
    // Whichever fails first fails the start-up; the others are then dropped.
    for (const pending of [deviceRead, resetRun, firstRead]) pending.catch(() => {});

    let deviceId = await deviceRead;
    if (typeof deviceId !== 'string' || deviceId === '') {
      deviceId = randomUUID();
      await store.setMeta('deviceId', deviceId);
    }
    setDeviceId(state, deviceId);

    const resetRan = await resetRun;
    // The first screen's notes now; the rest once the client is ready.
    notesLoader.takeFirstScreen(resetRan === true ? await notesLoader.readFirstScreen(limit) : await firstRead);

    const transferStart = detached(
      () => components.utilityDialog.initialize(),
      () => feedback.showToast(STARTUP_TEXTS.transferUnavailable),
    );

    // A note begun while the page started stays open.
    if (!state.notes.some((note) => note.id === state.activeId)) selectNote(state, views.listedNotes()[0]?.id ?? null);
    views.renderFirstScreen();
    views.renderEditor();
    if (isOnline()) feedback.setSyncStatus('local', STARTUP_TEXTS.checking);
    else feedback.setSyncStatus('offline', STARTUP_TEXTS.offline);

    // The rest starts once the frame showing the first screen is drawn: its
    // work would otherwise hold that frame back.
    await frameDrawn(window, document);

    // In the background: on a first start its pass writes every note.
    detached(
      () => components.markdownVault.initialize().then(() => setMarkdownInitialized(state)),
      () => {
        setMarkdownPhase(state, 'error');
        const status = document.getElementById('markdown-vault-status');
        if (status) status.textContent = STARTUP_TEXTS.markdownUnavailable;
      },
    );

    startServiceWorker({
      desktop: platform.desktopBuild, location: window.location, navigator: window.navigator, console,
    });

    const stored = await store.getMeta('serverUrl', '');
    const serverUrl = typeof stored === 'string' ? stored : '';
    setCloudReady(state, settings.isSecureSyncUrl(serverUrl));
    if (platform.desktopBuild && serverUrl === '') {
      feedback.setSyncStatus('error', STARTUP_TEXTS.needsServer);
      clock.setTimeout(() => {
        // Someone already typing or clicking keeps the focus; the sync
        // status line says that no server is set up. Input counts from the
        // document's start: a click while the page still loaded is one.
        if (state.lastInteractionAt !== untouchedAt || (shellInput?.lastAt?.() ?? 0) > 0) return;
        detached(() => settings.openSettings(), logError('Settings'));
      }, SETTINGS_DELAY_MS);
    } else if (isOnline()) {
      sync.scheduleSync(FIRST_SYNC_DELAY_MS);
    }

    await transferStart;

    const automaticUpdates = await store.getMeta('automaticUpdates', true);
    components.updateController.setAutomaticUpdates(automaticUpdates !== false);

    state.ready = true;

    detached(() => notesLoader.loadRest(), logError('Notes load'));

    Promise.resolve()
      .then(() => components.updater.ackReady())
      .then((answer) => {
        if (answer && typeof answer === 'object' && answer.launchReceipt) setUpdateReceipt(state, answer.launchReceipt);
        renderUpdateDisplay();
      }, () => {
        state.updateReceiptError = true;
        renderUpdateDisplay();
      })
      .catch(logError('Update display'));

    detached(() => components.markdownOpenHandler.start(), logError('Markdown open handler'));
    detached(() => components.refreshDefaultAppStatus(), logError('Default app status'));
    detached(() => components.recordingShortcutBridge.start(), logError('Recording shortcuts'));

    const link = pairingLink?.take() ?? null;
    if (link !== null) {
      detached(
        () => components.pairingDialog.open('receiver', link),
        (error) => feedback.showToast(components.pairingDialog.errorText(error)),
      );
    }

    detached(() => {
      renderUpdateDisplay();
      return components.updateController.start();
    }, logError('Update controller'));
  };
}

/**
 * The one handling of a failed start: the page is blocked for good, the
 * editor made inert, and only the diagnostic code goes to the console.
 */
export function createStartupFailureHandler({
  state, guard, clock, feedback, updateEditorAvailability, console = globalThis.console,
}) {
  let handled = null;
  return function handleStartupFailure(error) {
    if (handled !== null) return handled;
    state.startupFailed = true;
    state.ready = false;
    setCloudReady(state, false);
    clearSaveTimer(state, clock);
    clearSyncTimer(state, clock);
    // The screen must come up even if the page around it is half built.
    try {
      feedback.setSyncStatus('error', STARTUP_TEXTS.failed);
      updateEditorAvailability();
    } catch {
      // Nothing to add: the failure screen below covers the page.
    }
    handled = guard.fail(error);
    console.error(handled.code);
    return handled;
  };
}
