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
  duplicateFileName,
  formatMarkdownFile,
  legacyManagedName,
  managedNameForNote,
  matchScannedFiles,
  mergeMarkdownText,
  parseMarkdownFile,
} from './file-codec.js';
import { MARKDOWN_ERROR_TEXTS, MARKDOWN_TEXTS } from './texts.js';

export const SCHEDULE_DELAY_MS = 100;
export const MISSING_FILE_DELAY_MS = 4000;
// The native side refuses longer note ids.
const MAX_NATIVE_NOTE_ID_BYTES = 128;

const INDEX_PREFIX = 'markdownFileIndex:';
const BASE_PREFIX = 'markdownFileBase:';
const COPY_PREFIX = 'markdownCopySource:';

const CHANGED_UNDER_US = new Set(['markdown_conflict', 'markdown_changed_recoverable']);
const SIZE_FAILURES = new Set(['markdown_file_too_large', 'markdown_too_large', 'payload_too_large']);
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

/**
 * Relative paths grouped by their NFC lower-cased form, so names that differ
 * only in letter case or Unicode normal form count as the same name.
 */
export class PathFoldSet {
  #groups = new Map();

  static key(path) {
    return path.normalize('NFC').toLowerCase();
  }

  constructor(paths = []) {
    for (const path of paths) this.add(path);
  }

  add(path) {
    const key = PathFoldSet.key(path);
    if (!this.#groups.has(key)) this.#groups.set(key, new Set());
    this.#groups.get(key).add(path);
  }

  delete(path) {
    const key = PathFoldSet.key(path);
    const group = this.#groups.get(key);
    if (!group) return;
    group.delete(path);
    if (group.size === 0) this.#groups.delete(key);
  }

  /** Whether some path other than `except` folds to the same name. */
  has(path, except = null) {
    const group = this.#groups.get(PathFoldSet.key(path));
    if (!group) return false;
    for (const held of group) if (held !== except) return true;
    return false;
  }
}

function copyConfig(config) {
  return { ...config };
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
  #loadedRoot = null;
  // The key and text of the index as this engine last wrote it.
  #savedIndex = null;
  #error = null;
  #lastUpdatedAt = null;
  #passWanted = false;
  #fullWanted = false;
  #suspended = false;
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

  resume() {
    if (!this.#suspended) return;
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
    this.#report({ state: 'working' });
    const paths = new PathFoldSet();
    for (const entry of this.#entries.values()) if (!entry.trashed) paths.add(entry.path);
    if (full) await this.#folderSide(counters, paths);
    await this.#noteSide(full, counters, paths);
    await this.#saveIndex();
    this.#lastUpdatedAt = this.#now();
    if (this.#error === 'markdown_conflict' && !this.#fullWanted) this.#error = null;
    const { skippedPurged, ...rest } = counters;
    const status = { state: this.#error ? 'pending' : 'ready', ...rest };
    if (skippedPurged > 0) status.skippedPurged = skippedPurged;
    const message = this.#error ? tableText(this.#error) : null;
    if (message !== null) status.message = message;
    this.#report(status);
  }

  async #folderSide(counters, paths) {
    const rootId = this.#config.rootId;
    const scan = await this.#call('native_markdown_scan', {});
    if (scan?.rootId !== rootId) throw codedError('The folder was bound anew', 'markdown_root_changed');
    let complete = scan.complete === true;
    const scanned = Array.isArray(scan.files) ? scan.files : [];
    for (const file of scanned) paths.add(file.path);

    const byPath = new Map();
    for (const [noteId, entry] of this.#entries) byPath.set(entry.path, { noteId, entry });
    const taken = new Map();
    for (const file of scanned) {
      const known = byPath.get(file.path);
      if (known && known.entry.version === file.version) {
        taken.set(file.path, { path: file.path, version: file.version, noteId: known.noteId, unchanged: true });
        continue;
      }
      try {
        taken.set(file.path, await this.#readScannedFile(file));
      } catch (error) {
        complete = false;
        this.#error = codeOf(error);
      }
    }

    const entryList = [...this.#entries].map(([noteId, entry]) => ({ path: entry.path, noteId }));
    const { matches, missing } = matchScannedFiles(
      [...taken.values()].map((file) => ({ path: file.path, noteId: file.noteId })),
      entryList,
    );
    const scannedPaths = new Set(scanned.map((file) => file.path));
    for (const match of matches) {
      await this.#takeFile(taken.get(match.path), match, counters, paths, scannedPaths);
    }
    if (complete) await this.#settleMissing(missing, counters);
  }

  async #takeFile(file, match, counters, paths, scannedPaths) {
    if (file.unchanged) {
      const entry = this.#entries.get(file.noteId);
      if (entry) entry.missingSince = null;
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
    const base = await this.#store.getMeta(this.#key(BASE_PREFIX, noteId), null);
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
        this.#error = 'markdown_changed_recoverable';
        continue;
      }
      if (!isSet(entry.missingSince)) {
        entry.missingSince = now;
        continue;
      }
      if (now - entry.missingSince < MISSING_FILE_DELAY_MS) continue;
      const note = await this.#store.getNote(noteId);
      if (!note || isSet(note.deletedAt)) continue;
      const base = await this.#store.getMeta(this.#key(BASE_PREFIX, noteId), null);
      if (isPlainObject(base) && note.body === base.body) {
        const trashed = {
          ...note,
          deletedAt: now,
          updatedAt: Math.max(now, note.updatedAt + 1),
          pinned: false,
        };
        if (await this.#commit(trashed, note)) {
          entry.trashed = true;
          counters.deleted += 1;
        }
      } else {
        // Edited in the app since: the note keeps its text and gets a new file.
        this.#entries.delete(noteId);
        this.#targeted.add(noteId);
      }
    }
  }

  async #noteSide(full, counters, paths) {
    let notes;
    if (full) {
      notes = await this.#store.getAllNotes();
    } else {
      notes = [];
      for (const id of [...this.#targeted]) {
        const note = await this.#store.getNote(id);
        // Nothing to write for a note that is not there.
        if (note) notes.push(note);
        else this.#targeted.delete(id);
      }
    }
    for (const note of notes) {
      if (isSet(note.purgedAt)) await this.#forgetPurged(note.id);
      const entry = this.#entries.get(note.id);
      const base = await this.#store.getMeta(this.#key(BASE_PREFIX, note.id), null);
      if (isSet(note.deletedAt)) {
        await this.#trashFile(note.id, entry);
        this.#targeted.delete(note.id);
        continue;
      }
      if (entry && isSet(entry.missingSince) && !entry.trashed) continue;
      try {
        await this.#writeSide(note, entry, base, counters, paths);
        this.#targeted.delete(note.id);
      } catch (error) {
        const code = codeOf(error);
        if (CHANGED_UNDER_US.has(code)) {
          this.#fullWanted = true;
          this.#error = code;
        } else if (SIZE_FAILURES.has(code)) {
          this.#error = code;
        } else {
          throw error;
        }
      }
    }
  }

  async #trashFile(noteId, entry) {
    if (!entry || entry.trashed || isSet(entry.missingSince)) return;
    try {
      await this.#call('native_markdown_trash', { path: entry.path, expectedHash: entry.hash });
      entry.trashed = true;
    } catch (error) {
      const code = codeOf(error);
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
    if (!live || !isPlainObject(base) || note.body !== base.body) {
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
      await this.#writeNote(note, path, live ? entry.hash : null, extra);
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
    await this.#recordEntry(note.id, note.body, answer, { nameMode: 'managed', managedFilename: name });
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
      if (isPlainObject(base) && base.body === file.body) {
        await this.#recordEntry(noteId, file.body, file);
        return;
      }
      asConflictCopy();
    } else if (note && note.body !== file.body) {
      const merged = mergeMarkdownText(isPlainObject(base) ? base.body : null, note.body, file.body);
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
    const written = await this.#call('native_markdown_write', {
      path: file.path, expectedHash: file.hash, body: formatMarkdownFile(updated),
    });
    if (!current || current.body !== body) {
      if (copySource !== null && !(await this.#copySourceUsable(copySource, counters))) return;
      if (!(await this.#commit(updated, current ?? null))) {
        // The file holds the new text; the next full pass merges it against the unchanged base.
        this.#fullWanted = true;
        return;
      }
      counters.imported += 1;
    }
    if (copySource !== null) await this.#store.setMeta(copyKey, null);
    for (const [otherId, entry] of [...this.#entries]) {
      if (otherId !== id && entry.path === file.path) this.#entries.delete(otherId);
    }
    await this.#recordEntry(id, body, written);
  }

  // --- helpers ------------------------------------------------------------------------

  #key(prefix, noteId) {
    return `${prefix}${this.#config.rootId}:${noteId}`;
  }

  #call(command, request) {
    return this.#invoke(command, { request: { rootId: this.#config.rootId, ...request } });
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
    this.#entries = entries;
    this.#loadedRoot = rootId;
    this.#savedIndex = null;
  }

  // Written only when it differs from what this engine last wrote for the
  // same folder: a pass over unchanged files leaves it as it was.
  async #saveIndex() {
    const key = INDEX_PREFIX + this.#config.rootId;
    const index = { version: 1, entries: Object.fromEntries(this.#entries) };
    const text = JSON.stringify(index);
    if (this.#savedIndex?.key === key && this.#savedIndex.text === text) return;
    this.#savedIndex = null;
    await this.#store.setMeta(key, index);
    this.#savedIndex = { key, text };
  }

  async #recordEntry(noteId, body, file, extra = {}) {
    const note = await this.#store.getNote(noteId);
    if (note && isSet(note.purgedAt)) {
      await this.#store.scrubPurgedNoteCaches?.(noteId);
      return;
    }
    await this.#store.setMeta(this.#key(BASE_PREFIX, noteId), { body });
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
    const moving = old?.pendingRename;
    if (isPlainObject(moving) && moving.to === next.path && moving.hash === next.hash) {
      next.managedFilename = moving.managedFilename;
      delete next.pendingRename;
    }
    // A trashed note's entry may still name this path (its file went to the
    // folder's trash); two entries on one path would make every scan ambiguous.
    for (const [otherId, other] of [...this.#entries]) {
      if (otherId !== noteId && other.trashed && other.path === next.path) this.#entries.delete(otherId);
    }
    this.#entries.set(noteId, next);
  }

  async #readScannedFile(scanned) {
    const answer = await this.#call('native_markdown_read', { path: scanned.path, expectedVersion: scanned.version });
    return { ...scanned, ...answer, ...parseMarkdownFile(answer?.body) };
  }

  async #writeNote(note, path, expectedHash, extra) {
    const text = formatMarkdownFile(note);
    if (utf8Length(text) > MARKDOWN_FILE_LIMIT) {
      throw codedError('The note is too large for one file', 'markdown_file_too_large');
    }
    const answer = await this.#call('native_markdown_write', { path, expectedHash, body: text });
    await this.#recordEntry(note.id, note.body, answer, extra);
  }

  async #settleNameMode(note, entry, base) {
    if (!entry || entry.nameMode === 'managed' || entry.nameMode === 'manual') return;
    const body = isPlainObject(base) ? base.body : note.body;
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
    await this.#store.setMeta(this.#key(BASE_PREFIX, noteId), null);
  }
}
