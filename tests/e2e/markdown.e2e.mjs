import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, runPageTest, repoRoot } from './lib/app.mjs';

test('the app reaches the Markdown store and answers its folder dialog from the test script', async () => {
  const dirs = freshHome();
  try {
    // The dialog's answer goes through a link; the store binds the real folder.
    mkdirSync(join(dirs.home, 'real', 'picked'), { recursive: true });
    symlinkSync(join(dirs.home, 'real'), join(dirs.home, 'linked'));
    const result = await runPageTest(join(repoRoot, 'tests/e2e/pages/markdown.page.js'), {
      dirs,
      env: { ORVANE_TEST_DIALOG: join(dirs.home, 'linked', 'picked') },
    });
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 3, result.stdout + result.stderr);
    const notes = join(dirs.home, 'Documents', 'Orvane');
    assert.equal(readFileSync(join(notes, 'hello.md'), 'utf8'), 'hello\n');
    assert.equal(statSync(notes).mode & 0o777, 0o700);
    assert.ok(existsSync(join(dirs.home, 'real', 'picked', '.orvane')));
  } finally {
    dirs.remove();
  }
});
