// The trash actions: restoring and permanently deleting the selected notes
// of the trash, and the purge capability the trash shows, over the purge
// client (sync/purge-client.js).

import { getPurgeCapabilities, NotePurgeError, PURGE_LIMITS, purgeNotes } from '../sync/purge-client.js';
import { systemClock } from '../../lib/clock.js';
import { ConfirmDialog } from '../../shell/confirm-dialog.js';
import { isSet } from '../../lib/values.js';
import { clearTrashSelection, selectListedNote, setNotes, setTrashSelected } from '../../shell/ui-state.js';
import {
  partlyPurgedText, purgeConfirmMessage, purgeConfirmTitle, purgedRestLeftText, purgedText, restoredText, TRASH_TEXTS,
} from '../texts.js';

export { purgeConfirmMessage, purgeConfirmTitle, purgedText, restoredText, TRASH_TEXTS };

function fingerprint(note) {
  return JSON.stringify([note.id, note.body, note.createdAt, note.updatedAt, note.deletedAt, Boolean(note.pinned)]);
}

function inTrash(note) {
  return Boolean(note) && isSet(note.deletedAt) && !isSet(note.purgedAt);
}

const noop = () => {};

/**
 * The trash actions over the page's `UiState`.
 * - `store`: the `ClientStore` namespace; `fetch`: the page's fetch.
 * - `driver`: the save queue and sync run (`waitForLocalSaves`,
 *   `requestSync`, `reportLocalSaveFailure`).
 * - `confirm`: `confirmAction(options)` and `cancel()` (the confirm dialog).
 * - `ui`: `showToast`, `setTrashMessage`, `renderNoteList`,
 *   `renderEditor({ preserveCaret })`, `isOnline`, `listedNotes`,
 *   `toggleTrash(id, { fromBatch })`, `markdownScheduleFull`.
 */
export function createTrashActions({
  state,
  store,
  fetch = (...args) => globalThis.fetch(...args),
  driver,
  confirm = ConfirmDialog,
  clock = systemClock,
  ui = {},
}) {
  const hooks = {
    showToast: noop,
    setTrashMessage: noop,
    renderNoteList: noop,
    renderEditor: noop,
    isOnline: () => true,
    listedNotes: () => state.notes.filter((note) => (state.view === 'trash' ? inTrash(note) : !isSet(note.deletedAt) && !isSet(note.purgedAt))),
    toggleTrash: async () => {},
    markdownScheduleFull: noop,
    ...ui,
  };
  const adapter = { ...store, fetch };

  function rerender() {
    hooks.renderNoteList();
    hooks.renderEditor({ preserveCaret: true });
  }

  function resetPurgeCapability() {
    state.purgeCapabilityGeneration += 1;
    state.purgeCapability = null;
    state.purgeCapabilityCheckedAt = 0;
    state.purgeCapabilityRequest = null;
    confirm.cancel();
  }

  function refreshPurgeCapability({ force = false } = {}) {
    if (state.startupFailed || state.updateLocked || state.configurationSaves > 0 || state.view !== 'trash') {
      return Promise.resolve();
    }
    if (state.purgeCapabilityRequest) return state.purgeCapabilityRequest;
    const now = clock.now();
    const age = now - state.purgeCapabilityCheckedAt;
    // A clock set back makes the last check stale rather than fresh for ever.
    if (!force && state.purgeCapabilityCheckedAt > 0 && age >= 0 && age < PURGE_LIMITS.capabilityFreshMs) {
      return Promise.resolve();
    }
    state.purgeCapabilityCheckedAt = now;
    if (!hooks.isOnline()) {
      state.purgeCapability = false;
      hooks.setTrashMessage(TRASH_TEXTS.offline);
      rerender();
      return Promise.resolve();
    }
    const generation = state.purgeCapabilityGeneration;
    state.purgeCapability = null;
    hooks.setTrashMessage(TRASH_TEXTS.checking);
    rerender();
    const holder = {};
    holder.check = (async () => {
      try {
        const { permanentDelete } = await getPurgeCapabilities(adapter, { clock });
        if (generation !== state.purgeCapabilityGeneration) return;
        state.purgeCapability = permanentDelete;
        hooks.setTrashMessage(permanentDelete ? TRASH_TEXTS.offered : TRASH_TEXTS.notOffered);
      } catch (error) {
        if (generation !== state.purgeCapabilityGeneration) return;
        state.purgeCapability = false;
        hooks.setTrashMessage(error instanceof NotePurgeError ? error.message : TRASH_TEXTS.unreachable);
      } finally {
        if (state.purgeCapabilityRequest === holder.check) state.purgeCapabilityRequest = null;
        if (generation === state.purgeCapabilityGeneration) rerender();
      }
    })();
    state.purgeCapabilityRequest = holder.check;
    return holder.check;
  }

  async function restoreSelectedNotes() {
    if (state.trashBusy || state.trashSelected.size === 0) return;
    state.trashBusy = true;
    hooks.renderNoteList();
    try {
      let restored = 0;
      for (const id of [...state.trashSelected]) {
        if (!inTrash(state.notes.find((note) => note.id === id))) continue;
        await hooks.toggleTrash(id, { fromBatch: true });
        restored += 1;
      }
      clearTrashSelection(state);
      hooks.showToast(restoredText(restored));
    } catch {
      driver.reportLocalSaveFailure();
    } finally {
      state.trashBusy = false;
      hooks.renderNoteList();
      hooks.renderEditor({ preserveCaret: true });
    }
  }

  async function reloadNotes() {
    try {
      setNotes(state, await store.getAllNotes());
    } catch {
      driver.reportLocalSaveFailure();
    }
    const listed = hooks.listedNotes();
    selectListedNote(state, listed);
  }

  async function purgeSelectedNotes(ids) {
    const wanted = [...new Set((Array.isArray(ids) ? ids : []).filter((id) => typeof id === 'string' && id !== ''))];
    if (state.trashBusy || wanted.length === 0) return;
    if (!hooks.isOnline() || state.purgeCapability !== true) {
      hooks.showToast(TRASH_TEXTS.needCapability);
      return;
    }
    state.trashBusy = true;
    rerender();
    let count = 0;
    try {
      const generation = state.purgeCapabilityGeneration;
      const stateHolds = () => generation === state.purgeCapabilityGeneration
        && !state.updateLocked && state.configurationSaves === 0 && hooks.isOnline();
      const lookUp = () => wanted.map((id) => state.notes.find((note) => note.id === id));

      let notes = lookUp();
      if (!notes.every(inTrash)) {
        hooks.showToast(TRASH_TEXTS.selectionChanged);
        return;
      }
      const prints = notes.map(fingerprint);
      const confirmed = await confirm.confirmAction({
        title: purgeConfirmTitle(notes.length),
        message: purgeConfirmMessage(notes.length),
        confirmLabel: TRASH_TEXTS.confirmLabel,
        danger: true,
      });
      if (!confirmed) return;
      if (!stateHolds()) {
        hooks.showToast(TRASH_TEXTS.stateChanged);
        return;
      }

      // The notes must be synced (a server revision, no pending edit) and
      // fingerprinted after the sync's own merge.
      await driver.waitForLocalSaves();
      if (state.syncPromise) await state.syncPromise;
      await driver.requestSync({ quiet: true, force: true, retry: true });
      if (!stateHolds()) {
        hooks.showToast(TRASH_TEXTS.stateChanged);
        return;
      }
      notes = lookUp();
      if (!notes.every((note, index) => inTrash(note) && fingerprint(note) === prints[index])) {
        hooks.showToast(TRASH_TEXTS.selectionChanged);
        return;
      }

      const { maxNotes } = await getPurgeCapabilities(adapter, { clock });
      for (let start = 0; start < notes.length; start += maxNotes) {
        if (!stateHolds()) {
          hooks.showToast(partlyPurgedText(count, TRASH_TEXTS.stateChangedRest));
          return;
        }
        const result = await purgeNotes(adapter, {
          notes: notes.slice(start, start + maxNotes),
          deviceId: state.deviceId,
          confirmDelete: true,
          clock,
        });
        count += result.purged;
        for (const id of result.ids) setTrashSelected(state, id, false);
      }
      hooks.showToast(purgedText(count));
    } catch (error) {
      const text = error instanceof NotePurgeError ? error.message : TRASH_TEXTS.receiptUnconfirmed;
      hooks.showToast((count > 0 ? purgedRestLeftText(count) : '') + text);
    } finally {
      await reloadNotes();
      state.trashBusy = false;
      rerender();
      hooks.markdownScheduleFull();
    }
  }

  return { resetPurgeCapability, refreshPurgeCapability, restoreSelectedNotes, purgeSelectedNotes };
}
