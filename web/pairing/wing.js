// The pairing wing: the device pairing dialog, storing a configuration it
// receives, and the connection card of the settings overlay.

import { DevicePairingDialog } from './pairing-dialog.js';
import { pairingErrorText, storePairingConfig } from './pairing-protocol.js';
import {
  beginConfigurationSave, endConfigurationSave, setCloudReady, setSettingsDraftDirty,
} from '../shell/ui-state.js';
import { PAIRING_CARD_TEXTS } from './texts.js';

export { PAIRING_CARD_TEXTS };

const PAIRED_SYNC_DELAY_MS = 180;

/**
 * Provides `pairingDialog` (`open(role, link)`, `isOpen`, `errorText`); the
 * page's `components.pairingDialog` stands in for it when given.
 * Reaches `syncConfig`, `trash`, `driver`, `scheduler`, `settingsForm`,
 * `settingsOverlay` and `utilityDialog` of other wings.
 */
export function pairingWing(page) {
  const {
    document, store, clock, platform, app, state, feedback, components,
  } = page;
  const element = (id) => document.getElementById(id);

  async function importConfig(config, sessionId) {
    if (state.startupFailed || state.updateLocked) return false;
    beginConfigurationSave(state);
    try {
      app.trash.resetPurgeCapability();
      await app.driver.waitForLocalSaves();
      return await storePairingConfig(store, config, sessionId);
    } finally {
      endConfigurationSave(state);
    }
  }

  async function connected(config) {
    setCloudReady(state, true);
    app.scheduler.resume();
    app.settingsForm.fill(config);
    setSettingsDraftDirty(state, false);
    element('device-connection-state').textContent = PAIRING_CARD_TEXTS.pairedNow;
    element('pair-add-device').disabled = false;
    element('pair-connect-device').disabled = true;
    try {
      await app.utilityDialog.configurationChanged();
    } catch {
      feedback.showToast(PAIRING_CARD_TEXTS.transferLater);
    } finally {
      app.driver.scheduleSync(PAIRED_SYNC_DELAY_MS);
    }
  }

  function devicePairing() {
    const dialog = DevicePairingDialog({
      getConfig: () => app.syncConfig.read(),
      importConfig,
      onConnected: connected,
      canOperate: () => !state.startupFailed && !state.updateLocked && state.configurationSaves === 0,
      nativeAndroid: platform.androidShell,
      document,
      clock,
    });
    return {
      open: (role, link) => dialog.open(role, link),
      isOpen: () => dialog.isOpen(),
      errorText: pairingErrorText,
    };
  }

  const pairingDialog = components.pairingDialog ?? devicePairing();

  // The connection card: which of the two pairing roles this device can take.
  app.settingsOverlay.onOpen((stored) => {
    const values = Object.values(stored);
    const complete = values.every((value) => value !== '');
    element('device-connection-state').textContent = complete
      ? PAIRING_CARD_TEXTS.connected : PAIRING_CARD_TEXTS.notConnected;
    element('pair-add-device').disabled = !complete;
    element('pair-connect-device').disabled = values.some((value) => value !== '');
  });

  return { provides: { pairingDialog } };
}
