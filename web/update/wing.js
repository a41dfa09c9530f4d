// The update wing: the update controller with the transport of this shell,
// the native updater's launch receipt and status, the update display, and
// the settings' update section (the check on opening, the main button).
//
// The desktop shell on Linux takes the Mac path (its WebKit names no Mac in
// the user agent): the timers run and the transport calls the native update
// command. The controller's hooks reach the shell wing's update safety when
// they are called.

import { DEFAULT_SERVER_URL, setUpdateReceipt } from '../shell/ui-state.js';
import { getVersion } from '../shell/native/app.js';
import { openUrl } from '../shell/native/opener.js';
import { relaunch } from '../shell/native/process.js';
import {
  UpdateController, askAgainWhileBusy, createAndroidUpdateTransport, createDownloadPageOpener, createMacUpdateTransport,
  createManualUpdateTransport, createUpdater, detectUpdatePlatform,
} from './update-controller.js';
import { createUpdateStatusView } from './update-status-view.js';
import { UPDATE_CARD_TEXTS, UPDATE_SETTINGS_TEXTS } from './texts.js';

const UPDATE_COMMAND = 'native_app_update';

// The web client's own version, put in by the web build.
const PAGE_VERSION = typeof __ORVANE_VERSION__ === 'string' ? __ORVANE_VERSION__ : '0.0.0';

/**
 * Provides `updateController`, `updater` (`ackReady`, `status`) and
 * `updateView` (`render`), or the page's own from `components`; also
 * `updateSettings` (`checkSettingsUpdate`, `handleCheckUpdate`). Reaches
 * `updateSafety` of the shell wing, `settingsOverlay` of the notes wing and
 * the transfer station (`utilityDialog.setUpdateCountdown`, when it has one).
 */
export function updateWing(page) {
  const {
    window, clock, platform, app, state, elements, feedback, native, components, console, isOnline,
  } = page;

  const detected = detectUpdatePlatform({
    desktopBuild: platform.desktopBuild,
    userAgent: String(window.navigator?.userAgent ?? ''),
    macDesktop: platform.macDesktopUpdates,
  });
  const mac = detected.platform === 'macos';
  const wait = (ms) => new Promise((resolve) => {
    clock.setTimeout(resolve, ms);
  });
  const call = askAgainWhileBusy((request) => native.call(UPDATE_COMMAND, request), wait);
  const callWithProgress = askAgainWhileBusy(
    (request, onMessage) => native.callWithChannel(UPDATE_COMMAND, request, onMessage),
    wait,
  );
  const appVersion = async () => (platform.desktopBuild ? getVersion() : PAGE_VERSION);

  function buildTransport() {
    if (detected.platform === 'android') {
      return createAndroidUpdateTransport({
        serviceUrl: DEFAULT_SERVER_URL, fetch: (...args) => window.fetch(...args), getVersion: appVersion, openUrl,
      });
    }
    if (mac) {
      return createMacUpdateTransport({
        enabled: true,
        call,
        callWithProgress,
        getVersion,
        relaunch,
        installedCopy: () => (typeof updater.installedCopy === 'function' ? updater.installedCopy() : true),
      });
    }
    return createManualUpdateTransport({ platform: detected.platform, getVersion: appVersion });
  }

  const updater = components.updater ?? createUpdater({ enabled: mac, call });
  const readNativeStatus = () => (typeof updater.status === 'function' ? updater.status() : null);

  const updateView = components.updateView ?? createUpdateStatusView({
    state,
    elements,
    hooks: {
      applyMaintenance: (requested) => app.updateSafety.applyMaintenance(requested),
      setUpdateCountdown: (active) => app.utilityDialog?.setUpdateCountdown?.(active),
      readNativeStatus,
      controllerState: () => app.updateController.getState(),
    },
  });

  const updateController = components.updateController ?? new UpdateController({
    supported: detected.supported,
    platform: detected.platform,
    transport: buildTransport(),
    getSafetyState: (options) => app.updateSafety.getSafetyState(options),
    prepareRestart: (options) => app.updateSafety.prepareRestart(options),
    autoUpdate: true,
    onState: (updateState) => app.updateView.render(updateState),
    now: () => clock.now(),
    isOnline,
    timers: clock,
    console,
  });

  const openDownloadPage = createDownloadPageOpener({
    platform: detected.platform, pageUrl: DEFAULT_SERVER_URL, openUrl,
  });

  // Shows the running version, reads the launch receipt and checks (a
  // manual check unless `silent`). Gives the controller's state, or null.
  async function checkSettingsUpdate({ silent = false } = {}) {
    if (state.startupFailed) return null;
    try {
      const version = await appVersion();
      if (elements.currentVersion) elements.currentVersion.textContent = `v${version}`;
      try {
        const status = await readNativeStatus();
        // Another copy's receipt (an installed one sharing the store) is not this one's.
        if (status && typeof status === 'object' && status.launchReceipt && status.installedBundle !== false) {
          setUpdateReceipt(state, status.launchReceipt);
        }
      } catch {
        // The settings never wait on the native status.
      }
      const result = await app.updateController.check({ manual: !silent });
      app.updateView.render(result);
      return result;
    } catch {
      if (elements.updateStatus) elements.updateStatus.textContent = UPDATE_SETTINGS_TEXTS.checkFailed;
      return null;
    }
  }

  async function handleCheckUpdate() {
    if (state.startupFailed) return;
    const updateController = app.updateController;
    if (detected.platform === 'windows') {
      try {
        await openDownloadPage();
      } catch {
        feedback.showToast(UPDATE_SETTINGS_TEXTS.downloadPageFailed(new URL(DEFAULT_SERVER_URL).hostname));
      }
      return;
    }
    const current = updateController.getState();
    if (current.pendingIntentUncertain) {
      app.updateView.render(await updateController.cancelPendingInstall());
      return;
    }
    if (!current.available || current.phase === 'error') {
      await checkSettingsUpdate({ silent: false });
      return;
    }
    app.updateView.render(await updateController.requestInstall());
  }

  function install() {
    if (elements.updateHelp) elements.updateHelp.textContent = UPDATE_CARD_TEXTS.help;
    app.settingsOverlay.onOpen(() => {
      checkSettingsUpdate({ silent: true }).catch((error) => console.error('Update check', error));
    });
    elements.checkUpdate?.addEventListener('click', () => {
      handleCheckUpdate().catch((error) => console.error('Update', error));
    });
  }

  return {
    provides: {
      updateController,
      updater,
      updateView,
      updateSettings: { checkSettingsUpdate, handleCheckUpdate },
    },
    install,
  };
}
