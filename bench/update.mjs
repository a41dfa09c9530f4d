// The self-update's two heavy steps, each beside a plain tool doing the bare
// transfer on the same machine in the same run:
// - a 256 MiB archive downloaded over TLS from the fake server, signature
//   checked and stored (native_app_update "download", run by orvane-cmd from
//   a test bundle) beside `curl` fetching the same URL into a file;
// - a backup of a 200 MiB bundle (snapshot, verified copy, second snapshot,
//   flushed files) beside `cp -a` of the same bundle.
// Each figure is the median of RUNS runs.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeServer } from '../tests/fake-server/server.mjs';
import { publishRelease } from '../tests/fake-server/updates.mjs';
import { makeBundle, update } from '../tests/update/lib/bundle.mjs';

const RUNS = Number(process.argv[2] || 3);
const BUILD = resolve(fileURLToPath(new URL('../build', import.meta.url)));
const ARCHIVE_BYTES = 256 * 1024 * 1024;
const BUNDLE_BYTES = 200 * 1024 * 1024;
const BUNDLE_FILES = 50;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function timed(file, args) {
  return new Promise((resolveRun, reject) => {
    const start = performance.now();
    const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolveRun({ ms: performance.now() - start, out }) : reject(new Error(`${file} ended ${code}`))));
  });
}

const root = mkdtempSync(join(tmpdir(), 'orvane-bench-update-'));
try {
  // Download and verify over TLS.
  const server = await startFakeServer({ tls: true });
  const archive = randomBytes(ARCHIVE_BYTES);
  const release = publishRelease(server, { version: '0.9.15', archive });
  const url = release.platforms['linux-x86_64'].url;
  const env = { ORVANE_TEST_UPDATE_HOST: `127.0.0.1:${server.port}`, ORVANE_TEST_TRUST_CERT: server.certPath };
  const ours = [];
  const curl = [];
  for (let run = 0; run < RUNS; run += 1) {
    const dir = join(root, `download-${run}`);
    const bundle = { app: makeBundle(dir), dirs: { data: join(dir, 'data'), config: join(dir, 'config'), cache: join(dir, 'cache') } };
    for (const d of Object.values(bundle.dirs)) mkdirSync(d);
    bundle.binary = join(bundle.app, 'Contents', 'MacOS', 'orvane-cmd');
    const start = performance.now();
    const answer = await update(bundle, { action: 'download', version: '0.9.15' }, { env });
    ours.push(performance.now() - start);
    if (!answer.ok || answer.value.bytes !== ARCHIVE_BYTES) throw new Error(`download: ${answer.error}`);
    curl.push((await timed('curl', ['-sS', '--fail', '--cacert', server.certPath, '-o', join(dir, 'curl.bin'), url])).ms);
    rmSync(dir, { recursive: true, force: true });
  }
  await server.close();
  const [o, c] = [median(ours), median(curl)];
  console.log(`256 MiB download + verify over TLS: ${o.toFixed(0)} ms, curl ${c.toFixed(0)} ms, ratio ${(o / c).toPrecision(3)}`);

  // Bundle backup.
  execFileSync('cmake', ['--build', BUILD, '--target', 'orvane-bench-update-backup'], { stdio: 'ignore' });
  const source = join(root, 'apps');
  const app = makeBundle(source);
  for (let i = 0; i < BUNDLE_FILES; i += 1) {
    writeFileSync(join(app, 'Contents', 'Resources', `part-${i}.bin`), randomBytes(BUNDLE_BYTES / BUNDLE_FILES));
  }
  const backups = [];
  const copies = [];
  for (let run = 0; run < RUNS; run += 1) {
    const copy = join(root, `cp-${run}`);
    copies.push((await timed('cp', ['-a', app, copy])).ms);
    rmSync(copy, { recursive: true, force: true });
    const cache = join(root, `cache-${run}`);
    const result = await timed(join(BUILD, 'orvane-bench-update-backup'), [app, cache]);
    backups.push(Number(result.out.trim()));
    rmSync(cache, { recursive: true, force: true });
  }
  const [b, p] = [median(backups), median(copies)];
  console.log(`200 MiB bundle backup: ${b.toFixed(0)} ms, cp -a ${p.toFixed(0)} ms, ratio ${(b / p).toPrecision(3)}`);
} finally {
  rmSync(root, { recursive: true, force: true });
}
