// MarkdownOpenHandler: brings the Markdown files that the desktop asked the
// app to open onto the screen. The native side keeps each opened file as a
// ticket; every 750 ms the handler lists the tickets, reads the first usable
// one (which consumes it) and either opens the note that a file of the bound
// notes folder belongs to, or imports a file from elsewhere once as a note of
// its own and opens it. It acts only while the app is idle enough
// (`canHandle`); a file read while the app became busy waits in memory for a
// later tick. The imported note's id comes from the file's location and
// content, so opening the same unchanged file again only opens that note.
//
// The opened file is never written. No DOM here; the timers come from the
// clock it is given.

import { encoder, subtle } from '../lib/bytes.js';
import { systemClock } from '../lib/clock.js';
import { codedError } from '../lib/errors.js';
import { isPlainObject, isSet } from '../lib/values.js';
import { utf8Length } from '../notes/sync/sync-pass.js';
import { newNoteRecord } from '../notes/sync/sync-records.js';
import { MARKDOWN_FILE_LIMIT, parseMarkdownFile } from './file-codec.js';
import { OPEN_ERROR_TEXTS } from './texts.js';

export const OPEN_POLL_MS = 750;
export const HANDLED_TICKETS_KEPT = 32;
export const TICKET_LIFE_MS = 120_000;
// A ticket may come from a clock a little ahead of the page's.
export const CLOCK_AHEAD_MS = 5000;
export const IMPORTED_ID_PREFIX = 'md-open-';

const TICKET_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const SHA256_HEX = /^[0-9a-f]{64}$/;

// Native codes that share one text of the table.
const CODE_ALIASES = Object.freeze({
  markdown_open_ticket_expired: 'markdown_open_expired',
  markdown_changed: 'markdown_open_changed',
  markdown_file_too_large: 'markdown_too_large',
  markdown_open_ticket_invalid: 'markdown_open_invalid',
  markdown_open_invalid_selection: 'markdown_open_invalid',
  markdown_invalid_path: 'markdown_open_invalid',
});

/** The user text of a failure (a code, or an error with `code`). */
export function openErrorText(failure) {
  const raw = typeof failure === 'string' ? failure : failure?.code;
  const code = typeof raw === 'string' && Object.hasOwn(CODE_ALIASES, raw) ? CODE_ALIASES[raw] : raw;
  return typeof code === 'string' && Object.hasOwn(OPEN_ERROR_TEXTS, code)
    ? OPEN_ERROR_TEXTS[code] : OPEN_ERROR_TEXTS.other;
}

function hex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

/** The id of the note imported from the file `sourceId` with the content hash `hash`. */
export async function importedNoteId(sourceId, hash) {
  const digest = await subtle().digest('SHA-256', encoder.encode(`${sourceId}:${hash}`));
  return IMPORTED_ID_PREFIX + hex(new Uint8Array(digest));
}

function openFailure(code) {
  return codedError('The opened Markdown file cannot be shown', code);
}

function isGone(note) {
  return isSet(note.deletedAt) || isSet(note.purgedAt);
}

const HANDLED = 'handled';
const PUT_OFF = 'put-off';

/**
 * Options: `supported`, `call(command, request)` (the native bridge),
 * `store` (`getNote`), `vault` (the folder engine: `getConfig`,
 * `resolveOpenedPath`), `saveNote(note)`, `openNote(id)`, `canHandle()`,
 * `onImported()`, `onError(text)`, `now()`, `setInterval`, `clearInterval`.
 */
export class MarkdownOpenHandler {
  #supported;
  #call;
  #store;
  #vault;
  #saveNote;
  #openNote;
  #canHandle;
  #onImported;
  #onError;
  #now;
  #setInterval;
  #clearInterval;

  #interval = null;
  #started = false;
  #stopped = false;
  #polling = false;
  #waiting = null;
  #handled = [];

  constructor({
    supported = false,
    call,
    store,
    vault,
    saveNote,
    openNote,
    canHandle = () => true,
    onImported = () => {},
    onError = () => {},
    now = () => systemClock.now(),
    setInterval = (callback, ms) => globalThis.setInterval(callback, ms),
    clearInterval = (handle) => globalThis.clearInterval(handle),
  } = {}) {
    this.#supported = Boolean(supported);
    this.#call = call;
    this.#store = store;
    this.#vault = vault;
    this.#saveNote = saveNote;
    this.#openNote = openNote;
    this.#canHandle = canHandle;
    this.#onImported = onImported;
    this.#onError = onError;
    this.#now = now;
    this.#setInterval = setInterval;
    this.#clearInterval = clearInterval;
  }

  /** A tick runs, or a file read waits to be shown. */
  get busy() {
    return this.#polling || this.#waiting !== null;
  }

  start() {
    if (!this.#supported || this.#started || this.#stopped) return;
    this.#started = true;
    this.#interval = this.#setInterval(() => {
      this.tick().catch(() => {});
    }, OPEN_POLL_MS);
    this.tick().catch(() => {});
  }

  /** Ends polling for good. */
  stop() {
    this.#stopped = true;
    if (this.#interval !== null) this.#clearInterval(this.#interval);
    this.#interval = null;
  }

  #mayAct() {
    return !this.#stopped && Boolean(this.#canHandle());
  }

  async tick() {
    if (!this.#supported || this.#polling || !this.#mayAct()) return;
    this.#polling = true;
    try {
      if (this.#waiting === null) {
        const tickets = await this.#call('native_markdown_open_peek');
        if (!this.#mayAct()) return;
        const ticket = (Array.isArray(tickets) ? tickets : []).find((each) => this.#usable(each));
        if (!ticket) return;
        const read = await this.#call('native_markdown_open_read', { ticketId: ticket.ticketId });
        this.#waiting = read;
        if (!isPlainObject(read) || read.ticketId !== ticket.ticketId) throw openFailure('markdown_open_invalid');
      }
      if (!this.#mayAct()) return;
      const outcome = await this.#handle(this.#waiting);
      if (outcome === HANDLED) {
        this.#remember(this.#waiting.ticketId);
        this.#waiting = null;
      }
    } catch (error) {
      this.#waiting = null;
      this.#onError(openErrorText(error));
    } finally {
      this.#polling = false;
    }
  }

  #usable(ticket) {
    if (!isPlainObject(ticket)) return false;
    const { ticketId, createdAt, expiresAt } = ticket;
    const now = this.#now();
    return typeof ticketId === 'string' && TICKET_ID.test(ticketId)
      && Number.isSafeInteger(createdAt) && Number.isSafeInteger(expiresAt)
      && createdAt > 0 && createdAt <= now + CLOCK_AHEAD_MS
      && expiresAt > now && expiresAt > createdAt && expiresAt - createdAt <= TICKET_LIFE_MS
      && !this.#handled.includes(ticketId);
  }

  #remember(ticketId) {
    this.#handled.push(ticketId);
    while (this.#handled.length > HANDLED_TICKETS_KEPT) this.#handled.shift();
  }

  async #handle(read) {
    if (typeof read.ticketId !== 'string' || !TICKET_ID.test(read.ticketId)
      || typeof read.sourceId !== 'string' || !SHA256_HEX.test(read.sourceId)
      || typeof read.hash !== 'string' || !SHA256_HEX.test(read.hash)
      || typeof read.body !== 'string' || utf8Length(read.body) > MARKDOWN_FILE_LIMIT) {
      throw openFailure('markdown_open_invalid');
    }
    return isSet(read.managed) ? this.#openManaged(read) : this.#importOutside(read);
  }

  // A file of the bound notes folder opens the note it belongs to, never
  // one in the trash.
  async #openManaged(read) {
    const { managed } = read;
    const rootId = this.#vault.getConfig()?.rootId;
    if (!isPlainObject(managed) || typeof managed.rootId !== 'string' || managed.rootId !== rootId
      || typeof managed.path !== 'string' || managed.path === '') {
      throw openFailure('markdown_open_unmapped');
    }
    const noteId = await this.#vault.resolveOpenedPath(managed.rootId, managed.path, read.hash);
    if (!this.#mayAct()) return PUT_OFF;
    if (!isSet(noteId)) throw openFailure('markdown_open_unmapped');
    const note = await this.#store.getNote(noteId);
    if (!this.#mayAct()) return PUT_OFF;
    if (!note || isGone(note)) throw openFailure('markdown_open_deleted');
    await this.#openNote(noteId);
    return HANDLED;
  }

  // A file from elsewhere becomes a note once; a marker it carries is
  // dropped, and a note the user deleted is not brought back.
  async #importOutside(read) {
    const { body } = parseMarkdownFile(read.body);
    const id = await importedNoteId(read.sourceId, read.hash);
    if (!this.#mayAct()) return PUT_OFF;
    const existing = await this.#store.getNote(id);
    if (!this.#mayAct()) return PUT_OFF;
    if (existing && isGone(existing)) throw openFailure('markdown_open_deleted');
    if (!existing) {
      await this.#saveNote(newNoteRecord(id, body, this.#now()));
      this.#onImported();
    }
    if (!this.#mayAct()) return PUT_OFF;
    await this.#openNote(id);
    return HANDLED;
  }
}
