// The editor panel: the open note in the text area or the reading view, the
// header's state, typing into the save queue, the line-format toolbar and
// image insertion.
//
// A format is applied through the text area's insert-text editing command,
// never by writing the value, so the change joins the text area's own undo
// history.

import { addImageFile, stripAttachmentReferences } from '../images/attachments.js';
import { createIcon, ICON_PATHS } from './note-icons.js';
import {
  applyLineFormat, countCharacters, insertImageReferences, offsetAcrossChange, relativeEditTime,
} from './note-text.js';
import { renderReading, shouldOpenInPreview } from './reading-view.js';
import { isSet } from '../../lib/values.js';
import { beginNavigation, selectNote, setLastInput } from '../../shell/ui-state.js';
import { characterCountText, editedText, EDITOR_TEXTS, partlyAddedText } from '../texts.js';

export { EDITOR_TEXTS };

export const IMAGE_SAVE_SYNC_DELAY_MS = 180;

/**
 * - `state`, `elements`, `document`, `window`: the shared records and the page.
 * - `clock`: `now`, `requestAnimationFrame`.
 * - `store`: the client store, where added images are kept.
 * - `hooks`, read on every call: `activeNote`, `markEdited`,
 *   `renderNoteList`, `scheduleActiveNoteSave`, `queueLocalSave`,
 *   `waitForLocalSaves`, `scheduleSync`, `reportLocalSaveFailure`,
 *   `showSavedStatus`, `showToast`, `openEditorView`, `closeEditorView`,
 *   `isPhone`, `refreshGallery(note, pending)`, `togglePin`, `toggleTrash`,
 *   `purgeSelectedNotes(ids)`, `openContextMenu(noteId, anchor)`.
 */
export function createNoteEditor({
  state, elements, document: doc, clock, store, hooks,
}) {
  let composing = false;

  const report = (error) => {
    hooks.reportLocalSaveFailure(error);
  };

  function cardFor(noteId) {
    for (const card of elements.notesList?.querySelectorAll('.note-card') ?? []) {
      if (card.dataset.noteId === noteId) return card;
    }
    return null;
  }

  function refreshGallery() {
    const note = hooks.activeNote();
    const pending = note ? state.imageImports.get(note.id) ?? 0 : 0;
    return Promise.resolve()
      .then(() => hooks.refreshGallery(note, pending))
      .catch(() => {});
  }

  // --- drawing -------------------------------------------------------------------

  function applyEditorMode(note = hooks.activeNote()) {
    if (!note) state.editorMode = 'edit';
    const preview = Boolean(note) && state.editorMode === 'preview';
    if (elements.editorModeControl) elements.editorModeControl.hidden = !note;
    if (elements.editorFooterHint) elements.editorFooterHint.hidden = Boolean(note);
    if (elements.editor) elements.editor.hidden = preview;
    if (elements.editorPreview) elements.editorPreview.hidden = !preview;
    elements.editMode?.setAttribute('aria-pressed', preview ? 'false' : 'true');
    elements.previewMode?.setAttribute('aria-pressed', preview ? 'true' : 'false');
    if (preview && state.previewBody !== note.body) {
      const text = stripAttachmentReferences(note.body).trim();
      elements.editorPreview?.replaceChildren(renderReading(text, doc));
      state.previewBody = note.body;
    }
  }

  function setEditorMode(mode) {
    state.editorMode = mode === 'preview' ? 'preview' : 'edit';
    applyEditorMode();
    const target = state.editorMode === 'preview' ? elements.editorPreview : elements.editor;
    target?.focus({ preventScroll: true });
  }

  function setDeleteButton(inTrash) {
    const button = elements.deleteNote;
    if (!button) return;
    const label = inTrash ? EDITOR_TEXTS.restoreNote : EDITOR_TEXTS.trashNote;
    if (button.getAttribute('aria-label') === label) return;
    button.setAttribute('aria-label', label);
    button.title = label;
    button.replaceChildren(createIcon(doc, inTrash ? ICON_PATHS.restore : ICON_PATHS.trash));
  }

  // The open note's text changed elsewhere (a sync merged into it): the
  // text area shows it with the caret and selection kept in place, so the
  // next keystroke goes on from the merged text instead of reverting it.
  function followText(area, body) {
    const before = area.value;
    const { selectionStart, selectionEnd, selectionDirection, scrollTop } = area;
    area.value = body;
    area.setSelectionRange(
      offsetAcrossChange(before, body, selectionStart),
      offsetAcrossChange(before, body, selectionEnd),
      selectionDirection ?? 'none',
    );
    area.scrollTop = scrollTop;
  }

  function renderEditor({ preserveCaret = false, followChanges = false } = {}) {
    const note = hooks.activeNote();
    const id = note?.id ?? null;
    const switched = state.renderedNoteId !== id;
    if (switched) {
      state.renderedNoteId = id;
      state.editorMode = note && shouldOpenInPreview(note.body) ? 'preview' : 'edit';
      state.previewBody = null;
      if (elements.editorPreview) elements.editorPreview.scrollTop = 0;
    }
    if (elements.editorEmpty) elements.editorEmpty.hidden = Boolean(note);
    if (elements.editorView) elements.editorView.hidden = !note;
    elements.editorPanel?.setAttribute('data-note-state', note && isSet(note.deletedAt) ? 'trash' : 'notes');
    applyEditorMode(note);
    refreshGallery();
    if (!note) {
      if (elements.editor) elements.editor.value = '';
      elements.editorPreview?.replaceChildren();
      state.previewBody = null;
      hooks.closeEditorView();
      return;
    }
    if (elements.editor && elements.editor.value !== note.body) {
      if (!preserveCaret || switched) elements.editor.value = note.body;
      else if (followChanges) followText(elements.editor, note.body);
    }
    if (elements.editedTime) elements.editedTime.textContent = editedText(relativeEditTime(note.updatedAt, clock.now()));
    if (elements.wordCount) elements.wordCount.textContent = characterCountText(countCharacters(note.body));

    const pin = elements.pinNote;
    if (pin) {
      const pinLabel = note.pinned ? EDITOR_TEXTS.unpin : EDITOR_TEXTS.pin;
      pin.classList.toggle('is-active', Boolean(note.pinned));
      pin.setAttribute('aria-label', pinLabel);
      pin.title = pinLabel;
    }
    const inTrash = isSet(note.deletedAt);
    if (elements.purgeNote) {
      elements.purgeNote.hidden = !inTrash;
      if (inTrash) elements.purgeNote.disabled = state.trashBusy || state.purgeCapability !== true;
    }
    if (pin) pin.hidden = inTrash;
    setDeleteButton(inTrash);
    if (elements.deleteNote) elements.deleteNote.disabled = state.trashBusy;
  }

  // --- navigation ------------------------------------------------------------------

  async function showNote(noteId, pushHistory = false) {
    const generation = beginNavigation(state);
    try {
      await hooks.waitForLocalSaves();
    } catch (error) {
      // A note whose save failed keeps its text in memory and its save is
      // retried; the user may go on to another note meanwhile.
      hooks.reportLocalSaveFailure(error);
    }
    if (generation !== state.navigationGeneration) return;
    openNote(noteId, { pushHistory });
  }

  // Shows a note of memory in the editor now. With `focusNow` the text area
  // takes the focus at once, so the keys that follow the action reach it.
  function openNote(noteId, { pushHistory = false, focusNow = false } = {}) {
    // The note may have left the working copy while the saves finished.
    if (!state.notes.some((note) => note.id === noteId && !isSet(note.purgedAt))) return;
    selectNote(state, noteId);
    hooks.renderNoteList();
    renderEditor();
    cardFor(noteId)?.scrollIntoView?.({ block: 'nearest' });
    if (pushHistory) hooks.openEditorView(noteId);
    const focusEditor = () => {
      if (state.activeId !== noteId) return;
      if (elements.settingsOverlay && !elements.settingsOverlay.hidden) return;
      if (hooks.isPhone() && !doc.body.classList.contains('editor-open')) return;
      elements.editor?.focus({ preventScroll: true });
    };
    if (focusNow) focusEditor();
    clock.requestAnimationFrame(focusEditor);
  }

  // --- typing ----------------------------------------------------------------------

  function onInput() {
    const note = hooks.activeNote();
    if (!note || !elements.editor) return;
    const now = clock.now();
    note.body = elements.editor.value;
    note.updatedAt = now;
    setLastInput(state, now);
    hooks.markEdited(note);
    if (elements.editedTime) elements.editedTime.textContent = EDITOR_TEXTS.editing;
    if (elements.wordCount) elements.wordCount.textContent = characterCountText(countCharacters(note.body));
    hooks.showSavedStatus(EDITOR_TEXTS.editingStatus);
    hooks.scheduleActiveNoteSave();
  }

  // --- format command ------------------------------------------------------------------

  function formatCommand(format) {
    const note = hooks.activeNote();
    const editor = elements.editor;
    if (!note || !editor || isSet(note.deletedAt) || isSet(note.purgedAt) || composing || editor.readOnly) return;
    if (state.updateLocked || state.startupFailed) return;
    if (state.editorMode === 'preview') {
      setEditorMode('edit');
      editor.setSelectionRange(note.body.length, note.body.length);
    }
    const old = editor.value;
    const s = editor.selectionStart;
    const e = editor.selectionEnd;
    const result = applyLineFormat(old, s, e, format);
    if (!result || result.body === old) {
      hooks.showToast(EDITOR_TEXTS.formatRefused);
      return;
    }
    editor.focus({ preventScroll: true });
    editor.setSelectionRange(result.replacementStart, result.replacementEnd);
    try {
      doc.execCommand('insertText', false, result.replacement);
    } catch {
      // Judged by the value below.
    }
    if (editor.value === result.body) {
      editor.setSelectionRange(result.start, result.end);
      if (note.body !== result.body) editor.dispatchEvent(new doc.defaultView.Event('input', { bubbles: true }));
    } else if (editor.value === old) {
      editor.setSelectionRange(s, e);
      hooks.showToast(EDITOR_TEXTS.formatUnsupported);
    } else {
      hooks.showToast(EDITOR_TEXTS.formatIncomplete);
    }
  }

  // --- images -----------------------------------------------------------------------

  function captureInsertionPoint() {
    const note = hooks.activeNote();
    const editor = elements.editor;
    if (!note || !editor || editor.readOnly) return null;
    if (state.editorMode === 'preview') {
      return {
        noteId: note.id, body: note.body, start: note.body.length, end: note.body.length,
      };
    }
    return {
      noteId: note.id, body: note.body, start: editor.selectionStart, end: editor.selectionEnd,
    };
  }

  function changeImports(noteId, delta) {
    const count = (state.imageImports.get(noteId) ?? 0) + delta;
    if (count > 0) state.imageImports.set(noteId, count);
    else state.imageImports.delete(noteId);
  }

  async function insertRecords(point, records, failures) {
    await hooks.waitForLocalSaves();
    const note = state.notes.find((candidate) => candidate.id === point.noteId && !isSet(candidate.purgedAt));
    if (!note) {
      hooks.showToast(EDITOR_TEXTS.noteGone);
      return;
    }
    const result = insertImageReferences(note.body, point, records);
    note.body = result.body;
    note.updatedAt = clock.now();
    hooks.markEdited(note);
    const editor = elements.editor;
    if (state.activeId === note.id && editor) {
      const hadFocus = doc.activeElement === editor;
      editor.value = result.body;
      if (hadFocus) editor.setSelectionRange(result.caret, result.caret);
    }
    await hooks.queueLocalSave(note);
    hooks.renderNoteList();
    if (state.activeId === note.id) renderEditor({ preserveCaret: true });
    hooks.showSavedStatus();
    hooks.scheduleSync(IMAGE_SAVE_SYNC_DELAY_MS);
    if (failures.length > 0) hooks.showToast(partlyAddedText(records.length, failures[0]));
    else if (state.activeId !== note.id) hooks.showToast(EDITOR_TEXTS.addedToOtherNote);
  }

  async function addImages(files, point = captureInsertionPoint()) {
    const images = [...(files ?? [])].filter((file) => typeof file?.type === 'string' && file.type.startsWith('image/'));
    if (!point || images.length === 0) return;
    changeImports(point.noteId, images.length);
    refreshGallery();
    try {
      const records = [];
      const failures = [];
      for (const image of images) {
        try {
          records.push(await addImageFile(store, image));
        } catch (error) {
          failures.push(error?.message || EDITOR_TEXTS.imageFailed);
        }
      }
      if (records.length === 0) {
        hooks.showToast(failures[0] ?? EDITOR_TEXTS.noImages);
        return;
      }
      try {
        await insertRecords(point, records, failures);
      } catch (error) {
        hooks.showToast(error?.message || EDITOR_TEXTS.imageSaveFailed);
      }
    } finally {
      changeImports(point.noteId, -images.length);
      refreshGallery();
    }
  }

  function onPaste(event) {
    const target = captureInsertionPoint();
    const items = [...(event.clipboardData?.items ?? [])];
    const images = items
      .filter((item) => item.kind === 'file' && typeof item.type === 'string' && item.type.startsWith('image/'))
      .map((item) => item.getAsFile())
      .filter(Boolean);
    if (!target || images.length === 0) return;
    event.preventDefault();
    addImages(images, target);
  }

  // --- page events ---------------------------------------------------------------------

  function install() {
    const editor = elements.editor;
    editor?.addEventListener('input', onInput);
    editor?.addEventListener('compositionstart', () => {
      composing = true;
    });
    editor?.addEventListener('compositionend', () => {
      composing = false;
    });
    editor?.addEventListener('paste', onPaste);
    elements.editMode?.addEventListener('click', () => setEditorMode('edit'));
    elements.previewMode?.addEventListener('click', () => setEditorMode('preview'));
    for (const button of doc.querySelectorAll('[data-format]')) {
      // The text area keeps its focus and selection.
      button.addEventListener('mousedown', (event) => {
        if (event.button === 0) event.preventDefault();
      });
      button.addEventListener('click', () => formatCommand(button.dataset.format));
    }
    elements.addImage?.addEventListener('click', () => {
      state.imagePickerTarget = captureInsertionPoint();
      if (state.imagePickerTarget) elements.imageInput?.click();
    });
    doc.getElementById('compose-image')?.addEventListener('click', () => elements.addImage?.click());
    elements.imageInput?.addEventListener('change', () => {
      const input = elements.imageInput;
      const files = [...(input.files ?? [])];
      const target = state.imagePickerTarget ?? captureInsertionPoint();
      state.imagePickerTarget = null;
      input.value = '';
      addImages(files, target);
    });
    elements.imageInput?.addEventListener('cancel', () => {
      state.imagePickerTarget = null;
    });
    elements.pinNote?.addEventListener('click', () => {
      Promise.resolve(hooks.togglePin(state.activeId)).catch(report);
    });
    elements.deleteNote?.addEventListener('click', () => {
      Promise.resolve(hooks.toggleTrash(state.activeId)).catch(report);
    });
    elements.purgeNote?.addEventListener('click', () => {
      if (!isSet(state.activeId)) return;
      Promise.resolve(hooks.purgeSelectedNotes([state.activeId])).catch(report);
    });
    const more = doc.getElementById('note-more');
    more?.addEventListener('click', () => {
      if (hooks.activeNote()) hooks.openContextMenu(state.activeId, more);
    });
  }

  return {
    renderEditor,
    applyEditorMode,
    setEditorMode,
    showNote,
    openNote,
    refreshGallery,
    captureInsertionPoint,
    addImages,
    formatCommand,
    install,
  };
}
