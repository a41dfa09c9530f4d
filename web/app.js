// The wiring of the main window's page. `createApp` builds it synchronously,
// in a fixed order: pairing link, download links, element map and state,
// start-up guard, scheduler and sync driver, feature components, phone views,
// controls and page listeners; `start()` then runs the start-up. Components
// know nothing of each other and meet only through the hooks given here.
//
// Everything the page depends on comes in as a parameter, so the entry
// module passes the real globals and the jsdom test pages their own.

import { getDisplayImage, releaseDisplayImages } from './notes/attachments.js';
import { syncMissingImages, uploadReferencedAttachments } from './notes/image-exchange.js';
import { AttachmentGallery, ImageSaver } from './notes/image-gallery.js';
import { generateVaultKey } from './notes/note-crypto.js';
import { createNoteEditor } from './notes/note-editor.js';
import { NoteExporter, retryExportCleanup, updateExportCleanupCard } from './notes/note-export.js';
import { createNoteList } from './notes/note-list.js';
import {
  createNoteActions, createNoteCapabilities, createShareSheet, NoteContextMenu, noteActionErrorText,
} from './notes/note-menu.js';
import { createNoteLoader } from './notes/note-loader.js';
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
import { createConfirmDialog } from './shell/confirm-dialog.js';
import { createElementMap } from './shell/element-map.js';
import { createFeedback } from './shell/feedback.js';
import { createNavigation, PHONE_QUERY } from './shell/navigation.js';
import {
  applyDownloadLinks, capturePairingLink, createStartClient, createStartupFailureHandler, StartupGuard,
} from './shell/startup.js';
import { createUiState, DEFAULT_SERVER_URL } from './shell/ui-state.js';
import { createUpdateSafety } from './shell/update-safety.js';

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

/**
 * - `window`, `document`: the page's.
 * - `store`: the client store module (`client-store.js`).
 * - `clock`: `now`, `setTimeout`, `clearTimeout`, `setInterval`, `requestAnimationFrame`.
 * - `invoke(command, args)`: the desktop shell's command call.
 * - `platform`: the build and platform tests (`detectPlatform`).
 * - `confirmDialog`: the page's one confirm dialog; one on `document` by default.
 * - `components`: stand-ins for components still to come (`utilityDialog`,
 *   `markdownVault`, `markdownOpenHandler`, `recordingShortcutBridge`,
 *   `updateController`, `updater`, `updateView`, `refreshDefaultAppStatus`)
 *   and the `pairingDialog` (`open`, `isOpen`, `errorText`); each one not
 *   given is the page's own.
 * - `console`: where failures are logged.
 *
 * Returns the page's parts. Hooks reach the returned objects (`feedback`,
 * `settingsOverlay`, `trash`, `gallery`, `displayImages`, `driver`,
 * `noteActions`) on every call, so a test page can record what they are asked.
 */
export function createApp({
  window,
  document,
  store,
  clock,
  invoke,
  platform,
  confirmDialog = createConfirmDialog({ document, window }),
  components = {},
  console = globalThis.console,
}) {
  document.documentElement.dataset.build = platform.desktopBuild ? 'desktop' : 'browser';

  const pairingLink = capturePairingLink(window);
  applyDownloadLinks(document, platform.desktopBuild);

  const elements = createElementMap(document);
  const state = createUiState({ now: clock.now() });

  // Its listeners must be the first on the document.
  const startupGuard = new StartupGuard({ document, desktop: platform.desktopBuild });

  const syncScheduler = new SyncScheduler({ clock });
  // Mutable on purpose: the sync pass reads `beforeSendOperations` from this
  // very object, and the image upload needs the same adapter.
  const storeAdapter = { ...store, fetch: (...args) => window.fetch(...args) };
  storeAdapter.beforeSendOperations = (operations) => uploadReferencedAttachments(storeAdapter, operations);
  const phoneQuery = window.matchMedia(PHONE_QUERY);
  const isOnline = () => window.navigator.onLine !== false;
  const isDialogOpen = (element) => element?.open === true;
  // The shell's command call with the arguments wrapped as `request`.
  const nativeCall = (command, request) => invoke(command, { request });
  const readSyncConfig = () => readStoredConfiguration(store);

  const feedback = createFeedback({ state, elements, clock, isOnline });
  const showToast = (text) => feedback.showToast(text);
  const setSyncStatus = (kind, text) => feedback.setSyncStatus(kind, text);
  const reportLocalSaveFailure = () => syncDriver.reportLocalSaveFailure();

  // --- note views ----------------------------------------------------------------

  const list = createNoteList({
    state,
    elements,
    document,
    window,
    clock,
    scheduler: syncScheduler,
    store,
    isMac: platform.applePlatform,
    hooks: {
      queueLocalSave: (note) => syncDriver.queueLocalSave(note),
      waitForLocalSaves: () => syncDriver.waitForLocalSaves(),
      scheduleSync: (delay) => syncDriver.scheduleSync(delay),
      reportLocalSaveFailure,
      showSavedStatus: (text) => feedback.showSavedStatus(text),
      showToast,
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
      unloadedCount: () => notesLoader.unloadedCount(),
    },
  });

  const notesLoader = createNoteLoader({
    state,
    store,
    clock,
    hooks: {
      inSaveQueue: (task) => syncDriver.inSaveQueue(task),
      renderNoteList: () => list.renderNoteList(),
      console,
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
      scheduleActiveNoteSave: () => syncDriver.scheduleActiveNoteSave(),
      queueLocalSave: (note) => syncDriver.queueLocalSave(note),
      waitForLocalSaves: () => syncDriver.waitForLocalSaves(),
      scheduleSync: (delay) => syncDriver.scheduleSync(delay),
      reportLocalSaveFailure,
      showSavedStatus: (text) => feedback.showSavedStatus(text),
      showToast,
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
    native: platform.desktopBuild,
    nativeCall,
    navigator: window.navigator,
    document,
    urlApi: window.URL,
    defer: (callback, ms) => clock.setTimeout(callback, ms),
  });
  // The page's cache of decrypted images.
  const displayImages = {
    get: (id) => getDisplayImage(store, id),
    release: () => releaseDisplayImages(),
  };
  const attachmentGallery = AttachmentGallery({
    section: elements.attachmentSection,
    dialog: elements.imageViewer,
    getImage: (id) => displayImages.get(id),
    saveImage: (descriptor, options) => imageSaver.save(descriptor, options),
    cleanupImageSaves: () => imageSaver.cleanup(),
    hasPendingImageCleanup: () => imageSaver.hasPendingCleanup(),
  });
  const utilityDialog = components.utilityDialog ?? {
    initialize: async () => {},
    isOpen: () => isDialogOpen(document.getElementById('utility-dialog')),
    configurationChanged: async () => {},
  };
  const markdownVault = components.markdownVault ?? {
    initialize: async () => {},
    refresh() {},
    getConfig: () => ({ supported: false, enabled: false, directory: '' }),
    getRevealState: () => ({ supported: false, enabled: false }),
    revealNote: async () => {},
    errorText: (error) => noteActionErrorText(error),
  };
  const markdownOpenHandler = components.markdownOpenHandler ?? {
    start() {},
  };
  const noteExporter = NoteExporter({
    native: platform.desktopBuild,
    invoke: nativeCall,
    document,
    urlApi: window.URL,
    defer: (callback, ms) => clock.setTimeout(callback, ms),
  });
  const pairingDialog = components.pairingDialog ?? devicePairing();
  const recordingShortcutBridge = components.recordingShortcutBridge ?? {
    start() {},
    stop() {},
  };
  window.addEventListener('pagehide', () => recordingShortcutBridge.stop());

  function devicePairing() {
    const dialog = DevicePairingDialog({
      getConfig: readSyncConfig,
      importConfig: importPairingConfig,
      onConnected: pairingConnected,
      canOperate: () => !state.startupFailed && !state.updateLocked && state.configurationSaves === 0,
      nativeAndroid: platform.androidShell,
      document,
      clock,
    });
    return {
      open: (role, link) => dialog.open(role, link),
      isOpen: () => dialog.isOpen(),
      errorText: pairingErrorText,
    };
  }

  const exportCleanupCard = document.getElementById('note-export-cleanup');
  const updateExportCleanup = () => updateExportCleanupCard(exportCleanupCard, noteExporter);

  const noteActions = createNoteActions({
    state,
    exporter: noteExporter,
    hooks: {
      showNote: (id, pushHistory) => editor.showNote(id, pushHistory),
      togglePin: (id) => list.togglePin(id),
      toggleTrash: (id) => list.toggleTrash(id),
      purgeSelectedNotes: (ids) => trash.purgeSelectedNotes(ids),
      openSettings: () => settingsOverlay.openSettings(),
      revealNote: (id) => markdownVault.revealNote(id),
      markdownErrorText: (error) => markdownVault.errorText(error),
      waitForLocalSaves: () => syncDriver.waitForLocalSaves(),
      writeClipboardText: (text) => window.navigator.clipboard.writeText(text),
      showToast,
      updateExportCleanupCard: updateExportCleanup,
    },
  });
  const noteMenu = NoteContextMenu({
    list: elements.notesList,
    getNote: (id) => state.notes.find((note) => note.id === id) ?? null,
    getCapabilities: createNoteCapabilities({
      state,
      exporter: noteExporter,
      isOnline,
      getRevealState: (id) => markdownVault.getRevealState(id),
    }),
    onAction: (action, id) => noteActions.handleNoteAction(action, id),
    onError: (error) => showToast(noteActionErrorText(error)),
    document,
    window,
  });
  const shareSheet = createShareSheet({
    state,
    document,
    exporter: noteExporter,
    hooks: {
      activeNote: () => list.activeNote(),
      handleNoteAction: (action, id) => noteActions.handleNoteAction(action, id),
      showToast,
    },
  });

  elements.autoUpdateRow.hidden = !platform.macDesktopUpdates;
  const updateController = components.updateController ?? {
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
  const updater = components.updater ?? {
    // Without a native updater the launch receipt answers nothing.
    ackReady: async () => null,
  };
  const updateView = components.updateView ?? {
    render(controllerState) {
      updateSafety.applyMaintenance(Boolean(controllerState?.maintenanceRequested));
    },
  };
  const refreshDefaultAppStatus = components.refreshDefaultAppStatus ?? (async () => {});
  const isUpdateCountdown = () => updateController.phase === 'countdown';

  // --- settings overlay ------------------------------------------------------------

  const settingsForm = createSettingsForm({ document });

  function isSettingsShown() {
    return elements.settingsOverlay?.hidden === false;
  }

  function isDisplayed(element) {
    return element.getClientRects().length > 0;
  }

  function setVaultKeyShown(shown) {
    elements.vaultKey.type = shown ? 'text' : 'password';
    elements.revealVaultKey.textContent = shown ? SETTINGS_TEXTS.hide : SETTINGS_TEXTS.show;
  }

  // --- pairing hooks ---------------------------------------------------------------------

  async function importPairingConfig(config, sessionId) {
    if (state.startupFailed || state.updateLocked) return false;
    state.configurationSaves += 1;
    try {
      trash.resetPurgeCapability();
      await syncDriver.waitForLocalSaves();
      return await store.importPairingConfig(config, sessionId);
    } finally {
      state.configurationSaves = Math.max(0, state.configurationSaves - 1);
    }
  }

  async function pairingConnected(config) {
    state.cloudReady = true;
    syncScheduler.resume();
    settingsForm.fill(config);
    state.settingsDraftDirty = false;
    document.getElementById('device-connection-state').textContent = SETTINGS_TEXTS.pairedNow;
    document.getElementById('pair-add-device').disabled = false;
    document.getElementById('pair-connect-device').disabled = true;
    try {
      await utilityDialog.configurationChanged();
    } catch {
      showToast(SETTINGS_TEXTS.transferLater);
    } finally {
      syncDriver.scheduleSync(PAIRED_SYNC_DELAY_MS);
    }
  }

  async function openSettings() {
    if (state.startupFailed) return;
    noteMenu.close();
    if (state.settingsOpening || isSettingsShown()) return;
    state.settingsOpening = true;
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
      state.settingsReturnFocus = focused;
      state.settingsDraftDirty = false;
      elements.settingsOverlay.hidden = false;
      elements.appShell.setAttribute('inert', '');
      elements.serverUrl.focus({ preventScroll: true });
    } finally {
      state.settingsOpening = false;
    }
  }

  function closeSettingsOverlay() {
    if (!isSettingsShown()) return;
    elements.settingsOverlay.hidden = true;
    settingsForm.showError('');
    elements.appShell.removeAttribute('inert');
    const back = state.settingsReturnFocus;
    state.settingsReturnFocus = null;
    const usable = back && back.isConnected && !back.disabled && isDisplayed(back);
    (usable ? back : elements.settingsButton)?.focus({ preventScroll: true });
  }

  function trapSettingsFocus(event) {
    // WebKitGTK reports Shift+Tab (ISO_Left_Tab) with the key "Unidentified";
    // its code is still "Tab".
    if (event.key !== 'Tab' && event.code !== 'Tab') return;
    const overlay = elements.settingsOverlay;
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

  const settingsOverlay = {
    openSettings, closeSettingsOverlay, isSettingsShown, trapSettingsFocus,
  };

  async function copyVaultKey() {
    const key = elements.vaultKey.value.trim();
    if (key === '') return;
    try {
      await window.navigator.clipboard.writeText(key);
      showToast(SETTINGS_TEXTS.keyCopied);
    } catch {
      setVaultKeyShown(true);
      elements.vaultKey.focus({ preventScroll: true });
      elements.vaultKey.select();
      showToast(SETTINGS_TEXTS.keySelected);
    }
  }

  function installSettingsControls() {
    const overlay = elements.settingsOverlay;
    elements.closeSettings?.addEventListener('click', closeSettingsOverlay);
    elements.cancelSettings?.addEventListener('click', closeSettingsOverlay);
    overlay?.addEventListener('click', (event) => {
      if (event.target === overlay) closeSettingsOverlay();
    });
    for (const field of [elements.serverUrl, elements.serverToken, elements.vaultKey]) {
      field?.addEventListener('input', () => {
        state.settingsDraftDirty = true;
      });
    }
    elements.revealVaultKey?.addEventListener('click', () => {
      setVaultKeyShown(elements.vaultKey.type === 'password');
    });
    elements.generateVaultKey?.addEventListener('click', () => {
      state.settingsDraftDirty = true;
      elements.vaultKey.value = generateVaultKey();
      setVaultKeyShown(true);
      showToast(SETTINGS_TEXTS.keyGenerated);
    });
    elements.copyVaultKey?.addEventListener('click', () => {
      copyVaultKey().catch((error) => console.error('Vault key', error));
    });
    elements.saveSettings?.addEventListener('click', () => {
      syncSettings.saveSyncSettings().catch((error) => console.error('Settings', error));
    });
    const retry = document.getElementById('retry-note-export-cleanup');
    retry?.addEventListener('click', () => {
      retryExportCleanup({
        state, exporter: noteExporter, button: retry, showToast, updateCard: updateExportCleanup,
      }).catch((error) => console.error('Export cleanup', error));
    });
  }

  // --- sync driver -------------------------------------------------------------------

  // The pass's note commits take turns with the local saves, so no commit
  // lands between a save's read of the stored note and its write.
  storeAdapter.commitNoteSync = (request) => syncDriver.inSaveQueue(() => store.commitNoteSync(request));
  const syncDriver = createSyncDriver({
    state,
    store,
    scheduler: syncScheduler,
    syncOnce: createSyncOnce(storeAdapter, { clock }),
    clock,
    ui: {
      setSyncStatus,
      showSavedStatus: (text) => feedback.showSavedStatus(text),
      showToast,
      renderNoteList: () => list.renderNoteList(),
      renderEditor: (options) => editor.renderEditor(options),
      openSettings: () => {
        settingsOverlay.openSettings().catch((error) => console.error('Settings', error));
      },
      refreshPurgeCapability: (options) => trash.refreshPurgeCapability(options),
      refreshGallery: () => editor.refreshGallery(),
      syncMissingImages: (options) => syncMissingImages(store, options),
      markdownScheduleNote: () => {},
      markdownScheduleFull: () => {},
      isOnline,
      isVisible: () => document.visibilityState !== 'hidden',
      isSettingsOpen: () => settingsOverlay.isSettingsShown(),
      isImageViewerOpen: () => isDialogOpen(elements.imageViewer),
      isNativeMarkdownEnabled: () => {
        const config = markdownVault.getConfig();
        return Boolean(config.supported && config.enabled);
      },
      isUpdateCountdown,
      // While start-up still reads notes in, a write-back reads them all.
      memoryHoldsAllNotes: () => !notesLoader.loading,
      console,
    },
  });

  // The native shell awaits this when the window is closed (for up to 3 s):
  // a debounced save still pending is written now.
  window.__orvaneBeforeQuit = async () => {
    await syncDriver.waitForLocalSaves();
  };

  const trash = createTrashActions({
    state,
    store,
    fetch: (...args) => window.fetch(...args),
    driver: syncDriver,
    confirm: confirmDialog,
    clock,
    ui: {
      showToast,
      setTrashMessage: (text) => {
        elements.trashMessage.textContent = text;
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
    state,
    store,
    driver: syncDriver,
    form: settingsForm,
    desktop: platform.desktopBuild,
    hooks: {
      isPairingOpen: () => pairingDialog.isOpen(),
      resetPurgeCapability: () => trash.resetPurgeCapability(),
      refreshPurgeCapability: (options) => trash.refreshPurgeCapability(options),
      closeSettingsOverlay: () => settingsOverlay.closeSettingsOverlay(),
      configurationChanged: () => utilityDialog.configurationChanged(),
    },
  });

  const updateSafety = createUpdateSafety({
    state,
    elements,
    document,
    clock,
    hooks: {
      waitForLocalSaves: () => syncDriver.waitForLocalSaves(),
      scheduleSync: (delay) => syncDriver.scheduleSync(delay),
      isSettingsShown: () => settingsOverlay.isSettingsShown(),
      isPairingOpen: () => pairingDialog.isOpen(),
      isGallerySaving: () => attachmentGallery.isSaving(),
      isExporterBusy: () => noteExporter.isBusy(),
      hasExportCleanup: () => noteExporter.hasPendingCleanup(),
      isConfirmOpen: () => confirmDialog.isOpen(),
      updatePhase: () => updateController.phase,
    },
  });

  // --- phone views, controls, listeners and timers -------------------------------------

  const navigation = createNavigation({
    state,
    elements,
    document,
    window,
    clock,
    platform,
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
      setSyncStatus,
      showToast,
      openSettings: () => settingsOverlay.openSettings(),
      isSettingsShown: () => settingsOverlay.isSettingsShown(),
      closeSettingsOverlay: () => settingsOverlay.closeSettingsOverlay(),
      trapSettingsFocus: (event) => settingsOverlay.trapSettingsFocus(event),
      isModalOpen: () => confirmDialog.isOpen() || pairingDialog.isOpen() || utilityDialog.isOpen()
        || isDialogOpen(elements.imageViewer) || isDialogOpen(elements.shareDialog),
      isUpdateCountdown,
      checkForUpdate: () => updateController.check({ automatic: true }),
      markdownRefresh: () => markdownVault.refresh(),
      closeImageViewer: () => attachmentGallery.close(),
      releaseDisplayImages: () => displayImages.release(),
      openPairing: (role) => pairingDialog.open(role),
      pairingErrorText: (error) => pairingDialog.errorText(error),
      storeAutomaticUpdates: (enabled) => store.setMeta('automaticUpdates', enabled),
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
    root: elements.settingsOverlay,
    getConfig: readSyncConfig,
    readDraft: () => settingsForm.read(),
    confirm: (question) => confirmDialog.confirmAction({ message: question }),
  });
  navigation.installPageListeners();

  // --- start-up -------------------------------------------------------------------------

  const startClient = createStartClient({
    state,
    store,
    notesLoader,
    clock,
    platform,
    document,
    window,
    console,
    views: {
      listedNotes: () => list.listedNotes(),
      renderNoteList: () => list.renderNoteList(),
      renderEditor: (options) => editor.renderEditor(options),
    },
    feedback,
    sync: syncDriver,
    settings: {
      openSettings: () => settingsOverlay.openSettings(),
      isSecureSyncUrl,
      finishPendingSyncReset: () => finishPendingSyncReset({ store, state }),
    },
    components: {
      utilityDialog,
      markdownVault,
      markdownOpenHandler,
      recordingShortcutBridge,
      pairingDialog: {
        open: (role, link) => pairingDialog.open(role, link),
        errorText: (error) => pairingDialog.errorText(error),
      },
      updateController,
      updater,
      updateView,
      refreshDefaultAppStatus,
    },
    pairingLink,
  });

  const handleStartupFailure = createStartupFailureHandler({
    state,
    guard: startupGuard,
    clock,
    feedback,
    updateEditorAvailability: () => navigation.updateEditorAvailability(),
    console,
  });

  return {
    state,
    elements,
    startupGuard,
    scheduler: syncScheduler,
    feedback,
    driver: syncDriver,
    list,
    notesLoader,
    editor,
    noteMenu,
    shareSheet,
    noteActions,
    exporter: noteExporter,
    trash,
    gallery: attachmentGallery,
    displayImages,
    settingsOverlay,
    navigation,
    // Resolves once start-up has ended either way: null, or the failure's record.
    start() {
      return startClient().then(() => null, handleStartupFailure);
    },
  };
}
