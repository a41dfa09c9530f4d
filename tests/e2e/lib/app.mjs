// Starts the real app for end-to-end tests, with its own XDG folders, under
// the current X display (or under Xvfb when there is none).
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const repoRoot = resolve(new URL('../../..', import.meta.url).pathname);
// The test build: the app with its test hooks (--run-test, ...).
export const appPath = process.env.ORVANE_APP || join(repoRoot, 'build', 'orvane-test');
export const buildDir = process.env.ORVANE_BUILD_DIR || join(repoRoot, 'build');

export function freshHome() {
  const home = mkdtempSync(join(tmpdir(), 'orvane-e2e-'));
  const dirs = {
    home,
    data: join(home, 'data'),
    config: join(home, 'config'),
    cache: join(home, 'cache'),
  };
  for (const d of [dirs.data, dirs.config, dirs.cache]) mkdirSync(d, { recursive: true });
  dirs.remove = () => rmSync(home, { recursive: true, force: true });
  return dirs;
}

// The environment of an app run on `dirs` (from freshHome) and nothing of
// the user's: its home and XDG folders, no accessibility bus; `extra` last.
export function appEnv(dirs, extra = {}) {
  return {
    ...process.env,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    GTK_A11Y: 'none',
    NO_AT_BRIDGE: '1',
    ...extra,
  };
}

export function runApp(options = {}) {
  return launchApp(options).exited;
}

// Starts the app and returns at once: `child`, and `exited`, which settles as
// runApp's promise does. `prefix` runs it through another command first
// (['dbus-run-session', '--'] for a session bus of its own); `app` is another
// executable than the test build.
export function launchApp({ args = [], env = {}, dirs = freshHome(), prefix = [], app = appPath } = {}) {
  const childEnv = appEnv(dirs, env);
  let [command, ...commandArgs] = [...prefix, app, ...args];
  if (!childEnv.DISPLAY && !childEnv.WAYLAND_DISPLAY) {
    commandArgs = ['-a', '-s', '-screen 0 1600x1000x24', 'dbus-run-session', '--', command, ...commandArgs];
    command = 'xvfb-run';
  }
  const child = spawn(command, commandArgs, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolvePromise) => {
    child.on('close', (code) => resolvePromise({ code, stdout, stderr, dirs }));
  });
  return { child, exited, dirs };
}

// Runs a page test file inside the app; the result carries its summary line.
export async function runPageTest(file, options = {}) {
  const result = await runApp({ ...options, args: ['--run-test', file, ...(options.args || [])] });
  const summary = result.stdout.match(/^(\d+) passed, (\d+) failed$/m);
  return { ...result, passed: summary ? Number(summary[1]) : 0, failed: summary ? Number(summary[2]) : -1 };
}

// The X window of a launched app once it shows (on the current display);
// fails if the app ends first. The cap only keeps a broken start from hanging.
export async function windowOf(launched, capMs = 180_000) {
  let search;
  const found = new Promise((resolvePromise, reject) => {
    search = execFile('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(launched.child.pid)],
      { encoding: 'utf8' }, (error, stdout) => (error ? reject(error) : resolvePromise(stdout.trim().split('\n')[0])));
  });
  let timer;
  const ended = launched.exited.then((r) => {
    throw new Error(`the app ended (${r.code}) before showing a window: ${r.stderr}`);
  });
  const cap = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('no window appeared')), capMs);
  });
  try {
    return await Promise.race([found, ended, cap]);
  } finally {
    clearTimeout(timer);
    search.kill();
  }
}
