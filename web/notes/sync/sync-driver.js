// SyncDriver: the save queue and the sync run. Every local save of a note
// goes through one promise chain; the open note is saved 260 ms after the
// last keystroke; a sync starts no sooner than 2200 ms after it and runs up to
// four passes, writing back after each pass the edits made while it was on
// the network, so typing is never overwritten by a sync.
//
// It works on the shared `UiState` record and reaches the page only through
// the hooks it is given (status line, toast, views, Markdown engine, images,
// settings), so Node runs it with a fake clock.

import { conflictCopyBody, conflictCopyId, createConflictCopy, SNAPSHOT_MARKER } from './conflict-copy.js';
import { mergeText } from './merge.js';
import { countOutbox, runSyncPasses, SYNC_LIMITS } from './sync-pass.js';
import { noteSnapshot, wellFormedText } from './sync-records.js';
import { automaticSyncAllowed } from './sync-scheduler.js';
import { systemClock } from '../../lib/clock.js';
import { compactJson } from '../../lib/json.js';
import { isSet } from '../../lib/values.js';
import {
  clearSaveTimer, clearSyncTimer, selectNote, setDeviceId, setLastInput, setNotes, setSaveChain, setSaveTimer,
  setSyncTimer,
} from '../../shell/ui-state.js';
import { blockedText, missingImagesText, SYNC_TEXTS, SYNC_TOASTS, syncProgressText } from '../texts.js';

export { blockedText, missingImagesText, SYNC_TEXTS, SYNC_TOASTS, syncProgressText };

export const SAVE_DELAY_MS = 260;
export const TYPING_QUIET_MS = 2200;
export const WAKE_DELAY_MS = 250;
export const RETRY_DELAY_MS = 2000;
export const FOLLOW_UP_DELAY_MS = 180;
// A save refused (a full disk, a store that failed) is tried again this soon,
// besides the next keystroke and the next action that waits for saves.
export const SAVE_RETRY_DELAY_MS = 1000;

function positiveTime(value) {
  return Number.isFinite(value) && value > 0 ? value : 0;
}

function sameSnapshot(a, b) {
  return compactJson(noteSnapshot(a)) === compactJson(noteSnapshot(b));
}

// The server state a note record stands on.
function serverState(note) {
  return { serverRevision: Number(note.serverRevision ?? 0), syncedBody: wellFormedText(note.syncedBody ?? null) };
}

// A sync commit put the stored note on another server state than the one the
// in-memory copy stands on: what is stored there is not in memory yet.
function storeMovedOn(stored, note) {
  const a = serverState(stored);
  const b = serverState(note);
  return a.serverRevision !== b.serverRevision || a.syncedBody !== b.syncedBody;
}

const noop = () => {};
const yes = () => true;
const no = () => false;

/**
 * Builds the driver over the page's state and hooks.
 * - `state`: the `UiState` record.
 * - `store`: the client store (`saveQueuedNote`, `getNote`, `getAllNotes`,
 *   `getNotesByIds`, `countOutboxOperations`).
 * - `scheduler`: the page's `SyncScheduler`.
 * - `syncOnce(deviceId)`: the single-flight sync pass.
 * - `clock`: `now`, `setTimeout`, `clearTimeout`.
 * - `ui`: `setSyncStatus`, `showSavedStatus`, `showToast`, `renderNoteList`,
 *   `renderEditor({ preserveCaret, followChanges })`, `openSettings`, `refreshPurgeCapability({ force })`,
 *   `refreshGallery`, `syncMissingImages({ priorityNoteId, includeDeleted })`,
 *   `markdownScheduleNote(id)`, `markdownScheduleFull()`, and the page's
 *   readings `isOnline`, `isVisible`, `isSettingsOpen`, `isImageViewerOpen`,
 *   `isNativeMarkdownEnabled`, `isUpdateCountdown`, `memoryHoldsAllNotes`
 *   (false while start-up still reads notes in), plus `console`.
 */
export function createSyncDriver({
  state, store, scheduler, syncOnce, clock = systemClock, ui = {},
}) {
  const hooks = {
    setSyncStatus: noop,
    showSavedStatus: noop,
    showToast: noop,
    renderNoteList: noop,
    renderEditor: noop,
    openSettings: noop,
    refreshPurgeCapability: noop,
    refreshGallery: noop,
    syncMissingImages: async () => ({ missing: 0 }),
    markdownScheduleNote: noop,
    markdownScheduleFull: noop,
    isOnline: yes,
    isVisible: yes,
    isSettingsOpen: no,
    isImageViewerOpen: no,
    isNativeMarkdownEnabled: no,
    isUpdateCountdown: no,
    memoryHoldsAllNotes: yes,
    console: globalThis.console,
    ...ui,
  };

  function activeNote() {
    if (!isSet(state.activeId)) return null;
    return state.notes.find((note) => note.id === state.activeId && !isSet(note.purgedAt)) ?? null;
  }

  function editGenerationOf(noteId) {
    return state.noteEditGenerations.get(noteId) ?? 0;
  }

  // Gates shared by scheduling, the automatic tick and a run's admission.
  function syncHeldBack() {
    return state.startupFailed || state.updateLocked || state.updateMaintenance
      || state.configurationSaves > 0 || hooks.isUpdateCountdown();
  }

  // --- save queue -------------------------------------------------------

  // Per note: the in-memory copy's state when it last matched what is stored
  // (its last save, or the stored version it was refreshed from), so the
  // text its later edits started from. It counts only while the copy still
  // stands on the same server state.
  const memoryBases = new Map();

  // Set when the store may hold notes that memory has not taken and whose
  // ids are not known: the next write-back then reads every stored note.
  let memoryBehindStore = false;

  function rememberBase(note) {
    memoryBases.set(note.id, {
      body: note.body,
      deletedAt: note.deletedAt ?? null,
      pinned: Boolean(note.pinned),
      ...serverState(note),
    });
  }

  function baseOf(note) {
    const base = memoryBases.get(note.id);
    if (!base) return null;
    const current = serverState(note);
    const valid = base.serverRevision === current.serverRevision && base.syncedBody === current.syncedBody;
    return valid ? base : null;
  }

  function unchangedSince(note, base) {
    return base.body === note.body
      && base.deletedAt === (note.deletedAt ?? null)
      && base.pinned === Boolean(note.pinned);
  }

  // The in-memory note (local) brought onto the stored version (remote) that
  // a sync commit made meanwhile: a three-way merge from the text the
  // in-memory edits started from. Overlapping edits keep the local text and
  // leave the stored text in a conflict copy; a deleted note stays deleted,
  // as the sync's own merge does.
  async function mergeIntoStored(note, stored) {
    const base = baseOf(note);
    if (base && unchangedSince(note, base)) return { ...stored };
    const merged = mergeText(base?.body ?? null, note.body, stored.body);
    const localDeleted = positiveTime(note.deletedAt);
    const storedDeleted = positiveTime(stored.deletedAt);
    const deleted = localDeleted > 0 || storedDeleted > 0;
    if (!merged.clean && !deleted) {
      // Ids from the two versions, so another attempt names the same copy.
      const localId = await conflictCopyId(note.id, JSON.stringify(noteSnapshot(note)), SNAPSHOT_MARKER);
      const storedId = await conflictCopyId(stored.id, JSON.stringify(noteSnapshot(stored)), SNAPSHOT_MARKER);
      memoryBehindStore = true;
      await createConflictCopy(store, note, stored, localId, storedId);
    }
    const body = merged.clean ? merged.text : note.body;
    return {
      ...note,
      body,
      updatedAt: body === note.body ? note.updatedAt : Math.max(note.updatedAt ?? 0, stored.updatedAt ?? 0, clock.now()),
      serverRevision: stored.serverRevision ?? 0,
      syncedBody: stored.syncedBody ?? null,
      deletedAt: deleted ? Math.max(localDeleted, storedDeleted) : null,
      pinned: deleted ? false : Boolean(note.pinned),
    };
  }

  // A pass took a new device id; the next run that settles says so.
  let deviceIdNoticeDue = false;

  // Notes sent and received by the runs in a row that made progress without
  // settling, shown while they go on.
  let notesMoved = 0;

  // Per purged note: the note that keeps the text typed into it here that
  // the server never got, so later saves of it go there too.
  const keptTexts = new Map();

  function rememberKeptTexts(kept) {
    for (const { noteId, copyId } of kept ?? []) keptTexts.set(noteId, copyId);
  }

  // A save of a note that another device deleted for good: what was typed
  // since memory last matched the store goes to a new note of the
  // conflict-copy form (the one the pass made, when it kept the stored text).
  async function keepTextOfPurged(copy, stored) {
    const base = memoryBases.get(copy.id);
    const keptId = keptTexts.get(copy.id);
    const typed = copy.body !== '' && (base ? !unchangedSince(copy, base) : copy.body !== (copy.syncedBody ?? null));
    if (!typed) return { operation: null, note: stored };
    const body = conflictCopyBody(copy.body);
    const kept = keptId ? await store.getNote(keptId) : null;
    let operation = null;
    if (kept && !isSet(kept.purgedAt)) {
      if (kept.body !== body) {
        operation = await store.saveQueuedNote({ ...kept, body, updatedAt: Math.max(clock.now(), kept.updatedAt ?? 0) });
      }
    } else {
      const snapshot = JSON.stringify(noteSnapshot(copy));
      await createConflictCopy(store, copy, copy, snapshot, SNAPSHOT_MARKER);
      keptTexts.set(copy.id, await conflictCopyId(copy.id, snapshot, SNAPSHOT_MARKER));
      hooks.showToast(SYNC_TOASTS.purgedTextKept);
    }
    rememberBase(copy);
    memoryBehindStore = true;
    return { operation, note: stored };
  }

  // One save of an in-memory note. A write-back writes nothing when the
  // result is what is stored already.
  async function storeFromMemory(copy, writeBack) {
    // The store may hand over with the note what its save needs next.
    const { note: stored, basis } = typeof store.getNoteForSave === 'function'
      ? await store.getNoteForSave(copy.id)
      : { note: await store.getNote(copy.id), basis: null };
    if (isSet(stored?.purgedAt)) return keepTextOfPurged(copy, stored);
    const next = stored && !isSet(stored.purgedAt) && storeMovedOn(stored, copy)
      ? await mergeIntoStored(copy, stored)
      : copy;
    if (writeBack && stored && sameSnapshot(next, stored)) return { operation: null, note: stored };
    const operation = await store.saveQueuedNote(next, basis);
    // Memory still holds the copy (and what was typed since): it is the base
    // of the next merge until memory takes the stored notes.
    rememberBase(copy);
    return { operation, note: next };
  }

  // The note of each save that became the tail of the queue: a wait fails on
  // a failed tail only while that note's text is still not stored.
  const tailNotes = new WeakMap();

  // A retry runs in the queue like any save, but leaves the queue's outcome
  // to the saves before it: a note that cannot be stored does not fail every
  // later wait, and a retry that stores it ends the failure of its tail.
  function enqueueSave(note, { writeBack = false, retry = false } = {}) {
    if (state.startupFailed) return Promise.reject(new Error('startup_blocked'));
    const copy = { ...note };
    state.localSaves += 1;
    const before = state.savePromise;
    const save = before
      .catch(noop)
      .then(async () => {
        try {
          const result = await storeFromMemory(copy, writeBack);
          hooks.markdownScheduleNote(copy.id);
          state.failedLocalSaves.delete(copy.id);
          if (state.failedLocalSaves.size === 0) savesRecovered();
          return result;
        } catch (error) {
          state.failedLocalSaves.add(copy.id);
          scheduleSaveRetry();
          throw error;
        }
      })
      .finally(() => {
        state.localSaves = Math.max(0, state.localSaves - 1);
      });
    if (retry) {
      const tail = save.then(() => before, () => before);
      tail.catch(noop);
      if (tailNotes.has(before)) tailNotes.set(tail, tailNotes.get(before));
      setSaveChain(state, tail);
    } else {
      tailNotes.set(save, copy.id);
      setSaveChain(state, save);
    }
    return save;
  }

  function queueLocalSave(note) {
    return enqueueSave(note).then((result) => result.operation);
  }

  // Runs a store write of the sync pass between two saves, never inside one:
  // a save reads the stored note and writes on top of what it read.
  function inSaveQueue(task) {
    const run = state.savePromise.catch(noop).then(task);
    setSaveChain(state, run.catch(noop));
    return run;
  }

  // `commit(request)` as a store write of the sync pass in the save queue.
  // Commits made while one waits for its turn take that turn together, side
  // by side, so a store can write them together; still none lands inside a
  // save. Each answers its own result or failure.
  function commitsInSaveQueue(commit) {
    let group = null;
    return (request) => {
      if (!group) {
        const members = [];
        group = members;
        members.turn = inSaveQueue(() => {
          if (group === members) group = null;
          return Promise.allSettled(members.map((member) => commit(member)));
        });
      }
      const members = group;
      const index = members.push(request) - 1;
      return members.turn.then((results) => {
        if (results[index].status === 'rejected') throw results[index].reason;
        return results[index].value;
      });
    };
  }

  // --- saves that failed ---------------------------------------------------

  // The status line says that a save failed; the first save after which none
  // has failed says that all is stored again.
  let failureShown = false;
  let retryTimer = null;

  function reportLocalSaveFailure() {
    failureShown = true;
    hooks.setSyncStatus('error', SYNC_TEXTS.saveFailed);
    hooks.showToast(SYNC_TOASTS.saveFailed);
  }

  function savesRecovered() {
    if (!failureShown) return;
    failureShown = false;
    hooks.showSavedStatus(SYNC_TEXTS.saved);
    scheduleSync();
  }

  // Queues a save of every note whose last save failed, with the text memory
  // holds now; answers the saves. A note memory no longer holds has nothing
  // left to store.
  function retryFailedSaves({ except = null } = {}) {
    const saves = [];
    for (const id of [...state.failedLocalSaves]) {
      if (id === except) continue;
      const note = state.notes.find((candidate) => candidate.id === id);
      if (note) saves.push(enqueueSave(note, { retry: true }));
      else state.failedLocalSaves.delete(id);
    }
    return saves;
  }

  function scheduleSaveRetry() {
    if (retryTimer !== null || state.startupFailed) return;
    retryTimer = clock.setTimeout(() => {
      retryTimer = null;
      // A save that fails again schedules the next try itself.
      for (const save of retryFailedSaves()) save.catch(noop);
    }, SAVE_RETRY_DELAY_MS);
  }

  function cancelSaveTimer() {
    clearSaveTimer(state, clock);
  }

  async function flushActiveNote() {
    if (state.startupFailed) return;
    cancelSaveTimer();
    const note = activeNote();
    if (!note) return;
    // A keystroke also retries the saves that failed before it.
    for (const save of retryFailedSaves({ except: note.id })) save.catch(noop);
    await queueLocalSave(note);
    hooks.renderNoteList();
    hooks.renderEditor({ preserveCaret: true });
    if (state.failedLocalSaves.size > 0) hooks.setSyncStatus('error', SYNC_TEXTS.saveFailed);
    else hooks.showSavedStatus(SYNC_TEXTS.saved);
    scheduleSync();
  }

  // Queues now, in this order, the saves that failed and the open note's
  // typing that waits for its debounced save; answers a promise of them
  // that fails when one of them fails.
  function queuePendingSaves() {
    const typing = isSet(state.saveTimer);
    const saves = retryFailedSaves({ except: typing ? state.activeId : null });
    if (typing) saves.push(flushActiveNote());
    return Promise.allSettled(saves).then((results) => {
      const failed = results.find((result) => result.status === 'rejected');
      if (failed) throw failed.reason;
    });
  }

  function scheduleActiveNoteSave() {
    cancelSaveTimer();
    setSaveTimer(state, clock.setTimeout(() => {
      setSaveTimer(state, null);
      flushActiveNote().catch(reportLocalSaveFailure);
    }, SAVE_DELAY_MS));
  }

  async function waitForLocalSaves() {
    // An action retries what failed before it, once.
    for (const save of retryFailedSaves({ except: isSet(state.saveTimer) ? state.activeId : null })) save.catch(noop);
    for (;;) {
      if (isSet(state.saveTimer)) await flushActiveNote();
      const tail = state.savePromise;
      try {
        await tail;
      } catch (error) {
        // A retry may have stored the note since.
        if (!tailNotes.has(tail) || state.failedLocalSaves.has(tailNotes.get(tail))) throw error;
      }
      if (!isSet(state.saveTimer) && state.savePromise === tail) return;
    }
  }

  // --- scheduling --------------------------------------------------------

  function typingQuietDelay() {
    if (!state.lastInputAt) return 0;
    const now = clock.now();
    // A keystroke time in the future (clock set back) would hold syncing off.
    if (state.lastInputAt > now) setLastInput(state, now);
    return Math.max(0, state.lastInputAt + TYPING_QUIET_MS - now);
  }

  function cancelSyncTimer() {
    clearSyncTimer(state, clock);
  }

  // Answers whether a sync is now scheduled.
  function scheduleSync(delay = TYPING_QUIET_MS) {
    cancelSyncTimer();
    if (syncHeldBack() || !hooks.isOnline()) return false;
    const automatic = scheduler.automaticDelay();
    if (!Number.isFinite(automatic)) return false;
    setSyncTimer(state, clock.setTimeout(() => {
      setSyncTimer(state, null);
      requestSync({ quiet: true });
    }, Math.max(delay, typingQuietDelay(), automatic)));
    return true;
  }

  function runInProgressOrQueued() {
    return state.syncInProgress || isSet(state.syncPromise);
  }

  function wakeSync(resetTransient = false) {
    if (state.startupFailed || !state.deviceId || !hooks.isVisible()) return;
    if (scheduler.wake(resetTransient) && !runInProgressOrQueued()) scheduleSync(WAKE_DELAY_MS);
  }

  // The body of the app shell's one-second AutoSyncTick.
  function autoSyncTick() {
    if (syncHeldBack() || isSet(state.syncTimer) || runInProgressOrQueued()) return;
    const visible = hooks.isVisible();
    const allowed = automaticSyncAllowed({
      online: hooks.isOnline(),
      ready: state.cloudReady,
      busy: state.syncInProgress,
      visible,
      settingsOpen: hooks.isSettingsOpen(),
      imageOpen: hooks.isImageViewerOpen(),
      nativeMarkdownEnabled: hooks.isNativeMarkdownEnabled(),
    });
    if (allowed && scheduler.due(visible)) requestSync({ quiet: true });
  }

  // --- runs ----------------------------------------------------------------

  function requestSync({ quiet = false, force = false, retry = false } = {}) {
    const options = { quiet, force, retry };
    if (syncHeldBack()) return Promise.resolve();
    if (runInProgressOrQueued()) {
      const running = state.syncPromise ?? Promise.resolve();
      if (retry) return running.catch(noop).then(() => requestSync(options));
      state.syncAgain = true;
      if (!quiet) state.manualSyncAgain = true;
      return running;
    }
    const run = runSync(options)
      .catch((error) => {
        hooks.console?.error?.('Sync run failed', error);
        hooks.setSyncStatus('error', SYNC_TEXTS.unexpected);
      })
      .finally(() => {
        if (state.syncPromise === run) state.syncPromise = null;
      });
    state.syncPromise = run;
    return run;
  }

  async function runSync({ quiet = false, force = false, retry = false } = {}) {
    if (syncHeldBack()) return undefined;
    cancelSyncTimer();
    if (!quiet || retry) {
      scheduler.resume();
    } else {
      const automatic = scheduler.automaticDelay();
      if (automatic > 0) {
        // Back-off still running (or syncing blocked: scheduleSync then does nothing).
        scheduleSync(automatic);
        return undefined;
      }
    }
    if (state.syncInProgress) {
      state.syncAgain = true;
      return undefined;
    }
    if (!force) {
      const quietLeft = typingQuietDelay();
      if (quietLeft > 0) {
        hooks.showSavedStatus(SYNC_TEXTS.saved);
        scheduleSync(quietLeft);
        return undefined;
      }
    }

    state.syncInProgress = true;
    state.syncStage = 'local-save';
    state.imageStatusRevision = null;
    try {
      return await admittedRun(quiet);
    } catch (error) {
      await reportRunFailure(error, quiet);
      return undefined;
    } finally {
      state.syncInProgress = false;
      state.syncStage = 'idle';
      showImageSyncResult();
      if (state.syncAgain) {
        state.syncAgain = false;
        const manual = state.manualSyncAgain;
        state.manualSyncAgain = false;
        if (manual) scheduler.resume();
        scheduleSync(Math.max(FOLLOW_UP_DELAY_MS, typingQuietDelay()));
      }
    }
  }

  async function admittedRun(quiet) {
    // Taken before the flush: every edit up to here is stored once the flush
    // is done, so a pass may put the stored notes in memory in place of
    // these, and only these. Later edits are written back after the pass.
    let generation = state.editGeneration;
    for (const note of state.notes) {
      if (!baseOf(note) && !state.failedLocalSaves.has(note.id)) rememberBase(note);
    }
    await waitForLocalSaves();
    state.syncStage = 'local-queue';
    // Only a quiet run's status depends on the outbox; any other run shows
    // "syncing" whatever it holds, so it does not wait for the count.
    const queued = quiet ? await countOutbox(store) : 0;
    if (!hooks.isOnline()) {
      hooks.setSyncStatus('offline', SYNC_TEXTS.offline);
      if (!quiet) hooks.showToast(SYNC_TOASTS.offline);
      return undefined;
    }
    if (!quiet || queued > 0) hooks.setSyncStatus('syncing', SYNC_TEXTS.syncing);
    scheduler.begin();
    // A failed run ends the progress that runs in a row made.
    const movedBefore = notesMoved;
    notesMoved = 0;
    let keptPurgedText = false;

    const totals = await runSyncPasses({
      runPass: async () => {
        try {
          state.syncStage = 'network-and-commit';
          const result = await syncOnce(state.deviceId);
          if (result?.keptTexts?.length > 0) {
            rememberKeptTexts(result.keptTexts);
            keptPurgedText = true;
          }
          if (isSet(result?.deviceId) && result.deviceId !== state.deviceId) {
            // Another installation used this device id; the pass took a new one.
            setDeviceId(state, result.deviceId);
            deviceIdNoticeDue = true;
          }
          state.syncStage = 'local-merge';
          const { passResult, coveredGeneration } = await writeBackEdits(result, generation);
          generation = coveredGeneration;
          return passResult;
        } catch (error) {
          // What the pass committed before the failure is stored, but
          // memory has not taken it and its notes are not known here.
          memoryBehindStore = true;
          throw error;
        }
      },
      shouldPause: (result) => result.editedDuringSync || state.updateMaintenance,
    });
    scheduler.succeeded(totals);
    notesMoved = movedBefore;

    if (state.view === 'trash' && (!quiet || state.purgeCapability !== true)) {
      hooks.refreshPurgeCapability({ force: !quiet });
    }
    if (!state.updateMaintenance) runImageSync();

    if (keptPurgedText) hooks.showToast(SYNC_TOASTS.purgedTextKept);
    else if (totals.conflicts > 0) hooks.showToast(SYNC_TOASTS.conflicts);
    else if (!quiet && totals.merged > 0) hooks.showToast(SYNC_TOASTS.merged);
    else if (!quiet && (totals.pushed > 0 || totals.pulled > 0)) hooks.showToast(SYNC_TOASTS.synced);

    // A run that used all its passes and got work done stopped only at the
    // pass limit: the next run goes on at once instead of waiting.
    const stoppedAtLimit = totals.passes >= SYNC_LIMITS.maxPasses && (totals.pushed > 0 || totals.pulled > 0);
    const retryDelay = stoppedAtLimit ? 0 : RETRY_DELAY_MS;
    if (totals.paused) {
      hooks.showSavedStatus(SYNC_TEXTS.saved);
      scheduleSync(Math.max(FOLLOW_UP_DELAY_MS, typingQuietDelay()));
    } else if (totals.blockedCount > 0) {
      hooks.setSyncStatus('error', blockedText(totals.blockedCount));
      if (!quiet) hooks.showToast(SYNC_TOASTS.blocked);
      if (totals.pending > totals.blockedCount || totals.hasMore) scheduleSync(retryDelay);
    } else if (totals.settled) {
      if (deviceIdNoticeDue) {
        // Said once, in place of the synced text; the image result does not cover it.
        deviceIdNoticeDue = false;
        hooks.setSyncStatus('synced', SYNC_TEXTS.deviceIdReplaced);
        notesMoved = 0;
        return totals;
      }
      if (state.cloudReady) {
        hooks.setSyncStatus('synced', totals.merged > 0 ? SYNC_TEXTS.syncedMerged : SYNC_TEXTS.synced);
      } else {
        hooks.setSyncStatus('local', SYNC_TEXTS.notConfiguredLocal);
      }
      state.imageStatusRevision = state.syncStatusRevision;
    } else if ((totals.pushed > 0 || totals.pulled > 0) && scheduleSync(retryDelay)) {
      // Not done yet but under way (a long first sync goes over several
      // runs): the next run is set to go on, and the line shows what was done.
      notesMoved += totals.pushed + totals.pulled;
      hooks.setSyncStatus('syncing', syncProgressText(notesMoved));
      return totals;
    } else {
      hooks.setSyncStatus('error', SYNC_TEXTS.notSettled);
      scheduleSync(retryDelay);
    }
    notesMoved = 0;
    return totals;
  }

  function isAttachmentFailure(error) {
    const code = typeof error?.code === 'string' ? error.code : '';
    return error?.name === 'AttachmentError' || code.includes('attachment') || code.includes('image');
  }

  async function reportRunFailure(error, quiet) {
    const name = error?.name;
    scheduler.failed(name === 'SyncConfigurationError' || name === 'SyncEncryptionError');
    if (name === 'SyncLocalCommitError') {
      hooks.setSyncStatus('local', SYNC_TEXTS.localCommit);
      if (!quiet) hooks.showToast(SYNC_TOASTS.localCommit);
      scheduleSync(RETRY_DELAY_MS);
    } else if (state.failedLocalSaves.size > 0) {
      reportLocalSaveFailure();
    } else if (name === 'SyncConfigurationError') {
      hooks.setSyncStatus('error', SYNC_TEXTS.configurationMissing);
      if (!quiet) hooks.openSettings();
    } else if (name === 'SyncEncryptionError') {
      hooks.setSyncStatus('error', SYNC_TEXTS.vaultKey);
      if (!quiet) {
        hooks.showToast(error.message);
        hooks.openSettings();
      }
    } else if (isAttachmentFailure(error)) {
      const text = name === 'AttachmentError' && error.message ? error.message : SYNC_TEXTS.imageUploadFailed;
      hooks.setSyncStatus('error', text);
      if (!quiet) hooks.showToast(text);
    } else {
      hooks.console?.warn?.('Sync unavailable', error);
      let pending = 0;
      try {
        pending = await countOutbox(store);
      } catch {
        // The store is failing too; the plainer text still fits.
      }
      hooks.setSyncStatus('error', pending > 0 ? SYNC_TEXTS.unreachablePending : SYNC_TEXTS.unreachable);
      if (!quiet) hooks.showToast(SYNC_TOASTS.unreachable);
    }
  }

  // After a pass: what the user typed meanwhile is merged with what the pass
  // stored, and saved on top of the new server state so the next pass sends
  // it as an edit of the synced revision. Memory takes the stored notes only
  // once no edit is left that no save has stored: the notes the pass
  // committed as it committed them, and the notes saved here read back (all
  // stored notes when the pass does not say what it committed, after a pass
  // failed on the way or a save made a conflict copy, or while memory does
  // not hold every note yet).
  async function writeBackEdits(result, generation) {
    const writtenAt = new Map();
    let stored;
    let whole;
    for (;;) {
      const edited = state.notes.filter((note) => {
        if (isSet(note.purgedAt)) return false;
        const noteGeneration = editGenerationOf(note.id);
        return noteGeneration > generation && writtenAt.get(note.id) !== noteGeneration;
      });
      if (edited.length > 0) {
        // Saved one by one; a note edited again meanwhile comes round again.
        for (const note of edited) {
          const noteGeneration = editGenerationOf(note.id);
          await enqueueSave(note, { writeBack: true });
          writtenAt.set(note.id, noteGeneration);
        }
        continue;
      }
      const seen = state.editGeneration;
      whole = memoryBehindStore || !hooks.memoryHoldsAllNotes() || !Array.isArray(result?.committedNotes);
      if (whole) {
        // Set again by anything that runs past memory meanwhile.
        memoryBehindStore = false;
        try {
          stored = await store.getAllNotes();
        } catch (error) {
          memoryBehindStore = true;
          throw error;
        }
      } else {
        stored = await readNotes([...writtenAt.keys()]);
      }
      if (state.editGeneration === seen) break;
    }
    const coveredGeneration = state.editGeneration;
    const editedDuringSync = coveredGeneration !== generation;

    // A note whose last save failed keeps its in-memory copy: the stored one
    // lacks what was typed, and the next save merges it with what is stored.
    if (whole) {
      const unsaved = new Map(state.notes
        .filter((note) => state.failedLocalSaves.has(note.id))
        .map((note) => [note.id, note]));
      const notes = stored.map((note) => {
        const kept = isSet(note.purgedAt) ? undefined : unsaved.get(note.id);
        unsaved.delete(note.id);
        if (kept) return kept;
        rememberBase(note);
        return note;
      });
      for (const note of unsaved.values()) {
        if (!isSet(note.purgedAt)) notes.push(note);
      }
      setNotes(state, notes);
    } else {
      // The saves here came after the pass's commits: their reading wins.
      const fresh = new Map(result.committedNotes.map((note) => [note.id, note]));
      for (const note of stored) fresh.set(note.id, note);
      const notes = state.notes.map((note) => {
        const next = fresh.get(note.id);
        if (!next) return note;
        fresh.delete(note.id);
        if (!isSet(next.purgedAt) && state.failedLocalSaves.has(note.id)) return note;
        rememberBase(next);
        return next;
      });
      for (const note of fresh.values()) {
        rememberBase(note);
        notes.push(note);
      }
      setNotes(state, notes);
    }
    if (isSet(state.activeId) && !state.notes.some((note) => note.id === state.activeId && !isSet(note.purgedAt))) {
      selectNote(state, null);
    }
    hooks.renderNoteList();
    // The open note's text may have taken another device's change; the
    // caret stays where it was, so typing goes on where the user types.
    hooks.renderEditor({ preserveCaret: true, followChanges: true });
    hooks.markdownScheduleFull();
    const pending = await countOutbox(store);
    return { passResult: { ...result, editedDuringSync, pending }, coveredGeneration };
  }

  // The stored notes among `ids`, in one read when the store can.
  async function readNotes(ids) {
    if (ids.length === 0) return [];
    if (typeof store.getNotesByIds === 'function') return store.getNotesByIds(ids);
    const wanted = new Set(ids);
    return (await store.getAllNotes()).filter((note) => wanted.has(note.id));
  }

  // --- images after a run ------------------------------------------------------

  function imagesHeldBack() {
    return state.startupFailed || state.configurationSaves > 0 || state.updateLocked || state.updateMaintenance;
  }

  function runImageSync() {
    if (imagesHeldBack()) return;
    if (isSet(state.imageSyncPromise)) {
      state.imageSyncRequested = true;
      return;
    }
    state.imageSyncRequested = false;
    // The last summary belongs to an earlier run; it is not shown for this one.
    state.imageSyncSummary = null;
    const pass = (async () => {
      try {
        const summary = await hooks.syncMissingImages({ priorityNoteId: state.activeId ?? null, includeDeleted: false });
        await hooks.refreshGallery(state.activeId ?? null);
        return summary ?? {};
      } catch (error) {
        return { failed: true, error };
      }
    })();
    state.imageSyncPromise = pass;
    pass.then((summary) => {
      if (state.imageSyncPromise === pass) state.imageSyncPromise = null;
      if (state.imageSyncRequested) {
        // Asked for again meanwhile: this summary is already out of date.
        state.imageSyncRequested = false;
        runImageSync();
        return;
      }
      state.imageSyncSummary = summary;
      showImageSyncResult();
    });
  }

  function showImageSyncResult() {
    const summary = state.imageSyncSummary;
    if (state.syncInProgress || !summary) return;
    if (state.imageStatusRevision !== state.syncStatusRevision) return;
    const missing = Number(summary.missing ?? summary.pending ?? 0);
    if (summary.failed) hooks.setSyncStatus('local', SYNC_TEXTS.imagesRetry);
    else if (missing > 0) hooks.setSyncStatus('local', missingImagesText(missing));
    else hooks.setSyncStatus('synced', SYNC_TEXTS.allSynced);
    state.imageStatusRevision = state.syncStatusRevision;
  }

  return {
    queueLocalSave,
    inSaveQueue,
    commitsInSaveQueue,
    reportLocalSaveFailure,
    flushActiveNote,
    queuePendingSaves,
    waitForLocalSaves,
    scheduleActiveNoteSave,
    typingQuietDelay,
    scheduleSync,
    wakeSync,
    autoSyncTick,
    requestSync,
    runSync,
    runImageSync,
    showImageSyncResult,
  };
}
