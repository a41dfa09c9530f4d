// UiState: the main window's one in-memory state record, shared by every view
// of the page. It is built once at module load and lives as long as the page;
// nothing in it is stored (what must survive a restart goes through the
// client store).
//
// Any part reads any field; each field is changed by one owning module only
// (`STATE_OWNERS`, checked by the lint). A field that several parts change
// is owned here and changed through the named functions below.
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

// The module that changes each field (paths under web/), in declaration order.
const HERE = 'shell/ui-state.js';
const LIST = 'notes/views/note-list.js';
const EDITOR = 'notes/views/note-editor.js';
const DRIVER = 'notes/sync/sync-driver.js';
const TRASH = 'notes/views/trash-actions.js';
const OVERLAY = 'notes/settings/settings-overlay.js';
const STARTUP = 'shell/startup.js';
const FEEDBACK = 'shell/feedback.js';
const UPDATE_SAFETY = 'shell/update-safety.js';
const UPDATE_VIEW = 'update/update-status-view.js';
export const STATE_OWNERS = Object.freeze({
  notes: HERE,
  trashLoaded: LIST,
  listRenderLimit: LIST,
  activeId: HERE,
  deviceId: HERE,
  view: LIST,
  search: LIST,
  saveTimer: HERE,
  savePromise: HERE,
  syncTimer: HERE,
  toastTimer: FEEDBACK,
  cloudReady: HERE,
  lastInputAt: HERE,
  editGeneration: LIST,
  noteEditGenerations: LIST,
  syncInProgress: DRIVER,
  syncStage: DRIVER,
  syncAgain: DRIVER,
  manualSyncAgain: DRIVER,
  openSwipeId: LIST,
  settingsReturnFocus: OVERLAY,
  settingsOpening: OVERLAY,
  settingsDraftDirty: HERE,
  creatingNote: LIST,
  imageImports: EDITOR,
  imagePickerTarget: EDITOR,
  navigationGeneration: HERE,
  editorMode: EDITOR,
  renderedNoteId: EDITOR,
  previewBody: EDITOR,
  ready: STARTUP,
  startupFailed: STARTUP,
  localSaves: DRIVER,
  configurationSaves: HERE,
  failedLocalSaves: DRIVER,
  markdownInitialized: HERE,
  updateLocked: UPDATE_SAFETY,
  updateMaintenance: UPDATE_SAFETY,
  updateReceipt: HERE,
  updateReceiptError: STARTUP,
  updateNativeErrorCode: UPDATE_VIEW,
  updateDiagnosticRequest: UPDATE_VIEW,
  lastInteractionAt: 'shell/navigation.js',
  markdownPhase: HERE,
  markdownConfiguring: 'markdown/wing.js',
  imageSyncPromise: DRIVER,
  imageSyncSummary: DRIVER,
  imageSyncRequested: DRIVER,
  syncPromise: DRIVER,
  syncStatusRevision: FEEDBACK,
  imageStatusRevision: DRIVER,
  trashSelectionMode: LIST,
  trashSelected: HERE,
  trashBusy: TRASH,
  purgeCapability: TRASH,
  purgeCapabilityRequest: TRASH,
  purgeCapabilityGeneration: TRASH,
  purgeCapabilityCheckedAt: TRASH,
});

// --- the notes loaded and the one open ---------------------------------------

export function setNotes(state, notes) {
  state.notes = notes;
}

// Notes read from the store that memory lacks (the caller has checked), added
// in one step: a large store's background load adds thousands at a time.
export function appendNotes(state, notes) {
  for (const note of notes) state.notes.push(note);
}

// A note new to the page (created here) joins the loaded notes once.
export function addNote(state, note) {
  if (!state.notes.some((existing) => existing.id === note.id)) state.notes.push(note);
}

export function selectNote(state, id) {
  state.activeId = id;
}

// Keeps the open note when it is among `listed`, else opens the first one.
export function selectListedNote(state, listed) {
  if (!listed.some((note) => note.id === state.activeId)) state.activeId = listed[0]?.id ?? null;
}

// A navigation started: the ones before it give way. Answers its number.
export function beginNavigation(state) {
  state.navigationGeneration += 1;
  return state.navigationGeneration;
}

// --- typing, saves and syncs -----------------------------------------------------

export function setLastInput(state, at) {
  state.lastInputAt = at;
}

// The tail of the chain that local saves and store writes take turns on.
export function setSaveChain(state, promise) {
  state.savePromise = promise;
}

export function setSaveTimer(state, handle) {
  state.saveTimer = handle;
}

export function clearSaveTimer(state, clock) {
  if (state.saveTimer !== null && state.saveTimer !== undefined) clock.clearTimeout(state.saveTimer);
  state.saveTimer = null;
}

export function setSyncTimer(state, handle) {
  state.syncTimer = handle;
}

export function clearSyncTimer(state, clock) {
  if (state.syncTimer !== null && state.syncTimer !== undefined) clock.clearTimeout(state.syncTimer);
  state.syncTimer = null;
}

// --- the sync configuration --------------------------------------------------------

// This installation's device id: read at start-up, replaced by a sync run
// that finds another installation using it.
export function setDeviceId(state, deviceId) {
  state.deviceId = deviceId;
}

// Whether a usable sync server is configured.
export function setCloudReady(state, ready) {
  state.cloudReady = ready;
}

// A configuration save (settings, pairing, export cleanup, update setting)
// holds other configuration changes off while it runs; every begin is
// paired with an end in a `finally` step.
export function beginConfigurationSave(state) {
  state.configurationSaves += 1;
}

export function endConfigurationSave(state) {
  state.configurationSaves = Math.max(0, state.configurationSaves - 1);
}

// Whether the settings form holds edits not yet saved.
export function setSettingsDraftDirty(state, dirty) {
  state.settingsDraftDirty = dirty;
}

// --- updates -----------------------------------------------------------------------

// The native updater's launch receipt, read at start-up and when the
// settings open.
export function setUpdateReceipt(state, receipt) {
  state.updateReceipt = receipt;
}

// --- the Markdown folder engine ---------------------------------------------------

// The engine's last reported state; start-up sets "error" when its start failed.
export function setMarkdownPhase(state, phase) {
  state.markdownPhase = phase;
}

// Set by a successful start or folder configuration; never cleared.
export function setMarkdownInitialized(state) {
  state.markdownInitialized = true;
}

// --- the trash selection --------------------------------------------------------------

export function setTrashSelected(state, id, selected) {
  if (selected) state.trashSelected.add(id);
  else state.trashSelected.delete(id);
}

export function clearTrashSelection(state) {
  state.trashSelected.clear();
}
