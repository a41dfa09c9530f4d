// The controller's desktop path over the real native recording commands: an
// orvane-cmd host whose recorder records a test tone instead of a
// microphone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { cmdShellAvailable } from '../lib/cmd-shell.mjs';
import { startProfile } from '../transfers/desktop-profile.mjs';
import { RecordingController } from '../../../web/recording/recording-controller.js';
import { mediaFileSource } from '../../../web/transfers/transfer-store.js';
import { recordingDedupToken } from '../../../web/recording/recording-bundle.js';

const SKIP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';
const CANONICAL = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function waitFor(check, what) {
  for (let i = 0; i < 600; i += 1) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`still waiting for ${what}`);
}

test('desktop path: start, pause, resume and stop a tone recording through the native commands', { skip: SKIP }, async (t) => {
  const profile = await startProfile({ env: { ORVANE_TEST_AUDIO_SOURCE: 'tone' } });
  t.after(() => profile.stop());
  const controller = RecordingController({ native: true, callNative: profile.call });
  const seen = [];
  controller.subscribe((record) => seen.push(record?.status));

  const before = Date.now();
  const started = await controller.start();
  const startCall = profile.host.calls.find((call) => call.cmd === 'native_recording_start');
  assert.deepEqual(Object.keys(startCall.args.request), ['recordingId']);
  assert.match(startCall.args.request.recordingId, CANONICAL);
  const id = started.recordingId;
  assert.equal(id, startCall.args.request.recordingId);
  assert.equal(started.status, 'recording');
  assert.equal(typeof started.startedAt, 'number');
  assert.ok(started.startedAt >= before - 1000 && started.startedAt <= Date.now() + 1000);
  assert.equal(started.endedAt, null);
  assert.deepEqual(seen, ['starting', 'recording']);

  await waitFor(async () => (await controller.status())?.durationMs >= 1200, 'a second of tone');
  assert.equal((await controller.pause()).status, 'paused');
  assert.equal((await controller.resume()).status, 'recording');
  await waitFor(async () => (await controller.status())?.durationMs >= 2400, 'more tone');
  // A second start while one runs is the recorder's refusal.
  await assert.rejects(controller.start(), (error) => error.name === 'TransferError');

  const stopped = await controller.stop();
  assert.equal(stopped.recordingId, id);
  assert.equal(stopped.status, 'completed');
  assert.equal(stopped.mime, 'audio/mp4');
  assert.ok(stopped.byteLength > 0);
  assert.equal(typeof stopped.endedAt, 'number');
  assert.ok(stopped.endedAt >= stopped.startedAt);
  assert.equal(await controller.status(), null);

  const listed = (await controller.list()).find((record) => record.recordingId === id);
  assert.equal(listed.status, 'completed');
  assert.equal(listed.startedAt, stopped.startedAt);
  assert.equal(listed.endedAt, stopped.endedAt);

  // The audio reads back through the native file reads as an MPEG-4 file,
  // and the token is made over it.
  const source = mediaFileSource({ handle: id, name: listed.name, mime: listed.mime, byteLength: listed.byteLength }, profile.call);
  const head = await source.read(0, Math.min(12, listed.byteLength));
  assert.equal(Buffer.from(head.subarray(4, 8)).toString('ascii'), 'ftyp');
  const onDisk = readFileSync(join(profile.mediaDir, `${id}.bin`));
  assert.equal(onDisk.length, listed.byteLength);
  const vaultKey = `ovk1.${Buffer.alloc(32, 1).toString('base64url')}`;
  const token = await recordingDedupToken({ source, vaultKey });
  const again = await recordingDedupToken({
    source: { byteLength: onDisk.length, read: async (s, e) => onDisk.subarray(s, e) }, vaultKey,
  });
  assert.equal(token, again);
});

test('desktop path: cancel of a recording leaves its tombstone; a cancelled id cannot start again', { skip: SKIP }, async (t) => {
  const profile = await startProfile({ env: { ORVANE_TEST_AUDIO_SOURCE: 'tone' } });
  t.after(() => profile.stop());
  const controller = RecordingController({ native: true, callNative: profile.call });
  const id = crypto.randomUUID();
  await controller.start({ recordingId: id });
  const cancelled = await controller.cancel();
  assert.equal(cancelled.recordingId, id);
  assert.equal(cancelled.status, 'cancelled');
  assert.equal(await controller.status(), null);
  await assert.rejects(controller.start({ recordingId: id }), (error) => error.code === 'recording_cancelled');
  await assert.rejects(controller.start({ recordingId: id.toUpperCase() }), (error) => error.name === 'TransferError');
  assert.equal((await controller.status()), null);
});
