// Typing into a long note in the real app: real keys (xdotool) into a note of
// 1 MB, beside the same keys into a note of 1 KB in the same run, both synced
// (server revision and merge base, as a note edited after a sync), among a
// library of other notes, with the Markdown folder on.
// - key to stored: from the page's keydown until the status line says the
//   text is stored locally ("本机已保存": the save queue wrote it), the 260 ms
//   save delay included; the median over the keys, each typed once the
//   previous one is stored;
// - typing during a save: a second key pressed while the save of the first
//   is under way; from its keydown until the editor has it (its input
//   event handled), and the longest the page stalled (a 4 ms timer's
//   longest late firing) from the save's start until it is stored.
// - key to the next frame: in the editor, and in a bare text area of the
//   engine holding the same text (none of the app's code), the engine's own
//   cost of a key in a long text.
// The stored texts are checked at the end.
//
// Usage: node bench/typing.mjs [--keys K] [--library N] [--app PATH]
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import {
  appFolders, cmd, CLIENT_DB, startDisplay, startDriver,
} from '../tests/e2e/lib/accept.mjs';
import { appEnv, freshHome, repoRoot } from '../tests/e2e/lib/app.mjs';
import { median, seedSyncedNotes } from './lib/library.mjs';

const GOAL_RATIO = 1.5;
const SIZES = { long: 1024 * 1024, short: 1024 };

function parseOptions(argv) {
  const options = { keys: 15, library: 1000, app: process.env.ORVANE_APP || join(repoRoot, 'build/orvane-test') };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--keys') options.keys = Number(argv[++i]);
    else if (arg === '--library') options.library = Number(argv[++i]);
    else if (arg === '--app') options.app = resolve(argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
  }
  if (!(options.keys >= 3) || !Number.isInteger(options.library) || options.library < 0) throw new Error('bad --keys or --library');
  return options;
}

const options = parseOptions(process.argv.slice(2));

// A text of `bytes` ASCII characters in lines, its first line `title`.
function text(title, bytes) {
  const line = 'Typing into a long note keeps every line of it where it was. ';
  let body = `${title}\n`;
  while (body.length < bytes) body += `${line}${body.length}\n`;
  return body.slice(0, bytes);
}

const PAGE = `
const typed = { long: '', short: '' };
const label = () => $('sync-label').textContent;
const STORED = '本机已保存';
const rowOf = (title) => [...document.querySelectorAll('#notes-list .note-row')]
  .find((row) => row.querySelector('.note-title')?.textContent.includes(title));

async function openAtEnd(title) {
  const row = await waitFor(() => rowOf(title), 'the row of ' + title);
  row.querySelector('.note-card').click();
  await waitFor(() => row.querySelector('.note-card').getAttribute('aria-current') === 'true', 'the note to open');
  if ($('edit-mode') && $('editor').hidden) $('edit-mode').click();
  await waitFor(() => !$('editor').hidden && !$('editor').readOnly && $('editor').value.startsWith(title), 'an editable text area');
  $('editor').focus();
  const end = $('editor').value.length;
  $('editor').setSelectionRange(end, end);
  await waitFor(() => document.activeElement === $('editor'), 'the focus');
}

// Times of the page's events, in performance.now() time.
const seen = { keydown: [], input: [], stored: [] };
$('editor').addEventListener('keydown', () => seen.keydown.push(performance.now()), true);
$('editor').addEventListener('input', () => { seen.input.push(performance.now()); }, false);
new MutationObserver(() => { if (label() === STORED) seen.stored.push(performance.now()); })
  .observe($('sync-label'), { childList: true, characterData: true, subtree: true });

// The longest late firing of a 4 ms timer while it runs.
function stallWatch() {
  let last = performance.now();
  let longest = 0;
  let on = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last - 4);
    last = now;
    if (on) setTimeout(tick, 4);
  };
  setTimeout(tick, 4);
  return () => { on = false; return longest; };
}

const after = (list, from) => list.find((at) => at >= from);

const nextFrame = () => new Promise((resolve) => { requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0)); });

async function keyToStored(which, letter) {
  const from = performance.now();
  await control('/type', { text: letter });
  typed[which] += letter;
  const down = await waitFor(() => after(seen.keydown, from), 'the keydown');
  const frame = await nextFrame();
  const stored = await waitFor(() => after(seen.stored, down), 'the text to be stored');
  return { stored: stored - down, frame: frame - down };
}

// The engine's own cost of a key in a text area holding the same text, with
// none of the app's code: a bare text area styled as the editor, over it.
async function bareKeys(text, count) {
  const editor = $('editor');
  const style = getComputedStyle(editor);
  const area = document.createElement('textarea');
  for (const name of ['font', 'line-height', 'letter-spacing', 'padding', 'white-space']) {
    area.style.setProperty(name, style.getPropertyValue(name));
  }
  const box = editor.getBoundingClientRect();
  Object.assign(area.style, {
    position: 'fixed', left: box.left + 'px', top: box.top + 'px', width: box.width + 'px', height: box.height + 'px', zIndex: 100000,
  });
  area.spellcheck = editor.spellcheck;
  area.value = text;
  document.body.append(area);
  area.focus();
  area.setSelectionRange(text.length, text.length);
  const downs = [];
  area.addEventListener('keydown', () => downs.push(performance.now()));
  const frames = [];
  await sleep(500);
  for (let i = 0; i < count; i += 1) {
    const from = performance.now();
    await control('/type', { text: 'x' });
    const down = await waitFor(() => after(downs, from), 'the keydown');
    frames.push((await nextFrame()) - down);
    await sleep(300);
  }
  area.remove();
  return frames;
}

// A first key, then a second one once the first one's save has begun.
async function keyDuringSave(which) {
  const from = performance.now();
  await control('/type', { text: 'a' });
  typed[which] += 'a';
  const down = await waitFor(() => after(seen.keydown, from), 'the keydown');
  // The save begins 260 ms after the key; the second key goes 20 ms into it.
  await waitFor(() => performance.now() >= down + 280, 'the save to begin', 5000);
  const stop = stallWatch();
  const second = performance.now();
  await control('/type', { text: 'b' });
  typed[which] += 'b';
  const down2 = await waitFor(() => after(seen.keydown, second), 'the second keydown');
  const input2 = await waitFor(() => after(seen.input, down2), 'the second input');
  await waitFor(() => after(seen.stored, down2 + 260), 'the text to be stored');
  return { keyMs: input2 - down2, stallMs: stop() };
}

test('typing', async () => {
  await waitFor(() => $('note-count').textContent === PARAMS.count + ' 篇', 'the notes to be listed', 600000);
  // A start without a server opens the settings by itself; a user closes them.
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings a start without a server opens');
  $('close-settings').click();
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
  const results = {
    long: { stored: [], frame: [], during: [], bare: [] }, short: { stored: [], frame: [], during: [], bare: [] },
  };
  // Blocks of keys taking turns, so the machine's load hits both alike.
  const blocks = 3;
  for (let block = 0; block < blocks; block += 1) {
    for (const which of ['short', 'long']) {
      await openAtEnd(PARAMS.titles[which]);
      await sleep(500);
      const keys = Math.ceil(PARAMS.keys / blocks);
      for (let i = 0; i < keys; i += 1) {
        const key = await keyToStored(which, 'x');
        results[which].stored.push(key.stored);
        results[which].frame.push(key.frame);
        await sleep(300);
      }
      results[which].during.push(await keyDuringSave(which));
      await sleep(300);
      results[which].bare.push(...await bareKeys($('editor').value, Math.ceil(PARAMS.keys / blocks)));
      await sleep(300);
    }
  }
  log(JSON.stringify({ results, typed }));
});
`;

async function main() {
  const dirs = freshHome();
  const driver = await startDriver();
  const screen = await startDisplay();
  driver.register('app', screen.display);
  try {
    cmd(dirs, 'plugin:sql|load', { db: CLIENT_DB });
    const database = join(appFolders(dirs).config, 'orvane-client.db');
    seedSyncedNotes(database, options.library);
    const titles = { long: 'Long note of one megabyte', short: 'Short note of one kilobyte' };
    const bodies = { long: text(titles.long, SIZES.long), short: text(titles.short, SIZES.short) };
    const now = Date.now();
    const ids = { long: randomUUID(), short: randomUUID() };
    const quote = (value) => `'${value.replaceAll("'", "''")}'`;
    const rows = Object.entries(bodies).map(([which, body]) => {
      const at = now + (which === 'long' ? 2 : 1);
      return `INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at)
        VALUES ('${ids[which]}', ${quote(body)}, ${at}, ${at}, NULL, 0, 1, ${quote(body)}, NULL);`;
    });
    const seeded = spawnSync('sqlite3', ['-bail', database], { input: rows.join('\n'), encoding: 'utf8', maxBuffer: 1 << 26 });
    if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);
    const page = join(dirs.home, 'typing.page.js');
    const prelude = readFileSync(join(repoRoot, 'tests/e2e/lib/page-prelude.js'), 'utf8');
    writeFileSync(page, `const CONTROL = ${JSON.stringify(`${driver.url}/i/app`)};\n`
      + `const PARAMS = ${JSON.stringify({ keys: options.keys, titles, count: options.library + 2 })};\n${prelude}\n${PAGE}`);
    const env = appEnv(dirs, { DISPLAY: screen.display, ORVANE_TEST_CLOSE: '1' });
    const output = await new Promise((resolvePromise, reject) => {
      const child = spawn(options.app, ['--run-test', page], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      child.stdout.on('data', (chunk) => { out += chunk; });
      child.stderr.on('data', (chunk) => { out += chunk; });
      child.on('error', reject);
      child.on('close', (code) => (code === 0 ? resolvePromise(out) : reject(new Error(`the app ended ${code}: ${out}`))));
    });
    const { results, typed } = JSON.parse(output.split('\n').find((line) => line.startsWith('{"results"')));
    for (const [which, body] of Object.entries(bodies)) {
      const read = spawnSync('sqlite3', [database, `SELECT hex(body) FROM notes WHERE id = '${ids[which]}'`], {
        encoding: 'utf8', maxBuffer: 1 << 26,
      });
      if (Buffer.from(read.stdout.trim(), 'hex').toString('utf8') !== body + typed[which]) {
        throw new Error(`the ${which} note's stored text is not what was typed`);
      }
    }
    const stored = (which) => median(results[which].stored);
    const during = (which, key) => median(results[which].during.map((entry) => entry[key]));
    const ms = (value) => `${value.toFixed(0)} ms`;
    console.log(`key to stored, median of ${results.long.stored.length} keys: 1 MB note ${ms(stored('long'))}, `
      + `1 KB note ${ms(stored('short'))}, ratio ${(stored('long') / stored('short')).toFixed(2)} (goal <= ${GOAL_RATIO}); `
      + `beyond the 260 ms save delay ${ms(stored('long') - 260)} and ${ms(stored('short') - 260)}`);
    const frame = (which, key) => median(results[which][key]);
    console.log(`key to the next frame: in the editor ${ms(frame('long', 'frame'))} (1 MB) and ${ms(frame('short', 'frame'))} (1 KB); `
      + `in a bare text area of the engine with the same text ${ms(frame('long', 'bare'))} and ${ms(frame('short', 'bare'))}`);
    console.log(`a key typed while a save runs: until the editor has it ${ms(during('long', 'keyMs'))} in the 1 MB note, `
      + `${ms(during('short', 'keyMs'))} in the 1 KB note; longest stall of the page during the save `
      + `${ms(during('long', 'stallMs'))} and ${ms(during('short', 'stallMs'))} (medians of ${results.long.during.length})`);
  } finally {
    await screen.stop();
    await driver.close();
    dirs.remove();
  }
}

await main();
