// Two launches on one data folder. On one session bus the second hands over
// to the running app, which presents its window, and ends; a process that
// cannot reach it there (another session bus, orvane-cmd) is refused before it
// touches the folders. Launches on other folders run beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, freshHome, launchApp, windowOf } from './lib/app.mjs';

const APP_ID = 'app.orvane.desktop';
const CMD = process.env.ORVANE_CMD || join(buildDir, 'orvane-cmd');
const DB = 'sqlite:orvane-client.db';
// Only so that a broken run fails instead of hanging.
const CAP_MS = 180_000;

function capped(promise, what) {
  let timer;
  const cap = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`gave up waiting for ${what}`)), CAP_MS);
  });
  return Promise.race([promise, cap]).finally(() => clearTimeout(timer));
}

// Pages report their progress here: GET /<step> marks the step reached;
// GET /go/<step> answers "go" once the test has allowed the step.
async function startControl() {
  const reached = new Map();
  const allowed = new Set();
  const waiters = new Map();
  const server = createServer((req, res) => {
    const step = req.url.slice(1);
    res.setHeader('Access-Control-Allow-Origin', '*');
    if (step.startsWith('go/')) {
      res.end(allowed.has(step.slice(3)) ? 'go' : 'wait');
      return;
    }
    reached.set(step, true);
    waiters.get(step)?.();
    res.end('ok');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    reached: (step) => capped(reached.has(step) ? Promise.resolve()
      : new Promise((resolve) => waiters.set(step, resolve)), `the page to reach ${step}`),
    allow: (step) => allowed.add(step),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A page run in the bare shell (no client page, so no database is opened).
function pageFile(dirs, control, body) {
  const file = join(dirs.home, 'instance.page.js');
  writeFileSync(file, `const CONTROL = ${JSON.stringify(control.url)};
const until = async (predicate, what) => {
  for (let i = 0; i < 30000; i++) {
    if (await predicate()) return;
    await sleep(20);
  }
  throw new Error('gave up waiting for ' + what);
};
const mark = (step) => fetch(CONTROL + '/' + step);
${body}`);
  return file;
}

function appFolders(dirs) {
  return { data: join(dirs.data, APP_ID), config: join(dirs.config, APP_ID), cache: join(dirs.cache, APP_ID) };
}

function runCmd(dirs) {
  const folders = appFolders(dirs);
  return new Promise((resolve) => {
    execFile(CMD, ['--data', folders.data, '--config', folders.config, '--cache', folders.cache,
      'plugin:sql|select', JSON.stringify({ db: DB, query: 'SELECT 1', values: [] })],
    { encoding: 'utf8', env: { ...process.env, HOME: dirs.home } }, (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
}

function alive(launched) {
  return launched.child.exitCode === null && launched.child.signalCode === null;
}

async function stopAll(launched) {
  for (const one of launched) {
    if (alive(one)) one.child.kill();
    await one.exited;
  }
}

test('a second process on a folder in use is refused and touches nothing', async () => {
  const control = await startControl();
  const dirs = freshHome();
  const file = pageFile(dirs, control, `
test('holds the folder until told', async () => {
  await mark('started');
  await until(async () => (await (await fetch(CONTROL + '/go/end')).text()) === 'go', 'the end');
});`);
  const first = launchApp({ dirs, args: ['--empty-page', '--run-test', file] });
  const started = [first];
  try {
    await control.reached('started');
    const folder = realpathSync(appFolders(dirs).data);
    const refusal = `error while running Orvane: app_folder_in_use: another Orvane process is using ${folder}`;

    const cmd = await capped(runCmd(dirs), 'orvane-cmd');
    assert.equal(cmd.code, 101, cmd.stderr);
    assert.equal(cmd.stdout, '');
    assert.equal(cmd.stderr, `${refusal}\n`);

    // Its own session bus: the running app cannot be reached over D-Bus.
    const other = launchApp({ dirs, prefix: ['dbus-run-session', '--'] });
    started.push(other);
    const result = await capped(other.exited, 'the launch on another bus to end');
    assert.equal(result.code, 101, result.stdout + result.stderr);
    assert.ok(result.stderr.split('\n').includes(refusal), result.stderr);

    // The page never loads the database: had either of them run, it would exist.
    assert.equal(existsSync(join(appFolders(dirs).config, 'orvane-client.db')), false);
    assert.ok(alive(first), 'the first instance still runs');
    control.allow('end');
    const done = await capped(first.exited, 'the first instance to end');
    assert.equal(done.code, 0, done.stdout + done.stderr);
    assert.match(done.stdout, /^1 passed, 0 failed$/m);
  } finally {
    await stopAll(started);
    await control.close();
    dirs.remove();
  }
});

test('on one bus a second launch presents the first window and ends; other folders run beside it', async () => {
  const control = await startControl();
  const dirs = freshHome();
  const otherDirs = freshHome();
  const file = pageFile(dirs, control, `
test('presented again', async () => {
  await mark('started');
  await until(() => !document.hasFocus(), 'another window to take the focus');
  await mark('blurred');
  await until(() => document.hasFocus(), 'the focus back');
});`);
  const first = launchApp({ dirs, args: ['--empty-page', '--run-test', file] });
  const started = [first];
  try {
    await control.reached('started');
    // Other folders: a separate instance with its own window, which takes the focus.
    const beside = launchApp({ dirs: otherDirs });
    started.push(beside);
    const besideWindow = await windowOf(beside);
    await capped(new Promise((resolve, reject) => execFile('xdotool', ['windowfocus', '--sync', besideWindow],
      (error) => (error ? reject(error) : resolve()))), 'the focus to move');
    await control.reached('blurred');

    const second = launchApp({ dirs });
    started.push(second);
    const result = await capped(second.exited, 'the second launch to end');
    assert.equal(result.code, 0, result.stdout + result.stderr);
    assert.doesNotMatch(result.stderr, /error while running/);
    assert.equal(result.stdout, '');
    // The first window got the focus back from the handed-over activation.
    const done = await capped(first.exited, 'the first instance to end');
    assert.equal(done.code, 0, done.stdout + done.stderr);
    assert.match(done.stdout, /^1 passed, 0 failed$/m, done.stdout + done.stderr);
    assert.ok(alive(beside), 'the instance on other folders still runs');
  } finally {
    await stopAll(started);
    await control.close();
    dirs.remove();
    otherDirs.remove();
  }
});
