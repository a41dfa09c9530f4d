// Every key the user types reaches a note, also on a machine too busy to give
// the page its keys at once: keys around Ctrl+N, the end of a sentence typed
// as the window closes, Tab in every modal, saves refused by a full disk, and
// a click made while the page still loads. The busy machine is made on
// purpose: the input driver stops and continues the app's web process in
// turns, a small file system of the test's own fills up, or the app holds
// its page's code back (a test build switch) while the test clicks.
//
// Real input comes from xdotool on the app's X display; the pages ask for it
// through the input driver whose address is put in front as `CONTROL`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  closeSync, mkdirSync, openSync, rmSync, writeSync,
} from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { startInputDriver } from './lib/input-driver.mjs';
import {
  newToken, newVaultKey, select, writeMeta,
} from './lib/accept.mjs';
import { freshHome, launchApp, runPageTest } from './lib/app.mjs';

let input = null;
let display = '';

before(async () => {
  input = await startInputDriver({ keyDelayMs: 40 });
  ({ display } = input);
});

after(() => input?.close());

async function runPage(name, dirs, { constants = {}, env = {} } = {}) {
  try {
    return await runPageTest(input.writePage(name, dirs.home, constants), { dirs, env: { DISPLAY: display, ...env } });
  } finally {
    await input.calm();
  }
}

function passed(result, count) {
  const detail = `${result.stdout}\n${result.stderr}`;
  assert.equal(result.failed, 0, detail);
  assert.equal(result.passed, count, detail);
}

const bodies = (dirs) => select(dirs, 'SELECT body FROM notes').map((row) => row.body).sort();

test('keys around Ctrl+N on a busy machine: those before it stay in the old note, those after it make the new one', async () => {
  const dirs = freshHome();
  try {
    passed(await runPage('keys-create.page.js', dirs, { constants: { ROUNDS: 4 } }), 1);
    assert.deepEqual(bodies(dirs), [
      'round 1 alpha tail 1', 'round 2 alpha beta tail 2', 'round 3 alpha beta tail 3', 'round 4 alpha beta omega',
    ]);
  } finally {
    dirs.remove();
  }
});

test('the end of a sentence typed as the window closes on a busy machine is stored', async () => {
  const first = 'The window closes';
  const rest = ' right after the last word of this sentence.';
  const dirs = freshHome();
  try {
    const result = await runPage('keys-quit.page.js', dirs, {
      constants: { FIRST: first, REST: rest },
      env: { ORVANE_TEST_CLOSE: '1' },
    });
    passed(result, 1);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(bodies(dirs), [first + rest]);
  } finally {
    dirs.remove();
  }
});

test('Tab and Shift+Tab go round inside every modal, Escape closes it, and typing afterwards reaches a note', async () => {
  const dirs = freshHome();
  try {
    // A configuration the settings can copy; nothing answers at the address.
    writeMeta(dirs, { serverUrl: 'http://127.0.0.1:9', serverToken: newToken(), vaultKey: newVaultKey() });
    passed(await runPage('keys-modals.page.js', dirs), 5);
    assert.ok(bodies(dirs).includes('after every dialog'));
  } finally {
    dirs.remove();
  }
});

// The client database's folder on a file system of its own, 8 MiB, which the
// page fills and frees through POST /fill and /free.
async function smallDisk(folder) {
  mkdirSync(folder, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=8m,mode=0700', 'tmpfs', folder], { stdio: 'pipe' });
  } catch {
    return null;
  }
  const filler = join(folder, 'filler');
  const fill = () => {
    const fd = openSync(filler, 'w');
    const block = Buffer.alloc(4096, 120);
    try {
      for (;;) writeSync(fd, block);
    } catch (error) {
      if (error.code !== 'ENOSPC') throw error;
    } finally {
      closeSync(fd);
    }
  };
  const server = http.createServer((req, res) => {
    let answer = 'ok';
    try {
      if (req.url === '/fill') fill();
      else if (req.url === '/free') rmSync(filler, { force: true });
      else answer = `unknown ${req.url}`;
    } catch (error) {
      answer = String(error.message || error);
    }
    res.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'text/plain' });
    res.end(answer);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    async remove() {
      await new Promise((resolve) => server.close(resolve));
      execFileSync('umount', ['-l', folder]);
    },
  };
}

test('saves refused by a full disk are retried and stored once space is back; notes can still be switched', async (t) => {
  const dirs = freshHome();
  const disk = await smallDisk(dirs.config);
  try {
    if (!disk) {
      t.skip('mounting a small file system needs root');
      return;
    }
    passed(await runPage('keys-full-disk.page.js', dirs, { constants: { DISK: disk.url } }), 1);
    assert.deepEqual(bodies(dirs), ['first note', 'made while full', 'second note typed while full']);
  } finally {
    await disk?.remove();
    dirs.remove();
  }
});

test('a click while the page still loads counts: the settings do not open over the typing that follows', async () => {
  const dirs = freshHome();
  try {
    // The app holds its page's entry module (its name carries a hash of the
    // build) back until the page has taken input.
    const launched = launchApp({
      dirs,
      args: ['--run-test', input.writePage('keys-early-click.page.js', dirs.home)],
      env: { DISPLAY: display, ORVANE_TEST_HOLD_ASSET: '/assets/index-' },
    });
    let stderr = '';
    await new Promise((resolve, reject) => {
      launched.child.stderr.on('data', (chunk) => {
        stderr += chunk;
        if (stderr.includes('holding /assets/index-')) resolve();
      });
      launched.exited.then((r) => reject(new Error(`the app ended (${r.code}) before loading its page: ${r.stderr}`)));
    });
    // The page has begun (it asks for its code) and its code has not come.
    const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim();
    const window = xdotool('search', '--sync', '--onlyvisible', '--pid', String(launched.child.pid)).split('\n')[0];
    xdotool('windowfocus', '--sync', window);
    xdotool('mousemove', '--window', window, '300', '600', 'click', '1');
    const result = await launched.exited;
    const summary = result.stdout.match(/^(\d+) passed, (\d+) failed$/m);
    assert.ok(summary, `${result.stdout}\n${result.stderr}`);
    passed({ ...result, passed: Number(summary[1]), failed: Number(summary[2]) }, 1);
  } finally {
    dirs.remove();
  }
});
