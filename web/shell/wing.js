// The shell wing: the page's frame around the features. Phone views,
// controls and page listeners (navigation), the update safety checks, and
// the start-up with its one failure handling. It is joined last: its hooks
// reach the features' parts through `page.app`, under the names below, and
// its page listeners go in after every other part's.

import { createNavigation, PHONE_QUERY } from './navigation.js';
import { createStartClient, createStartupFailureHandler } from './startup.js';
import { createUpdateSafety } from './update-safety.js';

/**
 * Provides `navigation`, `updateSafety` and `start()` (resolves once
 * start-up has ended either way: null, or the failure's record).
 * Reaches the views (`list`, `editor`), `driver`, `scheduler`, `trash`,
 * `gallery`, `displayImages`, `exporter`, `settingsOverlay`, `syncConfig`,
 * `pairingDialog`, `markdownVault`, `markdownOpenHandler`,
 * `refreshDefaultAppStatus`, the update wing's `updateController`, `updater`
 * and `updateView`, the transfers wing's `utilityDialog`, and the
 * recording wing's `recordingShortcutBridge`.
 */
export function shellWing(page) {
  const {
    window, document, store, clock, platform, console, app, state, elements, feedback,
    startupGuard, pairingLink, isDialogOpen, confirmDialog,
  } = page;
  const activeNote = () => app.list.activeNote();
  const renderNoteList = () => app.list.renderNoteList();
  const renderEditor = (options) => app.editor.renderEditor(options);
  const waitForLocalSaves = () => app.driver.waitForLocalSaves();
  const scheduleSync = (delay) => app.driver.scheduleSync(delay);
  const openSettings = () => app.settingsOverlay.openSettings();
  const isSettingsShown = () => app.settingsOverlay.isSettingsShown();
  const isUpdateCountdown = () => app.updateController.phase === 'countdown';

  const updateSafety = createUpdateSafety({
    state,
    elements,
    document,
    clock,
    hooks: {
      waitForLocalSaves,
      scheduleSync,
      isSettingsShown,
      isPairingOpen: () => app.pairingDialog.isOpen(),
      isGallerySaving: () => app.gallery.isSaving(),
      isExporterBusy: () => app.exporter.isBusy(),
      hasExportCleanup: () => app.exporter.hasPendingCleanup(),
      isConfirmOpen: () => confirmDialog.isOpen(),
      // A page's own station may leave these out.
      transferSafety: () => app.utilityDialog.getUpdateSafety?.(),
      pauseTransfers: async () => (app.utilityDialog.pauseForUpdate ? app.utilityDialog.pauseForUpdate() : () => {}),
      isTransferStationOpen: () => Boolean(app.utilityDialog.isOpen?.()),
      updatePhase: () => app.updateController.phase,
      // A page's own stand-in for the folder engine may leave these out.
      markdownConfig: () => app.markdownVault.getConfig(),
      isMarkdownBusy: () => Boolean(app.markdownVault.busy),
      isMarkdownPending: () => Boolean(app.markdownVault.pending),
      flushMarkdown: async () => app.markdownVault.flush?.(),
      quiesceMarkdown: async () => app.markdownVault.quiesce?.(),
      resumeMarkdown: () => app.markdownVault.resume?.(),
      isFinderOpenBusy: () => Boolean(app.markdownOpenHandler.busy),
    },
  });

  const navigation = createNavigation({
    state,
    elements,
    document,
    window,
    clock,
    platform,
    phoneQuery: window.matchMedia(PHONE_QUERY),
    scheduler: app.scheduler,
    hooks: {
      activeNote,
      renderNoteList,
      renderEditor,
      createNote: () => app.list.createNote(),
      waitForLocalSaves,
      reportLocalSaveFailure: () => app.driver.reportLocalSaveFailure(),
      wakeSync: (resetTransient) => app.driver.wakeSync(resetTransient),
      scheduleSync,
      requestSync: (options) => app.driver.requestSync(options),
      autoSyncTick: () => app.driver.autoSyncTick(),
      refreshPurgeCapability: (options) => app.trash.refreshPurgeCapability(options),
      resetPurgeCapability: () => app.trash.resetPurgeCapability(),
      setSyncStatus: (kind, text) => feedback.setSyncStatus(kind, text),
      showToast: (text) => feedback.showToast(text),
      openSettings,
      isSettingsShown,
      closeSettingsOverlay: () => app.settingsOverlay.closeSettingsOverlay(),
      trapSettingsFocus: (event) => app.settingsOverlay.trapSettingsFocus(event),
      isModalOpen: () => confirmDialog.isOpen() || app.pairingDialog.isOpen() || app.utilityDialog.isOpen()
        || isDialogOpen(elements.imageViewer) || isDialogOpen(elements.shareDialog),
      isUpdateCountdown,
      checkForUpdate: () => app.updateController.check({ automatic: true }),
      markdownRefresh: () => app.markdownVault.refresh(),
      closeImageViewer: () => app.gallery.close(),
      releaseDisplayImages: () => app.displayImages.release(),
      openPairing: (role) => app.pairingDialog.open(role),
      pairingErrorText: (error) => app.pairingDialog.errorText(error),
      storeAutomaticUpdates: (enabled) => store.setMeta('automaticUpdates', enabled),
      setAutomaticUpdates: (enabled) => app.updateController.setAutomaticUpdates(enabled),
      automaticUpdatesSetting: () => app.updateController.autoUpdate,
      cancelPendingInstall: () => app.updateController.cancelPendingInstall(),
      console,
    },
  });

  const startClient = createStartClient({
    state,
    store,
    notesLoader: app.notesLoader,
    clock,
    platform,
    document,
    window,
    console,
    views: {
      listedNotes: () => app.list.listedNotes(),
      renderFirstScreen: () => app.list.renderFirstScreen(),
      renderEditor,
    },
    feedback,
    sync: app.driver,
    settings: {
      openSettings,
      isSecureSyncUrl: (text) => app.syncConfig.isSecure(text),
      finishPendingSyncReset: () => app.syncConfig.finishPendingReset(),
    },
    components: {
      utilityDialog: app.utilityDialog,
      markdownVault: app.markdownVault,
      markdownOpenHandler: app.markdownOpenHandler,
      recordingShortcutBridge: app.recordingShortcutBridge,
      pairingDialog: {
        open: (role, link) => app.pairingDialog.open(role, link),
        errorText: (error) => app.pairingDialog.errorText(error),
      },
      updateController: app.updateController,
      updater: app.updater,
      updateView: app.updateView,
      refreshDefaultAppStatus: app.refreshDefaultAppStatus,
    },
    pairingLink,
    shellInput: page.shellInput,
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
    provides: {
      navigation,
      updateSafety,
      start: () => startClient().then(() => null, handleStartupFailure),
    },
    install() {
      navigation.applyShortcutLabels();
      navigation.installPhoneViews();
      navigation.installControls();
    },
    listen() {
      navigation.installPageListeners();
    },
  };
}
