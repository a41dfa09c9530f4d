// Stand-ins for the subsystems still to come: opening Markdown files
// (`markdownOpenHandler`),
// recording (`recordingShortcutBridge`) and updates
// (`updateController`, `updater`, `updateView`, `refreshDefaultAppStatus`).
// Each stays idle and reports itself as having nothing to do, so the gates
// that read them stay open; one given in the page's `components` is used
// instead. A subsystem that arrives brings its own wing and leaves here.

/** Reaches `updateSafety` of the shell wing. */
export function standInWing(page) {
  const {
    window, platform, app, elements, components,
  } = page;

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
      markdownOpenHandler,
      recordingShortcutBridge,
      updateController,
      updater,
      updateView,
      refreshDefaultAppStatus,
    },
  };
}
