// The real app left alone with a large library (default 10,000 notes of
// 2 KB), its sync server set (the fake server, in a process of its own): the
// notes start unsent, the app sends them and, with the Markdown folder on,
// writes their files; from then on nobody touches it. After --alone minutes
// (default 10) the CPU time of all its processes is read over --measure
// minutes (default 5), with the folder on and off, beside the bare shell
// (the same app showing an empty page) over the same minutes; and every sync
// request since the app was left alone is listed with the interval the
// scheduler allows at that idle time, and counted when it came sooner.
// The three run side by side, so the machine's load hits them alike.
//
// Usage: node bench/idle.mjs [--notes N] [--alone MIN] [--measure MIN] [--folder on|off|both] [--app PATH]
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import {
  appFolders, cmd, CLIENT_DB, newVaultKey, startDriver, writeMeta,
} from '../tests/e2e/lib/accept.mjs';
import { appEnv, freshHome, repoRoot } from '../tests/e2e/lib/app.mjs';
import { SYNC_TIMING } from '../web/notes/sync/sync-scheduler.js';
import { seedPendingNotes } from './lib/library.mjs';
import { cpuBetween, cpuReading } from './lib/proc.mjs';
import { startSyncServer } from './lib/sync-server.mjs';

const GOAL_CORE_SHARE = 0.01;
// The automatic tick asks once a second; a run that came up to this much
// sooner than its interval still kept to it.
const TICK_SLACK_MS = 1500;

function parseOptions(argv) {
  const options = {
    notes: 10000, alone: 10, measure: 5, folder: 'both', app: process.env.ORVANE_APP || join(repoRoot, 'build/orvane-test'),
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--notes') options.notes = Number(argv[++i]);
    else if (arg === '--alone') options.alone = Number(argv[++i]);
    else if (arg === '--measure') options.measure = Number(argv[++i]);
    else if (arg === '--folder') options.folder = argv[++i];
    else if (arg === '--app') options.app = resolve(argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
  }
  if (!Number.isInteger(options.notes) || options.notes < 1 || !(options.alone >= 0) || !(options.measure > 0)
    || !['on', 'off', 'both'].includes(options.folder)) {
    throw new Error('bad --notes, --alone, --measure or --folder');
  }
  return options;
}

const options = parseOptions(process.argv.slice(2));
const nap = (ms) => new Promise((done) => { setTimeout(done, ms); });

// The scheduler's interval for an idle time (visible page, nothing pending).
function intervalAt(idleMs) {
  if (idleMs < SYNC_TIMING.activeWindow) return SYNC_TIMING.active;
  if (idleMs < SYNC_TIMING.warmWindow) return SYNC_TIMING.warm;
  if (idleMs < SYNC_TIMING.idleWindow) return SYNC_TIMING.idle;
  if (idleMs < SYNC_TIMING.deepIdleWindow) return SYNC_TIMING.deepIdle;
  return SYNC_TIMING.dormant;
}

// A wait that never ends, held from the window so that the engine keeps the
// page's test call open (a promise nothing holds is collected, and the call
// with it); the benchmark ends the app.
const FOREVER = `const forever = () => new Promise((resolve) => { window.benchIdleEnd = resolve; });
`;

// Ready once the notes are sent (status synced, nothing pending) and, with
// the folder on, their files written; then left alone until the end.
function page(count, folderOn, mail) {
  const filled = `document.getElementById('markdown-vault-status').textContent === '本地 MD 已更新 · ${count} 篇'`;
  return `const MAIL = ${JSON.stringify(mail)};
${FOREVER}
const nap = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
const pending = async () => (await window.__ORVANE_SHELL__.invoke('plugin:sql|select',
  { db: 'sqlite:orvane-client.db', query: 'SELECT COUNT(*) AS n FROM outbox', values: [] }))[0].n;
test('idle', async () => {
  const end = Date.now() + 3 * 3600 * 1000;
  for (;;) {
    if (Date.now() > end) throw new Error('gave up waiting for the notes to be sent');
    if (document.getElementById('sync-button').getAttribute('data-state') === 'synced' && await pending() === 0
      ${folderOn ? `&& ${filled}` : ''}) break;
    await nap(1000);
  }
  await fetch(MAIL + '/ready', { method: 'POST', body: JSON.stringify({ value: Date.now() }) });
  await forever();
});
`;
}

async function instance(name, { folderOn, empty, driver }) {
  const dirs = freshHome();
  const server = empty ? null : await startSyncServer();
  cmd(dirs, 'plugin:sql|load', { db: CLIENT_DB });
  if (!empty) {
    if (!folderOn) {
      cmd(dirs, 'native_markdown_config', { request: { action: 'initialize-default' } });
      cmd(dirs, 'native_markdown_config', { request: { action: 'disable' } });
    }
    seedPendingNotes(join(appFolders(dirs).config, 'orvane-client.db'), options.notes);
    writeMeta(dirs, { serverUrl: server.url, serverToken: server.token, vaultKey: newVaultKey() });
  }
  const file = join(dirs.home, 'idle.page.js');
  writeFileSync(file, empty
    ? `${FOREVER}test('idle', async () => {
  await fetch(${JSON.stringify(`${driver.url}/mail/${name}-ready`)}, { method: 'POST', body: '{"value":0}' });
  await forever();
});`
    : page(options.notes, folderOn, `${driver.url}/mail`).replace("MAIL + '/ready'", `MAIL + '/${name}-ready'`));
  const env = appEnv(dirs);
  const child = spawn(options.app, [...(empty ? ['--empty-page'] : []), '--run-test', file], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  return {
    name,
    child,
    server,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((done) => { child.once('close', done); });
        child.kill();
        await ended;
      }
      await server?.stop();
      dirs.remove();
    },
  };
}

const driver = await startDriver();
const configurations = [
  ...(options.folder !== 'off' ? [{ name: 'on', folderOn: true }] : []),
  ...(options.folder !== 'on' ? [{ name: 'off', folderOn: false }] : []),
  { name: 'empty', empty: true },
];
const running = [];
try {
  for (const configuration of configurations) running.push(await instance(configuration.name, { ...configuration, driver }));
  const started = Date.now();
  for (const run of running) {
    while (!driver.mail.has(`${run.name}-ready`)) {
      if (run.child.exitCode !== null) throw new Error(`${run.name} ended before it was ready: ${run.output()}`);
      await nap(1000);
    }
    if (run.server) await run.server.clearLog();
    run.readyAt = Date.now();
    process.stderr.write(`idle: ${run.name} ready after ${((run.readyAt - started) / 1000).toFixed(0)} s\n`);
  }
  // Alone from the moment the last one was ready; the measurement follows.
  await nap(options.alone * 60000);
  const before = running.map((run) => cpuReading(run.child.pid));
  const from = Date.now();
  await nap(options.measure * 60000);
  const seconds = (Date.now() - from) / 1000;
  for (const run of running) if (run.child.exitCode !== null) throw new Error(`${run.name} ended while alone: ${run.output()}`);
  const used = running.map((run, index) => cpuBetween(before[index], cpuReading(run.child.pid)));
  const empty = used[used.length - 1];
  const share = (u) => u.total / seconds;
  const percent = (u) => `${(100 * share(u)).toFixed(2)}%`;
  for (const [index, run] of running.entries()) {
    if (!run.server) continue;
    const u = used[index];
    console.log(`folder ${run.name}, ${options.notes} notes, alone ${options.alone} min, then ${options.measure} min: `
      + `${percent(u)} of a core (goal < ${100 * GOAL_CORE_SHARE}%; web ${u.web.toFixed(2)} s, network ${u.network.toFixed(2)} s, `
      + `rest ${u.rest.toFixed(2)} s); the bare shell ${percent(empty)}, ratio ${(u.total / Math.max(0.01, empty.total)).toFixed(2)}`);
    const syncs = (await run.server.log()).filter((entry) => entry.path === '/api/sync');
    let last = run.readyAt;
    let early = 0;
    const lines = syncs.map((entry, index) => {
      const gap = entry.time - last;
      // Idle since the app was ready (the sending counted as a change); the
      // first one's interval began before then.
      const allowed = intervalAt(last - run.readyAt);
      if (index > 0 && gap + TICK_SLACK_MS < allowed) early += 1;
      last = entry.time;
      return `${((entry.time - run.readyAt) / 1000).toFixed(0)} s (+${(gap / 1000).toFixed(0)} s, allowed ${allowed / 1000} s)`;
    });
    const inWindow = syncs.filter((entry) => entry.time >= from).length;
    console.log(`  sync requests since ready: ${syncs.length}, ${early} sooner than the scheduler's interval; `
      + `${inWindow} in the measured minutes: ${lines.join(', ') || 'none'}`);
  }
} finally {
  for (const run of running) await run.stop();
  await driver.close();
}
