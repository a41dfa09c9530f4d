// Note views of the main window. For now this holds the list's selection
// rules, note creation and minimal drawing: the list shows only its count,
// title and empty state (no rows yet) and the editor only switches between
// its empty state and the open note's text. The full list, its rows and
// search, the editor and its toolbar are still to be built here.

const LIST_EMPTY_TEXTS = Object.freeze({
  search: '没有找到包含这些文字的笔记。',
  trash: '最近删除里是空的。',
  notes: '还没有笔记。点右上角开始写第一篇。',
});

function isSet(value) {
  return value !== null && value !== undefined;
}

/**
 * - `state`, `elements`, `document`: the shared records and the page.
 * - `clock`: `now`.
 * - `scheduler`: the page's `SyncScheduler` (`changed`).
 * - `hooks`, read on every call: `queueLocalSave`, `waitForLocalSaves`,
 *   `scheduleSync`, `showSavedStatus`, `updateEditorAvailability`,
 *   `openEditorView`, `randomUUID`.
 */
export function createNoteViews({ state, elements, document, clock, scheduler, hooks }) {
  function activeNote() {
    if (!isSet(state.activeId)) return null;
    return state.notes.find((note) => note.id === state.activeId && !isSet(note.purgedAt)) ?? null;
  }

  function markEdited(note) {
    state.editGeneration += 1;
    state.noteEditGenerations.set(note.id, state.editGeneration);
    scheduler.changed();
  }

  // The notes of the current view that match the search, in display order:
  // in the notes view pinned first, then newest change first (stable).
  function listedNotes() {
    const query = String(state.search ?? '').trim().toLocaleLowerCase('zh-CN');
    const trash = state.view === 'trash';
    const listed = state.notes.filter((note) => !isSet(note.purgedAt)
      && (trash ? isSet(note.deletedAt) : !isSet(note.deletedAt))
      && (query === '' || String(note.body ?? '').toLocaleLowerCase('zh-CN').includes(query)));
    return listed
      .map((note, index) => ({ note, index }))
      .sort((a, b) => {
        if (!trash && Boolean(a.note.pinned) !== Boolean(b.note.pinned)) return a.note.pinned ? -1 : 1;
        return (b.note.updatedAt - a.note.updatedAt) || (a.index - b.index);
      })
      .map((entry) => entry.note);
  }

  function renderNoteList() {
    const listed = listedNotes();
    if (elements.noteCount) elements.noteCount.textContent = `${listed.length} 篇`;
    if (elements.listTitle) {
      let title = '最近';
      if (state.search !== '') title = '搜索结果';
      else if (state.view === 'trash') title = '可恢复';
      elements.listTitle.textContent = title;
    }
    if (elements.clearSearch) elements.clearSearch.hidden = state.search === '';
    const list = elements.notesList;
    if (!list) return;
    let empty = list.querySelector(':scope > .list-empty');
    if (listed.length > 0) {
      empty?.remove();
      return;
    }
    if (!empty) {
      empty = document.createElement('div');
      empty.className = 'list-empty';
      list.append(empty);
    }
    let text = LIST_EMPTY_TEXTS.notes;
    if (state.search !== '') text = LIST_EMPTY_TEXTS.search;
    else if (state.view === 'trash') text = LIST_EMPTY_TEXTS.trash;
    empty.textContent = text;
  }

  function renderEditor() {
    const note = activeNote();
    if (elements.editorEmpty) elements.editorEmpty.hidden = note !== null;
    if (elements.editorView) elements.editorView.hidden = note === null;
    if (note === null) {
      state.renderedNoteId = null;
      return;
    }
    if (state.renderedNoteId !== note.id && elements.editor) {
      elements.editor.value = note.body;
      state.renderedNoteId = note.id;
    }
  }

  function showNote(noteId, { pushHistory = false } = {}) {
    if (!state.notes.some((note) => note.id === noteId && !isSet(note.purgedAt))) return;
    state.activeId = noteId;
    renderNoteList();
    renderEditor();
    if (pushHistory) hooks.openEditorView(noteId);
  }

  async function switchView(view) {
    state.view = view;
    if (!listedNotes().some((note) => note.id === state.activeId)) state.activeId = listedNotes()[0]?.id ?? null;
    renderNoteList();
    renderEditor();
  }

  function setCreateButtonsDisabled(disabled) {
    for (const button of [elements.newNote, elements.emptyNewNote]) {
      if (button) button.disabled = disabled;
    }
  }

  async function createNote() {
    if (state.startupFailed || state.creatingNote) return;
    state.creatingNote = true;
    setCreateButtonsDisabled(true);
    hooks.updateEditorAvailability();
    try {
      await hooks.waitForLocalSaves();
      if (state.view === 'trash') await switchView('notes');
      const now = clock.now();
      const note = {
        id: hooks.randomUUID(),
        body: '',
        createdAt: now,
        updatedAt: now,
        deletedAt: null,
        pinned: false,
        serverRevision: 0,
        syncedBody: null,
      };
      await hooks.queueLocalSave(note);
      if (!state.notes.some((existing) => existing.id === note.id)) state.notes.push(note);
      markEdited(note);
      hooks.showSavedStatus();
      showNote(note.id, { pushHistory: true });
      hooks.scheduleSync();
    } finally {
      state.creatingNote = false;
      setCreateButtonsDisabled(false);
      hooks.updateEditorAvailability();
    }
  }

  return {
    activeNote,
    markEdited,
    listedNotes,
    renderNoteList,
    renderEditor,
    showNote,
    switchView,
    createNote,
  };
}
