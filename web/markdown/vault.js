// MarkdownVault: keeps the notes of the client store and the `.md` files of
// the bound notes folder in step, both ways. The engine never touches the
// disk itself: every file operation is a native Markdown command that
// refuses to overwrite what changed since the engine last saw it (expected
// hash or version). What the engine knows about a folder lives in meta
// records keyed by the folder's root id: the file index, the merge bases
// (the body that note and file last agreed on) and copy markers.
//
// Work runs one job at a time on a promise queue: passes, configuration
// changes and the last steps of a reveal. Every note the engine changes goes
// through `commit`, a compare-and-swap against the note as it was read.
//
// No DOM here; timers come from the clock it is given.

import { systemClock } from '../lib/clock.js';
import { codedError } from '../lib/errors.js';
import { isPlainObject, isSet } from '../lib/values.js';
import { conflictCopyBody } from '../notes/sync/conflict-copy.js';
import { utf8Length } from '../notes/sync/sync-pass.js';
import {
  MARKDOWN_FILE_LIMIT,
  checkMarkdownNoteId,
  checkRelativeMarkdownPath,
  duplicateFileName,
  fileTextHash,
  formatMarkdownFile,
  legacyManagedName,
  managedNameForNote,
  matchScannedFiles,
  mergeMarkdownText,
  parseMarkdownFile,
  toCrlf,
} from './file-codec.js';
import { MARKDOWN_ERROR_TEXTS, MARKDOWN_TEXTS } from './texts.js';

export const SCHEDULE_DELAY_MS = 100;
export const MISSING_FILE_DELAY_MS = 4000;
// The native side refuses longer note ids.
const MAX_NATIVE_NOTE_ID_BYTES = 128;

const INDEX_PREFIX = 'markdownFileIndex:';
const BASE_PREFIX = 'markdownFileBase:';
const COPY_PREFIX = 'markdownCopySource:';
// Merge bases recorded before they are written together.
const BASES_HELD = 500;

const CHANGED_UNDER_US = new Set(['markdown_conflict', 'markdown_changed_recoverable']);
const SIZE_FAILURES = new Set(['markdown_file_too_large', 'markdown_too_large', 'payload_too_large']);
// What one file can be that the engine cannot take (another encoding, a
// link, a pipe, a folder on its way that is a link or closed to the app):
// that note waits, the file is named, and the other notes go on.
const FILE_FAILURES = new Set([
  'markdown_invalid_utf8', 'markdown_unsafe_file', 'markdown_unsafe_directory', 'markdown_permission_denied',
  'markdown_invalid_path',
]);
// Read failures that still show a file under the listed name: its note's
// entry is not taken for missing.
const STILL_THERE = new Set([...FILE_FAILURES, ...SIZE_FAILURES, 'markdown_changed', 'markdown_missing']);
// File names a status names in full; the rest are counted.
const NAMES_SHOWN = 3;
// Digits too: "markdown_invalid_utf8" is one of the native codes.
const NATIVE_CODE = /^markdown_[a-z0-9_]+$/;
const CONTROL_OR_SURROGATE = /[\p{Cc}\p{Cs}]/u;

const noop = () => {};

/** The error code of a failure: a native code string, an error's `code`, or "markdown_unavailable". */
export function codeOf(error) {
  if (typeof error === 'string' && NATIVE_CODE.test(error)) return error;
  if (error !== null && typeof error === 'object' && typeof error.code === 'string' && error.code !== '') {
    return error.code;
  }
  return 'markdown_unavailable';
}

/** The engine's text for a code (or an error with `code`). */
export function markdownErrorText(error) {
  const code = typeof error === 'string' ? error : error?.code;
  return (typeof code === 'string' && Object.hasOwn(MARKDOWN_ERROR_TEXTS, code))
    ? MARKDOWN_ERROR_TEXTS[code] : MARKDOWN_TEXTS.unknownError;
}

function tableText(code) {
  return Object.hasOwn(MARKDOWN_ERROR_TEXTS, code) ? MARKDOWN_ERROR_TEXTS[code] : null;
}

const FOLD_KEYS = new Map();
const FOLD_KEYS_HELD = 100_000;

function sameStrings(before, now) {
  return before.length === now.length && before.every((text, index) => text === now[index]);
}

// Two scans' listings name the same files at the same versions.
function sameListing(before, now) {
  if (before === now) return true;
  if (before.length !== now.length) return false;
  for (let index = 0; index < now.length; index += 1) {
    if (before[index].path !== now[index]?.path || before[index].version !== now[index].version) return false;
  }
  return true;
}

/**
 * Relative paths grouped by their NFC lower-cased form, so names that differ
 * only in letter case or Unicode normal form count as the same name.
 */
export class PathFoldSet {
  #groups = new Map();

  static key(path) {
    let key = FOLD_KEYS.get(path);
    if (key === undefined) {
      // Every pass folds every path again; most were folded before.
      if (FOLD_KEYS.size >= FOLD_KEYS_HELD) FOLD_KEYS.clear();
      key = path.normalize('NFC').toLowerCase();
      FOLD_KEYS.set(path, key);
    }
    return key;
  }

  // Lists given to addAll, folded only once the set is first used.
  #later = [];

  constructor(paths = []) {
    for (const path of paths) this.add(path);
  }

  /** Adds every path of the list when the set is next used. */
  addAll(paths) {
    this.#later.push(paths);
  }

  #fold() {
    const lists = this.#later;
    this.#later = [];
    for (const list of lists) for (const path of list) this.#add(path);
  }

  add(path) {
    this.#fold();
    this.#add(path);
  }

  #add(path) {
    const key = PathFoldSet.key(path);
    if (!this.#groups.has(key)) this.#groups.set(key, new Set());
    this.#groups.get(key).add(path);
  }

  delete(path) {
    this.#fold();
    const key = PathFoldSet.key(path);
    const group = this.#groups.get(key);
    if (!group) return;
    group.delete(path);
    if (group.size === 0) this.#groups.delete(key);
  }

  /** Whether some path other than `except` folds to the same name. */
  has(path, except = null) {
    this.#fold();
    const group = this.#groups.get(PathFoldSet.key(path));
    if (!group) return false;
    for (const held of group) if (held !== except) return true;
    return false;
  }
}

// First files of notes in flight at once while the page records the ones
// before them (the native side writes them one after another).
const FRESH_WRITES_IN_FLIGHT = 3;

function copyConfig(config) {
  return { ...config };
}

// The body a merge-base record says note and file last agreed on, or null.
function agreedBody(base) {
  return isPlainObject(base) && typeof base.body === 'string' ? base.body : null;
}

// A failure that concerns the file at `path` only.
function fileFailure(code, path) {
  const error = codedError(`The file ${JSON.stringify(path)} cannot be taken`, code);
  error.path = path;
  return error;
}

function namedList(paths) {
  const shown = paths.slice(0, NAMES_SHOWN).join('、');
  return paths.length > NAMES_SHOWN ? MARKDOWN_TEXTS.moreNames(shown, paths.length) : shown;
}

function usableCopySource(value, noteId) {
  return typeof value === 'string' && value.trim() !== '' && !CONTROL_OR_SURROGATE.test(value)
    && value !== noteId && utf8Length(value) <= MAX_NATIVE_NOTE_ID_BYTES;
}

/**
 * Options: `store` (`getAllNotes`, `getNote`, `getMeta`, `setMeta`, optional
 * `scrubPurgedNoteCaches`), `commit(note, expected)`, `beforeScan()`,
 * `isBusy()`, `invoke(command, args)` (rejects with the native code string),
 * `supported`, `onStatus(status)`, `clock` (`now`, `setTimeout`,
 * `clearTimeout`), `now()` and `newId()`.
 */
export class MarkdownVault {
  #store;
  #commit;
  #beforeScan;
  #isBusy;
  #invoke;
  #supported;
  #onStatus;
  #clock;
  #now;
  #newId;

  #config;
  #entries = new Map();
  // Note ids of the entries by path.
  #atPath = new Map();
  // Merge bases recorded but not yet stored, by meta key: written together
  // before the index, so a file never has an index entry without its base.
  #pendingBases = new Map();
  // Entry objects whose path and note id passed the matching checks.
  #checkedEntries = new WeakSet();
  // What the pass skipped, said in the status of a pass that ends ready.
  #notices = [];
  // Files of this pass that the engine could not take, by path: their code.
  #heldFiles = new Map();
  #loadedRoot = null;
  // The key and text of the index as this engine last wrote it.
  #savedIndex = null;
  // Whether an entry may have changed since the index was last compared.
  #indexDirty = true;
  // Per note, the stamp (getNoteStamps) of the version a full pass last
  // found nothing to do for; dropped whenever its entry or base changes.
  #settled = new Map();
  // Counts changes of entries, so a note's turn knows whether it did any.
  #touches = 0;
  // Counts entries set and dropped; with #touches it dates #livePaths.
  #entryWrites = 0;
  // The paths of the entries not in the trash, as of the last change of any
  // entry: every pass starts from them, and most passes change nothing.
  #livePaths = null;
  // The last full pass that found every file as its entry has it, and the
  // last one that found no note to visit, with the entries and readings they
  // saw: while none of these moves, the next pass would find the same.
  #quietFolder = null;
  #quietNotes = null;
  // The last listing the scan gave, with its digest.
  #listing = null;
  #error = null;
  #lastUpdatedAt = null;
  #passWanted = false;
  #fullWanted = false;
  #suspended = false;
  // Quitting: the running pass stops after the file it is on.
  #halting = false;
  #targeted = new Set();
  #timer = null;
  #currentPass = null;
  #tail = Promise.resolve();
  #jobs = 0;

  constructor({
    store,
    commit = async () => false,
    beforeScan = async () => {},
    isBusy = () => false,
    invoke,
    supported = false,
    onStatus = noop,
    clock = systemClock,
    now = () => clock.now(),
    newId = () => globalThis.crypto.randomUUID(),
  } = {}) {
    this.#store = store;
    this.#commit = commit;
    this.#beforeScan = beforeScan;
    this.#isBusy = isBusy;
    this.#invoke = invoke;
    this.#supported = Boolean(supported);
    this.#onStatus = onStatus;
    this.#clock = clock;
    this.#now = now;
    this.#newId = newId;
    this.#config = { supported: this.#supported, enabled: false };
  }

  get busy() {
    return this.#jobs > 0;
  }

  get pending() {
    return this.#passWanted || this.#targeted.size > 0;
  }

  getConfig() {
    return copyConfig(this.#config);
  }

  errorText(error) {
    return markdownErrorText(error);
  }

  // --- start and configuration ----------------------------------------------

  async initialize() {
    if (!this.#supported) {
      this.#report({ state: 'unsupported' });
      return;
    }
    try {
      let answer = await this.#configCall('status');
      if (!answer?.directory) answer = await this.#configCall('initialize-default');
      this.#adopt(answer);
      if (this.#config.rootId && this.#config.directory) await this.#loadIndex();
      if (this.#config.enabled) await this.#startVaultPass(true);
      else this.#reportIdle();
    } catch (error) {
      this.#error = codeOf(error);
      this.#report({ state: 'error', message: tableText(this.#error) ?? MARKDOWN_TEXTS.startFailed });
      throw error;
    }
  }

  async configure(action) {
    if (this.#suspended) throw codedError('The folder engine is paused', 'markdown_suspended');
    return this.#enqueue(async () => {
      const oldRoot = this.#config.rootId ?? null;
      this.#adopt(await this.#configCall(action));
      if ((this.#config.rootId ?? null) !== oldRoot) {
        this.#entries = new Map();
        this.#atPath = new Map();
        this.#settled.clear();
        this.#loadedRoot = null;
        this.#lastUpdatedAt = null;
        this.#error = null;
      }
      if (this.#config.enabled) {
        this.#loadedRoot = null;
        await this.#runVaultPass(true);
      } else {
        this.#reportIdle();
      }
      return this.getConfig();
    });
  }

  #configCall(action) {
    return this.#invoke('native_markdown_config', { request: { action } });
  }

  #adopt(answer) {
    if (!isPlainObject(answer)) throw codedError('The folder configuration is unreadable', 'markdown_config_invalid');
    this.#config = {
      supported: answer.supported === true,
      enabled: answer.enabled === true,
      directory: typeof answer.directory === 'string' ? answer.directory : null,
      rootId: typeof answer.rootId === 'string' ? answer.rootId : null,
    };
  }

  #reportIdle() {
    this.#report({ state: this.#config.directory ? 'disabled' : 'unconfigured' });
  }

  #report(fields) {
    this.#onStatus({
      config: this.getConfig(),
      linked: this.#entries.size,
      lastUpdatedAt: this.#lastUpdatedAt,
      error: this.#error,
      ...fields,
    });
  }

  // --- Finder -----------------------------------------------------------------------

  /** Whether the note's file can be shown in Finder. */
  getRevealState(noteId) {
    if (!this.#supported || !this.#config.supported) return { supported: false, enabled: false };
    if (!this.#config.rootId || !this.#config.directory) {
      return { supported: true, enabled: false, settingsRequired: true, reason: MARKDOWN_TEXTS.chooseFirst };
    }
    if (this.#suspended || this.#loadedRoot !== this.#config.rootId) {
      return { supported: true, enabled: false, reason: MARKDOWN_TEXTS.indexUnavailable };
    }
    const entry = this.#entries.get(noteId);
    if (!entry || entry.trashed || isSet(entry.missingSince)
      || typeof entry.path !== 'string' || typeof entry.version !== 'string') {
      return { supported: true, enabled: false, reason: MARKDOWN_TEXTS.noFileYet };
    }
    return { supported: true, enabled: true };
  }

  async revealNote(noteId) {
    const notMapped = () => codedError('The note has no file yet', 'markdown_note_not_mapped');
    if (!this.getRevealState(noteId).enabled) throw notMapped();
    return this.#enqueue(async () => {
      if (!this.getRevealState(noteId).enabled) throw notMapped();
      const note = await this.#store.getNote(noteId);
      if (!note || isSet(note.deletedAt) || isSet(note.purgedAt)) {
        throw codedError('The note is not available', 'markdown_note_unavailable');
      }
      const answer = await this.#invoke('native_markdown_reveal_note', { request: { noteId } });
      if (answer?.revealed !== true) throw codedError('The file was not shown', 'markdown_reveal_failed');
      return { revealed: true };
    });
  }

  /** The note of a file in the bound folder that Finder asked the app to open, or null. */
  async resolveOpenedPath(rootId, path, hash) {
    if (!this.#supported || this.#suspended || rootId !== this.#config.rootId || typeof path !== 'string') return null;
    const managedAt = () => {
      for (const [noteId, entry] of this.#entries) {
        if (entry.path === path && entry.nameMode === 'managed' && !entry.trashed && !isSet(entry.missingSince)) {
          return noteId;
        }
      }
      return null;
    };
    const before = managedAt();
    if (this.#config.enabled) await this.#startVaultPass(true);
    return this.#enqueue(async () => {
      if (this.#suspended || rootId !== this.#config.rootId || this.#loadedRoot !== rootId) return null;
      const enabled = this.#config.enabled;
      if (enabled && this.#error !== null) return null;
      for (const [noteId, entry] of this.#entries) {
        if (entry.path === path && !entry.trashed && !isSet(entry.missingSince) && (enabled || entry.hash === hash)) {
          return noteId;
        }
      }
      if (enabled && before !== null) {
        const entry = this.#entries.get(before);
        if (entry && entry.nameMode === 'managed' && !entry.trashed && !isSet(entry.missingSince)) return before;
      }
      return null;
    });
  }

  // --- scheduling ---------------------------------------------------------------

  schedule(noteId = null, full = false) {
    if (isSet(noteId)) this.#targeted.add(noteId);
    if (full) this.#fullWanted = true;
    this.#passWanted = true;
    if (this.#suspended) return;
    this.#clearTimer();
    this.#timer = this.#clock.setTimeout(() => {
      this.#timer = null;
      this.#startVaultPass().catch(noop);
    }, SCHEDULE_DELAY_MS);
  }

  refresh() {
    return this.#startVaultPass(true);
  }

  async flush() {
    this.#clearTimer();
    await this.#startVaultPass();
  }

  async quiesce() {
    this.#suspended = true;
    this.#clearTimer();
    while (this.#jobs > 0) await this.#tail;
  }

  /**
   * Before the app quits: no pass starts from now on, and the running one
   * ends after the files it is writing, with their merge bases and the
   * index stored, so no file is left that the index does not know.
   */
  async halt() {
    this.#halting = true;
    await this.quiesce();
  }

  resume() {
    if (!this.#suspended || this.#halting) return;
    this.#suspended = false;
    if (this.pending) this.schedule(null, this.#fullWanted);
  }

  #clearTimer() {
    if (this.#timer !== null) this.#clock.clearTimeout(this.#timer);
    this.#timer = null;
  }

  // Each job runs after the one before it, however that one ended.
  #enqueue(job) {
    this.#jobs += 1;
    const result = this.#tail.then(job);
    this.#tail = result.then(noop, noop).finally(() => {
      this.#jobs -= 1;
    });
    return result;
  }

  #startVaultPass(full = false) {
    if (full) this.#fullWanted = true;
    this.#passWanted = true;
    if (this.#suspended) return this.#tail;
    if (this.#currentPass) return this.#currentPass;
    const pass = this.#enqueue(async () => {
      if (this.#suspended) return;
      const runFull = this.#fullWanted;
      this.#fullWanted = false;
      this.#passWanted = false;
      await this.#runVaultPass(runFull);
    });
    this.#currentPass = pass;
    pass.catch(noop).then(() => {
      if (this.#currentPass === pass) this.#currentPass = null;
      if (this.#passWanted && !this.#suspended) this.schedule(null, this.#fullWanted);
    });
    return pass;
  }

  async #runVaultPass(full) {
    try {
      await this.#pass(full);
    } catch (error) {
      // The bases of the files written so far are kept, as the index entries are in memory.
      await this.#storeBases().catch(noop);
      this.#error = codeOf(error);
      this.#report({ state: 'error', message: tableText(this.#error) ?? MARKDOWN_TEXTS.passFailed });
    }
  }

  // --- the pass -------------------------------------------------------------------

  async #pass(full) {
    if (this.#suspended || !this.#config.enabled || !this.#config.rootId || this.#isBusy()) return;
    await this.#beforeScan();
    if (this.#isBusy()) return;
    await this.#loadIndex();
    const counters = { imported: 0, written: 0, renamed: 0, conflicts: 0, deleted: 0, skippedPurged: 0 };
    this.#error = null;
    this.#notices = [];
    this.#heldFiles = new Map();
    this.#report({ state: 'working' });
    const paths = new PathFoldSet();
    paths.addAll(this.#liveEntryPaths());
    if (full) await this.#folderSide(counters, paths);
    await this.#noteSide(full, counters, paths);
    await this.#saveIndex();
    this.#lastUpdatedAt = this.#now();
    if (this.#error === 'markdown_conflict' && !this.#fullWanted) this.#error = null;
    const { skippedPurged, ...rest } = counters;
    const status = { state: this.#error ? 'pending' : 'ready', ...rest };
    if (skippedPurged > 0) status.skippedPurged = skippedPurged;
    const message = this.#error ? this.#errorMessage() : null;
    if (message !== null) status.message = message;
    else if (!this.#error && this.#notices.length > 0) status.message = this.#notices.join(' ');
    this.#report(status);
  }

  async #folderSide(counters, paths) {
    const rootId = this.#config.rootId;
    const scan = await this.#scan(rootId);
    let complete = scan.complete === true;
    // Paths the scan skipped and named (a link, a pipe, a folder too deep):
    // what lies there is not taken in, but it is there, so no note is taken
    // as deleted because of it; the rest of the folder is seen whole.
    const skippedPaths = this.#namedSkips(scan);
    if (!complete && skippedPaths !== null) {
      complete = true;
      this.#notices.push(MARKDOWN_TEXTS.skippedFiles(namedList(skippedPaths)));
    } else if (!complete) {
      const skipped = Number.isSafeInteger(scan.skipped) && scan.skipped > 0 ? scan.skipped : 0;
      this.#notices.push(MARKDOWN_TEXTS.scanIncomplete(MARKDOWN_ERROR_TEXTS.markdown_scan_limit, skipped));
    }
    const listed = Array.isArray(scan.files) ? scan.files : [];
    const quiet = this.#quietFolder;
    this.#quietFolder = null;
    if (complete && quiet && this.#stillQuiet(quiet, rootId) && sameListing(quiet.listed, listed)
      && sameStrings(quiet.skipped, skippedPaths ?? [])
      && (quiet.rows === null || quiet.rows === await this.#noteStampRows())) {
      paths.addAll(quiet.paths);
      this.#quietFolder = quiet;
      return;
    }
    // Paths whose file is there but was not taken in this time.
    const present = new Set(skippedPaths ?? []);
    const byPath = new Map();
    for (const [noteId, entry] of this.#entries) byPath.set(entry.path, { noteId, entry });
    // A name no path may carry (a control character) is left out and named;
    // its file may be a note's, so no file counts as deleted meanwhile.
    const scanned = [];
    for (const file of listed) {
      const known = byPath.get(file?.path);
      if ((known && this.#checkedEntries.has(known.entry)) || this.#plainPath(file?.path)) {
        scanned.push(file);
      } else {
        complete = false;
        this.#notices.push(MARKDOWN_TEXTS.skippedName(JSON.stringify(String(file?.path))));
      }
    }
    paths.addAll(scanned.map((file) => file.path));

    const taken = new Map();
    let allUnchanged = true;
    for (const file of scanned) {
      const known = byPath.get(file.path);
      if (known && known.entry.version === file.version) {
        taken.set(file.path, { path: file.path, version: file.version, noteId: known.noteId, unchanged: true });
        continue;
      }
      allUnchanged = false;
      try {
        taken.set(file.path, await this.#readScannedFile(file));
      } catch (error) {
        const code = codeOf(error);
        this.#error = code;
        if (FILE_FAILURES.has(code)) this.#holdFile(file.path, code);
        if (STILL_THERE.has(code)) present.add(file.path);
        else complete = false;
      }
    }

    const scannedPaths = new Set(scanned.map((file) => file.path));
    let matches;
    let missing;
    if (allUnchanged && this.#atPath.size === this.#entries.size) {
      // Every file is one the index knows, as it was: each matches its own
      // entry by path, and the entries of no file are the missing ones.
      this.#checkEntries();
      for (const file of taken.values()) this.#takeUnchanged(file);
      matches = [];
      missing = [];
      for (const [noteId, entry] of this.#entries) if (!scannedPaths.has(entry.path)) missing.push({ path: entry.path, noteId });
    } else {
      const entryList = [...this.#entries].map(([noteId, entry]) => ({ path: entry.path, noteId }));
      ({ matches, missing } = matchScannedFiles(
        [...taken.values()].map((file) => ({ path: file.path, noteId: file.noteId })),
        entryList,
      ));
    }
    for (const match of matches) {
      if (this.#halting) return;
      try {
        await this.#takeFile(taken.get(match.path), match, counters, paths, scannedPaths);
      } catch (error) {
        this.#passOverFileFailure(error);
      }
    }
    if (!complete) return;
    if (present.size > 0) missing = missing.filter(({ path }) => !this.#under(present, path));
    // Entries whose file is long gone and whose note is in the trash or gone
    // stay as they are for as long as their notes do.
    const now = this.#now();
    const settled = missing.every(({ noteId }) => {
      const since = this.#entries.get(noteId)?.missingSince;
      return isSet(since) && now - since >= MISSING_FILE_DELAY_MS;
    });
    const rows = missing.length > 0 && settled ? await this.#noteStampRows() : null;
    const touches = this.#touches;
    await this.#settleMissing(missing, counters);
    // A named skip's notice is said again from the same listing.
    if (allUnchanged && settled && this.#touches === touches && this.#error === null
      && counters.deleted === 0 && (missing.length === 0 || rows !== null)) {
      this.#quietFolder = {
        rootId, entries: this.#entries, touches, listed, skipped: skippedPaths ?? [], paths: [...scannedPaths], rows,
      };
    }
  }

  // The folder's listing. The scan is told the digest of the listing it gave
  // last, and answers "unchanged" instead of all of it again when it still
  // stands: at ten thousand files that is a megabyte and more per pass.
  async #scan(rootId) {
    const held = this.#listing?.rootId === rootId ? this.#listing : null;
    this.#listing = null;
    let scan = await this.#call('native_markdown_scan', { knownListing: held?.listing ?? '' });
    if (scan?.unchanged === true && !(held && scan.listing === held.listing)) {
      scan = await this.#call('native_markdown_scan', {});
    }
    if (scan?.rootId !== rootId) throw codedError('The folder was bound anew', 'markdown_root_changed');
    const files = scan.unchanged === true ? held.files : scan.files;
    if (typeof scan.listing === 'string' && Array.isArray(files)) this.#listing = { rootId, listing: scan.listing, files };
    return { ...scan, files };
  }

  // The current error's text; files the engine could not take are named
  // after the text of their code.
  #errorMessage() {
    const byCode = new Map();
    for (const [path, code] of this.#heldFiles) {
      if (!byCode.has(code)) byCode.set(code, []);
      byCode.get(code).push(path);
    }
    const parts = [];
    if (!byCode.has(this.#error)) {
      const text = tableText(this.#error);
      if (text !== null) parts.push(text);
    }
    const codes = [...byCode.keys()].sort((a, b) => (a === this.#error ? -1 : b === this.#error ? 1 : 0));
    for (const code of codes) {
      parts.push(MARKDOWN_TEXTS.namedFiles(tableText(code) ?? MARKDOWN_TEXTS.unknownError, namedList(byCode.get(code))));
    }
    return parts.length > 0 ? parts.join(' ') : null;
  }

  #holdFile(path, code) {
    if (typeof path === 'string') this.#heldFiles.set(path, code);
  }

  // The paths a scan skipped, when it named every skip; else null.
  #namedSkips(scan) {
    const named = scan.skippedPaths;
    if (!Array.isArray(named) || named.length !== scan.skipped || named.length === 0) return null;
    return named.every((path) => typeof path === 'string' && path !== '') ? named : null;
  }

  // Whether `path` is one of `paths` or lies in a folder that is.
  #under(paths, path) {
    if (paths.has(path)) return true;
    for (let at = path.indexOf('/'); at > 0; at = path.indexOf('/', at + 1)) {
      if (paths.has(path.slice(0, at))) return true;
    }
    return false;
  }

  // The store's note stamps, where it has them: the same rows while no note was written.
  async #noteStampRows() {
    return typeof this.#store.getNoteStamps === 'function' ? this.#store.getNoteStamps() : null;
  }

  #stillQuiet(quiet, rootId) {
    return quiet.rootId === rootId && quiet.entries === this.#entries && quiet.touches === this.#touches;
  }

  // A failure that concerns one file ends the pass pending and lets it go on
  // with the others; a file changed again under the engine is read anew by
  // the next full pass. Anything else ends the pass.
  #passOverFileFailure(error) {
    const code = codeOf(error);
    if (CHANGED_UNDER_US.has(code)) {
      this.#fullWanted = true;
      this.#error = code;
    } else if (SIZE_FAILURES.has(code)) {
      this.#error = code;
    } else if (FILE_FAILURES.has(code)) {
      this.#error = code;
      this.#holdFile(error?.path, code);
    } else {
      throw error;
    }
  }

  #plainPath(path) {
    try {
      checkRelativeMarkdownPath(path);
      return true;
    } catch {
      return false;
    }
  }

  // What matching checks of every entry, once per entry object.
  #checkEntries() {
    for (const [noteId, entry] of this.#entries) {
      if (this.#checkedEntries.has(entry)) continue;
      checkRelativeMarkdownPath(entry.path);
      checkMarkdownNoteId(noteId);
      this.#checkedEntries.add(entry);
    }
  }

  #takeUnchanged(file) {
    const entry = this.#entries.get(file.noteId);
    if (entry && entry.missingSince !== null) {
      entry.missingSince = null;
      this.#touch(file.noteId);
    }
  }

  async #takeFile(file, match, counters, paths, scannedPaths) {
    if (file.unchanged) {
      this.#takeUnchanged(file);
      return;
    }
    let copySource = match.reason === 'duplicate-id' ? match.sourceNoteId : null;
    if (copySource !== null && !(await this.#copySourceUsable(copySource, counters))) return;
    let noteId = match.noteId ?? this.#newId();
    let note = await this.#store.getNote(noteId);
    const copyKey = this.#key(COPY_PREFIX, noteId);
    const recorded = await this.#store.getMeta(copyKey, null);
    if (isSet(recorded)) {
      if (note) {
        await this.#store.setMeta(copyKey, null);
      } else {
        if (!usableCopySource(recorded, noteId)) {
          throw codedError('The copied file names no usable note', 'markdown_copy_source_unavailable');
        }
        copySource = recorded;
      }
      if (copySource !== null && !(await this.#copySourceUsable(copySource, counters))) return;
    }
    if (!note && utf8Length(noteId) > MAX_NATIVE_NOTE_ID_BYTES) {
      noteId = this.#newId();
      note = null;
    }
    const base = this.#baseFor(await this.#readBase(noteId), file);
    if (note && !isSet(note.deletedAt) && match.reason !== 'renamed') {
      await this.#settleNameMode(note, this.#entries.get(noteId), base);
    }
    const entry = this.#entries.get(noteId);
    if (match.reason === 'renamed' && entry) {
      const moving = entry.pendingRename;
      const ownRename = isPlainObject(moving) && moving.from === entry.path && moving.to === file.path
        && moving.hash === file.hash;
      if (!ownRename) {
        entry.nameMode = 'manual';
        delete entry.managedFilename;
        delete entry.pendingRename;
        this.#touch(noteId);
      }
      if (!scannedPaths.has(entry.path)) paths.delete(entry.path);
    }
    if (note && isSet(note.purgedAt)) {
      counters.skippedPurged += 1;
      await this.#forgetPurged(noteId);
      return;
    }
    if (note && !isSet(note.deletedAt) && note.body === file.body && file.noteId === noteId) {
      await this.#recordEntry(noteId, note.body, file);
      return;
    }
    await this.#importFile(file, noteId, note, base, counters, copySource);
  }

  // Entries whose file a complete scan no longer found.
  async #settleMissing(missing, counters) {
    const now = this.#now();
    for (const { path, noteId } of missing) {
      const entry = this.#entries.get(noteId);
      if (!entry || entry.path !== path) continue;
      if (isSet(entry.pendingRename)) {
        // A note whose rename is in flight is never deleted because its file vanished.
        if (!isSet(entry.missingSince)) entry.missingSince = now;
        this.#touch(noteId);
        this.#error = 'markdown_changed_recoverable';
        continue;
      }
      if (!isSet(entry.missingSince)) {
        entry.missingSince = now;
        this.#touch(noteId);
        continue;
      }
      if (now - entry.missingSince < MISSING_FILE_DELAY_MS) continue;
      const note = await this.#store.getNote(noteId);
      if (!note || isSet(note.deletedAt)) continue;
      const base = await this.#readBase(noteId);
      if (agreedBody(base) === note.body) {
        const trashed = {
          ...note,
          deletedAt: now,
          updatedAt: Math.max(now, note.updatedAt + 1),
          pinned: false,
        };
        if (await this.#commit(trashed, note)) {
          entry.trashed = true;
          this.#touch(noteId);
          counters.deleted += 1;
        }
      } else {
        // Edited in the app since: the note keeps its text and gets a new file.
        this.#deleteEntry(noteId);
        this.#touch(noteId);
        this.#targeted.add(noteId);
      }
    }
  }

  async #noteSide(full, counters, paths) {
    const { count, read, stamps } = full ? await this.#notesToVisit() : await this.#targetedNotes();
    const writes = this.#freshWrites(counters, paths);
    let notes = [];
    let bases = null;
    // A slice at a time: the first files go out before the last notes are
    // read, and the next slice is read while this one is written. The
    // writes still in flight concern the notes before this slice alone.
    let next = null;
    const readAhead = (from) => {
      next = from < count ? read(from, from + BASES_HELD) : null;
      next?.catch(noop);
    };
    readAhead(0);
    try {
      for (let at = 0; at < count; at += 1) {
        if (this.#halting) break;
        if (at % BASES_HELD === 0) {
          notes = await next;
          readAhead(at + BASES_HELD);
          bases = await this.#readBases(notes.map((note) => note.id));
          await this.#recordIntents(notes, bases);
        }
        const note = notes[at % BASES_HELD];
        if (note === undefined) continue;
        const entry = this.#entries.get(note.id);
        // A note that gets its first file needs nothing that the writes
        // still in flight record.
        if (!isSet(note.purgedAt) && !isSet(note.deletedAt) && (!entry || entry.trashed)) {
          await writes.add(note);
          continue;
        }
        await writes.drain();
        const touches = this.#touches;
        let base = bases.get(note.id) ?? null;
        if (isSet(note.purgedAt)) {
          await this.#forgetPurged(note.id);
          base = null;
        }
        if (!isSet(note.deletedAt) && entry && isSet(entry.missingSince) && !entry.trashed) continue;
        try {
          if (isSet(note.deletedAt)) await this.#trashFile(note.id, entry);
          else await this.#writeSide(note, entry, base, counters, paths);
          this.#targeted.delete(note.id);
        } catch (error) {
          this.#noteFailed(note.id, error);
          continue;
        }
        // Nothing to do for this version of the note: later full passes skip
        // it until it, its entry or its base changes.
        if (stamps && this.#touches === touches && stamps.has(note.id)) this.#settled.set(note.id, stamps.get(note.id));
      }
    } catch (error) {
      // What was written is recorded all the same.
      await writes.drain().catch(() => {});
      throw error;
    }
    await writes.drain();
  }

  // A note whose file work failed waits behind the others for the next
  // pass, unless the failure ends this one.
  #noteFailed(noteId, error) {
    this.#passOverFileFailure(error);
    if (this.#targeted.delete(noteId)) this.#targeted.add(noteId);
  }

  // The first files of notes without one (their managed name taken as
  // #writeSide takes it), a few in flight at once: each is recorded in the
  // order they went out, as when written one after another, and a failure
  // is taken in its turn. One that ends the pass ends it once the writes
  // already under way are recorded too.
  #freshWrites(counters, paths) {
    const queue = [];
    const start = async (note) => {
      const managed = await managedNameForNote(note);
      let path = managed;
      for (let n = 1; paths.has(path); n += 1) path = duplicateFileName(managed, n);
      const answer = this.#startWrite(note, path, null, false);
      answer.catch(() => {});
      paths.add(path);
      return { note, path, managed, answer };
    };
    const settle = async ({ note, path, managed, answer }) => {
      try {
        const written = await answer;
        await this.#recordEntry(note.id, note.body, { ...written, crlf: false },
          { nameMode: 'managed', managedFilename: managed }, note);
        counters.written += 1;
        await this.#renameManaged(note, counters, paths);
        this.#targeted.delete(note.id);
      } catch (error) {
        paths.delete(path);
        this.#noteFailed(note.id, error);
      }
    };
    const drain = async () => {
      let ending = null;
      while (queue.length > 0) {
        try {
          await settle(queue.shift());
        } catch (error) {
          ending ??= error;
        }
      }
      if (ending !== null) throw ending;
    };
    const add = async (note) => {
      let write;
      try {
        write = await start(note);
      } catch (error) {
        await drain();
        this.#noteFailed(note.id, error);
        return;
      }
      queue.push(write);
      if (queue.length >= FRESH_WRITES_IN_FLIGHT) await settle(queue.shift());
    };
    return { add, drain };
  }

  // A full pass's notes: those that changed since a pass last found nothing
  // to do for them, and the targeted ones, in the order of getAllNotes; the
  // notes themselves are read a slice at a time (`read(from, to)`).
  async #notesToVisit() {
    const store = this.#store;
    if (typeof store.getNoteStamps !== 'function' || typeof store.getNotesByIds !== 'function') {
      return this.#visitAll(await store.getAllNotes(), null);
    }
    const rows = await store.getNoteStamps();
    const quiet = this.#quietNotes;
    this.#quietNotes = null;
    if (quiet && quiet.rows === rows && this.#targeted.size === 0 && this.#stillQuiet(quiet, this.#config.rootId)) {
      this.#quietNotes = quiet;
      return this.#visitAll([], quiet.stamps);
    }
    const stamps = new Map();
    const wanted = [];
    for (const { id, stamp } of rows) {
      stamps.set(id, stamp);
      if (this.#settled.get(id) !== stamp || this.#targeted.has(id)) wanted.push(id);
    }
    for (const id of this.#settled.keys()) if (!stamps.has(id)) this.#settled.delete(id);
    if (wanted.length === 0) {
      // The store answers the same rows again while no note was written.
      this.#quietNotes = {
        rootId: this.#config.rootId, entries: this.#entries, touches: this.#touches, rows, stamps,
      };
      return this.#visitAll([], stamps);
    }
    // A note gone meanwhile is left out of its slice.
    const read = async (from, to) => {
      const slice = wanted.slice(from, to);
      const order = new Map(slice.map((id, position) => [id, position]));
      const notes = (await store.getNotesByIds(slice)).filter((note) => order.has(note.id));
      notes.sort((a, b) => order.get(a.id) - order.get(b.id));
      return notes;
    };
    return { count: wanted.length, read, stamps };
  }

  #visitAll(notes, stamps) {
    return { count: notes.length, read: async (from, to) => notes.slice(from, to), stamps };
  }

  async #targetedNotes() {
    const notes = [];
    for (const id of [...this.#targeted]) {
      const note = await this.#store.getNote(id);
      // Nothing to write for a note that is not there.
      if (note) notes.push(note);
      else this.#targeted.delete(id);
    }
    return this.#visitAll(notes, null);
  }

  // The merge bases of the notes, read together where the store can.
  async #readBases(noteIds) {
    const bases = new Map();
    if (noteIds.length === 0) return bases;
    if (typeof this.#store.getMetaValues === 'function') {
      const keys = new Map(noteIds.map((id) => [this.#key(BASE_PREFIX, id), id]));
      const wanted = [...keys.keys()].filter((key) => !this.#pendingBases.has(key));
      for (const [key, value] of await this.#store.getMetaValues(wanted)) bases.set(keys.get(key), value);
      for (const [key, id] of keys) if (this.#pendingBases.has(key)) bases.set(id, this.#pendingBases.get(key));
      return bases;
    }
    for (const id of noteIds) bases.set(id, await this.#readBase(id));
    return bases;
  }

  async #trashFile(noteId, entry) {
    if (!entry || entry.trashed || isSet(entry.missingSince)) return;
    try {
      await this.#call('native_markdown_trash', { path: entry.path, expectedHash: entry.hash });
      entry.trashed = true;
      this.#touch(noteId);
    } catch (error) {
      const code = codeOf(error);
      this.#touch(noteId);
      if (CHANGED_UNDER_US.has(code)) {
        // The file changed: the next full pass reads it first.
        this.#fullWanted = true;
        this.#error = code;
      } else if (code === 'markdown_missing') {
        // Already gone: nothing is left to move.
        entry.trashed = true;
      } else {
        throw error;
      }
    }
  }

  async #writeSide(note, entry, base, counters, paths) {
    const live = Boolean(entry) && !entry.trashed;
    if (live) await this.#settleNameMode(note, entry, base);
    if (!live || agreedBody(base) !== note.body) {
      let path;
      let extra = {};
      if (live) {
        path = entry.path;
      } else {
        const managed = await managedNameForNote(note);
        path = managed;
        for (let n = 1; paths.has(path); n += 1) path = duplicateFileName(managed, n);
        extra = { nameMode: 'managed', managedFilename: managed };
      }
      await this.#writeNote(note, path, live ? entry.hash : null, extra, live && entry.crlf === true);
      paths.add(path);
      counters.written += 1;
    }
    await this.#renameManaged(note, counters, paths);
  }

  async #renameManaged(note, counters, paths) {
    const entry = this.#entries.get(note.id);
    if (!entry || entry.nameMode !== 'managed' || entry.trashed || isSet(entry.missingSince)) return;
    const name = await managedNameForNote(note);
    if (entry.managedFilename === name && !isSet(entry.pendingRename)) return;
    const from = entry.path;
    const folder = from.slice(0, from.lastIndexOf('/') + 1);
    let target = folder + name;
    for (let n = 1; paths.has(target, target === from ? from : null); n += 1) {
      target = folder + duplicateFileName(name, n);
    }
    this.#touch(note.id);
    if (target === from) {
      entry.managedFilename = name;
      delete entry.pendingRename;
      return;
    }
    entry.pendingRename = { from, to: target, hash: entry.hash, managedFilename: name };
    await this.#saveIndex();
    const answer = await this.#call('native_markdown_rename', { path: from, expectedHash: entry.hash, newPath: target });
    if (answer?.path !== target || answer.hash !== entry.hash || typeof answer.version !== 'string'
      || answer.version === '') {
      throw codedError('The renamed file is not the one expected', 'markdown_conflict');
    }
    await this.#recordEntry(note.id, note.body, answer, { nameMode: 'managed', managedFilename: name }, note);
    paths.delete(from);
    paths.add(target);
    counters.renamed += 1;
    await this.#saveIndex();
  }

  // Brings a file's text into a note and rewrites the file with that note's marker.
  async #importFile(file, noteId, note, base, counters, copySource) {
    let id = noteId;
    let current = note;
    let body = file.body;
    const asConflictCopy = () => {
      id = this.#newId();
      current = null;
      body = conflictCopyBody(file.body);
      counters.conflicts += 1;
    };
    if (note && isSet(note.deletedAt)) {
      if (agreedBody(base) === file.body) {
        await this.#recordEntry(noteId, file.body, file);
        return;
      }
      asConflictCopy();
    } else if (note && note.body !== file.body) {
      const merged = mergeMarkdownText(agreedBody(base), note.body, file.body);
      if (merged.clean) body = merged.text;
      else asConflictCopy();
    }
    const now = this.#now();
    const updated = current
      ? { ...current, body, updatedAt: Math.max(now, current.updatedAt + 1) }
      : {
        id, body, createdAt: now, updatedAt: now, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null,
      };
    const copyKey = this.#key(COPY_PREFIX, id);
    if (copySource !== null) {
      await this.#store.setMeta(copyKey, copySource);
      if (!(await this.#copySourceUsable(copySource, counters))) return;
    }
    const text = this.#fileText(updated, file.crlf === true);
    if (current && current.body !== body) {
      // The file gets text the note has not taken yet: a file found later
      // with it is merged against the body the note has now.
      const key = this.#key(BASE_PREFIX, id);
      this.#pendingBases.set(key, this.#intentRecord(await this.#readBase(id), await fileTextHash(text), current.body));
      await this.#storeBases();
    }
    const answer = await this.#call('native_markdown_write', { path: file.path, expectedHash: file.hash, body: text });
    const written = { ...answer, crlf: file.crlf === true };
    if (!current || current.body !== body) {
      if (copySource !== null && !(await this.#copySourceUsable(copySource, counters))) return;
      if (!(await this.#commit(updated, current ?? null))) {
        // The file holds the new text; the next full pass merges it against
        // the body the note had (its hash is recorded with the base).
        this.#fullWanted = true;
        return;
      }
      counters.imported += 1;
    }
    if (copySource !== null) await this.#store.setMeta(copyKey, null);
    for (const otherId of [...(this.#atPath.get(file.path) ?? [])]) {
      if (otherId !== id) {
        this.#deleteEntry(otherId);
        this.#touch(otherId);
      }
    }
    await this.#recordEntry(id, body, written);
  }

  // --- helpers ------------------------------------------------------------------------

  #key(prefix, noteId) {
    return `${prefix}${this.#config.rootId}:${noteId}`;
  }

  async #call(command, request) {
    try {
      return await this.#invoke(command, { request: { rootId: this.#config.rootId, ...request } });
    } catch (error) {
      const code = codeOf(error);
      if (FILE_FAILURES.has(code) && typeof request.path === 'string') throw fileFailure(code, request.path);
      throw error;
    }
  }

  async #loadIndex() {
    const rootId = this.#config.rootId;
    if (this.#loadedRoot === rootId) return;
    const stored = await this.#store.getMeta(INDEX_PREFIX + rootId, null);
    const entries = new Map();
    if (isPlainObject(stored) && stored.version === 1 && isPlainObject(stored.entries)) {
      for (const [noteId, entry] of Object.entries(stored.entries)) {
        if (isPlainObject(entry)) entries.set(noteId, structuredClone(entry));
      }
    }
    this.#entries = new Map();
    this.#atPath = new Map();
    for (const [noteId, entry] of entries) this.#setEntry(noteId, entry);
    this.#loadedRoot = rootId;
    this.#savedIndex = null;
    this.#indexDirty = true;
    this.#settled.clear();
  }

  #liveEntryPaths() {
    const held = this.#livePaths;
    if (held && held.entries === this.#entries && held.touches === this.#touches && held.writes === this.#entryWrites) {
      return held.paths;
    }
    const paths = [];
    for (const entry of this.#entries.values()) if (!entry.trashed) paths.push(entry.path);
    Object.freeze(paths);
    this.#livePaths = {
      entries: this.#entries, touches: this.#touches, writes: this.#entryWrites, paths,
    };
    return paths;
  }

  #setEntry(noteId, entry) {
    this.#entryWrites += 1;
    this.#deleteEntry(noteId);
    this.#entries.set(noteId, entry);
    if (typeof entry.path !== 'string') return;
    if (!this.#atPath.has(entry.path)) this.#atPath.set(entry.path, new Set());
    this.#atPath.get(entry.path).add(noteId);
  }

  #deleteEntry(noteId) {
    const entry = this.#entries.get(noteId);
    if (!entry) return;
    this.#entryWrites += 1;
    this.#entries.delete(noteId);
    const held = this.#atPath.get(entry.path);
    held?.delete(noteId);
    if (held?.size === 0) this.#atPath.delete(entry.path);
  }

  // An entry (or the merge base) of the note changed or may have.
  #touch(noteId) {
    this.#indexDirty = true;
    this.#settled.delete(noteId);
    this.#touches += 1;
  }

  // Written only when it differs from what this engine last wrote for the
  // same folder: a pass over unchanged files leaves it as it was.
  async #saveIndex() {
    await this.#storeBases();
    const key = INDEX_PREFIX + this.#config.rootId;
    if (!this.#indexDirty && this.#savedIndex?.key === key) return;
    this.#indexDirty = false;
    const index = { version: 1, entries: Object.fromEntries(this.#entries) };
    const text = JSON.stringify(index);
    if (this.#savedIndex?.key === key && this.#savedIndex.text === text) return;
    this.#savedIndex = null;
    try {
      await this.#store.setMeta(key, index);
    } catch (error) {
      this.#indexDirty = true;
      throw error;
    }
    this.#savedIndex = { key, text };
  }

  // `known`: the note as this pass just read it, when it did.
  async #recordEntry(noteId, body, file, extra = {}, known = undefined) {
    const note = known === undefined ? await this.#store.getNote(noteId) : known;
    if (note && isSet(note.purgedAt)) {
      await this.#store.scrubPurgedNoteCaches?.(noteId);
      return;
    }
    this.#pendingBases.set(this.#key(BASE_PREFIX, noteId), { body });
    if (this.#pendingBases.size >= BASES_HELD) await this.#storeBases();
    const old = this.#entries.get(noteId);
    const next = {
      ...(old ?? { nameMode: 'manual' }),
      ...extra,
      path: file.path,
      hash: file.hash,
      version: file.version,
      missingSince: null,
      trashed: false,
    };
    if (file.crlf === true) next.crlf = true;
    else if (file.crlf === false) delete next.crlf;
    const moving = old?.pendingRename;
    if (isPlainObject(moving) && moving.to === next.path && moving.hash === next.hash) {
      next.managedFilename = moving.managedFilename;
      delete next.pendingRename;
    }
    // A trashed note's entry may still name this path (its file went to the
    // folder's trash); two entries on one path would make every scan ambiguous.
    for (const otherId of [...(this.#atPath.get(next.path) ?? [])]) {
      if (otherId !== noteId && this.#entries.get(otherId).trashed) {
        this.#deleteEntry(otherId);
        this.#touch(otherId);
      }
    }
    this.#setEntry(noteId, next);
    this.#touch(noteId);
  }

  async #readScannedFile(scanned) {
    const answer = await this.#call('native_markdown_read', { path: scanned.path, expectedVersion: scanned.version });
    return { ...scanned, ...answer, ...parseMarkdownFile(answer?.body) };
  }

  async #writeNote(note, path, expectedHash, extra, crlf) {
    const answer = await this.#startWrite(note, path, expectedHash, crlf);
    await this.#recordEntry(note.id, note.body, { ...answer, crlf }, extra, note);
  }

  // The write of a note's file, under way; a note too large for one file
  // fails at once.
  #startWrite(note, path, expectedHash, crlf) {
    const text = this.#fileText(note, crlf);
    if (utf8Length(text) > MARKDOWN_FILE_LIMIT) {
      throw codedError('The note is too large for one file', 'markdown_file_too_large');
    }
    return this.#call('native_markdown_write', { path, expectedHash, body: text });
  }

  // A note's file text, with the line ends its file has.
  #fileText(note, crlf) {
    const text = formatMarkdownFile(note);
    return crlf ? toCrlf(text) : text;
  }

  // Before files are written: the merge-base record of each note that may
  // get its file written now also holds the hash of that file's text, stored
  // before the first of those writes. A file found later with that very
  // text is then known as the app's own, whatever happened in between (the
  // app killed before it stored what it wrote): its note is not merged
  // against an older base, nor turned into a conflict copy.
  async #recordIntents(notes, bases) {
    const planned = [];
    for (const note of notes) {
      if (isSet(note.purgedAt) || isSet(note.deletedAt)) continue;
      const entry = this.#entries.get(note.id);
      if (entry && isSet(entry.missingSince) && !entry.trashed) continue;
      const live = Boolean(entry) && !entry.trashed;
      const base = bases.get(note.id) ?? null;
      if (live && agreedBody(base) === note.body) continue;
      let text;
      try {
        text = this.#fileText(note, live && entry.crlf === true);
      } catch {
        continue; // its write fails the same way, and says so
      }
      if (utf8Length(text) <= MARKDOWN_FILE_LIMIT) planned.push({ note, base, text });
    }
    if (planned.length === 0) return;
    const hashes = await Promise.all(planned.map(({ text }) => fileTextHash(text)));
    planned.forEach(({ note, base }, index) => {
      // Already recorded (a write that failed and is tried again).
      if (isPlainObject(base) && base.next === hashes[index] && !Object.hasOwn(base, 'from')) return;
      const record = this.#intentRecord(base, hashes[index]);
      this.#pendingBases.set(this.#key(BASE_PREFIX, note.id), record);
      bases.set(note.id, record);
    });
    await this.#storeBases();
  }

  // A merge-base record that keeps its agreed body and adds the hash of a
  // file text about to be written (and, when the file is not the note's own
  // body, the body the note had).
  #intentRecord(base, hash, from = undefined) {
    const agreed = agreedBody(base);
    const record = agreed === null ? {} : { body: agreed };
    record.next = hash;
    if (from !== undefined) record.from = from;
    return record;
  }

  // The merge base for a file read in: the agreed body, unless the file is
  // one the app wrote after that (its text has the recorded hash).
  #baseFor(record, file) {
    if (isPlainObject(record) && typeof record.next === 'string' && record.next === file.hash) {
      return { body: typeof record.from === 'string' ? record.from : file.body };
    }
    const agreed = agreedBody(record);
    return agreed === null ? null : { body: agreed };
  }

  async #settleNameMode(note, entry, base) {
    if (!entry || entry.nameMode === 'managed' || entry.nameMode === 'manual') return;
    this.#touch(note.id);
    const body = agreedBody(base) ?? note.body;
    entry.nameMode = entry.path === await legacyManagedName({ id: note.id, body }) ? 'managed' : 'manual';
  }

  async #copySourceUsable(sourceId, counters) {
    const source = await this.#store.getNote(sourceId);
    if (!source) {
      this.#error = 'markdown_copy_source_unavailable';
      return false;
    }
    if (isSet(source.purgedAt)) {
      counters.skippedPurged += 1;
      await this.#forgetPurged(sourceId);
      return false;
    }
    return true;
  }

  async #forgetPurged(noteId) {
    await this.#store.scrubPurgedNoteCaches?.(noteId);
    const key = this.#key(BASE_PREFIX, noteId);
    this.#pendingBases.delete(key);
    await this.#store.setMeta(key, null);
  }

  async #readBase(noteId) {
    const key = this.#key(BASE_PREFIX, noteId);
    if (this.#pendingBases.has(key)) return this.#pendingBases.get(key);
    return this.#store.getMeta(key, null);
  }

  // The recorded merge bases, in one write where the store can.
  async #storeBases() {
    if (this.#pendingBases.size === 0) return;
    const pairs = [...this.#pendingBases];
    if (typeof this.#store.setMetaValues === 'function') {
      await this.#store.setMetaValues(pairs);
    } else {
      for (const [key, value] of pairs) await this.#store.setMeta(key, value);
    }
    for (const [key, value] of pairs) if (this.#pendingBases.get(key) === value) this.#pendingBases.delete(key);
  }
}
