// Launch-to-ready: from spawning the process until the page has loaded and
// the shell reports it (the process then exits at once), beside the same
// shell loading an empty page. Profiles of the app:
// - empty: a fresh installation, ready when the document has loaded;
// - N notes (default 10,000 of 2 KB, as a finished first sync leaves them):
//   ready when start-up has listed all N;
// - the same N notes, until every one is in memory: start-up shows the first
//   screen's notes first and reads the rest afterwards, so this one, after
//   the first screen, searches for the note read last and waits until the
//   search finds it (the page is then as loaded as it gets).
// Peak memory is the resident size of the process and the WebKit processes
// it starts, each at its own high-water mark (VmHWM), added up.
//
// Usage: node bench/startup.mjs [RUNS] [--notes N] [--app PATH]   (9 runs; --notes 0 leaves that profile out)
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { noteBody } from './lib/note-body.mjs';
import { processTree } from './lib/proc.mjs';

const GOALS = { empty: 1.2, notes: 1.5, notesRss: 1.5 };
const NOTE_BYTES = 2048;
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

function pageFile(home, name, ready) {
  const file = join(home, name);
  writeFileSync(file, `test('ready', () => waitFor(() => ${ready}, 'the first screen'));\n`);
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

// Runs the app once: { ms, peakBytes }.
function launch(args, env) {
  return new Promise((resolvePromise, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn(options.app, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const peaks = new Map();
    const sample = () => {
      for (const { pid } of processTree(child.pid)) peaks.set(pid, Math.max(peaks.get(pid) ?? 0, highWaterMark(pid)));
    };
    const sampler = setInterval(sample, 100);
    child.on('error', reject);
    child.on('close', (code) => {
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      clearInterval(sampler);
      if (code !== 0) reject(new Error(`${args.join(' ')} exited ${code}: ${output}`));
      else resolvePromise({ ms, peakBytes: [...peaks.values()].reduce((sum, bytes) => sum + bytes, 0) });
    });
  });
}

// The database a finished first sync of `count` notes leaves: each note with
// its server revision and its merge base, nothing pending. The app makes the
// database (and its device id) on a first start; the notes go in after.
async function seedNotes(place, count) {
  await launch(['--run-test', pageFile(place.home, 'first.page.js', STARTED)], place.env);
  const now = Date.now();
  const quote = (text) => `'${text.replaceAll("'", "''")}'`;
  const rows = Array.from({ length: count }, (_, index) => {
    const body = quote(noteBody(index, NOTE_BYTES));
    const at = now - index * 60000;
    return `INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at)
      VALUES ('${randomUUID()}', ${body}, ${at}, ${at}, NULL, 0, 1, ${body}, NULL);`;
  });
  const result = spawnSync('sqlite3', ['-bail', place.database], {
    input: `BEGIN;\n${rows.join('\n')}\nCOMMIT;\n`, encoding: 'utf8', maxBuffer: 1 << 26,
  });
  if (result.status !== 0) throw new Error(`seeding failed: ${result.stderr}`);
}

// Start-up has loaded the notes once the status line leaves the page's static text.
const STARTED = "document.getElementById('sync-label').textContent !== '仅保存在本机'";

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mb = (bytes) => `${(bytes / 1024 / 1024).toFixed(0)} MB`;

try {
  const bare = installation('bare');
  const fresh = installation('fresh');
  const profiles = [
    { name: 'empty page', args: ['--empty-page'], env: bare.env },
    { name: 'app', args: ['--run-test', pageFile(fresh.home, 'ready.page.js', "document.readyState === 'complete'")], env: fresh.env },
  ];
  if (options.notes > 0) {
    const full = installation('notes');
    await seedNotes(full, options.notes);
    const listed = `document.getElementById('note-count').textContent === '${options.notes} 篇' && ${STARTED}`;
    profiles.push({ name: `app with ${options.notes} notes`, args: ['--run-test', pageFile(full.home, 'ready.page.js', listed)], env: full.env });
    // The seeded notes are stored newest first, so the oldest is read last;
    // its first line names it, and no other note holds that text.
    const loaded = join(full.home, 'loaded.page.js');
    writeFileSync(loaded, `test('loaded', async () => {
  await waitFor(() => ${listed}, 'the first screen');
  const search = document.getElementById('search');
  search.value = 'Note ${options.notes - 1}';
  search.dispatchEvent(new Event('input'));
  await waitFor(() => document.getElementById('note-count').textContent === '1 篇', 'the note read last');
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
  const [empty, app, notes, loaded] = results.map((r) => ({ ms: median(r.ms), peak: median(r.peak) }));
  console.log(`startup: app ${app.ms.toFixed(1)} ms, empty page ${empty.ms.toFixed(1)} ms (median of ${options.runs}), `
    + `ratio ${(app.ms / empty.ms).toFixed(2)} (goal <= ${GOALS.empty})`);
  console.log(`peak RSS: empty page ${mb(empty.peak)}, app ${mb(app.peak)} (ratio ${(app.peak / empty.peak).toFixed(2)})`);
  if (notes) {
    console.log(`startup with ${options.notes} notes: app ${notes.ms.toFixed(1)} ms until listed, `
      + `ratio to the empty page ${(notes.ms / empty.ms).toFixed(2)} (goal <= ${GOALS.notes})`);
    console.log(`peak RSS with ${options.notes} notes: ${mb(notes.peak)}, ratio to the empty page ${(notes.peak / empty.peak).toFixed(2)} `
      + `(goal <= ${GOALS.notesRss})`);
    console.log(`all ${options.notes} notes in memory (a search finds the one read last): ${loaded.ms.toFixed(1)} ms, `
      + `ratio to the empty page ${(loaded.ms / empty.ms).toFixed(2)}; peak RSS ${mb(loaded.peak)}, ratio ${(loaded.peak / empty.peak).toFixed(2)}`);
  }
} finally {
  rmSync(root, { recursive: true, force: true });
}
