import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import http from 'node:http';
import {
  existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { buildDir, freshHome, launchApp, runPageTest, repoRoot, windowOf } from './lib/app.mjs';
import { IDENTIFIER } from '../update/lib/bundle.mjs';

test('a Markdown file given on the command line reaches the page as a ticket and is never written', async () => {
  const dirs = freshHome();
  try {
    mkdirSync(join(dirs.home, 'elsewhere'), { recursive: true });
    const file = join(dirs.home, 'elsewhere', 'opened note.md');
    const body = '# Opened\n\nfrom the file manager\n';
    writeFileSync(file, body);
    writeFileSync(join(dirs.home, 'elsewhere', 'plain.txt'), 'not markdown');
    // The bare shell: the client page's own handler would take the ticket.
    const result = await runPageTest(join(repoRoot, 'tests/e2e/pages/open-file.page.js'), {
      dirs,
      args: ['--empty-page', file, join(dirs.home, 'elsewhere', 'plain.txt')],
    });
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 1, result.stdout + result.stderr);
    assert.equal(readFileSync(file, 'utf8'), body);
  } finally {
    dirs.remove();
  }
});

test('a second launch with a Markdown file hands it to the running window', async () => {
  const dirs = freshHome();
  mkdirSync(join(dirs.home, 'elsewhere'), { recursive: true });
  const file = join(dirs.home, 'elsewhere', 'second.md');
  writeFileSync(file, 'handed over\n');
  // The bare shell: no client page whose own handler would take the ticket.
  const page = join(dirs.home, 'wait-for-ticket.page.js');
  writeFileSync(page, `
const shell = window.__ORVANE_SHELL__;
test('the ticket of the second launch arrives', async () => {
  // The first launch opened no file, so the one ticket is the second
  // launch's (it may already be there: the second launch starts once the
  // window shows, which can be before this runs).
  const tickets = await waitFor(async () => {
    const pending = await shell.invoke('native_markdown_open_peek');
    return pending.length ? pending : null;
  }, 'a ticket');
  assert.equal(tickets.length, 1);
  assert.equal(tickets[0].displayName, 'second.md');
  const read = await shell.invoke('native_markdown_open_read', { request: { ticketId: tickets[0].ticketId } });
  assert.equal(read.body, 'handed over\\n');
});`);
  const first = launchApp({ dirs, args: ['--empty-page', '--run-test', page] });
  const started = [first];
  try {
    await windowOf(first);
    const second = launchApp({ dirs, args: [file] });
    started.push(second);
    const handed = await second.exited;
    assert.equal(handed.code, 0, handed.stdout + handed.stderr);
    assert.doesNotMatch(handed.stderr, /error while running/);
    const done = await first.exited;
    assert.equal(done.code, 0, done.stdout + done.stderr);
    assert.match(done.stdout, /^1 passed, 0 failed$/m, done.stdout + done.stderr);
    assert.equal(readFileSync(file, 'utf8'), 'handed over\n');
  } finally {
    for (const one of started) {
      if (one.child.exitCode === null && one.child.signalCode === null) one.child.kill();
      await one.exited;
    }
    dirs.remove();
  }
});

// Answers POST /second by starting the second launch and giving its exit status.
function startRunner(launchSecond) {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', async () => {
      let answer;
      try {
        answer = req.url === '/second' ? String((await launchSecond()).code) : 'unknown request';
      } catch (error) {
        answer = String(error.message || error);
      }
      res.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'text/plain; charset=utf-8' });
      res.end(answer);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}

test('in the client page: a file given at start is imported once and shown; a second launch shows it again', async () => {
  const dirs = freshHome();
  const file = join(dirs.home, 'Trip notes.md');
  const body = 'Trip notes\npack the tent';
  writeFileSync(file, body);
  const launched = [];
  const runner = await startRunner(async () => {
    const second = launchApp({ dirs, args: [file] });
    launched.push(second);
    const ended = await second.exited;
    if (ended.code !== 0 || /error while running/.test(ended.stderr)) throw new Error(`second launch: ${ended.code} ${ended.stderr}`);
    return ended;
  });
  try {
    const page = join(dirs.home, 'open-file-app.page.js');
    writeFileSync(page, `const RUNNER = ${JSON.stringify(runner.url)};\nconst BODY = ${JSON.stringify(body)};\n${
      readFileSync(join(repoRoot, 'tests/e2e/pages/open-file-app.page.js'), 'utf8')}`);
    const result = await runPageTest(page, { dirs, args: [file] });
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 2, result.stdout + result.stderr);
    assert.equal(launched.length, 1);
    assert.equal(readFileSync(file, 'utf8'), body);
  } finally {
    for (const one of launched) {
      if (one.child.exitCode === null && one.child.signalCode === null) one.child.kill();
      await one.exited;
    }
    await runner.close();
    dirs.remove();
  }
});

test('scripts/install writes a desktop entry for Markdown with which the installed program becomes the default', () => {
  const dirs = freshHome();
  try {
    // A space in the folder: the entry's Exec line quotes the path.
    const prefix = join(dirs.home, 'opt dir');
    const xdg = {
      XDG_DATA_HOME: dirs.data,
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_DIRS: join(dirs.home, 'sys-data'),
      XDG_CONFIG_DIRS: join(dirs.home, 'sys-config'),
    };
    // The command host stands in for the app: the same default-app command
    // with the same check of what the installed entry runs.
    const cmd = process.env.ORVANE_CMD ?? join(buildDir, 'orvane-cmd');
    execFileSync(join(repoRoot, 'scripts', 'install'), ['--prefix', prefix, '--binary', cmd], {
      env: { ...process.env, HOME: dirs.home, ...xdg },
    });
    const installed = realpathSync(join(prefix, 'Orvane.app', 'Contents', 'MacOS', 'orvane'));
    const entry = readFileSync(join(dirs.data, 'applications', `${IDENTIFIER}.desktop`), 'utf8');
    assert.match(entry, /^MimeType=text\/markdown;$/m);
    assert.ok(entry.split('\n').includes(`Exec="${installed}" %U`), entry);
    assert.ok(entry.split('\n').includes(`Icon=${IDENTIFIER}`), entry);
    for (const size of [192, 512]) {
      assert.ok(existsSync(join(dirs.data, 'icons', 'hicolor', `${size}x${size}`, 'apps', `${IDENTIFIER}.png`)), `${size} px icon`);
    }

    const run = (action) => JSON.parse(execFileSync(installed, [
      '--data', join(dirs.home, 'app-data'), '--config', join(dirs.home, 'app-config'), '--cache', join(dirs.home, 'app-cache'),
      'native_markdown_default_handler', JSON.stringify({ request: { action } }),
    ], { env: { ...process.env, HOME: dirs.home, ...xdg } }).toString());
    for (const dir of ['app-data', 'app-config', 'app-cache']) mkdirSync(join(dirs.home, dir), { recursive: true });
    assert.deepEqual(run('status'), { isDefault: false, supported: true, installed: true });
    assert.deepEqual(run('set'), { isDefault: true, supported: true, installed: true });
    const list = readFileSync(join(dirs.config, 'mimeapps.list'), 'utf8');
    assert.ok(list.includes(`text/markdown=${IDENTIFIER}.desktop`), list);
    assert.ok(!list.includes('text/plain'), list);

    // A folder whose name the Exec line cannot carry unescaped is refused.
    const refused = spawnSync(join(repoRoot, 'scripts', 'install'), ['--prefix', join(dirs.home, 'opt$x'), '--binary', cmd], {
      env: { ...process.env, HOME: dirs.home, ...xdg }, encoding: 'utf8',
    });
    assert.equal(refused.status, 2, refused.stderr);
    assert.match(refused.stderr, /the prefix must not contain/);
    assert.equal(existsSync(join(dirs.home, 'opt$x')), false);
    assert.equal(readFileSync(join(dirs.data, 'applications', `${IDENTIFIER}.desktop`), 'utf8'), entry);
  } finally {
    dirs.remove();
  }
});
