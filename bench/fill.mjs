// The first fill of the Markdown notes folder in the release app, as a user
// starts it on a large library (default 10,000 notes of 2 KB, each with its
// server revision and nothing pending, as a first sync leaves them): from
// the start until every note has its file, beside the floor the engine
// benchmark measures (the same number of crash-safe native writes issued
// back to back through the command host) in this run. Then the resident
// memory of the app (all its processes) once the fill has settled, beside
// the same app started afresh on the same notes and folder, settled too.
//
// Usage: node bench/fill.mjs [--notes N] [--app PATH]
import { spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { appFolders, cmd, CLIENT_DB } from '../tests/e2e/lib/accept.mjs';
import { appEnv, freshHome, repoRoot } from '../tests/e2e/lib/app.mjs';
import { seedSyncedNotes } from './lib/library.mjs';
import { floorWrites } from './lib/markdown-floor.mjs';
import { cpuBetween, cpuReading, processKind, processTree } from './lib/proc.mjs';

const GOALS = Object.freeze({ fillRatio: 1.5, memoryRatio: 1.2 });
// Settled: what the fill or the start left behind is done; the app's
// processes together use less than this share of a core over a few seconds
// (its idle timers stay well under it).
const SETTLED_SHARE = 0.25;
const SETTLE_WINDOW_MS = 5000;

function parseOptions(argv) {
  const options = { notes: 10000, app: process.env.ORVANE_RELEASE_APP || join(repoRoot, 'build/orvane') };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--notes') options.notes = Number(argv[++i]);
    else if (arg === '--app') options.app = resolve(argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
  }
  if (!Number.isInteger(options.notes) || options.notes < 1) throw new Error('bad --notes');
  return options;
}

const options = parseOptions(process.argv.slice(2));
const nap = (ms) => new Promise((done) => { setTimeout(done, ms); });
const markdownFiles = (folder) => (existsSync(folder) ? readdirSync(folder).filter((name) => name.endsWith('.md')).length : 0);

function start(dirs) {
  const env = appEnv(dirs);
  const child = spawn(options.app, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let output = '';
  child.stderr.on('data', (chunk) => { output += chunk; });
  const ended = new Promise((done) => { child.on('close', done); });
  return {
    child,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await ended;
      }
    },
  };
}

// Waits until the app's processes have been quiet for a window; answers
// their resident memory then.
async function settledRss(app) {
  const end = Date.now() + 20 * 60 * 1000;
  for (;;) {
    if (app.child.exitCode !== null) throw new Error(`the app ended: ${app.output()}`);
    if (Date.now() > end) throw new Error('the app never settled');
    const before = cpuReading(app.child.pid);
    await nap(SETTLE_WINDOW_MS);
    const used = cpuBetween(before, cpuReading(app.child.pid));
    if (used.total < SETTLED_SHARE * (SETTLE_WINDOW_MS / 1000)) {
      const rss = { total: 0, web: 0, network: 0, other: 0 };
      for (const { comm, rss: bytes } of processTree(app.child.pid)) {
        rss.total += bytes;
        rss[processKind(comm)] += bytes;
      }
      return rss;
    }
  }
}

const mb = (bytes) => `${(bytes / 1024 / 1024).toFixed(0)} MB`;
const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;

if (!existsSync(options.app)) throw new Error(`no app at ${options.app} (build it, or give --app PATH / ORVANE_RELEASE_APP)`);
const floorMs = await floorWrites(options.notes);

const dirs = freshHome();
try {
  cmd(dirs, 'plugin:sql|load', { db: CLIENT_DB });
  seedSyncedNotes(join(appFolders(dirs).config, 'orvane-client.db'), options.notes);
  const folder = join(dirs.home, 'Documents', 'Orvane');

  const first = start(dirs);
  const started = performance.now();
  while (markdownFiles(folder) < options.notes) {
    if (first.child.exitCode !== null) throw new Error(`the app ended before the folder was full: ${first.output()}`);
    await nap(200);
  }
  const fillMs = performance.now() - started;
  const filledRss = await settledRss(first);
  await first.stop();

  const again = start(dirs);
  const freshRss = await settledRss(again);
  await again.stop();

  console.log(`first fill of the folder with ${options.notes} files in the release app: ${seconds(fillMs)} (start-up included), `
    + `back-to-back native writes ${seconds(floorMs)}, ratio ${(fillMs / floorMs).toFixed(2)} (goal <= ${GOALS.fillRatio})`);
  const split = (rss) => `web ${mb(rss.web)}, network ${mb(rss.network)}, app ${mb(rss.other)}`;
  console.log(`resident memory once settled: after the first fill ${mb(filledRss.total)}, started afresh on the same notes and folder `
    + `${mb(freshRss.total)}, ratio ${(filledRss.total / freshRss.total).toFixed(2)} (goal <= ${GOALS.memoryRatio})`);
  console.log(`  after the fill: ${split(filledRss)}; afresh: ${split(freshRss)}`);
} finally {
  dirs.remove();
}
