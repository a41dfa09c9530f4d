// The two feedback helpers every view uses: the toast (one polite status
// line that a newer text replaces at once, no queue) and the sync-status
// line of the sidebar button and the editor footer.

import { OFFLINE_SAVED_TEXT, SAVED_TEXT } from './texts.js';

export { OFFLINE_SAVED_TEXT, SAVED_TEXT };

export const TOAST_MS = 2800;

/**
 * - `state`: the `UiState` record (`toastTimer`, `syncStatusRevision`).
 * - `elements`: the `ElementMap` (`toast`, `syncButton`, `syncLabel`, `editorStatus`).
 * - `clock`: `setTimeout`, `clearTimeout`.
 * - `isOnline`: the browser's online reading.
 */
// A modal dialog sits in the top layer, above any z-index: the toast is a
// manual popover shown again each time, so it comes above every open dialog.
// Once shown it stays open and only fades; it never takes pointer input
// while faded.
function raise(toast) {
  if (typeof toast.showPopover !== 'function') return;
  try {
    if (toast.matches(':popover-open')) toast.hidePopover();
    toast.showPopover();
  } catch {
    // A toast that cannot be raised still shows where it is.
  }
}

export function createFeedback({ state, elements, clock, isOnline }) {
  function showToast(text) {
    if (state.toastTimer !== null && state.toastTimer !== undefined) clock.clearTimeout(state.toastTimer);
    state.toastTimer = null;
    const toast = elements.toast;
    if (!toast) return;
    toast.textContent = String(text ?? '');
    raise(toast);
    toast.classList.add('is-visible');
    // The text stays in the element after it is hidden.
    state.toastTimer = clock.setTimeout(() => {
      state.toastTimer = null;
      toast.classList.remove('is-visible');
    }, TOAST_MS);
  }

  function setSyncStatus(kind, text) {
    state.syncStatusRevision += 1;
    elements.syncButton?.setAttribute('data-state', kind);
    if (elements.syncLabel) elements.syncLabel.textContent = text;
    if (elements.editorStatus) {
      elements.editorStatus.setAttribute('data-state', kind);
      elements.editorStatus.textContent = text;
    }
  }

  function showSavedStatus(text = SAVED_TEXT) {
    if (isOnline()) setSyncStatus('local', text);
    else setSyncStatus('offline', OFFLINE_SAVED_TEXT);
  }

  return { showToast, setSyncStatus, showSavedStatus };
}
