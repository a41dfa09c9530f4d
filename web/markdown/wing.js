// The Markdown wing: the folder engine (`MarkdownVault`) with the app's
// hooks (commit through the save queue, flush before a scan, hold back while
// the user types or a sync or trash action runs), the folder card of the
// settings and its buttons, the handler of files the desktop opens with the
// app (`MarkdownOpenHandler`) and the default-app panel of the card.
//
// The engine is on where the platform has the Markdown folder; a desktop
// program without the native Markdown commands keeps it off, as if
// unsupported, so the rest of the app is not held back by it.

import { isSet } from '../lib/values.js';
import { createTransferBridge } from '../shell/native-bridge.js';
import {
  beginConfigurationSave, endConfigurationSave, selectNote, setMarkdownInitialized, setMarkdownPhase, setNotes,
} from '../shell/ui-state.js';
import { MarkdownOpenHandler } from './open-handler.js';
import { MarkdownVault, markdownErrorText } from './vault.js';
import { DEFAULT_APP_TEXTS, MARKDOWN_CARD_TEXTS, OPEN_TEXTS } from './texts.js';

// The last input must be this old before a pass starts.
export const INPUT_QUIET_MS = 350;
// A pass that finds nothing to do is over within milliseconds: the card says
// "working" only once a pass has run this long, so the passes of an idle
// folder every two seconds leave the card, and the window's pixels, alone.
export const WORKING_TEXT_DELAY_MS = 600;
export const IMPORTED_SYNC_DELAY_MS = 250;

// The store answers its status or one of its own codes; anything else (the
// shell's "Command … not found") means the program has no Markdown store.
async function nativeMarkdownPresent(invoke) {
  try {
    await invoke('native_markdown_config', { request: { action: 'status' } });
    return true;
  } catch (error) {
    return typeof error === 'string' && error.startsWith('markdown_');
  }
}

function sameVersion(note, expected) {
  return note.body === expected.body && note.updatedAt === expected.updatedAt
    && (note.deletedAt ?? null) === (expected.deletedAt ?? null);
}

/**
 * Provides `markdownVault` (the engine), `markdownOpenHandler` and
 * `refreshDefaultAppStatus`, or the ones given in `components`. Reaches
 * `driver`, `list`, `editor` and `settingsOverlay` of the notes wing, and
 * `utilityDialog` and `pairingDialog`.
 */
export function markdownWing(page) {
  const {
    document, store, clock, platform, app, state, elements, feedback, invoke, components,
  } = page;
  const byId = (id) => document.getElementById(id);
  const card = {
    root: byId('markdown-vault-card'),
    path: byId('markdown-vault-path'),
    status: byId('markdown-vault-status'),
    open: byId('markdown-vault-open'),
    choose: byId('markdown-vault-choose'),
    useDefault: byId('markdown-vault-default'),
    toggle: byId('markdown-vault-toggle'),
  };
  const buttons = [card.open, card.choose, card.useDefault, card.toggle];

  function inMemory(id) {
    return state.notes.find((note) => note.id === id) ?? null;
  }

  // A note the engine made or changed, as a compare-and-swap against the
  // in-memory note it read.
  async function commit(note, expected) {
    if (state.syncInProgress || state.trashBusy) return false;
    const current = inMemory(note.id);
    if (expected === null ? current !== null : (current === null || !sameVersion(current, expected))) return false;
    const generation = state.noteEditGenerations.get(note.id) ?? 0;
    await app.driver.queueLocalSave(note);
    if ((state.noteEditGenerations.get(note.id) ?? 0) !== generation) {
      // Typed into while it was saved: what memory holds now is saved on top.
      const edited = inMemory(note.id);
      if (edited) await app.driver.queueLocalSave(edited);
      return false;
    }
    const saved = { ...note };
    if (inMemory(note.id)) setNotes(state, state.notes.map((held) => (held.id === note.id ? saved : held)));
    else setNotes(state, [...state.notes, saved]);
    if (!isSet(state.activeId) && !isSet(saved.deletedAt)) selectNote(state, saved.id);
    app.list.renderNoteList();
    // The open note shows the new text; the caret stays where the user types.
    app.editor.renderEditor({ preserveCaret: true, followChanges: true });
    return true;
  }

  // The card is written only where it changes: a text set again, even the
  // same, is laid out and drawn again.
  const showText = (element, text) => {
    if (element && element.textContent !== text) element.textContent = text;
  };
  const showHidden = (element, hidden) => {
    if (element && element.hidden !== hidden) element.hidden = hidden;
  };
  let workingTimer = null;

  function renderStatus(status) {
    setMarkdownPhase(state, status.state);
    const config = status.config ?? {};
    showHidden(card.root, !config.supported);
    const directory = typeof config.directory === 'string' && config.directory !== '' ? config.directory : null;
    showText(card.path, directory ?? MARKDOWN_CARD_TEXTS.noDirectory);
    showText(card.choose, directory ? MARKDOWN_CARD_TEXTS.change : MARKDOWN_CARD_TEXTS.choose);
    showHidden(card.open, !directory);
    showHidden(card.toggle, !directory);
    showText(card.toggle, config.enabled ? MARKDOWN_CARD_TEXTS.pause : MARKDOWN_CARD_TEXTS.resume);
    if (status.state === 'working') {
      workingTimer ??= clock.setTimeout(() => {
        workingTimer = null;
        showText(card.status, MARKDOWN_CARD_TEXTS.working);
      }, WORKING_TEXT_DELAY_MS);
    } else {
      if (workingTimer !== null) clock.clearTimeout(workingTimer);
      workingTimer = null;
      showText(card.status, statusText(status));
    }
    if (status.imported > 0) app.driver.scheduleSync(IMPORTED_SYNC_DELAY_MS);
    if (status.conflicts > 0) feedback.showToast(MARKDOWN_CARD_TEXTS.conflicts);
  }

  function statusText(status) {
    switch (status.state) {
      case 'unconfigured': return MARKDOWN_CARD_TEXTS.unconfigured;
      case 'disabled': return MARKDOWN_CARD_TEXTS.disabled;
      case 'pending':
      case 'error': return status.message || MARKDOWN_CARD_TEXTS.pending;
      // A ready pass may say what it skipped.
      default: return MARKDOWN_CARD_TEXTS.ready(status.linked ?? 0) + (status.message ? ` · ${status.message}` : '');
    }
  }

  const options = {
    store: {
      getAllNotes: () => store.getAllNotes(),
      getNote: (id) => store.getNote(id),
      getNoteStamps: () => store.getNoteStamps(),
      getNotesByIds: (ids) => store.getNotesByIds(ids),
      getMeta: (key, fallback) => store.getMeta(key, fallback),
      getMetaValues: (keys) => store.getMetaValues(keys),
      setMetaValues: (pairs) => store.setMetaValues(pairs),
      setMeta: (key, value) => store.setMeta(key, value),
    },
    commit,
    beforeScan: async () => {
      if (state.startupFailed) return;
      await app.driver.waitForLocalSaves();
    },
    isBusy: () => state.syncInProgress || state.trashBusy || state.creatingNote
      || clock.now() - state.lastInputAt < INPUT_QUIET_MS,
    invoke,
    onStatus: renderStatus,
    clock,
  };
  const supported = platform.macDesktopMarkdown;
  let engine = new MarkdownVault({ ...options, supported });

  // Asked once, by whichever starts first: the engine or the open handler.
  let presence = null;
  const nativePresent = () => {
    presence ??= nativeMarkdownPresent(invoke);
    return presence;
  };

  const markdownVault = components.markdownVault ?? {
    async initialize() {
      if (supported && !(await nativePresent())) engine = new MarkdownVault({ ...options, supported: false });
      return engine.initialize();
    },
    configure: (action) => engine.configure(action),
    schedule: (noteId, full) => engine.schedule(noteId, full),
    refresh: () => engine.refresh(),
    flush: () => engine.flush(),
    quiesce: () => engine.quiesce(),
    halt: () => engine.halt(),
    resume: () => engine.resume(),
    getConfig: () => engine.getConfig(),
    getRevealState: (noteId) => engine.getRevealState(noteId),
    revealNote: (noteId) => engine.revealNote(noteId),
    resolveOpenedPath: (rootId, path, hash) => engine.resolveOpenedPath(rootId, path, hash),
    errorText: (error) => markdownErrorText(error),
    get busy() {
      return engine.busy;
    },
    get pending() {
      return engine.pending;
    },
  };

  // --- files the desktop opens with the app ------------------------------------

  function canHandleOpenedFile() {
    return state.ready && !state.startupFailed && !state.updateLocked && !state.syncInProgress
      && !state.creatingNote && !state.markdownConfiguring
      && document.visibilityState !== 'hidden'
      && !app.settingsOverlay.isSettingsShown()
      && elements.imageViewer?.open !== true
      && !app.utilityDialog.isOpen()
      && !app.pairingDialog.isOpen()
      && !isSet(state.imagePickerTarget) && state.imageImports.size === 0
      && clock.now() - state.lastInputAt > INPUT_QUIET_MS;
  }

  const call = createTransferBridge(invoke);
  const openOptions = {
    call,
    store: { getNote: (id) => store.getNote(id) },
    vault: {
      getConfig: () => app.markdownVault.getConfig(),
      resolveOpenedPath: (rootId, path, hash) => app.markdownVault.resolveOpenedPath(rootId, path, hash),
    },
    canHandle: canHandleOpenedFile,
    saveNote: (note) => app.list.importNote(note),
    openNote: (id) => app.list.openStoredNote(id),
    onImported: () => {
      feedback.showToast(OPEN_TEXTS.imported);
      app.driver.scheduleSync(IMPORTED_SYNC_DELAY_MS);
    },
    onError: (text) => feedback.showToast(text),
    now: () => clock.now(),
    setInterval: (callback, ms) => clock.setInterval(callback, ms),
    clearInterval: (handle) => clock.clearInterval(handle),
  };
  let opener = new MarkdownOpenHandler({ ...openOptions, supported });
  const markdownOpenHandler = components.markdownOpenHandler ?? {
    async start() {
      if (supported && !(await nativePresent())) opener = new MarkdownOpenHandler({ ...openOptions, supported: false });
      opener.start();
    },
    stop: () => opener.stop(),
    tick: () => opener.tick(),
    get busy() {
      return opener.busy;
    },
  };

  // --- the default application for Markdown ------------------------------------

  const defaultApp = {
    button: byId('markdown-default-handler'),
    status: byId('markdown-default-status'),
  };
  let settingDefault = false;

  // A copy that is not installed cannot take the role: it offers no button
  // and says why.
  function showDefaultStatus(answer) {
    const isDefault = answer?.isDefault === true;
    const installed = answer?.installed !== false;
    if (defaultApp.button) {
      defaultApp.button.hidden = answer?.supported !== true || !installed;
      defaultApp.button.textContent = isDefault ? DEFAULT_APP_TEXTS.isDefaultButton : DEFAULT_APP_TEXTS.makeDefaultButton;
      defaultApp.button.disabled = isDefault;
    }
    let line = isDefault ? DEFAULT_APP_TEXTS.isDefault : DEFAULT_APP_TEXTS.notDefault;
    if (!isDefault && !installed) line = DEFAULT_APP_TEXTS.notInstalled;
    if (defaultApp.status) defaultApp.status.textContent = line;
  }

  async function readDefaultAppStatus() {
    if (!supported) return;
    let answer;
    try {
      answer = await call('native_markdown_default_handler', { action: 'status' });
    } catch {
      if (defaultApp.status) defaultApp.status.textContent = DEFAULT_APP_TEXTS.statusFailed;
      return;
    }
    showDefaultStatus(answer);
  }
  const refreshDefaultAppStatus = components.refreshDefaultAppStatus ?? readDefaultAppStatus;

  async function makeDefaultApp() {
    if (state.updateLocked || state.startupFailed || state.markdownConfiguring || settingDefault) return;
    settingDefault = true;
    beginConfigurationSave(state);
    if (defaultApp.button) defaultApp.button.disabled = true;
    if (defaultApp.status) defaultApp.status.textContent = DEFAULT_APP_TEXTS.setting;
    let done;
    try {
      const answer = await call('native_markdown_default_handler', { action: 'set' });
      done = answer?.isDefault === true;
    } catch {
      done = false;
    } finally {
      endConfigurationSave(state);
      settingDefault = false;
    }
    if (!done) {
      if (defaultApp.button) defaultApp.button.disabled = false;
      if (defaultApp.status) defaultApp.status.textContent = DEFAULT_APP_TEXTS.setFailed;
      return;
    }
    await app.refreshDefaultAppStatus();
    feedback.showToast(DEFAULT_APP_TEXTS.setDone);
  }

  async function configureFolder(action) {
    if (state.startupFailed || state.updateLocked || state.markdownConfiguring) return;
    state.markdownConfiguring = true;
    for (const button of buttons) if (button) button.disabled = true;
    try {
      await app.driver.waitForLocalSaves();
      await app.markdownVault.configure(action);
      setMarkdownInitialized(state);
    } catch {
      feedback.showToast(MARKDOWN_CARD_TEXTS.configureFailed);
    } finally {
      state.markdownConfiguring = false;
      for (const button of buttons) if (button) button.disabled = false;
    }
  }

  function install() {
    const bind = (button, action) => button?.addEventListener('click', () => {
      configureFolder(action()).catch(() => {});
    });
    bind(card.choose, () => 'choose');
    bind(card.open, () => 'open');
    bind(card.useDefault, () => 'use-default');
    bind(card.toggle, () => (app.markdownVault.getConfig().enabled ? 'disable' : 'enable-current'));
    defaultApp.button?.addEventListener('click', () => {
      makeDefaultApp().catch(() => {});
    });
  }

  return { provides: { markdownVault, markdownOpenHandler, refreshDefaultAppStatus }, install };
}
