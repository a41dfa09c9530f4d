// NoteExporter: saves a note's text, exactly as it is, as a Markdown file.
// The browser build starts a download; the desktop build stages the bytes in
// a temporary media file, lets the native side show the save dialog and copy
// it, and always discards the temporary file afterwards. Handles whose
// discard failed stay pending and block the next export until a cleanup
// succeeds.

import { cutCodeUnits } from '../images/attachments.js';
import { createMediaFiles, isMediaFileHandle, MEDIA_PIECE_BYTES } from '../images/media-files.js';
import { clickDownloadLink } from '../../shell/download-link.js';
import { codedError } from '../../lib/errors.js';
import { isSet } from '../../lib/values.js';
import { beginConfigurationSave, endConfigurationSave } from '../../shell/ui-state.js';
import { EXPORT_CLEANUP_TEXTS, UNTITLED_EXPORT_NAME } from '../texts.js';

export { EXPORT_CLEANUP_TEXTS, UNTITLED_EXPORT_NAME };

export const EXPORT_PIECE_BYTES = MEDIA_PIECE_BYTES;
export const EXPORT_URL_LIFETIME_MS = 60_000;
export const EXPORT_MIME = 'text/markdown';
const NAME_LIMIT = 80;

function exportError(code, extra = {}) {
  return Object.assign(codedError(code, code), extra);
}

/** The file name of a note: its first line, cleaned for file systems, plus ".md". */
export function exportFileName(note) {
  const body = typeof note?.body === 'string' ? note.body : '';
  const firstLine = body.split(/\r?\n/, 1)[0];
  let name = firstLine.replace(/^#+\s*/, '').trim();
  // A line of heading marks and blanks only has no title.
  if (/^[#\s]*$/.test(name)) name = '';
  // eslint-disable-next-line no-control-regex
  name = name.replace(/[<>:"/\\|?*\u0000-\u001f]/g, '_').replace(/[. ]+$/, '');
  name = cutCodeUnits(name, NAME_LIMIT);
  return `${name === '' ? UNTITLED_EXPORT_NAME : name}.md`;
}

/**
 * - `native`: the desktop build.
 * - `invoke(command, request)`: the native bridge's call (desktop).
 * - `document`, `urlApi` (`createObjectURL`, `revokeObjectURL`): the browser download.
 * - `defer(callback, ms)`: a timer; a timeout by default.
 */
export function NoteExporter({
  native = false,
  invoke,
  document: doc = globalThis.document,
  urlApi = globalThis.URL,
  defer = (callback, ms) => setTimeout(callback, ms),
} = {}) {
  let busy = false;
  const pending = new Set();
  const media = createMediaFiles(invoke);

  function download(bytes, name) {
    const blob = new Blob([bytes], { type: `${EXPORT_MIME};charset=utf-8` });
    clickDownloadLink({
      blob, name, document: doc, urlApi, defer, lifetimeMs: EXPORT_URL_LIFETIME_MS,
    });
    return { requested: true };
  }

  async function nativeExport(bytes, name) {
    if (!(await media.discard(pending))) throw exportError('note_export_cleanup_pending');
    const created = await media.create({
      name, mime: EXPORT_MIME, byteLength: bytes.length, purpose: 'download',
    });
    const handle = created?.handle;
    if (!isMediaFileHandle(handle)) throw exportError('note_export_invalid_handle');
    pending.add(handle);

    let result = null;
    let failure = null;
    try {
      await media.write(handle, bytes);
      await media.finish(handle);
      const answer = await media.exportFile(handle);
      if (typeof answer?.saved !== 'boolean') throw exportError('note_export_unconfirmed');
      result = { saved: answer.saved };
    } catch (error) {
      failure = error;
    }
    const remains = !(await media.discard(pending));
    if (result) return remains ? { ...result, cleanupPending: true } : result;
    if (remains) throw exportError('note_export_cleanup_pending', { cleanupPending: true });
    throw failure;
  }

  async function exportNote(note) {
    if (!note || typeof note.body !== 'string' || isSet(note.purgedAt)) throw exportError('note_export_unavailable');
    if (busy) throw exportError('note_export_busy');
    busy = true;
    try {
      const bytes = new TextEncoder().encode(note.body);
      const name = exportFileName(note);
      return native ? await nativeExport(bytes, name) : download(bytes, name);
    } finally {
      busy = false;
    }
  }

  async function cleanup() {
    if (busy) throw exportError('note_export_busy');
    busy = true;
    try {
      if (!(await media.discard(pending))) throw exportError('note_export_cleanup_pending');
      return { cleaned: true };
    } finally {
      busy = false;
    }
  }

  return {
    isBusy: () => busy,
    hasPendingCleanup: () => pending.size > 0,
    cleanup,
    export: exportNote,
  };
}

/** Shows the settings' export-cleanup card exactly while temporary files remain. */
export function updateExportCleanupCard(card, exporter) {
  if (card) card.hidden = !exporter.hasPendingCleanup();
}

/**
 * The card's retry button. `state` is the `UiState` record; `showToast` the
 * toast; `updateCard` brings the card up to date afterwards.
 */
export async function retryExportCleanup({
  state, exporter, button, showToast, updateCard,
}) {
  if (state.updateLocked || state.startupFailed) return;
  if (button) button.disabled = true;
  // Automatic syncs wait while the cleanup runs.
  beginConfigurationSave(state);
  try {
    await exporter.cleanup();
    showToast(EXPORT_CLEANUP_TEXTS.cleaned);
  } catch {
    showToast(EXPORT_CLEANUP_TEXTS.failed);
  } finally {
    if (button) button.disabled = false;
    endConfigurationSave(state);
    updateCard();
  }
}
