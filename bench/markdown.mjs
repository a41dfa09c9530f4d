// The Markdown notes folder with N notes (default 10,000 of 2 KB, each with
// its server revision and nothing pending, as a first sync leaves them).
//
// Engine: the page's folder engine (MarkdownVault) over the real client
// store and the real native commands (build/orvane-cmd --stdio, the bridge
// the web tests use):
// - filling the folder: the first pass writes N files, beside the floor, N
//   crash-safe native writes of the same texts issued back to back through
//   the same bridge into a fresh folder; also the time per file of the first
//   and of the last thousand files of the pass;
// - a full pass with nothing changed: the CPU time of the page side (this
//   process: the engine, the store and the bridge's JSON) per pass, and its
//   wall time.
// App: the release app started as a user starts it, on N notes, the folder
// on (measured right after its first fill) and off, the CPU time of all its
// processes over the same idle minute, as a ratio; once with the settings
// open as a first start without a server leaves them (the folder's card in
// view), once with them closed (Escape).
//
// Usage: node bench/markdown.mjs [--notes N] [--idle-seconds S] [--app PATH] [--only engine|app]
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { appFolders, cmd, CLIENT_DB } from '../tests/e2e/lib/accept.mjs';
import { appEnv, freshHome } from '../tests/e2e/lib/app.mjs';
import { installCmdShell } from '../tests/web/lib/cmd-shell.mjs';
import { NOTE_BYTES, seedSyncedNotes } from './lib/library.mjs';
import { floorWrites } from './lib/markdown-floor.mjs';
import { cpuBetween, cpuReading } from './lib/proc.mjs';

const GOALS = Object.freeze({
  fillRatio: 1.5, lastToFirst: 1, passMs: 100, idleRatio: 1.5,
});
const IDLE_PASSES = 20;

function parseOptions(argv) {
  const options = {
    notes: 10000, idleSeconds: 60, app: process.env.ORVANE_RELEASE_APP || 'build/orvane', only: null,
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--notes') options.notes = Number(argv[++i]);
    else if (arg === '--idle-seconds') options.idleSeconds = Number(argv[++i]);
    else if (arg === '--app') options.app = resolve(argv[++i]);
    else if (arg === '--only') options.only = argv[++i];
    else throw new Error(`unknown argument ${arg}`);
  }
  if (!Number.isInteger(options.notes) || options.notes < 1000 || !(options.idleSeconds > 0)
    || ![null, 'engine', 'app'].includes(options.only)) {
    throw new Error('bad --notes (at least 1000), --idle-seconds or --only');
  }
  return options;
}

const options = parseOptions(process.argv.slice(2));
const nap = (ms) => new Promise((done) => { setTimeout(done, ms); });

function seed(database, count) {
  seedSyncedNotes(database, count, NOTE_BYTES);
}

function findDatabase(folder) {
  const name = readdirSync(folder, { recursive: true }).find((entry) => String(entry).endsWith('orvane-client.db'));
  if (!name) throw new Error(`no client database under ${folder}`);
  return join(folder, String(name));
}

const cpuSeconds = () => {
  const used = process.cpuUsage();
  return (used.user + used.system) / 1e6;
};

// --- the engine over the native command host --------------------------------------

async function engineFigures(count) {
  const floorMs = await floorWrites(count);

  const host = await installCmdShell();
  try {
    seed(findDatabase(host.dirs.config), count);
    const store = await import('../web/notes/store/client-store.js');
    const { MarkdownVault } = await import('../web/markdown/vault.js');
    const writes = [];
    let last = null;
    const vault = new MarkdownVault({
      store,
      supported: true,
      invoke: async (command, args) => {
        const answer = await host.shell.invoke(command, args);
        if (command === 'native_markdown_write') writes.push(performance.now());
        return answer;
      },
      // The app's compare-and-swap; nothing here edits meanwhile.
      commit: async (note) => {
        await store.saveQueuedNote(note);
        return true;
      },
      onStatus: (status) => { last = status; },
    });
    const start = performance.now();
    await vault.initialize();
    const fillMs = performance.now() - start;
    if (last?.state !== 'ready' || last.written !== count) throw new Error(`the first pass ended ${JSON.stringify(last)}`);
    const thousand = (from) => (writes[from + 999] - writes[from]) / 999;

    // Passes with nothing changed; the first one after the fill settles the notes.
    await vault.refresh();
    const cpuBefore = cpuSeconds();
    const wallBefore = performance.now();
    for (let pass = 0; pass < IDLE_PASSES; pass += 1) {
      await vault.refresh();
      if (last.state !== 'ready' || last.written + last.imported !== 0) throw new Error(`an idle pass ended ${JSON.stringify(last)}`);
    }
    return {
      floorMs,
      fillMs,
      firstMs: thousand(0),
      lastMs: thousand(writes.length - 1000),
      passCpuMs: ((cpuSeconds() - cpuBefore) * 1000) / IDLE_PASSES,
      passWallMs: (performance.now() - wallBefore) / IDLE_PASSES,
    };
  } finally {
    delete globalThis.__ORVANE_SHELL__;
    await host.stop();
  }
}

// --- the real app, idle ---------------------------------------------------------------

const markdownFiles = (folder) => (existsSync(folder) ? readdirSync(folder).filter((name) => name.endsWith('.md')).length : 0);

// The app's window once it shows: its X id.
function windowOf(pid) {
  return execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' })
    .trim().split('\n').at(-1);
}

// The release app on `count` notes, left idle with the settings open (as a
// first start without a server opens them) or closed; its CPU time over the
// idle seconds. With the folder on, the idle time starts once every note's
// file is there (and what the fill left settles); off, once the window shows.
async function idleCpu(count, folderOn, settingsOpen) {
  const dirs = freshHome();
  let child = null;
  try {
    cmd(dirs, 'plugin:sql|load', { db: CLIENT_DB });
    if (!folderOn) {
      cmd(dirs, 'native_markdown_config', { request: { action: 'initialize-default' } });
      cmd(dirs, 'native_markdown_config', { request: { action: 'disable' } });
    }
    seed(join(appFolders(dirs).config, 'orvane-client.db'), count);
    const env = appEnv(dirs);
    child = spawn(options.app, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let output = '';
    child.stderr.on('data', (chunk) => { output += chunk; });
    const started = performance.now();
    const window = windowOf(child.pid);
    const folder = join(dirs.home, 'Documents', 'Orvane');
    while (folderOn && markdownFiles(folder) < count) {
      if (child.exitCode !== null) throw new Error(`the app ended before it was ready: ${output}`);
      await nap(200);
    }
    const readyMs = performance.now() - started;
    // What start-up (and the fill) left behind settles first.
    await nap(5000);
    if (!settingsOpen) execFileSync('xdotool', ['windowfocus', '--sync', window, 'key', 'Escape']);
    await nap(1000);
    const before = cpuReading(child.pid);
    await nap(options.idleSeconds * 1000);
    const used = cpuBetween(before, cpuReading(child.pid));
    if (child.exitCode !== null) throw new Error(`the app ended while idle: ${output}`);
    return { used, readyMs };
  } finally {
    if (child && child.exitCode === null) {
      const ended = new Promise((done) => { child.on('close', done); });
      child.kill('SIGKILL');
      await ended;
    }
    dirs.remove();
  }
}

const ms = (value) => `${value.toFixed(1)} ms`;

if (options.only !== 'app') {
  const e = await engineFigures(options.notes);
  console.log(`filling the folder with ${options.notes} files: ${ms(e.fillMs)}, back-to-back native writes ${ms(e.floorMs)}, `
    + `ratio ${(e.fillMs / e.floorMs).toFixed(2)} (goal <= ${GOALS.fillRatio})`);
  console.log(`per file: first thousand ${e.firstMs.toFixed(2)} ms, last thousand ${e.lastMs.toFixed(2)} ms, `
    + `ratio ${(e.lastMs / e.firstMs).toFixed(2)} (goal <= ${GOALS.lastToFirst})`);
  console.log(`full pass with nothing changed at ${options.notes} notes: ${ms(e.passCpuMs)} of page work `
    + `(goal < ${GOALS.passMs} ms), ${ms(e.passWallMs)} wall (mean of ${IDLE_PASSES})`);
}
if (options.only !== 'engine') {
  if (!existsSync(options.app)) throw new Error(`no app at ${options.app} (build it, or give --app PATH / ORVANE_RELEASE_APP)`);
  const split = ({ used }) => `web ${used.web.toFixed(2)} s, network ${used.network.toFixed(2)} s, rest ${used.rest.toFixed(2)} s`;
  for (const [settingsOpen, layout] of [[true, 'settings open, as a first start leaves them'], [false, 'settings closed']]) {
    const off = await idleCpu(options.notes, false, settingsOpen);
    const on = await idleCpu(options.notes, true, settingsOpen);
    console.log(`idle CPU of the app with ${options.notes} notes over ${options.idleSeconds} s (${layout}): `
      + `folder on ${on.used.total.toFixed(2)} s, off ${off.used.total.toFixed(2)} s, `
      + `ratio ${(on.used.total / off.used.total).toFixed(2)} (goal <= ${GOALS.idleRatio}); `
      + `folder filled after ${(on.readyMs / 1000).toFixed(0)} s`);
    console.log(`  folder on: ${split(on)}; off: ${split(off)}`);
  }
}
