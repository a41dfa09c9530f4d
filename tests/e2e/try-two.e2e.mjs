// scripts/try-two keeps both instances inside its own temporary folder: run
// with HOME at a scratch home that holds a note in ~/Documents/Orvane, every
// file of that home stays byte for byte as it was, and each instance writes
// its own notes folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, lstatSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { repoRoot } from './lib/app.mjs';

// Every entry under a folder: its kind and, for a file, its bytes.
function tree(folder) {
  const entries = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const stat = lstatSync(path);
      const key = relative(folder, path);
      if (stat.isDirectory()) {
        entries[key] = 'folder';
        walk(path);
      } else {
        entries[key] = stat.isFile() ? readFileSync(path).toString('base64') : 'other';
      }
    }
  };
  walk(folder);
  return entries;
}

function run(command, args, env) {
  if (!env.DISPLAY && !env.WAYLAND_DISPLAY) {
    args = ['-a', '-s', '-screen 0 1600x1000x24', 'dbus-run-session', '--', command, ...args];
    command = 'xvfb-run';
  }
  const child = spawn(command, args, { cwd: repoRoot, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve) => child.on('close', (code) => resolve({ code, stdout, stderr })));
}

test('try-two leaves the home it was started from as it was, each instance has its own notes folder', async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvane-user-'));
  let top = null;
  try {
    const notes = join(home, 'Documents', 'Orvane');
    mkdirSync(notes, { recursive: true });
    writeFileSync(join(notes, 'Kept note.md'), 'Kept note\nwritten by the user, not by try-two\n');
    writeFileSync(join(home, '.profile'), '# the user\'s own\n');
    const before = tree(home);

    const result = await run(process.execPath, [
      join(repoRoot, 'scripts', 'try-two.mjs'), '--run-test', join(repoRoot, 'tests/e2e/pages/try-two.page.js'),
    ], { ...process.env, HOME: home });
    const output = result.stdout + result.stderr;
    top = result.stdout.match(/folders in (\S+)/)?.[1] ?? null;
    assert.equal(result.code, 0, output);
    assert.equal(result.stdout.match(/^1 passed, 0 failed$/gm)?.length, 2, output);

    assert.deepEqual(tree(home), before, 'the scratch home changed');
    const folders = [...result.stdout.matchAll(/^notes folder: (.+)$/gm)].map((m) => m[1]);
    assert.equal(folders.length, 2, output);
    assert.notEqual(folders[0], folders[1], 'the two instances share one notes folder');
    for (const folder of folders) {
      assert.ok(top && folder.startsWith(`${top}/`), `${folder} lies outside ${top}`);
      assert.ok(!readdirSync(folder).includes('Kept note.md'), `${folder} took in the user's note`);
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
    if (top) rmSync(top, { recursive: true, force: true });
  }
});
