// Stand-in for the subsystem still to come: recording
// (`recordingShortcutBridge`).
// It stays idle and reports itself as having nothing to do, so the gates
// that read it stay open; one given in the page's `components` is used
// instead. A subsystem that arrives brings its own wing and leaves here.

export function standInWing(page) {
  const { window, components } = page;

  const recordingShortcutBridge = components.recordingShortcutBridge ?? {
    start() {},
    stop() {},
  };
  window.addEventListener('pagehide', () => recordingShortcutBridge.stop());

  return {
    provides: {
      recordingShortcutBridge,
    },
  };
}
