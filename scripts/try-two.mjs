#!/usr/bin/env node
// Two instances of the app, each with its own home (and so its own notes
// folder, ~/Documents/Orvane inside it) and XDG folders under one temporary
// folder, syncing through the local test server on 127.0.0.1. Both start with
// the server address, token and vault key already set. Nothing of the user's
// own home is read or written. Ends when both windows are closed; the folders
// are kept and their path printed.
//
// `--run-test FILE` runs the page test FILE in each instance with the test
// build (ORVANE_APP, else build/orvane-test) instead of opening the windows
// for a person; it ends when both tests have, failing when either failed.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { homedir, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { startFakeServer } from '../tests/fake-server/server.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.ORVANE_BUILD_DIR || join(root, 'build');
const { values: options } = parseArgs({ options: { 'run-test': { type: 'string' } } });
const pageTest = options['run-test'] ? resolve(options['run-test']) : null;
const app = pageTest ? process.env.ORVANE_APP || join(build, 'orvane-test') : join(build, 'orvane');
const cmd = process.env.ORVANE_CMD || join(build, 'orvane-cmd');
const APP_ID = 'app.orvane.desktop';

const token = randomBytes(24).toString('base64url');
const vaultKey = `ovk1.${randomBytes(32).toString('base64url')}`;
const server = await startFakeServer({ token, unref: false });
const top = mkdtempSync(join(tmpdir(), 'orvane-two-'));

// The display stays reachable once HOME moves: X clients look for their
// cookie in ~/.Xauthority when XAUTHORITY does not name it.
const userXauthority = join(homedir(), '.Xauthority');
const display = !process.env.XAUTHORITY && existsSync(userXauthority) ? { XAUTHORITY: userXauthority } : {};

// The XDG folders lie beside the home, not at their usual places inside it:
// an app on its usual folders answers to the plain application id on the
// session bus, and the second instance would hand its start to the first.
function folders(name) {
  const base = join(top, name);
  const xdg = {
    HOME: join(base, 'home'),
    XDG_DATA_HOME: join(base, 'data'),
    XDG_CONFIG_HOME: join(base, 'config'),
    XDG_CACHE_HOME: join(base, 'cache'),
    XDG_STATE_HOME: join(base, 'state'),
  };
  for (const dir of Object.values(xdg)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  return xdg;
}

function seed(env) {
  const dirs = [['data', env.XDG_DATA_HOME], ['config', env.XDG_CONFIG_HOME], ['cache', env.XDG_CACHE_HOME]]
    .flatMap(([kind, dir]) => [`--${kind}`, join(dir, APP_ID)]);
  const values = { serverUrl: server.url, serverToken: token, vaultKey };
  for (const [key, value] of Object.entries(values)) {
    execFileSync(cmd, [...dirs, 'plugin:sql|execute', JSON.stringify({
      db: 'sqlite:orvane-client.db',
      query: 'INSERT INTO meta (key, value_json) VALUES ($1, $2) '
        + 'ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json',
      values: [key, JSON.stringify(value)],
    })], { stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, ...env } });
  }
}

function launch(name) {
  const env = { ...process.env, ...display, ...folders(name) };
  seed(env);
  const child = spawn(app, pageTest ? ['--run-test', pageTest] : [], { stdio: 'inherit', env });
  children.push(child);
  return new Promise((done) => child.on('exit', (code) => done(code)));
}

const children = [];
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const child of children) child.kill('SIGTERM');
  });
}

console.log(`test server ${server.url}; folders in ${top}`);
const codes = await Promise.all([launch('a'), launch('b')]);
await server.close();
if (pageTest && codes.some((code) => code !== 0)) process.exitCode = 1;
