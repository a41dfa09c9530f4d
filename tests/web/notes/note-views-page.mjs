// The note views in jsdom, wired by the entry module's own `createApp` over
// the real page skeleton, the real client store (browser path over a fresh
// fake IndexedDB) and a clock the test moves by hand; the page is left as
// start-up leaves it, without running the start-up.

import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

import { FakeClock, settle } from './fake-clock.mjs';
import { openFreshStore } from '../lib/fresh-store.mjs';
import { installDialogMethods, recordDownloads } from '../lib/jsdom-page.mjs';
import { createApp } from '../../../web/app.js';
import { detectPlatform } from '../../../web/shell/platform.js';

export { settle };

const PAGE_HTML = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');

export class PageClock extends FakeClock {
  requestAnimationFrame(callback) {
    return this.setTimeout(callback, 16);
  }

  setInterval() {
    // The page's periodic timers play no part in these views.
    return 0;
  }
}

// Replaces `object[name]` by a function that records its call, then runs the original.
function recordCalls(object, name, recordCall) {
  const original = object[name];
  object[name] = (...args) => {
    recordCall(...args);
    return original(...args);
  };
}

/** A fresh client store module on its own empty fake IndexedDB. */
export const openStore = () => openFreshStore();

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
 * Builds the page with the entry module's wiring (`createApp`) and `notes`
 * stored and loaded as start-up loads them. Options: `phone`, `online`,
 * `isMac`, `native` with `invoke(command, request)` (the desktop build and
 * its command call), `revealState` (the Markdown folder's answer for a note).
 */
export async function openViews({
  notes = [], phone = false, online = true, isMac = false, native = false, invoke, revealState,
} = {}) {
  const store = await openStore();
  for (const stored of notes) await store.saveQueuedNote(stored);

  const dom = new JSDOM(PAGE_HTML, { url: 'https://orvane.test/', pretendToBeVisual: true });
  const { window } = dom;
  const { document } = window;
  installDialogMethods(window, { fireClose: (dispatch) => dispatch() });
  let isOnlineNow = online;
  Object.defineProperty(window.navigator, 'onLine', { get: () => isOnlineNow, configurable: true });
  const phoneQuery = { matches: phone, addEventListener() {} };

  const seen = {
    toasts: [], clipboard: [], downloads: [], menuActions: [], gallery: [], statuses: [], saveFailures: 0,
  };
  // What jsdom leaves out: the phone layout's media query, object URLs
  // (node's), the network (none in these tests) and the clipboard (recorded).
  window.matchMedia = () => phoneQuery;
  window.URL.createObjectURL = (blob) => URL.createObjectURL(blob);
  window.URL.revokeObjectURL = (url) => URL.revokeObjectURL(url);
  window.fetch = () => Promise.reject(new Error('no network in these tests'));
  Object.defineProperty(window.navigator, 'clipboard', {
    value: {
      writeText: async (text) => {
        seen.clipboard.push(text);
      },
    },
    configurable: true,
  });
  recordDownloads(window, seen.downloads);

  const clock = new PageClock();
  const platform = detectPlatform({
    shell: native ? { platform: isMac ? 'macos' : 'linux' } : null,
    navigator: { platform: isMac ? 'MacIntel' : 'Linux x86_64' },
  });
  // The Markdown folder engine is still to come: its answers are the test's.
  const markdownVault = {
    initialize: async () => {},
    refresh() {},
    getConfig: () => ({ supported: false, enabled: false }),
    getRevealState: revealState ?? (() => ({ supported: false, enabled: false })),
    revealNote: async (id) => {
      seen.menuActions.push(['revealNote', id]);
      const error = new Error('markdown_note_not_mapped');
      error.code = 'markdown_note_not_mapped';
      throw error;
    },
    errorText: (error) => `reveal failed: ${error.code}`,
  };
  const app = createApp({
    window,
    document,
    store,
    clock,
    // The shell's bridge hands the request on to the test's command call.
    invoke: (command, args) => invoke(command, args.request),
    platform,
    components: { markdownVault },
    console: { error() {}, warn() {} },
  });
  const {
    state, elements, driver, scheduler, navigation, list, editor,
  } = app;
  state.deviceId = 'device-1';

  recordCalls(app.feedback, 'showToast', (text) => seen.toasts.push(text));
  recordCalls(app.feedback, 'setSyncStatus', (kind, text) => seen.statuses.push([kind, text]));
  recordCalls(driver, 'reportLocalSaveFailure', () => {
    seen.saveFailures += 1;
  });
  recordCalls(app.gallery, 'refresh', (shown, pending) => seen.gallery.push([shown?.id ?? null, pending]));
  recordCalls(app.noteActions, 'handleNoteAction', (action, id) => seen.menuActions.push([action, id]));
  // The settings overlay is not these views' part: opening it is only recorded.
  app.settingsOverlay.openSettings = async () => {
    seen.menuActions.push(['openSettings']);
  };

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
    menu: app.noteMenu,
    share: app.shareSheet,
    actions: app.noteActions,
    trash: app.trash,
    exporter: app.exporter,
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
