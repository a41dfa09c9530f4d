// Sync settings: the rules for the server address, the validation of the
// three values in their fixed order, and storing them with the reset that a
// change of an earlier value requires.
//
// A reset must never be left half done: the cursor and revisions of the old
// server would otherwise be used against the new one, and a later save of the
// same values would see nothing to reset. So a "reset pending" marker is
// stored before the new values and cleared only after the cursor and every
// stored note that is not purged have been reset; a save or the next
// start-up finishes a reset that is still marked.

import { normalizeVaultKey } from '../note-crypto.js';
import {
  commitNoteState,
  COMMIT_LOST,
  makeOutboxOperation,
  noteMatchesOperation,
  readNoteState,
  retryLocalCommit,
} from '../sync/sync-records.js';
import { toBase64Url } from '../../lib/base64.js';
import { isDesktopShell } from '../../shell/native/core.js';
import { isPlainObject, isSet } from '../../lib/values.js';
import {
  beginConfigurationSave, endConfigurationSave, setCloudReady, setSaveChain, setSettingsDraftDirty,
} from '../../shell/ui-state.js';
import { SETTINGS_TEXTS } from '../texts.js';

export { SETTINGS_TEXTS };

export const MIN_TOKEN_LENGTH = 32;
export const CONFIGURATION_KEYS = Object.freeze(['serverUrl', 'serverToken', 'vaultKey']);
export const SYNC_RESET_MARKER = 'syncResetPending';

function parse(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export function normalizeServerUrl(text) {
  const trimmed = String(text ?? '').trim().replace(/\/+$/, '');
  if (trimmed === '') return '';
  // The parser's own error is the message when the text is no URL at all.
  const url = new URL(trimmed);
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error(SETTINGS_TEXTS.scheme);
  return trimmed;
}

export function isLocalDevelopmentUrl(text) {
  const url = parse(String(text ?? '').trim());
  if (!url) return false;
  const host = url.hostname.toLowerCase();
  return host === 'localhost' || host === '[::1]' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

export function isSecureSyncUrl(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return false;
  const url = parse(trimmed);
  if (!url) return false;
  return url.protocol === 'https:' || (url.protocol === 'http:' && isLocalDevelopmentUrl(trimmed));
}

class SettingsValidationError extends Error {
  constructor(message) {
    super(message);
    this.name = 'SettingsValidationError';
  }
}

// The checks in their fixed order; the first failure is the one reported.
export function validateSyncSettings(input, { desktop = isDesktopShell() } = {}) {
  const serverUrl = normalizeServerUrl(input?.serverUrl);
  const serverToken = String(input?.serverToken ?? '').trim();
  const vaultKey = normalizeVaultKey(String(input?.vaultKey ?? ''));
  const fail = (text) => {
    throw new SettingsValidationError(text);
  };
  if (desktop && serverUrl === '') fail(SETTINGS_TEXTS.addressMissing);
  if (desktop && serverToken === '') fail(SETTINGS_TEXTS.tokenMissing);
  if ([...serverToken].length < MIN_TOKEN_LENGTH) fail(SETTINGS_TEXTS.tokenShort);
  if (!isSecureSyncUrl(serverUrl)) fail(SETTINGS_TEXTS.notSecure);
  return { serverUrl, serverToken, vaultKey };
}

export async function readStoredConfiguration(store) {
  const values = await Promise.all(CONFIGURATION_KEYS.map((key) => store.getMeta(key, '')));
  const configuration = {};
  CONFIGURATION_KEYS.forEach((key, index) => {
    configuration[key] = isSet(values[index]) ? String(values[index]) : '';
  });
  return configuration;
}

// Names a configuration in the marker without keeping its token or key.
async function configurationDigest(configuration) {
  const text = JSON.stringify(CONFIGURATION_KEYS.map((key) => configuration[key]));
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return toBase64Url(new Uint8Array(digest));
}

export function configurationChangedFrom(previous, next) {
  return CONFIGURATION_KEYS.some((key) => previous[key] !== '' && previous[key] !== next[key]);
}

// Runs `task` as one link of the page's save chain, so the reset is
// serialised with the save queue; the chain itself never holds a rejection.
function inSaveChain(state, task) {
  if (!state) return task();
  const run = Promise.resolve(state.savePromise).catch(() => {}).then(task);
  setSaveChain(state, run.catch(() => {}));
  return run;
}

// No server revision, no merge base, and a pending operation that starts
// from nothing. A pending operation's old base must not survive: against the
// new server it would name a revision that does not exist there.
async function resetStoredNote(store, noteId) {
  return retryLocalCommit(async () => {
    const { local, pending } = await readNoteState(store, noteId);
    if (!local || isSet(local.purgedAt)) return null;
    const alreadyReset = Number(local.serverRevision ?? 0) === 0 && !isSet(local.syncedBody)
      && isSet(pending) && pending.baseRevision === 0 && !isSet(pending.baseBody)
      && noteMatchesOperation(local, pending);
    if (alreadyReset) return local;
    const note = { ...local, serverRevision: 0, syncedBody: null };
    if (!(await commitNoteState(store, note, local, pending, makeOutboxOperation(note, null)))) return COMMIT_LOST;
    return note;
  });
}

/**
 * Starts the device over: cursor 0, then every stored note that is not
 * purged (trashed ones included) loses its server revision and merge base
 * and gets a fresh pending operation; the copies in `state.notes` follow.
 * The marker is cleared last.
 */
export async function resetSyncState({ store, state = null }) {
  await store.setMeta('syncCursor', 0);
  const notes = await store.getAllNotes();
  for (const stored of notes) {
    if (isSet(stored.purgedAt)) continue;
    const reset = await inSaveChain(state, () => resetStoredNote(store, stored.id));
    const copy = reset && state?.notes?.find((note) => note.id === stored.id && !isSet(note.purgedAt));
    if (copy) {
      copy.serverRevision = 0;
      copy.syncedBody = null;
    }
  }
  await store.setMeta(SYNC_RESET_MARKER, null);
}

/**
 * For the start-up, before the first sync: finishes a reset that a failed or
 * killed save left marked. Answers true when it reset.
 */
export async function finishPendingSyncReset({ store, state = null }) {
  const marker = await store.getMeta(SYNC_RESET_MARKER, null);
  if (!isSet(marker)) return false;
  const current = await readStoredConfiguration(store);
  if (isPlainObject(marker) && marker.from === (await configurationDigest(current))) {
    // The save stopped before any new value was stored: nothing to reset.
    await store.setMeta(SYNC_RESET_MARKER, null);
    return false;
  }
  await resetSyncState({ store, state });
  return true;
}

/**
 * Stores validated values; answers whether a reset is due. The marker goes
 * in first, naming the configuration the sync state belongs to, and stays
 * when one is already there (an earlier save did not finish its reset).
 */
export async function storeSyncConfiguration(store, previous, values) {
  const marker = await store.getMeta(SYNC_RESET_MARKER, null);
  const resetDue = isSet(marker) || configurationChangedFrom(previous, values);
  if (resetDue && !isSet(marker)) {
    await store.setMeta(SYNC_RESET_MARKER, { from: await configurationDigest(previous) });
  }
  for (const key of CONFIGURATION_KEYS) await store.setMeta(key, values[key]);
  return resetDue;
}

const noop = () => {};

/**
 * The settings save over the page's `UiState`.
 * - `store`: the `ClientStore` namespace.
 * - `driver`: `waitForLocalSaves`, `requestSync`.
 * - `form`: `read()` gives the three field texts; `showError(text)`;
 *   `setSaving(flag)` (settings-view.js builds it from the page).
 * - `hooks`: `isPairingOpen`, `resetPurgeCapability`,
 *   `refreshPurgeCapability({ force })`, `configurationChanged` (the transfer
 *   station's), `closeSettingsOverlay`.
 * - `desktop`: the desktop build (its empty-field rules).
 */
export function createSyncSettings({
  state, store, driver, form, hooks = {}, desktop = isDesktopShell(),
}) {
  const page = {
    isPairingOpen: () => false,
    resetPurgeCapability: noop,
    refreshPurgeCapability: noop,
    configurationChanged: async () => {},
    closeSettingsOverlay: noop,
    ...hooks,
  };

  // A running sync run or image pass must end before the previous values
  // are read; new ones cannot start while configurationSaves is raised.
  async function waitForSyncWork() {
    while (isSet(state.syncPromise) || isSet(state.imageSyncPromise)) {
      await Promise.allSettled([state.syncPromise, state.imageSyncPromise]);
    }
  }

  async function saveSyncSettings() {
    if (state.startupFailed || state.updateLocked || state.configurationSaves > 0 || page.isPairingOpen()) return false;
    beginConfigurationSave(state);
    form.showError('');
    form.setSaving(true);
    let saved = false;
    try {
      await driver.waitForLocalSaves();
      await waitForSyncWork();
      const previous = await readStoredConfiguration(store);
      const values = validateSyncSettings(form.read(), { desktop });
      page.resetPurgeCapability();
      const resetDue = await storeSyncConfiguration(store, previous, values);
      await page.configurationChanged();
      setCloudReady(state, isSecureSyncUrl(values.serverUrl));
      if (resetDue) await resetSyncState({ store, state });
      setSettingsDraftDirty(state, false);
      page.closeSettingsOverlay();
      saved = true;
    } catch (error) {
      const text = typeof error?.message === 'string' && error.message !== '' ? error.message : SETTINGS_TEXTS.saveFailed;
      form.showError(text);
    } finally {
      endConfigurationSave(state);
      form.setSaving(false);
    }
    if (saved) {
      driver.requestSync();
      page.refreshPurgeCapability({ force: true });
    }
    return saved;
  }

  return { saveSyncSettings };
}
