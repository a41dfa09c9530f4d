// UiState: the main window's one in-memory state record, shared by every view
// of the page. It is built once at module load and lives as long as the page;
// nothing in it is stored (what must survive a restart goes through the
// client store).
//
// Counters never go below 0 (every raise is paired with a lowering in a
// `finally` step); `startupFailed` never returns to false; `activeId` names a
// note of `notes` or is null.

export const AUTO_SYNC_TICK_MS = 1000;
export const FOLDER_REFRESH_MS = 2000;
export const HISTORY_VIEW_KEY = 'orvaneMobileView';
export const HISTORY_NOTE_KEY = 'orvaneNoteId';

// The maker's service address, a build setting of the web client.
export const DEFAULT_SERVER_URL =
  typeof __ORVANE_SERVICE_URL__ === 'string' ? __ORVANE_SERVICE_URL__ : 'https://orvane.app';

/** The record with every member at its initial value, in declaration order. */
export function createUiState({ now = Date.now() } = {}) {
  return {
    notes: [],
    trashLoaded: false,
    listRenderLimit: 80,
    activeId: null,
    deviceId: null,
    view: 'notes',
    search: '',
    saveTimer: null,
    savePromise: Promise.resolve(),
    syncTimer: null,
    toastTimer: null,
    cloudReady: false,
    lastInputAt: 0,
    editGeneration: 0,
    noteEditGenerations: new Map(),
    syncInProgress: false,
    syncStage: 'idle',
    syncAgain: false,
    manualSyncAgain: false,
    openSwipeId: null,
    settingsReturnFocus: null,
    settingsOpening: false,
    settingsDraftDirty: false,
    creatingNote: false,
    imageImports: new Map(),
    imagePickerTarget: null,
    navigationGeneration: 0,
    editorMode: 'edit',
    renderedNoteId: null,
    previewBody: null,
    ready: false,
    startupFailed: false,
    localSaves: 0,
    configurationSaves: 0,
    failedLocalSaves: new Set(),
    markdownInitialized: false,
    updateLocked: false,
    updateMaintenance: false,
    updateReceipt: null,
    updateReceiptError: false,
    updateNativeErrorCode: null,
    updateDiagnosticRequest: null,
    // Starts at module load, so an automatic update waits out the first minute.
    lastInteractionAt: now,
    markdownPhase: 'initializing',
    markdownConfiguring: false,
    imageSyncPromise: null,
    imageSyncSummary: null,
    imageSyncRequested: false,
    syncPromise: null,
    syncStatusRevision: 0,
    imageStatusRevision: null,
    trashSelectionMode: false,
    trashSelected: new Set(),
    trashBusy: false,
    purgeCapability: null,
    purgeCapabilityRequest: null,
    purgeCapabilityGeneration: 0,
    purgeCapabilityCheckedAt: 0,
  };
}
