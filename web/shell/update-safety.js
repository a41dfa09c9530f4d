// The two hooks the update controller gets from the app shell: the safety
// state (what is in flight right now) and the restart preparation (lock the
// interface, pause the transfer station, flush saves, quiet the Markdown
// folder engine; refuse or hand back the release). Also the maintenance
// switch that the update display flips.
//
// Components that have not landed yet are reached through hooks whose
// defaults report them idle, so they never hold an install back.

import { ConfirmDialog } from './confirm-dialog.js';
import { isSet } from '../lib/values.js';
import { clearSyncTimer } from './ui-state.js';
import { RESTART_REFUSALS } from './texts.js';

export { RESTART_REFUSALS };

export const RECENT_INPUT_MS = 60_000;
export const RESUME_SYNC_DELAY_MS = 250;

const IDLE_TRANSFER_SAFETY = Object.freeze({
  ready: true, recording: false, transferBusy: false, importBusy: false,
});

const no = () => false;
const noop = () => {};

function refusal(text) {
  return new Error(text);
}

/**
 * - `state`: the `UiState` record.
 * - `elements`: the `ElementMap` (`appShell`, `settingsOverlay`, `imageViewer`, `shareDialog`).
 * - `document`: the page's document (`#utility-dialog`, visibility).
 * - `clock`: `now`, `clearTimeout`.
 * - `hooks`: `waitForLocalSaves` and `scheduleSync(delay)` (the sync driver);
 *   the rest are optional and default to an idle component:
 *   `transferSafety()` (the station's `getUpdateSafety`),
 *   `pauseTransfers()` (its `pauseForUpdate`, resolving to a resume function),
 *   `isTransferStationOpen()`, `markdownConfig()` (`getConfig`),
 *   `isMarkdownBusy()`, `isMarkdownPending()`, `flushMarkdown()`,
 *   `quiesceMarkdown()`, `resumeMarkdown()`, `isFinderOpenBusy()`,
 *   `isPairingOpen()`, `isGallerySaving()`, `isExporterBusy()`,
 *   `hasExportCleanup()`, `isConfirmOpen()`, `isImageViewerOpen()`,
 *   `isShareSheetOpen()`, `isSettingsShown()`, `isVisible()`,
 *   `updatePhase()` (the update controller's phase), `console`.
 */
export function createUpdateSafety({ state, elements, document: doc, clock, hooks = {} }) {
  const utilityDialog = () => doc.getElementById('utility-dialog');
  const h = {
    transferSafety: () => IDLE_TRANSFER_SAFETY,
    pauseTransfers: async () => noop,
    isTransferStationOpen: () => utilityDialog()?.open === true,
    markdownConfig: () => ({ supported: false, enabled: false }),
    isMarkdownBusy: no,
    isMarkdownPending: no,
    flushMarkdown: async () => {},
    quiesceMarkdown: async () => {},
    resumeMarkdown: noop,
    isFinderOpenBusy: no,
    isPairingOpen: no,
    isGallerySaving: no,
    isExporterBusy: no,
    hasExportCleanup: no,
    isConfirmOpen: () => ConfirmDialog.isOpen(),
    isImageViewerOpen: () => elements.imageViewer?.open === true,
    isShareSheetOpen: () => elements.shareDialog?.open === true,
    isSettingsShown: () => elements.settingsOverlay?.hidden === false,
    isVisible: () => doc.visibilityState !== 'hidden',
    updatePhase: () => 'idle',
    console: globalThis.console,
    ...hooks,
  };

  let activeLock = null;

  function markdownSupported() {
    return Boolean(h.markdownConfig()?.supported);
  }

  function getSafetyState({ automatic = false } = {}) {
    const transfer = h.transferSafety() ?? IDLE_TRANSFER_SAFETY;
    const ready = Boolean(state.ready && transfer.ready
      && (!markdownSupported() || state.markdownInitialized));
    const importBusy = Boolean(transfer.importBusy)
      || Boolean(h.isGallerySaving())
      || state.creatingNote
      || isSet(state.imagePickerTarget)
      || state.imageImports.size > 0
      || isSet(state.imageSyncPromise)
      || state.markdownConfiguring
      || Boolean(h.isMarkdownBusy())
      || Boolean(h.isFinderOpenBusy())
      || Boolean(h.isPairingOpen())
      || Boolean(h.isExporterBusy())
      || Boolean(h.hasExportCleanup());
    const saving = isSet(state.saveTimer)
      || state.localSaves > 0
      || state.configurationSaves > 0
      || state.trashBusy
      || state.failedLocalSaves.size > 0
      || (Boolean(h.isSettingsShown()) && state.settingsDraftDirty);
    const syncing = state.syncInProgress || isSet(state.syncPromise);
    const dialogOpen = Boolean(h.isConfirmOpen())
      || Boolean(h.isImageViewerOpen())
      || Boolean(h.isShareSheetOpen())
      || Boolean(h.isTransferStationOpen())
      || state.settingsOpening;
    const recentInput = automatic === true
      && clock.now() - state.lastInteractionAt < RECENT_INPUT_MS;
    return {
      ready,
      recording: Boolean(transfer.recording),
      transferBusy: Boolean(transfer.transferBusy),
      importBusy: Boolean(importBusy),
      saving: Boolean(saving),
      syncing: Boolean(syncing),
      dialogOpen: Boolean(dialogOpen),
      recentInput,
      visible: Boolean(h.isVisible()),
    };
  }

  function lockRegions() {
    const overlay = elements.settingsOverlay;
    const station = utilityDialog();
    const remembered = {
      overlay: overlay ? overlay.hasAttribute('inert') : false,
      station: station ? station.hasAttribute('inert') : false,
    };
    elements.appShell?.setAttribute('inert', '');
    overlay?.setAttribute('inert', '');
    station?.setAttribute('inert', '');
    return remembered;
  }

  function restoreRegions(remembered) {
    const overlay = elements.settingsOverlay;
    const station = utilityDialog();
    // The open settings overlay keeps the main area inert.
    elements.appShell?.toggleAttribute('inert', Boolean(h.isSettingsShown()));
    overlay?.toggleAttribute('inert', remembered.overlay);
    station?.toggleAttribute('inert', remembered.station);
  }

  function makeRelease(lock) {
    return function releaseRestartLock() {
      if (lock.released) return;
      // The relaunch has begun: the window stays locked until the process ends.
      let phase = null;
      try {
        phase = h.updatePhase();
      } catch {
        // Unreadable: unlocking is the safe side.
      }
      if (phase === 'restarting') return;
      lock.released = true;
      if (activeLock === lock) activeLock = null;
      // Every step runs; the caller calls this in a finally and gets no error.
      const report = (error) => h.console?.error?.('Restart lock release', error);
      const attempt = (step) => {
        try {
          const result = step();
          if (typeof result?.catch === 'function') result.catch(report);
        } catch (error) {
          report(error);
        }
      };
      if (lock.quiesced) attempt(() => h.resumeMarkdown());
      if (typeof lock.resumeTransfers === 'function') attempt(() => lock.resumeTransfers());
      state.updateLocked = false;
      attempt(() => restoreRegions(lock.remembered));
      attempt(() => h.scheduleSync(RESUME_SYNC_DELAY_MS));
    };
  }

  async function prepareRestart() {
    // A second preparation must not take over the lock of the first.
    if (activeLock !== null) throw new Error('restart_lock_held');
    state.updateLocked = true;
    const lock = {
      released: false, quiesced: false, resumeTransfers: null, remembered: { overlay: false, station: false },
    };
    activeLock = lock;
    const release = makeRelease(lock);
    try {
      lock.remembered = lockRegions();
      lock.resumeTransfers = await h.pauseTransfers();
      try {
        await h.waitForLocalSaves();
      } catch (error) {
        if (state.failedLocalSaves.size > 0) throw refusal(RESTART_REFUSALS.savesOrFolder);
        throw error;
      }
      if (state.failedLocalSaves.size > 0 || (markdownSupported() && !state.markdownInitialized)) {
        throw refusal(RESTART_REFUSALS.savesOrFolder);
      }
      await h.flushMarkdown();
      lock.quiesced = true;
      await h.quiesceMarkdown();
      const config = h.markdownConfig() ?? {};
      if ((config.enabled && h.isMarkdownPending())
        || state.markdownPhase === 'error' || state.markdownPhase === 'pending') {
        throw refusal(RESTART_REFUSALS.markdownPending);
      }
      return release;
    } catch (error) {
      release();
      throw error;
    }
  }

  // Called by the update display with the controller's `maintenanceRequested`.
  function applyMaintenance(requested) {
    const next = Boolean(requested);
    const previous = state.updateMaintenance;
    state.updateMaintenance = next;
    if (next && !previous) {
      clearSyncTimer(state, clock);
    } else if (!next && previous && state.ready && !state.updateLocked) {
      h.scheduleSync(RESUME_SYNC_DELAY_MS);
    }
  }

  return { getSafetyState, prepareRestart, applyMaintenance };
}
