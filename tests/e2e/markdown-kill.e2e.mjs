// The real app ended in the middle of filling the notes folder for the first
// time: SIGTERM and SIGINT end it as closing its window does, with every file
// written so far in the folder index and its merge base stored; SIGKILL
// leaves it no time at all, and the next start, after every note was changed
// elsewhere, still takes each change without a conflict copy of a file the
// app itself wrote.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, freshHome, launchApp } from './lib/app.mjs';
import {
  appFolders, cmd, CLIENT_DB, execute, startDisplay,
} from './lib/accept.mjs';
import { parseMarkdownFile } from '../../web/markdown/file-codec.js';

// Past one batch of merge bases (500), with time to spare for the signal.
const NOTES = 1200;
const T0 = 1_700_000_000_000;
const quote = (text) => `'${text.replaceAll("'", "''")}'`;
const body = (index, text) => `Note ${index}\n\n${text}\n${'a line of plain text. '.repeat(30)}`;
const nap = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

let display;
before(async () => { display = await startDisplay(); });
after(() => display?.stop());

// Notes as a finished first sync leaves them: synced, nothing pending.
function seed(dirs) {
  cmd(dirs, 'plugin:sql|load', { db: CLIENT_DB });
  const rows = Array.from({ length: NOTES }, (_, index) => {
    const text = quote(body(index, 'first text'));
    return `INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at)
      VALUES ('n${index}', ${text}, ${T0 + index}, ${T0 + index}, NULL, 0, 1, ${text}, NULL);`;
  });
  const result = spawnSync('sqlite3', ['-bail', join(appFolders(dirs).config, 'orvane-client.db')], {
    input: `BEGIN;\n${rows.join('\n')}\nCOMMIT;\n`, encoding: 'utf8',
  });
  assert.equal(result.status, 0, result.stderr);
}

// Rows of the client database (more than the default output buffer holds).
function select(dirs, query) {
  const folders = appFolders(dirs);
  const out = execFileSync(process.env.ORVANE_CMD || join(buildDir, 'orvane-cmd'), [
    '--data', folders.data, '--config', folders.config, '--cache', folders.cache, 'plugin:sql|select',
    JSON.stringify({ db: CLIENT_DB, query, values: [] }),
  ], { encoding: 'utf8', env: { ...process.env, HOME: dirs.home }, maxBuffer: 1 << 26 });
  return JSON.parse(out);
}

const notesFolder = (dirs) => join(dirs.home, 'Documents', 'Orvane');

// The Markdown files of the folder: path -> {noteId, body}.
function filesOf(dirs) {
  const folder = notesFolder(dirs);
  if (!existsSync(folder)) return new Map();
  const files = new Map();
  for (const name of readdirSync(folder)) {
    if (!name.endsWith('.md')) continue;
    try {
      files.set(name, parseMarkdownFile(readFileSync(join(folder, name), 'utf8')));
    } catch {
      // Being written: seen on the next look.
    }
  }
  return files;
}

// Starts the app and waits until `ready(files)` holds; then sends `signal`
// and waits for the app to end.
async function runUntil(dirs, ready, signal) {
  const launched = launchApp({ dirs, env: { DISPLAY: display.display } });
  let ended = null;
  launched.exited.then((result) => { ended = result; });
  const cap = Date.now() + 600_000;
  while (!ready(filesOf(dirs))) {
    if (ended) throw new Error(`the app ended first (${ended.code}): ${ended.stderr}`);
    if (Date.now() > cap) throw new Error('the folder did not get that far');
    await nap(20);
  }
  launched.child.kill(signal);
  return launched.exited;
}

function folderRecords(dirs) {
  const { rootId } = cmd(dirs, 'native_markdown_config', { request: { action: 'status' } });
  const meta = Object.fromEntries(select(dirs, 'SELECT key, value_json FROM meta')
    .map((row) => [row.key, JSON.parse(row.value_json)]));
  return { index: meta[`markdownFileIndex:${rootId}`]?.entries ?? {}, base: (id) => meta[`markdownFileBase:${rootId}:${id}`] };
}

// SIGTERM is what a logout or a shutdown sends; SIGINT, Ctrl+C in a terminal.
for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} in the middle of the first fill ends the app as closing its window does`, async () => {
    const dirs = freshHome();
    try {
      seed(dirs);
      const result = await runUntil(dirs, (files) => files.size >= 300, signal);
      assert.equal(result.code, 0, `ended by itself, not by the signal: ${result.stderr}`);
      const files = filesOf(dirs);
      assert.ok(files.size >= 300 && files.size < NOTES, `${files.size} files: the signal came in the middle`);
      const { index, base } = folderRecords(dirs);
      for (const [path, file] of files) {
        assert.equal(index[file.noteId]?.path, path, `${path} is in the index`);
        assert.equal(base(file.noteId)?.body, file.body, `${path} has its merge base`);
      }
    } finally {
      dirs.remove();
    }
  });
}

test('SIGKILL in the middle of the first fill: the next start takes every change made elsewhere without a conflict copy', async () => {
  const dirs = freshHome();
  try {
    seed(dirs);
    const killed = await runUntil(dirs, (files) => files.size >= 600, 'SIGKILL');
    assert.equal(killed.code, null, 'killed, not ended');
    const written = filesOf(dirs).size;
    assert.ok(written >= 600 && written < NOTES, `${written} files: killed in the middle`);

    // Every note changed on another device and synced here while the app was closed.
    execute(dirs, `UPDATE notes SET body = replace(body, 'first text', 'changed elsewhere'),
      synced_body = replace(body, 'first text', 'changed elsewhere'), server_revision = 2, updated_at = updated_at + 1000`);
    // Every note's new text is in a file: the first pass of the start is through.
    const done = (files) => new Set([...files.values()]
      .filter((file) => file.body.includes('changed elsewhere')).map((file) => file.noteId)).size === NOTES;
    const closed = await runUntil(dirs, done, 'SIGTERM');

    const notes = select(dirs, 'SELECT id, body FROM notes');
    assert.equal(notes.length, NOTES, 'no note was added: no conflict copy');
    assert.equal(closed.code, 0, closed.stderr);
    const files = filesOf(dirs);
    assert.equal(files.size, NOTES, 'one file per note');
    for (const note of notes) {
      const index = Number(note.id.slice(1));
      assert.equal(note.body, body(index, 'changed elsewhere'), note.id);
      const file = files.get(`Note ${index}.md`);
      assert.equal(file?.noteId, note.id, note.id);
      assert.equal(file?.body, note.body, note.id);
    }
  } finally {
    dirs.remove();
  }
});
