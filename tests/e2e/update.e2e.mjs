// End to end: the test build installed into a temporary prefix updates
// itself from the fake server (the next version, orvane-next, packed with tar
// and signed at test time), relaunches in place and confirms the new version.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { freshHome, repoRoot, buildDir, runApp } from './lib/app.mjs';
import { startFakeServer } from '../fake-server/server.mjs';
import { publishRelease, tarArchive } from '../fake-server/updates.mjs';
import { IDENTIFIER, makeBundle } from '../update/lib/bundle.mjs';

test('an installed app updates itself, relaunches and confirms the new version', async (t) => {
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
  makeBundle(next, { binary: join(buildDir, 'orvane-next'), executable: 'orvane', version: '0.9.15' });
  publishRelease(server, { version: '0.9.15', archive: tarArchive(next, 'Orvane.app') });

  const result = await runApp({
    app: installed,
    dirs,
    args: ['--run-test', join(repoRoot, 'tests/e2e/pages/update.page.js')],
    env: { ORVANE_TEST_UPDATE_HOST: `127.0.0.1:${server.port}`, ORVANE_TEST_TRUST_CERT: server.certPath },
  });
  assert.match(result.stdout, /^1 passed, 0 failed$/m, result.stdout + result.stderr);
  assert.equal(result.code, 0, result.stderr);

  const store = join(dirs.cache, IDENTIFIER, 'app-update-v1');
  const launch = JSON.parse(readFileSync(join(store, 'launch.json'), 'utf8'));
  assert.equal(launch.actualVersion, '0.9.15');
  assert.equal(launch.confirmedUpdate, true);
  assert.equal(existsSync(join(store, 'rollback.app')), false);
  assert.deepEqual(readFileSync(installed), readFileSync(join(buildDir, 'orvane-next')));
  assert.equal(server.log.filter((e) => e.path.startsWith('/downloads/')).length, 1);
});
