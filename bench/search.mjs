// Typing into the search field of the real app with a large library: the
// page work of each key (the input handler, then the style and layout it
// leaves, forced at once) with N notes (default 10,000 of 2 KB, all in
// memory), beside the same keys with a tenth as many notes, measured in
// the same run; the time until the next frame is shown as well. Every key's
// listed count is checked against the generated texts, so a faster search
// that finds other notes fails the run.
//
// Usage: node bench/search.mjs [--notes N] [--rounds R] [--app PATH]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { appFolders, cmd, CLIENT_DB } from '../tests/e2e/lib/accept.mjs';
import { appEnv } from '../tests/e2e/lib/app.mjs';
import { median, NOTE_BYTES, seedSyncedNotes } from './lib/library.mjs';
import { noteBody } from './lib/note-body.mjs';

const GOAL_MS = 30;
// What a user types: a word every note holds, one note's name (its prefixes
// match many), a phrase that stops matching half-way, a word in Chinese no
// note holds (every key then reads every text), a word in capitals.
const QUERIES = ['quick', 'note 4321', 'lazy cat', '笔记', 'LIQUOR'];

function parseOptions(argv) {
  const options = { notes: 10000, rounds: 3, app: process.env.ORVANE_APP || 'build/orvane-test' };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--notes') options.notes = Number(argv[++i]);
    else if (arg === '--rounds') options.rounds = Number(argv[++i]);
    else if (arg === '--app') options.app = resolve(argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
  }
  if (!Number.isInteger(options.notes) || options.notes < 10 || !(options.rounds >= 1)) throw new Error('bad --notes or --rounds');
  return options;
}

const options = parseOptions(process.argv.slice(2));
const root = mkdtempSync(join(tmpdir(), 'orvane-bench-'));

// What the list must count after each key: the rule of the list, applied to
// the generated texts here.
function expectedCounts(count) {
  const lower = Array.from({ length: count }, (_, index) => noteBody(index, NOTE_BYTES).toLocaleLowerCase('zh-CN'));
  const counts = {};
  for (const query of QUERIES) {
    for (let length = 1; length <= query.length; length += 1) {
      const typed = query.slice(0, length);
      const q = typed.trim().toLocaleLowerCase('zh-CN');
      counts[typed] = q === '' ? count : lower.filter((text) => text.includes(q)).length;
    }
  }
  return counts;
}

function installation(name, count) {
  const home = join(root, name);
  const dirs = {
    home, data: join(home, 'data'), config: join(home, 'config'), cache: join(home, 'cache'),
  };
  for (const dir of [dirs.data, dirs.config, dirs.cache]) mkdirSync(dir, { recursive: true });
  cmd(dirs, 'plugin:sql|load', { db: CLIENT_DB });
  seedSyncedNotes(join(appFolders(dirs).config, 'orvane-client.db'), count);
  const page = join(home, 'search.page.js');
  writeFileSync(page, searchPage(count));
  return { dirs, page, count };
}

function searchPage(count) {
  return `const QUERIES = ${JSON.stringify(QUERIES)};
const ROUNDS = ${options.rounds};
const byId = (id) => document.getElementById(id);
const until = async (check, what) => {
  const end = Date.now() + 10 * 60 * 1000;
  while (!check()) {
    if (Date.now() > end) throw new Error('gave up waiting for ' + what);
    await sleep(50);
  }
};
const frame = () => new Promise((resolve) => { requestAnimationFrame(() => setTimeout(resolve, 0)); });
const search = byId('search');
const list = byId('notes-list');
// One key: the field's new text and its input event, as typing delivers it.
function key(text) {
  const start = performance.now();
  search.value = text;
  search.dispatchEvent(new Event('input', { bubbles: true }));
  list.getBoundingClientRect();
  void document.body.offsetHeight;
  return performance.now() - start;
}
test('search keys', async () => {
  await until(() => byId('note-count').textContent === '${count} 篇', 'the notes to be listed');
  // Every note in memory: the one read last is found.
  search.focus();
  key('Note ${count - 1}');
  await until(() => byId('note-count').textContent === '1 篇', 'every note in memory');
  const keys = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const query of QUERIES) {
      key('');
      await frame();
      for (let length = 1; length <= query.length; length += 1) {
        const typed = query.slice(0, length);
        const work = key(typed);
        const listed = byId('note-count').textContent;
        const started = performance.now() - work;
        await frame();
        keys.push({ typed, work, frame: performance.now() - started, listed });
      }
    }
  }
  key('');
  log(JSON.stringify(keys));
});
`;
}

function run(place) {
  return new Promise((resolvePromise, reject) => {
    const env = appEnv(place.dirs);
    const child = spawn(options.app, ['--run-test', place.page], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('error', reject);
    child.on('close', (code) => {
      const line = output.split('\n').find((text) => text.startsWith('[{'));
      if (code !== 0 || !line) reject(new Error(`the app ended ${code}: ${output}`));
      else resolvePromise(JSON.parse(line));
    });
  });
}

function check(keys, count) {
  const expected = expectedCounts(count);
  for (const { typed, listed } of keys) {
    if (listed !== `${expected[typed]} 篇`) throw new Error(`"${typed}" with ${count} notes listed ${listed}, not ${expected[typed]}`);
  }
}

const ms = (value) => `${value.toFixed(1)} ms`;

try {
  const large = installation('large', options.notes);
  const small = installation('small', Math.round(options.notes / 10));
  // Alternated, so load on the machine that changes meanwhile hits both.
  const results = { large: [], small: [] };
  for (let round = 0; round < 2; round += 1) {
    for (const [name, place] of [['large', large], ['small', small]]) {
      const keys = await run(place);
      check(keys, place.count);
      results[name].push(...keys);
    }
  }
  const work = (name) => median(results[name].map((k) => k.work));
  const worst = (name) => Math.max(...results[name].map((k) => k.work));
  const frame = (name) => median(results[name].map((k) => k.frame));
  console.log(`search key with ${options.notes} notes: ${ms(work('large'))} of page work (median of ${results.large.length} keys, `
    + `slowest ${ms(worst('large'))}), goal < ${GOAL_MS} ms; with ${small.count} notes ${ms(work('small'))}, `
    + `ratio ${(work('large') / Math.max(1, work('small'))).toFixed(2)}`);
  console.log(`until the next frame: ${ms(frame('large'))} with ${options.notes} notes, ${ms(frame('small'))} with ${small.count}`);
  for (const query of QUERIES) {
    const per = (name) => median(results[name].filter((k) => query.startsWith(k.typed)).map((k) => k.work));
    console.log(`  "${query}": ${ms(per('large'))} per key with ${options.notes}, ${ms(per('small'))} with ${small.count}`);
  }
} finally {
  rmSync(root, { recursive: true, force: true });
}
