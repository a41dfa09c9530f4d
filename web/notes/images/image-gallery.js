// The images of the open note under the editor, the image viewer dialog, and
// the image saver behind the viewer's save button.
//
// The gallery only reads: it never changes a note or an attachment. A viewer
// generation counter and the remembered card make late save outcomes
// harmless: an outcome is written only while the same viewing is still open.
//
// The saver hands the original bytes over unchanged. The browser build shares
// or downloads them synchronously inside the click, where the browser still
// counts the user's gesture; the desktop build stages them in a temporary
// media file and always discards it afterwards.

import { checkStoredAttachment, cutCodeUnits, findAttachmentReferences } from './attachments.js';
import { createMediaFiles, isMediaFileHandle } from './media-files.js';
import { clickDownloadLink } from '../../shell/download-link.js';
import {
  addingImagesText, GALLERY_TEXTS, IMAGE_DEFAULT_NAME, IMAGE_SAVE_ABORTED, IMAGE_SAVE_ERROR_MESSAGES, IMAGE_SAVE_ERROR_TEXTS,
} from '../texts.js';

export { GALLERY_TEXTS, IMAGE_SAVE_ERROR_MESSAGES, IMAGE_SAVE_ERROR_TEXTS };

export const IMAGE_SAVE_URL_LIFETIME_MS = 60_000;
const NAME_LIMIT = 170;
const SHOWN_TYPES = new Set(['image/png', 'image/jpeg', 'image/webp', 'image/gif']);
const IMAGE_EXTENSIONS = Object.freeze({
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/webp': 'webp',
  'image/gif': 'gif',
});

export class ImageSaveError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'ImageSaveError';
    this.code = code;
  }
}

const M = IMAGE_SAVE_ERROR_MESSAGES;

function errorCode(value) {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object' && typeof value.code === 'string') return value.code;
  return '';
}

// A code alone, or followed by ":" and a detail.
function hasCode(code, names) {
  return names.some((name) => code === name || code.startsWith(`${name}:`));
}

/** The user text for a save failure (an error, or its code). */
export function imageSaveErrorText(value) {
  const code = errorCode(value);
  const T = IMAGE_SAVE_ERROR_TEXTS;
  if (code === 'image_save_cleanup_pending') return T.cleanupPending;
  if (hasCode(code, [
    'image_save_permission_denied', 'image_save_permission_required', 'native_image_save_permission_required',
  ])) return T.permission;
  if (hasCode(code, ['image_save_unsupported', 'native_image_save_unsupported'])) return T.unsupported;
  const verification = [
    'invalid_attachment', 'unsupported_image', 'image_too_large', 'image_save_invalid_', 'image_save_verification_failed',
  ];
  if (verification.some((prefix) => code.startsWith(prefix))) return T.verification;
  return T.other;
}

/** The file name of a saved image; its media type, not its old name, decides the extension. */
export function imageFileName(record) {
  let name = String(record?.name ?? '').replace(/[.\s]+$/u, '').replace(/\.(?:png|jpe?g|webp|gif)$/i, '');
  if (name === '') name = IMAGE_DEFAULT_NAME;
  name = cutCodeUnits(name, NAME_LIMIT);
  const extension = IMAGE_EXTENSIONS[record?.mime];
  return extension ? `${name}.${extension}` : name;
}

function detectMobile(nav) {
  if (nav?.userAgentData?.mobile === true) return true;
  if (/Android|iPhone|iPad|iPod/.test(String(nav?.userAgent ?? ''))) return true;
  return nav?.platform === 'MacIntel' && Number(nav?.maxTouchPoints) > 1;
}

function abortError() {
  return new DOMException(IMAGE_SAVE_ABORTED, 'AbortError');
}

function isCancellation(error) {
  if (error?.name === 'AbortError') return true;
  return hasCode(errorCode(error), ['native_file_cancelled', 'native_image_save_cancelled']);
}

/**
 * - `native`: the desktop build; `nativeCall(command, request)`: the native
 *   bridge's call (shell/native-bridge.js).
 * - `navigator`, `document`, `urlApi`, `FileClass`, `BlobClass`: the browser's parts.
 * - `defer(callback, ms)`: a timer; a timeout by default.
 * - `mobile`: detected from the navigator when not given.
 */
export function ImageSaver({
  native = false,
  nativeCall,
  navigator: nav = globalThis.navigator,
  document: doc = globalThis.document,
  urlApi = globalThis.URL,
  FileClass = globalThis.File,
  BlobClass = globalThis.Blob,
  defer = (callback, ms) => setTimeout(callback, ms),
  mobile = detectMobile(nav),
} = {}) {
  const isMobile = Boolean(mobile);
  // Also held by a cleanup, so that a save and a cleanup never discard the same handle at once.
  let busy = false;
  const pending = new Set();
  const media = createMediaFiles(nativeCall);

  async function discardPending() {
    if (!(await media.discard(pending))) {
      throw new ImageSaveError('image_save_cleanup_pending', M.cleanupPending);
    }
    return { status: 'cleaned' };
  }

  function checkSignal(signal) {
    if (signal?.aborted) throw abortError();
  }

  async function nativeSave(record, signal) {
    let result = null;
    let failure = null;
    try {
      checkSignal(signal);
      await discardPending();
      checkSignal(signal);
      const created = await media.create({
        name: imageFileName(record), mime: record.mime, byteLength: record.byteLength, purpose: 'download',
      });
      const handle = created?.handle;
      if (!isMediaFileHandle(handle)) {
        throw new ImageSaveError('image_save_invalid_response', M.invalidHandle);
      }
      pending.add(handle);
      await media.write(handle, record.bytes, () => checkSignal(signal));
      checkSignal(signal);
      await media.finish(handle);
      checkSignal(signal);
      // The native dialog may already be showing: no abort check after this call.
      const answer = await media.saveImage(handle);
      if (answer?.saved === false) {
        result = { status: 'cancelled' };
      } else if (answer?.saved === true && (answer.destination === 'gallery' || answer.destination === 'file')) {
        result = { status: 'saved', destination: answer.destination };
      } else {
        throw new ImageSaveError('image_save_invalid_response', M.unconfirmed);
      }
    } catch (error) {
      failure = error ?? new Error('image save failed');
    }
    try {
      await discardPending();
    } catch (cleanupError) {
      if (result) return { ...result, cleanupPending: true };
      cleanupError.cleanupPending = true;
      throw cleanupError;
    }
    if (failure) {
      if (isCancellation(failure)) return { status: 'cancelled' };
      throw failure;
    }
    return result;
  }

  function download(blob, name) {
    if (typeof doc?.createElement !== 'function' || typeof urlApi?.createObjectURL !== 'function') {
      throw new ImageSaveError('image_save_unsupported', M.browserUnsupported);
    }
    clickDownloadLink({
      blob, name, document: doc, urlApi, defer, lifetimeMs: IMAGE_SAVE_URL_LIFETIME_MS,
    });
    return Promise.resolve({ status: 'requested', mobile: isMobile });
  }

  // Runs synchronously up to the share or the click: the browser allows
  // both only while the user's gesture is still current.
  function browserSave(record) {
    const name = imageFileName(record);
    const blob = new BlobClass([record.bytes], { type: record.mime });
    if (isMobile && typeof nav?.share === 'function' && typeof nav?.canShare === 'function'
      && typeof FileClass === 'function') {
      const file = new FileClass([blob], name, { type: record.mime });
      let shareable;
      try {
        shareable = Boolean(nav.canShare({ files: [file] }));
      } catch {
        shareable = false;
      }
      if (shareable) {
        let sharing;
        try {
          sharing = Promise.resolve(nav.share({ files: [file], title: name }));
        } catch (error) {
          sharing = Promise.reject(error);
        }
        return sharing.then(() => ({ status: 'shared' }), (error) => {
          if (error?.name === 'AbortError') return { status: 'cancelled' };
          if (error?.name === 'NotAllowedError') {
            throw new ImageSaveError('image_save_permission_denied', M.permissionDenied);
          }
          throw error;
        });
      }
    }
    return download(blob, name);
  }

  /** Saves the image of a display descriptor; failures before any waiting are thrown at once. */
  function save(descriptor, { signal } = {}) {
    const record = checkStoredAttachment(descriptor);
    if (!native) return browserSave(record);
    if (busy) throw new ImageSaveError('image_save_busy', M.busy);
    if (typeof nativeCall !== 'function') throw new ImageSaveError('image_save_unsupported', M.nativeUnsupported);
    busy = true;
    return nativeSave(record, signal).finally(() => {
      busy = false;
    });
  }

  async function cleanup() {
    if (busy) throw new ImageSaveError('image_save_busy', M.busy);
    if (pending.size === 0) return { status: 'cleaned' };
    busy = true;
    try {
      return await discardPending();
    } finally {
      busy = false;
    }
  }

  return {
    save,
    cleanup,
    hasPendingCleanup: () => pending.size > 0,
  };
}

function isUsableImage(descriptor) {
  return typeof descriptor?.url === 'string' && descriptor.url.startsWith('blob:') && SHOWN_TYPES.has(descriptor.mime);
}

/**
 * - `section`: #attachment-section; `dialog`: #image-viewer.
 * - `getImage(id)`: the display descriptor or none (asynchronous).
 * - `saveImage(descriptor, { signal })`, `cleanupImageSaves()`,
 *   `hasPendingImageCleanup()`: the image saver's three functions.
 */
export function AttachmentGallery({
  section,
  dialog,
  getImage,
  saveImage,
  cleanupImageSaves,
  hasPendingImageCleanup = () => false,
}) {
  const doc = section.ownerDocument;
  const countLabel = section.querySelector('.attachment-count');
  const progress = section.querySelector('.attachment-progress');
  const retry = section.querySelector('.attachment-retry');
  const list = section.querySelector('.attachment-list');
  const viewerTitle = dialog.querySelector('.image-viewer-title');
  const closeButton = dialog.querySelector('.image-viewer-close');
  const viewerImage = dialog.querySelector('.image-viewer-image');
  const saveButton = dialog.querySelector('.image-viewer-save');
  const statusLine = dialog.querySelector('.image-viewer-status');
  const browserHelp = dialog.querySelector('.image-viewer-browser-help');
  const T = GALLERY_TEXTS;

  let shownNoteId = null;
  const cards = new Map();
  let pendingCount = 0;
  let viewerCard = null;
  let opener = null;
  let generation = 0;
  let runningSave = null;
  let saveController = null;

  // --- header and cards ------------------------------------------------------------

  function renderHeader() {
    const count = cards.size;
    section.hidden = count === 0 && pendingCount === 0;
    countLabel.textContent = count > 0 ? `${T.count} · ${count}` : T.count;
    progress.hidden = pendingCount <= 0;
    progress.textContent = pendingCount > 0 ? addingImagesText(pendingCount) : '';
    retry.hidden = ![...cards.values()].some((card) => card.status === 'missing' || card.status === 'error');
  }

  function setCardState(card, status, text) {
    card.status = status;
    card.figure.dataset.state = status;
    card.placeholder.textContent = text;
    card.placeholder.hidden = status === 'ready';
    card.img.hidden = status !== 'ready';
    card.thumb.setAttribute('aria-label', status === 'ready' ? `${T.viewPrefix}${card.name}` : `${card.name}，${text}`);
    renderHeader();
    if (card === viewerCard) updateSaveButton();
  }

  const isCurrent = (card) => cards.get(card.id) === card;

  function loadCard(card) {
    if (card.loading) return card.loading;
    card.source = null;
    setCardState(card, 'loading', T.loading);
    const load = Promise.resolve()
      .then(() => getImage(card.id))
      .then((descriptor) => {
        if (!isCurrent(card)) return;
        if (!descriptor) {
          setCardState(card, 'missing', T.missing);
          return;
        }
        if (!isUsableImage(descriptor)) throw new Error('not a displayable image');
        card.source = descriptor;
        card.img.alt = card.name;
        card.img.src = descriptor.url;
        setCardState(card, 'ready', '');
      })
      .catch(() => {
        if (isCurrent(card)) setCardState(card, 'error', T.loadFailed);
      })
      .finally(() => {
        card.loading = null;
      });
    card.loading = load;
    return load;
  }

  function buildCard(id) {
    const figure = doc.createElement('figure');
    figure.className = 'attachment-card';
    figure.dataset.attachmentId = id;
    const thumb = doc.createElement('button');
    thumb.type = 'button';
    thumb.className = 'attachment-thumbnail';
    const img = doc.createElement('img');
    img.setAttribute('loading', 'lazy');
    img.setAttribute('decoding', 'async');
    img.alt = '';
    img.hidden = true;
    const placeholder = doc.createElement('span');
    placeholder.className = 'attachment-placeholder';
    thumb.append(img, placeholder);
    const caption = doc.createElement('figcaption');
    figure.append(thumb, caption);
    const card = {
      id, name: IMAGE_DEFAULT_NAME, figure, thumb, img, placeholder, caption, status: 'loading', source: null, loading: null,
    };
    thumb.addEventListener('click', () => {
      if (card.source) openViewer(card);
      else loadCard(card);
    });
    img.addEventListener('error', () => {
      if (!isCurrent(card) || card.status !== 'ready') return;
      card.source = null;
      setCardState(card, 'error', T.displayFailed);
    });
    return card;
  }

  function removeCard(card) {
    if (card === viewerCard) closeViewer();
    cards.delete(card.id);
    card.figure.remove();
  }

  // One entry per id, in the order of first appearance, named by the last reference.
  function referencedImages(note) {
    const body = typeof note?.body === 'string' ? note.body : '';
    const names = new Map();
    for (const reference of findAttachmentReferences(body)) names.set(reference.id, reference.name);
    return names;
  }

  async function refresh(note, pending = 0) {
    const noteId = note?.id ?? null;
    if (noteId !== shownNoteId) {
      closeViewer();
      shownNoteId = noteId;
      cards.clear();
      list.replaceChildren();
    }
    pendingCount = Number.isFinite(pending) && pending > 0 ? pending : 0;
    const images = referencedImages(note);
    for (const card of [...cards.values()]) if (!images.has(card.id)) removeCard(card);
    const loads = [];
    let position = 0;
    for (const [id, written] of images) {
      let card = cards.get(id);
      if (!card) {
        card = buildCard(id);
        cards.set(id, card);
      }
      card.name = written === '' ? IMAGE_DEFAULT_NAME : written;
      card.img.alt = card.name;
      card.caption.textContent = card.name;
      card.thumb.title = card.name;
      const here = list.children[position] ?? null;
      if (here !== card.figure) list.insertBefore(card.figure, here);
      if (card.status === 'ready') setCardState(card, 'ready', '');
      else loads.push(loadCard(card));
      position += 1;
    }
    renderHeader();
    await Promise.all(loads);
  }

  // --- viewer ----------------------------------------------------------------------

  function updateSaveButton() {
    const saving = runningSave !== null;
    saveButton.disabled = saving || !viewerCard?.source;
    if (saving) saveButton.textContent = T.savingButton;
    else saveButton.textContent = hasPendingImageCleanup() ? T.cleanupButton : T.saveButton;
    if (saving) saveButton.setAttribute('aria-busy', 'true');
    else saveButton.removeAttribute('aria-busy');
  }

  function openViewer(card) {
    if (!card.source) return;
    generation += 1;
    viewerCard = card;
    opener = card.thumb;
    viewerTitle.textContent = card.name;
    viewerImage.alt = card.name;
    viewerImage.src = card.source.url;
    statusLine.textContent = runningSave ? T.previousRunning : T.saveHint;
    browserHelp.hidden = true;
    updateSaveButton();
    if (!dialog.open) dialog.showModal();
    closeButton.focus({ preventScroll: true });
  }

  function closeViewer() {
    generation += 1;
    viewerCard = null;
    saveController?.abort();
    if (dialog.open) dialog.close();
    updateSaveButton();
  }

  function onDialogClosed() {
    // Opened again before the close event arrived: that viewing stays.
    if (dialog.open) return;
    generation += 1;
    viewerCard = null;
    saveController?.abort();
    viewerImage.removeAttribute('src');
    const back = opener;
    opener = null;
    if (back?.isConnected) back.focus({ preventScroll: true });
  }

  function resultText(result) {
    switch (result?.status) {
      case 'saved':
        return result.destination === 'gallery' ? T.savedGallery : T.savedFile;
      case 'cancelled':
        return T.cancelled;
      case 'shared':
        return T.shared;
      case 'requested':
        return T.requested;
      case 'cleaned':
        return T.cleaned;
      default:
        return T.unconfirmed;
    }
  }

  function onSaveClick() {
    if (runningSave || !viewerCard?.source) return;
    const card = viewerCard;
    const viewing = generation;
    const controller = new AbortController();
    saveController = controller;
    const cleanupMode = Boolean(hasPendingImageCleanup());
    statusLine.textContent = cleanupMode ? T.cleaning : T.preparing;
    browserHelp.hidden = true;
    let started;
    try {
      started = Promise.resolve(cleanupMode ? cleanupImageSaves() : saveImage(card.source, { signal: controller.signal }));
    } catch (error) {
      started = Promise.reject(error);
    }
    const stillShown = () => dialog.open && generation === viewing && viewerCard === card;
    const run = started
      .then((result) => {
        if (!stillShown()) return;
        statusLine.textContent = resultText(result) + (result?.cleanupPending ? T.cleanupPendingSuffix : '');
        browserHelp.hidden = !(result?.status === 'requested' && result.mobile === true);
      }, (error) => {
        if (!stillShown()) return;
        statusLine.textContent = imageSaveErrorText(error);
        const code = errorCode(error);
        browserHelp.hidden = !(code === 'image_save_unsupported' || code === 'image_save_permission_denied');
      })
      .finally(() => {
        if (runningSave === run) runningSave = null;
        if (saveController === controller) saveController = null;
        if (dialog.open && generation !== viewing) statusLine.textContent = T.previousDone;
        updateSaveButton();
      });
    runningSave = run;
    updateSaveButton();
  }

  // Tab and Shift+Tab cycle through the viewer's focusable elements.
  function focusables() {
    const candidates = dialog.querySelectorAll('button:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])');
    return [...candidates].filter((element) => element.tabIndex >= 0 && element.getClientRects().length > 0);
  }

  function trapFocus(event) {
    if ((event.key !== 'Tab' && event.code !== 'Tab') || !dialog.open) return;
    const items = focusables();
    const active = doc.activeElement;
    const outside = !dialog.contains(active);
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && (outside || active === first)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (outside || active === last)) {
      event.preventDefault();
      first.focus();
    }
  }

  retry.addEventListener('click', () => {
    for (const card of cards.values()) if (card.status !== 'ready') loadCard(card);
  });
  closeButton.addEventListener('click', () => closeViewer());
  saveButton.addEventListener('click', () => onSaveClick());
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    closeViewer();
  });
  // A click on the backdrop reaches the dialog element itself.
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) closeViewer();
  });
  dialog.addEventListener('close', () => onDialogClosed());
  doc.addEventListener('keydown', trapFocus);

  return {
    refresh,
    close: closeViewer,
    isSaving: () => runningSave !== null,
  };
}
