// ElementMap: the main window's page elements by property name, found once at
// module load; the same element objects serve the page for its whole life.
// Elements outside the map are looked up by id where they are used.

export const ELEMENT_SELECTORS = Object.freeze({
  appShell: '.app-shell',
  newNote: '#new-note',
  emptyNewNote: '#empty-new-note',
  search: '#search',
  clearSearch: '#clear-search',
  filterTabs: '.filter-tab',
  listTitle: '#list-title',
  noteCount: '#note-count',
  notesList: '#notes-list',
  syncButton: '#sync-button',
  syncLabel: '#sync-label',
  settingsButton: '#settings-button',
  settingsOverlay: '#settings-overlay',
  closeSettings: '#close-settings',
  cancelSettings: '#cancel-settings',
  saveSettings: '#save-settings',
  settingsError: '#settings-error',
  serverUrl: '#server-url',
  serverToken: '#server-token',
  vaultKey: '#vault-key',
  generateVaultKey: '#generate-vault-key',
  copyVaultKey: '#copy-vault-key',
  revealVaultKey: '#reveal-vault-key',
  currentVersion: '#current-version',
  updateStatus: '#update-status',
  checkUpdate: '#check-update',
  cancelUpdateWait: '#cancel-update-wait',
  updateDetail: '#update-detail',
  updateHelp: '.update-help',
  autoUpdate: '#automatic-updates',
  addImage: '#add-image',
  imageInput: '#image-input',
  attachmentSection: '#attachment-section',
  toast: '#toast',
  autoUpdateRow: '#automatic-updates-row',
  updateNotice: '#update-notice',
  updateNoticeText: '#update-notice-text',
  postponeUpdate: '#postpone-update',
  editorEmpty: '#editor-empty',
  editorView: '#editor-view',
  editor: '#editor',
  editorPreview: '#editor-preview',
  editorModeControl: '#editor-mode-control',
  editMode: '#edit-mode',
  previewMode: '#preview-mode',
  editorFooterHint: '.editor-footer-hint',
  editorPanel: '.editor-panel',
  editorStatus: '#editor-status',
  editedTime: '#edited-time',
  wordCount: '#word-count',
  backButton: '#back-button',
  pinNote: '#pin-note',
  deleteNote: '#delete-note',
  purgeNote: '#purge-note',
  trashControls: '#trash-controls',
  trashSelectMode: '#trash-select-mode',
  trashSelectionCount: '#trash-selection-count',
  trashBatchActions: '#trash-batch-actions',
  trashSelectAll: '#trash-select-all',
  trashRestoreSelected: '#trash-restore-selected',
  trashPurgeSelected: '#trash-purge-selected',
  trashMessage: '#trash-message',
  trashRetryConnection: '#trash-retry-connection',
  imageViewer: '#image-viewer',
  shareDialog: '#note-share-dialog',
  shareNote: '#share-note',
});

// The one property that holds every matching element.
const LIST_PROPERTIES = new Set(['filterTabs']);

/** One query per property against the page; an absent element is null. */
export function createElementMap(document) {
  const map = {};
  for (const [property, selector] of Object.entries(ELEMENT_SELECTORS)) {
    map[property] = LIST_PROPERTIES.has(property)
      ? Array.from(document.querySelectorAll(selector))
      : document.querySelector(selector);
  }
  return map;
}
