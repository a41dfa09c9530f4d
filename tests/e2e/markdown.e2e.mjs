import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  existsSync, mkdirSync, readFileSync, renameSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { freshHome, runPageTest, repoRoot } from './lib/app.mjs';
import { DRIVER_PAGE_PRELUDE, startInputDriver } from './lib/input-driver.mjs';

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

// Reads and writes files of the notes folder for the page, as another program
// would (a write goes through a new file moved into place, as editors save).
function startDiskServer(folder) {
  let spare = 0;
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      let status = 200;
      let answer = '';
      try {
        const request = JSON.parse(body || '{}');
        if (typeof request.path !== 'string' || request.path.includes('..') || request.path.startsWith('/')) {
          throw new Error('a path inside the folder');
        }
        const file = join(folder, request.path);
        if (req.url === '/read') {
          answer = existsSync(file) ? readFileSync(file, 'utf8') : '';
        } else if (req.url === '/write') {
          spare += 1;
          const temporary = join(folder, '..', `disk-write-${spare}.tmp`);
          writeFileSync(temporary, request.text);
          renameSync(temporary, file);
        } else {
          throw new Error(`unknown request ${req.url}`);
        }
      } catch (error) {
        status = 400;
        answer = String(error.message || error);
      }
      res.writeHead(status, { 'access-control-allow-origin': '*', 'content-type': 'text/plain; charset=utf-8' });
      res.end(answer);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}

test('in the app: the card shows the folder, a typed note becomes <title>.md, an edit on disk reaches the editor, the menu names the file manager', async () => {
  const dirs = freshHome();
  const input = await startInputDriver({ keyDelayMs: 40 });
  const notes = join(dirs.home, 'Documents', 'Orvane');
  const diskServer = await startDiskServer(notes);
  try {
    const file = join(dirs.home, 'markdown-app.page.js');
    const head = Object.entries({ CONTROL: input.url, DISK: diskServer.url, NOTES_DIR: notes })
      .map(([name, value]) => `const ${name} = ${JSON.stringify(value)};\n`).join('');
    writeFileSync(file, `${head}${DRIVER_PAGE_PRELUDE}\n${readFileSync(join(repoRoot, 'tests/e2e/pages/markdown-app.page.js'), 'utf8')}`);
    const result = await runPageTest(file, { dirs, env: { DISPLAY: input.display } });
    assert.equal(result.failed, 0, result.stdout + result.stderr);
    assert.equal(result.passed, 4, result.stdout + result.stderr);
    const text = readFileSync(join(notes, 'Shopping list.md'), 'utf8');
    assert.ok(text.startsWith('Shopping list\nmilk, bread and eggs\n<!-- orvane:v1:'), text);
  } finally {
    await diskServer.close();
    input.close();
    dirs.remove();
  }
});
