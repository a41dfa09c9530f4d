// The sidebar's note list: the notes and trash views, the search, the rows
// (kept per note id and moved, never rebuilt), their swipe and quick
// actions, the trash controls, and the operations that create, pin, trash
// and restore notes. Every change of a note goes through the save queue.
// Row texts come from notes and are written as text only.

import { createIcon, ICON_PATHS } from './note-icons.js';
import {
  createNoteFilter, createSummaryCache, relativeEditTime,
} from './note-text.js';
import { newNoteRecord } from '../sync/sync-records.js';
import { isSet } from '../../lib/values.js';
import {
  addNote, appendNotes, beginNavigation, clearTrashSelection, selectListedNote, setNotes, setTrashSelected,
} from '../../shell/ui-state.js';
import { LIST_TEXTS, ROW_LABELS, rowLabels, selectedCountText } from '../texts.js';

export { LIST_TEXTS };

export const LIST_PAGE_SIZE = 80;
// Start-up builds the rows the list shows first (a row is at least this tall)
// and the rest of the page after that frame, this many per task.
export const ROW_MIN_HEIGHT = 86;
export const ROWS_PER_STEP = 16;
export const PIN_SAVE_SYNC_DELAY_MS = 180;
// Once the search field has the focus, the search's lower-case texts are
// taken in tasks of about this long, so the first key only compares.
export const SEARCH_PREPARE_SLICE_MS = 8;

export const SWIPE = Object.freeze({
  threshold: 8,
  dominance: 1.15,
  width: 82,
  openAt: -41,
  clickSuppressMs: 450,
});

function setAttribute(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

function setProperty(element, name, value) {
  if (element[name] !== value) element[name] = value;
}

function setHidden(element, hidden) {
  setProperty(element, 'hidden', hidden);
}

function isoTime(ms) {
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? '' : date.toISOString();
}

/**
 * - `state`, `elements`, `document`, `window`: the shared records and the page.
 * - `clock`: `now`, `setTimeout`.
 * - `scheduler`: the page's `SyncScheduler` (`changed`).
 * - `store`: the client store (`getAllNotes`, `getActiveNotes`).
 * - `isMac`: a Ctrl-click is a context click there.
 * - `hooks`, read on every call: `queueLocalSave`, `waitForLocalSaves`,
 *   `scheduleSync`, `reportLocalSaveFailure`, `showSavedStatus`,
 *   `showToast`, `showNote(id, pushHistory)`, `openNote(id, options)` (shows
 *   a note in memory at once), `queuePendingSaves()` (queues now what waits
 *   to be stored), `renderEditor(options)`,
 *   `updateEditorAvailability`, `leaveEditorView`, `isPhone`, `isOnline`,
 *   `closeContextMenu`, `refreshPurgeCapability(options)`,
 *   `restoreSelectedNotes`, `purgeSelectedNotes(ids)`, `randomUUID`,
 *   `inSaveQueue(task)`, and optionally `unloadedCount` (active notes not in
 *   memory yet).
 */
export function createNoteList({
  state, elements, document: doc, window: win, clock, scheduler, store, isMac = false, hooks,
}) {
  const rows = new Map();
  const summaryOf = createSummaryCache();
  const filterNotes = createNoteFilter();
  let emptyElement = null;
  let loadMoreButton = null;
  // How many of the shown notes get a row for now (start-up only).
  let rowCap = Infinity;

  const report = (error) => {
    hooks.reportLocalSaveFailure(error);
  };

  // --- state helpers --------------------------------------------------------

  function activeNote() {
    if (!isSet(state.activeId)) return null;
    return state.notes.find((note) => note.id === state.activeId && !isSet(note.purgedAt)) ?? null;
  }

  function markEdited(note) {
    state.editGeneration += 1;
    state.noteEditGenerations.set(note.id, state.editGeneration);
    scheduler.changed();
  }

  function listedNotes() {
    return filterNotes(state.notes, state.view, state.search);
  }

  // From the focus on, between other work, so typing never waits for it.
  let preparing = false;
  function prepareSearch() {
    if (preparing) return;
    preparing = true;
    let from = 0;
    const step = () => {
      from = filterNotes.prepare(state.notes, from, clock.now() + SEARCH_PREPARE_SLICE_MS, () => clock.now());
      if (from === null) preparing = false;
      else clock.setTimeout(step, 0);
    };
    clock.setTimeout(step, 0);
  }

  function findNote(noteId) {
    return state.notes.find((note) => note.id === noteId) ?? null;
  }

  // --- rows ---------------------------------------------------------------------

  function buildRow(noteId) {
    const row = doc.createElement('div');
    row.className = 'note-row';
    row.setAttribute('role', 'listitem');
    row.dataset.noteId = noteId;

    const swipe = doc.createElement('button');
    swipe.type = 'button';
    swipe.className = 'note-swipe-action';
    swipe.tabIndex = -1;

    const card = doc.createElement('button');
    card.type = 'button';
    card.className = 'note-card';
    card.dataset.noteId = noteId;
    const title = doc.createElement('span');
    title.className = 'note-title';
    const pinDot = doc.createElement('span');
    pinDot.className = 'pin-dot';
    pinDot.setAttribute('aria-label', LIST_TEXTS.pinned);
    const titleText = doc.createTextNode('');
    title.append(pinDot, titleText);
    const date = doc.createElement('time');
    date.className = 'note-date';
    const preview = doc.createElement('span');
    preview.className = 'note-preview';
    card.append(title, date, preview);

    const quick = doc.createElement('button');
    quick.type = 'button';
    quick.className = 'note-quick-action';

    const purge = doc.createElement('button');
    purge.type = 'button';
    purge.className = 'note-purge-action';
    purge.textContent = LIST_TEXTS.purge;

    const select = doc.createElement('label');
    select.className = 'note-select';
    const checkbox = doc.createElement('input');
    checkbox.type = 'checkbox';
    select.append(checkbox);

    row.append(swipe, card, quick, purge, select);
    const entry = {
      id: noteId, row, swipe, card, pinDot, titleText, date, preview, quick, purge, select, checkbox,
      gesture: null,
      suppressClickUntil: 0,
    };
    wireRow(entry);
    rows.set(noteId, entry);
    return entry;
  }

  function updateRow(entry, note) {
    const deleted = isSet(note.deletedAt);
    const selecting = deleted && state.trashSelectionMode;
    const selected = deleted && state.trashSelected.has(note.id);
    const { row, card } = entry;
    row.classList.toggle('is-trash', deleted);
    row.classList.toggle('is-selecting', selecting);
    row.classList.toggle('is-selected', selected);
    row.classList.toggle('is-swiped', state.openSwipeId === note.id);

    // Each redraw (after every save and sync run) writes only what changed,
    // so an unchanged row makes the page lay out and paint nothing.
    setHidden(entry.select, !selecting);
    setProperty(entry.checkbox, 'checked', selected);
    setProperty(entry.checkbox, 'disabled', state.trashBusy);
    setHidden(entry.purge, !deleted || state.trashSelectionMode);
    setProperty(entry.purge, 'disabled', state.trashBusy || state.purgeCapability !== true);
    setProperty(entry.quick, 'disabled', state.trashBusy);
    setProperty(entry.swipe, 'disabled', state.trashBusy);

    const active = note.id === state.activeId;
    card.classList.toggle('is-active', active);
    setAttribute(card, 'aria-current', active ? 'true' : 'false');
    setHidden(entry.pinDot, !(note.pinned && state.view === 'notes'));

    const summary = summaryOf(note);
    const title = summary.title;
    if (entry.titleText.data !== title) entry.titleText.data = title;
    setAttribute(entry.checkbox, 'aria-label', rowLabels.select(title));
    setAttribute(entry.purge, 'aria-label', rowLabels.purge(title));

    setAttribute(entry.date, 'datetime', isoTime(note.updatedAt));
    const when = relativeEditTime(note.updatedAt, clock.now());
    if (entry.date.textContent !== when) entry.date.textContent = when;
    if (entry.preview.textContent !== summary.preview) entry.preview.textContent = summary.preview;
    setHidden(entry.preview, summary.preview === '');

    entry.swipe.classList.toggle('restore', deleted);
    const swipeText = deleted ? ROW_LABELS.restore : ROW_LABELS.trash;
    if (entry.swipe.textContent !== swipeText) entry.swipe.textContent = swipeText;
    setAttribute(entry.swipe, 'aria-label', deleted ? rowLabels.restore(title) : rowLabels.trash(title));
    setProperty(entry.swipe, 'tabIndex', state.openSwipeId === note.id ? 0 : -1);

    const quickLabel = deleted ? LIST_TEXTS.restoreNote : LIST_TEXTS.trashNote;
    if (entry.quick.getAttribute('aria-label') !== quickLabel) {
      entry.quick.classList.toggle('restore', deleted);
      entry.quick.setAttribute('aria-label', quickLabel);
      entry.quick.title = quickLabel;
      entry.quick.replaceChildren(createIcon(doc, deleted ? ICON_PATHS.restore : ICON_PATHS.trash));
    }
  }

  // --- swipes ---------------------------------------------------------------------

  function clearSwipe(entry) {
    entry.row.classList.remove('is-swiped', 'is-swipe-dragging');
    entry.row.style.removeProperty('--swipe-offset');
    entry.swipe.tabIndex = -1;
  }

  function closeSwipes(keepId = null) {
    for (const entry of rows.values()) {
      if (entry.id !== keepId) clearSwipe(entry);
    }
    if (state.openSwipeId !== keepId) state.openSwipeId = null;
  }

  function isPrimaryPointer(event) {
    if (event.isPrimary === false) return false;
    return event.pointerType !== 'mouse' || (event.button ?? 0) === 0;
  }

  function onPointerDown(entry, event) {
    if (!isPrimaryPointer(event)) return;
    const swiped = entry.row.classList.contains('is-swiped');
    if (!swiped) closeSwipes(entry.id);
    const base = swiped ? -SWIPE.width : 0;
    entry.gesture = {
      pointerId: event.pointerId,
      startX: event.clientX,
      startY: event.clientY,
      base,
      offset: base,
      direction: null,
      wasOpen: swiped,
    };
  }

  function onPointerMove(entry, event) {
    const gesture = entry.gesture;
    if (!gesture || event.pointerId !== gesture.pointerId) return;
    const dx = event.clientX - gesture.startX;
    const dy = event.clientY - gesture.startY;
    if (gesture.direction === null) {
      if (Math.max(Math.abs(dx), Math.abs(dy)) < SWIPE.threshold) return;
      if (Math.abs(dx) > SWIPE.dominance * Math.abs(dy)) {
        gesture.direction = 'horizontal';
        closeSwipes(entry.id);
        entry.row.classList.add('is-swipe-dragging');
        try {
          entry.card.setPointerCapture?.(event.pointerId);
        } catch {
          // The pointer may already be gone; the drag still works without capture.
        }
      } else if (Math.abs(dy) > SWIPE.dominance * Math.abs(dx)) {
        entry.gesture = null;
        return;
      } else {
        return;
      }
    }
    gesture.offset = Math.min(0, Math.max(-SWIPE.width, gesture.base + dx));
    entry.row.style.setProperty('--swipe-offset', `${gesture.offset}px`);
    event.preventDefault();
  }

  function onPointerEnd(entry, event) {
    const gesture = entry.gesture;
    if (!gesture || event.pointerId !== gesture.pointerId) return;
    entry.gesture = null;
    const dragged = gesture.direction === 'horizontal';
    let open = gesture.wasOpen;
    if (dragged && event.type !== 'pointercancel') open = gesture.offset <= SWIPE.openAt;
    try {
      if (entry.card.hasPointerCapture?.(event.pointerId)) entry.card.releasePointerCapture(event.pointerId);
    } catch {
      // Nothing to release.
    }
    clearSwipe(entry);
    if (open) {
      closeSwipes(entry.id);
      entry.row.classList.add('is-swiped');
      entry.swipe.tabIndex = 0;
      state.openSwipeId = entry.id;
    } else if (state.openSwipeId === entry.id) {
      state.openSwipeId = null;
    }
    if (dragged) entry.suppressClickUntil = clock.now() + SWIPE.clickSuppressMs;
  }

  // --- row behaviour -----------------------------------------------------------------

  function onCardClick(entry, event) {
    if (state.trashBusy) return;
    if (state.view === 'trash' && state.trashSelectionMode) {
      setTrashSelected(state, entry.id, !state.trashSelected.has(entry.id));
      renderNoteList();
      return;
    }
    if (clock.now() < entry.suppressClickUntil) {
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    if (entry.row.classList.contains('is-swiped')) {
      closeSwipes();
      return;
    }
    closeSwipes();
    Promise.resolve(hooks.showNote(entry.id, true)).catch(report);
  }

  function onTrashAction(entry, event) {
    event.stopPropagation();
    if ((event.button ?? 0) !== 0 || (isMac && event.ctrlKey)) return;
    toggleTrash(entry.id).catch(report);
  }

  function wireRow(entry) {
    entry.card.addEventListener('click', (event) => onCardClick(entry, event));
    entry.card.addEventListener('pointerdown', (event) => onPointerDown(entry, event));
    entry.card.addEventListener('pointermove', (event) => onPointerMove(entry, event));
    entry.card.addEventListener('pointerup', (event) => onPointerEnd(entry, event));
    entry.card.addEventListener('pointercancel', (event) => onPointerEnd(entry, event));
    entry.swipe.addEventListener('click', (event) => onTrashAction(entry, event));
    entry.quick.addEventListener('click', (event) => onTrashAction(entry, event));
    entry.purge.addEventListener('click', (event) => {
      event.stopPropagation();
      Promise.resolve(hooks.purgeSelectedNotes([entry.id])).catch(report);
    });
    entry.checkbox.addEventListener('change', () => {
      setTrashSelected(state, entry.id, entry.checkbox.checked);
      renderNoteList();
    });
  }

  // --- drawing ------------------------------------------------------------------------

  function renderTrashControls(listed) {
    const trash = state.view === 'trash';
    const sidebar = elements.notesList?.closest('.sidebar') ?? doc.querySelector('.sidebar');
    sidebar?.classList.toggle('has-trash-controls', trash);
    if (elements.trashControls) elements.trashControls.hidden = !trash;
    if (state.trashSelected.size > 0) {
      const listedIds = new Set(listed.map((note) => note.id));
      for (const id of [...state.trashSelected]) {
        if (!listedIds.has(id)) setTrashSelected(state, id, false);
      }
    }
    const selecting = state.trashSelectionMode;
    const none = listed.length === 0;
    const nothingSelected = state.trashSelected.size === 0;
    if (elements.trashSelectMode) {
      elements.trashSelectMode.textContent = selecting ? LIST_TEXTS.cancelSelect : LIST_TEXTS.selectMode;
      elements.trashSelectMode.disabled = state.trashBusy || none;
    }
    if (elements.trashBatchActions) elements.trashBatchActions.hidden = !selecting;
    if (elements.trashSelectionCount) {
      elements.trashSelectionCount.textContent = selecting ? selectedCountText(state.trashSelected.size) : LIST_TEXTS.selectHint;
    }
    if (elements.trashRestoreSelected) elements.trashRestoreSelected.disabled = state.trashBusy || nothingSelected;
    if (elements.trashPurgeSelected) {
      elements.trashPurgeSelected.disabled = state.trashBusy || nothingSelected || state.purgeCapability !== true;
    }
    if (elements.trashSelectAll) elements.trashSelectAll.disabled = state.trashBusy || none;
    if (elements.trashRetryConnection) {
      elements.trashRetryConnection.hidden = state.purgeCapability !== false;
      elements.trashRetryConnection.disabled = state.trashBusy || isSet(state.purgeCapabilityRequest) || !hooks.isOnline();
    }
  }

  function emptyText() {
    if (state.search !== '') return LIST_TEXTS.emptySearch;
    return state.view === 'trash' ? LIST_TEXTS.emptyTrash : LIST_TEXTS.emptyNotes;
  }

  function ensureLoadMore() {
    if (!loadMoreButton) {
      loadMoreButton = doc.createElement('button');
      loadMoreButton.type = 'button';
      loadMoreButton.id = 'notes-load-more';
      loadMoreButton.className = 'notes-load-more';
      loadMoreButton.addEventListener('click', () => {
        state.listRenderLimit += LIST_PAGE_SIZE;
        renderNoteList();
      });
    }
    return loadMoreButton;
  }

  function cardFor(noteId) {
    return rows.get(noteId)?.card ?? null;
  }

  function renderNoteList() {
    const list = elements.notesList;
    const listed = listedNotes();
    renderTrashControls(listed);
    const shown = listed.slice(0, Math.max(0, state.listRenderLimit));
    const built = shown.length > rowCap ? shown.slice(0, rowCap) : shown;
    const shownIds = new Set(shown.map((note) => note.id));
    const scrollTop = list?.scrollTop ?? 0;
    const focused = list && list.contains(doc.activeElement) ? doc.activeElement : null;

    for (const [id, entry] of rows) {
      if (shownIds.has(id)) continue;
      entry.row.remove();
      rows.delete(id);
    }
    if (isSet(state.openSwipeId) && !shownIds.has(state.openSwipeId)) state.openSwipeId = null;

    // Until start-up has read every note, the notes view without a search
    // counts the ones still to come as well.
    const unloaded = state.view === 'notes' && state.search === '' ? (hooks.unloadedCount?.() ?? 0) : 0;
    const listedCount = listed.length + unloaded;
    if (elements.noteCount) elements.noteCount.textContent = `${listedCount} 篇`;
    if (elements.listTitle) {
      let title = LIST_TEXTS.titleNotes;
      if (state.search !== '') title = LIST_TEXTS.titleSearch;
      else if (state.view === 'trash') title = LIST_TEXTS.titleTrash;
      elements.listTitle.textContent = title;
    }
    if (elements.clearSearch) elements.clearSearch.hidden = state.search === '';

    if (list) {
      if (shown.length === 0) {
        loadMoreButton?.remove();
        if (!emptyElement) {
          emptyElement = doc.createElement('div');
          emptyElement.className = 'list-empty';
        }
        emptyElement.textContent = emptyText();
        if (emptyElement.parentNode !== list) list.append(emptyElement);
        if (focused) elements.search?.focus({ preventScroll: true });
      } else {
        emptyElement?.remove();
        built.forEach((note, index) => {
          const entry = rows.get(note.id) ?? buildRow(note.id);
          updateRow(entry, note);
          const here = list.children[index] ?? null;
          if (here !== entry.row) list.insertBefore(entry.row, here);
        });
        if (built.length < shown.length) {
          // The button follows the page's last row, once it is there.
          loadMoreButton?.remove();
        } else if (shown.length < listedCount) {
          const button = ensureLoadMore();
          button.textContent = `继续显示 · 已显示 ${shown.length} / ${listedCount} 篇`;
          if (list.lastElementChild !== button) list.append(button);
        } else {
          loadMoreButton?.remove();
        }
        list.scrollTop = scrollTop;
        if (focused && doc.activeElement !== focused) {
          const target = (focused.isConnected ? focused : null) ?? cardFor(state.activeId) ?? elements.newNote;
          target?.focus({ preventScroll: true });
        }
      }
    }
    hooks.updateEditorAvailability();
  }

  // The first render of start-up: only the rows that fit the list's height,
  // so the first frame does not lay out and paint rows below it; the rest of
  // the page follows after that frame, a few rows per task, so input is
  // handled in between. Any render meanwhile keeps to the rows built so far.
  function renderFirstScreen() {
    const height = elements.notesList?.clientHeight ?? 0;
    rowCap = height > 0 ? Math.ceil(height / ROW_MIN_HEIGHT) + 1 : Infinity;
    renderNoteList();
    if (rowCap === Infinity) return;
    const step = () => {
      rowCap += ROWS_PER_STEP;
      if (rowCap >= state.listRenderLimit) rowCap = Infinity;
      renderNoteList();
      if (rowCap !== Infinity) clock.setTimeout(step, 0);
    };
    clock.requestAnimationFrame(() => clock.setTimeout(step, 0));
  }

  // --- operations --------------------------------------------------------------------

  function setActiveToListed() {
    const listed = listedNotes();
    selectListedNote(state, listed);
  }

  async function switchView(view) {
    if (view !== 'notes' && view !== 'trash') return;
    hooks.closeContextMenu();
    const generation = beginNavigation(state);
    await hooks.waitForLocalSaves();
    if (generation !== state.navigationGeneration) return;
    if (view === 'trash' && !state.trashLoaded) {
      if (elements.listTitle) elements.listTitle.textContent = LIST_TEXTS.loadingTrash;
      setNotes(state, await store.getAllNotes());
      state.trashLoaded = true;
      if (generation !== state.navigationGeneration) return;
    }
    showView(view);
    setActiveToListed();
    renderNoteList();
    hooks.renderEditor();
  }

  // The view's own state and tabs; the caller draws the list and the editor.
  function showView(view) {
    state.view = view;
    state.listRenderLimit = LIST_PAGE_SIZE;
    state.trashSelectionMode = false;
    clearTrashSelection(state);
    if (view === 'trash') Promise.resolve(hooks.refreshPurgeCapability()).catch(() => {});
    closeSwipes();
    for (const tab of elements.filterTabs ?? []) {
      const current = tab.dataset.view === view;
      tab.classList.toggle('is-active', current);
      tab.setAttribute('aria-pressed', current ? 'true' : 'false');
    }
  }

  async function togglePin(noteId = state.activeId) {
    await hooks.waitForLocalSaves();
    const note = findNote(noteId);
    if (!note || isSet(note.deletedAt) || isSet(note.purgedAt)) return;
    note.pinned = !note.pinned;
    note.updatedAt = clock.now();
    markEdited(note);
    await hooks.queueLocalSave(note);
    renderNoteList();
    hooks.renderEditor({ preserveCaret: true });
    hooks.showSavedStatus();
    hooks.scheduleSync(PIN_SAVE_SYNC_DELAY_MS);
  }

  async function toggleTrash(noteId = state.activeId, { fromBatch = false } = {}) {
    if (state.trashBusy && !fromBatch) return;
    await hooks.waitForLocalSaves();
    const note = findNote(noteId);
    if (!note || isSet(note.purgedAt)) return;
    const wasOpen = state.activeId === note.id;
    const wasDeleted = isSet(note.deletedAt);
    const now = clock.now();
    if (wasDeleted) {
      note.deletedAt = null;
    } else {
      note.deletedAt = now;
      note.pinned = false;
    }
    note.updatedAt = now;
    markEdited(note);
    await hooks.queueLocalSave(note);
    state.openSwipeId = null;
    setActiveToListed();
    renderNoteList();
    hooks.renderEditor();
    hooks.showSavedStatus();
    hooks.scheduleSync(PIN_SAVE_SYNC_DELAY_MS);
    hooks.showToast(wasDeleted ? LIST_TEXTS.restored : LIST_TEXTS.trashed);
    if (wasOpen && hooks.isPhone()) hooks.leaveEditorView();
  }

  // New notes shown and not yet stored, and whether a note made from an
  // opened file is being stored: `creatingNote` holds while either is.
  let notesOnTheirWay = 0;
  let importing = false;

  // The new-note buttons wait meanwhile (a double click makes one note);
  // the shortcut makes a note at each press.
  function countCreation(delta) {
    notesOnTheirWay = Math.max(0, notesOnTheirWay + delta);
    const creating = notesOnTheirWay > 0 || importing;
    if (state.creatingNote === creating) return;
    state.creatingNote = creating;
    for (const button of [elements.newNote, elements.emptyNewNote]) {
      if (button) button.disabled = creating;
    }
    hooks.updateEditorAvailability();
  }

  // The new note opens at once, in memory and in the editor, within the
  // handler of the key or click that asked for it: every key the page takes
  // afterwards lands in it, and none meets an editor on its way to another
  // note. What the open note still waits to store is queued before the new
  // note, so keys typed before the shortcut stay where they were typed.
  async function createNote() {
    if (state.startupFailed) return;
    const earlier = hooks.queuePendingSaves();
    hooks.closeContextMenu();
    beginNavigation(state);
    if (state.view === 'trash') showView('notes');
    const note = newNoteRecord(String(hooks.randomUUID()).toLowerCase(), '', clock.now());
    addNote(state, note);
    markEdited(note);
    countCreation(1);
    try {
      const stored = hooks.queueLocalSave(note);
      hooks.openNote(note.id, { pushHistory: true, focusNow: true });
      const [first] = (await Promise.allSettled([stored, earlier])).filter((result) => result.status === 'rejected');
      if (first) throw first.reason;
      hooks.showSavedStatus();
      hooks.scheduleSync();
    } finally {
      countCreation(-1);
    }
  }

  // A note made from a file the desktop handed over, stored as a new note
  // is; it counts as a note being created meanwhile.
  async function importNote(note) {
    const mine = !importing;
    if (mine) {
      importing = true;
      countCreation(0);
    }
    try {
      await hooks.waitForLocalSaves();
      await hooks.queueLocalSave(note);
      addNote(state, note);
      markEdited(note);
      renderNoteList();
    } finally {
      if (mine) {
        importing = false;
        countCreation(0);
      }
    }
  }

  // Opens a note that may not be in memory yet (a file of the notes folder
  // the desktop handed over): the active notes memory lacks are read from
  // the store (memory keeps what it holds, it may be newer), the search is
  // cleared and the notes view shows the note.
  async function openStoredNote(noteId) {
    await hooks.waitForLocalSaves();
    await hooks.inSaveQueue(async () => {
      const stored = await store.getActiveNotes();
      const present = new Set(state.notes.map((note) => note.id));
      appendNotes(state, stored.filter((note) => !present.has(note.id)));
    });
    if (elements.search) elements.search.value = '';
    state.search = '';
    if (state.view === 'notes') renderNoteList();
    else await switchView('notes');
    await hooks.showNote(noteId, true);
  }

  // --- page events --------------------------------------------------------------------

  function clearSearch() {
    if (elements.search) elements.search.value = '';
    state.search = '';
    renderNoteList();
    elements.search?.focus({ preventScroll: true });
  }

  function onTabKeydown(event) {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const tabs = elements.filterTabs ?? [];
    const index = tabs.indexOf(event.currentTarget);
    let next;
    if (event.key === 'ArrowRight') next = tabs[(index + 1) % tabs.length];
    else if (event.key === 'ArrowLeft') next = tabs[(index - 1 + tabs.length) % tabs.length];
    else if (event.key === 'Home') [next] = tabs;
    else if (event.key === 'End') next = tabs[tabs.length - 1];
    else return;
    event.preventDefault();
    next.focus();
    switchView(next.dataset.view).catch(report);
  }

  /**
   * The list's page listeners. The new-note buttons are not wired here: the
   * app shell's control layer sends them to `createNote`.
   */
  function install() {
    elements.search?.addEventListener('input', () => {
      state.search = elements.search.value;
      state.listRenderLimit = LIST_PAGE_SIZE;
      closeSwipes();
      renderNoteList();
    });
    elements.search?.addEventListener('focus', () => prepareSearch());
    elements.clearSearch?.addEventListener('click', () => clearSearch());
    elements.search?.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || state.search === '' || event.isComposing) return;
      event.preventDefault();
      clearSearch();
    });
    for (const tab of elements.filterTabs ?? []) {
      tab.addEventListener('click', () => {
        switchView(tab.dataset.view).catch(report);
      });
      tab.addEventListener('keydown', onTabKeydown);
    }
    elements.notesList?.addEventListener('pointerdown', (event) => {
      if (!(event.target instanceof win.Element) || !event.target.closest('.note-row')) closeSwipes();
    });
    elements.trashSelectMode?.addEventListener('click', () => {
      state.trashSelectionMode = !state.trashSelectionMode;
      clearTrashSelection(state);
      renderNoteList();
    });
    elements.trashSelectAll?.addEventListener('click', () => {
      for (const note of listedNotes()) setTrashSelected(state, note.id, true);
      renderNoteList();
    });
    elements.trashRestoreSelected?.addEventListener('click', () => {
      Promise.resolve(hooks.restoreSelectedNotes()).catch(report);
    });
    elements.trashPurgeSelected?.addEventListener('click', () => {
      Promise.resolve(hooks.purgeSelectedNotes([...state.trashSelected])).catch(report);
    });
    elements.trashRetryConnection?.addEventListener('click', () => {
      Promise.resolve(hooks.refreshPurgeCapability({ force: true })).catch(() => {});
    });
  }

  return {
    activeNote,
    markEdited,
    listedNotes,
    renderNoteList,
    renderFirstScreen,
    renderTrashControls,
    closeSwipes,
    switchView,
    togglePin,
    toggleTrash,
    createNote,
    importNote,
    openStoredNote,
    clearSearch,
    cardFor,
    install,
  };
}
