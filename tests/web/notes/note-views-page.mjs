// The note views wired over the real page skeleton in jsdom, the real client
// store (browser path over a fresh fake IndexedDB), the real save queue and
// sync driver, the real phone views, trash actions, confirm dialog and
// exporter, and a clock the test moves by hand. The wiring follows what the
// entry module does with these modules.

import { IDBFactory } from 'fake-indexeddb';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

import { FakeClock, settle } from './fake-clock.mjs';
import { createNoteEditor } from '../../../web/notes/note-editor.js';
import { NoteExporter, updateExportCleanupCard } from '../../../web/notes/note-export.js';
import { createNoteList } from '../../../web/notes/note-list.js';
import {
  createNoteActions, createNoteCapabilities, createShareSheet, NoteContextMenu, noteActionErrorText,
} from '../../../web/notes/note-menu.js';
import { createTrashActions } from '../../../web/notes/note-purge.js';
import { createSyncDriver } from '../../../web/notes/save-queue.js';
import { createSyncOnce } from '../../../web/notes/sync-pass.js';
import { SyncScheduler } from '../../../web/notes/sync-scheduler.js';
import { createConfirmDialog } from '../../../web/shell/confirm-dialog.js';
import { createElementMap } from '../../../web/shell/element-map.js';
import { createFeedback } from '../../../web/shell/feedback.js';
import { createNavigation } from '../../../web/shell/navigation.js';
import { createUiState } from '../../../web/shell/ui-state.js';

export { settle };

const PAGE_HTML = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');
const STORE_URL = new URL('../../../web/notes/client-store.js', import.meta.url).href;

export class PageClock extends FakeClock {
  requestAnimationFrame(callback) {
    return this.setTimeout(callback, 16);
  }

  setInterval() {
    // The page's periodic timers play no part in these views.
    return 0;
  }
}

let storeInstance = 0;

/** A fresh client store module on its own empty fake IndexedDB. */
export async function openStore() {
  storeInstance += 1;
  const store = await import(`${STORE_URL}?views=${storeInstance}`);
  const previous = globalThis.indexedDB;
  globalThis.indexedDB = new IDBFactory();
  try {
    await store.getMeta('deviceId');
  } finally {
    globalThis.indexedDB = previous;
  }
  return store;
}

export function note(id, extra = {}) {
  return {
    id,
    body: `body ${id}`,
    createdAt: 1_600_000_000_000,
    updatedAt: 1_600_000_000_000,
    deletedAt: null,
    pinned: false,
    serverRevision: 0,
    syncedBody: null,
    ...extra,
  };
}

let idCounter = 0;
export function noteId() {
  idCounter += 1;
  return `00000000-0000-4000-8000-${String(idCounter).padStart(12, '0')}`;
}

/**
 * Builds the page with `notes` stored and loaded as start-up loads them.
 * Options: `phone`, `online`, `isMac`, `native` with `invoke` (desktop
 * exporter), `revealState`.
 */
export async function openViews({
  notes = [], phone = false, online = true, isMac = false, native = false, invoke, revealState,
} = {}) {
  const store = await openStore();
  for (const stored of notes) await store.saveQueuedNote(stored);

  const dom = new JSDOM(PAGE_HTML, { url: 'https://orvane.test/', pretendToBeVisual: true });
  const { window } = dom;
  const { document } = window;
  const dialogProto = window.HTMLDialogElement.prototype;
  dialogProto.showModal = function showModal() {
    this.setAttribute('open', '');
  };
  dialogProto.close = function close() {
    if (!this.hasAttribute('open')) return;
    this.removeAttribute('open');
    this.dispatchEvent(new window.Event('close'));
  };
  let isOnlineNow = online;
  Object.defineProperty(window.navigator, 'onLine', { get: () => isOnlineNow, configurable: true });
  const phoneQuery = { matches: phone, addEventListener() {} };

  const seen = {
    toasts: [], clipboard: [], downloads: [], menuActions: [], gallery: [], statuses: [], saveFailures: 0,
  };
  // The browser download: the link the exporter clicks, kept from navigating.
  document.addEventListener('click', (event) => {
    const link = event.target;
    if (link instanceof window.HTMLAnchorElement && link.hasAttribute('download')) {
      event.preventDefault();
      seen.downloads.push({
        href: link.href, download: link.download, rel: link.rel, connected: link.isConnected,
      });
    }
  });

  const clock = new PageClock();
  const elements = createElementMap(document);
  const state = createUiState({ now: clock.now() });
  state.deviceId = 'device-1';
  const scheduler = new SyncScheduler({ clock });
  const isOnline = () => window.navigator.onLine !== false;
  const feedback = createFeedback({ state, elements, clock, isOnline });
  const showToast = (text) => {
    seen.toasts.push(text);
    feedback.showToast(text);
  };

  let list;
  let editor;
  let navigation;
  let menu;
  let trash;
  const adapter = { ...store, fetch: () => Promise.reject(new Error('no network in these tests')) };
  const driver = createSyncDriver({
    state,
    store,
    scheduler,
    syncOnce: createSyncOnce(adapter, { clock }),
    clock,
    ui: {
      setSyncStatus: (kind, text) => {
        seen.statuses.push([kind, text]);
        feedback.setSyncStatus(kind, text);
      },
      showSavedStatus: feedback.showSavedStatus,
      showToast,
      renderNoteList: () => list.renderNoteList(),
      renderEditor: (options) => editor.renderEditor(options),
      refreshGallery: () => editor.refreshGallery(),
      isOnline,
      console: { error() {}, warn() {} },
    },
  });
  const reportLocalSaveFailure = () => {
    seen.saveFailures += 1;
    driver.reportLocalSaveFailure();
  };
  const confirm = createConfirmDialog({ document, window });
  trash = createTrashActions({
    state,
    store,
    fetch: adapter.fetch,
    driver,
    confirm,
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
    },
  });
  const exporter = NoteExporter({
    native, invoke, document, urlApi: globalThis.URL, defer: (callback, ms) => clock.setTimeout(callback, ms),
  });

  navigation = createNavigation({
    state,
    elements,
    document,
    window,
    clock,
    platform: { applePlatform: isMac },
    phoneQuery,
    scheduler,
    hooks: {
      activeNote: () => list.activeNote(),
      renderNoteList: () => list.renderNoteList(),
      renderEditor: (options) => editor.renderEditor(options),
      createNote: () => list.createNote(),
      waitForLocalSaves: () => driver.waitForLocalSaves(),
      reportLocalSaveFailure,
      wakeSync: () => {},
      scheduleSync: () => {},
      requestSync: () => Promise.resolve(),
      autoSyncTick: () => {},
      refreshPurgeCapability: () => {},
      resetPurgeCapability: () => {},
      setSyncStatus: () => {},
      showToast,
      openSettings: () => {},
      isSettingsShown: () => false,
      closeSettingsOverlay: () => {},
      trapSettingsFocus: () => {},
      isModalOpen: () => false,
      isUpdateCountdown: () => false,
      checkForUpdate: () => {},
      markdownRefresh: () => {},
      closeImageViewer: () => {},
      releaseDisplayImages: () => {},
      console: { error() {} },
    },
  });

  list = createNoteList({
    state,
    elements,
    document,
    window,
    clock,
    scheduler,
    store,
    isMac,
    hooks: {
      queueLocalSave: (saved) => driver.queueLocalSave(saved),
      waitForLocalSaves: () => driver.waitForLocalSaves(),
      scheduleSync: (delay) => driver.scheduleSync(delay),
      reportLocalSaveFailure,
      showSavedStatus: (text) => feedback.showSavedStatus(text),
      showToast,
      showNote: (id, pushHistory) => editor.showNote(id, pushHistory),
      renderEditor: (options) => editor.renderEditor(options),
      updateEditorAvailability: () => navigation.updateEditorAvailability(),
      leaveEditorView: (options) => navigation.leaveEditorView(options),
      isPhone: () => navigation.isPhone(),
      isOnline,
      closeContextMenu: () => menu.close(),
      refreshPurgeCapability: (options) => trash.refreshPurgeCapability(options),
      restoreSelectedNotes: () => trash.restoreSelectedNotes(),
      purgeSelectedNotes: (ids) => trash.purgeSelectedNotes(ids),
      randomUUID: () => globalThis.crypto.randomUUID(),
    },
  });

  editor = createNoteEditor({
    state,
    elements,
    document,
    clock,
    store,
    hooks: {
      activeNote: () => list.activeNote(),
      markEdited: (edited) => list.markEdited(edited),
      renderNoteList: () => list.renderNoteList(),
      scheduleActiveNoteSave: () => driver.scheduleActiveNoteSave(),
      queueLocalSave: (saved) => driver.queueLocalSave(saved),
      waitForLocalSaves: () => driver.waitForLocalSaves(),
      scheduleSync: (delay) => driver.scheduleSync(delay),
      reportLocalSaveFailure,
      showSavedStatus: (text) => feedback.showSavedStatus(text),
      showToast,
      openEditorView: (id) => navigation.openEditorView(id),
      closeEditorView: (options) => navigation.closeEditorView(options),
      isPhone: () => navigation.isPhone(),
      refreshGallery: (shown, pending) => {
        seen.gallery.push([shown?.id ?? null, pending]);
      },
      togglePin: (id) => list.togglePin(id),
      toggleTrash: (id) => list.toggleTrash(id),
      purgeSelectedNotes: (ids) => trash.purgeSelectedNotes(ids),
      openContextMenu: (id, anchor) => menu.openForNote(id, { anchor }),
    },
  });

  const updateCard = () => updateExportCleanupCard(document.getElementById('note-export-cleanup'), exporter);
  const actions = createNoteActions({
    state,
    exporter,
    hooks: {
      showNote: (id, pushHistory) => editor.showNote(id, pushHistory),
      togglePin: (id) => list.togglePin(id),
      toggleTrash: (id) => list.toggleTrash(id),
      purgeSelectedNotes: (ids) => trash.purgeSelectedNotes(ids),
      openSettings: () => seen.menuActions.push(['openSettings']),
      revealNote: async (id) => {
        seen.menuActions.push(['revealNote', id]);
        const error = new Error('markdown_note_not_mapped');
        error.code = 'markdown_note_not_mapped';
        throw error;
      },
      markdownErrorText: (error) => `reveal failed: ${error.code}`,
      waitForLocalSaves: () => driver.waitForLocalSaves(),
      writeClipboardText: async (text) => {
        seen.clipboard.push(text);
      },
      showToast,
      updateExportCleanupCard: updateCard,
    },
  });
  menu = NoteContextMenu({
    list: elements.notesList,
    getNote: (id) => state.notes.find((candidate) => candidate.id === id) ?? null,
    getCapabilities: createNoteCapabilities({
      state, exporter, isOnline, getRevealState: revealState,
    }),
    onAction: (action, id) => {
      seen.menuActions.push([action, id]);
      return actions.handleNoteAction(action, id);
    },
    onError: (error) => showToast(noteActionErrorText(error)),
    document,
    window,
  });
  const share = createShareSheet({
    state,
    document,
    exporter,
    hooks: { activeNote: () => list.activeNote(), handleNoteAction: actions.handleNoteAction, showToast },
  });

  navigation.installPhoneViews();
  navigation.installControls();
  list.install();
  editor.install();
  share.install();

  // As start-up leaves the page: the active notes, the first one open.
  state.notes = await store.getActiveNotes();
  state.ready = true;
  state.activeId = list.listedNotes()[0]?.id ?? null;
  list.renderNoteList();
  editor.renderEditor();

  const views = {
    dom,
    window,
    document,
    clock,
    state,
    elements,
    store,
    driver,
    scheduler,
    navigation,
    list,
    editor,
    menu,
    share,
    actions,
    trash,
    exporter,
    seen,
    setOnline(value) {
      isOnlineNow = value;
    },
    row(id) {
      return elements.notesList.querySelector(`.note-row[data-note-id="${id}"]`);
    },
    card(id) {
      return views.row(id)?.querySelector('.note-card') ?? null;
    },
    listedIds() {
      return [...elements.notesList.querySelectorAll('.note-row')].map((row) => row.dataset.noteId);
    },
    // Lets promise chains and store requests run until no save is in flight.
    async idle() {
      for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
      await settle(() => state.localSaves === 0 && !state.creatingNote);
      for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
    },
    // Past the debounced save of the open note, then idle.
    async saved() {
      clock.advance(300);
      await views.idle();
    },
    // Types into the text area as a browser does: value, then an input event.
    type(text, { at } = {}) {
      const area = elements.editor;
      const start = at ?? area.value.length;
      area.value = area.value.slice(0, start) + text + area.value.slice(start);
      area.setSelectionRange(start + text.length, start + text.length);
      area.dispatchEvent(new window.Event('input', { bubbles: true }));
    },
    pointer(target, type, init = {}) {
      const event = new window.MouseEvent(type, { bubbles: true, cancelable: true, ...init });
      Object.defineProperty(event, 'pointerId', { value: init.pointerId ?? 1 });
      Object.defineProperty(event, 'pointerType', { value: init.pointerType ?? 'mouse' });
      Object.defineProperty(event, 'isPrimary', { value: init.isPrimary ?? true });
      target.dispatchEvent(event);
      return event;
    },
    key(target, init) {
      const event = new window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(event);
      return event;
    },
  };
  return views;
}
