// A desktop shell bridge for web tests, backed by the real native command host
// (`build/orvane-cmd --stdio`): every `invoke` becomes one JSON line, so page
// code runs over the real SQL facility and the real native commands.
//
//   const cmd = await installCmdShell();   // sets globalThis.__ORVANE_SHELL__
//   ... page code ...
//   await cmd.stop();                      // removes it, ends the process, deletes the folders
//
// The host answers the calls one after another, in the order they were sent.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

export const CMD_BINARY = process.env.ORVANE_CMD
  ? resolve(process.env.ORVANE_CMD)
  : resolve(fileURLToPath(new URL('../../../build/orvane-cmd', import.meta.url)));

export function cmdShellAvailable(binary = CMD_BINARY) {
  return existsSync(binary);
}

// Starts the host on fresh data, configuration, cache and home folders (the
// home is where the host finds its Documents folder, so nothing reaches the
// real one). `load: false` leaves the client database unloaded until the page
// loads it; `env` adds variables (ORVANE_TEST_DIALOG, ...); `prepare(dirs)`
// runs on the fresh folders before the host starts.
// `setIntercept(fn)`: `fn(cmd, args)` runs before each call is sent and may
// return a promise; the call goes out once it settles, so a test can slip
// other work (through the same bridge) in before a command.
// `open(urls)` hands file URIs to the host as the desktop opens files with
// the app (one request for all of them), in turn with the calls.
// `kill()` ends the host with SIGKILL, as a forced quit or a power cut
// would; `startCmdShell({ root })` starts a host again on the folders of a
// host that ended (`root` of the earlier one), as the next start of the app.
export async function startCmdShell({
  binary = CMD_BINARY, load = true, window: label, env = {}, prepare, root: again = null,
} = {}) {
  const root = again ?? mkdtempSync(join(tmpdir(), 'orvane-cmd-shell-'));
  const dirs = {
    data: join(root, 'data'), config: join(root, 'config'), cache: join(root, 'cache'), home: join(root, 'home'),
  };
  if (!again) for (const dir of Object.values(dirs)) mkdirSync(dir);
  prepare?.(dirs);
  const argv = ['--data', dirs.data, '--config', dirs.config, '--cache', dirs.cache];
  if (label) argv.push('--window', label);
  if (!load) argv.push('--no-load');
  argv.push('--stdio');

  const child = spawn(binary, argv, {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, HOME: dirs.home, ...env },
  });
  const pending = [];
  const channels = new Map();
  const events = [];
  const calls = [];
  let nextChannel = 1;
  let stderr = '';
  let ended = null;
  let intercept = null;

  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });

  const failAll = (text) => {
    ended = text;
    while (pending.length) pending.shift().reject(text);
  };
  child.on('error', (error) => failAll(`orvane-cmd could not run: ${error.message}`));
  child.on('exit', (code, signal) => failAll(`orvane-cmd ended (${signal ?? code}) ${stderr}`.trim()));
  child.stdin.on('error', () => {});

  const lines = createInterface({ input: child.stdout });
  lines.on('line', (line) => {
    if (!line.trim()) return;
    const message = JSON.parse(line);
    if (Object.hasOwn(message, 'channel')) {
      channels.get(message.channel)?.(message.message);
    } else if (Object.hasOwn(message, 'event')) {
      events.push(message);
    } else {
      const waiter = pending.shift();
      if (!waiter) throw new Error(`orvane-cmd answered without a call: ${line}`);
      if (message.ok) waiter.resolve(message.value);
      else waiter.reject(message.error);
    }
  });

  const writeLine = (line) => new Promise((resolvePromise, rejectPromise) => {
    if (ended !== null) {
      rejectPromise(ended);
      return;
    }
    pending.push({ resolve: resolvePromise, reject: rejectPromise });
    child.stdin.write(`${line}\n`);
  });

  const send = (cmd, args) => {
    let line;
    try {
      line = JSON.stringify({ cmd: String(cmd), args: args ?? {} });
    } catch (error) {
      return Promise.reject(`invalid args for command ${cmd}: ${error.message}`);
    }
    calls.push({ cmd: String(cmd), args: JSON.parse(line).args });
    return new Promise((resolvePromise, rejectPromise) => {
      if (ended !== null) {
        rejectPromise(ended);
        return;
      }
      pending.push({ resolve: resolvePromise, reject: rejectPromise });
      child.stdin.write(`${line}\n`);
    });
  };

  const shell = {
    platform: 'linux',
    invoke(cmd, args) {
      if (!intercept) return send(cmd, args);
      return Promise.resolve(intercept(String(cmd), args)).then(() => send(cmd, args));
    },
    openChannel(onMessage) {
      const id = nextChannel;
      nextChannel += 1;
      channels.set(id, onMessage);
      return id;
    },
    closeChannel(id) {
      channels.delete(id);
    },
  };

  // Straight to the host, past any intercept.
  const direct = (cmd, args = {}) => send(cmd, args);

  // Any answer means the host is up and holds its folders' instance locks, so
  // a test may change the folders from here on without racing its start.
  await send('plugin:app|version').catch(() => {});
  calls.length = 0;

  return {
    shell,
    dirs,
    root,
    calls,
    events,
    direct,
    // The dialogs the host was asked for so far, as its test build logs them.
    dialogs: () => stderr.split('\n').filter((line) => line.startsWith('dialog: '))
      .map((line) => JSON.parse(line.slice('dialog: '.length))),
    setIntercept(fn) {
      intercept = fn;
    },
    open(urls) {
      return writeLine(JSON.stringify({ open: urls.map(String) }));
    },
    async kill() {
      if (ended !== null) return;
      const exited = new Promise((done) => child.once('exit', done));
      child.kill('SIGKILL');
      await exited;
    },
    async stop() {
      if (ended === null) {
        const exited = new Promise((done) => child.once('exit', done));
        child.stdin.end();
        await exited;
      }
      lines.close();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Starts the host and installs its bridge as the page's shell bridge.
export async function installCmdShell(options) {
  const host = await startCmdShell(options);
  globalThis.__ORVANE_SHELL__ = host.shell;
  const stop = host.stop;
  host.stop = async () => {
    if (globalThis.__ORVANE_SHELL__ === host.shell) delete globalThis.__ORVANE_SHELL__;
    await stop();
  };
  return host;
}
