// What the recording upload costs in reads beyond the reads themselves: the
// de-duplication token and a full read of the recording bundle (audio plus
// photos), each over a 512 MiB recording in the native media folder, read
// through the real native file reads (`native_file_read`, an orvane-cmd host
// over its command line), beside a plain read of the same file through the
// same command. The runs of the three cases take turns, so that the
// machine's load hits each alike; a figure is the median over the rounds.
// The ratio is the plain read's time over the case's (1: no cost at all);
// the bundle's case reads 20 photos of 1.5 MB more, which count against it.
//
// Usage: node bench/recording-read.mjs [MIB [ROUNDS]]   (default 512 3)
import { writeFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { join } from 'node:path';

import { startCmdShell } from '../tests/web/lib/cmd-shell.mjs';
import { matchNativeError, TransferError } from '../web/shell/native-bridge.js';
import { mediaFileSource, readMediaRange } from '../web/transfers/transfer-store.js';
import { packRecordingBundle, recordingDedupToken, RECORDING_SLICE_BYTES } from '../web/recording/recording-bundle.js';

const MIB = 1024 * 1024;
const mib = Number(process.argv[2] || 512);
const rounds = Number(process.argv[3] || 3);
const GOAL = 0.7;

const host = await startCmdShell();
const call = async (command, request) => {
  try {
    return await host.shell.invoke(command, request === undefined ? {} : { request });
  } catch (error) {
    const { code, text } = matchNativeError(error);
    throw new TransferError(text, code, 0);
  }
};

// A finished recording as the recorder leaves it: audio, media record and
// manifest side by side in the media folder.
function putRecording(mediaDir, id, byteLength) {
  const fd = openSync(join(mediaDir, `${id}.bin`), 'w', 0o600);
  const block = Buffer.alloc(4 * MIB);
  for (let i = 0; i < block.length; i += 1) block[i] = (i * 131 + 7) & 0xff;
  for (let at = 0; at < byteLength; at += block.length) {
    writeSync(fd, block, 0, Math.min(block.length, byteLength - at));
  }
  closeSync(fd);
  const name = '录音 bench.m4a';
  writeFileSync(join(mediaDir, `${id}.json`), JSON.stringify({
    handle: id, name, mime: 'audio/mp4', byteLength, owned: true, complete: true,
  }));
  const at = new Date().toISOString();
  writeFileSync(join(mediaDir, `${id}.recording.json`), JSON.stringify({
    recordingId: id, handle: id, name, mime: 'audio/mp4', status: 'completed', startedAt: at, endedAt: at,
    durationMs: 3_600_000, byteLength, error: null, capturePending: 0, checkpointAt: at,
  }));
  return { handle: id, name, mime: 'audio/mp4', byteLength };
}

// Meeting photos as in-memory sources (the station reads them the same way).
function photo(index) {
  const bytes = new Uint8Array(1_500_000).fill(index);
  bytes.set([0xff, 0xd8, 0xff, 0xe0]);
  return {
    name: `材料照片${index}.jpg`, mime: 'image/jpeg', byteLength: bytes.length, id: crypto.randomUUID(),
    offsetMs: index * 60_000, paused: false, read: async (start, end) => bytes.slice(start, end),
  };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length % 2 ? sorted[(sorted.length - 1) / 2] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
};

async function timed(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

try {
  const mediaDir = join(host.dirs.data, 'native-media');
  const record = putRecording(mediaDir, crypto.randomUUID(), mib * MIB);
  const stat = await call('native_file_stat', { handle: record.handle });
  if (stat?.byteLength !== record.byteLength) throw new Error(`the media store sees ${stat?.byteLength} bytes`);
  const vaultKey = `ovk1.${Buffer.alloc(32, 3).toString('base64url')}`;
  const photos = Array.from({ length: 20 }, (_, i) => photo(i + 1));
  const audio = { ...mediaFileSource(record, call), durationMs: 3_600_000 };

  const cases = {
    async plain() {
      for (let at = 0; at < record.byteLength; at += RECORDING_SLICE_BYTES) {
        await readMediaRange(call, record.handle, at, Math.min(RECORDING_SLICE_BYTES, record.byteLength - at));
      }
    },
    async token() {
      await recordingDedupToken({ source: audio, vaultKey });
    },
    async bundle() {
      const bundle = await packRecordingBundle({ audio, photos });
      for (let at = 0; at < bundle.byteLength; at += RECORDING_SLICE_BYTES) {
        await bundle.read(at, Math.min(bundle.byteLength, at + RECORDING_SLICE_BYTES));
      }
    },
  };
  const times = { plain: [], token: [], bundle: [] };
  for (let round = 0; round < rounds; round += 1) {
    for (const [name, fn] of Object.entries(cases)) times[name].push(await timed(fn));
  }
  const plain = median(times.plain);
  const bundleBytes = record.byteLength + photos.reduce((sum, p) => sum + p.byteLength, 0);
  const rate = (bytes, seconds) => `${(bytes / MIB / seconds).toFixed(0)} MiB/s`;
  const line = (what, seconds, bytes) => {
    const ratio = plain / seconds;
    console.log(`recording-read: ${what} ${seconds.toFixed(2)} s (${rate(bytes, seconds)}) | plain native_file_read `
      + `${plain.toFixed(2)} s (${rate(record.byteLength, plain)}) | ratio ${ratio.toFixed(2)} (goal >= ${GOAL})`);
  };
  line(`token of ${mib} MiB`, median(times.token), record.byteLength);
  line(`bundle read of ${mib} MiB + 20 photos`, median(times.bundle), bundleBytes);
  console.log(`recording-read: median of ${rounds} rounds`);
} finally {
  await host.stop();
}
