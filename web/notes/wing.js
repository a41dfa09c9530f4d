// The notes wing: the note list and editor, images, the note menu and
// export, the sync driver and its scheduler, the trash, and the settings
// overlay over the sync configuration. Built from the page context
// (shell/page.js); every hook reaches another part through `page.app` when
// it is called, so parts meet whatever their order of building.

import { AiAccessPanel } from './settings/ai-access-card.js';
import { getDisplayImage, releaseDisplayImages } from './images/attachments.js';
import { syncMissingImages, uploadReferencedAttachments } from './images/image-exchange.js';
import { AttachmentGallery, ImageSaver } from './images/image-gallery.js';
import { createNoteEditor } from './views/note-editor.js';
import { NoteExporter, retryExportCleanup, updateExportCleanupCard } from './views/note-export.js';
import { createNoteList } from './views/note-list.js';
import { createNoteLoader } from './store/note-loader.js';
import {
  createNoteActions, createNoteCapabilities, createShareSheet, NoteContextMenu, noteActionErrorText,
} from './views/note-menu.js';
import { createSettingsOverlay } from './settings/settings-overlay.js';
import { createSettingsForm } from './settings/settings-view.js';
import { createSyncDriver } from './sync/sync-driver.js';
import { createSyncOnce } from './sync/sync-pass.js';
import { SyncScheduler } from './sync/sync-scheduler.js';
import {
  createSyncSettings, finishPendingSyncReset, isSecureSyncUrl, readStoredConfiguration,
} from './settings/sync-settings.js';
import { createTrashActions } from './views/trash-actions.js';

// How often the quit hook looks whether the last keys have come.
const QUIT_KEY_POLL_MS = 10;

/**
 * Provides `scheduler`, `list`, `editor`, `imageSaver`, `displayImages`,
 * `gallery`, `exporter`, `noteActions`, `noteMenu`, `shareSheet`,
 * `settingsForm`, `settingsOverlay`, `driver`, `trash`, `syncSettings` and
 * `syncConfig` (`read`, `isSecure`, `finishPendingReset`).
 * Reaches `navigation`, `markdownVault`, `utilityDialog`, `pairingDialog`
 * and `updateController` of other wings.
 */
export function notesWing(page) {
  const {
    window, document, store, clock, platform, console, app, state, elements, feedback,
    isOnline, isDialogOpen, confirmDialog, native,
  } = page;
  const showToast = (text) => feedback.showToast(text);
  const showSavedStatus = (text) => feedback.showSavedStatus(text);
  const reportLocalSaveFailure = () => app.driver.reportLocalSaveFailure();
  const waitForLocalSaves = () => app.driver.waitForLocalSaves();
  const scheduleSync = (delay) => app.driver.scheduleSync(delay);
  const renderNoteList = () => app.list.renderNoteList();
  const renderEditor = (options) => app.editor.renderEditor(options);
  const purgeSelectedNotes = (ids) => app.trash.purgeSelectedNotes(ids);
  const refreshPurgeCapability = (options) => app.trash.refreshPurgeCapability(options);
  const isUpdateCountdown = () => app.updateController.phase === 'countdown';
  const defer = (callback, ms) => clock.setTimeout(callback, ms);
  const readConfig = () => readStoredConfiguration(store);

  const scheduler = new SyncScheduler({ clock });
  // Mutable on purpose: the sync pass reads `beforeSendOperations` from this
  // very object, and the image upload needs the same adapter.
  const storeAdapter = { ...store, fetch: (...args) => window.fetch(...args) };
  storeAdapter.beforeSendOperations = (operations) => uploadReferencedAttachments(storeAdapter, operations);

  const notesLoader = createNoteLoader({
    state,
    store,
    clock,
    hooks: {
      inSaveQueue: (task) => app.driver.inSaveQueue(task),
      renderNoteList: () => app.list.renderNoteList(),
      console,
    },
  });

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
      queueLocalSave: (note) => app.driver.queueLocalSave(note),
      waitForLocalSaves,
      scheduleSync,
      reportLocalSaveFailure,
      showSavedStatus,
      showToast,
      showNote: (id, pushHistory) => app.editor.showNote(id, pushHistory),
      openNote: (id, options) => app.editor.openNote(id, options),
      queuePendingSaves: () => app.driver.queuePendingSaves(),
      renderEditor,
      updateEditorAvailability: () => app.navigation.updateEditorAvailability(),
      leaveEditorView: (options) => app.navigation.leaveEditorView(options),
      isPhone: () => app.navigation.isPhone(),
      isOnline,
      closeContextMenu: () => app.noteMenu.close(),
      refreshPurgeCapability,
      restoreSelectedNotes: () => app.trash.restoreSelectedNotes(),
      purgeSelectedNotes,
      randomUUID: () => crypto.randomUUID(),
      inSaveQueue: (task) => app.driver.inSaveQueue(task),
      unloadedCount: () => notesLoader.unloadedCount(),
    },
  });

  const editor = createNoteEditor({
    state,
    elements,
    document,
    clock,
    store,
    hooks: {
      activeNote: () => app.list.activeNote(),
      markEdited: (note) => app.list.markEdited(note),
      renderNoteList,
      scheduleActiveNoteSave: () => app.driver.scheduleActiveNoteSave(),
      queueLocalSave: (note) => app.driver.queueLocalSave(note),
      waitForLocalSaves,
      scheduleSync,
      reportLocalSaveFailure,
      showSavedStatus,
      showToast,
      openEditorView: (id) => app.navigation.openEditorView(id),
      closeEditorView: (options) => app.navigation.closeEditorView(options),
      isPhone: () => app.navigation.isPhone(),
      refreshGallery: (note, pending) => app.gallery.refresh(note, pending),
      togglePin: (id) => app.list.togglePin(id),
      toggleTrash: (id) => app.list.toggleTrash(id),
      purgeSelectedNotes,
      openContextMenu: (id, anchor) => app.noteMenu.openForNote(id, { anchor }),
    },
  });

  const imageSaver = ImageSaver({
    native: platform.desktopBuild,
    nativeCall: (command, request) => native.call(command, request),
    navigator: window.navigator,
    document,
    urlApi: window.URL,
    defer,
  });
  // The page's cache of decrypted images.
  const displayImages = {
    get: (id) => getDisplayImage(store, id),
    release: () => releaseDisplayImages(),
  };
  const gallery = AttachmentGallery({
    section: elements.attachmentSection,
    dialog: elements.imageViewer,
    getImage: (id) => app.displayImages.get(id),
    saveImage: (descriptor, options) => app.imageSaver.save(descriptor, options),
    cleanupImageSaves: () => app.imageSaver.cleanup(),
    hasPendingImageCleanup: () => app.imageSaver.hasPendingCleanup(),
  });
  const exporter = NoteExporter({
    native: platform.desktopBuild,
    invoke: (command, request) => native.call(command, request),
    document,
    urlApi: window.URL,
    defer,
  });
  const exportCleanupCard = document.getElementById('note-export-cleanup');
  const updateExportCleanup = () => updateExportCleanupCard(exportCleanupCard, exporter);

  const noteActions = createNoteActions({
    state,
    exporter,
    hooks: {
      showNote: (id, pushHistory) => app.editor.showNote(id, pushHistory),
      togglePin: (id) => app.list.togglePin(id),
      toggleTrash: (id) => app.list.toggleTrash(id),
      purgeSelectedNotes,
      openSettings: () => app.settingsOverlay.openSettings(),
      revealNote: (id) => app.markdownVault.revealNote(id),
      markdownErrorText: (error) => app.markdownVault.errorText(error),
      waitForLocalSaves,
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
      exporter,
      isOnline,
      getRevealState: (id) => app.markdownVault.getRevealState(id),
    }),
    onAction: (action, id) => app.noteActions.handleNoteAction(action, id),
    onError: (error) => showToast(noteActionErrorText(error)),
    document,
    window,
  });
  const shareSheet = createShareSheet({
    state,
    document,
    exporter,
    hooks: {
      activeNote: () => app.list.activeNote(),
      handleNoteAction: (action, id) => app.noteActions.handleNoteAction(action, id),
      showToast,
    },
  });

  const settingsForm = createSettingsForm({ document });
  const settingsOverlay = createSettingsOverlay({
    state,
    elements,
    document,
    form: settingsForm,
    hooks: {
      readConfig,
      closeMenu: () => app.noteMenu.close(),
      saveSettings: () => app.syncSettings.saveSyncSettings(),
      showToast,
      writeClipboardText: (text) => window.navigator.clipboard.writeText(text),
      console,
    },
  });
  settingsOverlay.onOpen(() => updateExportCleanup());

  // The pass's note commits take turns with the local saves, so no commit
  // lands between a save's read of the stored note and its write.
  let commitInTurn = null;
  storeAdapter.commitNoteSync = (request) => {
    commitInTurn ??= app.driver.commitsInSaveQueue((each) => store.commitNoteSync(each));
    return commitInTurn(request);
  };
  const driver = createSyncDriver({
    state,
    store,
    scheduler,
    syncOnce: createSyncOnce(storeAdapter, { clock }),
    clock,
    ui: {
      setSyncStatus: (kind, text) => feedback.setSyncStatus(kind, text),
      showSavedStatus,
      showToast,
      renderNoteList,
      renderEditor,
      openSettings: () => {
        app.settingsOverlay.openSettings().catch((error) => console.error('Settings', error));
      },
      refreshPurgeCapability,
      refreshGallery: () => app.editor.refreshGallery(),
      syncMissingImages: (options) => syncMissingImages(store, options),
      // A page's own stand-in for the folder engine may leave `schedule` out.
      markdownScheduleNote: (id) => app.markdownVault.schedule?.(id),
      markdownScheduleFull: () => app.markdownVault.schedule?.(null, true),
      isOnline,
      isVisible: () => document.visibilityState !== 'hidden',
      isSettingsOpen: () => app.settingsOverlay.isSettingsShown(),
      isImageViewerOpen: () => isDialogOpen(elements.imageViewer),
      isNativeMarkdownEnabled: () => {
        const config = app.markdownVault.getConfig();
        return Boolean(config.supported && config.enabled);
      },
      isUpdateCountdown,
      // While start-up still reads notes in, a write-back reads them all.
      memoryHoldsAllNotes: () => !notesLoader.loading,
      console,
    },
  });

  // Resolves once the page has seen `count` key presses since its document
  // began (the shell counts from there too).
  async function keysSeen(count) {
    while (page.shellInput.keyPresses() < count) {
      await new Promise((resolve) => {
        clock.setTimeout(resolve, QUIT_KEY_POLL_MS);
      });
    }
  }

  // The native shell awaits this when the window is closed, telling it how
  // many keys it handed the page (it waits while the page takes them, 30 s
  // at most): a debounced save still pending is written now; keys pressed
  // before the close that a busy page has not taken yet are waited for and
  // what they typed is written too; then the folder engine's file in flight
  // is recorded (its merge base and the index) before it stops.
  window.__orvaneBeforeQuit = async (keyPresses) => {
    await app.driver.waitForLocalSaves();
    if (page.shellInput && Number.isFinite(keyPresses) && page.shellInput.keyPresses() < keyPresses) {
      await keysSeen(keyPresses);
      await app.driver.waitForLocalSaves();
    }
    await app.markdownVault.halt?.();
  };

  const trash = createTrashActions({
    state,
    store,
    fetch: (...args) => window.fetch(...args),
    driver,
    confirm: confirmDialog,
    clock,
    ui: {
      showToast,
      setTrashMessage: (text) => {
        elements.trashMessage.textContent = text;
      },
      renderNoteList,
      renderEditor,
      isOnline,
      listedNotes: () => app.list.listedNotes(),
      toggleTrash: (id, options) => app.list.toggleTrash(id, options),
      markdownScheduleFull: () => app.markdownVault.schedule?.(null, true),
    },
  });

  const syncSettings = createSyncSettings({
    state,
    store,
    driver,
    form: settingsForm,
    desktop: platform.desktopBuild,
    hooks: {
      isPairingOpen: () => app.pairingDialog.isOpen(),
      resetPurgeCapability: () => app.trash.resetPurgeCapability(),
      refreshPurgeCapability,
      closeSettingsOverlay: () => app.settingsOverlay.closeSettingsOverlay(),
      configurationChanged: () => app.utilityDialog.configurationChanged(),
    },
  });

  function install() {
    list.install();
    editor.install();
    shareSheet.install();
    settingsOverlay.install();
    const retry = document.getElementById('retry-note-export-cleanup');
    retry?.addEventListener('click', () => {
      retryExportCleanup({
        state, exporter, button: retry, showToast, updateCard: updateExportCleanup,
      }).catch((error) => console.error('Export cleanup', error));
    });
    AiAccessPanel({
      root: elements.settingsOverlay,
      getConfig: readConfig,
      readDraft: () => settingsForm.read(),
      confirm: (question) => confirmDialog.confirmAction({ message: question }),
    });
  }

  return {
    provides: {
      scheduler,
      list,
      notesLoader,
      editor,
      imageSaver,
      displayImages,
      gallery,
      exporter,
      noteActions,
      noteMenu,
      shareSheet,
      settingsForm,
      settingsOverlay,
      driver,
      trash,
      syncSettings,
      syncConfig: {
        read: readConfig,
        isSecure: isSecureSyncUrl,
        finishPendingReset: () => finishPendingSyncReset({ store, state }),
      },
    },
    install,
  };
}
