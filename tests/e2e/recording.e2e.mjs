// Acceptance of the recorder in the real app: a PulseAudio server of the
// test's own with a null output and a microphone remapped from its monitor,
// a tone played into it; the page starts a recording with 开始录音, watches
// the dock, adds a photo through the scripted native dialog and stops. The
// fake server then holds the recording as a bundle that parses: OVR1, its
// manifest, the AAC audio in an MPEG-4 file and the JPEG photo.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  closeSync, mkdirSync, openSync, readFileSync, writeFileSync, writeSync,
} from 'node:fs';
import { join } from 'node:path';
import { passedAll, runScenario, startDriver } from './lib/accept.mjs';
import { buildDir, freshHome, repoRoot, runPageTest } from './lib/app.mjs';
import { decryptChunk, openMetadata } from '../../web/transfers/protocol.js';
import { pngBytes } from '../web/lib/fixtures.mjs';

const have = (program) => {
  try {
    execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
const SKIP = ['pulseaudio', 'pactl', 'pacat'].every(have) ? false : 'pulseaudio or pulseaudio-utils missing';

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

// A small RGB PNG that the recorder converts to JPEG.
// A PulseAudio server on its own socket: a null output "out", a microphone
// "mic" made from its monitor (the default source), and a tone played to it.
// Off the session bus: a second server on one bus cannot take its name there
// and exits, and the tests that start one may run side by side.
function soundServerEnv(dir) {
  const env = { ...process.env, XDG_RUNTIME_DIR: join(dir, 'runtime'), HOME: dir };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  return env;
}

async function startSound(dir) {
  mkdirSync(join(dir, 'runtime'), { recursive: true });
  const socket = join(dir, 'native');
  const address = `unix:${socket}`;
  const server = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
    '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`, '-L', 'module-null-sink sink_name=out'], {
    env: soundServerEnv(dir), stdio: 'ignore',
  });
  const pactl = (...args) => execFileSync('pactl', args, { env: { ...process.env, PULSE_SERVER: address }, stdio: 'ignore' });
  for (let i = 0; ; i += 1) {
    try {
      pactl('info');
      break;
    } catch (error) {
      if (i > 300) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  pactl('load-module', 'module-remap-source', 'source_name=mic', 'master=out.monitor');
  pactl('set-default-source', 'mic');
  const samples = Buffer.alloc(16000 * 2 * 120);
  for (let i = 0; i < samples.length / 2; i += 1) samples.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 440 * i) / 16000)), i * 2);
  const tone = join(dir, 'tone.raw');
  writeFileSync(tone, samples);
  const player = spawn('pacat', ['--raw', '--format=s16le', '--rate=16000', '--channels=1', '--device=out', tone], {
    env: { ...process.env, PULSE_SERVER: address }, stdio: 'ignore',
  });
  return {
    address,
    stop() {
      player.kill('SIGKILL');
      server.kill('SIGKILL');
    },
  };
}

test('a recording with a photo is uploaded as a bundle and shows its processing state', { skip: SKIP }, async () => {
  await runScenario(driver, ['A'], async ({ server, vaultId, vaultKey, instances: [a] }) => {
    const sound = await startSound(join(a.dirs.home, 'pulse'));
    try {
      const photo = join(a.dirs.home, 'whiteboard.png');
      writeFileSync(photo, pngBytes(320, 240));
      const run = await a.run('accept-recording.page.js', {}, {
        env: { ORVANE_TEST_DIALOG: photo, PULSE_SERVER: sound.address, ORVANE_TEST_AUDIO_SOURCE: '' },
      });
      passedAll(assert, run, 3);
      const id = run.stdout.match(/^recordingId (\S+)$/m)?.[1];
      assert.ok(id, run.stdout);
      const stored = server.transfers.item(vaultId, id);
      assert.equal(stored.item.kind, 'recording');
      assert.equal(stored.item.status, 'ready');
      assert.equal(stored.item.processingStatus, 'pending');
      assert.match(stored.descriptor?.dedupToken ?? stored.item.dedupToken ?? '', /^ovrd1\.[A-Za-z0-9_-]{43}$/);

      const metadata = await openMetadata(stored.item, stored.item.encryptedMetadata, vaultKey);
      assert.equal(metadata.mime, 'application/vnd.orvane.recording-bundle');
      const parts = [];
      for (let index = 0; index < stored.item.chunkCount; index += 1) {
        parts.push(Buffer.from(await decryptChunk(stored.item, index, server.transfers.readChunk(vaultId, id, index), vaultKey)));
      }
      const bundle = Buffer.concat(parts);
      assert.equal(bundle.subarray(0, 4).toString('ascii'), 'OVR1');
      const length = bundle.readUInt32BE(4);
      const manifest = JSON.parse(bundle.subarray(8, 8 + length).toString('utf8'));
      assert.equal(manifest.version, 1);
      assert.equal(manifest.audio.mime, 'audio/mp4');
      assert.ok(manifest.audio.durationMs >= 2000, JSON.stringify(manifest.audio));
      assert.equal(manifest.photos.length, 1);
      assert.equal(manifest.photos[0].mime, 'image/jpeg');
      assert.equal(manifest.photos[0].paused, false);
      const audio = bundle.subarray(8 + length, 8 + length + manifest.audio.byteLength);
      assert.equal(audio.subarray(4, 8).toString('ascii'), 'ftyp');
      assert.ok(audio.includes(Buffer.from('mp4a')), 'AAC audio in the MPEG-4 file');
      const jpeg = bundle.subarray(8 + length + manifest.audio.byteLength);
      assert.equal(jpeg.length, manifest.photos[0].byteLength);
      assert.deepEqual([...jpeg.subarray(0, 3)], [0xff, 0xd8, 0xff]);
      assert.deepEqual([...jpeg.subarray(-2)], [0xff, 0xd9]);
    } finally {
      sound.stop();
    }
  });
});

test('on a full disk the app starts: the notes open and the recording view says what the recorder could not do', async (t) => {
  const dirs = freshHome();
  const media = join(dirs.data, 'app.orvane.desktop', 'native-media');
  mkdirSync(media, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=1m,mode=0700', 'tmpfs', media], { stdio: 'ignore' });
  } catch {
    dirs.remove();
    t.skip('mounting a small file system needs root');
    return;
  }
  try {
    // A recording that a full disk ended: its manifest still says "recording".
    const id = crypto.randomUUID();
    const name = '录音 2026-01-02T03-04-05.678Z.m4a';
    const manifest = JSON.stringify({
      recordingId: id, handle: id, name, mime: 'audio/mp4', status: 'recording',
      startedAt: '2026-01-02T03:04:05.678Z', endedAt: null, durationMs: 130, byteLength: 0, error: null,
      capturePending: 0, checkpointAt: '2026-01-02T03:04:05.678Z',
    });
    writeFileSync(join(media, `${id}.recording.json`), manifest);
    writeFileSync(join(media, `${id}.bin`), Buffer.alloc(3000, 7));
    writeFileSync(join(media, `${id}.json`), JSON.stringify({
      handle: id, name, mime: 'audio/mp4', byteLength: 0, owned: true, complete: false,
    }));
    const filler = openSync(join(media, 'filler'), 'wx');
    try {
      for (;;) writeSync(filler, Buffer.alloc(65_536, 1));
    } catch {
      // Full.
    } finally {
      closeSync(filler);
    }
    const result = await runPageTest(join(repoRoot, 'tests/e2e/pages/recording-full-disk.page.js'), {
      dirs, args: ['--snapshot', join(buildDir, 'recording-full-disk.png')],
    });
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(readFileSync(join(media, `${id}.recording.json`), 'utf8'), manifest, 'kept for a later start');
  } finally {
    execFileSync('umount', ['-l', media]);
    dirs.remove();
  }
});
