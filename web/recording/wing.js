// The recorder's wing: the recording shortcut bridge that fetches start and
// stop requests made outside the page. Only the Android shell makes such
// requests, so the bridge is started there alone; everywhere else its
// `start` does nothing. The recorder itself, its dock and the recording
// sources panel belong to the transfer station (transfers/wing.js).
// A page may give its own `recordingShortcutBridge` in `components`.

import { RecordingShortcutBridge } from './recording-controller.js';

/**
 * Reaches the transfer station (`utilityDialog.handleRecordingShortcut`),
 * `startupGuard` and `pairingDialog` when called.
 */
export function recordingWing(page) {
  const {
    window, document, platform, app, components, native, state, confirmDialog, isDialogOpen,
  } = page;

  // A modal of the page other than the station's own dialog.
  const modalOpen = () => Boolean(confirmDialog.isOpen?.()) || Boolean(app.pairingDialog?.isOpen?.())
    || [...document.querySelectorAll('dialog')].some((dialog) => dialog.id !== 'utility-dialog' && isDialogOpen(dialog));

  const recordingShortcutBridge = components.recordingShortcutBridge ?? RecordingShortcutBridge({
    supported: platform.desktopBuild && platform.androidShell,
    call: (command, request) => native.call(command, request),
    handle: (request) => app.utilityDialog.handleRecordingShortcut(request),
    canHandle: () => state.ready === true && !app.startupGuard.failed && !state.updateLocked && !modalOpen(),
  });

  function listen() {
    window.addEventListener('pagehide', () => recordingShortcutBridge.stop());
  }

  return {
    provides: { recordingShortcutBridge },
    listen,
  };
}
