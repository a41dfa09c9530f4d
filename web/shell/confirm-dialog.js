// The page's single modal yes/no question for destructive actions.
// It answers "no" whenever the user's attention may have left it: a second
// question, a hidden page, leaving the window, Escape, the backdrop and any
// failure all resolve false. Texts are always set as text, never as markup.

import { cycleFocus } from './focus-cycle.js';
import { CONFIRM_TEXTS } from './texts.js';

const ID_PREFIX = 'orvane-confirm-';

const LIMITS = { title: 200, message: 32768, confirmLabel: 80 };

// Dialog numbers are page-wide: every service of one document shares them,
// so no two dialogs of a page share an id.
const dialogCounters = new WeakMap();

function nextDialogNumber(doc) {
  const next = (dialogCounters.get(doc) ?? 0) + 1;
  dialogCounters.set(doc, next);
  return next;
}

function validText(value, limit) {
  return typeof value === 'string' && value.trim() !== '' && value.length <= limit;
}

function readOptions(options) {
  if (options === null || typeof options !== 'object') return null;
  const title = options.title ?? CONFIRM_TEXTS.defaultTitle;
  const message = options.message;
  const confirmLabel = options.confirmLabel ?? CONFIRM_TEXTS.defaultConfirmLabel;
  if (!validText(title, LIMITS.title)) return null;
  if (!validText(message, LIMITS.message)) return null;
  if (!validText(confirmLabel, LIMITS.confirmLabel)) return null;
  const danger = options.danger === undefined ? true : Boolean(options.danger);
  return { title, message, confirmLabel, danger };
}

function isHidden(doc) {
  return doc.visibilityState === 'hidden' || doc.hidden === true;
}

function isInside(rect, x, y) {
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}

export function createConfirmDialog({ document: givenDocument, window: givenWindow } = {}) {
  const doc = givenDocument ?? globalThis.document;
  const win = givenWindow ?? doc?.defaultView ?? globalThis.window;
  let pending = null;
  let destroyed = false;

  function answer(question, value) {
    if (question.settled) return;
    question.settled = true;
    if (pending === question) pending = null;
    for (const [target, type, listener] of question.listeners) {
      try {
        target.removeEventListener(type, listener);
      } catch {
        // Nothing to undo for a target that is gone.
      }
    }
    question.listeners.length = 0;
    const dialog = question.dialog;
    if (dialog) {
      try {
        if (dialog.open) dialog.close();
      } catch {
        // Removing it below still takes it off the page.
      }
      try {
        dialog.remove();
      } catch {
        // Already detached.
      }
    }
    try {
      const previous = question.previousFocus;
      if (!isHidden(doc) && previous && previous.isConnected && typeof previous.focus === 'function') {
        previous.focus({ preventScroll: true });
      }
    } catch {
      // Focus return is a courtesy; the answer stands.
    }
    question.resolve(value === true);
  }

  function confirmAction(options) {
    if (destroyed || pending || !doc || !doc.body || isHidden(doc)) return Promise.resolve(false);
    const settings = readOptions(options);
    if (!settings) return Promise.resolve(false);

    let resolve;
    const promise = new Promise((done) => {
      resolve = done;
    });
    const question = {
      settled: false,
      resolve,
      dialog: null,
      listeners: [],
      previousFocus: doc.activeElement,
    };
    pending = question;

    try {
      const base = ID_PREFIX + nextDialogNumber(doc);
      const dialog = doc.createElement('dialog');
      dialog.className = settings.danger ? 'confirm-dialog is-danger' : 'confirm-dialog';
      dialog.setAttribute('data-danger', settings.danger ? 'true' : 'false');
      dialog.setAttribute('aria-modal', 'true');
      dialog.setAttribute('aria-labelledby', base + '-title');
      dialog.setAttribute('aria-describedby', base + '-message');

      const heading = doc.createElement('h2');
      heading.className = 'confirm-dialog-title';
      heading.id = base + '-title';
      heading.textContent = settings.title;

      const message = doc.createElement('p');
      message.className = 'confirm-dialog-message';
      message.id = base + '-message';
      message.textContent = settings.message;

      const actions = doc.createElement('div');
      actions.className = 'confirm-dialog-actions';

      const cancelButton = doc.createElement('button');
      cancelButton.type = 'button';
      cancelButton.className = 'confirm-dialog-cancel';
      cancelButton.textContent = CONFIRM_TEXTS.cancelLabel;

      const acceptButton = doc.createElement('button');
      acceptButton.type = 'button';
      acceptButton.className = 'confirm-dialog-accept';
      acceptButton.textContent = settings.confirmLabel;

      actions.append(cancelButton, acceptButton);
      dialog.append(heading, message, actions);
      question.dialog = dialog;
      doc.body.append(dialog);

      const listen = (target, type, listener) => {
        target.addEventListener(type, listener);
        question.listeners.push([target, type, listener]);
      };

      listen(cancelButton, 'click', (event) => {
        event.stopPropagation();
        answer(question, false);
      });
      listen(acceptButton, 'click', (event) => {
        event.stopPropagation();
        answer(question, !isHidden(doc) && dialog.open === true);
      });
      listen(dialog, 'cancel', (event) => {
        event.preventDefault();
        event.stopPropagation();
        answer(question, false);
      });
      listen(dialog, 'close', () => answer(question, false));
      listen(dialog, 'keydown', (event) => {
        // No key of the question reaches the page's own shortcuts, so the
        // question keeps Tab and Shift+Tab among its buttons itself: past
        // the last one the web view would hand the focus out of the window.
        event.stopPropagation();
        if (event.key === 'Escape') {
          event.preventDefault();
          answer(question, false);
        } else {
          cycleFocus(dialog, event);
        }
      });
      listen(dialog, 'click', (event) => {
        if (event.target !== dialog) return;
        const rect = dialog.getBoundingClientRect();
        if (!isInside(rect, event.clientX, event.clientY)) answer(question, false);
      });
      listen(doc, 'visibilitychange', () => {
        if (isHidden(doc)) answer(question, false);
      });
      if (win) {
        listen(win, 'pagehide', () => answer(question, false));
        listen(win, 'blur', () => answer(question, false));
      }

      if (typeof dialog.showModal !== 'function') {
        answer(question, false);
        return promise;
      }
      dialog.showModal();
      if (!dialog.open || isHidden(doc)) {
        answer(question, false);
        return promise;
      }
      cancelButton.focus({ preventScroll: true });
    } catch {
      answer(question, false);
    }
    return promise;
  }

  return {
    confirmAction,
    isOpen: () => pending !== null,
    cancel() {
      if (!pending) return false;
      answer(pending, false);
      return true;
    },
    destroy() {
      destroyed = true;
      if (pending) answer(pending, false);
    },
  };
}

// The page's one shared service, created on the first question.
let sharedService = null;

export function confirmAction(options) {
  sharedService ??= createConfirmDialog();
  return sharedService.confirmAction(options);
}

export function isOpen() {
  return sharedService ? sharedService.isOpen() : false;
}

export function cancel() {
  return sharedService ? sharedService.cancel() : false;
}

export const ConfirmDialog = Object.freeze({ confirmAction, isOpen, cancel });
