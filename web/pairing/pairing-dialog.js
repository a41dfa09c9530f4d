// DevicePairingDialog: the modal dialog that runs one pairing session on
// either device. The owner publishes a session, shows the one-time code and
// its QR code and approves the device that asks; the receiver takes the code
// (typed, pasted, scanned, read from a picture or carried by a link), joins,
// waits for the approval, opens the sealed configuration, has the
// application store it and acknowledges it.
//
// Every awaited step is followed by a guard: a generation number raised at
// each open and close stops the work of a dialog that was closed or opened
// again, and the dialog's abort controller ends its running server calls.

import { systemClock } from '../lib/clock.js';
import { DEFAULT_SERVER_URL } from '../shell/ui-state.js';
import { PairingClient } from './pairing-client.js';
import {
  PAIRING_ERROR_TEXTS,
  PairingError,
  createPairingJoin,
  createPairingOffer,
  normalizePairingServer,
  openPairingConfig,
  ownerPairingConfig,
  pairingErrorText,
  pairingId,
  pairingJoinAuth,
  pairingJoinAuthHash,
  pairingLink,
  parsePairingCode,
  readPairingInput,
  sealPairingConfig,
  verifyPairingJoin,
} from './pairing-protocol.js';
import {
  PICTURE_READ_OPTIONS,
  clearQrCanvas,
  drawPairingQr,
  loadQrGenerator,
  loadQrReader,
  readQrPixels,
} from './qr.js';
import { approveOnLine, DEVICE_NAMES, expiryLine, PAIRING_DIALOG_TEXTS, requesterLine } from './texts.js';

export { PAIRING_DIALOG_TEXTS };

export const PAIRING_DIALOG_LIMITS = Object.freeze({
  pollMs: 1800,
  maxPollFailures: 5,
  frameIntervalMs: 250,
  cameraMaxSide: 960,
  cameraIdealWidth: 960,
  pictureMaxSide: 1600,
  pictureMaxBytes: 8388608,
  pictureTypes: Object.freeze(['image/png', 'image/jpeg', 'image/webp']),
  androidScanMs: 90000,
});

// Failures after which a retry cannot help: the session is gone or untrusted.
const NO_RETRY = new Set(['pairing_expired', 'pairing_auth_failed', 'pairing_conflict', 'pairing_cancelled']);
const POLL_STOPS = new Set(['pairing_expired', 'pairing_auth_failed', 'pairing_cancelled', 'pairing_existing_config']);

function pairingFailure(code) {
  return new PairingError(code, PAIRING_ERROR_TEXTS[code]);
}

export function pairingDeviceName(navigator = globalThis.navigator) {
  if (/Android/i.test(String(navigator?.userAgent ?? ''))) return DEVICE_NAMES.android;
  const platform = String(navigator?.userAgentData?.platform || navigator?.platform || '');
  // Client hints say "macOS", the navigator "MacIntel": compare without case.
  if (/mac/i.test(platform)) return DEVICE_NAMES.mac;
  if (/win/i.test(platform)) return DEVICE_NAMES.windows;
  return DEVICE_NAMES.browser;
}

const CONFIG_MEMBERS = ['serverUrl', 'serverToken', 'vaultKey'];

export function hasAnyConfig(config) {
  return CONFIG_MEMBERS.some((key) => config?.[key] !== undefined && config?.[key] !== null && config?.[key] !== '');
}

export function isCompleteConfig(config) {
  return CONFIG_MEMBERS.every((key) => typeof config?.[key] === 'string' && config[key] !== '');
}

// The Android shell's barcode scanner; this program has no such shell.
async function noAndroidScanner() {
  throw pairingFailure('pairing_camera');
}

export function DevicePairingDialog({
  getConfig,
  importConfig,
  onConnected = async () => {},
  canOperate = () => true,
  nativeAndroid = false,
  fetchImpl,
  document: givenDocument,
  clock = systemClock,
  loadAndroidScanner = noAndroidScanner,
} = {}) {
  const doc = givenDocument ?? globalThis.document;
  const win = doc.defaultView ?? globalThis;
  const requestFrame = (callback) => (clock.requestAnimationFrame
    ? clock.requestAnimationFrame(callback) : win.requestAnimationFrame(callback));
  const cancelFrame = (handle) => (clock.cancelAnimationFrame
    ? clock.cancelAnimationFrame(handle) : win.cancelAnimationFrame(handle));

  // ------------------------------------------------------------ the element

  const parts = {};

  function make(tag, { pair, text, className, attributes = {} } = {}, children = []) {
    const element = doc.createElement(tag);
    if (pair) {
      element.setAttribute('data-pair', pair);
      parts[pair] = element;
    }
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
    element.append(...children);
    return element;
  }

  const button = (pair, text, attributes = {}) => make('button', { pair, text, attributes: { type: 'button', ...attributes } });
  const labelled = (text, input) => make('label', {}, [make('span', { text }), input]);
  const T = PAIRING_DIALOG_TEXTS;

  const dialog = make('dialog', {
    className: 'device-pairing',
    attributes: { id: 'device-pairing', 'aria-labelledby': 'device-pairing-title' },
  }, [
    make('p', { className: 'eyebrow', text: T.eyebrow }),
    make('h2', { text: T.title, attributes: { id: 'device-pairing-title' } }),
    button('close', T.close, { 'aria-label': T.closeLabel }),
    make('p', { pair: 'intro', text: T.intro }),
    make('p', { pair: 'status', className: 'pairing-status', attributes: { role: 'status', 'aria-live': 'polite' } }),
    make('section', { pair: 'owner' }, [
      make('canvas', { pair: 'qr', attributes: { 'aria-label': T.qrLabel, role: 'img' } }),
      labelled(T.codeLabel, make('input', {
        pair: 'code-output',
        attributes: { type: 'text', readonly: '', autocomplete: 'off', spellcheck: 'false', 'aria-label': T.codeLabel },
      })),
      button('copy', T.copy),
      make('p', { pair: 'expiry' }),
      make('section', { pair: 'approval', className: 'pairing-approval' }, [
        make('p', { pair: 'requester' }),
        make('div', { className: 'pairing-buttons' }, [button('approve', T.approve), button('reject', T.reject)]),
      ]),
    ]),
    make('form', { pair: 'receiver' }, [
      labelled(T.codeLabel, make('input', {
        pair: 'code-input',
        attributes: {
          type: 'text', autocomplete: 'off', autocapitalize: 'characters', spellcheck: 'false', placeholder: T.codePlaceholder,
        },
      })),
      make('div', { className: 'pairing-buttons' }, [
        button('scan', T.scan),
        button('image', T.image),
        make('button', { pair: 'join', text: T.join, attributes: { type: 'submit' } }),
      ]),
      make('input', {
        pair: 'image-input',
        attributes: { type: 'file', accept: PAIRING_DIALOG_LIMITS.pictureTypes.join(','), hidden: '' },
      }),
      make('details', {}, [
        make('summary', { text: T.otherServer }),
        labelled(T.serverLabel, make('input', {
          pair: 'server', attributes: { type: 'url', autocomplete: 'off', value: DEFAULT_SERVER_URL },
        })),
      ]),
    ]),
    make('section', { pair: 'camera' }, [
      make('video', { pair: 'video', attributes: { autoplay: '', playsinline: '', muted: '' } }),
      button('stop-camera', T.stopCamera),
    ]),
    make('p', { pair: 'error', className: 'pairing-error', attributes: { role: 'alert' } }),
    make('div', { className: 'pairing-buttons' }, [button('retry', T.retry), button('done', T.done)]),
    make('p', { className: 'pairing-privacy', text: T.privacy }),
  ]);
  const privacy = dialog.querySelector('.pairing-privacy');
  parts.video.muted = true;
  for (const hidden of ['owner', 'approval', 'receiver', 'camera', 'error', 'retry', 'done']) parts[hidden].hidden = true;
  doc.body.append(dialog);

  // ------------------------------------------------------------ dialog state

  let generation = 0;
  let controller = null;
  let pollTimer = null;
  let polling = false;
  let actionRunning = false;
  let opening = false;
  let retryAction = null;
  let session = null;
  let stream = null;
  let cameraGeneration = 0;
  let frameRequest = null;
  let androidScanning = false;
  let lastClose = Promise.resolve();

  const isShown = () => dialog.hasAttribute('open');
  const isPageHidden = () => doc.visibilityState === 'hidden';
  const serverNow = (record) => clock.now() + record.offset;
  const setStatus = (text) => {
    parts.status.textContent = text;
  };

  function showError(error) {
    parts.error.textContent = pairingErrorText(error);
    parts.error.hidden = false;
  }

  function hideError() {
    parts.error.textContent = '';
    parts.error.hidden = true;
  }

  function ensureCurrent(gen) {
    if (gen !== generation || !isShown() || !canOperate()) throw pairingFailure('pairing_cancelled');
  }

  // A session that will never be kept must not leave its secret behind.
  function guardKeeping(gen, crypto) {
    try {
      ensureCurrent(gen);
    } catch (error) {
      crypto.secret.fill(0);
      throw error;
    }
  }

  function clientFor(serverUrl, signal) {
    return PairingClient({ serverUrl, fetchImpl, signal, clock });
  }

  function checkCapabilities(capabilities) {
    if (capabilities?.pairing !== true || !Number.isSafeInteger(capabilities?.serverTime)) {
      throw pairingFailure('pairing_unavailable');
    }
  }

  function newRecord(fields) {
    return {
      join: null,
      envelope: null,
      imported: false,
      committing: false,
      finished: false,
      failures: 0,
      pollingOn: false,
      ...fields,
    };
  }

  function resetPairingView() {
    for (const hidden of ['owner', 'receiver', 'approval', 'camera', 'error', 'retry', 'done']) parts[hidden].hidden = true;
    parts.intro.hidden = false;
    privacy.hidden = false;
    parts['code-output'].value = '';
    parts['code-input'].value = '';
    parts['code-input'].readOnly = false;
    parts.join.disabled = false;
    parts.scan.disabled = false;
    parts.image.disabled = false;
    clearQrCanvas(parts.qr);
    parts.requester.textContent = '';
    parts.expiry.textContent = '';
    parts.error.textContent = '';
    setStatus('');
  }

  // ------------------------------------------------------------ opening

  async function open(role, initialInput = '') {
    if (role !== 'owner' && role !== 'receiver') throw pairingFailure('pairing_invalid');
    if (!canOperate() || opening || isShown()) return;
    opening = true;
    generation += 1;
    const gen = generation;
    try {
      await lastClose;
      const config = await getConfig();
      if (gen !== generation || !canOperate()) return;
      if (role === 'receiver' && hasAnyConfig(config)) throw pairingFailure('pairing_existing_config');
      if (role === 'owner' && !isCompleteConfig(config)) throw pairingFailure('pairing_invalid_config');

      actionRunning = false;
      resetPairingView();
      controller = new AbortController();
      parts['code-input'].value = typeof initialInput === 'string' ? initialInput : '';
      parts.server.value = DEFAULT_SERVER_URL;
      const refusal = role === 'owner' ? addressRefusal(config.serverUrl) : null;
      if (refusal) {
        showUnpairable(refusal);
        return;
      }
      parts[role].hidden = false;
      dialog.showModal();

      if (role === 'receiver') {
        setStatus(T.receiverStart);
        parts['code-input'].focus();
        return;
      }
      await runPairingAction((actionGen) => startOwner(actionGen, config));
    } finally {
      opening = false;
    }
  }

  // Why the owner's stored server cannot carry a pairing session at all (an
  // http address, a path), or null. No retry can change that.
  function addressRefusal(serverUrl) {
    try {
      normalizePairingServer(serverUrl);
      return null;
    } catch (error) {
      return error;
    }
  }

  // Only the reason and the way that works instead: no code, no QR code, no
  // buttons that cannot work with this server.
  function showUnpairable(refusal) {
    parts.intro.hidden = true;
    privacy.hidden = true;
    dialog.showModal();
    parts.error.textContent = `${pairingErrorText(refusal)}${T.manualInstead}`;
    parts.error.hidden = false;
  }

  async function startOwner(gen, stored) {
    const address = normalizePairingServer(stored.serverUrl);
    // Refuses, among others, a vault key that does not encode back to itself.
    const config = ownerPairingConfig(stored, address);
    if (!session) {
      const api = clientFor(address, controller.signal);
      const capabilities = await api.capabilities();
      const localTime = clock.now();
      ensureCurrent(gen);
      checkCapabilities(capabilities);
      const crypto = await createPairingOffer({
        serverUrl: address, deviceName: pairingDeviceName(win.navigator), now: capabilities.serverTime,
      });
      guardKeeping(gen, crypto);
      session = newRecord({ role: 'owner', crypto, config, api, offset: capabilities.serverTime - localTime });
    }
    const record = session;
    const { crypto } = record;
    await record.api.create(crypto.offer, await pairingJoinAuthHash(crypto.secret), record.config.serverToken);
    ensureCurrent(gen);
    const generator = await loadQrGenerator();
    ensureCurrent(gen);
    await drawPairingQr(generator, parts.qr, pairingLink(address, crypto.code));
    ensureCurrent(gen);
    parts['code-output'].value = crypto.code;
    setStatus(T.ownerWaiting);
    schedulePoll();
  }

  // ------------------------------------------------------------ actions

  async function runPairingAction(action, { retry = true } = {}) {
    if (actionRunning) return;
    actionRunning = true;
    hideError();
    parts.retry.hidden = true;
    const gen = generation;
    try {
      ensureCurrent(gen);
      await action(gen);
    } catch (error) {
      if (gen === generation && isShown()) {
        showError(error);
        if (retry && !NO_RETRY.has(error?.code)) {
          retryAction = action;
          parts.retry.hidden = false;
        }
      }
    } finally {
      if (gen === generation) actionRunning = false;
    }
  }

  // ------------------------------------------------------------ polling

  function clearPollTimer() {
    if (pollTimer !== null) clock.clearTimeout(pollTimer);
    pollTimer = null;
  }

  function schedulePoll() {
    clearPollTimer();
    if (!isShown() || !session || session.finished) return;
    session.pollingOn = true;
    pollTimer = clock.setTimeout(() => {
      pollTimer = null;
      pollSession();
    }, PAIRING_DIALOG_LIMITS.pollMs);
  }

  function stopPolling(record) {
    record.pollingOn = false;
    clearPollTimer();
  }

  function showReceiverDone(text) {
    setStatus(text);
    parts.receiver.hidden = true;
    parts.done.hidden = false;
  }

  async function pollOwner(gen, record) {
    const { crypto } = record;
    const view = await record.api.status(crypto.offer.id, record.config.serverToken);
    ensureCurrent(gen);
    if (view.status === 'joined') {
      const join = await verifyPairingJoin(crypto, view.join, { now: serverNow(record) });
      ensureCurrent(gen);
      // The server relays; a second, different join in one session is an attack or a fault.
      if (record.join && JSON.stringify(record.join) !== JSON.stringify(join)) throw pairingFailure('pairing_auth_failed');
      record.join = join;
      parts.requester.textContent = requesterLine(join.deviceName);
      parts.approval.hidden = false;
      setStatus(T.confirmDevice);
    } else if (view.status === 'approved') {
      // A poll sent before the approval may have shown the request again.
      parts.approval.hidden = true;
      setStatus(T.ownerApprovedPoll);
    } else if (view.status === 'consumed') {
      record.finished = true;
      parts.approval.hidden = true;
      parts['code-output'].value = T.codeSpent;
      clearQrCanvas(parts.qr);
      setStatus(T.ownerConnected);
      parts.done.hidden = false;
    } else if (view.status === 'cancelled') {
      throw pairingFailure('pairing_cancelled');
    }
  }

  async function pollReceiver(gen, record) {
    const { crypto } = record;
    const id = crypto.offer.id;
    const view = record.imported ? { status: 'approved' } : await record.api.receive(id, crypto.receiverToken);
    ensureCurrent(gen);
    if (view.status === 'approved') {
      if (!record.imported) {
        const config = await openPairingConfig(crypto, view.envelope, { now: serverNow(record) });
        ensureCurrent(gen);
        record.committing = true;
        let stored;
        try {
          stored = await importConfig(config, id);
        } finally {
          record.committing = false;
        }
        if (!stored) throw pairingFailure('pairing_existing_config');
        record.imported = true;
        await onConnected(config);
        ensureCurrent(gen);
      }
      await record.api.ack(id, crypto.receiverToken);
      ensureCurrent(gen);
      record.finished = true;
      showReceiverDone(T.receiverConnected);
    } else if (view.status === 'cancelled') {
      throw pairingFailure('pairing_cancelled');
    }
  }

  async function pollSession() {
    const record = session;
    if (polling || !isShown() || !record || record.finished) return;
    if (isPageHidden()) {
      schedulePoll();
      return;
    }
    const gen = generation;
    const { expiresAt } = record.crypto.offer;
    if (serverNow(record) >= expiresAt) {
      stopPolling(record);
      if (record.role === 'receiver' && record.imported) {
        record.finished = true;
        showReceiverDone(T.receiverAckTimeout);
      } else {
        showError(pairingFailure('pairing_expired'));
      }
      return;
    }
    polling = true;
    let stopped = false;
    try {
      if (record.role === 'owner') await pollOwner(gen, record);
      else await pollReceiver(gen, record);
      record.failures = 0;
      parts.expiry.textContent = expiryLine(Math.max(1, Math.ceil((expiresAt - serverNow(record)) / 60000)));
    } catch (error) {
      if (gen !== generation) {
        stopped = true;
        return;
      }
      showError(error);
      if (POLL_STOPS.has(error?.code)) {
        stopped = true;
      } else {
        record.failures += 1;
        if (record.failures >= PAIRING_DIALOG_LIMITS.maxPollFailures) {
          stopped = true;
          retryAction = async () => {
            record.failures = 0;
            await pollSession();
          };
          parts.retry.hidden = false;
        }
      }
    } finally {
      if (gen === generation) {
        polling = false;
        if (stopped) stopPolling(record);
        else schedulePoll();
      }
    }
  }

  // ------------------------------------------------------------ receiver

  async function requestJoin(gen) {
    const stored = await getConfig();
    ensureCurrent(gen);
    if (hasAnyConfig(stored)) throw pairingFailure('pairing_existing_config');
    const input = readPairingInput(parts['code-input'].value, parts.server.value);
    if (!session) {
      const api = clientFor(input.serverUrl, controller.signal);
      const capabilities = await api.capabilities();
      const localTime = clock.now();
      ensureCurrent(gen);
      checkCapabilities(capabilities);
      const secret = parsePairingCode(input.code);
      const id = await pairingId(secret);
      secret.fill(0);
      const view = await api.status(id);
      ensureCurrent(gen);
      const crypto = await createPairingJoin({
        code: input.code,
        offer: view.offer,
        deviceName: pairingDeviceName(win.navigator),
        serverUrl: input.serverUrl,
        now: capabilities.serverTime,
      });
      guardKeeping(gen, crypto);
      session = newRecord({ role: 'receiver', crypto, api, offset: capabilities.serverTime - localTime });
    }
    const { crypto, api } = session;
    await api.join(crypto.offer.id, crypto.join, crypto.receiverToken, await pairingJoinAuth(crypto.secret));
    ensureCurrent(gen);
    parts.join.disabled = true;
    parts['code-input'].readOnly = true;
    parts.scan.disabled = true;
    parts.image.disabled = true;
    setStatus(approveOnLine(crypto.offer.deviceName));
    schedulePoll();
  }

  // ------------------------------------------------------------ owner

  async function approveJoin(gen) {
    const record = session;
    if (!record || record.role !== 'owner' || !record.join) return;
    const stored = await getConfig();
    ensureCurrent(gen);
    // Another address fails inside with `pairing_invalid_config`.
    const current = ownerPairingConfig(stored, record.config.serverUrl);
    if (JSON.stringify(current) !== JSON.stringify(record.config)) throw pairingFailure('pairing_config_changed');
    if (!record.envelope) {
      record.envelope = await sealPairingConfig(record.crypto, record.join, record.config, { now: serverNow(record) });
    }
    ensureCurrent(gen);
    await record.api.approve(record.crypto.offer.id, record.join.mac, record.envelope, record.config.serverToken);
    ensureCurrent(gen);
    parts.approval.hidden = true;
    setStatus(T.ownerApproved);
    schedulePoll();
  }

  async function copyCode(gen) {
    const record = session;
    if (!record || record.finished || serverNow(record) >= record.crypto.offer.expiresAt) {
      throw pairingFailure('pairing_expired');
    }
    await win.navigator.clipboard.writeText(record.crypto.code);
    ensureCurrent(gen);
    setStatus(T.copied);
  }

  // ------------------------------------------------------------ closing

  function close() {
    if (session?.committing) {
      setStatus(T.storing);
      return Promise.resolve();
    }
    generation += 1;
    clearPollTimer();
    controller?.abort();
    controller = null;
    androidScanning = false;
    actionRunning = false;
    polling = false;

    const record = session;
    session = null;
    retryAction = null;
    let cancelSession = null;
    if (record) {
      const { crypto } = record;
      if (!record.finished) {
        const id = crypto.offer.id;
        const credentials = record.role === 'owner'
          ? { token: record.config.serverToken }
          : { receiverToken: crypto.receiverToken };
        cancelSession = () => clientFor(crypto.offer.serverUrl).cancel(id, credentials);
      }
      crypto.secret.fill(0);
      if (record.role === 'owner') crypto.code = '';
    }

    stopCamera();
    resetPairingView();
    if (isShown()) dialog.close();

    lastClose = cancelSession
      ? Promise.resolve().then(cancelSession).then(() => {}, () => {})
      : Promise.resolve();
    return lastClose;
  }

  // ------------------------------------------------------------ pictures

  async function readQrImage(gen, file) {
    const limits = PAIRING_DIALOG_LIMITS;
    if (!file || !limits.pictureTypes.includes(file.type) || !(file.size <= limits.pictureMaxBytes)) {
      throw pairingFailure('pairing_invalid');
    }
    let bitmap = null;
    try {
      try {
        bitmap = await win.createImageBitmap(file);
      } catch {
        throw pairingFailure('pairing_invalid');
      }
      ensureCurrent(gen);
      const factor = Math.min(1, limits.pictureMaxSide / Math.max(bitmap.width, bitmap.height));
      const width = Math.max(1, Math.round(bitmap.width * factor));
      const height = Math.max(1, Math.round(bitmap.height * factor));
      const canvas = doc.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext('2d', { willReadFrequently: true });
      context.drawImage(bitmap, 0, 0, width, height);
      const pixels = context.getImageData(0, 0, width, height);
      const reader = await loadQrReader();
      ensureCurrent(gen);
      const text = readQrPixels(reader, pixels.data, width, height, PICTURE_READ_OPTIONS);
      if (text === null) throw pairingFailure('pairing_invalid');
      parts['code-input'].value = readPairingInput(text, parts.server.value).code;
      setStatus(T.pictureRead);
    } finally {
      bitmap?.close?.();
    }
  }

  // ------------------------------------------------------------ camera

  function stopCamera() {
    cameraGeneration += 1;
    if (frameRequest !== null) cancelFrame(frameRequest);
    frameRequest = null;
    if (stream) {
      for (const track of stream.getTracks()) {
        try {
          track.stop();
        } catch {
          // A track that cannot stop is already ended.
        }
      }
    }
    stream = null;
    parts.video.srcObject = null;
    parts.camera.hidden = true;
    if (nativeAndroid) {
      Promise.resolve()
        .then(loadAndroidScanner)
        .then((scanner) => scanner.cancel())
        .catch(() => {});
    }
  }

  function scanWithCamera(gen) {
    return nativeAndroid ? scanWithAndroid(gen) : scanWithBrowserCamera(gen);
  }

  async function scanWithBrowserCamera(gen) {
    const media = win.navigator?.mediaDevices;
    if (!media || typeof media.getUserMedia !== 'function') throw pairingFailure('pairing_camera');
    stopCamera();
    cameraGeneration += 1;
    const camGen = cameraGeneration;
    let newStream;
    try {
      newStream = await media.getUserMedia({
        video: { facingMode: 'environment', width: { ideal: PAIRING_DIALOG_LIMITS.cameraIdealWidth } },
        audio: false,
      });
    } catch {
      throw pairingFailure('pairing_camera');
    }
    if (gen !== generation || camGen !== cameraGeneration) {
      for (const track of newStream.getTracks()) track.stop();
      return;
    }
    stream = newStream;
    parts.camera.hidden = false;
    parts.video.srcObject = newStream;
    try {
      await parts.video.play();
    } catch {
      if (camGen === cameraGeneration) stopCamera();
      throw pairingFailure('pairing_camera');
    }
    ensureCurrent(gen);
    const reader = await loadQrReader();
    ensureCurrent(gen);
    if (camGen !== cameraGeneration) return;
    const canvas = doc.createElement('canvas');
    const context = canvas.getContext('2d', { willReadFrequently: true });
    if (!context) {
      stopCamera();
      throw pairingFailure('pairing_camera');
    }
    let lastExamined = -Infinity;

    const step = () => {
      frameRequest = null;
      if (camGen !== cameraGeneration || gen !== generation || !stream) return;
      if (isPageHidden()) {
        stopCamera();
        return;
      }
      const video = parts.video;
      const now = clock.now();
      if (now - lastExamined > PAIRING_DIALOG_LIMITS.frameIntervalMs && video.videoWidth > 0) {
        lastExamined = now;
        try {
          const factor = Math.min(1, PAIRING_DIALOG_LIMITS.cameraMaxSide / Math.max(video.videoWidth, video.videoHeight));
          const width = Math.max(1, Math.round(video.videoWidth * factor));
          const height = Math.max(1, Math.round(video.videoHeight * factor));
          canvas.width = width;
          canvas.height = height;
          context.drawImage(video, 0, 0, width, height);
          const text = readQrPixels(reader, context.getImageData(0, 0, width, height).data, width, height);
          if (text !== null) {
            try {
              parts['code-input'].value = readPairingInput(text, parts.server.value).code;
              setStatus(T.scanned);
              stopCamera();
              return;
            } catch (error) {
              showError(error);
            }
          }
        } catch {
          stopCamera();
          showError(pairingFailure('pairing_camera'));
          return;
        }
      }
      frameRequest = requestFrame(step);
    };
    frameRequest = requestFrame(step);
  }

  // Rejects with `pairing_cancelled` when the dialog's controller aborts and
  // with `pairing_camera` on a scanner failure or after the scanner's time.
  function withScanTimeout(scan, gen, signal) {
    return new Promise((resolve, reject) => {
      let timer = null;
      const finish = (settle) => {
        clock.clearTimeout(timer);
        signal.removeEventListener('abort', onAbort);
        settle();
      };
      const onAbort = () => finish(() => reject(pairingFailure('pairing_cancelled')));
      if (signal.aborted) {
        reject(pairingFailure('pairing_cancelled'));
        return;
      }
      signal.addEventListener('abort', onAbort);
      timer = clock.setTimeout(
        () => finish(() => reject(pairingFailure('pairing_camera'))),
        PAIRING_DIALOG_LIMITS.androidScanMs,
      );
      Promise.resolve(scan).then(
        (result) => finish(() => (gen === generation ? resolve(result) : reject(pairingFailure('pairing_cancelled')))),
        () => finish(() => reject(pairingFailure('pairing_camera'))),
      );
    });
  }

  async function scanWithAndroid(gen) {
    androidScanning = true;
    let scanner = null;
    try {
      scanner = await loadAndroidScanner();
      ensureCurrent(gen);
      let granted = await scanner.checkPermission();
      ensureCurrent(gen);
      if (!granted) {
        granted = await scanner.requestPermission();
        ensureCurrent(gen);
      }
      if (!granted) throw pairingFailure('pairing_camera');
      const result = await withScanTimeout(scanner.scan({ formats: ['qr'], windowed: false }), gen, controller.signal);
      ensureCurrent(gen);
      parts['code-input'].value = readPairingInput(result?.content, parts.server.value).code;
      setStatus(T.scanned);
    } finally {
      if (gen === generation) {
        androidScanning = false;
        if (scanner) Promise.resolve().then(() => scanner.cancel()).catch(() => {});
      }
    }
  }

  // ------------------------------------------------------------ listeners

  parts.close.addEventListener('click', () => close());
  parts.done.addEventListener('click', () => close());
  parts.reject.addEventListener('click', () => close());
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    close();
  });
  parts.copy.addEventListener('click', () => runPairingAction(copyCode, { retry: false }));
  parts.approve.addEventListener('click', () => runPairingAction(approveJoin));
  parts.receiver.addEventListener('submit', (event) => {
    event.preventDefault();
    runPairingAction(requestJoin);
  });
  parts.scan.addEventListener('click', () => runPairingAction(scanWithCamera, { retry: false }));
  parts.image.addEventListener('click', () => parts['image-input'].click());
  parts['image-input'].addEventListener('change', () => {
    const file = parts['image-input'].files?.[0] ?? null;
    parts['image-input'].value = '';
    if (file) runPairingAction((gen) => readQrImage(gen, file), { retry: false });
  });
  parts['stop-camera'].addEventListener('click', () => stopCamera());
  parts.retry.addEventListener('click', () => {
    if (retryAction) runPairingAction(retryAction);
  });
  doc.addEventListener('visibilitychange', () => {
    if (isPageHidden()) {
      if (stream && !androidScanning) stopCamera();
    } else if (isShown() && session?.pollingOn) {
      pollSession();
    }
  });

  return Object.freeze({
    open,
    close,
    isOpen: () => isShown() || opening,
    element: dialog,
  });
}
