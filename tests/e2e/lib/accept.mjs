// Acceptance harness: app instances with their own XDG folders and their own
// X display, profile seeding and read-back through orvane-cmd, a gate in
// front of the fake server that can take the network away, and an input
// driver the pages call for real key presses (xdotool) and for a mailbox that
// lets two running instances hand values to each other.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { randomBytes, randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';
import { buildDir, freshHome, repoRoot, runPageTest } from './app.mjs';
import { startFakeServer } from '../../fake-server/server.mjs';
import { deriveVaultId, encryptNoteBody } from '../../../web/notes/note-crypto.js';

export const APP_ID = 'app.orvane.desktop';
export const CLIENT_DB = 'sqlite:orvane-client.db';
const CMD = process.env.ORVANE_CMD || join(buildDir, 'orvane-cmd');
// The helpers every acceptance page gets in front: the ones shared with the
// notes pages, then the acceptance ones.
const PRELUDE = ['page-prelude.js', 'accept-prelude.js']
  .map((file) => readFileSync(join(repoRoot, 'tests/e2e/lib', file), 'utf8')).join('\n');

// A vault key and a token as the settings would accept them.
export function newVaultKey() {
  return `ovk1.${randomBytes(32).toString('base64url')}`;
}

export function newToken() {
  return randomBytes(24).toString('base64url');
}

// --- displays -------------------------------------------------------------------

// Every instance gets its own Xvfb, so focus and window lookup never mix.
export async function startDisplay() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  server.stderr.on('data', (chunk) => { stderr += chunk; });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    server.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${stderr}`)));
  });
  return {
    display: `:${number}`,
    stop: () => new Promise((resolve) => {
      if (server.exitCode !== null) return resolve();
      server.once('exit', resolve);
      server.kill();
    }),
  };
}

// Asynchronous, so the fake server in this process keeps answering while keys go out.
const run = promisify(execFile);
async function xdotool(display, ...args) {
  const { stdout } = await run('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return stdout.trim();
}

async function focusAppWindow(display) {
  const ids = (await xdotool(display, 'search', '--sync', '--onlyvisible', '--name', '^Orvane$')).split('\n');
  await xdotool(display, 'windowfocus', '--sync', ids[ids.length - 1]);
}

// --- input driver and mailbox -----------------------------------------------------

// POST /i/<name>/key {keys}, /i/<name>/type {text}: real input on that
// instance's display. POST /mail/<box> {value} stores a value; GET /mail/<box>
// answers {value} or {} while nothing is stored.
export async function startDriver() {
  const displays = new Map();
  const mail = new Map();
  async function handle(method, url, body) {
    const path = new URL(url, 'http://127.0.0.1').pathname.split('/').filter(Boolean);
    const request = body ? JSON.parse(body) : {};
    if (path[0] === 'mail' && path.length === 2) {
      if (method !== 'POST') return JSON.stringify(mail.has(path[1]) ? { value: mail.get(path[1]) } : {});
      mail.set(path[1], request.value);
      return 'ok';
    }
    if (path[0] === 'i' && path.length === 3 && displays.has(path[1])) {
      const display = displays.get(path[1]);
      await focusAppWindow(display);
      if (path[2] === 'key') await xdotool(display, 'key', '--delay', '40', ...request.keys);
      else if (path[2] === 'type') await xdotool(display, 'type', '--delay', '40', '--', request.text);
      else throw new Error(`unknown input ${path[2]}`);
      return 'ok';
    }
    throw new Error(`unknown path ${url}`);
  }
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      handle(req.method, req.url, body).catch((error) => String(error.message || error)).then((answer) => {
        res.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'text/plain', 'cache-control': 'no-store' });
        res.end(answer);
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    mail,
    register: (name, display) => displays.set(name, display),
    // Waits until every box holds a value; ends early, with the reason, when
    // `running` (the page runs) settles first, since nobody is left to post.
    async waitMail(boxes, running, ms = 240000) {
      let settled = null;
      running.then((value) => { settled = value; }, (error) => { settled = error; });
      const end = Date.now() + ms;
      while (!boxes.every((box) => mail.has(box))) {
        if (mail.has('failed')) throw new Error(`a page failed: ${mail.get('failed')}`);
        if (settled !== null) throw new Error(`the pages ended before posting ${boxes.filter((box) => !mail.has(box))}: ${describeRuns(settled)}`);
        if (Date.now() > end) throw new Error(`gave up waiting for ${boxes.filter((box) => !mail.has(box))}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

function describeRuns(value) {
  const runs = Array.isArray(value) ? value : [value];
  return runs.map((run) => (run && typeof run === 'object' && 'stdout' in run ? `${run.stdout}${run.stderr}` : String(value))).join('\n');
}

// --- network gate -----------------------------------------------------------------

// A TCP relay in front of a server. `offline()` cuts every open connection and
// refuses new ones, as a lost network would; `online()` lets them through again.
export async function startGate(targetPort) {
  let open = true;
  const sockets = new Set();
  const server = net.createServer((client) => {
    if (!open) {
      client.destroy();
      return;
    }
    const upstream = net.connect(targetPort, '127.0.0.1');
    for (const socket of [client, upstream]) {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => {});
    }
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    url: `http://127.0.0.1:${server.address().port}`,
    offline() {
      open = false;
      for (const socket of sockets) socket.destroy();
    },
    online() {
      open = true;
    },
    close: () => new Promise((resolve) => {
      open = false;
      for (const socket of sockets) socket.destroy();
      server.close(() => resolve());
    }),
  };
}

// --- the client database through orvane-cmd ---------------------------------------------

export function appFolders(dirs) {
  return {
    data: join(dirs.data, APP_ID),
    config: join(dirs.config, APP_ID),
    cache: join(dirs.cache, APP_ID),
  };
}

export function cmd(dirs, command, args = {}) {
  const folders = appFolders(dirs);
  const out = execFileSync(CMD, [
    '--data', folders.data, '--config', folders.config, '--cache', folders.cache,
    command, JSON.stringify(args),
  ], { encoding: 'utf8', env: { ...process.env, HOME: dirs.home } });
  return JSON.parse(out);
}

export function select(dirs, query, values = []) {
  return cmd(dirs, 'plugin:sql|select', { db: CLIENT_DB, query, values });
}

export function execute(dirs, query, values = []) {
  return cmd(dirs, 'plugin:sql|execute', { db: CLIENT_DB, query, values });
}

// Meta values as the page stores them: JSON text per key.
export function readMeta(dirs) {
  return Object.fromEntries(select(dirs, 'SELECT key, value_json FROM meta')
    .map((row) => [row.key, JSON.parse(row.value_json)]));
}

export function writeMeta(dirs, values) {
  for (const [key, value] of Object.entries(values)) {
    execute(dirs, 'INSERT INTO meta (key, value_json) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json',
      [key, JSON.stringify(value)]);
  }
}

export function readNotes(dirs) {
  return select(dirs, `SELECT id, body, created_at AS createdAt, updated_at AS updatedAt, deleted_at AS deletedAt,
    pinned, server_revision AS serverRevision, synced_body AS syncedBody, purged_at AS purgedAt FROM notes`);
}

export function readOutbox(dirs) {
  return select(dirs, 'SELECT note_id AS noteId, operation_json AS operationJson FROM outbox')
    .map((row) => ({ noteId: row.noteId, ...JSON.parse(row.operationJson) }));
}

// --- instances --------------------------------------------------------------------

// One installation of the app: its own home and XDG folders and its own display.
export async function createInstance(name, driver) {
  const dirs = freshHome();
  const screen = await startDisplay();
  driver.register(name, screen.display);
  return {
    name,
    dirs,
    display: screen.display,
    // The sync configuration as the settings store it.
    seed(config) {
      writeMeta(dirs, config);
    },
    // Runs one page file with the prelude and the given parameters in front;
    // `args` go to the app as well (e.g. --snapshot FILE.png).
    async run(page, params = {}, { env = {}, args = [] } = {}) {
      const file = join(dirs.home, `${name}-${page}`);
      const text = readFileSync(join(repoRoot, 'tests/e2e/pages', page), 'utf8');
      const head = `const CONTROL = ${JSON.stringify(`${driver.url}/i/${name}`)};\n`
        + `const MAIL = ${JSON.stringify(`${driver.url}/mail`)};\n`
        + `const PARAMS = ${JSON.stringify(params)};\n`;
      writeFileSync(file, `${head}${PRELUDE}\n${text}`);
      // Leaving through the window's close path lets the page flush its saves.
      return runPageTest(file, { dirs, args, env: { DISPLAY: screen.display, ORVANE_TEST_CLOSE: '1', ...env } });
    },
    notes: () => readNotes(dirs),
    outbox: () => readOutbox(dirs),
    meta: () => readMeta(dirs),
    async dispose() {
      await screen.stop();
      dirs.remove();
    },
  };
}

// The page run must have passed every test it declared.
export function passedAll(assert, result, count) {
  const detail = `${result.stdout}\n${result.stderr}`;
  assert.equal(result.failed, 0, detail);
  assert.equal(result.passed, count, detail);
  assert.equal(result.code, 0, detail);
}

// Runs pages side by side while `orchestrate` drives the scenario; when it
// fails, the pages are told to stop and their output joins the error.
export async function runTogether(driver, runs, orchestrate) {
  const all = Promise.all(runs);
  try {
    await orchestrate(all);
  } catch (error) {
    driver.mail.set('abort', true);
    const results = await all;
    error.message += `\n${describeRuns(results)}`;
    throw error;
  }
  return all;
}

// --- scenarios --------------------------------------------------------------------

// A fresh fake server (with a token; `tls` for pairing), a gate in front of it
// and the named instances. `configured` names the instances that get the sync
// configuration (all by default). Everything is torn down after the body.
export async function runScenario(driver, names, body, { tls = false, configured = names } = {}) {
  const token = newToken();
  const vaultKey = newVaultKey();
  const server = await startFakeServer({ token, tls });
  const gate = tls ? null : await startGate(server.port);
  const serverUrl = tls ? `https://127.0.0.1:${server.port}` : gate.url;
  const instances = [];
  driver.mail.clear();
  try {
    for (const name of names) {
      const instance = await createInstance(name, driver);
      instances.push(instance);
      if (configured.includes(name)) instance.seed({ serverUrl, serverToken: token, vaultKey });
    }
    const vaultId = await deriveVaultId(vaultKey);
    await body({ server, gate, serverUrl, vaultKey, vaultId, token, instances });
  } finally {
    for (const instance of instances) await instance.dispose();
    await gate?.close();
    await server.close();
  }
}

// A note written to the server as a third device would have written it.
export async function seedRemoteNote(server, vaultId, vaultKey, body) {
  const id = randomUUID();
  const now = Date.now();
  server.state.putNote(vaultId, { id, body: await encryptNoteBody(body, id, vaultKey), createdAt: now, updatedAt: now });
  return id;
}
