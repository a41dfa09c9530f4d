// Bridge round trips measured inside the real page. WebKit's performance.now()
// counts whole milliseconds here, so calls are timed in short runs whose
// rounding errors cancel out over many runs; the runs of the cases being
// compared take turns, so that the machine's load hits each alike. A figure
// is the median over blocks of the mean time per call within a block.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const blocks = Number(process.argv[2] || 31);
// No-op calls per case and block, in runs of ten; a tenth as many selects,
// in runs of two.
const perBlock = Number(process.argv[3] || 200);
const app = process.env.ORVANE_APP || 'build/orvane-test';
const home = mkdtempSync(join(tmpdir(), 'orvane-bench-'));
const page = join(home, 'bridge.page.js');

writeFileSync(page, `
const BLOCKS = ${blocks};
const PER_BLOCK = ${perBlock};
const shell = window.__ORVANE_SHELL__;
const bare = window.webkit.messageHandlers.orvaneBare;
const db = 'sqlite:orvane-client.db';
const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const timeRun = async (fn, calls) => {
  const start = performance.now();
  for (let i = 0; i < calls; i++) await fn();
  return performance.now() - start;
};
const measure = async (cases, run, perBlock) => {
  const rounds = Math.max(1, Math.round(perBlock / run));
  const out = Object.fromEntries(Object.keys(cases).map((k) => [k, []]));
  for (const fn of Object.values(cases)) await timeRun(fn, run * 5);  // warm up
  for (let b = 0; b < BLOCKS; b++) {
    const total = Object.fromEntries(Object.keys(cases).map((k) => [k, 0]));
    for (let r = 0; r < rounds; r++) {
      for (const [name, fn] of Object.entries(cases)) total[name] += await timeRun(fn, run);
    }
    for (const name of Object.keys(cases)) out[name].push(total[name] / (rounds * run));
  }
  return Object.fromEntries(Object.entries(out).map(([k, v]) => [k, median(v)]));
};

test('bridge round trips', async () => {
  await waitFor(() => document.readyState === 'complete');
  assert.equal(await bare.postMessage('noop'), 'noop');
  assert.equal(await shell.invoke('native_test_echo'), null);
  const noop = await measure({
    bare: () => bare.postMessage('noop'),
    task: () => shell.invoke('native_test_echo'),
    main: () => shell.invoke('plugin:app|version'),
  }, 10, PER_BLOCK);

  assert.equal(await shell.invoke('plugin:sql|load', { db }), db);
  const unit = 'Plain text note 笔记 line, ';
  for (let i = 0; i < 100; i++) {
    let body = '';
    while (new TextEncoder().encode(body + unit).length <= 2048) body += unit;
    await shell.invoke('plugin:sql|execute', {
      db,
      query: 'INSERT OR REPLACE INTO notes (id, body, created_at, updated_at) VALUES ($1, $2, $3, $3)',
      values: ['bench-' + String(i).padStart(3, '0'), i + ' ' + body, 1700000000000 + i],
    });
  }
  const query = 'SELECT * FROM notes WHERE id LIKE $1 ORDER BY id';
  const select = () => shell.invoke('plugin:sql|select', { db, query, values: ['bench-%'] });
  const rows = await select();
  assert.equal(rows.length, 100);
  const text = JSON.stringify(rows);
  await bare.postMessage('set:' + text);
  assert.deepEqual(JSON.parse(await bare.postMessage('get')), rows);
  const big = await measure({
    bare: async () => JSON.parse(await bare.postMessage('get')),
    select,
  }, 2, Math.max(2, PER_BLOCK / 10));
  log('RESULT ' + JSON.stringify({ noop, big, bytes: new TextEncoder().encode(text).length }));
});
`);

const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, 'data'),
  XDG_CONFIG_HOME: join(home, 'config'),
  XDG_CACHE_HOME: join(home, 'cache'),
  GTK_A11Y: 'none',
  NO_AT_BRIDGE: '1',
};
const result = spawnSync(app, ['--run-test', page], { env, encoding: 'utf8' });
rmSync(home, { recursive: true, force: true });
const line = (result.stdout || '').split('\n').find((l) => l.startsWith('RESULT '));
if (result.status !== 0 || !line) {
  console.error(`bench/bridge: the page run failed (status ${result.status})\n${result.stdout}${result.stderr}`);
  process.exit(1);
}
const { noop, big, bytes } = JSON.parse(line.slice('RESULT '.length));
const ms = (v) => `${v.toFixed(3)} ms`;
const of = `median of ${blocks} blocks of ${perBlock} calls`;
const ofSelects = `median of ${blocks} blocks of ${Math.max(2, perBlock / 10)} calls`;
console.log(`bridge: no-op command (task pool) ${ms(noop.task)}, bare script message ${ms(noop.bare)} (${of}), ratio ${(noop.task / noop.bare).toFixed(2)}`);
console.log(`bridge: no-op shell command (main thread) ${ms(noop.main)}, bare script message ${ms(noop.bare)}, ratio ${(noop.main / noop.bare).toFixed(2)}`);
console.log(`bridge: select of 100 notes of 2 KB (${(bytes / 1024).toFixed(0)} KB of JSON) ${ms(big.select)}, bare round trip of the same JSON text ${ms(big.bare)} (${ofSelects}), ratio ${(big.select / big.bare).toFixed(2)}`);
