// First sync of N notes through the real clients, beside the raw floor
// measured in the same run.
//
// Desktop: two installations of the real app (A and a fresh B, each with its
// own data, config and cache folders and its own Xvfb display) and the fake
// sync server on 127.0.0.1 in its own process. A makes the notes through the
// page (new-note button, text into the editor, the save queue writes them),
// then its settings are stored, which starts the first sync: A's upload
// lasts until its status says synced with an empty outbox. Then B's settings
// are stored: its download lasts until it says synced holding all N. Then A
// edits notes and presses sync, and B presses sync until it holds the edits.
// Browser: the same road in the browser build in Debian Chromium, two
// profiles, IndexedDB.
//
// --rounds N (desktop): the edit round trip N times (each with its own idle
// sync first); the median round is the figure, all of them are printed, since
// one round on a shared machine says little.
//
// --edits-after S (desktop): the edit rounds start S seconds after B's
// download instead of at once. Right after a first sync each instance's
// Markdown folder engine is still writing a file for every note (about two
// minutes for 10,000 here) and its rounds measure that as well; later the
// engine's periodic full passes run alongside them, as they do in use.
//
// --seeded (desktop): A's notes are written into its database before it
// starts, as its save path leaves them (each note with its pending
// operation, never synced), instead of being typed through the page, which
// takes the best part of an hour for 10,000 notes on a loaded machine; the
// upload, the download and the edits run as before.
//
// Usage: node bench/sync-app.mjs [--notes N] [--edits N] [--bytes B]
//          [--app PATH] [--dist DIR] [--only desktop|browser] [--seeded] [--rounds N] [--edits-after S]
//          [--reference-notes R]
//
// --reference-notes R (desktop): the desktop road is run with R notes first,
// and each edit direction's median round is printed beside it as a ratio
// (with --edits 1: one note changed on another device).
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  appFolders, cmd, CLIENT_DB, newVaultKey, startDisplay, startDriver,
} from '../tests/e2e/lib/accept.mjs';
import { buildDir, freshHome } from '../tests/e2e/lib/app.mjs';
import { measureFloor } from './lib/floor.mjs';
import { seedPendingNotes } from './lib/library.mjs';
import { noteBody } from './lib/note-body.mjs';
import { cpuBetween, cpuReading } from './lib/proc.mjs';
import { startSyncServer } from './lib/sync-server.mjs';

const GOALS = Object.freeze({
  referenceNotes: 10000,
  desktopFirstSyncMs: 27000,
  browserFirstSyncMs: 40000,
  floorRatio: 3,
  editsRoundTripMs: 1000,
  // A change of one note costs about the same in a large library as in a small one.
  libraryRatio: 1.5,
});

function parseOptions(argv) {
  const options = {
    notes: 10000,
    edits: 10,
    rounds: 1,
    editsAfter: 0,
    bytes: 2048,
    app: process.env.ORVANE_APP || join(buildDir, 'orvane-test'),
    dist: join(buildDir, 'dist'),
    only: null,
    seeded: false,
    referenceNotes: null,
  };
  for (let i = 0; i < argv.length; i += 1) {
    const name = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
      i += 1;
      return argv[i];
    };
    if (name === '--notes') options.notes = Number(value());
    else if (name === '--edits') options.edits = Number(value());
    else if (name === '--rounds') options.rounds = Number(value());
    else if (name === '--edits-after') options.editsAfter = Number(value());
    else if (name === '--bytes') options.bytes = Number(value());
    else if (name === '--app') options.app = resolve(value());
    else if (name === '--dist') options.dist = resolve(value());
    else if (name === '--only') options.only = value();
    else if (name === '--seeded') options.seeded = true;
    else if (name === '--reference-notes') options.referenceNotes = Number(value());
    else throw new Error(`unknown argument ${name}`);
  }
  for (const key of ['notes', 'edits', 'rounds', 'bytes']) {
    if (!Number.isInteger(options[key]) || options[key] < 1) throw new Error(`--${key} needs a positive whole number`);
  }
  if (!Number.isInteger(options.editsAfter) || options.editsAfter < 0) throw new Error('--edits-after needs a whole number of seconds');
  if (options.edits > options.notes) throw new Error('--edits cannot exceed --notes');
  if (options.referenceNotes !== null && !(Number.isInteger(options.referenceNotes) && options.referenceNotes >= options.edits)) {
    throw new Error('--reference-notes needs a whole number of at least --edits');
  }
  if (options.only !== null && !['desktop', 'browser'].includes(options.only)) throw new Error('--only desktop|browser');
  return options;
}

const ROAD = readFileSync(fileURLToPath(new URL('lib/notes-road.js', import.meta.url)), 'utf8');
const APP_PAGE = readFileSync(fileURLToPath(new URL('pages/sync-app.page.js', import.meta.url)), 'utf8');
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
const note = (text) => process.stderr.write(`sync-app: ${text}\n`);

// One edit round's figures from what A and B posted.
function editRound(editsUp, editsDown) {
  return {
    idle: editsUp.idleMs,
    editsUp: editsUp.ms,
    editsDown: editsDown.ms,
    // From the press until the run showed itself; a long wait means it
    // joined a run already under way.
    editsWaited: [editsUp.waitedMs, editsDown.waitedMs],
  };
}

// --- desktop -------------------------------------------------------------------------

// Without a GPU, WebKit's GPU painting threads over Mesa's software GL have
// crashed the web process (SkiaGPUWorker in swrast_dri.so) within a few
// thousand notes in every long run here; painting on the web process's main
// thread has not. So that is the default; WEBKIT_SKIA_GPU_PAINTING_THREADS set
// to a number is passed on, set empty leaves WebKit's own choice.
function paintingEnv() {
  const value = process.env.WEBKIT_SKIA_GPU_PAINTING_THREADS;
  if (value === undefined) return { WEBKIT_SKIA_GPU_PAINTING_THREADS: '0' };
  return value === '' ? { WEBKIT_SKIA_GPU_PAINTING_THREADS: undefined } : {};
}

function paintingText() {
  const value = paintingEnv().WEBKIT_SKIA_GPU_PAINTING_THREADS ?? process.env.WEBKIT_SKIA_GPU_PAINTING_THREADS;
  return value === undefined || value === '' ? "WebKit's own choice of GPU painting threads" : `WEBKIT_SKIA_GPU_PAINTING_THREADS=${value}`;
}

// A's database as its save path leaves `count` new notes. orvane-cmd
// creates the database (its migrations) first.
function seedUnsyncedNotes(dirs, count, bytes) {
  cmd(dirs, 'plugin:sql|load', { db: CLIENT_DB });
  seedPendingNotes(join(appFolders(dirs).config, 'orvane-client.db'), count, bytes);
}

async function launchInstance(role, { app, driver, params, seed = null }) {
  const dirs = freshHome();
  seed?.(dirs);
  const screen = await startDisplay();
  const file = join(dirs.home, `${role}-sync-app.page.js`);
  writeFileSync(file, [
    `const MAIL = ${JSON.stringify(`${driver.url}/mail`)};`,
    `const PARAMS = ${JSON.stringify({ ...params, role })};`,
    `const noteBody = ${noteBody.toString()};`,
    ROAD,
    APP_PAGE,
  ].join('\n'));
  const env = {
    ...process.env,
    ...paintingEnv(),
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    DISPLAY: screen.display,
    GTK_A11Y: 'none',
    NO_AT_BRIDGE: '1',
    // Leaving through the window's close path lets the page flush its saves.
    ORVANE_TEST_CLOSE: '1',
  };
  for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
  const child = spawn(app, ['--run-test', file], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const done = new Promise((resolvePromise) => {
    child.on('error', (error) => resolvePromise({ code: -1, stdout, stderr: `${stderr}${error.message}` }));
    child.on('close', (code) => resolvePromise({ code, stdout, stderr }));
  });
  return {
    role,
    pid: child.pid,
    done,
    async dispose() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill();
        await done;
      }
      await screen.stop();
      dirs.remove();
    },
  };
}

async function runDesktop({
  notes: count, edits, rounds, editsAfter, bytes, app, seeded,
}, server) {
  if (!existsSync(app)) throw new Error(`no app at ${app} (build it, or give --app PATH / ORVANE_APP)`);
  const driver = await startDriver();
  const config = { serverUrl: server.url, serverToken: server.token, vaultKey: newVaultKey() };
  const params = {
    count, bytes, edits, rounds, config, seeded, editsAfterMs: editsAfter * 1000,
  };
  const instances = [];
  let progress = null;
  try {
    for (const role of ['A', 'B']) {
      const seed = seeded && role === 'A' ? (dirs) => seedUnsyncedNotes(dirs, count, bytes) : null;
      instances.push(await launchInstance(role, {
        app, driver, params, seed,
      }));
    }
    const [a, b] = instances;
    const runs = Promise.all(instances.map((instance) => instance.done));
    // Either instance ending before the last step is a failure.
    const oneEnded = Promise.race(instances.map((instance) => instance.done));
    const HOURS = 6 * 3600 * 1000;
    const wait = (boxes) => driver.waitMail(boxes, oneEnded, HOURS);
    const mail = (box) => driver.mail.get(box);

    let shown = 0;
    progress = setInterval(() => {
      const made = mail('A-progress');
      if (made && made.done !== shown) {
        shown = made.done;
        note(`A has made ${made.done} notes (${seconds(made.ms)})`);
      }
    }, 1000);
    await wait(['A-made']);
    clearInterval(progress);
    note(seeded ? `A started with ${count} stored notes; uploading` : `A made ${count} notes through the page in ${seconds(mail('A-made').ms)}; uploading`);

    let before = cpuReading(a.pid);
    driver.mail.set('go-up', true);
    await wait(['A-up']);
    const upCpu = cpuBetween(before, cpuReading(a.pid));
    note(`A uploaded in ${seconds(mail('A-up').ms)}; B downloading`);
    await server.clearLog();

    before = cpuReading(b.pid);
    driver.mail.set('go-down', true);
    await wait(['B-down']);
    const downCpu = cpuBetween(before, cpuReading(b.pid));
    note(`B downloaded in ${seconds(mail('B-down').ms)}; editing ${edits} notes${editsAfter > 0 ? ` in ${editsAfter} s` : ''}`);
    await server.clearLog();

    driver.mail.set('go-edit', true);
    const numbers = Array.from({ length: rounds }, (_, index) => index + 1);
    await wait(numbers.flatMap((round) => [`A-edits-up-${round}`, `B-edits-down-${round}`]));
    driver.mail.set('done', true);
    const results = await runs;
    for (const [index, result] of results.entries()) {
      if (!/^1 passed, 0 failed$/m.test(result.stdout)) {
        throw new Error(`instance ${instances[index].role} ended badly (${result.code}):\n${result.stdout}\n${result.stderr}`);
      }
    }
    return {
      made: seeded ? null : mail('A-made').ms,
      up: mail('A-up').ms,
      down: mail('B-down').ms,
      upCpu,
      downCpu,
      editsAfter,
      rounds: numbers.map((round) => editRound(mail(`A-edits-up-${round}`), mail(`B-edits-down-${round}`))),
    };
  } finally {
    clearInterval(progress);
    for (const instance of instances) await instance.dispose();
    await driver.close();
  }
}

// --- browser -------------------------------------------------------------------------

async function runBrowser({ notes: count, edits, bytes, dist }, server) {
  const { chromiumMissing, launchChromium } = await import('../tests/web/lib/chromium.mjs');
  if (chromiumMissing) throw new Error(chromiumMissing);
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no browser build at ${dist} (give --dist DIR)`);
  const { startServer } = await import('../scripts/serve-web.mjs');
  const config = { serverUrl: server.url, serverToken: server.token, vaultKey: newVaultKey() };
  const browser = await launchChromium();
  const origin = await startServer({ root: dist });
  try {
    // The browser's processes among this one's descendants.
    const browserCpu = () => cpuReading(process.pid, /chrom/i);
    const open = async () => {
      const context = await browser.newContext();
      const page = await context.newPage();
      page.errors = [];
      page.on('pageerror', (error) => page.errors.push(String(error)));
      await page.exposeFunction('benchProgress', (done, ms) => note(`A has made ${done} notes (${seconds(ms)})`));
      await page.goto(origin.url);
      await page.waitForFunction(() => document.documentElement.dataset.build === 'browser');
      await page.evaluate(`(() => { const noteBody = ${noteBody.toString()};\n${ROAD}\nwindow.benchRoad = benchRoad; })()`);
      await page.evaluate(() => window.benchRoad.ready());
      return page;
    };
    const a = await open();
    const b = await open();

    const made = await a.evaluate(({ count, bytes }) => window.benchRoad.makeNotes(count, bytes, window.benchProgress), { count, bytes });
    note(`browser A made ${count} notes through the page in ${seconds(made.ms)}; uploading`);

    const upload = ({ config, count, bytes }) => (async () => {
      const road = window.benchRoad;
      const result = await road.firstSync(config, async () => (await road.counts()).pending === 0, 'an empty outbox');
      const problem = await road.checkAllSynced(count, bytes);
      if (problem !== '') throw new Error(`after the upload: ${problem}`);
      await road.holdAutomaticSync();
      return result;
    })();
    const download = ({ config, count, bytes }) => (async () => {
      const road = window.benchRoad;
      const result = await road.firstSync(config, async () => (await road.counts()).notes === count, `${count} notes`);
      const problem = await road.checkAllSynced(count, bytes);
      if (problem !== '') throw new Error(`after the download: ${problem}`);
      await road.holdAutomaticSync();
      return result;
    })();

    let before = browserCpu();
    const up = await a.evaluate(upload, { config, count, bytes });
    const upCpu = cpuBetween(before, browserCpu());
    note(`browser A uploaded in ${seconds(up.ms)}; B downloading`);
    await server.clearLog();
    before = browserCpu();
    const down = await b.evaluate(download, { config, count, bytes });
    const downCpu = cpuBetween(before, browserCpu());
    note(`browser B downloaded in ${seconds(down.ms)}; editing ${edits} notes`);
    await server.clearLog();

    const editsUp = await a.evaluate(async (edits) => {
      const road = window.benchRoad;
      const idle = await road.syncNow(async () => (await road.counts()).pending === 0, 'a sync with nothing to do');
      const texts = await road.editNotes(edits, 1);
      const sent = await road.syncNow(async () => (await road.counts()).pending === 0 && await road.holds(texts), 'the edits to be sent');
      return { ...sent, idleMs: idle.ms, texts };
    }, edits);
    const editsDown = await b.evaluate((texts) => window.benchRoad.syncNow(() => window.benchRoad.holds(texts), 'the edits to arrive'),
      editsUp.texts);
    const errors = [...a.errors, ...b.errors];
    if (errors.length > 0) throw new Error(`page errors: ${errors.join('; ')}`);
    return {
      made: made.ms,
      up: up.ms,
      down: down.ms,
      upCpu,
      downCpu,
      rounds: [editRound(editsUp, editsDown)],
    };
  } finally {
    await browser.close();
    await origin.close();
  }
}

// --- report --------------------------------------------------------------------------

function cpuText(cpu, split) {
  if (!split) return `${cpu.total.toFixed(1)} CPU-s`;
  return `${cpu.total.toFixed(1)} CPU-s (web process ${cpu.web.toFixed(1)}, network ${cpu.network.toFixed(1)}, UI and rest ${cpu.rest.toFixed(1)})`;
}

function report(name, result, floor, { count, edits, firstSyncGoalMs, split }) {
  const scale = count / GOALS.referenceNotes;
  const goalMs = firstSyncGoalMs * scale;
  const first = result.up + result.down;
  const trips = result.rounds.map((round) => round.editsUp + round.editsDown);
  const sorted = [...result.rounds].sort((a, b) => (a.editsUp + a.editsDown) - (b.editsUp + b.editsDown));
  // The median round (the lower one of an even count).
  const middle = sorted[Math.floor((sorted.length - 1) / 2)];
  const roundTrip = middle.editsUp + middle.editsDown;
  const goalText = count === GOALS.referenceNotes ? seconds(goalMs) : `${seconds(goalMs)} (${seconds(firstSyncGoalMs)} for ${GOALS.referenceNotes}, scaled)`;
  const waited = middle.editsWaited.map((ms) => (ms === null ? 'none' : seconds(ms))).join(', ');
  console.log(`${name}: first sync up ${seconds(result.up)} + down ${seconds(result.down)} = ${seconds(first)}`);
  console.log(`  ratio to the raw floor ${(first / floor.total).toFixed(2)} (goal <= ${GOALS.floorRatio})`);
  console.log(`  ratio to the goal of ${goalText}: ${(first / goalMs).toFixed(2)} (goal < 1)`);
  console.log(`  CPU: upload ${cpuText(result.upCpu, split)}; download ${cpuText(result.downCpu, split)}`);
  const which = (trips.length > 1 ? `, median of ${trips.length} rounds: ${trips.map(seconds).join(', ')}` : '')
    + (result.editsAfter > 0 ? `, from ${result.editsAfter} s after the download` : '');
  console.log(`${name}: ${edits} edits round trip ${seconds(roundTrip)} (A up ${seconds(middle.editsUp)} + B down ${seconds(middle.editsDown)}; `
    + `press to first "syncing": ${waited}${which})`);
  console.log(`  ratio to the goal of ${seconds(GOALS.editsRoundTripMs)}: ${(roundTrip / GOALS.editsRoundTripMs).toFixed(2)} (goal < 1)`);
  const made = result.made === null ? `A's ${count} notes were stored before it started (--seeded)`
    : `A made the ${count} notes through the page in ${seconds(result.made)}`;
  console.log(`${name}: a sync in A with nothing to do ${seconds(middle.idle)}; ${made}`);
}

const options = parseOptions(process.argv.slice(2));
const server = await startSyncServer();
let desktop = null;
let desktopReference = null;
let browser = null;
try {
  note(`${options.notes} notes of ${options.bytes} B, ${options.edits} edits`);
  if (options.only !== 'browser') {
    // The same road with fewer notes first, in this run: the edit rounds
    // should not grow with the library.
    if (options.referenceNotes !== null) {
      note(`reference: ${options.referenceNotes} notes`);
      desktopReference = await runDesktop({ ...options, notes: options.referenceNotes }, server);
    }
    desktop = await runDesktop(options, server);
  }
  if (options.only !== 'desktop') browser = await runBrowser(options, server);
} finally {
  await server.stop();
}
note('measuring the raw floor');
const floor = await measureFloor(Array.from({ length: options.notes }, (_, index) => noteBody(index, options.bytes)));

console.log(`sync-app: ${options.notes} notes of ${options.bytes} B${desktop ? `; the app with ${paintingText()}` : ''}`);
console.log(`raw floor ${seconds(floor.total)}: Web Crypto encrypt ${seconds(floor.encrypt)} + decrypt ${seconds(floor.decrypt)}, `
  + `SQLite one transaction per note: sender ${seconds(floor.sqliteSend)} + receiver ${seconds(floor.sqliteReceive)} `
  + `(median of ${floor.totals.map(seconds).join(', ')})`);
const shape = { count: options.notes, edits: options.edits };
if (desktop) report('desktop', desktop, floor, { ...shape, firstSyncGoalMs: GOALS.desktopFirstSyncMs, split: true });
if (browser) report('browser', browser, floor, { ...shape, firstSyncGoalMs: GOALS.browserFirstSyncMs, split: false });
if (desktopReference) {
  const middle = (result, key) => [...result.rounds.map((round) => round[key])].sort((a, b) => a - b)[Math.floor((result.rounds.length - 1) / 2)];
  for (const [key, what] of [['editsUp', 'up (A sends)'], ['editsDown', 'down (B receives)']]) {
    const large = middle(desktop, key);
    const small = middle(desktopReference, key);
    console.log(`desktop: ${options.edits} edited note(s) ${what}: ${seconds(large)} with ${options.notes} notes, `
      + `${seconds(small)} with ${options.referenceNotes}, ratio ${(large / small).toFixed(2)} (goal <= ${GOALS.libraryRatio}; `
      + `medians of ${desktop.rounds.length} rounds)`);
  }
}
