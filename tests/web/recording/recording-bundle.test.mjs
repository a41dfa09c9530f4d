// The recording bundle (byte layout, reads served from its parts, the rules
// of its manifest) and the de-duplication token, whose value is computed
// here a second time with node:crypto from the fixed labels.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, createHmac, hkdfSync } from 'node:crypto';

import {
  packRecordingBundle, recordingBundleName, recordingDedupToken,
  RECORDING_DEDUP_SALT_LABEL, RECORDING_DEDUP_INFO_LABEL, RECORDING_BUNDLE_MIME,
} from '../../../web/recording/recording-bundle.js';
import { fromBase64Url } from '../../../web/lib/base64.js';

const JPEG = [0xff, 0xd8, 0xff, 0xe0];
const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const WEBP = [0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x45, 0x42, 0x50];
const VAULT_A = `ovk1.${Buffer.alloc(32, 7).toString('base64url')}`;
const VAULT_B = `ovk1.${Buffer.alloc(32, 8).toString('base64url')}`;

// A readable source over bytes that records the ranges asked of it.
function source(bytes, fields = {}) {
  const data = Uint8Array.from(bytes);
  const reads = [];
  return {
    name: 'a.m4a',
    mime: 'audio/mp4',
    byteLength: data.length,
    reads,
    async read(start, end) {
      reads.push([start, end]);
      return data.slice(start, end);
    },
    ...fields,
  };
}

function pattern(length, seed = 1) {
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i += 1) out[i] = (i * 31 + seed) & 0xff;
  return out;
}

function photo(signature, fields = {}) {
  const bytes = new Uint8Array(40);
  bytes.set(signature);
  bytes.fill(0x5a, signature.length);
  return source(bytes, {
    name: '材料照片.jpg', mime: 'image/jpeg', id: crypto.randomUUID(), offsetMs: 0, paused: false, ...fields,
  });
}

async function rejectsWith(promise, code) {
  await assert.rejects(promise, (error) => {
    assert.equal(error.name, 'TransferError');
    assert.equal(error.code, code);
    return true;
  });
}

test('the bundle is OVR1, the manifest length, the compact manifest, the audio and the photos in order', async () => {
  const audioBytes = pattern(1000);
  const audio = source(audioBytes, { name: 'dir/会议.m4a', mime: 'audio/mp4', durationMs: 5000 });
  const ids = ['11111111-2222-4333-8444-555555555555', 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee'];
  const first = photo(JPEG, { id: ids[0], offsetMs: 1200, name: 'a.jpg' });
  const second = photo(PNG, { id: ids[1], mime: 'image/png', offsetMs: 5000, paused: true, name: 'b.png' });
  const bundle = await packRecordingBundle({ audio, photos: [first, second] });

  const manifest = '{"version":1,"audio":{"name":"会议.m4a","mime":"audio/mp4","byteLength":1000,"durationMs":5000},'
    + `"photos":[{"name":"a.jpg","mime":"image/jpeg","byteLength":40,"id":"${ids[0]}","offsetMs":1200,"paused":false},`
    + `{"name":"b.png","mime":"image/png","byteLength":40,"id":"${ids[1]}","offsetMs":5000,"paused":true}]}`;
  const manifestBytes = Buffer.from(manifest, 'utf8');
  const expected = Buffer.concat([
    Buffer.from('OVR1', 'ascii'),
    Buffer.from([0, 0, manifestBytes.length >> 8, manifestBytes.length & 0xff]),
    manifestBytes,
    Buffer.from(audioBytes),
    Buffer.from(await first.read(0, 40)),
    Buffer.from(await second.read(0, 40)),
  ]);
  assert.equal(bundle.name, '会议.ovr');
  assert.equal(bundle.mime, RECORDING_BUNDLE_MIME);
  assert.equal(bundle.durationMs, 5000);
  assert.equal(bundle.byteLength, expected.length);
  assert.deepEqual(Buffer.from(await bundle.read(0, bundle.byteLength)), expected);
  // Every part was read for exactly what it holds.
  assert.deepEqual(audio.reads, [[0, 1000]]);

  // Any slicing of the bundle gives the same bytes.
  for (const [start, end] of [[0, 3], [5, 9], [expected.length - 45, expected.length - 35], [expected.length - 1, expected.length]]) {
    assert.deepEqual(Buffer.from(await bundle.read(start, end)), expected.subarray(start, end), `${start}-${end}`);
  }
});

test('a read across the end of the manifest and the start of the audio gives the manifest tail, then the audio head', async () => {
  const audioBytes = pattern(64, 9);
  const audio = source(audioBytes, { durationMs: null });
  const bundle = await packRecordingBundle({ audio });
  const head = Buffer.from(await bundle.read(0, 8));
  const length = head.readUInt32BE(4);
  assert.equal(head.subarray(0, 4).toString('ascii'), 'OVR1');
  const manifest = '{"version":1,"audio":{"name":"a.m4a","mime":"audio/mp4","byteLength":64,"durationMs":null},"photos":[]}';
  assert.equal(length, Buffer.byteLength(manifest));
  audio.reads.length = 0;
  const cross = Buffer.from(await bundle.read(8 + length - 6, 8 + length + 5));
  assert.equal(cross.subarray(0, 6).toString('utf8'), manifest.slice(-6));
  assert.deepEqual([...cross.subarray(6)], [...audioBytes.subarray(0, 5)]);
  assert.deepEqual(audio.reads, [[0, 5]]);
});

test('bundle names: the last extension gives way to .ovr', () => {
  const cases = [
    ['录音 2025-01-02.m4a', '录音 2025-01-02.ovr'],
    ['meeting', 'meeting.ovr'],
    ['a.b.webm', 'a.b.ovr'],
    ['C:\\memos\\周会.m4a', '周会.ovr'],
    ['', '未命名文件.ovr'],
  ];
  for (const [audio, bundle] of cases) assert.equal(recordingBundleName(audio), bundle, audio);
});

test('photos: 20 are packed, a 21st is refused; ids, signatures, offsets and types are checked', async () => {
  const audio = () => source(pattern(100), { durationMs: 60_000 });
  const twenty = Array.from({ length: 20 }, () => photo(JPEG));
  const packed = await packRecordingBundle({ audio: audio(), photos: twenty });
  assert.equal(packed.byteLength > 20 * 40 + 100, true);
  await rejectsWith(packRecordingBundle({ audio: audio(), photos: [...twenty, photo(JPEG)] }), 'recording_photo_limit');
  await rejectsWith(packRecordingBundle({ audio: audio(), photos: 'x' }), 'recording_photo_limit');

  const same = crypto.randomUUID();
  const cases = [
    ['PNG declared JPEG', [photo(PNG, { mime: 'image/jpeg' })], 'invalid_recording_photo'],
    ['JPEG declared WebP', [photo(JPEG, { mime: 'image/webp' })], 'invalid_recording_photo'],
    ['offset beyond the duration', [photo(JPEG, { offsetMs: 60_001 })], 'invalid_recording_bundle'],
    ['offset not whole', [photo(JPEG, { offsetMs: 1.5 })], 'invalid_recording_bundle'],
    ['an id in capitals', [photo(JPEG, { id: crypto.randomUUID().toUpperCase() })], 'invalid_transfer_id'],
    ['a repeated id', [photo(JPEG, { id: same }), photo(JPEG, { id: same })], 'invalid_recording_bundle'],
    ['a GIF', [photo(JPEG, { mime: 'image/gif' })], 'invalid_recording_bundle'],
    ['paused missing', [photo(JPEG, { paused: undefined })], 'invalid_recording_bundle'],
    ['above 2 MiB', [{ ...photo(JPEG), byteLength: 2_097_153 }], 'invalid_recording_bundle'],
  ];
  for (const [name, photos, code] of cases) {
    await rejectsWith(packRecordingBundle({ audio: audio(), photos }), code).catch((error) => {
      throw new Error(`${name}: ${error.message}`);
    });
  }
  // Offsets up to the duration, and any offset when the duration is unknown.
  await packRecordingBundle({ audio: audio(), photos: [photo(JPEG, { offsetMs: 60_000 })] });
  await packRecordingBundle({
    audio: source(pattern(10)), photos: [photo(WEBP, { mime: 'image/webp', offsetMs: 86_400_000 })],
  });
});

test('audio rules: types, lengths, durations; the whole bundle stays below 2 GB', async () => {
  for (const mime of ['audio/mp4', 'audio/webm;codecs=opus', 'AUDIO/OGG; codecs="opus"', 'application/octet-stream']) {
    await packRecordingBundle({ audio: source(pattern(4), { mime }) });
  }
  const broken = [
    { mime: 'video/mp4' }, { mime: 'audio/' }, { mime: 'audio/mp4;codecs=<x>' }, { mime: `audio/${'a'.repeat(200)}` },
    { durationMs: -1 }, { durationMs: 86_400_001 }, { durationMs: 2.5 }, { read: null }, { byteLength: 0 },
  ];
  for (const fields of broken) {
    await rejectsWith(packRecordingBundle({ audio: source(pattern(4), fields) }), 'invalid_recording_bundle');
  }
  await rejectsWith(packRecordingBundle({ audio: null }), 'invalid_recording_bundle');

  // Nearly 2 GB of audio and one photo: only the sizes are looked at.
  const huge = { name: 'big.m4a', mime: 'audio/mp4', byteLength: 1_999_999_950, read: () => assert.fail('not read') };
  await rejectsWith(packRecordingBundle({ audio: huge, photos: [photo(JPEG)] }), 'transfer_size_limit');
});

test('reads are checked: at most 8 MiB, inside the bundle, and each part must answer exactly', async () => {
  const audio = source(pattern(10 * 1024 * 1024));
  const bundle = await packRecordingBundle({ audio });
  for (const [start, end] of [[0, 8_388_609], [-1, 4], [4, 4], [0, bundle.byteLength + 1], [0.5, 3]]) {
    await rejectsWith(bundle.read(start, end), 'invalid_recording_range');
  }
  const tail = await bundle.read(bundle.byteLength - 8_388_608, bundle.byteLength);
  assert.equal(tail.length, 8_388_608);

  const short = source(pattern(100));
  const shortBundle = await packRecordingBundle({ audio: { ...short, read: async (s, e) => (await short.read(s, e)).slice(1) } });
  await rejectsWith(shortBundle.read(0, shortBundle.byteLength), 'recording_source_changed');
});

// The token computed a second time, from the labels as text.
function expectedToken(audioBytes, vaultKey) {
  const keyBytes = Buffer.from(vaultKey.slice(5), 'base64url');
  const key = Buffer.from(hkdfSync('sha256', keyBytes, Buffer.from('orvane-recording-dedup:v1'),
    Buffer.from('orvane-recording-dedup-hmac-key:v1'), 32));
  const leaves = [];
  for (let at = 0; at < audioBytes.length; at += 8_388_608) {
    leaves.push(createHash('sha256').update(audioBytes.subarray(at, at + 8_388_608)).digest('hex'));
  }
  const message = JSON.stringify({ version: 1, byteLength: audioBytes.length, chunkSize: 8388608, leaves });
  return { token: `ovrd1.${createHmac('sha256', key).update(message).digest('base64url')}`, leaves };
}

test('the token labels are fixed, and a known audio gives the known token', async () => {
  assert.equal(RECORDING_DEDUP_SALT_LABEL, 'orvane-recording-dedup:v1');
  assert.equal(RECORDING_DEDUP_INFO_LABEL, 'orvane-recording-dedup-hmac-key:v1');
  const audioBytes = Buffer.from('Orvane recording de-duplication known answer', 'utf8');
  const token = await recordingDedupToken({ source: source(audioBytes), vaultKey: VAULT_A });
  assert.equal(token, expectedToken(audioBytes, VAULT_A).token);
  // The value itself: a change of the labels or of the message shows here.
  assert.equal(token, 'ovrd1.XxibXX69u3jPK9CDcYfUfRelnwciiosJcg_WjFXmnQQ');
  assert.equal(token.length, 49);
  assert.equal(fromBase64Url(token.slice(6)).length, 32);
});

test('8,388,609 bytes give two leaves, the second the hash of one byte; progress after each slice', async () => {
  const audioBytes = Buffer.from(pattern(8_388_609, 3));
  const progress = [];
  const token = await recordingDedupToken({
    source: source(audioBytes), vaultKey: VAULT_A, onProgress: (event) => progress.push(event),
  });
  const { token: expected, leaves } = expectedToken(audioBytes, VAULT_A);
  assert.equal(leaves.length, 2);
  assert.equal(leaves[1], createHash('sha256').update(audioBytes.subarray(8_388_608)).digest('hex'));
  assert.equal(token, expected);
  assert.deepEqual(progress, [
    { phase: 'fingerprinting', loaded: 8_388_608, total: 8_388_609 },
    { phase: 'fingerprinting', loaded: 8_388_609, total: 8_388_609 },
  ]);
});

test('the token follows the audio and the vault only', async () => {
  const audioBytes = pattern(5000, 4);
  const token = (fields, vaultKey = VAULT_A) => recordingDedupToken({ source: source(audioBytes, fields), vaultKey });
  const base = await token({});
  assert.equal(await token({ name: '另一个名字.m4a', mime: 'audio/webm' }), base);
  // The bundle's photos never reach the token: it is made over the audio.
  const audio = source(audioBytes, { durationMs: 1000 });
  await packRecordingBundle({ audio, photos: [photo(JPEG)] });
  assert.equal(await recordingDedupToken({ source: audio, vaultKey: VAULT_A }), base);
  // The legacy prefix names the same key.
  assert.equal(await token({}, `oxk1.${VAULT_A.slice(5)}`), base);
  assert.notEqual(await token({}, VAULT_B), base);
  assert.notEqual(await recordingDedupToken({ source: source(pattern(5000, 5)), vaultKey: VAULT_A }), base);
});

test('token failures: a bad source, a bad vault key, an aborted signal', async () => {
  await rejectsWith(recordingDedupToken({ source: { byteLength: 0, read() {} }, vaultKey: VAULT_A }), 'invalid_recording_bundle');
  await assert.rejects(recordingDedupToken({ source: source(pattern(10)), vaultKey: 'ovk1.short' }),
    (error) => error.name === 'SyncEncryptionError' && error.code === 'invalid_key');
  const controller = new AbortController();
  const reason = new Error('stopped by the user');
  controller.abort(reason);
  const audio = source(pattern(10));
  await assert.rejects(recordingDedupToken({ source: audio, vaultKey: VAULT_A, signal: controller.signal }), reason);
  assert.deepEqual(audio.reads, []);
  // Aborted after the last slice: no token.
  const late = new AbortController();
  await assert.rejects(recordingDedupToken({
    source: source(pattern(10)), vaultKey: VAULT_A, signal: late.signal, onProgress: () => late.abort(reason),
  }), reason);
});
