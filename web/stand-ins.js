// Stand-ins for the subsystems still to come: the transfer station
// (`utilityDialog`), the Markdown folder (`markdownVault`,
// `markdownOpenHandler`), recording (`recordingShortcutBridge`) and updates
// (`updateController`, `updater`, `updateView`, `refreshDefaultAppStatus`).
// Each stays idle and reports itself as having nothing to do, so the gates
// that read them stay open; one given in the page's `components` is used
// instead. A subsystem that arrives brings its own wing and leaves here.

import { noteActionErrorText } from './notes/views/note-menu.js';

/** Reaches `updateSafety` of the shell wing. */
export function standInWing(page) {
  const {
    window, document, platform, app, elements, components, isDialogOpen,
  } = page;

  const utilityDialog = components.utilityDialog ?? {
    initialize: async () => {},
    isOpen: () => isDialogOpen(document.getElementById('utility-dialog')),
    configurationChanged: async () => {},
  };
  const markdownVault = components.markdownVault ?? {
    initialize: async () => {},
    refresh() {},
    getConfig: () => ({ supported: false, enabled: false, directory: '' }),
    getRevealState: () => ({ supported: false, enabled: false }),
    revealNote: async () => {},
    errorText: (error) => noteActionErrorText(error),
  };
  const markdownOpenHandler = components.markdownOpenHandler ?? {
    start() {},
  };
  const recordingShortcutBridge = components.recordingShortcutBridge ?? {
    start() {},
    stop() {},
  };
  window.addEventListener('pagehide', () => recordingShortcutBridge.stop());

  elements.autoUpdateRow.hidden = !platform.macDesktopUpdates;
  const updateController = components.updateController ?? {
    autoUpdate: true,
    phase: 'idle',
    setAutomaticUpdates(enabled) {
      this.autoUpdate = Boolean(enabled);
    },
    getState() {
      return { phase: this.phase, autoUpdate: this.autoUpdate };
    },
    // What the controller will be built with.
    getSafetyState: (options) => app.updateSafety.getSafetyState(options),
    prepareRestart: () => app.updateSafety.prepareRestart(),
    start() {},
    check() {},
    cancelPendingInstall() {},
  };
  const updater = components.updater ?? {
    // Without a native updater the launch receipt answers nothing.
    ackReady: async () => null,
  };
  const updateView = components.updateView ?? {
    render(controllerState) {
      app.updateSafety.applyMaintenance(Boolean(controllerState?.maintenanceRequested));
    },
  };
  const refreshDefaultAppStatus = components.refreshDefaultAppStatus ?? (async () => {});

  return {
    provides: {
      utilityDialog,
      markdownVault,
      markdownOpenHandler,
      recordingShortcutBridge,
      updateController,
      updater,
      updateView,
      refreshDefaultAppStatus,
    },
  };
}
