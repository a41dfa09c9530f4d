// Starts the real app for end-to-end tests, with its own XDG folders, under
// the current X display (or under Xvfb when there is none).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const repoRoot = resolve(new URL('../../..', import.meta.url).pathname);
export const appPath = process.env.ORVANE_APP || join(repoRoot, 'build', 'orvane');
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

export function runApp({ args = [], env = {}, dirs = freshHome() } = {}) {
  const childEnv = {
    ...process.env,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    GTK_A11Y: 'none',
    NO_AT_BRIDGE: '1',
    ...env,
  };
  let command = appPath;
  let commandArgs = args;
  if (!childEnv.DISPLAY && !childEnv.WAYLAND_DISPLAY) {
    command = 'xvfb-run';
    commandArgs = ['-a', '-s', '-screen 0 1600x1000x24', 'dbus-run-session', '--', appPath, ...args];
  }
  return new Promise((resolvePromise) => {
    const child = spawn(command, commandArgs, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (code) => resolvePromise({ code, stdout, stderr, dirs }));
  });
}

// Runs a page test file inside the app; the result carries its summary line.
export async function runPageTest(file, options = {}) {
  const result = await runApp({ ...options, args: ['--run-test', file, ...(options.args || [])] });
  const summary = result.stdout.match(/^(\d+) passed, (\d+) failed$/m);
  return { ...result, passed: summary ? Number(summary[1]) : 0, failed: summary ? Number(summary[2]) : -1 };
}
