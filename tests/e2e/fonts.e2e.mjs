import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runPageTest, repoRoot, buildDir } from './lib/app.mjs';

// The web view is given the page's font stacks with the macOS names replaced
// by the fonts they stand for here. The first screen must come out exactly as
// it does when the names are looked up one by one through the system's own
// fontconfig file (a configuration the environment names is left alone, so
// the app then neither aliases nor restates anything).
test('the restated font stacks draw the first screen exactly as the page\'s own', async () => {
  const shots = [];
  for (const [name, env] of [['restated', {}], ['system', { FONTCONFIG_FILE: '/etc/fonts/fonts.conf' }]]) {
    const png = join(buildDir, `fonts-${name}.png`);
    const result = await runPageTest(join(repoRoot, 'tests/e2e/pages/fonts.page.js'), {
      args: ['--window-size', '1180x780', '--snapshot', png], env,
    });
    result.dirs.remove();
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.code, 0, result.stderr);
    shots.push({ name, stdout: result.stdout, digest: createHash('sha256').update(readFileSync(png)).digest('hex') });
  }
  const [restated, system] = shots;
  assert.match(restated.stdout, /^body: "DejaVu Sans", "Noto Sans CJK SC", system-ui, sans-serif$/m);
  assert.match(restated.stdout, /^code: "DejaVu Sans Mono", monospace$/m);
  assert.match(system.stdout, /^body: -apple-system, BlinkMacSystemFont, "SF Pro Text", "PingFang SC", "Microsoft YaHei", system-ui, sans-serif$/m);
  assert.match(system.stdout, /^code: ui-monospace, monospace$/m);
  assert.equal(restated.digest, system.digest, 'the snapshots differ (build/fonts-restated.png, build/fonts-system.png)');
});
