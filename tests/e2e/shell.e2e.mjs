import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runApp, runPageTest, repoRoot, buildDir, freshHome } from './lib/app.mjs';

test('bridge, policy and navigation inside the real page', async () => {
  const result = await runPageTest(join(repoRoot, 'tests/e2e/pages/shell.page.js'));
  result.dirs.remove();
  assert.equal(result.failed, 0, result.stdout + result.stderr);
  assert.ok(result.passed >= 9, result.stdout);
  assert.equal(result.code, 0);
});

test('the SQL facility from the real page', async () => {
  const result = await runPageTest(join(repoRoot, 'tests/e2e/pages/sql.page.js'));
  const dbFile = join(result.dirs.config, 'app.orvane.desktop', 'orvane-client.db');
  const { statSync } = await import('node:fs');
  const mode = statSync(dbFile).mode & 0o777;
  const dirMode = statSync(join(result.dirs.config, 'app.orvane.desktop')).mode & 0o777;
  result.dirs.remove();
  assert.equal(result.failed, 0, result.stdout + result.stderr);
  assert.equal(result.code, 0);
  assert.equal(mode, 0o600);
  assert.equal(dirMode, 0o700);
});

// Another program reading the database while the app writes: the page's
// own loads (the client loads the database more than once) and a long run of
// commits, against `sqlite3 -readonly` started again and again until the app
// is done. The app must neither die nor fail a statement.
const OUTSIDE_READER_PAGE = `
test('commits go on while another program reads the database', async () => {
  const shell = window.__ORVANE_SHELL__;
  const db = 'sqlite:orvane-client.db';
  await shell.invoke('plugin:sql|load', { db });
  await shell.invoke('plugin:sql|load', { db });
  const body = 'n'.repeat(2000);
  for (let i = 0; i < 1500; i++) {
    await shell.invoke('plugin:sql|execute', {
      db,
      query: 'INSERT INTO notes (id, body, created_at, updated_at) VALUES ($1, $2, 1, 1) '
        + 'ON CONFLICT(id) DO UPDATE SET body = excluded.body, updated_at = updated_at + 1; '
        + "INSERT INTO meta (key, value_json) VALUES ('mirror', $3) "
        + 'ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json',
      values: ['note-' + (i % 500), body + i, String(i)],
    });
  }
  const rows = await shell.invoke('plugin:sql|select', { db, query: "SELECT value_json AS v FROM meta WHERE key = 'mirror'", values: [] });
  assert.deepEqual(rows, [{ v: '1499' }]);
});
`;

test('another program reading the database while the app writes', async () => {
  const dirs = freshHome();
  const { writeFileSync } = await import('node:fs');
  const { execFile } = await import('node:child_process');
  const file = join(dirs.home, 'outside-reader.page.js');
  writeFileSync(file, OUTSIDE_READER_PAGE);
  const dbFile = join(dirs.config, 'app.orvane.desktop', 'orvane-client.db');
  let running = true;
  const run = runPageTest(file, { dirs }).finally(() => { running = false; });
  let reads = 0;
  const failures = [];
  while (running) {
    if (!existsSync(`${dbFile}-wal`)) {
      await new Promise((r) => { setTimeout(r, 20); });
      continue;
    }
    await new Promise((r) => {
      execFile('sqlite3', ['-readonly', '-cmd', '.timeout 10000', dbFile, 'select count(*) from meta'], (error, stdout, stderr) => {
        if (error && running) failures.push(stderr || String(error));
        r();
      });
    });
    reads++;
  }
  const result = await run;
  dirs.remove();
  assert.equal(result.failed, 0, result.stdout + result.stderr);
  assert.equal(result.passed, 1, result.stdout + result.stderr);
  assert.equal(result.code, 0, result.stderr);
  assert.ok(reads > 0);
  assert.deepEqual(failures, []);
});

test('start-up failures print the fixed message and exit 101', async () => {
  const cases = [
    { env: { ORVANE_TEST_FAIL_SETUP: 'native_recording_store_busy' },
      stderr: /^error while running Orvane: native_recording_store_busy$/m },
    { env: { ORVANE_TEST_FAIL_CONTEXT: 'broken' },
      stderr: /^the generated application context failed during its creation$/m },
  ];
  for (const c of cases) {
    const result = await runApp({ env: c.env });
    result.dirs.remove();
    assert.equal(result.code, 101, JSON.stringify(c.env) + result.stderr);
    assert.match(result.stderr, c.stderr);
  }
});

test('a start creates no client database before the page loads it', async () => {
  const dirs = freshHome();
  const file = join(dirs.home, 'empty.page.js');
  const { writeFileSync } = await import('node:fs');
  writeFileSync(file, "test('loaded', () => waitFor(() => document.readyState === 'complete'));");
  // The bare shell: the native start-up alone must not open the database.
  const result = await runPageTest(file, { dirs, args: ['--empty-page'] });
  assert.equal(result.failed, 0, result.stdout + result.stderr);
  assert.equal(existsSync(join(dirs.config, 'app.orvane.desktop', 'orvane-client.db')), false);
  dirs.remove();
});

test('the window snapshot shows the page', async () => {
  const out = join(buildDir, 'snapshot-main.png');
  const result = await runApp({ args: ['--snapshot', out] });
  result.dirs.remove();
  assert.equal(result.code, 0, result.stderr);
  const png = readFileSync(out);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  assert.ok(width >= 780 && height >= 500, `${width}x${height}`);
});
