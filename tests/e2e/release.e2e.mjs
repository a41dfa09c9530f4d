// The app a user runs (build/orvane, what ./scripts/run starts) has none of
// the test hooks: the test options are unknown to it, the ORVANE_TEST_*
// variables do nothing and there are no native_test_* commands. The test
// build beside it has them all, so each check can fail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { appPath, buildDir, freshHome, launchApp, runApp, windowOf } from './lib/app.mjs';

const releaseApp = process.env.ORVANE_RELEASE_APP || join(buildDir, 'orvane');

test('the release executable carries no test hook', () => {
  const release = readFileSync(releaseApp);
  const testBuild = readFileSync(appPath);
  const hooks = [
    '--run-test', '--snapshot', '--window-size', '--empty-page',
    'ORVANE_TEST_TRUST_CERT', 'ORVANE_TEST_UPDATE_HOST', 'ORVANE_TEST_FAIL_SETUP', 'ORVANE_TEST_FAIL_CONTEXT', 'ORVANE_TEST_CLOSE',
    'native_test_echo', 'native_test_emit', 'native_test_channel',
  ];
  for (const hook of hooks) {
    assert.ok(testBuild.includes(hook), `the test build has ${hook}`);
    assert.ok(!release.includes(hook), `the release build has ${hook}`);
  }
});

test('the release app refuses the test options and runs no page test', async () => {
  const dirs = freshHome();
  try {
    const page = join(dirs.home, 'ran.page.js');
    writeFileSync(page, "test('ran', () => {});\n");
    const snapshot = join(dirs.home, 'snapshot.png');
    const cases = [['--run-test', page], ['--snapshot', snapshot], ['--window-size', '900x700'], ['--empty-page']];
    for (const args of cases) {
      const result = await runApp({ app: releaseApp, dirs, args });
      assert.notEqual(result.code, 0, args.join(' '));
      assert.ok(result.stderr.includes(args[0]), `${args[0]}: ${result.stderr}`);
      assert.doesNotMatch(result.stdout, /passed/);
    }
    assert.equal(existsSync(snapshot), false);
  } finally {
    dirs.remove();
  }
});

test('the release app ignores the test variables', async () => {
  // The test build ends at once with status 101 under each of these.
  const env = { ORVANE_TEST_FAIL_SETUP: 'native_recording_store_busy', ORVANE_TEST_FAIL_CONTEXT: 'broken' };
  const launched = launchApp({ app: releaseApp, env });
  try {
    await windowOf(launched);
  } finally {
    launched.child.kill();
    await launched.exited;
    launched.dirs.remove();
  }
  const refused = await runApp({ env });
  refused.dirs.remove();
  assert.equal(refused.code, 101, refused.stderr);
});
