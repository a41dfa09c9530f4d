import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, launchApp, runPageTest, repoRoot, windowOf } from './lib/app.mjs';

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

test('a second launch with a Markdown file hands it to the running window', async () => {
  const dirs = freshHome();
  mkdirSync(join(dirs.home, 'elsewhere'), { recursive: true });
  const file = join(dirs.home, 'elsewhere', 'second.md');
  writeFileSync(file, 'handed over\n');
  // The bare shell: no client page whose own handler would take the ticket.
  const page = join(dirs.home, 'wait-for-ticket.page.js');
  writeFileSync(page, `
const shell = window.__ORVANE_SHELL__;
test('the ticket of the second launch arrives', async () => {
  // The first launch opened no file, so the one ticket is the second
  // launch's (it may already be there: the second launch starts once the
  // window shows, which can be before this runs).
  const tickets = await waitFor(async () => {
    const pending = await shell.invoke('native_markdown_open_peek');
    return pending.length ? pending : null;
  }, 'a ticket');
  assert.equal(tickets.length, 1);
  assert.equal(tickets[0].displayName, 'second.md');
  const read = await shell.invoke('native_markdown_open_read', { request: { ticketId: tickets[0].ticketId } });
  assert.equal(read.body, 'handed over\\n');
});`);
  const first = launchApp({ dirs, args: ['--empty-page', '--run-test', page] });
  const started = [first];
  try {
    await windowOf(first);
    const second = launchApp({ dirs, args: [file] });
    started.push(second);
    const handed = await second.exited;
    assert.equal(handed.code, 0, handed.stdout + handed.stderr);
    assert.doesNotMatch(handed.stderr, /error while running/);
    const done = await first.exited;
    assert.equal(done.code, 0, done.stdout + done.stderr);
    assert.match(done.stdout, /^1 passed, 0 failed$/m, done.stdout + done.stderr);
    assert.equal(readFileSync(file, 'utf8'), 'handed over\n');
  } finally {
    for (const one of started) {
      if (one.child.exitCode === null && one.child.signalCode === null) one.child.kill();
      await one.exited;
    }
    dirs.remove();
  }
});
