// The note context menu, the note action handler and the share sheet.
//
// The menu knows nothing of the store: it reads notes and capabilities
// through callbacks, twice (when it opens and when an entry is chosen), so an
// entry that became unavailable meanwhile is not carried out. Every
// note-derived text reaches the page as text content.

import { createIcon } from './note-icons.js';
import { summarizeNote } from './note-text.js';
import { isSet } from '../../lib/values.js';
import { MENU_ITEM_LABELS, MENU_LABELS, NOTE_ACTION_TEXTS } from '../texts.js';

export { MENU_LABELS, NOTE_ACTION_TEXTS };

export const MENU_ICON_PATHS = Object.freeze({
  open: 'M5 4h14v16H5z M8 8h8 M8 12h8 M8 16h5',
  pin: 'm9 3 6 0 -1 5 4 4v2H6v-2l4-4z M12 14v7',
  copy: 'M9 8h11v13H9z M15 8V3H4v13h5',
  export: 'M12 3v12 m-4-4 4 4 4-4 M4 15v6h16v-6',
  reveal: 'M3 7V5h7l2 2h9v13H3z M10 12l-3 3 3 3 M7 15h9',
  folderSettings: 'M3 7V5h7l2 2h9v13H3z M12 11v6 M9 14h6',
  trash: 'M4 7h16 M9 7V4h6v3 M6 7l1 14h10l1-14 M10 11v6 M14 11v6',
  restore: 'M4 12a8 8 0 1 0 2.34-5.66L4 8.68 M4 4v4.68h4.68',
  purge: 'M4 7h16 M9 7V4h6v3 M6 7l1 14h10l1-14 M9 11l6 6 M15 11l-6 6',
});

const MENU_PADDING = 8;
const ANCHOR_GAP = 5;

/** The entries of the menu for a note and its capabilities, in order. */
export function menuItemsFor(note, capabilities = {}) {
  if (!note || typeof note.id !== 'string' || note.id === '' || isSet(note.purgedAt)) return [];
  const caps = capabilities ?? {};
  const disabled = Boolean(caps.busy);
  const trash = isSet(note.deletedAt);
  const reveal = caps.reveal ?? {};
  const items = [];
  const add = (id, label, group, dangerous = false) => {
    const item = {
      id, label, group, disabled,
    };
    if (dangerous) item.dangerous = true;
    items.push(item);
  };
  const L = MENU_ITEM_LABELS;
  add('open', L.open, 'open');
  if (!trash) add('pin', note.pinned ? L.unpin : L.pin, 'open');
  add('copy', L.copy, 'export');
  add('export', L.export, 'export');
  if (!trash && reveal.supported && reveal.enabled) add('reveal', L.reveal, 'location');
  else if (!trash && reveal.supported && reveal.settingsRequired) add('folderSettings', L.folderSettings, 'location');
  if (trash) {
    add('restore', L.restore, 'delete');
    if (caps.canPurge) add('purge', L.purge, 'delete', true);
  } else {
    add('trash', L.trash, 'delete', true);
  }
  return items;
}

/** Keeps a menu of the given size inside the viewport, `padding` (at most 24) from its edges. */
export function clampMenuPosition(x, y, width, height, viewportWidth, viewportHeight, padding) {
  const number = (value) => (Number.isFinite(value) && value > 0 ? value : 0);
  const p = Math.min(24, number(padding));
  const maxLeft = Math.max(p, number(viewportWidth) - number(width) - p);
  const maxTop = Math.max(p, number(viewportHeight) - number(height) - p);
  return {
    left: Math.min(maxLeft, Math.max(p, number(x))),
    top: Math.min(maxTop, Math.max(p, number(y))),
  };
}

function isInert(element) {
  return Boolean(element?.closest?.('[inert]'));
}

/**
 * The pop-up menu of note actions. Options: `list` (the list element),
 * `getNote`, `getCapabilities`, `onAction(action, noteId)`, `onError`,
 * `document`, `window`, `isTouchContext(event)`.
 */
export function NoteContextMenu(options = {}) {
  const {
    list, getNote, onAction,
  } = options;
  if (!list || typeof getNote !== 'function' || typeof onAction !== 'function') {
    throw new TypeError('note_context_menu_adapter_required');
  }
  const getCapabilities = options.getCapabilities ?? (() => ({}));
  const onError = options.onError ?? (() => {});
  const doc = options.document ?? list.ownerDocument;
  const win = options.window ?? doc.defaultView;
  const isTouchContext = options.isTouchContext ?? ((event) => event?.pointerType === 'touch'
    || Boolean(event?.sourceCapabilities?.firesTouchEvents)
    || (event?.pointerType !== 'mouse' && Boolean(win?.matchMedia?.('(hover: none) and (pointer: coarse)')?.matches)));

  const menu = doc.createElement('div');
  menu.className = 'note-context-menu';
  menu.hidden = true;
  menu.tabIndex = -1;
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', MENU_LABELS.menu);
  doc.body.append(menu);

  let openNoteId = null;
  let anchor = null;
  let destroyed = false;

  const enabledItems = () => [...menu.querySelectorAll('.note-context-menu__item')].filter((item) => !item.disabled);

  function close({ restoreFocus = false } = {}) {
    if (menu.hidden) return;
    menu.hidden = true;
    const back = anchor;
    openNoteId = null;
    anchor = null;
    if (restoreFocus && back?.isConnected && !isInert(back)) back.focus({ preventScroll: true });
  }

  function buildItem(entry) {
    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'note-context-menu__item';
    if (entry.dangerous) button.classList.add('is-dangerous');
    button.tabIndex = -1;
    button.setAttribute('role', 'menuitem');
    button.dataset.action = entry.id;
    button.disabled = Boolean(entry.disabled);
    const content = doc.createElement('span');
    content.className = 'note-context-menu__content';
    const label = doc.createElement('span');
    label.textContent = entry.label;
    content.append(label);
    button.append(createIcon(doc, MENU_ICON_PATHS[entry.id] ?? ''), content);
    button.addEventListener('click', () => choose(entry.id));
    return button;
  }

  function openAt(element, x, y, noteId = element?.dataset?.noteId) {
    if (destroyed || isInert(list) || isInert(element)) return false;
    const note = getNote(noteId);
    if (!note || isSet(note.purgedAt)) return false;
    let entries;
    let capabilities;
    try {
      capabilities = getCapabilities(note);
      entries = menuItemsFor(note, capabilities);
    } catch (error) {
      onError(error);
      return false;
    }
    if (entries.length === 0 || entries.every((entry) => entry.disabled)) return false;

    openNoteId = noteId;
    anchor = element;
    menu.replaceChildren();
    const trash = isSet(note.deletedAt);
    menu.setAttribute('aria-label', trash ? MENU_LABELS.trashMenu : MENU_LABELS.menu);
    let group = null;
    for (const entry of entries) {
      if (group !== null && entry.group !== group) {
        const separator = doc.createElement('div');
        separator.className = 'note-context-menu__separator';
        separator.setAttribute('role', 'separator');
        menu.append(separator);
      }
      group = entry.group;
      menu.append(buildItem(entry));
    }
    const reveal = capabilities?.reveal;
    if (!trash && reveal?.supported && !reveal.enabled && !reveal.settingsRequired && reveal.reason) {
      const hint = doc.createElement('p');
      hint.className = 'note-context-menu__hint';
      hint.setAttribute('role', 'status');
      hint.textContent = String(reveal.reason);
      menu.append(hint);
    }

    const viewWidth = win?.innerWidth ?? 0;
    const viewHeight = win?.innerHeight ?? 0;
    menu.style.visibility = 'hidden';
    menu.hidden = false;
    menu.style.maxHeight = `${Math.max(24, viewHeight - 16)}px`;
    const box = menu.getBoundingClientRect();
    const position = clampMenuPosition(x, y, box.width, box.height, viewWidth, viewHeight, MENU_PADDING);
    menu.style.left = `${position.left}px`;
    menu.style.top = `${position.top}px`;
    menu.style.removeProperty('visibility');
    enabledItems()[0]?.focus({ preventScroll: true });
    return true;
  }

  function cardInList(noteId) {
    for (const card of list.querySelectorAll('.note-card[data-note-id]')) {
      if (card.dataset.noteId === noteId) return card;
    }
    return null;
  }

  function openForNote(noteId, { anchor: given } = {}) {
    const element = given ?? cardInList(noteId);
    if (!element || !element.isConnected) return false;
    const box = element.getBoundingClientRect();
    return openAt(element, box.left, box.bottom + ANCHOR_GAP, noteId);
  }

  function choose(action) {
    if (menu.hidden || !isSet(openNoteId)) return;
    const noteId = openNoteId;
    const note = getNote(noteId);
    if (!note || isSet(note.purgedAt)) {
      close();
      return;
    }
    let offered;
    try {
      offered = menuItemsFor(note, getCapabilities(note)).some((entry) => entry.id === action && !entry.disabled);
    } catch (error) {
      close();
      onError(error);
      return;
    }
    close({ restoreFocus: true });
    if (!offered) return;
    // After the focus went back to the anchor, so the action may move it on.
    queueMicrotask(() => {
      Promise.resolve()
        .then(() => onAction(action, noteId))
        .catch((error) => onError(error));
    });
  }

  function cardOf(target) {
    if (!target || typeof target.closest !== 'function') return null;
    const card = target.closest('.note-card[data-note-id]')
      ?? target.closest('.note-row[data-note-id]')?.querySelector('.note-card[data-note-id]');
    return card && list.contains(card) ? card : null;
  }

  function onListContextMenu(event) {
    const card = cardOf(event.target);
    if (!card || isTouchContext(event)) return;
    if (openAt(card, event.clientX, event.clientY)) {
      event.preventDefault();
      event.stopPropagation();
    }
  }

  function onListKeydown(event) {
    if (event.key !== 'ContextMenu' && !(event.key === 'F10' && event.shiftKey)) return;
    const card = cardOf(event.target);
    if (!card) return;
    const box = card.getBoundingClientRect();
    if (openAt(card, box.left + 20, box.top + Math.min(28, box.height / 2))) {
      event.preventDefault();
      event.stopPropagation();
    }
  }

  function onMenuKeydown(event) {
    const items = enabledItems();
    const index = items.indexOf(doc.activeElement);
    let target = null;
    switch (event.key) {
      case 'ArrowDown':
        target = items[(index + 1) % items.length];
        break;
      case 'ArrowUp':
        target = items[(index <= 0 ? items.length : index) - 1];
        break;
      case 'Home':
        [target] = items;
        break;
      case 'End':
        target = items[items.length - 1];
        break;
      case 'Escape':
      case 'Tab':
        close({ restoreFocus: true });
        break;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
    target?.focus({ preventScroll: true });
  }

  const outside = (event) => !(event.target instanceof win.Node && menu.contains(event.target));
  const listeners = [
    [list, 'contextmenu', onListContextMenu, false],
    [list, 'keydown', onListKeydown, false],
    [menu, 'keydown', onMenuKeydown, false],
    [doc, 'pointerdown', (event) => { if (outside(event)) close(); }, true],
    [doc, 'contextmenu', (event) => { if (outside(event) && !cardOf(event.target)) close(); }, false],
    [doc, 'scroll', (event) => { if (outside(event)) close(); }, true],
    [doc, 'visibilitychange', () => { if (doc.visibilityState === 'hidden') close(); }, false],
    [win, 'resize', () => close(), false],
    [win, 'blur', () => close(), false],
  ];
  for (const [target, type, handler, capture] of listeners) target?.addEventListener(type, handler, capture);

  function destroy() {
    if (destroyed) return;
    for (const [target, type, handler, capture] of listeners) target?.removeEventListener(type, handler, capture);
    close();
    destroyed = true;
    menu.remove();
  }

  return {
    close,
    get isOpen() {
      return !menu.hidden;
    },
    openForNote,
    destroy,
    element: menu,
  };
}

/**
 * The capabilities the app gives the menu. `state`: the `UiState` record;
 * `exporter`: the NoteExporter; `isOnline`; `getRevealState(noteId)`: the
 * Markdown folder engine's, absent until that engine exists.
 */
export function createNoteCapabilities({
  state, exporter, isOnline, getRevealState,
}) {
  return (note) => ({
    busy: state.startupFailed || state.updateLocked || state.trashBusy || exporter.isBusy(),
    canPurge: isOnline() && state.purgeCapability === true,
    reveal: typeof getRevealState === 'function' ? getRevealState(note.id) : { supported: false, enabled: false },
  });
}

/**
 * The text of a failed note action: a native bridge error brings its own
 * user text, anything else the generic one.
 */
export function noteActionErrorText(error) {
  if (error?.name === 'TransferError' && typeof error.message === 'string' && error.message !== '') return error.message;
  return NOTE_ACTION_TEXTS.failed;
}

/**
 * `handleNoteAction` over the app's operations. `hooks`: `showNote(id,
 * pushHistory)`, `togglePin`, `toggleTrash`, `purgeSelectedNotes(ids)`,
 * `openSettings`, `revealNote`, `markdownErrorText`, `waitForLocalSaves`,
 * `writeClipboardText`, `showToast`, `updateExportCleanupCard`.
 */
export function createNoteActions({ state, exporter, hooks }) {
  const blocked = () => state.startupFailed || state.updateLocked;

  async function handleNoteAction(action, noteId) {
    if (blocked()) return;
    switch (action) {
      case 'open':
        await hooks.showNote(noteId, true);
        return;
      case 'pin':
        await hooks.togglePin(noteId);
        return;
      case 'trash':
      case 'restore':
        await hooks.toggleTrash(noteId);
        return;
      case 'purge':
        await hooks.purgeSelectedNotes([noteId]);
        return;
      case 'folderSettings':
        await hooks.openSettings();
        return;
      case 'reveal':
        try {
          await hooks.revealNote(noteId);
        } catch (error) {
          hooks.showToast(hooks.markdownErrorText(error));
        }
        return;
      case 'copy':
      case 'export':
        break;
      default:
        return;
    }
    await hooks.waitForLocalSaves();
    if (blocked() || exporter.isBusy()) return;
    const note = state.notes.find((candidate) => candidate.id === noteId && !isSet(candidate.purgedAt));
    if (!note) return;
    if (action === 'copy') {
      await hooks.writeClipboardText(note.body);
      hooks.showToast(NOTE_ACTION_TEXTS.copied);
      return;
    }
    try {
      const result = await exporter.export({ ...note });
      if (result?.cleanupPending) hooks.showToast(NOTE_ACTION_TEXTS.exportCleanupPending);
      else if (result?.saved === false) hooks.showToast(NOTE_ACTION_TEXTS.exportCancelled);
      else if (result?.saved === true) hooks.showToast(NOTE_ACTION_TEXTS.exportSaved);
      else hooks.showToast(NOTE_ACTION_TEXTS.exportRequested);
    } finally {
      hooks.updateExportCleanupCard();
    }
  }

  return { handleNoteAction };
}

/**
 * The share sheet (#note-share-dialog). `hooks`: `activeNote`,
 * `handleNoteAction`, `showToast`; `exporter` for its busy flag.
 */
export function createShareSheet({
  state, document: doc, exporter, hooks,
}) {
  const dialog = doc.getElementById('note-share-dialog');
  const title = doc.getElementById('share-preview-title');
  const body = doc.getElementById('share-preview-body');
  const blocked = () => state.startupFailed || state.updateLocked || exporter.isBusy();
  const isOpen = () => Boolean(dialog?.open);

  function open() {
    const note = hooks.activeNote();
    if (!dialog || !note || isSet(note.purgedAt) || blocked()) return false;
    const summary = summarizeNote(note.body);
    title.textContent = summary.title;
    body.textContent = summary.preview === '' ? NOTE_ACTION_TEXTS.emptyPreview : summary.preview;
    dialog.dataset.noteId = note.id;
    if (!dialog.open) dialog.showModal();
    return true;
  }

  function close() {
    if (!dialog) return;
    if (dialog.open) dialog.close();
    delete dialog.dataset.noteId;
  }

  async function run(action) {
    const noteId = dialog?.dataset.noteId;
    if (!isOpen() || !noteId || blocked()) return;
    close();
    try {
      await hooks.handleNoteAction(action, noteId);
    } catch (error) {
      hooks.showToast(noteActionErrorText(error));
    }
  }

  // Tab and Shift+Tab stay among the sheet's enabled buttons.
  function trapFocus(event) {
    // WebKitGTK reports Shift+Tab with key "Unidentified"; its code is still "Tab".
    if (event.key !== 'Tab' && event.code !== 'Tab') return;
    const buttons = [...dialog.querySelectorAll('button')].filter((button) => !button.disabled && !button.hidden);
    if (buttons.length === 0) return;
    const first = buttons[0];
    const last = buttons[buttons.length - 1];
    if (event.shiftKey && doc.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && doc.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  }

  function install() {
    doc.getElementById('share-note')?.addEventListener('click', () => open());
    doc.getElementById('close-note-share')?.addEventListener('click', () => close());
    doc.getElementById('share-copy')?.addEventListener('click', () => run('copy'));
    doc.getElementById('share-export')?.addEventListener('click', () => run('export'));
    dialog?.addEventListener('close', () => {
      delete dialog.dataset.noteId;
    });
    dialog?.addEventListener('keydown', trapFocus);
  }

  return {
    open, close, isOpen, run, install,
  };
}
