import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { runPageTest, repoRoot, buildDir } from './lib/app.mjs';

test('closing the window waits for the page to write what is pending', async () => {
  const result = await runPageTest(join(repoRoot, 'tests/e2e/pages/quit.page.js'), { env: { ORVANE_TEST_CLOSE: '1' } });
  try {
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.code, 0, result.stderr);
    const out = execFileSync(join(buildDir, 'orvane-cmd'), [
      '--data', join(result.dirs.data, 'app.orvane.desktop'),
      '--config', join(result.dirs.config, 'app.orvane.desktop'),
      '--cache', join(result.dirs.cache, 'app.orvane.desktop'),
      'plugin:sql|select',
      JSON.stringify({ db: 'sqlite:orvane-client.db', query: 'SELECT value_json FROM meta WHERE key = $1', values: ['quitProbe'] }),
    ], { env: { ...process.env, HOME: result.dirs.home } }).toString();
    assert.deepEqual(JSON.parse(out), [{ value_json: '"flushed"' }], result.stdout + result.stderr);
  } finally {
    result.dirs.remove();
  }
});
