import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runPageTest, repoRoot, buildDir } from './lib/app.mjs';

// The snapshots stay in build/ for a person to look at.
for (const [width, height] of [[1180, 780], [780, 540]]) {
  test(`layout at ${width} x ${height}`, async () => {
    const png = join(buildDir, `layout-${width}x${height}.png`);
    const result = await runPageTest(join(repoRoot, 'tests/e2e/pages/layout.page.js'), {
      args: ['--window-size', `${width}x${height}`, '--snapshot', png],
    });
    result.dirs.remove();
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.code, 0);
    const bytes = readFileSync(png);
    assert.equal(bytes.readUInt32BE(16), width);
    assert.equal(bytes.readUInt32BE(20), height);
  });
}
