// Launch-to-ready: from spawning the process until the page reports that it
// is ready and the frame showing it has been drawn, beside the bare shell: the
// same app, the same start (the test harness runs the same check in both)
// with an empty page. Profiles of the app:
// - empty: a fresh installation (its database made by the warm-up start),
//   ready once start-up has listed its notes (none) and shown its status, as
//   with notes: the document having loaded says nothing about the app;
// - N notes (default 10,000 of 2 KB, as a finished first sync leaves them):
//   ready when start-up has listed all N;
// - the same N notes, until every one is in memory: start-up shows the first
//   screen's notes first and reads the rest afterwards, so this one, after
//   the first screen, searches for the note read last and waits until the
//   search finds it (the page is then as loaded as it gets).
// The time stops when the page's result reaches the standard output, not when
// the process has ended: how long the app and its WebKit processes take to
// exit is not start-up (it grows with the memory they hold and would count
// the bigger profiles' teardown as start-up).
// Peak memory is the resident size of the process and the WebKit processes
// it starts, each at its own high-water mark (VmHWM), added up.
//
// Usage: node bench/startup.mjs [RUNS] [--notes N] [--app PATH]   (9 runs; --notes 0 leaves that profile out)
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { median, seedSyncedNotes } from './lib/library.mjs';
import { processTree } from './lib/proc.mjs';

const GOALS = { empty: 1.2, notes: 1.5, notesRss: 1.5 };
const APP_ID = 'app.orvane.desktop';

function parseOptions(argv) {
  const options = { runs: 9, notes: 10000, app: process.env.ORVANE_APP || 'build/orvane-test' };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--notes') options.notes = Number(argv[++i]);
    else if (arg === '--app') options.app = resolve(argv[++i]);
    else if (/^\d+$/.test(arg)) options.runs = Number(arg);
    else throw new Error(`unknown argument ${arg}`);
  }
  if (!(options.runs >= 1) || !Number.isInteger(options.notes) || options.notes < 0) throw new Error('bad RUNS or --notes');
  return options;
}

const options = parseOptions(process.argv.slice(2));
const root = mkdtempSync(join(tmpdir(), 'orvane-bench-'));

// One installation: its own home and XDG folders.
function installation(name) {
  const home = join(root, name);
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    GTK_A11Y: 'none',
    NO_AT_BRIDGE: '1',
  };
  for (const dir of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME]) mkdirSync(dir, { recursive: true });
  return { home, env, database: join(env.XDG_CONFIG_HOME, APP_ID, 'orvane-client.db') };
}

// The check runs as soon as the page can run it and again on every change
// of the document (no polling interval in the figure); once it holds, the
// page waits for the next frame to be drawn. A page that never gets there
// ends the run after two minutes instead of hanging it.
const PAGE_HELPERS = `const whenTrue = (check) => new Promise((resolve, reject) => {
  setTimeout(() => reject(new Error('gave up waiting for the page')), 120000);
  if (check()) { resolve(); return; }
  const observer = new MutationObserver(() => { if (check()) { observer.disconnect(); resolve(); } });
  observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  window.addEventListener('load', () => { if (check()) { observer.disconnect(); resolve(); } });
});
const drawn = () => new Promise((resolve) => { requestAnimationFrame(() => setTimeout(resolve, 0)); });
`;

function pageFile(home, name, ready) {
  const file = join(home, name);
  writeFileSync(file, `${PAGE_HELPERS}test('ready', async () => { await whenTrue(() => ${ready}); await drawn(); });\n`);
  return file;
}

function highWaterMark(pid) {
  try {
    const match = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB$/m);
    return match ? Number(match[1]) * 1024 : 0;
  } catch {
    return 0; // gone meanwhile
  }
}

// Runs the app once: { ms (until the page's result is printed), peakBytes }.
function launch(args, env) {
  return new Promise((resolvePromise, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn(options.app, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    let ms = null;
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (ms === null && /^\d+ passed, \d+ failed$/m.test(output)) ms = Number(process.hrtime.bigint() - start) / 1e6;
    });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const peaks = new Map();
    const sample = () => {
      for (const { pid } of processTree(child.pid)) peaks.set(pid, Math.max(peaks.get(pid) ?? 0, highWaterMark(pid)));
    };
    const sampler = setInterval(sample, 100);
    child.on('error', reject);
    child.on('close', (code) => {
      clearInterval(sampler);
      if (code !== 0 || ms === null) reject(new Error(`${args.join(' ')} exited ${code}: ${output}`));
      else resolvePromise({ ms, peakBytes: [...peaks.values()].reduce((sum, bytes) => sum + bytes, 0) });
    });
  });
}

// The database a finished first sync of `count` notes leaves. The app makes
// the database (and its device id) on a first start; the notes go in after.
async function seedNotes(place, count) {
  await launch(['--run-test', pageFile(place.home, 'first.page.js', STARTED)], place.env);
  seedSyncedNotes(place.database, count);
}

// Start-up has loaded the notes once the status line leaves the page's static text.
const STARTED = "document.getElementById('sync-label').textContent !== '仅保存在本机'";

const mb = (bytes) => `${(bytes / 1024 / 1024).toFixed(0)} MB`;

try {
  const bare = installation('bare');
  const fresh = installation('fresh');
  const listed = (count) => `document.getElementById('note-count').textContent === '${count} 篇' && ${STARTED}`;
  const profiles = [
    { name: 'empty page', args: ['--empty-page', '--run-test', pageFile(bare.home, 'ready.page.js', "document.readyState === 'complete'")], env: bare.env },
    { name: 'app', args: ['--run-test', pageFile(fresh.home, 'ready.page.js', listed(0))], env: fresh.env },
  ];
  if (options.notes > 0) {
    const full = installation('notes');
    await seedNotes(full, options.notes);
    profiles.push({ name: `app with ${options.notes} notes`, args: ['--run-test', pageFile(full.home, 'ready.page.js', listed(options.notes))], env: full.env });
    // The seeded notes are stored newest first, so the oldest is read last;
    // its first line names it, and no other note holds that text.
    const loaded = join(full.home, 'loaded.page.js');
    writeFileSync(loaded, `${PAGE_HELPERS}test('loaded', async () => {
  await whenTrue(() => ${listed(options.notes)});
  const search = document.getElementById('search');
  search.value = 'Note ${options.notes - 1}';
  search.dispatchEvent(new Event('input'));
  await whenTrue(() => document.getElementById('note-count').textContent === '1 篇');
  await drawn();
});\n`);
    profiles.push({ name: `app with ${options.notes} notes loaded`, args: ['--run-test', loaded], env: full.env });
  }

  // Warm the page cache once for each, then alternate so noise hits all.
  for (const profile of profiles) await launch(profile.args, profile.env);
  const results = profiles.map(() => ({ ms: [], peak: [] }));
  for (let i = 0; i < options.runs; i += 1) {
    for (const [index, profile] of profiles.entries()) {
      const { ms, peakBytes } = await launch(profile.args, profile.env);
      results[index].ms.push(ms);
      results[index].peak.push(peakBytes);
    }
  }
  // Each round starts every profile once, one after the other, so a ratio is
  // taken within a round (the empty page's run of the same round) and the
  // median of the rounds' ratios printed: load on the machine that changes
  // between rounds then does not tilt it.
  const ratios = (key, index) => median(results[index][key].map((value, round) => value / results[0][key][round]));
  const [empty, app, notes, loaded] = results.map((r, index) => ({
    ms: median(r.ms), peak: median(r.peak), ratio: ratios('ms', index), peakRatio: ratios('peak', index),
  }));
  console.log(`startup: app ${app.ms.toFixed(1)} ms, empty page ${empty.ms.toFixed(1)} ms (medians of ${options.runs} rounds), `
    + `ratio ${app.ratio.toFixed(2)} (goal <= ${GOALS.empty})`);
  console.log(`peak RSS: empty page ${mb(empty.peak)}, app ${mb(app.peak)} (ratio ${app.peakRatio.toFixed(2)})`);
  if (notes) {
    console.log(`startup with ${options.notes} notes: app ${notes.ms.toFixed(1)} ms until listed, `
      + `ratio to the empty page ${notes.ratio.toFixed(2)} (goal <= ${GOALS.notes})`);
    console.log(`peak RSS with ${options.notes} notes: ${mb(notes.peak)}, ratio to the empty page ${notes.peakRatio.toFixed(2)} `
      + `(goal <= ${GOALS.notesRss})`);
    console.log(`all ${options.notes} notes in memory (a search finds the one read last): ${loaded.ms.toFixed(1)} ms, `
      + `ratio to the empty page ${loaded.ratio.toFixed(2)}; peak RSS ${mb(loaded.peak)}, ratio ${loaded.peakRatio.toFixed(2)}`);
  }
} finally {
  rmSync(root, { recursive: true, force: true });
}
