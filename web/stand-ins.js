// Stand-ins for the subsystems still to come: the transfer station
// (`utilityDialog`), opening Markdown files (`markdownOpenHandler`),
// recording (`recordingShortcutBridge`) and the default-app status
// (`refreshDefaultAppStatus`).
// Each stays idle and reports itself as having nothing to do, so the gates
// that read them stay open; one given in the page's `components` is used
// instead. A subsystem that arrives brings its own wing and leaves here.

export function standInWing(page) {
  const {
    window, document, components, isDialogOpen,
  } = page;

  const utilityDialog = components.utilityDialog ?? {
    initialize: async () => {},
    isOpen: () => isDialogOpen(document.getElementById('utility-dialog')),
    configurationChanged: async () => {},
  };
  const markdownOpenHandler = components.markdownOpenHandler ?? {
    start() {},
  };
  const recordingShortcutBridge = components.recordingShortcutBridge ?? {
    start() {},
    stop() {},
  };
  window.addEventListener('pagehide', () => recordingShortcutBridge.stop());

  const refreshDefaultAppStatus = components.refreshDefaultAppStatus ?? (async () => {});

  return {
    provides: {
      utilityDialog,
      markdownOpenHandler,
      recordingShortcutBridge,
      refreshDefaultAppStatus,
    },
  };
}
