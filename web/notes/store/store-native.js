// The native client of the client store's commands: the compare-and-swap
// writes of a note with its pending operation, and the import of a paired
// configuration. `call(command, request)` is the native bridge's call
// (shell/native-bridge.js).

export function createStoreNative(call) {
  return {
    // Answers true once written, false when the stored operation was not the expected one.
    saveQueuedNote: (request) => call('native_save_queued_note', request),
    commitNoteSync: (request) => call('native_commit_note_sync', request),
    importPairingConfig: (request) => call('native_pairing_import_config', request),
  };
}
