import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, runPageTest, repoRoot } from './lib/app.mjs';

test('a Markdown file given on the command line reaches the page as a ticket and is never written', async () => {
  const dirs = freshHome();
  try {
    mkdirSync(join(dirs.home, 'elsewhere'), { recursive: true });
    const file = join(dirs.home, 'elsewhere', 'opened note.md');
    const body = '# Opened\n\nfrom the file manager\n';
    writeFileSync(file, body);
    writeFileSync(join(dirs.home, 'elsewhere', 'plain.txt'), 'not markdown');
    const result = await runPageTest(join(repoRoot, 'tests/e2e/pages/open-file.page.js'), {
      dirs,
      args: [file, join(dirs.home, 'elsewhere', 'plain.txt')],
    });
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 1, result.stdout + result.stderr);
    assert.equal(readFileSync(file, 'utf8'), body);
  } finally {
    dirs.remove();
  }
});
