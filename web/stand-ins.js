// Stand-ins for the subsystems still to come: the transfer station
// (`utilityDialog`) and recording (`recordingShortcutBridge`).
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
  const recordingShortcutBridge = components.recordingShortcutBridge ?? {
    start() {},
    stop() {},
  };
  window.addEventListener('pagehide', () => recordingShortcutBridge.stop());

  return {
    provides: {
      utilityDialog,
      recordingShortcutBridge,
    },
  };
}
