// Test bundles for the self-update: a folder Orvane.app/Contents/{MacOS,
// Info.plist, Resources} holding a copy of a built program, so that the
// update command finds "its" bundle; and orvane-cmd run from one.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const BUILD_DIR = process.env.ORVANE_BUILD_DIR
  ? resolve(process.env.ORVANE_BUILD_DIR)
  : resolve(fileURLToPath(new URL('../../../build', import.meta.url)));
export const CMD_BINARY = process.env.ORVANE_CMD ? resolve(process.env.ORVANE_CMD) : join(BUILD_DIR, 'orvane-cmd');
export const IDENTIFIER = process.env.ORVANE_IDENTIFIER ?? 'app.orvane.desktop';
export const CURRENT_VERSION = '0.9.14';

export function infoPlist({ identifier = IDENTIFIER, version = CURRENT_VERSION, executable = 'orvane' } = {}) {
  return `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>${identifier}</string>
  <key>CFBundleShortVersionString</key>
  <string>${version}</string>
  <key>CFBundleExecutable</key>
  <string>${executable}</string>
</dict>
</plist>
`;
}

// Orvane.app in `parent` with `binary` as Contents/MacOS/<executable>.
export function makeBundle(parent, { binary = CMD_BINARY, executable = 'orvane-cmd', name = 'Orvane.app', ...plist } = {}) {
  const app = join(parent, name);
  mkdirSync(join(app, 'Contents', 'MacOS'), { recursive: true });
  mkdirSync(join(app, 'Contents', 'Resources'), { recursive: true });
  copyFileSync(binary, join(app, 'Contents', 'MacOS', executable));
  chmodSync(join(app, 'Contents', 'MacOS', executable), 0o755);
  writeFileSync(join(app, 'Contents', 'Info.plist'), infoPlist({ executable, ...plist }));
  writeFileSync(join(app, 'Contents', 'Resources', 'readme.txt'), 'resources\n');
  return app;
}

export function tempRoot(t, prefix = 'orvane-update-') {
  const root = mkdtempSync(join(tmpdir(), prefix));
  t.after(() => {
    spawnSync('chmod', ['-R', 'u+rwX', root]);
    rmSync(root, { recursive: true, force: true });
  });
  return root;
}

// A bundle of orvane-cmd with its own data, config and cache folders.
export function cmdBundle(t, options = {}) {
  const root = tempRoot(t);
  const app = makeBundle(root, options);
  const dirs = { data: join(root, 'data'), config: join(root, 'config'), cache: join(root, 'cache') };
  for (const dir of Object.values(dirs)) mkdirSync(dir);
  return {
    root,
    app,
    dirs,
    binary: join(app, 'Contents', 'MacOS', options.executable ?? 'orvane-cmd'),
    store: join(dirs.cache, 'app-update-v1'),
  };
}

// Runs a program to its end without blocking this process (a fake server
// here must go on answering): {status, stdout, stderr}.
export function run(file, args, { env = {} } = {}) {
  return new Promise((resolveRun, reject) => {
    const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (status) => resolveRun({ status, stdout, stderr }));
  });
}

// One call of native_app_update: {ok, value} or {ok:false, error}.
export async function update(bundle, request, { env = {}, window, prefix = [] } = {}) {
  const argv = ['--data', bundle.dirs.data, '--config', bundle.dirs.config, '--cache', bundle.dirs.cache, '--no-load'];
  if (window) argv.push('--window', window);
  argv.push('native_app_update', JSON.stringify({ request }));
  const [file, ...args] = [...prefix, bundle.binary, ...argv];
  const done = await run(file, args, { env });
  if (done.status === 0) return { ok: true, value: JSON.parse(done.stdout) };
  return { ok: false, error: done.stderr.trim(), status: done.status };
}

// A long-running orvane-cmd --stdio of the bundle: call(cmd, args) answers
// {ok, value|error} and collects channel messages in `messages`.
export function stdioHost(bundle, { env = {} } = {}) {
  const argv = ['--data', bundle.dirs.data, '--config', bundle.dirs.config, '--cache', bundle.dirs.cache, '--no-load', '--stdio'];
  const child = spawn(bundle.binary, argv, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  const messages = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    if (message.channel !== undefined) messages.push(message);
    else waiting.shift()?.(message);
  });
  return {
    messages,
    call(cmd, args) {
      return new Promise((resolveAnswer) => {
        waiting.push(resolveAnswer);
        child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
      });
    },
    // Safe to call more than once.
    close() {
      if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
      child.stdin.end();
      return new Promise((resolveExit) => child.once('exit', resolveExit));
    },
  };
}
