// Entry module of the web client (the app shell of the main window). At
// module load it wires the page synchronously, in a fixed order: pairing
// link, download links, element map and state, start-up guard, scheduler and
// sync driver, feature components, phone views, controls, page listeners and
// timers; last it calls `startClient`. Components know nothing of each other
// and meet only through the hooks given here.

import { getDisplayImage, releaseDisplayImages } from './notes/attachments.js';
import * as ClientStore from './notes/client-store.js';
import { syncMissingImages, uploadReferencedAttachments } from './notes/image-exchange.js';
import { AttachmentGallery, ImageSaver } from './notes/image-gallery.js';
import { generateVaultKey } from './notes/note-crypto.js';
import { createNoteEditor } from './notes/note-editor.js';
import { NoteExporter, retryExportCleanup, updateExportCleanupCard } from './notes/note-export.js';
import { createNoteList } from './notes/note-list.js';
import {
  createNoteActions, createNoteCapabilities, createShareSheet, NoteContextMenu, noteActionErrorText,
} from './notes/note-menu.js';
import { createTrashActions } from './notes/note-purge.js';
import { createSyncDriver } from './notes/save-queue.js';
import { createSettingsForm } from './notes/settings-view.js';
import { createSyncOnce } from './notes/sync-pass.js';
import {
  createSyncSettings, finishPendingSyncReset, isSecureSyncUrl, readStoredConfiguration,
} from './notes/sync-settings.js';
import { SyncScheduler } from './notes/sync-scheduler.js';
import { DevicePairingDialog } from './pairing/pairing-dialog.js';
import { pairingErrorText } from './pairing/pairing-protocol.js';
import { AiAccessPanel } from './shell/ai-access-card.js';
import { ConfirmDialog } from './shell/confirm-dialog.js';
import { createElementMap } from './shell/element-map.js';
import { createFeedback } from './shell/feedback.js';
import { invoke } from './shell/native/core.js';
import { createNavigation, PHONE_QUERY } from './shell/navigation.js';
import { Platform } from './shell/platform.js';
import {
  applyDownloadLinks, capturePairingLink, createStartClient, createStartupFailureHandler, StartupGuard,
} from './shell/startup.js';
import { createUiState, DEFAULT_SERVER_URL } from './shell/ui-state.js';
import { createUpdateSafety } from './shell/update-safety.js';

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
// Mutable on purpose: the sync pass reads `beforeSendOperations` from this
// very object, and the image upload needs the same adapter.
const storeAdapter = { ...ClientStore, fetch: (...args) => window.fetch(...args) };
storeAdapter.beforeSendOperations = (operations) => uploadReferencedAttachments(storeAdapter, operations);
const phoneQuery = window.matchMedia(PHONE_QUERY);
const isOnline = () => window.navigator.onLine !== false;
const isDialogOpen = (element) => element?.open === true;
// The shell's command call with the arguments wrapped as `request`.
const nativeCall = (command, request) => invoke(command, { request });
const readSyncConfig = () => readStoredConfiguration(ClientStore);

const feedback = createFeedback({ state: UiState, elements: ElementMap, clock: pageClock, isOnline });
const reportLocalSaveFailure = () => syncDriver.reportLocalSaveFailure();

// --- note views ----------------------------------------------------------------

const list = createNoteList({
  state: UiState,
  elements: ElementMap,
  document,
  window,
  clock: pageClock,
  scheduler: syncScheduler,
  store: ClientStore,
  isMac: Platform.applePlatform,
  hooks: {
    queueLocalSave: (note) => syncDriver.queueLocalSave(note),
    waitForLocalSaves: () => syncDriver.waitForLocalSaves(),
    scheduleSync: (delay) => syncDriver.scheduleSync(delay),
    reportLocalSaveFailure,
    showSavedStatus: (text) => feedback.showSavedStatus(text),
    showToast: feedback.showToast,
    showNote: (id, pushHistory) => editor.showNote(id, pushHistory),
    renderEditor: (options) => editor.renderEditor(options),
    updateEditorAvailability: () => navigation.updateEditorAvailability(),
    leaveEditorView: (options) => navigation.leaveEditorView(options),
    isPhone: () => navigation.isPhone(),
    isOnline,
    closeContextMenu: () => noteMenu.close(),
    refreshPurgeCapability: (options) => trash.refreshPurgeCapability(options),
    restoreSelectedNotes: () => trash.restoreSelectedNotes(),
    purgeSelectedNotes: (ids) => trash.purgeSelectedNotes(ids),
    randomUUID: () => crypto.randomUUID(),
  },
});

const editor = createNoteEditor({
  state: UiState,
  elements: ElementMap,
  document,
  clock: pageClock,
  store: ClientStore,
  hooks: {
    activeNote: () => list.activeNote(),
    markEdited: (note) => list.markEdited(note),
    renderNoteList: () => list.renderNoteList(),
    scheduleActiveNoteSave: () => syncDriver.scheduleActiveNoteSave(),
    queueLocalSave: (note) => syncDriver.queueLocalSave(note),
    waitForLocalSaves: () => syncDriver.waitForLocalSaves(),
    scheduleSync: (delay) => syncDriver.scheduleSync(delay),
    reportLocalSaveFailure,
    showSavedStatus: (text) => feedback.showSavedStatus(text),
    showToast: feedback.showToast,
    openEditorView: (id) => navigation.openEditorView(id),
    closeEditorView: (options) => navigation.closeEditorView(options),
    isPhone: () => navigation.isPhone(),
    refreshGallery: (note, pending) => attachmentGallery.refresh(note, pending),
    togglePin: (id) => list.togglePin(id),
    toggleTrash: (id) => list.toggleTrash(id),
    purgeSelectedNotes: (ids) => trash.purgeSelectedNotes(ids),
    openContextMenu: (id, anchor) => noteMenu.openForNote(id, { anchor }),
  },
});

// --- feature components --------------------------------------------------------
// Placeholders stand for components still to come; each stays idle and
// reports itself as having nothing to do, so the gates that read them stay open.

const imageSaver = ImageSaver({
  native: Platform.desktopBuild,
  nativeCall,
  navigator: window.navigator,
  document,
  urlApi: window.URL,
  defer: (callback, ms) => pageClock.setTimeout(callback, ms),
});
const attachmentGallery = AttachmentGallery({
  section: ElementMap.attachmentSection,
  dialog: ElementMap.imageViewer,
  getImage: (id) => getDisplayImage(ClientStore, id),
  saveImage: (descriptor, options) => imageSaver.save(descriptor, options),
  cleanupImageSaves: () => imageSaver.cleanup(),
  hasPendingImageCleanup: () => imageSaver.hasPendingCleanup(),
});
const utilityDialog = {
  initialize: async () => {},
  isOpen: () => isDialogOpen(document.getElementById('utility-dialog')),
  configurationChanged: async () => {},
};
const markdownVault = {
  initialize: async () => {},
  refresh() {},
  getConfig: () => ({ supported: false, enabled: false, directory: '' }),
  getRevealState: () => ({ supported: false, enabled: false }),
  revealNote: async () => {},
};
const markdownOpenHandler = {
  start() {},
};
const noteExporter = NoteExporter({
  native: Platform.desktopBuild,
  invoke: nativeCall,
  document,
  urlApi: window.URL,
  defer: (callback, ms) => pageClock.setTimeout(callback, ms),
});
const pairingDialog = DevicePairingDialog({
  getConfig: readSyncConfig,
  importConfig: importPairingConfig,
  onConnected: pairingConnected,
  canOperate: () => !UiState.startupFailed && !UiState.updateLocked && UiState.configurationSaves === 0,
  nativeAndroid: Platform.androidShell,
  document,
  clock: pageClock,
});
const recordingShortcutBridge = {
  start() {},
  stop() {},
};
window.addEventListener('pagehide', () => recordingShortcutBridge.stop());

const exportCleanupCard = document.getElementById('note-export-cleanup');
const updateExportCleanup = () => updateExportCleanupCard(exportCleanupCard, noteExporter);

const noteActions = createNoteActions({
  state: UiState,
  exporter: noteExporter,
  hooks: {
    showNote: (id, pushHistory) => editor.showNote(id, pushHistory),
    togglePin: (id) => list.togglePin(id),
    toggleTrash: (id) => list.toggleTrash(id),
    purgeSelectedNotes: (ids) => trash.purgeSelectedNotes(ids),
    openSettings: () => openSettings(),
    revealNote: (id) => markdownVault.revealNote(id),
    markdownErrorText: (error) => noteActionErrorText(error),
    waitForLocalSaves: () => syncDriver.waitForLocalSaves(),
    writeClipboardText: (text) => window.navigator.clipboard.writeText(text),
    showToast: feedback.showToast,
    updateExportCleanupCard: updateExportCleanup,
  },
});
const noteMenu = NoteContextMenu({
  list: ElementMap.notesList,
  getNote: (id) => UiState.notes.find((note) => note.id === id) ?? null,
  getCapabilities: createNoteCapabilities({
    state: UiState,
    exporter: noteExporter,
    isOnline,
    getRevealState: (id) => markdownVault.getRevealState(id),
  }),
  onAction: (action, id) => noteActions.handleNoteAction(action, id),
  onError: (error) => feedback.showToast(noteActionErrorText(error)),
  document,
  window,
});
const shareSheet = createShareSheet({
  state: UiState,
  document,
  exporter: noteExporter,
  hooks: {
    activeNote: () => list.activeNote(),
    handleNoteAction: (action, id) => noteActions.handleNoteAction(action, id),
    showToast: feedback.showToast,
  },
});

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
  // What the controller will be built with.
  getSafetyState: (options) => updateSafety.getSafetyState(options),
  prepareRestart: () => updateSafety.prepareRestart(),
  start() {},
  check() {},
  cancelPendingInstall() {},
};
const updater = {
  // Without a native updater the launch receipt answers nothing.
  ackReady: async () => null,
};
const updateView = {
  render(controllerState) {
    updateSafety.applyMaintenance(Boolean(controllerState?.maintenanceRequested));
  },
};
const isUpdateCountdown = () => updateController.phase === 'countdown';

// --- settings overlay ------------------------------------------------------------

const SETTINGS_TEXTS = Object.freeze({
  connected: '此设备已连接，不需要重新登录。可在这里授权你的另一台设备。',
  notConnected: '在已连接设备上生成连接码，在这里扫码或粘贴即可。',
  show: '显示',
  hide: '隐藏',
  keyGenerated: '已生成新的加密密钥；请妥善保存。 ',
  keyCopied: '加密密钥已复制。 ',
  keySelected: '请复制已经选中的加密密钥。 ',
  pairedNow: '此设备已连接，原笔记和密钥已安全接入。',
  transferLater: '设备已连接，文件中转状态稍后恢复；本机笔记不受影响。',
});
const PAIRED_SYNC_DELAY_MS = 180;
const SETTINGS_FOCUSABLE = 'button, input, textarea, select, a[href], [tabindex]';

const settingsForm = createSettingsForm({ document });

function isSettingsShown() {
  return ElementMap.settingsOverlay?.hidden === false;
}

function isDisplayed(element) {
  return element.getClientRects().length > 0;
}

function setVaultKeyShown(shown) {
  ElementMap.vaultKey.type = shown ? 'text' : 'password';
  ElementMap.revealVaultKey.textContent = shown ? SETTINGS_TEXTS.hide : SETTINGS_TEXTS.show;
}

// --- pairing hooks ---------------------------------------------------------------------

async function importPairingConfig(config, sessionId) {
  if (UiState.startupFailed || UiState.updateLocked) return false;
  UiState.configurationSaves += 1;
  try {
    trash.resetPurgeCapability();
    await syncDriver.waitForLocalSaves();
    return await ClientStore.importPairingConfig(config, sessionId);
  } finally {
    UiState.configurationSaves = Math.max(0, UiState.configurationSaves - 1);
  }
}

async function pairingConnected(config) {
  UiState.cloudReady = true;
  syncScheduler.resume();
  settingsForm.fill(config);
  UiState.settingsDraftDirty = false;
  document.getElementById('device-connection-state').textContent = SETTINGS_TEXTS.pairedNow;
  document.getElementById('pair-add-device').disabled = false;
  document.getElementById('pair-connect-device').disabled = true;
  try {
    await utilityDialog.configurationChanged();
  } catch {
    feedback.showToast(SETTINGS_TEXTS.transferLater);
  } finally {
    syncDriver.scheduleSync(PAIRED_SYNC_DELAY_MS);
  }
}

async function openSettings() {
  if (UiState.startupFailed) return;
  noteMenu.close();
  if (UiState.settingsOpening || isSettingsShown()) return;
  UiState.settingsOpening = true;
  const focused = document.activeElement;
  try {
    const stored = await readSyncConfig();
    settingsForm.showError('');
    // The default address and a new key are proposals; nothing is stored until saved.
    settingsForm.fill({
      serverUrl: stored.serverUrl || DEFAULT_SERVER_URL,
      serverToken: stored.serverToken,
      vaultKey: stored.vaultKey || generateVaultKey(),
    });
    setVaultKeyShown(false);
    const values = Object.values(stored);
    const connected = values.every((value) => value !== '');
    document.getElementById('device-connection-state').textContent = connected
      ? SETTINGS_TEXTS.connected : SETTINGS_TEXTS.notConnected;
    document.getElementById('pair-add-device').disabled = !connected;
    document.getElementById('pair-connect-device').disabled = values.some((value) => value !== '');
    updateExportCleanup();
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
  settingsForm.showError('');
  ElementMap.appShell.removeAttribute('inert');
  const back = UiState.settingsReturnFocus;
  UiState.settingsReturnFocus = null;
  const usable = back && back.isConnected && !back.disabled && isDisplayed(back);
  (usable ? back : ElementMap.settingsButton)?.focus({ preventScroll: true });
}

function trapSettingsFocus(event) {
  // WebKitGTK reports Shift+Tab (ISO_Left_Tab) with the key "Unidentified";
  // its code is still "Tab".
  if (event.key !== 'Tab' && event.code !== 'Tab') return;
  const overlay = ElementMap.settingsOverlay;
  const reachable = [...overlay.querySelectorAll(SETTINGS_FOCUSABLE)]
    .filter((element) => !element.disabled && element.tabIndex >= 0 && isDisplayed(element));
  if (reachable.length === 0) return;
  const first = reachable[0];
  const last = reachable[reachable.length - 1];
  const outside = !overlay.contains(document.activeElement);
  if (event.shiftKey && (outside || document.activeElement === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (outside || document.activeElement === last)) {
    event.preventDefault();
    first.focus();
  }
}

async function copyVaultKey() {
  const key = ElementMap.vaultKey.value.trim();
  if (key === '') return;
  try {
    await window.navigator.clipboard.writeText(key);
    feedback.showToast(SETTINGS_TEXTS.keyCopied);
  } catch {
    setVaultKeyShown(true);
    ElementMap.vaultKey.focus({ preventScroll: true });
    ElementMap.vaultKey.select();
    feedback.showToast(SETTINGS_TEXTS.keySelected);
  }
}

function installSettingsControls() {
  const overlay = ElementMap.settingsOverlay;
  ElementMap.closeSettings?.addEventListener('click', closeSettingsOverlay);
  ElementMap.cancelSettings?.addEventListener('click', closeSettingsOverlay);
  overlay?.addEventListener('click', (event) => {
    if (event.target === overlay) closeSettingsOverlay();
  });
  for (const field of [ElementMap.serverUrl, ElementMap.serverToken, ElementMap.vaultKey]) {
    field?.addEventListener('input', () => {
      UiState.settingsDraftDirty = true;
    });
  }
  ElementMap.revealVaultKey?.addEventListener('click', () => {
    setVaultKeyShown(ElementMap.vaultKey.type === 'password');
  });
  ElementMap.generateVaultKey?.addEventListener('click', () => {
    UiState.settingsDraftDirty = true;
    ElementMap.vaultKey.value = generateVaultKey();
    setVaultKeyShown(true);
    feedback.showToast(SETTINGS_TEXTS.keyGenerated);
  });
  ElementMap.copyVaultKey?.addEventListener('click', () => {
    copyVaultKey().catch((error) => console.error('Vault key', error));
  });
  ElementMap.saveSettings?.addEventListener('click', () => {
    syncSettings.saveSyncSettings().catch((error) => console.error('Settings', error));
  });
  const retry = document.getElementById('retry-note-export-cleanup');
  retry?.addEventListener('click', () => {
    retryExportCleanup({
      state: UiState, exporter: noteExporter, button: retry, showToast: feedback.showToast, updateCard: updateExportCleanup,
    }).catch((error) => console.error('Export cleanup', error));
  });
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
    renderNoteList: () => list.renderNoteList(),
    renderEditor: (options) => editor.renderEditor(options),
    openSettings: () => {
      openSettings().catch((error) => console.error('Settings', error));
    },
    refreshPurgeCapability: (options) => trash.refreshPurgeCapability(options),
    refreshGallery: () => editor.refreshGallery(),
    syncMissingImages: (options) => syncMissingImages(ClientStore, options),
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

// The native shell awaits this when the window is closed (for up to 3 s):
// a debounced save still pending is written now.
window.__orvaneBeforeQuit = async () => {
  await syncDriver.waitForLocalSaves();
};

const trash = createTrashActions({
  state: UiState,
  store: ClientStore,
  fetch: (...args) => window.fetch(...args),
  driver: syncDriver,
  confirm: ConfirmDialog,
  clock: pageClock,
  ui: {
    showToast: feedback.showToast,
    setTrashMessage: (text) => {
      ElementMap.trashMessage.textContent = text;
    },
    renderNoteList: () => list.renderNoteList(),
    renderEditor: (options) => editor.renderEditor(options),
    isOnline,
    listedNotes: () => list.listedNotes(),
    toggleTrash: (id, options) => list.toggleTrash(id, options),
    markdownScheduleFull: () => {},
  },
});

const syncSettings = createSyncSettings({
  state: UiState,
  store: ClientStore,
  driver: syncDriver,
  form: settingsForm,
  desktop: Platform.desktopBuild,
  hooks: {
    isPairingOpen: () => pairingDialog.isOpen(),
    resetPurgeCapability: () => trash.resetPurgeCapability(),
    refreshPurgeCapability: (options) => trash.refreshPurgeCapability(options),
    closeSettingsOverlay,
    configurationChanged: () => utilityDialog.configurationChanged(),
  },
});

const updateSafety = createUpdateSafety({
  state: UiState,
  elements: ElementMap,
  document,
  clock: pageClock,
  hooks: {
    waitForLocalSaves: () => syncDriver.waitForLocalSaves(),
    scheduleSync: (delay) => syncDriver.scheduleSync(delay),
    isSettingsShown,
    isPairingOpen: () => pairingDialog.isOpen(),
    isGallerySaving: () => attachmentGallery.isSaving(),
    isExporterBusy: () => noteExporter.isBusy(),
    hasExportCleanup: () => noteExporter.hasPendingCleanup(),
    updatePhase: () => updateController.phase,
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
    activeNote: () => list.activeNote(),
    renderNoteList: () => list.renderNoteList(),
    renderEditor: (options) => editor.renderEditor(options),
    createNote: () => list.createNote(),
    waitForLocalSaves: () => syncDriver.waitForLocalSaves(),
    reportLocalSaveFailure,
    wakeSync: (resetTransient) => syncDriver.wakeSync(resetTransient),
    scheduleSync: (delay) => syncDriver.scheduleSync(delay),
    requestSync: (options) => syncDriver.requestSync(options),
    autoSyncTick: () => syncDriver.autoSyncTick(),
    refreshPurgeCapability: (options) => trash.refreshPurgeCapability(options),
    resetPurgeCapability: () => trash.resetPurgeCapability(),
    setSyncStatus: feedback.setSyncStatus,
    showToast: feedback.showToast,
    openSettings,
    isSettingsShown,
    closeSettingsOverlay,
    trapSettingsFocus,
    isModalOpen: () => ConfirmDialog.isOpen() || pairingDialog.isOpen() || utilityDialog.isOpen()
      || isDialogOpen(ElementMap.imageViewer) || isDialogOpen(ElementMap.shareDialog),
    isUpdateCountdown,
    checkForUpdate: () => updateController.check({ automatic: true }),
    markdownRefresh: () => markdownVault.refresh(),
    closeImageViewer: () => attachmentGallery.close(),
    releaseDisplayImages,
    openPairing: (role) => pairingDialog.open(role),
    pairingErrorText,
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
list.install();
editor.install();
shareSheet.install();
installSettingsControls();
AiAccessPanel({
  root: ElementMap.settingsOverlay,
  getConfig: readSyncConfig,
  readDraft: () => settingsForm.read(),
  confirm: (question) => ConfirmDialog.confirmAction({ message: question }),
});
navigation.installPageListeners();

// --- start-up -------------------------------------------------------------------------

const startClient = createStartClient({
  state: UiState,
  store: ClientStore,
  clock: pageClock,
  platform: Platform,
  document,
  window,
  views: {
    listedNotes: () => list.listedNotes(),
    renderNoteList: () => list.renderNoteList(),
    renderEditor: (options) => editor.renderEditor(options),
  },
  feedback,
  sync: syncDriver,
  settings: {
    openSettings,
    isSecureSyncUrl,
    finishPendingSyncReset: () => finishPendingSyncReset({ store: ClientStore, state: UiState }),
  },
  components: {
    utilityDialog,
    markdownVault,
    markdownOpenHandler,
    recordingShortcutBridge,
    pairingDialog: { open: (role, link) => pairingDialog.open(role, link), errorText: pairingErrorText },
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
