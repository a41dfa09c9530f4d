// The settings overlay: opening it over the stored sync configuration (a
// default address and a new key are proposals; nothing is stored until
// saved), closing it with the focus returned, keeping Tab inside it, and its
// own controls (show, generate and copy the vault key; save).
//
// Cards of other parts refresh themselves as it opens through `onOpen`.

import { generateVaultKey } from '../note-crypto.js';
import { DEFAULT_SERVER_URL, setSettingsDraftDirty } from '../../shell/ui-state.js';
import { SETTINGS_OVERLAY_TEXTS } from '../texts.js';
import { cycleFocus } from '../../shell/focus-cycle.js';

export { SETTINGS_OVERLAY_TEXTS };

/**
 * - `form`: the settings form (`createSettingsForm`).
 * - `hooks`: `readConfig()` (the stored configuration), `closeMenu()`,
 *   `saveSettings()`, `showToast(text)`, `writeClipboardText(text)`, `console`.
 */
export function createSettingsOverlay({
  state, elements, document, form, hooks,
}) {
  const openSteps = [];
  const T = SETTINGS_OVERLAY_TEXTS;

  function isSettingsShown() {
    return elements.settingsOverlay?.hidden === false;
  }

  function isDisplayed(element) {
    return element.getClientRects().length > 0;
  }

  function setVaultKeyShown(shown) {
    elements.vaultKey.type = shown ? 'text' : 'password';
    elements.revealVaultKey.textContent = shown ? T.hide : T.show;
  }

  // `step(stored)` runs on every opening, with the stored configuration,
  // before the overlay is shown.
  function onOpen(step) {
    openSteps.push(step);
  }

  async function openSettings() {
    if (state.startupFailed) return;
    hooks.closeMenu();
    if (state.settingsOpening || isSettingsShown()) return;
    state.settingsOpening = true;
    const focused = document.activeElement;
    try {
      const stored = await hooks.readConfig();
      form.showError('');
      form.fill({
        serverUrl: stored.serverUrl || DEFAULT_SERVER_URL,
        serverToken: stored.serverToken,
        vaultKey: stored.vaultKey || generateVaultKey(),
      });
      setVaultKeyShown(false);
      for (const step of openSteps) step(stored);
      state.settingsReturnFocus = focused;
      setSettingsDraftDirty(state, false);
      elements.settingsOverlay.hidden = false;
      elements.appShell.setAttribute('inert', '');
      elements.serverUrl.focus({ preventScroll: true });
    } finally {
      state.settingsOpening = false;
    }
  }

  function closeSettingsOverlay() {
    if (!isSettingsShown()) return;
    elements.settingsOverlay.hidden = true;
    form.showError('');
    elements.appShell.removeAttribute('inert');
    const back = state.settingsReturnFocus;
    state.settingsReturnFocus = null;
    const usable = back && back.isConnected && !back.disabled && isDisplayed(back);
    (usable ? back : elements.settingsButton)?.focus({ preventScroll: true });
  }

  function trapSettingsFocus(event) {
    cycleFocus(elements.settingsOverlay, event);
  }

  async function copyVaultKey() {
    const key = elements.vaultKey.value.trim();
    if (key === '') return;
    try {
      await hooks.writeClipboardText(key);
      hooks.showToast(T.keyCopied);
    } catch {
      setVaultKeyShown(true);
      elements.vaultKey.focus({ preventScroll: true });
      elements.vaultKey.select();
      hooks.showToast(T.keySelected);
    }
  }

  function install() {
    const overlay = elements.settingsOverlay;
    elements.closeSettings?.addEventListener('click', closeSettingsOverlay);
    elements.cancelSettings?.addEventListener('click', closeSettingsOverlay);
    overlay?.addEventListener('click', (event) => {
      if (event.target === overlay) closeSettingsOverlay();
    });
    for (const field of [elements.serverUrl, elements.serverToken, elements.vaultKey]) {
      field?.addEventListener('input', () => {
        setSettingsDraftDirty(state, true);
      });
    }
    elements.revealVaultKey?.addEventListener('click', () => {
      setVaultKeyShown(elements.vaultKey.type === 'password');
    });
    elements.generateVaultKey?.addEventListener('click', () => {
      setSettingsDraftDirty(state, true);
      elements.vaultKey.value = generateVaultKey();
      setVaultKeyShown(true);
      hooks.showToast(T.keyGenerated);
    });
    elements.copyVaultKey?.addEventListener('click', () => {
      copyVaultKey().catch((error) => hooks.console.error('Vault key', error));
    });
    elements.saveSettings?.addEventListener('click', () => {
      hooks.saveSettings().catch((error) => hooks.console.error('Settings', error));
    });
  }

  return {
    openSettings, closeSettingsOverlay, isSettingsShown, trapSettingsFocus, onOpen, install,
  };
}
