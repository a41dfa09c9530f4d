// End to end: the test build installed into a temporary prefix updates
// itself from the fake server (the next version, orvane-next, packed with tar
// and signed at test time), relaunches in place and confirms the new version:
// once driven by the page through the native command, once by a person in
// the settings with real clicks. Run from the build folder instead, it asks
// for no update at all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';

import { freshHome, repoRoot, buildDir, runApp } from './lib/app.mjs';
import { DRIVER_PAGE_PRELUDE, startInputDriver } from './lib/input-driver.mjs';
import { startFakeServer } from '../fake-server/server.mjs';
import { publishRelease, tarArchive } from '../fake-server/updates.mjs';
import { IDENTIFIER, makeBundle } from '../update/lib/bundle.mjs';

const NEXT = '0.9.15';

// The app installed under a fresh home, the fake update server over TLS and
// the next release's archive (`publish()` announces it).
async function installedApp(t) {
  const server = await startFakeServer({ tls: true });
  t.after(() => server.close());
  const dirs = freshHome();
  t.after(() => dirs.remove());
  const prefix = join(dirs.home, 'opt');
  execFileSync(join(repoRoot, 'scripts', 'install'), ['--prefix', prefix, '--binary', process.env.ORVANE_APP ?? join(buildDir, 'orvane-test')], {
    env: { ...process.env, HOME: dirs.home, XDG_DATA_HOME: dirs.data },
  });
  const installed = join(prefix, 'Orvane.app', 'Contents', 'MacOS', 'orvane');
  assert.ok(existsSync(installed));
  assert.match(readFileSync(join(dirs.data, 'applications', `${IDENTIFIER}.desktop`), 'utf8'), new RegExp(`Exec="${installed}" %U`));

  const next = join(dirs.home, 'next');
  mkdirSync(next);
  makeBundle(next, { binary: join(buildDir, 'orvane-next'), executable: 'orvane', version: NEXT });
  const archive = tarArchive(next, 'Orvane.app');
  return {
    server,
    dirs,
    installed,
    publish: () => publishRelease(server, { version: NEXT, archive }),
    env: { ORVANE_TEST_UPDATE_HOST: `127.0.0.1:${server.port}`, ORVANE_TEST_TRUST_CERT: server.certPath },
  };
}

// The update went through: confirmed, the backup gone, the new program in
// place, the archive fetched once.
function assertUpdated({ dirs, installed, server }) {
  const store = join(dirs.cache, IDENTIFIER, 'app-update-v1');
  const launch = JSON.parse(readFileSync(join(store, 'launch.json'), 'utf8'));
  assert.equal(launch.actualVersion, NEXT);
  assert.equal(launch.confirmedUpdate, true);
  assert.equal(existsSync(join(store, 'rollback.app')), false);
  assert.deepEqual(readFileSync(installed), readFileSync(join(buildDir, 'orvane-next')));
  assert.equal(server.log.filter((e) => e.path.startsWith('/downloads/')).length, 1);
}

test('an installed app updates itself, relaunches and confirms the new version', async (t) => {
  const app = await installedApp(t);
  app.publish();
  const result = await runApp({
    app: app.installed,
    dirs: app.dirs,
    args: ['--run-test', join(repoRoot, 'tests/e2e/pages/update.page.js')],
    env: app.env,
  });
  assert.match(result.stdout, /^1 passed, 0 failed$/m, result.stdout + result.stderr);
  assert.equal(result.code, 0, result.stderr);
  assertUpdated(app);
});

test('in the settings: check, find the release, install it, and read the confirmation after the restart', async (t) => {
  const app = await installedApp(t);
  const input = await startInputDriver();
  t.after(() => input.close());
  // The page has the release published once its first check found none;
  // after the relaunch it has the server hold release checks back while it
  // holds the update command with one.
  const publisher = http.createServer((req, res) => {
    if (req.url === '/publish') app.publish();
    if (req.url === '/hold') Object.assign(app.server.knobs, { stallMs: 1000, stallPath: '/api/updates/' });
    if (req.url === '/answer') app.server.knobs.stallMs = 0;
    res.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'text/plain' });
    res.end('published');
  });
  await new Promise((resolve) => publisher.listen(0, '127.0.0.1', resolve));
  t.after(() => publisher.close());

  const file = join(app.dirs.home, 'update-settings.page.js');
  const control = `http://127.0.0.1:${publisher.address().port}`;
  const constants = { CONTROL: input.url, PARAMS: { publish: `${control}/publish`, hold: `${control}/hold`, answer: `${control}/answer` } };
  const head = Object.entries(constants).map(([name, value]) => `const ${name} = ${JSON.stringify(value)};\n`).join('');
  writeFileSync(file, `${head}${DRIVER_PAGE_PRELUDE}\n${readFileSync(join(repoRoot, 'tests/e2e/pages/update-settings.page.js'), 'utf8')}`);
  const result = await runApp({
    app: app.installed,
    dirs: app.dirs,
    args: ['--run-test', file],
    env: { ...app.env, DISPLAY: input.display },
  });
  assert.match(result.stdout, /^1 passed, 0 failed$/m, result.stdout + result.stderr);
  assert.equal(result.code, 0, result.stderr);
  assertUpdated(app);
  const automatic = execFileSync(process.env.ORVANE_CMD || join(buildDir, 'orvane-cmd'), [
    '--data', join(app.dirs.data, IDENTIFIER), '--config', join(app.dirs.config, IDENTIFIER), '--cache', join(app.dirs.cache, IDENTIFIER),
    'plugin:sql|select', JSON.stringify({ db: 'sqlite:orvane-client.db', query: "SELECT value_json FROM meta WHERE key = 'automaticUpdates'", values: [] }),
  ], { encoding: 'utf8', env: { ...process.env, HOME: app.dirs.home } });
  assert.deepEqual(JSON.parse(automatic), [{ value_json: 'false' }], 'the setting survives the update');
});

test('run from the build folder: the settings say updates apply to an installed copy, and nothing is asked for', async (t) => {
  const server = await startFakeServer({ tls: true });
  t.after(() => server.close());
  const dirs = freshHome();
  t.after(() => dirs.remove());
  // A release is there to be found, should anything ask.
  const next = join(dirs.home, 'next');
  mkdirSync(next);
  makeBundle(next, { binary: join(buildDir, 'orvane-next'), executable: 'orvane', version: NEXT });
  publishRelease(server, { version: NEXT, archive: tarArchive(next, 'Orvane.app') });
  // The snapshot stays in build/ for a person to look at.
  const png = join(buildDir, 'update-build-folder.png');
  const result = await runApp({
    dirs,
    args: ['--run-test', join(repoRoot, 'tests/e2e/pages/update-build-folder.page.js'), '--snapshot', png],
    env: { ORVANE_TEST_UPDATE_HOST: `127.0.0.1:${server.port}`, ORVANE_TEST_TRUST_CERT: server.certPath },
  });
  assert.match(result.stdout, /^1 passed, 0 failed$/m, result.stdout + result.stderr);
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(server.log.filter((e) => e.path.startsWith('/api/updates/') || e.path.startsWith('/downloads/')), []);
  const store = join(dirs.cache, IDENTIFIER, 'app-update-v1');
  assert.equal(existsSync(join(store, 'launch.json')), false, 'no launch receipt');
  assert.equal(existsSync(join(store, 'transaction.json')), false, 'no update transaction');
});
