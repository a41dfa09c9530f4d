// Photo compression (with a scripted decoder and canvas: node has neither)
// and the recording shortcut's handler and bridge.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  compressPhotoFile, compressMeetingPhoto, RecordingShortcutHandler, RecordingShortcutBridge,
} from '../../../web/recording/recording-controller.js';

const NOW = 1_750_000_000_000;

async function rejectsWith(promise, code, text) {
  await assert.rejects(promise, (error) => {
    assert.equal(error.name, 'TransferError');
    assert.equal(error.code, code);
    if (text) assert.equal(error.message, text);
    return true;
  });
}

// A decoder answering a bitmap of the given size, and canvases whose JPEG
// has `bytesFor(width, height, quality)` bytes.
function imaging(width, height, bytesFor = () => 1000) {
  const log = { canvases: [], closed: 0 };
  return {
    log,
    decode: async () => ({ width, height, close: () => { log.closed += 1; } }),
    createCanvas(w, h) {
      const entry = { width: w, height: h, ops: [] };
      log.canvases.push(entry);
      return {
        getContext: () => ({
          set fillStyle(value) { entry.ops.push(['fillStyle', value]); },
          fillRect: (...args) => entry.ops.push(['fillRect', ...args]),
          drawImage: (bitmap, ...args) => entry.ops.push(['drawImage', ...args]),
        }),
        toBlob(callback, type, quality) {
          entry.type = type;
          entry.quality = quality;
          const size = bytesFor(w, h, quality);
          callback(size === null ? null : new Blob([new Uint8Array(size)], { type }));
        },
      };
    },
    now: () => NOW,
    randomUUID: () => '11111111-2222-4333-8444-555555555555',
  };
}

const file = (type, size = 5000) => new File([new Uint8Array(size)], 'p', { type });

test('a 4000 × 3000 photo is drawn at 2000 × 1500 on white, as one JPEG at quality 0.88', async () => {
  const tools = imaging(4000, 3000);
  const photo = await compressPhotoFile(file('image/png'), {
    recordingId: 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', offsetMs: 1234.6, paused: true, ...tools,
  });
  assert.equal(tools.log.canvases.length, 1);
  const [canvas] = tools.log.canvases;
  assert.deepEqual([canvas.width, canvas.height, canvas.type, canvas.quality], [2000, 1500, 'image/jpeg', 0.88]);
  assert.deepEqual(canvas.ops, [['fillStyle', '#fff'], ['fillRect', 0, 0, 2000, 1500], ['drawImage', 0, 0, 2000, 1500]]);
  assert.equal(photo.blob.size, 1000);
  const { blob, ...rest } = photo;
  assert.ok(blob instanceof Blob);
  assert.deepEqual(rest, {
    photoId: '11111111-2222-4333-8444-555555555555', recordingId: 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee',
    name: '材料照片.jpg', mime: 'image/jpeg', byteLength: 1000, offsetMs: 1235, paused: true, capturedAt: NOW,
  });
  assert.equal(tools.log.closed, 1);
  assert.equal(compressMeetingPhoto, compressPhotoFile);
});

test('too large a JPEG is tried again smaller and at lower quality, five times at most', async () => {
  const tries = imaging(1000, 500, (w, h, quality) => (quality > 0.7 ? 3_000_000 : 2_097_152));
  const photo = await compressPhotoFile(file('image/jpeg'), { recordingId: 'r', offsetMs: -5, ...tries });
  assert.deepEqual(tries.log.canvases.map((c) => [c.width, c.height, c.quality]), [
    [1000, 500, 0.88], [800, 400, 0.82], [640, 320, 0.76], [512, 256, 0.7],
  ]);
  assert.equal(photo.byteLength, 2_097_152);
  assert.equal(photo.offsetMs, 0);
  assert.equal(photo.paused, false);

  const never = imaging(3, 1, () => 3_000_000);
  await rejectsWith(compressPhotoFile(file('image/webp'), { recordingId: 'r', ...never }), 'recording_photo_too_large', '照片压缩失败，请重拍');
  assert.deepEqual(never.log.canvases.map((c) => [c.width, c.height]), [[3, 1], [2, 1], [2, 1], [2, 1], [1, 1]]);
  assert.equal(never.log.closed, 1);
  const empty = imaging(10, 10, () => 0);
  await rejectsWith(compressPhotoFile(file('image/webp'), { recordingId: 'r', ...empty }), 'recording_photo_too_large');
  const none = imaging(10, 10, () => null);
  await rejectsWith(compressPhotoFile(file('image/webp'), { recordingId: 'r', ...none }), 'recording_photo_too_large');
});

test('refused photos: type, size, pixels', async () => {
  const invalid = '请选择小于 24 MB 的 JPEG、PNG 或 WebP 照片';
  for (const input of [file('image/gif'), file('image/heic'), file('image/jpeg', 0), file('image/jpeg', 25_165_825)]) {
    await rejectsWith(compressPhotoFile(input, { recordingId: 'r', ...imaging(10, 10) }), 'recording_photo_invalid', invalid);
  }
  await compressPhotoFile(file('image/jpeg', 25_165_824), { recordingId: 'r', ...imaging(10, 10) });
  const pixels = '照片尺寸过大，请降低相机分辨率';
  for (const [w, h] of [[10_000, 9_000], [0, 10], [10, 0]]) {
    const tools = imaging(w, h);
    await rejectsWith(compressPhotoFile(file('image/jpeg'), { recordingId: 'r', ...tools }), 'recording_photo_invalid', pixels);
    assert.equal(tools.log.canvases.length, 0);
    assert.equal(tools.log.closed, 1);
  }
  await compressPhotoFile(file('image/jpeg'), { recordingId: 'r', ...imaging(10_000, 8_000) });
  const broken = { ...imaging(10, 10), decode: async () => { throw new Error('undecodable'); } };
  await rejectsWith(compressPhotoFile(file('image/png'), { recordingId: 'r', ...broken }), 'recording_photo_invalid', invalid);
});

// ---- shortcut handler

const REQUEST_ID = '0aaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee';
const RECORDING_ID = '1aaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee';
const request = (fields = {}) => ({
  requestId: REQUEST_ID, recordingId: RECORDING_ID, action: 'start', createdAt: NOW - 1000, ...fields,
});

function handlerWith({ busy = [], current = null, known = null, startAnswer, stopAnswer } = {}) {
  const calls = [];
  const busyAnswers = [...busy];
  const handler = RecordingShortcutHandler({
    isBusy: () => busyAnswers.shift() ?? false,
    current: async () => current,
    lookup: async (id) => {
      calls.push(['lookup', id]);
      return known;
    },
    start: async (...args) => {
      calls.push(['start', ...args]);
      return startAnswer;
    },
    stop: async (...args) => {
      calls.push(['stop', ...args]);
      return stopAnswer;
    },
    complete: async (record) => calls.push(['complete', record.recordingId]),
    open: () => calls.push(['open']),
    now: () => NOW,
  });
  return { handler, calls };
}

test('shortcut handler: invalid requests are used up without any call', async () => {
  const invalid = [
    null, [], 'x',
    { ...request(), extra: 1 },
    { requestId: REQUEST_ID, recordingId: RECORDING_ID, action: 'start' },
    request({ requestId: REQUEST_ID.toUpperCase() }),
    request({ recordingId: 'not-an-id' }),
    request({ action: 'pause' }),
    request({ createdAt: 0 }),
    request({ createdAt: 1.5 }),
    request({ createdAt: NOW + 5001 }),
    request({ createdAt: NOW - 30_001 }),
  ];
  for (const value of invalid) {
    const { handler, calls } = handlerWith();
    assert.equal(await handler.handle(value), true, JSON.stringify(value));
    assert.deepEqual(calls, []);
  }
  const { handler } = handlerWith({ startAnswer: true });
  assert.equal(await handler.handle(request({ createdAt: NOW + 5000 })), true);
});

test('shortcut handler: what each request does', async () => {
  const active = (status, recordingId = RECORDING_ID) => ({ recordingId, status });
  const cases = [
    ['busy at first', { busy: [true] }, request(), false, []],
    ['busy after current', { busy: [false, true] }, request(), false, []],
    ['busy after lookup', { busy: [false, false, true] }, request(), false, [['lookup', RECORDING_ID]]],
    ['another recording runs', { current: active('recording', REQUEST_ID) }, request({ action: 'stop' }), true, []],
    ['its own recording still starting', { current: active('starting') }, request({ action: 'stop' }), false, []],
    ['its own recording stopping', { current: active('stopping') }, request(), false, []],
    ['start while it records', { current: active('paused') }, request(), true, []],
    ['stop while it records', { current: active('recording'), stopAnswer: undefined }, request({ action: 'stop' }), true,
      [['open'], ['stop', RECORDING_ID]]],
    ['stop refused', { current: active('recording'), stopAnswer: false }, request({ action: 'stop' }), false,
      [['open'], ['stop', RECORDING_ID]]],
    ['a completed one is handed on', { known: { recordingId: RECORDING_ID, status: 'completed' } }, request({ action: 'stop' }), true,
      [['lookup', RECORDING_ID], ['open'], ['complete', RECORDING_ID]]],
    ['a cancelled one is dropped', { known: 'cancelled' }, request(), true, [['lookup', RECORDING_ID]]],
    ['stop of an unknown one', {}, request({ action: 'stop' }), true, [['lookup', RECORDING_ID]]],
    ['start of a new one', { startAnswer: true }, request(), true, [['lookup', RECORDING_ID], ['open'], ['start', RECORDING_ID, REQUEST_ID]]],
    ['start refused', { startAnswer: false }, request(), false, [['lookup', RECORDING_ID], ['open'], ['start', RECORDING_ID, REQUEST_ID]]],
  ];
  for (const [name, setup, value, answer, expectedCalls] of cases) {
    const { handler, calls } = handlerWith(setup);
    assert.equal(await handler.handle(value), answer, name);
    assert.deepEqual(calls, expectedCalls, name);
  }
});

test('shortcut handler: one request at a time', async () => {
  let release = null;
  const handler = RecordingShortcutHandler({
    isBusy: () => false,
    current: () => (release ? null : new Promise((resolve) => { release = () => resolve(null); })),
    lookup: async () => null,
    start: async () => true,
    open: () => {},
    now: () => NOW,
  });
  const first = handler.handle(request());
  assert.equal(await handler.handle(request()), false);
  while (!release) await new Promise((resolve) => setImmediate(resolve));
  release();
  assert.equal(await first, true);
  assert.equal(await handler.handle(request({ action: 'stop' })), true);
});

// ---- shortcut bridge

function bridgeWith({ peeks, handleAnswer = true, supported = true, canHandle = () => true, peekHangs = false }) {
  const calls = [];
  const handled = [];
  const timers = [];
  const intervals = [];
  const bridge = RecordingShortcutBridge({
    supported,
    call: async (command, body) => {
      calls.push(body === undefined ? [command] : [command, body]);
      if (command === 'native_recording_shortcut_peek') {
        if (peekHangs) return new Promise(() => {});
        return peeks.shift() ?? null;
      }
      return null;
    },
    handle: async (value) => {
      handled.push(value);
      return typeof handleAnswer === 'function' ? handleAnswer(value) : handleAnswer;
    },
    canHandle,
    now: () => NOW,
    setInterval: (fn, ms) => intervals.push({ fn, ms }),
    clearInterval: (handle) => intervals.splice(intervals.findIndex((entry, i) => i + 1 === handle), 1),
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    clearTimeout: () => {},
  });
  return { bridge, calls, handled, timers, intervals };
}

const acks = (calls) => calls.filter(([command]) => command === 'native_recording_shortcut_ack').map(([, body]) => body.requestId);

test('shortcut bridge: stale and future requests are acknowledged and ignored; a used one is acknowledged', async () => {
  const old = request({ createdAt: NOW - 31_000 });
  const future = { ...request({ createdAt: NOW + 6000 }), requestId: crypto.randomUUID() };
  const fine = { ...request(), requestId: crypto.randomUUID(), extra: 'ignored' };
  const { bridge, calls, handled } = bridgeWith({ peeks: [old, future, fine, { requestId: 'bad' }] });
  for (let i = 0; i < 4; i += 1) await bridge.tick();
  assert.deepEqual(acks(calls), [old.requestId, future.requestId, fine.requestId]);
  assert.deepEqual(handled, [{ requestId: fine.requestId, action: 'start', recordingId: RECORDING_ID, createdAt: fine.createdAt }]);
});

test('shortcut bridge: a request whose recording is starting stays unacknowledged until a later tick uses it', async () => {
  let starting = true;
  const value = request();
  const { bridge, calls, handled } = bridgeWith({ peeks: [value, value, value], handleAnswer: () => !starting });
  await bridge.tick();
  assert.deepEqual(acks(calls), []);
  starting = false;
  await bridge.tick();
  assert.deepEqual(acks(calls), [REQUEST_ID]);
  // Seen again (say the acknowledgement was lost): only acknowledged.
  await bridge.tick();
  assert.deepEqual(acks(calls), [REQUEST_ID, REQUEST_ID]);
  assert.equal(handled.length, 2);
});

test('shortcut bridge: unsupported or unable to handle, nothing is asked; start ticks every 500 ms; stop ends it', async () => {
  const off = bridgeWith({ peeks: [request()], supported: false });
  await off.bridge.tick();
  off.bridge.start();
  assert.deepEqual(off.calls, []);
  const blocked = bridgeWith({ peeks: [request()], canHandle: () => false });
  await blocked.bridge.tick();
  assert.deepEqual(blocked.calls, []);

  const running = bridgeWith({ peeks: [] });
  running.bridge.start();
  running.bridge.start();
  assert.equal(running.intervals.length, 1);
  assert.equal(running.intervals[0].ms, 500);
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(running.calls, [['native_recording_shortcut_peek']]);
  running.bridge.stop();
  assert.equal(running.intervals.length, 0);
  await running.bridge.tick();
  assert.equal(running.calls.length, 1);
});

test('shortcut bridge: a peek that never answers loses to the 5 s timer and the next tick runs', async () => {
  const { bridge, calls, timers } = bridgeWith({ peeks: [], peekHangs: true });
  const first = bridge.tick();
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(timers.length, 1);
  assert.equal(timers[0].ms, 5000);
  await bridge.tick();
  assert.equal(calls.length, 1, 'no second tick while one runs');
  timers[0].fn();
  await first;
  const second = bridge.tick();
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(calls.length, 2);
  timers[1].fn();
  await second;
});
