#!/usr/bin/env node
// Two instances of the app, each with its own folders under one temporary
// home, syncing through the local test server on 127.0.0.1. Both start with
// the server address, token and vault key already set. Ends when both windows
// are closed; the folders are kept and their path printed.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeServer } from '../tests/fake-server/server.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.ORVANE_BUILD_DIR || join(root, 'build');
const app = join(build, 'orvane');
const cmd = join(build, 'orvane-cmd');
const APP_ID = 'app.orvane.desktop';

const token = randomBytes(24).toString('base64url');
const vaultKey = `ovk1.${randomBytes(32).toString('base64url')}`;
const server = await startFakeServer({ token, unref: false });
const home = mkdtempSync(join(tmpdir(), 'orvane-two-'));

function seed(xdg) {
  const folders = ['data', 'config', 'cache'].flatMap((kind) => [`--${kind}`, join(xdg[kind], APP_ID)]);
  const values = { serverUrl: server.url, serverToken: token, vaultKey };
  for (const [key, value] of Object.entries(values)) {
    execFileSync(cmd, [...folders, 'plugin:sql|execute', JSON.stringify({
      db: 'sqlite:orvane-client.db',
      query: 'INSERT INTO meta (key, value_json) VALUES ($1, $2) '
        + 'ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json',
      values: [key, JSON.stringify(value)],
    })], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
}

function launch(name) {
  const xdg = Object.fromEntries(['data', 'config', 'cache'].map((kind) => [kind, join(home, name, kind)]));
  for (const dir of Object.values(xdg)) mkdirSync(dir, { recursive: true });
  seed(xdg);
  const child = spawn(app, [], {
    stdio: 'inherit',
    env: { ...process.env, XDG_DATA_HOME: xdg.data, XDG_CONFIG_HOME: xdg.config, XDG_CACHE_HOME: xdg.cache },
  });
  children.push(child);
  return new Promise((done) => child.on('exit', done));
}

const children = [];
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const child of children) child.kill('SIGTERM');
  });
}

console.log(`test server ${server.url}; folders in ${home}`);
await Promise.all([launch('a'), launch('b')]);
await server.close();
