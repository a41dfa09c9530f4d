// The update display: the update card of the settings and the floating
// notice while an install is imminent, drawn from the update controller's
// state and a few page-state keys. It also hands two signals on: the
// maintenance flag (no new background sync) and the transfer station's
// update countdown. One render, called on every state change.

import {
  BLOCKED_REASON_WORDS, DEFAULT_REASON_WORDS, SYNC_STAGE_WORDS,
  UPDATE_BUTTON_TEXTS, UPDATE_DETAIL_TEXTS, UPDATE_STATUS_TEXTS,
} from './texts.js';

const COUNTDOWN_PHASES = new Set(['countdown', 'preparing', 'installing', 'restarting']);
const BUSY_PHASES = new Set(['checking', 'downloading', 'preparing', 'installing', 'restarting']);
const LOCKED_SWITCH_PHASES = new Set(['preparing', 'installing', 'restarting']);
const DIAGNOSTIC_PHASES = new Set(['error', 'restart-required']);
const WAIT_PHASES = new Set(['waiting', 'countdown']);
const NATIVE_CODE = /^[a-z0-9_]{1,80}$/;

export function reasonWords(reason) {
  return Object.hasOwn(BLOCKED_REASON_WORDS, reason ?? '') ? BLOCKED_REASON_WORDS[reason] : DEFAULT_REASON_WORDS;
}

function percentText(downloaded, total) {
  if (!total) return '';
  return ` ${Math.min(100, Math.round((downloaded / total) * 100))}%`;
}

/** The status line for the state `e`; `syncStage` is the running sync pass's stage. */
export function updateStatusText(e, syncStage = null) {
  const T = UPDATE_STATUS_TEXTS;
  if (e.intentSaving) return T.intentSaving;
  switch (e.phase) {
    case 'idle':
      // Whether it will check at all is not known yet.
      if (e.installationKnown === false) return T.reading;
      return e.platform === 'android' ? T.idleAndroid : T.idle;
    case 'unsupported':
      if (e.notInstalled) return T.notInstalled;
      return e.platform === 'windows' ? T.unsupportedWindows : T.unsupported;
    case 'checking': return T.checking;
    case 'current': return T.current;
    case 'available': return T.available(e.version, e.notes);
    case 'downloading': return T.downloading(percentText(e.downloaded, e.total));
    case 'ready':
      return e.autoUpdate ? T.readyAutomatic(e.version, reasonWords(e.blockedReason)) : T.readyManual(e.version);
    case 'waiting': {
      const stage = e.blockedReason === 'syncing' && Object.hasOwn(SYNC_STAGE_WORDS, syncStage ?? '')
        ? `（${SYNC_STAGE_WORDS[syncStage]}）` : '';
      const text = T.waiting(e.version, e.installIntent === 'manual', reasonWords(e.blockedReason), stage);
      return e.waitDiagnostic ? text + T.longWait(Math.max(0, Math.floor(e.waitedMs / 1000))) : text;
    }
    case 'countdown': return T.countdown(e.version, e.countdownSeconds);
    case 'preparing': return T.preparing;
    case 'installing': return T.installing;
    case 'restarting': return T.restarting;
    case 'restart-required': return T.restartRequired;
    case 'system-confirmation': return T.systemConfirmation;
    case 'error':
      if (e.errorCode === 'intent_clear_failed') return T.intentClearFailed;
      if (e.errorCode === 'save_failed') return T.saveFailed;
      if (e.errorCode === 'intent_save_failed') return T.intentSaveFailed;
      return T.otherError(Boolean(e.retryExhausted));
    default: return T.fallback;
  }
}

/** The main button's label for the state `e`. */
export function updateButtonText(e) {
  const B = UPDATE_BUTTON_TEXTS;
  if (e.platform === 'windows') return B.downloadPage;
  if (e.phase === 'restart-required') return B.retryRestart;
  if (e.phase === 'waiting') return e.waitDiagnostic ? B.retryWait : B.prepare;
  if (e.available) return e.downloadReady ? B.restart : B.updateTo(e.version);
  return B.check;
}

/** The detail line: the kept native code, the launch receipt or the standing note. */
export function updateDetailText(e, { nativeCode = null, receipt = null, receiptError = false } = {}) {
  const D = UPDATE_DETAIL_TEXTS;
  if (nativeCode && DIAGNOSTIC_PHASES.has(e.phase)) return D.diagnostic(nativeCode);
  if (receiptError) return D.receiptError;
  if (receipt && receipt.confirmedUpdate) return D.confirmed(receipt.actualVersion);
  return D.initial;
}

// The code the native status keeps for the last failure, when it is one.
function nativeCodeOf(status) {
  const code = status?.lastErrorCode ?? status?.transaction?.lastErrorCode;
  return typeof code === 'string' && NATIVE_CODE.test(code) ? code : null;
}

/**
 * - `state`: the `UiState` record (`syncStage`, `updateReceipt`,
 *   `updateReceiptError`; this module keeps `updateDiagnosticRequest` and
 *   `updateNativeErrorCode`).
 * - `elements`: the `ElementMap`.
 * - `hooks`: `applyMaintenance(flag)` (the app shell's), `setUpdateCountdown(flag)`
 *   (the transfer station's), `readNativeStatus()` (the native updater's
 *   status, or null), `controllerState()` (the controller's current state).
 */
export function createUpdateStatusView({ state, elements, hooks }) {
  const el = elements;

  function askNativeDiagnostic(key) {
    state.updateDiagnosticRequest = key;
    // A code read for an earlier failure must not stand for this one.
    state.updateNativeErrorCode = null;
    Promise.resolve()
      .then(() => hooks.readNativeStatus())
      .then((status) => {
        if (state.updateDiagnosticRequest !== key) return;
        state.updateNativeErrorCode = nativeCodeOf(status);
        render(hooks.controllerState());
      })
      .catch(() => {});
  }

  function render(e) {
    if (!e) return;
    hooks.applyMaintenance(Boolean(e.maintenanceRequested));
    hooks.setUpdateCountdown(COUNTDOWN_PHASES.has(e.phase));

    if (typeof e.currentVersion === 'string' && e.currentVersion !== '' && el.currentVersion) {
      el.currentVersion.textContent = `v${e.currentVersion}`;
    }
    const busy = BUSY_PHASES.has(e.phase);

    if (!DIAGNOSTIC_PHASES.has(e.phase)) {
      state.updateDiagnosticRequest = null;
    } else {
      const key = `${e.version}:${e.errorCode}`;
      if (key !== state.updateDiagnosticRequest) askNativeDiagnostic(key);
    }

    if (el.checkUpdate) {
      el.checkUpdate.disabled = busy || Boolean(e.intentSaving);
      el.checkUpdate.hidden = e.phase === 'unsupported' && e.platform !== 'windows';
      el.checkUpdate.textContent = updateButtonText(e);
    }
    if (el.autoUpdate) {
      el.autoUpdate.checked = Boolean(e.autoUpdate);
      el.autoUpdate.disabled = LOCKED_SWITCH_PHASES.has(e.phase);
    }
    // The switch is for the Mac path, once it is known that an update can
    // replace this copy: a copy that never checks shows neither the switch
    // nor the help about automatic checks beside its own text.
    if (el.autoUpdateRow) {
      el.autoUpdateRow.hidden = !(e.platform === 'macos' && e.installationKnown !== false && !e.notInstalled);
    }
    if (el.updateHelp) el.updateHelp.hidden = Boolean(e.notInstalled);
    const status = updateStatusText(e, state.syncStage);
    if (el.updateStatus) el.updateStatus.textContent = status;

    if (el.cancelUpdateWait) {
      el.cancelUpdateWait.hidden = !(WAIT_PHASES.has(e.phase) || e.pendingIntentUncertain);
      el.cancelUpdateWait.textContent = e.pendingIntentUncertain ? UPDATE_BUTTON_TEXTS.retryCancel : UPDATE_BUTTON_TEXTS.cancelWait;
      el.cancelUpdateWait.disabled = e.phase === 'installing' || e.phase === 'restarting';
    }
    if (el.updateDetail) {
      el.updateDetail.textContent = updateDetailText(e, {
        nativeCode: state.updateNativeErrorCode,
        receipt: state.updateReceipt,
        receiptError: state.updateReceiptError,
      });
    }
    const manual = e.installIntent === 'manual';
    const noticeShown = COUNTDOWN_PHASES.has(e.phase)
      || (e.phase === 'waiting' && (manual || Boolean(e.waitDiagnostic)));
    if (el.updateNotice) el.updateNotice.hidden = !noticeShown;
    if (el.updateNoticeText) el.updateNoticeText.textContent = status;
    if (el.postponeUpdate) {
      el.postponeUpdate.hidden = !WAIT_PHASES.has(e.phase);
      el.postponeUpdate.textContent = manual ? UPDATE_BUTTON_TEXTS.cancelManual : UPDATE_BUTTON_TEXTS.postpone;
    }
  }

  return { render };
}
