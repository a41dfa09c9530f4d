// The web side of the recorder.
//
// `RecordingController` records meetings: in the desktop build every
// operation is a native recording command and the native recorder owns the
// audio file; in the browser build the controller records the microphone
// with the page's media recorder and keeps the audio in pieces in the
// browser recording store. Either way it answers records of one shape
// (`startedAt`/`endedAt` in epoch ms) and tells its subscribers of every
// change.
//
// Also here: `compressPhotoFile` (a photo chosen or taken in the page, made
// a JPEG of at most 2 MiB), and the recording shortcut of the mobile shells:
// `RecordingShortcutHandler` turns a start or stop request from outside the
// page into recorder calls, `RecordingShortcutBridge` fetches the requests
// from the native side.

import { isPlainObject, isSet } from '../lib/values.js';
import { NativeBridge, TransferError } from '../shell/native-bridge.js';
import { Platform } from '../shell/platform.js';
import { MEETING_PHOTO_MAX_BYTES } from '../transfers/protocol.js';
import { BrowserRecordingStore } from '../transfers/transfer-store.js';
import { PHOTO_FILE_NAME, RECORDING_TEXTS, recordingFileName } from './texts.js';

export const RECORDING_PENDING_LIMIT = 16_777_216;
export const RECORDING_TIME_SLICE_MS = 1000;
export const RECORDING_AUDIO_BITS = 32_000;
export const RECORDING_MICROPHONE = Object.freeze({
  audio: Object.freeze({ channelCount: 1, echoCancellation: true, noiseSuppression: true }),
  video: false,
});
export const RECORDING_TYPES = Object.freeze(['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/mp4']);

const ACTIVE = new Set(['starting', 'recording', 'paused', 'stopping']);
const fail = (text, code) => new TransferError(text, code, 0);
const copy = (record) => (record ? { ...record } : null);

export function isActiveRecording(record) {
  return isPlainObject(record) && ACTIVE.has(record.status);
}

// Epoch ms of a record time: a number unchanged, a text parsed, else null.
function epochMs(value) {
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value !== '') {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? null : parsed;
  }
  return null;
}

// A native record (or browser record) in the controller's shape.
export function toControllerRecord(record) {
  if (!isPlainObject(record)) return null;
  return { ...record, startedAt: epochMs(record.startedAt), endedAt: epochMs(record.endedAt) };
}

function extensionOf(mime) {
  if (mime.includes('mp4')) return 'm4a';
  if (mime.includes('ogg')) return 'ogg';
  return 'webm';
}

// The file name of a recording begun at startedAt, in the given type.
function recordingName(startedAt, mime) {
  return recordingFileName(new Date(startedAt).toISOString().slice(0, 19).replaceAll(':', '-'), extensionOf(mime));
}

function stopTracks(stream) {
  try {
    for (const track of stream?.getTracks?.() ?? []) {
      try {
        track.stop();
      } catch {
        // An ended track.
      }
    }
  } catch {
    // No tracks to release.
  }
}

/**
 * Options (all optional): `native` (desktop build), `store` (browser
 * recording store), `callNative`, `mediaDevices`, `MediaRecorder`, `now`,
 * `monotonicNow`, `randomUUID`.
 */
export function RecordingController({
  native = Platform.desktopBuild,
  store: givenStore,
  callNative = NativeBridge,
  mediaDevices = globalThis.navigator?.mediaDevices,
  MediaRecorder: Recorder = globalThis.MediaRecorder,
  now = () => Date.now(),
  monotonicNow = () => globalThis.performance.now(),
  randomUUID = () => globalThis.crypto.randomUUID(),
} = {}) {
  let ownStore = givenStore ?? null;
  // The browser store is opened only when the browser path needs it.
  const store = () => {
    ownStore ??= BrowserRecordingStore();
    return ownStore;
  };

  let last = null;
  let session = null;
  let starting = false;
  let startingId = null;
  let cancelDuringStart = false;
  const listeners = new Set();

  function emit() {
    for (const listener of [...listeners]) {
      try {
        listener(copy(last));
      } catch {
        // A subscriber's fault is its own.
      }
    }
  }

  function notify(s) {
    if (s !== session && s.record.recordingId !== last?.recordingId) return;
    last = copy(s.record);
    emit();
  }

  // ---- browser session

  const durationOf = (s) => Math.round(s.activeMs + (s.runningSince === null ? 0 : monotonicNow() - s.runningSince));

  function closeStretch(s) {
    if (s.runningSince !== null) {
      s.activeMs += monotonicNow() - s.runningSince;
      s.runningSince = null;
    }
  }

  // Writes run one after another; a failed one stops the session.
  function enqueue(s, work) {
    const run = s.queue.then(work);
    s.queue = run.catch(() => {
      s.failed = true;
      requestStop(s);
    });
    return run;
  }

  function requestStop(s) {
    if (s.stopRequested) return s.stopPromise;
    s.stopRequested = true;
    closeStretch(s);
    if (!s.started) return s.stopPromise;
    try {
      if (s.recorder.state !== 'inactive') s.recorder.stop();
      else finalize(s);
    } catch {
      s.failed = true;
      finalize(s);
    }
    return s.stopPromise;
  }

  async function settleQueue(s) {
    for (;;) {
      const queued = s.queue;
      await queued;
      if (queued === s.queue) return;
    }
  }

  function finalize(s) {
    s.finalizing ??= (async () => {
      closeStretch(s);
      stopTracks(s.stream);
      await settleQueue(s);
      const { record } = s;
      const at = now();
      record.durationMs = durationOf(s);
      if (s.cancelRequested) {
        Object.assign(record, { status: 'cancelled', endedAt: at, cancelledAt: at });
        delete record.cleanupPending;
        delete record.errorCode;
        try {
          await store().cancel(record.recordingId, copy(record));
          record.byteLength = 0;
        } catch {
          record.cleanupPending = true;
          record.errorCode = 'recording_cancel_cleanup_pending';
          try {
            await store().put(copy(record));
          } catch {
            // The flag stays in this record.
          }
        }
      } else {
        record.endedAt = at;
        record.status = s.failed || record.byteLength === 0 ? 'interrupted' : 'completed';
        try {
          await store().put(copy(record));
        } catch {
          s.failed = true;
          record.status = 'interrupted';
          try {
            await store().put(copy(record));
          } catch {
            // What was saved stays saved.
          }
        }
      }
      s.finished = true;
      stopTracks(s.stream);
      const wasActive = session === s;
      if (wasActive) session = null;
      if (wasActive || record.recordingId === last?.recordingId) {
        last = copy(record);
        emit();
      }
      s.resolveStop(copy(record));
      return copy(record);
    })();
    return s.finalizing;
  }

  function onData(s, event) {
    const data = event?.data;
    if (!data || !(data.size > 0) || s.finished || s.cancelRequested) return;
    const size = data.size;
    const index = s.nextIndex;
    s.nextIndex += 1;
    s.pendingBytes += size;
    const id = s.record.recordingId;
    enqueue(s, async () => {
      try {
        await store().append(id, index, data);
        s.record.byteLength += size;
        s.record.durationMs = durationOf(s);
        await store().put(copy(s.record));
      } finally {
        s.pendingBytes -= size;
      }
      notify(s);
    });
    if (s.pendingBytes > RECORDING_PENDING_LIMIT && !s.backpressure) {
      s.backpressure = true;
      s.failed = true;
      s.record.status = 'interrupted';
      s.record.errorCode = 'recording_storage_backpressure';
      requestStop(s);
      notify(s);
    }
  }

  function createSession(id, stream) {
    const type = RECORDING_TYPES.find((candidate) => {
      try {
        return typeof Recorder.isTypeSupported === 'function' && Recorder.isTypeSupported(candidate);
      } catch {
        return false;
      }
    });
    const options = { audioBitsPerSecond: RECORDING_AUDIO_BITS };
    if (type) options.mimeType = type;
    const recorder = new Recorder(stream, options);
    const startedAt = now();
    const mime = recorder.mimeType || type || 'audio/webm';
    const s = {
      recorder,
      stream,
      nextIndex: 0,
      queue: Promise.resolve(),
      pendingBytes: 0,
      backpressure: false,
      failed: false,
      started: false,
      finished: false,
      stopRequested: false,
      cancelRequested: false,
      activeMs: 0,
      runningSince: null,
      finalizing: null,
      record: {
        recordingId: id,
        status: 'recording',
        startedAt,
        endedAt: null,
        durationMs: 0,
        byteLength: 0,
        mime,
        name: recordingName(startedAt, mime),
      },
    };
    s.stopPromise = new Promise((resolve) => {
      s.resolveStop = resolve;
    });
    recorder.addEventListener('dataavailable', (event) => onData(s, event));
    recorder.addEventListener('error', () => {
      s.failed = true;
      requestStop(s);
    });
    recorder.addEventListener('stop', () => {
      finalize(s);
    });
    return s;
  }

  async function browserStart(id, setSession) {
    if (typeof mediaDevices?.getUserMedia !== 'function' || typeof Recorder !== 'function') {
      throw fail(RECORDING_TEXTS.unsupported, 'recording_unsupported');
    }
    let stream;
    try {
      stream = await mediaDevices.getUserMedia(RECORDING_MICROPHONE);
    } catch {
      throw fail(RECORDING_TEXTS.permission, 'recording_permission_denied');
    }
    setSession(null, stream);
    if (cancelDuringStart) throw fail(RECORDING_TEXTS.cancelled, 'recording_cancelled');
    const s = createSession(id, stream);
    setSession(s, stream);
    session = s;
    last = copy(s.record);
    await enqueue(s, () => store().put(copy(s.record)));
    if (s.stopRequested) {
      s.failed = true;
      return finalize(s);
    }
    s.runningSince = monotonicNow();
    s.started = true;
    s.recorder.start(RECORDING_TIME_SLICE_MS);
    notify(s);
    return copy(last);
  }

  async function start({ recordingId, shortcutRequestId } = {}) {
    if (starting || session) throw fail(RECORDING_TEXTS.active, 'recording_active');
    const id = recordingId ?? randomUUID();
    starting = true;
    startingId = id;
    cancelDuringStart = false;
    const startingRecord = { recordingId: id, status: 'starting', startedAt: now(), durationMs: 0, byteLength: 0 };
    last = copy(startingRecord);
    emit();
    let s = null;
    let stream = null;
    try {
      if (native) {
        // The native start refuses a request without an id.
        const request = { recordingId: id };
        if (isSet(shortcutRequestId)) request.shortcutRequestId = shortcutRequestId;
        let record = toControllerRecord(await callNative('native_recording_start', request));
        if (cancelDuringStart) {
          record = toControllerRecord(await callNative('native_recording_cancel', { recordingId: id }));
        }
        last = record;
        emit();
        return copy(record);
      }
      return await browserStart(id, (made, media) => {
        s = made;
        stream = media;
      });
    } catch (error) {
      if (s) {
        s.failed = true;
        let stopping = false;
        try {
          if (s.started && s.recorder.state !== 'inactive') {
            s.recorder.stop();
            stopping = true;
          }
        } catch {
          // Finalized below.
        }
        if (!stopping) await finalize(s);
      } else {
        stopTracks(stream);
      }
      if (last?.recordingId === id && last.status === 'starting') {
        last = { ...last, status: cancelDuringStart ? 'cancelled' : 'interrupted', endedAt: now() };
        emit();
      }
      if (error instanceof TransferError) throw error;
      throw fail(RECORDING_TEXTS.startFailed, 'recording_start_failed');
    } finally {
      starting = false;
      startingId = null;
      cancelDuringStart = false;
    }
  }

  async function nativeStep(command) {
    last = toControllerRecord(await callNative(command));
    emit();
    return copy(last);
  }

  async function pauseOrResume(pausing) {
    if (native) return nativeStep(pausing ? 'native_recording_pause' : 'native_recording_resume');
    const s = session;
    if (!s || s.stopRequested) return copy(last);
    if (s.recorder.state !== (pausing ? 'recording' : 'paused')) return copy(last);
    try {
      if (pausing) {
        s.recorder.pause();
        closeStretch(s);
      } else {
        s.recorder.resume();
        s.runningSince = monotonicNow();
      }
      s.record.status = pausing ? 'paused' : 'recording';
      s.record.durationMs = durationOf(s);
      await enqueue(s, () => store().put(copy(s.record)));
    } catch {
      s.failed = true;
      requestStop(s);
      throw fail(RECORDING_TEXTS.storageFailed, 'recording_storage_failed');
    }
    notify(s);
    return copy(last);
  }

  async function stop() {
    if (native) return nativeStep('native_recording_stop');
    if (session) return requestStop(session);
    if (starting) cancelDuringStart = true;
    return copy(last);
  }

  async function cancel(recordingId) {
    const id = recordingId ?? session?.record.recordingId ?? startingId ?? last?.recordingId ?? null;
    if (!id) return null;
    if (starting && startingId === id) cancelDuringStart = true;
    if (native) {
      const record = toControllerRecord(await callNative('native_recording_cancel', { recordingId: id }));
      if (!last || last.recordingId === id) last = copy(record);
      emit();
      return copy(record);
    }
    const s = session;
    if (s && s.record.recordingId === id) {
      s.cancelRequested = true;
      s.record.status = 'cancelled';
      s.record.cancelledAt = now();
      notify(s);
      let failure = null;
      try {
        await store().cancel(id, copy(s.record));
      } catch (error) {
        failure = error;
        s.record.cleanupPending = true;
      }
      const stopping = requestStop(s);
      stopTracks(s.stream);
      if (failure) throw failure;
      return stopping;
    }
    let base = last?.recordingId === id ? last : null;
    if (!base && typeof store().get === 'function') base = await store().get(id);
    const record = { ...(base ?? {}), recordingId: id, status: 'cancelled', cancelledAt: now() };
    await store().cancel(id, copy(record));
    record.byteLength = 0;
    if (!last || last.recordingId === id) last = copy(record);
    emit();
    return copy(record);
  }

  async function status() {
    if (native) {
      last = toControllerRecord(await callNative('native_recording_status'));
    } else if (session) {
      session.record.durationMs = durationOf(session);
      last = copy(session.record);
    }
    return copy(last);
  }

  async function list() {
    if (native) {
      const records = await callNative('native_recording_list');
      return Array.isArray(records) ? records.map(toControllerRecord).filter(Boolean) : [];
    }
    const records = await store().list();
    const activeId = session?.record.recordingId ?? null;
    for (const record of records) {
      if ((record?.status === 'recording' || record?.status === 'paused') && record.recordingId !== activeId) {
        record.status = 'interrupted';
        try {
          await store().put(record);
        } catch {
          // Marked again by the next list.
        }
      }
    }
    return records.map(toControllerRecord).filter(Boolean);
  }

  return {
    start,
    pause: () => pauseOrResume(true),
    resume: () => pauseOrResume(false),
    stop,
    cancel,
    status,
    list,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

// ---- Photos taken or chosen in the page

const PHOTO_TYPES = new Set(['image/jpeg', 'image/png', 'image/webp']);
const PHOTO_MAX_INPUT = 25_165_824;
const PHOTO_MAX_PIXELS = 80_000_000;
const PHOTO_MAX_SIDE = 2000;
const PHOTO_ATTEMPTS = 5;

function pageCanvas(width, height) {
  const canvas = globalThis.document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

function encodeJpeg(canvas, quality) {
  if (typeof canvas.convertToBlob === 'function') return canvas.convertToBlob({ type: 'image/jpeg', quality });
  return new Promise((resolve) => {
    canvas.toBlob((blob) => resolve(blob), 'image/jpeg', quality);
  });
}

/**
 * A photo record for `recordingId` from an image file: a JPEG of at most
 * 2 MiB whose longer side is at most 2000 px. `decode` (createImageBitmap),
 * `createCanvas(width, height)`, `now` and `randomUUID` are the page's
 * unless given.
 */
export async function compressPhotoFile(file, {
  recordingId, offsetMs = 0, paused = false,
  decode = (blob) => globalThis.createImageBitmap(blob), createCanvas = pageCanvas,
  now = () => Date.now(), randomUUID = () => globalThis.crypto.randomUUID(),
} = {}) {
  const size = file?.size;
  if (!PHOTO_TYPES.has(file?.type) || !Number.isSafeInteger(size) || size < 1 || size > PHOTO_MAX_INPUT) {
    throw fail(RECORDING_TEXTS.photoInvalid, 'recording_photo_invalid');
  }
  let bitmap;
  try {
    bitmap = await decode(file);
  } catch {
    throw fail(RECORDING_TEXTS.photoInvalid, 'recording_photo_invalid');
  }
  try {
    const { width, height } = bitmap ?? {};
    if (!(width > 0) || !(height > 0) || width * height > PHOTO_MAX_PIXELS) {
      throw fail(RECORDING_TEXTS.photoPixels, 'recording_photo_invalid');
    }
    let scale = Math.min(1, PHOTO_MAX_SIDE / Math.max(width, height));
    for (let attempt = 0; attempt < PHOTO_ATTEMPTS; attempt += 1) {
      const quality = (88 - 6 * attempt) / 100;
      const w = Math.max(1, Math.round(width * scale));
      const h = Math.max(1, Math.round(height * scale));
      const canvas = createCanvas(w, h);
      const context = canvas.getContext('2d');
      context.fillStyle = '#fff';
      context.fillRect(0, 0, w, h);
      context.drawImage(bitmap, 0, 0, w, h);
      const blob = await encodeJpeg(canvas, quality);
      if (blob && blob.size > 0 && blob.size <= MEETING_PHOTO_MAX_BYTES) {
        return {
          photoId: randomUUID(),
          recordingId,
          name: PHOTO_FILE_NAME,
          mime: 'image/jpeg',
          byteLength: blob.size,
          offsetMs: Number.isFinite(offsetMs) ? Math.max(0, Math.round(offsetMs)) : 0,
          paused: paused === true,
          capturedAt: now(),
          blob,
        };
      }
      scale *= 0.8;
    }
    throw fail(RECORDING_TEXTS.photoTooLarge, 'recording_photo_too_large');
  } finally {
    try {
      bitmap?.close?.();
    } catch {
      // Released with the page.
    }
  }
}

// The recordings console knows the same compression by this name.
export const compressMeetingPhoto = compressPhotoFile;

// ---- The recording shortcut of the mobile shells

const CANONICAL_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const SHORTCUT_KEYS = ['requestId', 'recordingId', 'action', 'createdAt'];
const SHORTCUT_FUTURE_MS = 5000;
const SHORTCUT_MAX_AGE_MS = 30_000;
const SHORTCUT_RECENT = 32;
const SHORTCUT_INTERVAL_MS = 500;

const isCanonicalId = (value) => typeof value === 'string' && CANONICAL_ID.test(value);

// Whether a shortcut request may be used at `at`; `exactKeys` also asks for
// exactly the four keys.
export function isValidShortcutRequest(request, at, { exactKeys = true } = {}) {
  if (!isPlainObject(request)) return false;
  if (exactKeys) {
    const keys = Object.keys(request);
    if (keys.length !== SHORTCUT_KEYS.length || !SHORTCUT_KEYS.every((key) => Object.hasOwn(request, key))) return false;
  }
  const { requestId, recordingId, action, createdAt } = request;
  if (!isCanonicalId(requestId) || !isCanonicalId(recordingId)) return false;
  if (action !== 'start' && action !== 'stop') return false;
  if (!Number.isSafeInteger(createdAt) || createdAt <= 0) return false;
  return createdAt - at <= SHORTCUT_FUTURE_MS && at - createdAt <= SHORTCUT_MAX_AGE_MS;
}

/**
 * `handle(request)` answers true when the request is used up (it will be
 * acknowledged) and false when it should be offered again later.
 */
export function RecordingShortcutHandler({
  isBusy, current, lookup, start, stop, complete, open, now = () => Date.now(),
} = {}) {
  let handling = false;
  const busy = async () => (await isBusy?.()) === true;

  async function work(request) {
    const active = await current?.();
    if (await busy()) return false;
    const id = request.recordingId;
    if (isActiveRecording(active)) {
      if (active.recordingId !== id) return true;
      if (active.status === 'starting' || active.status === 'stopping') return false;
      if (request.action === 'start') return true;
      await open?.();
      return (await stop?.(id)) !== false;
    }
    const known = await lookup?.(id);
    if (await busy()) return false;
    if (now() - request.createdAt > SHORTCUT_MAX_AGE_MS) return true;
    if (isSet(known)) {
      if (known?.status === 'completed') {
        await open?.();
        await complete?.(known);
      }
      return true;
    }
    if (request.action === 'stop') return true;
    await open?.();
    return (await start?.(id, request.requestId)) !== false;
  }

  return {
    async handle(request) {
      if (!isValidShortcutRequest(request, now())) return true;
      if (handling) return false;
      handling = true;
      try {
        if (await busy()) return false;
        return await work(request);
      } finally {
        handling = false;
      }
    },
  };
}

/**
 * Fetches recording shortcut requests from the native side every 500 ms and
 * hands them to `handle`. Options: `supported`, `call`, `handle`,
 * `canHandle`, `now`, `setInterval`/`clearInterval`,
 * `setTimeout`/`clearTimeout`, `bridgeTimeoutMs`.
 */
export function RecordingShortcutBridge({
  supported = false, call = NativeBridge, handle, canHandle = () => true, now = () => Date.now(),
  setInterval: every = (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: clearEvery = (handle) => globalThis.clearInterval(handle),
  setTimeout: after = (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: clearAfter = (handle) => globalThis.clearTimeout(handle),
  bridgeTimeoutMs = 5000,
} = {}) {
  let started = false;
  let stopped = false;
  let ticking = false;
  let generation = 0;
  let interval = null;
  const recent = [];

  function withTimeout(promise) {
    let timer = null;
    const expiry = new Promise((_, reject) => {
      timer = after(() => reject(new Error('shortcut_bridge_timeout')), bridgeTimeoutMs);
    });
    return Promise.race([Promise.resolve(promise), expiry]).finally(() => clearAfter(timer));
  }

  const valid = (ticket) => ticket === generation && !stopped;
  const acknowledge = (requestId) => withTimeout(call('native_recording_shortcut_ack', { requestId }));

  async function tick() {
    if (!supported || stopped || ticking || !canHandle()) return;
    ticking = true;
    const ticket = generation;
    try {
      const request = await withTimeout(call('native_recording_shortcut_peek'));
      if (!isSet(request) || !valid(ticket) || !canHandle()) return;
      if (!isValidShortcutRequest(request, now(), { exactKeys: false })) {
        if (isCanonicalId(request?.requestId)) await acknowledge(request.requestId);
        return;
      }
      const { requestId, action, recordingId, createdAt } = request;
      if (recent.includes(requestId)) {
        await acknowledge(requestId);
        return;
      }
      const used = await handle?.({ requestId, action, recordingId, createdAt });
      if (used !== true) return;
      recent.push(requestId);
      while (recent.length > SHORTCUT_RECENT) recent.shift();
      if (valid(ticket)) await acknowledge(requestId);
    } catch {
      // Offered again by the next tick.
    } finally {
      ticking = false;
    }
  }

  return {
    tick,
    start() {
      if (started || stopped) return;
      started = true;
      generation += 1;
      interval = every(() => {
        tick();
      }, SHORTCUT_INTERVAL_MS);
      tick();
    },
    stop() {
      stopped = true;
      generation += 1;
      if (interval !== null) clearEvery(interval);
      interval = null;
    },
  };
}
