// Launch-to-ready: from spawning the process until the page has loaded and
// the shell reports it (the process then exits at once).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const runs = Number(process.argv[2] || 9);
const app = process.env.ORVANE_APP || 'build/orvane-test';
const home = mkdtempSync(join(tmpdir(), 'orvane-bench-'));
const readyTest = join(home, 'ready.page.js');
writeFileSync(readyTest, "test('ready', () => waitFor(() => document.readyState === 'complete'));\n");
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, 'data'),
  XDG_CONFIG_HOME: join(home, 'config'),
  XDG_CACHE_HOME: join(home, 'cache'),
  GTK_A11Y: 'none',
  NO_AT_BRIDGE: '1',
};

function launch(args) {
  const start = process.hrtime.bigint();
  const result = spawnSync(app, args, { env, encoding: 'utf8' });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (result.status !== 0) throw new Error(`${args.join(' ')} exited ${result.status}: ${result.stderr}`);
  return ms;
}
const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Warm the page cache once for each, then alternate so noise hits both.
launch(['--empty-page']);
launch(['--run-test', readyTest]);
const empty = [];
const full = [];
for (let i = 0; i < runs; i++) {
  empty.push(launch(['--empty-page']));
  full.push(launch(['--run-test', readyTest]));
}
rmSync(home, { recursive: true, force: true });
const a = median(full);
const b = median(empty);
console.log(`startup: app ${a.toFixed(1)} ms, empty page ${b.toFixed(1)} ms (median of ${runs}), ratio ${(a / b).toFixed(2)}`);
