// The recorder controller. The browser path runs over the real browser
// recording store (IndexedDB through fake-indexeddb) with a scripted media
// recorder and microphone, which node does not have; the desktop path runs
// over a scripted native call here and over the real native commands in
// recording-native.test.mjs.

import { IDBFactory } from 'fake-indexeddb';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { RecordingController } from '../../../web/recording/recording-controller.js';
import { BrowserRecordingStore } from '../../../web/transfers/transfer-store.js';
import { TransferError } from '../../../web/shell/native-bridge.js';

const START = Date.UTC(2025, 0, 2, 3, 4, 5, 678);
const MIB = 1024 * 1024;

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

async function waitFor(check, what) {
  for (let i = 0; i < 2000; i += 1) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  assert.fail(`still waiting for ${what}`);
}

// The page's media recorder, driven by the test: `emit(bytes)` hands a
// piece over as the recorder's time slice would; stop() hands the last
// (empty) piece and then ends.
function recorderClass(supported = ['audio/ogg;codecs=opus']) {
  const made = [];
  class ScriptedRecorder extends EventTarget {
    static isTypeSupported(type) {
      return supported.includes(type);
    }

    constructor(stream, options) {
      super();
      this.stream = stream;
      this.options = options;
      this.mimeType = options.mimeType ?? 'audio/webm';
      this.state = 'inactive';
      this.calls = [];
      made.push(this);
    }

    start(slice) {
      this.calls.push(['start', slice]);
      this.state = 'recording';
    }

    pause() {
      this.calls.push(['pause']);
      this.state = 'paused';
    }

    resume() {
      this.calls.push(['resume']);
      this.state = 'recording';
    }

    stop() {
      this.calls.push(['stop']);
      this.state = 'inactive';
      queueMicrotask(() => {
        this.emit(new Uint8Array(0));
        this.dispatchEvent(new Event('stop'));
      });
    }

    emit(bytes) {
      const event = new Event('dataavailable');
      Object.defineProperty(event, 'data', { value: new Blob([bytes]) });
      this.dispatchEvent(event);
    }
  }
  return { ScriptedRecorder, made };
}

// A microphone whose prompt is answered by the test.
function microphone() {
  const prompts = [];
  const tracks = [];
  return {
    prompts,
    tracks,
    mediaDevices: {
      getUserMedia(constraints) {
        const answer = deferred();
        const track = { stopped: false, stop() { this.stopped = true; } };
        tracks.push(track);
        prompts.push({ constraints, grant: () => answer.resolve({ getTracks: () => [track] }), refuse: () => answer.reject(new Error('NotAllowedError')) });
        return answer.promise;
      },
    },
  };
}

function browserController(overrides = {}) {
  const clock = { wall: START, mono: 1000 };
  const mic = microphone();
  const { ScriptedRecorder, made } = recorderClass(overrides.supported);
  const store = overrides.store ?? BrowserRecordingStore({ indexedDB: new IDBFactory(), now: () => clock.wall });
  const events = [];
  const controller = RecordingController({
    native: false,
    store,
    mediaDevices: mic.mediaDevices,
    MediaRecorder: ScriptedRecorder,
    now: () => clock.wall,
    monotonicNow: () => clock.mono,
    randomUUID: () => crypto.randomUUID(),
    ...overrides.options,
  });
  controller.subscribe((record) => events.push(record));
  return { controller, clock, mic, made, store, events };
}

async function rejectsWith(promise, code) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof TransferError, `${error}`);
    assert.equal(error.code, code);
    return true;
  });
}

async function storedAudio(store, record) {
  const source = await store.source(record);
  return source.byteLength === 0 ? new Uint8Array(0) : source.read(0, source.byteLength);
}

test('browser: a recording is started, paused, resumed and stopped, its pieces saved in order', async () => {
  const { controller, clock, mic, made, store, events } = browserController();
  const starting = controller.start();
  await settle();
  assert.equal(events[0].status, 'starting');
  assert.equal((await controller.status()).status, 'starting');
  assert.deepEqual(mic.prompts[0].constraints, {
    audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true }, video: false,
  });
  mic.prompts[0].grant();
  const started = await starting;
  const id = started.recordingId;
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(made[0].options, { audioBitsPerSecond: 32000, mimeType: 'audio/ogg;codecs=opus' });
  assert.deepEqual(made[0].calls, [['start', 1000]]);
  assert.deepEqual(started, {
    recordingId: id, status: 'recording', startedAt: START, endedAt: null, durationMs: 0, byteLength: 0,
    mime: 'audio/ogg;codecs=opus', name: '录音-2025-01-02T03-04-05.ogg',
  });
  assert.equal((await store.get(id)).status, 'recording');

  made[0].emit(Uint8Array.of(1, 2, 3));
  clock.mono += 1500;
  made[0].emit(Uint8Array.of(4, 5));
  await waitFor(async () => (await controller.status()).byteLength === 5, 'two pieces saved');
  const paused = await controller.pause();
  assert.equal(paused.status, 'paused');
  assert.equal(paused.durationMs, 1500);
  clock.mono += 10_000;
  assert.equal((await controller.status()).durationMs, 1500);
  const resumed = await controller.resume();
  assert.equal(resumed.status, 'recording');
  clock.mono += 2250.4;
  made[0].emit(Uint8Array.of(6));
  clock.wall += 14_000;
  const stopped = await controller.stop();
  assert.deepEqual(stopped, {
    ...started, status: 'completed', endedAt: START + 14_000, durationMs: 3750, byteLength: 6,
  });
  assert.deepEqual(await store.get(id), stopped);
  assert.deepEqual([...(await storedAudio(store, stopped))], [1, 2, 3, 4, 5, 6]);
  assert.equal(mic.tracks[0].stopped, true);
  assert.equal(await controller.status().then((r) => r.status), 'completed');
  assert.deepEqual(events.at(-1), stopped);
  // Listeners get copies.
  events.at(-1).status = 'changed';
  assert.equal((await controller.status()).status, 'completed');
});

test('browser: a second start while the first waits for the microphone fails with recording_active', async () => {
  const { controller, mic } = browserController();
  const first = controller.start();
  await settle();
  await rejectsWith(controller.start(), 'recording_active');
  mic.prompts[0].grant();
  const record = await first;
  assert.equal(record.status, 'recording');
  await rejectsWith(controller.start(), 'recording_active');
  assert.equal(mic.prompts.length, 1);
  await controller.stop();
});

test('browser: stop pressed during the microphone prompt cancels the start', async () => {
  const { controller, mic, made, store, events } = browserController();
  const id = crypto.randomUUID();
  const starting = controller.start({ recordingId: id });
  await settle();
  const answer = await controller.stop();
  assert.equal(answer.status, 'starting');
  mic.prompts[0].grant();
  await rejectsWith(starting, 'recording_cancelled');
  const last = await controller.status();
  assert.equal(last.recordingId, id);
  assert.equal(last.status, 'cancelled');
  assert.equal(last.endedAt, START);
  assert.equal(events.at(-1).status, 'cancelled');
  assert.equal(made.length, 0);
  assert.equal(mic.tracks[0].stopped, true);
  assert.equal(await store.get(id), null);
  // The next start is free.
  const next = controller.start();
  await settle();
  mic.prompts[1].grant();
  assert.equal((await next).status, 'recording');
  await controller.cancel();
});

test('browser: a refused microphone, a missing recorder', async () => {
  const { controller, mic } = browserController();
  const starting = controller.start();
  await settle();
  mic.prompts[0].refuse();
  await rejectsWith(starting, 'recording_permission_denied');
  assert.equal((await controller.status()).status, 'interrupted');

  const bare = browserController({ options: { MediaRecorder: undefined } });
  await rejectsWith(bare.controller.start(), 'recording_unsupported');
  const noMic = browserController({ options: { mediaDevices: {} } });
  await rejectsWith(noMic.controller.start(), 'recording_unsupported');
});

test('browser: more than 16 MiB waiting for a stalled store ends the recording interrupted', async () => {
  const real = BrowserRecordingStore({ indexedDB: new IDBFactory() });
  const gate = deferred();
  let stall = false;
  const store = {
    ...real,
    async append(...args) {
      if (stall) await gate.promise;
      return real.append(...args);
    },
  };
  const { controller, mic, made, events } = browserController({ store });
  const starting = controller.start();
  await settle();
  mic.prompts[0].grant();
  const { recordingId } = await starting;
  stall = true;
  const piece = new Uint8Array(4 * MIB).fill(9);
  for (let i = 0; i < 4; i += 1) made[0].emit(piece);
  await settle();
  // Exactly 16 MiB waiting is still within the limit.
  assert.equal(made[0].state, 'recording');
  made[0].emit(Uint8Array.of(1));
  assert.equal(made[0].state, 'inactive');
  const marked = events.at(-1);
  assert.equal(marked.status, 'interrupted');
  assert.equal(marked.errorCode, 'recording_storage_backpressure');
  const stopped = controller.stop();
  gate.resolve();
  const final = await stopped;
  assert.equal(final.status, 'interrupted');
  assert.equal(final.errorCode, 'recording_storage_backpressure');
  // What was handed over is kept.
  assert.equal(final.byteLength, 16 * MIB + 1);
  assert.equal((await real.get(recordingId)).byteLength, 16 * MIB + 1);
});

test('browser: a recording stopped before any data was saved ends interrupted', async () => {
  const { controller, mic, store } = browserController();
  const starting = controller.start();
  await settle();
  mic.prompts[0].grant();
  const { recordingId } = await starting;
  const final = await controller.stop();
  assert.equal(final.status, 'interrupted');
  assert.equal(final.byteLength, 0);
  assert.equal((await store.get(recordingId)).status, 'interrupted');
});

test('browser: cancel removes the audio; list marks recordings left by an earlier page interrupted', async () => {
  const { controller, clock, mic, made, store } = browserController();
  const stale = crypto.randomUUID();
  await store.put({ recordingId: stale, status: 'paused', startedAt: 5, byteLength: 0 });
  const starting = controller.start();
  await settle();
  mic.prompts[0].grant();
  const { recordingId } = await starting;
  made[0].emit(Uint8Array.of(7, 7));
  await waitFor(async () => (await controller.status()).byteLength === 2, 'a piece saved');

  const listed = await controller.list();
  const byId = Object.fromEntries(listed.map((record) => [record.recordingId, record.status]));
  assert.deepEqual(byId, { [stale]: 'interrupted', [recordingId]: 'recording' });
  assert.equal((await store.get(stale)).status, 'interrupted');

  clock.wall += 1000;
  const cancelled = await controller.cancel();
  assert.equal(cancelled.status, 'cancelled');
  assert.equal(cancelled.byteLength, 0);
  assert.equal(cancelled.cancelledAt, START + 1000);
  assert.equal((await store.get(recordingId)).status, 'cancelled');
  assert.equal((await store.source(await store.get(recordingId))).byteLength, 0);
  assert.equal(mic.tracks[0].stopped, true);
  // Without a session: a cancelled record from the store's.
  const again = await controller.cancel(stale);
  assert.equal(again.status, 'cancelled');
  assert.equal(again.startedAt, 5);
  // The last known record stays the session's; a cancel without an id is for it.
  assert.equal(await controller.cancel(null).then((r) => r.recordingId), recordingId);
});

test('browser: a pause that cannot be saved stops the recording and keeps its pieces', async () => {
  const real = BrowserRecordingStore({ indexedDB: new IDBFactory() });
  let refusePut = false;
  const store = {
    ...real,
    async put(record) {
      if (refusePut && record.status === 'paused') throw new Error('disk full');
      return real.put(record);
    },
  };
  const { controller, mic, made } = browserController({ store });
  const starting = controller.start();
  await settle();
  mic.prompts[0].grant();
  const { recordingId } = await starting;
  made[0].emit(Uint8Array.of(1, 2));
  await waitFor(async () => (await real.get(recordingId))?.byteLength === 2, 'a piece saved');
  refusePut = true;
  await rejectsWith(controller.pause(), 'recording_storage_failed');
  await waitFor(async () => (await real.get(recordingId))?.status === 'interrupted', 'the recording ended');
  assert.equal((await real.get(recordingId)).byteLength, 2);
});

// ---- desktop build

function nativeController(answers) {
  const calls = [];
  const controller = RecordingController({
    native: true,
    callNative: async (command, request) => {
      calls.push(request === undefined ? [command] : [command, request]);
      const answer = answers[command];
      return typeof answer === 'function' ? answer(request) : answer;
    },
    store: { list: () => assert.fail('the browser store is not used') },
    now: () => START,
  });
  return { controller, calls };
}

const nativeRecord = (fields = {}) => ({
  byteLength: 0, capturePending: 0, checkpointAt: '2025-01-02T03:04:06.000Z', durationMs: 0, endedAt: null,
  error: null, handle: fields.recordingId, mime: 'audio/mp4', name: 'r.m4a', recordingId: fields.recordingId,
  startedAt: '2025-01-02T03:04:05.678Z', status: 'recording', ...fields,
});

test('desktop: every start sends a recording id, and record times become epoch ms', async () => {
  const { controller, calls } = nativeController({
    native_recording_start: (request) => nativeRecord({ recordingId: request.recordingId }),
    native_recording_status: null,
    native_recording_list: [nativeRecord({ recordingId: 'x', status: 'completed', endedAt: '2025-01-02T03:05:05.678Z' })],
  });
  const started = await controller.start();
  assert.equal(calls[0][0], 'native_recording_start');
  assert.deepEqual(Object.keys(calls[0][1]), ['recordingId']);
  assert.match(calls[0][1].recordingId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(started.startedAt, 1735787045678);
  assert.equal(started.endedAt, null);
  assert.equal(started.checkpointAt, '2025-01-02T03:04:06.000Z');

  const id = crypto.randomUUID();
  const shortcut = crypto.randomUUID();
  await controller.start({ recordingId: id, shortcutRequestId: shortcut });
  assert.deepEqual(calls[1], ['native_recording_start', { recordingId: id, shortcutRequestId: shortcut }]);

  assert.equal(await controller.status(), null);
  const [listed] = await controller.list();
  assert.equal(listed.startedAt, 1735787045678);
  assert.equal(listed.endedAt, 1735787105678);
  assert.deepEqual(calls.slice(2), [['native_recording_status'], ['native_recording_list']]);
});

test('desktop: pause, resume and stop are native steps; cancel during the start cancels what started', async () => {
  const id = crypto.randomUUID();
  const gate = deferred();
  const tombstone = { cancelledAt: '2025-01-02T03:04:07.000Z', recordingId: id, status: 'cancelled' };
  const { controller, calls } = nativeController({
    native_recording_start: () => gate.promise,
    native_recording_cancel: tombstone,
    native_recording_pause: nativeRecord({ recordingId: id, status: 'paused' }),
  });
  const starting = controller.start({ recordingId: id });
  await settle();
  const during = await controller.cancel();
  const answered = { ...tombstone, startedAt: null, endedAt: null };
  assert.deepEqual(during, answered);
  gate.resolve(nativeRecord({ recordingId: id }));
  assert.deepEqual(await starting, answered);
  assert.deepEqual(calls.map(([command]) => command), [
    'native_recording_start', 'native_recording_cancel', 'native_recording_cancel',
  ]);
  assert.deepEqual(calls[1][1], { recordingId: id });
  assert.equal((await controller.pause()).status, 'paused');
});

test('desktop: a failed native start leaves the starting record interrupted and passes the error on', async () => {
  const { controller } = nativeController({
    native_recording_start: () => {
      throw new TransferError('需要麦克风权限才能录音，请在系统设置中允许Orvane使用麦克风', 'microphone_permission_required', 0);
    },
  });
  const events = [];
  controller.subscribe((record) => events.push(record?.status));
  await rejectsWith(controller.start(), 'microphone_permission_required');
  assert.deepEqual(events, ['starting', 'interrupted']);

  const odd = nativeController({ native_recording_start: () => { throw new Error('boom'); } });
  await rejectsWith(odd.controller.start(), 'recording_start_failed');
});

test('subscribers: a throwing listener does not stop the others; unsubscribe ends the calls', async () => {
  const { controller } = nativeController({ native_recording_stop: nativeRecord({ recordingId: 'a', status: 'completed' }) });
  const seen = [];
  controller.subscribe(() => {
    throw new Error('listener fault');
  });
  const off = controller.subscribe((record) => seen.push(record.status));
  await controller.stop();
  off();
  await controller.stop();
  assert.deepEqual(seen, ['completed']);
});
