// Entry module of the web client (the app shell of the main window). At
// module load it wires the page synchronously, in a fixed order: pairing
// link, download links, element map and state, start-up guard, scheduler and
// sync driver, feature components, phone views, controls, page listeners and
// timers; last it calls `startClient`. Components know nothing of each other
// and meet only through the hooks given here.

import * as ClientStore from './notes/client-store.js';
import { createNoteViews } from './notes/note-views.js';
import { createSyncDriver } from './notes/save-queue.js';
import { createSyncOnce } from './notes/sync-pass.js';
import { isSecureSyncUrl } from './notes/sync-settings.js';
import { SyncScheduler } from './notes/sync-scheduler.js';
import { ConfirmDialog } from './shell/confirm-dialog.js';
import { createElementMap } from './shell/element-map.js';
import { createFeedback } from './shell/feedback.js';
import { createNavigation, PHONE_QUERY } from './shell/navigation.js';
import { Platform } from './shell/platform.js';
import {
  applyDownloadLinks, capturePairingLink, createStartClient, createStartupFailureHandler, StartupGuard,
} from './shell/startup.js';
import { createUiState, DEFAULT_SERVER_URL } from './shell/ui-state.js';

document.documentElement.dataset.build = Platform.desktopBuild ? 'desktop' : 'browser';

// The one clock of the page's timers.
const pageClock = Object.freeze({
  now: () => Date.now(),
  setTimeout: (callback, ms) => window.setTimeout(callback, ms),
  clearTimeout: (handle) => window.clearTimeout(handle),
  setInterval: (callback, ms) => window.setInterval(callback, ms),
  requestAnimationFrame: (callback) => window.requestAnimationFrame(callback),
});

const pairingLink = capturePairingLink(window);
applyDownloadLinks(document, Platform.desktopBuild);

const ElementMap = createElementMap(document);
const UiState = createUiState({ now: pageClock.now() });

// Its listeners must be the first on the document.
const startupGuard = new StartupGuard({ document, desktop: Platform.desktopBuild });

const syncScheduler = new SyncScheduler({ clock: pageClock });
const storeAdapter = Object.freeze({ ...ClientStore, fetch: (...args) => window.fetch(...args) });
const phoneQuery = window.matchMedia(PHONE_QUERY);
const isOnline = () => window.navigator.onLine !== false;
const isDialogOpen = (element) => element?.open === true;

const feedback = createFeedback({ state: UiState, elements: ElementMap, clock: pageClock, isOnline });

const noteViews = createNoteViews({
  state: UiState,
  elements: ElementMap,
  document,
  clock: pageClock,
  scheduler: syncScheduler,
  hooks: {
    queueLocalSave: (note) => syncDriver.queueLocalSave(note),
    waitForLocalSaves: () => syncDriver.waitForLocalSaves(),
    scheduleSync: (delay) => syncDriver.scheduleSync(delay),
    showSavedStatus: (text) => feedback.showSavedStatus(text),
    updateEditorAvailability: () => navigation.updateEditorAvailability(),
    openEditorView: (noteId) => navigation.openEditorView(noteId),
    randomUUID: () => crypto.randomUUID(),
  },
});

// --- feature components --------------------------------------------------------
// Later parts replace these; until then each stays idle and reports itself
// as having nothing to do, so the gates that read them stay open.

const attachmentGallery = {
  close() {},
};
const utilityDialog = {
  initialize: async () => {},
  isOpen: () => isDialogOpen(document.getElementById('utility-dialog')),
};
const markdownVault = {
  initialize: async () => {},
  refresh() {},
  getConfig: () => ({ supported: false, enabled: false, directory: '' }),
};
const markdownOpenHandler = {
  start() {},
};
const pairingDialog = {
  open: async () => {},
  isOpen: () => false,
  errorText: () => '',
};
const recordingShortcutBridge = {
  start() {},
  stop() {},
};
window.addEventListener('pagehide', () => recordingShortcutBridge.stop());

ElementMap.autoUpdateRow.hidden = !Platform.macDesktopUpdates;
const updateController = {
  autoUpdate: true,
  phase: 'idle',
  setAutomaticUpdates(enabled) {
    this.autoUpdate = Boolean(enabled);
  },
  getState() {
    return { phase: this.phase, autoUpdate: this.autoUpdate };
  },
  start() {},
  check() {},
  cancelPendingInstall() {},
};
const updater = {
  // Without a native updater the launch receipt answers nothing.
  ackReady: async () => null,
};
const updateView = {
  render() {},
};
const isUpdateCountdown = () => updateController.phase === 'countdown';

// --- settings overlay ------------------------------------------------------------
// Shows and hides the overlay with the stored values until the settings form
// with its save and focus trap is wired here.

function isSettingsShown() {
  return ElementMap.settingsOverlay?.hidden === false;
}

async function openSettings() {
  if (UiState.startupFailed || UiState.settingsOpening || isSettingsShown()) return;
  UiState.settingsOpening = true;
  const focused = document.activeElement;
  try {
    const [serverUrl, serverToken, vaultKey] = await Promise.all(
      ['serverUrl', 'serverToken', 'vaultKey'].map((key) => ClientStore.getMeta(key, '')),
    );
    ElementMap.settingsError.textContent = '';
    ElementMap.serverUrl.value = serverUrl || DEFAULT_SERVER_URL;
    ElementMap.serverToken.value = serverToken || '';
    ElementMap.vaultKey.value = vaultKey || '';
    UiState.settingsReturnFocus = focused;
    UiState.settingsDraftDirty = false;
    ElementMap.settingsOverlay.hidden = false;
    ElementMap.appShell.setAttribute('inert', '');
    ElementMap.serverUrl.focus({ preventScroll: true });
  } finally {
    UiState.settingsOpening = false;
  }
}

function closeSettingsOverlay() {
  if (!isSettingsShown()) return;
  ElementMap.settingsOverlay.hidden = true;
  ElementMap.settingsError.textContent = '';
  ElementMap.appShell.removeAttribute('inert');
  const back = UiState.settingsReturnFocus;
  UiState.settingsReturnFocus = null;
  const target = back && back.isConnected && !back.disabled ? back : ElementMap.settingsButton;
  target?.focus({ preventScroll: true });
}

// --- sync driver -------------------------------------------------------------------

const syncDriver = createSyncDriver({
  state: UiState,
  store: ClientStore,
  scheduler: syncScheduler,
  syncOnce: createSyncOnce(storeAdapter, { clock: pageClock }),
  clock: pageClock,
  ui: {
    setSyncStatus: feedback.setSyncStatus,
    showSavedStatus: feedback.showSavedStatus,
    showToast: feedback.showToast,
    renderNoteList: () => noteViews.renderNoteList(),
    renderEditor: (options) => noteViews.renderEditor(options),
    openSettings: () => {
      openSettings().catch((error) => console.error('Settings', error));
    },
    markdownScheduleNote: () => {},
    markdownScheduleFull: () => {},
    isOnline,
    isVisible: () => document.visibilityState !== 'hidden',
    isSettingsOpen: isSettingsShown,
    isImageViewerOpen: () => isDialogOpen(ElementMap.imageViewer),
    isNativeMarkdownEnabled: () => {
      const config = markdownVault.getConfig();
      return Boolean(config.supported && config.enabled);
    },
    isUpdateCountdown,
  },
});

// --- phone views, controls, listeners and timers -------------------------------------

const navigation = createNavigation({
  state: UiState,
  elements: ElementMap,
  document,
  window,
  clock: pageClock,
  platform: Platform,
  phoneQuery,
  scheduler: syncScheduler,
  hooks: {
    activeNote: () => noteViews.activeNote(),
    renderNoteList: () => noteViews.renderNoteList(),
    renderEditor: (options) => noteViews.renderEditor(options),
    createNote: () => noteViews.createNote(),
    waitForLocalSaves: () => syncDriver.waitForLocalSaves(),
    reportLocalSaveFailure: () => syncDriver.reportLocalSaveFailure(),
    wakeSync: (resetTransient) => syncDriver.wakeSync(resetTransient),
    scheduleSync: (delay) => syncDriver.scheduleSync(delay),
    requestSync: (options) => syncDriver.requestSync(options),
    autoSyncTick: () => syncDriver.autoSyncTick(),
    refreshPurgeCapability: () => {},
    resetPurgeCapability: () => {},
    setSyncStatus: feedback.setSyncStatus,
    showToast: feedback.showToast,
    openSettings,
    isSettingsShown,
    closeSettingsOverlay,
    trapSettingsFocus: () => {},
    isModalOpen: () => ConfirmDialog.isOpen() || pairingDialog.isOpen() || utilityDialog.isOpen()
      || isDialogOpen(ElementMap.imageViewer) || isDialogOpen(ElementMap.shareDialog),
    isUpdateCountdown,
    checkForUpdate: () => updateController.check({ automatic: true }),
    markdownRefresh: () => markdownVault.refresh(),
    closeImageViewer: () => attachmentGallery.close(),
    releaseDisplayImages: () => {},
    openPairing: (role) => pairingDialog.open(role),
    pairingErrorText: (error) => pairingDialog.errorText(error),
    storeAutomaticUpdates: (enabled) => ClientStore.setMeta('automaticUpdates', enabled),
    setAutomaticUpdates: (enabled) => updateController.setAutomaticUpdates(enabled),
    automaticUpdatesSetting: () => updateController.autoUpdate,
    cancelPendingInstall: () => updateController.cancelPendingInstall(),
    console,
  },
});

navigation.applyShortcutLabels();
navigation.installPhoneViews();
navigation.installControls();
ElementMap.closeSettings?.addEventListener('click', closeSettingsOverlay);
ElementMap.cancelSettings?.addEventListener('click', closeSettingsOverlay);
navigation.installPageListeners();

// --- start-up -------------------------------------------------------------------------

const startClient = createStartClient({
  state: UiState,
  store: ClientStore,
  clock: pageClock,
  platform: Platform,
  document,
  window,
  views: noteViews,
  feedback,
  sync: syncDriver,
  settings: { openSettings, isSecureSyncUrl },
  components: {
    utilityDialog,
    markdownVault,
    markdownOpenHandler,
    recordingShortcutBridge,
    pairingDialog,
    updateController,
    updater,
    updateView,
    refreshDefaultAppStatus: async () => {},
  },
  pairingLink,
});

const handleStartupFailure = createStartupFailureHandler({
  state: UiState,
  guard: startupGuard,
  clock: pageClock,
  feedback,
  updateEditorAvailability: () => navigation.updateEditorAvailability(),
});

startClient().catch(handleStartupFailure);
