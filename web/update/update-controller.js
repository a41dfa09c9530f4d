// The web client's self-update state machine: when to look for a release,
// downloading it, waiting for a moment at which a restart loses nothing,
// the 15-second countdown, the restart preparation, the install and the
// relaunch. It never talks to a server itself on the desktop: every step
// goes through a transport. Clock and timers come in as options.
//
// The user decides while steps wait (postpone, switch automatic updates
// off), so every asynchronous step tests after each await that its intent
// is still the current one and gives up quietly when it is not.

import { TRANSPORT_TEXTS } from './texts.js';

export const UPDATE_TIMING = Object.freeze({
  checkIntervalMs: 21_600_000,
  retryDelayMs: 900_000,
  countdownMs: 15_000,
  longWaitMs: 30_000,
  retryLimit: 3,
  firstCheckMs: 10_000,
  tickMs: 1_000,
});

const INTENT_KINDS = new Set(['manual', 'automatic']);
// A failure of these gives up the release for automatic install in this run.
const DECLINING_CODES = new Set(['save_failed', 'install_failed', 'restart_failed', 'intent_save_failed']);
const RETRIED_CODES = new Set(['check_failed', 'download_failed']);
const UNSTOPPABLE = new Set(['installing', 'restarting']);

// The check's answer in a copy that is not an installed bundle.
const NOT_INSTALLED = 'not-installed';

const WAIT_RESET = Object.freeze({
  waitingSince: null, waitedMs: 0, waitDiagnostic: null, maintenanceRequested: false,
});

/** −1, 0 or 1: "v1.10.0-beta" against "1.9" part by part, missing parts 0. */
export function compareVersions(a, b) {
  const parts = (text) => String(text ?? '').replace(/^[vV]/, '').split('-')[0].split('.')
    .map((part) => {
      const digits = /^\d+/.exec(part);
      return digits ? Number.parseInt(digits[0], 10) : 0;
    });
  const left = parts(a);
  const right = parts(b);
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const x = left[i] ?? 0;
    const y = right[i] ?? 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

/**
 * The update platform: "windows", "android", "macos" or "unsupported" in the
 * desktop build (tested in this order), "web" in the browser build.
 * `macDesktop`: the shell takes the Mac path (a Mac user agent, or the Linux
 * shell, whose WebKit names no Mac).
 */
export function detectUpdatePlatform({ desktopBuild, userAgent = '', macDesktop = false }) {
  if (!desktopBuild) return { platform: 'web', supported: false };
  if (/Windows NT|Win32|Win64/.test(userAgent)) return { platform: 'windows', supported: false };
  if (/android/i.test(userAgent)) return { platform: 'android', supported: true };
  if (macDesktop || /Macintosh|Mac OS X/.test(userAgent)) return { platform: 'macos', supported: true };
  return { platform: 'unsupported', supported: false };
}

/** Why an install waits for the given safety state, or null when it is safe. */
export function blockedReasonOf(safety) {
  if (!safety || safety.ready !== true) return 'not_ready';
  if (safety.recording) return 'recording';
  if (safety.transferBusy) return 'transfer';
  if (safety.saving) return 'saving';
  if (safety.syncing) return 'syncing';
  if (safety.importBusy) return 'importing';
  if (safety.dialogOpen) return 'dialog';
  if (safety.recentInput) return 'editing';
  return null;
}

const notReady = () => ({ ready: false });
const noRestart = async () => {
  throw new Error('restart_preparation_required');
};

/**
 * Options: `supported` (true), `platform` ("macos"), `transport` (its
 * optional `notInstalled()` tells a copy that no update can replace),
 * `getSafetyState({automatic})`, `prepareRestart({automatic, version})`
 * (resolves to the restart lock's release), `autoUpdate` (true),
 * `onState(state)`, `now()`, `isOnline()`, `timers` (`setTimeout`,
 * `clearTimeout`, `setInterval`, `clearInterval`), `console`.
 */
export class UpdateController {
  #supported;
  #platform;
  #transport;
  #getSafetyState;
  #prepareRestart;
  #onState;
  #now;
  #isOnline;
  #timers;
  #console;
  #state;

  #operation = null;
  #ticking = false;
  #started = false;
  #nextCheckAt = 0;
  #countdownDeadline = null;
  #declinedVersion = null;
  #interactionEpoch = 0;
  #installed = false;
  #intent = null;
  #intentGeneration = 0;
  #checkFailures = 0;
  #downloadFailures = 0;
  #saveChain = Promise.resolve();
  #pendingSaves = 0;
  #uncertainIntentVersion = null;

  constructor({
    supported = true,
    platform = 'macos',
    transport,
    getSafetyState = notReady,
    prepareRestart = noRestart,
    autoUpdate = true,
    onState = () => {},
    now = () => Date.now(),
    isOnline = () => true,
    timers = null,
    console = globalThis.console,
  } = {}) {
    this.#supported = Boolean(supported);
    this.#platform = platform;
    this.#transport = transport;
    this.#getSafetyState = getSafetyState;
    this.#prepareRestart = prepareRestart;
    this.#onState = onState;
    this.#now = now;
    this.#isOnline = isOnline;
    this.#timers = timers;
    this.#console = console;
    this.#state = {
      phase: this.#supported ? 'idle' : 'unsupported',
      platform,
      currentVersion: null,
      version: null,
      notes: '',
      available: false,
      downloadReady: false,
      downloaded: 0,
      total: 0,
      countdownSeconds: null,
      blockedReason: null,
      errorCode: null,
      autoUpdate: Boolean(autoUpdate),
      installIntent: null,
      maintenanceRequested: false,
      waitingSince: null,
      waitedMs: 0,
      waitDiagnostic: null,
      retryAttempts: 0,
      retryExhausted: false,
      intentSaving: false,
      pendingIntentUncertain: false,
      notInstalled: false,
      // False while a transport that can tell has not yet said whether an
      // update can replace this copy.
      installationKnown: typeof transport?.notInstalled !== 'function',
    };
  }

  // Read by the app shell and the sync code (no sync while "countdown").
  get phase() {
    return this.#state.phase;
  }

  get autoUpdate() {
    return this.#state.autoUpdate;
  }

  get platform() {
    return this.#platform;
  }

  getState() {
    return { ...this.#state };
  }

  #set(fields) {
    let changed = false;
    for (const [key, value] of Object.entries(fields)) {
      if (this.#state[key] !== value) {
        this.#state[key] = value;
        changed = true;
      }
    }
    if (!changed) return;
    try {
      this.#onState(this.getState());
    } catch (error) {
      this.#console?.error?.('Update display', error);
    }
  }

  // --- intents -----------------------------------------------------------------

  #isValid(intent) {
    return intent !== null && intent === this.#intent
      && intent.generation === this.#intentGeneration
      && intent.version === this.#state.version
      && (intent.kind === 'manual' || (this.#state.autoUpdate && intent.version !== this.#declinedVersion));
  }

  #dropIntent() {
    const dropped = this.#intent;
    this.#intent = null;
    this.#intentGeneration += 1;
    return dropped;
  }

  // Kept when it is for this version and of the kind (or manual, which
  // outranks automatic); otherwise a new one replaces it.
  #intentFor(kind, restored = false) {
    const current = this.#intent;
    if (current && current.version === this.#state.version && (current.kind === kind || current.kind === 'manual')) {
      return current;
    }
    this.#intentGeneration += 1;
    const intent = {
      kind, version: this.#state.version, generation: this.#intentGeneration, persisted: restored, saving: null,
    };
    this.#intent = intent;
    this.#set({ installIntent: kind, ...WAIT_RESET });
    return intent;
  }

  // The intent, stored on the native side once the download is ready;
  // null when that fails.
  async #obtainIntent(kind) {
    const intent = this.#intentFor(kind);
    if (!this.#state.downloadReady && !this.#installed) return intent;
    return (await this.#storeIntent(intent)) ? intent : null;
  }

  // Stored-intent saves run one after another.
  #queueIntentSave(save) {
    this.#pendingSaves += 1;
    this.#set({ intentSaving: true });
    const run = this.#saveChain.then(save);
    const done = () => {
      this.#pendingSaves -= 1;
      this.#set({ intentSaving: this.#pendingSaves > 0 });
    };
    this.#saveChain = run.then(done, done);
    return run;
  }

  async #storeIntent(intent) {
    if (!this.#isValid(intent)) return false;
    if (intent.persisted || this.#installed) return true;
    if (intent.saving === null) {
      intent.saving = this.#queueIntentSave(() => this.#transport.setIntent({ version: intent.version, intent: intent.kind }));
    }
    try {
      await intent.saving;
    } catch {
      if (this.#isValid(intent)) this.#enterError('intent_save_failed');
      return false;
    }
    if (!this.#isValid(intent)) return false;
    intent.persisted = true;
    this.#uncertainIntentVersion = null;
    this.#set({ pendingIntentUncertain: false });
    return true;
  }

  // Clears the native side's stored intent for `version`; a postponement
  // with no new intent meanwhile ends in "ready" with "postponed".
  async #clearStoredIntent(version, { postponement }) {
    try {
      await this.#queueIntentSave(() => this.#transport.setIntent({ version, intent: null }));
    } catch {
      this.#uncertainIntentVersion = version;
      this.#countdownDeadline = null;
      if (this.#intent !== null) this.#dropIntent();
      this.#set({
        phase: 'error',
        errorCode: 'intent_clear_failed',
        pendingIntentUncertain: true,
        countdownSeconds: null,
        installIntent: null,
        ...WAIT_RESET,
      });
      return false;
    }
    if (this.#uncertainIntentVersion === version) this.#uncertainIntentVersion = null;
    this.#set({ pendingIntentUncertain: this.#uncertainIntentVersion !== null });
    if (postponement && this.#intent === null) this.#enterReady({ blockedReason: 'postponed' });
    return true;
  }

  // --- phases -------------------------------------------------------------------

  #enterReady(extra = {}) {
    this.#countdownDeadline = null;
    this.#set({
      phase: 'ready',
      countdownSeconds: null,
      errorCode: null,
      installIntent: this.#intent?.kind ?? null,
      ...WAIT_RESET,
      ...extra,
    });
  }

  #enterWait(intent, reason, safety) {
    if (!this.#isValid(intent)) return;
    this.#countdownDeadline = null;
    const now = this.#now();
    const since = this.#state.waitingSince ?? now;
    const waited = Math.max(0, now - since);
    const quietBusy = (reason === 'syncing' || reason === 'importing') && !safety?.recentInput;
    this.#set({
      phase: 'waiting',
      installIntent: intent.kind,
      blockedReason: reason,
      countdownSeconds: null,
      errorCode: null,
      waitingSince: since,
      waitedMs: waited,
      waitDiagnostic: waited >= UPDATE_TIMING.longWaitMs ? 'long_wait' : null,
      maintenanceRequested: intent.kind === 'manual' || quietBusy,
    });
  }

  #enterError(code) {
    this.#countdownDeadline = null;
    if (this.#state.available && DECLINING_CODES.has(code)) this.#declinedVersion = this.#state.version;
    const dropped = this.#dropIntent();
    this.#set({
      phase: this.#installed ? 'restart-required' : 'error',
      errorCode: code,
      blockedReason: null,
      countdownSeconds: null,
      installIntent: null,
      ...WAIT_RESET,
    });
    if (!this.#installed && dropped?.persisted) {
      this.#queueIntentSave(() => this.#transport.setIntent({ version: dropped.version, intent: null })).then(() => {
        if (this.#uncertainIntentVersion === dropped.version) this.#uncertainIntentVersion = null;
        this.#set({ pendingIntentUncertain: this.#uncertainIntentVersion !== null });
      }, () => {
        this.#uncertainIntentVersion = dropped.version;
        this.#set({ errorCode: 'intent_clear_failed', pendingIntentUncertain: true });
      });
    }
  }

  async #readSafety(automatic) {
    let safety;
    try {
      safety = await this.#getSafetyState({ automatic });
    } catch {
      return { reason: 'safety_unavailable', safety: null };
    }
    return { reason: blockedReasonOf(safety), safety };
  }

  // The one running operation (check, download or install sequence).
  #run(body) {
    const operation = (async () => {
      try {
        await body();
      } catch (error) {
        this.#console?.error?.('Update', error);
      } finally {
        this.#operation = null;
      }
      return this.getState();
    })();
    this.#operation = operation;
    return operation;
  }

  // --- check and download ---------------------------------------------------------

  check({ manual = false } = {}) {
    if (!this.#supported || this.#state.pendingIntentUncertain || this.#installed || this.#operation !== null
      || this.#countdownDeadline !== null || this.#intent !== null) {
      return Promise.resolve(this.#operation ?? this.getState());
    }
    if (manual) {
      this.#checkFailures = 0;
      this.#downloadFailures = 0;
      this.#set({ retryAttempts: 0, retryExhausted: false });
    } else if (this.#state.retryExhausted || this.#now() < this.#nextCheckAt || !this.#isOnline()) {
      return Promise.resolve(this.getState());
    }
    return this.#run(() => this.#checkNow()).then(async () => {
      if (this.#intent?.kind === 'manual') await this.requestInstall();
      else await this.#tryStartCountdown();
      return this.getState();
    });
  }

  // The transport's answer for a copy that no update can replace (run from
  // the build folder), or null; asked before anything looks like a check.
  async #notInstalledAnswer() {
    if (typeof this.#transport.notInstalled !== 'function') return null;
    let answer = null;
    try {
      answer = await this.#transport.notInstalled();
    } catch {
      // Unanswered: taken as installed, as the check itself will tell.
    }
    if (answer?.reason === NOT_INSTALLED) return answer;
    this.#set({ installationKnown: true });
    return null;
  }

  // Such a copy asks for nothing more in this run.
  #enterNotInstalled(answer) {
    const currentVersion = typeof answer.currentVersion === 'string' ? answer.currentVersion : null;
    this.#supported = false;
    this.#set({
      phase: 'unsupported',
      notInstalled: true,
      installationKnown: true,
      currentVersion,
      version: currentVersion,
      available: false,
      downloadReady: false,
    });
  }

  async #checkNow() {
    const notInstalled = await this.#notInstalledAnswer();
    if (notInstalled) {
      this.#enterNotInstalled(notInstalled);
      return;
    }
    this.#set({ phase: 'checking', errorCode: null, blockedReason: null });
    let answer;
    try {
      answer = await this.#transport.check();
    } catch {
      this.#checkFailures += 1;
      this.#nextCheckAt = this.#now() + UPDATE_TIMING.retryDelayMs;
      this.#set({ retryAttempts: this.#checkFailures, retryExhausted: this.#checkFailures >= UPDATE_TIMING.retryLimit });
      this.#enterError('check_failed');
      return;
    }
    this.#checkFailures = 0;
    this.#set({ retryAttempts: 0, retryExhausted: false });
    this.#nextCheckAt = this.#now() + UPDATE_TIMING.checkIntervalMs;
    const found = answer && typeof answer === 'object' ? answer : {};
    const currentVersion = typeof found.currentVersion === 'string' ? found.currentVersion : null;
    if (found.reason === NOT_INSTALLED) {
      this.#enterNotInstalled(found);
      return;
    }
    if (found.available !== true || typeof found.version !== 'string' || compareVersions(found.version, currentVersion) <= 0) {
      this.#set({
        phase: 'current',
        currentVersion,
        version: currentVersion,
        available: false,
        downloadReady: false,
        notes: '',
        downloaded: 0,
        total: 0,
      });
      return;
    }
    const downloadReady = found.downloadReady === true;
    this.#set({
      phase: downloadReady ? 'ready' : 'available',
      currentVersion,
      version: found.version,
      notes: typeof found.notes === 'string' ? found.notes : '',
      available: true,
      downloadReady,
      downloaded: 0,
      total: 0,
    });
    const mac = this.#platform === 'macos';
    const pending = found.pendingIntent;
    if (mac && downloadReady && INTENT_KINDS.has(pending)) {
      // A restart must not forget an update the user asked for, nor bring
      // back an automatic one that was switched off meanwhile.
      if (pending === 'manual' || this.#state.autoUpdate) {
        this.#intentFor(pending, true);
        this.#set({ installIntent: this.#intent.kind });
      } else {
        await this.#clearStoredIntent(found.version, { postponement: false });
      }
    }
    if (mac && this.#state.autoUpdate && !this.#state.downloadReady && this.#state.phase === 'available') {
      await this.#download();
    }
  }

  async #download() {
    const version = this.#state.version;
    this.#set({
      phase: 'downloading', errorCode: null, blockedReason: null, downloaded: 0, total: 0,
    });
    try {
      await this.#transport.download((progress) => {
        if (this.#state.phase !== 'downloading' || this.#state.version !== version) return;
        this.#set({
          downloaded: Math.max(0, Number(progress?.downloaded) || 0),
          total: Math.max(0, Number(progress?.total) || 0),
        });
      });
    } catch {
      this.#downloadFailures += 1;
      this.#nextCheckAt = this.#now() + UPDATE_TIMING.retryDelayMs;
      this.#set({ retryAttempts: this.#downloadFailures, retryExhausted: this.#downloadFailures >= UPDATE_TIMING.retryLimit });
      this.#enterError('download_failed');
      return false;
    }
    this.#downloadFailures = 0;
    this.#set({ retryAttempts: 0, retryExhausted: false });
    this.#enterReady({ downloadReady: true });
    return true;
  }

  // --- countdown and tick -----------------------------------------------------------

  async #tryStartCountdown() {
    const s = this.#state;
    if (s.pendingIntentUncertain || this.#operation !== null || (s.phase !== 'ready' && s.phase !== 'waiting')
      || this.#countdownDeadline !== null || !s.autoUpdate || !s.downloadReady || this.#platform !== 'macos'
      || s.version === this.#declinedVersion || this.#installed) return;
    const epoch = this.#interactionEpoch;
    const { version } = s;
    const intent = await this.#obtainIntent('automatic');
    if (intent === null) return;
    const { reason, safety } = await this.#readSafety(true);
    if (this.#operation !== null || this.#countdownDeadline !== null || epoch !== this.#interactionEpoch
      || version !== this.#state.version || !this.#isValid(intent) || this.#installed) return;
    if (reason !== null) {
      this.#enterWait(intent, reason, safety);
      return;
    }
    if (intent.kind === 'manual') {
      await this.requestInstall();
      return;
    }
    this.#countdownDeadline = this.#now() + UPDATE_TIMING.countdownMs;
    this.#set({
      phase: 'countdown',
      countdownSeconds: UPDATE_TIMING.countdownMs / 1000,
      installIntent: 'automatic',
      blockedReason: null,
      errorCode: null,
      ...WAIT_RESET,
      maintenanceRequested: true,
    });
  }

  async tick() {
    if (this.#ticking) return;
    this.#ticking = true;
    try {
      await this.#tickOnce();
    } catch (error) {
      this.#console?.error?.('Update tick', error);
    } finally {
      this.#ticking = false;
    }
  }

  async #tickOnce() {
    const s = this.#state;
    if (!this.#supported || s.pendingIntentUncertain || this.#operation !== null) return;
    if (this.#intent?.kind === 'manual') {
      await this.requestInstall();
      return;
    }
    if (this.#installed) return;
    if (s.phase === 'error' && RETRIED_CODES.has(s.errorCode) && !s.retryExhausted
      && this.#now() >= this.#nextCheckAt && this.#isOnline()) {
      await this.check();
      return;
    }
    if (s.phase === 'available' && s.autoUpdate && this.#platform === 'macos') {
      await this.#run(() => this.#download());
      await this.#tryStartCountdown();
      return;
    }
    if (this.#countdownDeadline === null) {
      await this.#tryStartCountdown();
      return;
    }
    if (!s.autoUpdate || s.version === this.#declinedVersion) {
      this.#enterReady();
      return;
    }
    const epoch = this.#interactionEpoch;
    const deadline = this.#countdownDeadline;
    const intent = this.#intent;
    const { reason, safety } = await this.#readSafety(true);
    if (this.#operation !== null || epoch !== this.#interactionEpoch || deadline !== this.#countdownDeadline
      || intent !== this.#intent || !this.#state.autoUpdate || this.#state.version === this.#declinedVersion
      || !this.#isValid(intent)) return;
    if (reason !== null) {
      this.#enterWait(intent, reason, safety);
      return;
    }
    const left = Math.max(0, Math.ceil((deadline - this.#now()) / 1000));
    if (left > 0) this.#set({ phase: 'countdown', countdownSeconds: left });
    else await this.requestInstall({ automatic: true });
  }

  // --- install ------------------------------------------------------------------------

  requestInstall({ automatic = false } = {}) {
    if (!this.#supported || !this.#state.available || (automatic && this.#state.pendingIntentUncertain)) {
      return Promise.resolve(this.getState());
    }
    if (this.#operation !== null) return this.#operation;
    this.#countdownDeadline = null;
    if (!automatic) {
      this.#checkFailures = 0;
      this.#downloadFailures = 0;
      this.#set({ retryAttempts: 0, retryExhausted: false });
    }
    if (this.#platform === 'android') return this.#run(() => this.#handOverToSystem());
    return this.#run(async () => {
      const intent = this.#intentFor(automatic ? 'automatic' : 'manual');
      if (!this.#state.downloadReady && !this.#installed) {
        if (!(await this.#download()) || !this.#isValid(intent)) return;
      }
      if (!(await this.#storeIntent(intent))) return;
      await this.#install(intent);
    });
  }

  // Android: the package goes to the system, which asks the user.
  async #handOverToSystem() {
    this.#set({ phase: 'installing', errorCode: null, blockedReason: null });
    try {
      await this.#transport.install();
    } catch {
      this.#enterError('install_failed');
      return;
    }
    this.#set({ phase: 'system-confirmation' });
  }

  async #install(intent) {
    const automatic = intent.kind === 'automatic';
    const first = await this.#readSafety(automatic);
    if (!this.#isValid(intent)) return;
    if (first.reason !== null) {
      this.#enterWait(intent, first.reason, first.safety);
      return;
    }
    this.#countdownDeadline = null;
    this.#set({
      phase: 'preparing', countdownSeconds: null, blockedReason: null, errorCode: null, maintenanceRequested: true,
    });
    let release;
    try {
      release = await this.#prepareRestart({ automatic, version: intent.version });
    } catch {
      release = null;
    }
    if (typeof release !== 'function') {
      // The preparation released its own lock when it refused.
      if (this.#isValid(intent)) this.#enterError('save_failed');
      return;
    }
    try {
      const second = await this.#readSafety(automatic);
      if (!this.#isValid(intent)) return;
      if (second.reason !== null) {
        this.#enterWait(intent, second.reason, second.safety);
        return;
      }
      if (!this.#installed) {
        this.#set({ phase: 'installing' });
        try {
          await this.#transport.install();
        } catch {
          this.#enterError('install_failed');
          return;
        }
        this.#installed = true;
      }
      this.#set({ phase: 'restarting' });
      try {
        await this.#transport.relaunch();
      } catch {
        this.#enterError('restart_failed');
        return;
      }
      this.#dropIntent();
    } catch (error) {
      this.#console?.error?.('Update install', error);
      this.#enterError('save_failed');
    } finally {
      try {
        release();
      } catch (error) {
        this.#console?.error?.('Restart lock release', error);
      }
    }
  }

  // --- the user's decisions -------------------------------------------------------------

  cancelPendingInstall() {
    if (this.#uncertainIntentVersion !== null && this.#intent === null) {
      return this.#clearStoredIntent(this.#uncertainIntentVersion, { postponement: true }).then(() => this.getState());
    }
    const { phase } = this.#state;
    if (UNSTOPPABLE.has(phase) || (this.#intent === null && phase !== 'countdown')) return this.getState();
    this.#interactionEpoch += 1;
    this.#declinedVersion = this.#state.version;
    const dropped = this.#dropIntent();
    this.#enterReady({ blockedReason: 'postponed' });
    if (dropped && !this.#installed && (dropped.persisted || dropped.saving !== null)) {
      return this.#clearStoredIntent(dropped.version, { postponement: true }).then(() => this.getState());
    }
    return this.getState();
  }

  setAutomaticUpdates(enabled) {
    this.#interactionEpoch += 1;
    this.#set({ autoUpdate: Boolean(enabled) });
    if (!enabled && this.#intent?.kind === 'automatic' && !UNSTOPPABLE.has(this.#state.phase)) {
      const dropped = this.#dropIntent();
      this.#enterReady();
      if (!this.#installed && (dropped.persisted || dropped.saving !== null)) {
        this.#clearStoredIntent(dropped.version, { postponement: false }).catch(() => {});
      }
    }
    return this.getState();
  }

  start() {
    if (this.#started || !this.#supported || this.#platform !== 'macos' || !this.#timers) return;
    this.#started = true;
    // A copy that is not installed says so from the start, not only after
    // its first check is due.
    this.#notInstalledAnswer().then((answer) => {
      if (answer && this.#supported) this.#enterNotInstalled(answer);
    });
    const check = () => {
      this.check().catch((error) => this.#console?.error?.('Update check', error));
    };
    this.#timers.setTimeout(check, UPDATE_TIMING.firstCheckMs);
    this.#timers.setInterval(check, UPDATE_TIMING.checkIntervalMs);
    this.#timers.setInterval(() => {
      this.tick();
    }, UPDATE_TIMING.tickMs);
  }
}

// --- transports -------------------------------------------------------------------------

const refused = (text) => Promise.reject(new Error(text));
const nonNegative = (value) => (Number.isFinite(value) && value > 0 ? value : 0);

// How often and how far apart a busy update command is asked again.
export const BUSY_RETRY = Object.freeze({ attempts: 50, delayMs: 200 });

function busyAnswer(error) {
  const code = typeof error === 'string' ? error : error?.code;
  return typeof code === 'string' && code.split(':')[0] === 'update_busy';
}

/**
 * `call` asked again while the native update command answers "update_busy":
 * another call holds it for a moment (the launch receipt removing the
 * backup just after an update, another window's download). That is no
 * failure; after `BUSY_RETRY.attempts` answers the last one stands.
 * `wait(ms)` resolves after that long.
 */
export function askAgainWhileBusy(call, wait) {
  return async (...args) => {
    for (let attempt = 1; ; attempt += 1) {
      try {
        return await call(...args);
      } catch (error) {
        if (!busyAnswer(error) || attempt >= BUSY_RETRY.attempts) throw error;
      }
      await wait(BUSY_RETRY.delayMs);
    }
  };
}

/**
 * The desktop transport over the native command `native_app_update`:
 * `call(request)` and `callWithProgress(request, onMessage)` send it one
 * request; `getVersion()` is the shell's application version and
 * `relaunch()` its process control. `enabled`: the Mac desktop build.
 * `installedCopy()`: whether this program is an installed bundle that an
 * update can replace; when not, `notInstalled()` and a check ask for
 * nothing and answer `reason` "not-installed" (`notInstalled()` answers null
 * for an installed copy).
 */
export function createMacUpdateTransport({
  enabled, call, callWithProgress, getVersion, relaunch, installedCopy = async () => true,
}) {
  let announced = null;
  let pendingCheck = null;

  function announcedVersion() {
    if (typeof announced !== 'string') throw new Error(TRANSPORT_TEXTS.checkFirst);
    return announced;
  }

  const notInstalledAnswer = (currentVersion) => ({
    available: false, currentVersion, platform: 'macos', reason: NOT_INSTALLED,
  });

  return {
    // The check's answer for a copy that is not installed, else null.
    async notInstalled() {
      if (!enabled || (await installedCopy())) return null;
      return notInstalledAnswer(await getVersion());
    },
    check() {
      if (!enabled) return refused(TRANSPORT_TEXTS.macOnly);
      if (pendingCheck === null) {
        pendingCheck = (async () => {
          const currentVersion = await getVersion();
          if (!(await installedCopy())) return notInstalledAnswer(currentVersion);
          const answer = await call({ action: 'check' });
          if (answer?.available === true && typeof answer.version === 'string') announced = answer.version;
          return answer;
        })().finally(() => {
          pendingCheck = null;
        });
      }
      return pendingCheck;
    },
    async download(onProgress) {
      if (!enabled) throw new Error(TRANSPORT_TEXTS.macOnly);
      const version = announcedVersion();
      let downloaded = 0;
      let total = 0;
      return callWithProgress({ action: 'download', version }, (message) => {
        const data = message?.data ?? {};
        if (message?.event === 'Started') total = nonNegative(data.contentLength);
        else if (message?.event === 'Progress') downloaded += nonNegative(data.chunkLength);
        onProgress?.({ event: message?.event, downloaded, total });
      });
    },
    async install() {
      if (!enabled) throw new Error(TRANSPORT_TEXTS.macOnly);
      await call({ action: 'install', version: announcedVersion() });
      return { requiresSystemConfirmation: false, requiresRelaunch: true };
    },
    async setIntent({ version, intent }) {
      if (!enabled) throw new Error(TRANSPORT_TEXTS.macOnly);
      return call({ action: 'setIntent', version, intent: intent ?? null });
    },
    async relaunch() {
      if (!enabled) throw new Error(TRANSPORT_TEXTS.noRelaunch);
      return relaunch();
    },
  };
}

/**
 * The native updater's `status` and `ackReady`; null without one.
 * `installedCopy()`: whether the status says this program is an installed
 * bundle (asked once; an unanswered status counts as installed, as before
 * the status told). A copy that is not writes no launch receipt.
 */
export function createUpdater({ enabled, call }) {
  let installed = null;
  const installedCopy = () => {
    if (!enabled) return Promise.resolve(false);
    installed ??= Promise.resolve(call({ action: 'status' })).then(
      (status) => status?.installedBundle !== false,
      () => {
        installed = null;
        return true;
      },
    );
    return installed;
  };
  return {
    status: async () => (enabled ? call({ action: 'status' }) : null),
    ackReady: async () => (enabled && (await installedCopy()) ? call({ action: 'ackReady' }) : null),
    installedCopy,
  };
}

/**
 * The Android shell: release information from the maker's service
 * (`serviceUrl`), the package handed to the system through `openUrl`.
 */
export function createAndroidUpdateTransport({
  serviceUrl, fetch, getVersion, openUrl,
}) {
  let release = null;
  return {
    async check() {
      const currentVersion = await getVersion();
      const response = await fetch(new URL('/api/releases/latest', serviceUrl).href, {
        cache: 'no-store', headers: { Accept: 'application/json' },
      });
      if (!response.ok) throw new Error(TRANSPORT_TEXTS.serviceUnavailable(response.status));
      const info = await response.json();
      const url = info?.platforms?.androidArm64?.url;
      const version = typeof info?.version === 'string' ? info.version : null;
      const available = typeof url === 'string' && version !== null && compareVersions(version, currentVersion) > 0;
      release = available ? { version, url } : null;
      return {
        available, currentVersion, version: version ?? currentVersion, notes: typeof info?.notes === 'string' ? info.notes : '', platform: 'android',
      };
    },
    async download() {
      return { downloadReady: false, requiresSystemConfirmation: true };
    },
    async install() {
      if (release === null) throw new Error(TRANSPORT_TEXTS.checkFirst);
      await openUrl(release.url);
      return { requiresSystemConfirmation: true, requiresRelaunch: false };
    },
    async setIntent() {},
    relaunch: () => refused(TRANSPORT_TEXTS.noRelaunch),
  };
}

/**
 * Windows (a download page instead of an in-app update) and the browser
 * build (`platform` "web": the page updates itself); `getVersion()` is the
 * running version.
 */
export function createManualUpdateTransport({ platform, getVersion }) {
  return {
    async check() {
      return {
        available: false, currentVersion: await getVersion(), platform, reason: platform === 'web' ? 'web' : 'manual-download',
      };
    },
    download: () => refused(TRANSPORT_TEXTS.noInAppUpdate),
    install: () => refused(TRANSPORT_TEXTS.noInAppUpdate),
    async setIntent() {},
    relaunch: () => refused(TRANSPORT_TEXTS.noRelaunch),
  };
}

/** Opens the maker's download page; only the Windows shell has one. */
export function createDownloadPageOpener({ platform, pageUrl, openUrl }) {
  return async () => {
    if (platform !== 'windows') throw new Error(TRANSPORT_TEXTS.windowsOnly);
    return openUrl(pageUrl);
  };
}
