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
// App: the real app started on N notes twice, the folder on (filled first)
// and off, with no dialog open; the CPU time of all its processes over the
// same idle minute, as a ratio.
//
// Usage: node bench/markdown.mjs [--notes N] [--idle-seconds S] [--app PATH] [--only engine|app]
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import {
  appFolders, cmd, CLIENT_DB, startDriver,
} from '../tests/e2e/lib/accept.mjs';
import { freshHome } from '../tests/e2e/lib/app.mjs';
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
    notes: 10000, idleSeconds: 60, app: process.env.ORVANE_APP || 'build/orvane-test', only: null,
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

// Ready (the notes listed, with the folder on its files written too), then
// idle until the benchmark has taken its reading.
function idlePage(count, folderOn, mail) {
  const listed = `document.getElementById('note-count').textContent === '${count} 篇'`;
  const filled = `document.getElementById('markdown-vault-status').textContent === '本地 MD 已更新 · ${count} 篇'`;
  return `const MAIL = ${JSON.stringify(mail)};
const nap = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
test('idle', async () => {
  const end = Date.now() + 3 * 3600 * 1000;
  while (!(${listed}${folderOn ? ` && ${filled}` : ''})) {
    if (Date.now() > end) throw new Error('gave up waiting for the notes');
    await nap(500);
  }
  // Left as a user leaves it: the settings a start with no server opens are closed.
  const overlay = document.getElementById('settings-overlay');
  if (overlay && !overlay.hidden) document.getElementById('close-settings').click();
  while (overlay && !overlay.hidden) {
    if (Date.now() > end) throw new Error('the settings stayed open');
    await nap(100);
  }
  await fetch(MAIL + '/ready', { method: 'POST', body: JSON.stringify({ value: true }) });
  for (;;) {
    const answer = await (await fetch(MAIL + '/done', { cache: 'no-store' })).json();
    if (Object.prototype.hasOwnProperty.call(answer, 'value')) return;
    await nap(500);
  }
});
`;
}

async function idleCpu(count, folderOn) {
  const dirs = freshHome();
  const driver = await startDriver();
  let child = null;
  try {
    cmd(dirs, 'plugin:sql|load', { db: CLIENT_DB });
    if (!folderOn) {
      cmd(dirs, 'native_markdown_config', { request: { action: 'initialize-default' } });
      cmd(dirs, 'native_markdown_config', { request: { action: 'disable' } });
    }
    seed(join(appFolders(dirs).config, 'orvane-client.db'), count);
    const page = join(dirs.home, 'idle.page.js');
    writeFileSync(page, idlePage(count, folderOn, `${driver.url}/mail`));
    const env = {
      ...process.env,
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.data,
      XDG_CONFIG_HOME: dirs.config,
      XDG_CACHE_HOME: dirs.cache,
      GTK_A11Y: 'none',
      NO_AT_BRIDGE: '1',
    };
    child = spawn(options.app, ['--run-test', page], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const ended = new Promise((done) => { child.on('close', done); });
    const started = performance.now();
    while (!driver.mail.has('ready')) {
      if (child.exitCode !== null) throw new Error(`the app ended before it was ready: ${output}`);
      await nap(200);
    }
    const readyMs = performance.now() - started;
    // What start-up left behind settles first.
    await nap(5000);
    const before = cpuReading(child.pid);
    await nap(options.idleSeconds * 1000);
    const used = cpuBetween(before, cpuReading(child.pid));
    driver.mail.set('done', true);
    const code = await ended;
    if (code !== 0 || !/^1 passed, 0 failed$/m.test(output)) throw new Error(`the app ended ${code}: ${output}`);
    return { used, readyMs };
  } finally {
    if (child && child.exitCode === null) child.kill();
    await driver.close();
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
  if (!existsSync(options.app)) throw new Error(`no app at ${options.app} (build it, or give --app PATH / ORVANE_APP)`);
  const off = await idleCpu(options.notes, false);
  const on = await idleCpu(options.notes, true);
  const split = ({ used }) => `web ${used.web.toFixed(2)} s, network ${used.network.toFixed(2)} s, rest ${used.rest.toFixed(2)} s`;
  console.log(`idle CPU of the app with ${options.notes} notes over ${options.idleSeconds} s: folder on ${on.used.total.toFixed(2)} s, `
    + `off ${off.used.total.toFixed(2)} s, ratio ${(on.used.total / off.used.total).toFixed(2)} (goal <= ${GOALS.idleRatio}); `
    + `ready after ${(on.readyMs / 1000).toFixed(0)} s with the folder filled, ${(off.readyMs / 1000).toFixed(0)} s off`);
  console.log(`  folder on: ${split(on)}; off: ${split(off)}`);
}
