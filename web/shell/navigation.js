// The main window's event layer: the phone layout's list and editor views
// with their history entries, the editor's availability, the two global
// shortcuts, the page's life-cycle listeners, the automatic sync tick and the
// folder refresh timer, and the interaction tracker of the update safety.
//
// Listeners and timers are installed once at module load and never removed;
// their gates (`startupFailed`, `updateLocked`, …) keep them idle until the
// state allows work. No failure escapes an event handler.

import {
  AUTO_SYNC_TICK_MS, beginConfigurationSave, endConfigurationSave, FOLDER_REFRESH_MS, HISTORY_NOTE_KEY, HISTORY_VIEW_KEY,
  selectNote,
} from './ui-state.js';
import { shortcutKeys } from './platform.js';
import { cycleFocus } from './focus-cycle.js';
import { isSet } from '../lib/values.js';
import { NAVIGATION_TEXTS, newNoteTitle } from './texts.js';

export { NAVIGATION_TEXTS };

export const PHONE_QUERY = '(max-width: 760px)';
export const ONLINE_SYNC_DELAY_MS = 200;

const INTERACTION_EVENTS = ['keydown', 'pointerdown', 'input', 'wheel'];

// "n" or "k" pressed with Meta or Ctrl (either, on every platform), else null.
export function shortcutOf(event) {
  if (!event.metaKey && !event.ctrlKey) return null;
  const key = typeof event.key === 'string' ? event.key.toLowerCase() : '';
  return key === 'n' || key === 'k' ? key : null;
}

/**
 * - `state`, `elements`: the shared records; `document`, `window`: the page.
 * - `clock`: `now`, `setTimeout`, `setInterval`, `requestAnimationFrame`.
 * - `platform`: the build and platform tests.
 * - `phoneQuery`: the media query list of the phone layout.
 * - `scheduler`: the page's `SyncScheduler` (`wake`, `activity`).
 * - `hooks`, read on every call: `activeNote`, `renderNoteList`,
 *   `renderEditor`, `createNote`, `waitForLocalSaves`,
 *   `reportLocalSaveFailure`, `wakeSync`, `scheduleSync`, `requestSync`,
 *   `autoSyncTick`, `refreshPurgeCapability`, `resetPurgeCapability`,
 *   `setSyncStatus`, `showToast`, `openSettings`, `isSettingsShown`,
 *   `closeSettingsOverlay`, `trapSettingsFocus`, `isModalOpen`,
 *   `isUpdateCountdown`, `checkForUpdate`, `markdownRefresh`,
 *   `closeImageViewer`, `releaseDisplayImages`, `openPairing(role)`,
 *   `pairingErrorText`, `storeAutomaticUpdates`, `setAutomaticUpdates`,
 *   `automaticUpdatesSetting`, `cancelPendingInstall`, `console`.
 */
export function createNavigation({
  state, elements, document, window, clock, platform, phoneQuery, scheduler, hooks,
}) {
  const body = () => document.body;
  const isPhone = () => Boolean(phoneQuery?.matches);
  const isVisible = () => document.visibilityState !== 'hidden';
  const logFailure = (error) => hooks.console?.error?.(error);

  // Runs a handler so that neither a throw nor a rejection escapes it.
  function guarded(handler, onError = logFailure) {
    return (event) => {
      try {
        const result = handler(event);
        if (result && typeof result.then === 'function') result.then(undefined, onError);
      } catch (error) {
        onError(error);
      }
    };
  }

  // --- phone views ---------------------------------------------------------

  function pageAddress() {
    return window.location.pathname + window.location.search;
  }

  function historyState(view, noteId) {
    const previous = window.history.state;
    const base = previous !== null && typeof previous === 'object' ? previous : {};
    return { ...base, [HISTORY_VIEW_KEY]: view, [HISTORY_NOTE_KEY]: noteId };
  }

  function currentView() {
    return window.history.state?.[HISTORY_VIEW_KEY] ?? null;
  }

  function resetPhoneHistory() {
    window.history.replaceState(historyState('list', null), '', pageAddress());
  }

  function editorHidden() {
    return isPhone() && !body().classList.contains('editor-open');
  }

  function updateEditorAvailability() {
    const hidden = editorHidden();
    // The attribute, not the property: it reflects in every engine the page runs in.
    elements.editorPanel?.toggleAttribute('inert', hidden || state.startupFailed);
    // A note being created is already the open one: keys typed meanwhile belong to it.
    const readOnly = hidden || state.startupFailed;
    if (elements.editor) elements.editor.readOnly = readOnly;
    for (const button of [elements.addImage, document.getElementById('compose-image')]) {
      if (button) button.disabled = readOnly;
    }
    const inTrash = isSet(hooks.activeNote()?.deletedAt);
    for (const button of document.querySelectorAll('[data-format]')) {
      button.disabled = readOnly || state.updateLocked || inTrash;
    }
  }

  function openEditorView(noteId) {
    if (!isPhone()) return;
    const entry = historyState('editor', noteId);
    const address = `${pageAddress()}#note=${encodeURIComponent(noteId)}`;
    if (currentView() === 'editor') window.history.replaceState(entry, '', address);
    else window.history.pushState(entry, '', address);
    body().classList.add('editor-open');
    updateEditorAvailability();
  }

  function cardOf(noteId) {
    if (!isSet(noteId) || !elements.notesList) return null;
    for (const card of elements.notesList.querySelectorAll('.note-card')) {
      if (card.dataset.noteId === noteId) return card;
    }
    return null;
  }

  function closeEditorView({ restoreFocus = true } = {}) {
    const wasOpen = body().classList.contains('editor-open');
    body().classList.remove('editor-open');
    updateEditorAvailability();
    if (elements.editor && document.activeElement === elements.editor) elements.editor.blur();
    if (!wasOpen || !restoreFocus) return;
    clock.requestAnimationFrame(() => {
      if (!isPhone() || !elements.settingsOverlay?.hidden || body().classList.contains('editor-open')) return;
      const target = cardOf(state.activeId) ?? elements.newNote;
      target?.focus({ preventScroll: true });
    });
  }

  function leaveEditorView({ restoreFocus = true } = {}) {
    closeEditorView({ restoreFocus });
    if (isPhone() && currentView() === 'editor') window.history.back();
  }

  async function handlePopState(event) {
    if (!isPhone()) return;
    const entry = event.state;
    const noteId = entry?.[HISTORY_VIEW_KEY] === 'editor' ? entry[HISTORY_NOTE_KEY] : undefined;
    if (isSet(noteId) && state.notes.some((note) => note.id === noteId)) {
      await settleLocalSaves();
      // The note may have gone while the saves finished.
      if (!state.notes.some((note) => note.id === noteId)) {
        closeEditorView();
        return;
      }
      selectNote(state, noteId);
      hooks.renderNoteList();
      hooks.renderEditor();
      body().classList.add('editor-open');
      updateEditorAvailability();
      return;
    }
    closeEditorView();
    await hooks.waitForLocalSaves();
  }

  // Waits for the saves before the user goes to another note or view; a
  // save that failed is reported and the way is not barred: its note keeps
  // its text in memory and its save is tried again.
  async function settleLocalSaves() {
    try {
      await hooks.waitForLocalSaves();
    } catch (error) {
      hooks.reportLocalSaveFailure(error);
    }
  }

  function installPhoneViews() {
    resetPhoneHistory();
    updateEditorAvailability();
    const onChange = guarded(() => updateEditorAvailability());
    if (typeof phoneQuery?.addEventListener === 'function') phoneQuery.addEventListener('change', onChange);
    else phoneQuery?.addListener?.(onChange);
  }

  // --- keyboard --------------------------------------------------------------

  function applyShortcutLabels() {
    const { symbol, modifier } = shortcutKeys(platform);
    const hint = document.querySelector('.search-field kbd');
    if (hint) hint.textContent = `${symbol} K`;
    if (elements.newNote) {
      elements.newNote.title = newNoteTitle(symbol);
      elements.newNote.setAttribute('aria-keyshortcuts', `${modifier}+N`);
    }
    elements.search?.setAttribute('aria-keyshortcuts', `${modifier}+K`);
  }

  // The open modal dialog that Tab moves in: the one holding the focus, else
  // the one opened last.
  function topDialog() {
    const modal = [...document.querySelectorAll('dialog[open]')].filter((dialog) => {
      try {
        return dialog.matches(':modal');
      } catch {
        return true;
      }
    });
    return modal.find((dialog) => dialog.contains(document.activeElement)) ?? modal[modal.length - 1] ?? null;
  }

  function handleKeydown(event) {
    if (state.updateLocked) {
      event.preventDefault();
      return;
    }
    if (event.isComposing || event.keyCode === 229) return;
    const shortcut = shortcutOf(event);
    // In the desktop app Tab cycles inside the window; a browser's own
    // controls lie past the page's last one and stay reachable there.
    const keepTabInside = platform.desktopBuild;
    if (hooks.isModalOpen()) {
      if (shortcut) event.preventDefault();
      else if (keepTabInside) cycleFocus(topDialog(), event);
      return;
    }
    if (hooks.isSettingsShown()) {
      if (event.key === 'Escape') {
        event.preventDefault();
        hooks.closeSettingsOverlay();
      } else if (shortcut) {
        event.preventDefault();
      } else {
        hooks.trapSettingsFocus(event);
      }
      return;
    }
    if (shortcut === 'n') {
      event.preventDefault();
      guarded(() => hooks.createNote(), () => hooks.reportLocalSaveFailure())(event);
    } else if (shortcut === 'k') {
      event.preventDefault();
      leaveEditorView({ restoreFocus: false });
      elements.search?.focus();
    } else if (keepTabInside) {
      cycleFocus(body(), event);
    }
  }

  // --- interaction tracker -----------------------------------------------------

  function trackInteraction(event) {
    if (state.updateLocked) return;
    const notice = elements.updateNotice;
    if (notice && event.target instanceof window.Node && notice.contains(event.target)) return;
    state.lastInteractionAt = clock.now();
    if (state.startupFailed || !isVisible()) return;
    if (scheduler.activity()) hooks.wakeSync();
  }

  // --- timers --------------------------------------------------------------------

  function folderWorkHeldBack() {
    return state.updateLocked || state.updateMaintenance || hooks.isUpdateCountdown();
  }

  function folderRefreshTick() {
    if (folderWorkHeldBack() || state.startupFailed) return;
    hooks.markdownRefresh();
  }

  function autoSyncTick() {
    hooks.autoSyncTick();
  }

  // --- page listeners ----------------------------------------------------------

  function onOnline() {
    if (state.startupFailed) return;
    hooks.setSyncStatus('local', NAVIGATION_TEXTS.online);
    if (scheduler.wake(true) && !state.syncInProgress && !isSet(state.syncPromise)) {
      hooks.scheduleSync(ONLINE_SYNC_DELAY_MS);
    }
    hooks.refreshPurgeCapability({ force: true });
    hooks.checkForUpdate();
  }

  function onOffline() {
    if (state.startupFailed) return;
    hooks.setSyncStatus('offline', NAVIGATION_TEXTS.offline);
    hooks.resetPurgeCapability();
    hooks.refreshPurgeCapability({ force: true });
  }

  function onVisibilityChange() {
    if (state.startupFailed || !isVisible()) return;
    hooks.wakeSync();
    hooks.refreshPurgeCapability();
    if (!folderWorkHeldBack()) hooks.markdownRefresh();
    hooks.checkForUpdate();
  }

  function onFocus() {
    hooks.wakeSync();
    hooks.refreshPurgeCapability();
  }

  function onPageHide(event) {
    hooks.closeImageViewer();
    if (!event.persisted) hooks.releaseDisplayImages();
  }

  function installPageListeners() {
    window.addEventListener('online', guarded(onOnline));
    window.addEventListener('offline', guarded(onOffline));
    window.addEventListener('orvane:database-blocked', guarded(() => hooks.showToast(NAVIGATION_TEXTS.databaseBlocked)));
    window.addEventListener('popstate', guarded(handlePopState, () => hooks.reportLocalSaveFailure()));
    document.addEventListener('visibilitychange', guarded(onVisibilityChange));
    window.addEventListener('focus', guarded(onFocus));
    clock.setInterval(guarded(folderRefreshTick), FOLDER_REFRESH_MS);
    clock.setInterval(guarded(autoSyncTick), AUTO_SYNC_TICK_MS);
    window.addEventListener('pagehide', guarded(onPageHide));
    window.addEventListener('beforeunload', guarded(() => hooks.waitForLocalSaves(), () => hooks.reportLocalSaveFailure()));
    document.addEventListener('keydown', guarded(handleKeydown));
    for (const type of INTERACTION_EVENTS) document.addEventListener(type, guarded(trackInteraction), true);
  }

  // --- controls of this layer ------------------------------------------------------

  async function changeAutomaticUpdates() {
    const toggle = elements.autoUpdate;
    if (!toggle || state.updateLocked) return;
    const enabled = toggle.checked;
    beginConfigurationSave(state);
    toggle.disabled = true;
    try {
      await hooks.storeAutomaticUpdates(enabled);
      hooks.setAutomaticUpdates(enabled);
    } catch {
      toggle.checked = Boolean(hooks.automaticUpdatesSetting());
      hooks.showToast(NAVIGATION_TEXTS.automaticUpdatesFailed);
    } finally {
      endConfigurationSave(state);
      toggle.disabled = false;
    }
  }

  function openPairing(role) {
    return Promise.resolve()
      .then(() => hooks.openPairing(role))
      .catch((error) => hooks.showToast(hooks.pairingErrorText(error)));
  }

  function installControls() {
    const on = (element, type, handler, onError) => element?.addEventListener(type, guarded(handler, onError));
    const saveFailure = () => hooks.reportLocalSaveFailure();
    on(elements.newNote, 'click', () => hooks.createNote(), saveFailure);
    on(elements.emptyNewNote, 'click', () => hooks.createNote(), saveFailure);
    on(elements.backButton, 'click', async () => {
      await settleLocalSaves();
      leaveEditorView();
    }, saveFailure);
    on(elements.syncButton, 'click', () => hooks.requestSync({ force: true }));
    on(elements.settingsButton, 'click', () => hooks.openSettings());
    on(document.getElementById('pair-add-device'), 'click', () => openPairing('owner'));
    on(document.getElementById('pair-connect-device'), 'click', () => openPairing('receiver'));
    on(elements.autoUpdate, 'change', changeAutomaticUpdates);
    on(elements.postponeUpdate, 'click', () => hooks.cancelPendingInstall());
    on(elements.cancelUpdateWait, 'click', () => hooks.cancelPendingInstall());
  }

  return {
    isPhone,
    resetPhoneHistory,
    openEditorView,
    closeEditorView,
    leaveEditorView,
    updateEditorAvailability,
    handlePopState,
    installPhoneViews,
    applyShortcutLabels,
    handleKeydown,
    trackInteraction,
    folderRefreshTick,
    autoSyncTick,
    installPageListeners,
    installControls,
    changeAutomaticUpdates,
  };
}
