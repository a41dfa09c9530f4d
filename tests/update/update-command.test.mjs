// native_app_update through orvane-cmd run from a test bundle, against the
// fake server's update service over TLS: the store, the records, the release
// check, the signed download, the backup and the install, as tables of cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, linkSync, mkdirSync, readFileSync, readdirSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import https from 'node:https';
import { join } from 'node:path';

import { startFakeServer } from '../fake-server/server.mjs';
import { publishRelease, releaseSignature, tarArchive } from '../fake-server/updates.mjs';
import { CMD_BINARY, CURRENT_VERSION, cmdBundle, makeBundle, stdioHost, tempRoot, update, BUILD_DIR } from './lib/bundle.mjs';

const NEXT = '0.9.15';

async function server(t) {
  const s = await startFakeServer({ tls: true });
  t.after(() => s.close());
  s.env = { ORVANE_TEST_UPDATE_HOST: `127.0.0.1:${s.port}`, ORVANE_TEST_TRUST_CERT: s.certPath };
  return s;
}

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

// A .tar.gz holding a bundle of `version` (the next release by default).
function nextArchive(t, options = {}) {
  const root = tempRoot(t, 'orvane-next-');
  makeBundle(root, { binary: join(BUILD_DIR, 'orvane-cmd-next'), executable: 'orvane-cmd', version: NEXT, ...options });
  return tarArchive(root, 'Orvane.app');
}

test('status answers from main only and reports a fresh transaction without writing it', async (t) => {
  const b = cmdBundle(t);
  assert.equal((await update(b, { action: 'status' }, { window: 'other' })).error, 'update_window_denied');
  const answer = await update(b, { action: 'status' });
  assert.ok(answer.ok, answer.error);
  assert.deepEqual(Object.keys(answer.value), ['cachePresent', 'currentVersion', 'installedBundle', 'lastErrorCode', 'launchReceipt', 'pendingIntent', 'platform', 'transaction']);
  assert.equal(answer.value.currentVersion, CURRENT_VERSION);
  assert.equal(answer.value.transaction.phase, 'idle');
  assert.equal(answer.value.transaction.schema, 1);
  assert.equal(Object.keys(answer.value.transaction).length, 13);
  assert.equal(statSync(b.store).mode & 0o777, 0o700);
  assert.deepEqual(readdirSync(b.store), []);
});

test('status tells an installed bundle from a copy run anywhere else', async (t) => {
  const cases = [
    { name: 'a bundle of this program', bundle: () => cmdBundle(t), installed: true },
    { name: 'the build folder', bundle: () => ({ ...cmdBundle(t), binary: CMD_BINARY }), installed: false },
    { name: 'a bundle of another program', bundle: () => cmdBundle(t, { identifier: 'org.example.other' }), installed: false },
    { name: 'a bundle not named *.app', bundle: () => cmdBundle(t, { name: 'Orvane' }), installed: false },
  ];
  for (const c of cases) {
    const answer = await update(c.bundle(), { action: 'status' });
    assert.ok(answer.ok, answer.error);
    assert.equal(answer.value.installedBundle, c.installed, c.name);
  }
});

test('the test certificate is trusted for the host 127.0.0.1 only, not for one that merely begins with it', async (t) => {
  // A server on 127.0.0.10 whose certificate, made for that address, is
  // handed over as the test certificate.
  const dir = tempRoot(t, 'orvane-tls-');
  const keyPath = join(dir, 'key.pem');
  const certPath = join(dir, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', keyPath, '-out', certPath,
    '-days', '2', '-subj', '/CN=127.0.0.10', '-addext', 'subjectAltName=IP:127.0.0.10',
  ], { stdio: 'ignore' });
  const requests = [];
  const other = https.createServer({ key: readFileSync(keyPath), cert: readFileSync(certPath) }, (req, res) => {
    requests.push(req.url);
    res.writeHead(204);
    res.end();
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.10', resolve));
  t.after(() => other.close());
  const b = cmdBundle(t);
  const answer = await update(b, { action: 'check' }, {
    env: { ORVANE_TEST_UPDATE_HOST: `127.0.0.10:${other.address().port}`, ORVANE_TEST_TRUST_CERT: certPath },
  });
  assert.equal(answer.error, 'update_check_failed');
  assert.deepEqual(requests, []);
});

test('request reading refuses unknown keys and wrong types; accepts the array form', async (t) => {
  const b = cmdBundle(t);
  const cases = [
    { request: { action: 'status', extra: 1 }, error: /unknown field `extra`/ },
    { request: { version: '1.0.0' }, error: /missing field `action`/ },
    { request: { action: 5 }, error: /invalid type/ },
    { request: ['status', null, null], error: /invalid length 3/ },
    { request: 'status', error: /invalid type/ },
  ];
  for (const c of cases) {
    const answer = await update(b, c.request);
    assert.equal(answer.ok, false, JSON.stringify(c.request));
    assert.match(answer.error, /^invalid args `request` for command `native_app_update`: /);
    assert.match(answer.error, c.error);
  }
  assert.ok((await update(b, ['status', null, null, null])).ok);
  assert.equal((await update(b, { action: 'unknown' })).error, 'update_request_invalid');
});

test('the store folder: mode set back to 0700; a link or a file in its place is refused', async (t) => {
  const b = cmdBundle(t);
  mkdirSync(b.store, { mode: 0o755 });
  chmodSync(b.store, 0o755);
  assert.ok((await update(b, { action: 'status' })).ok);
  assert.equal(statSync(b.store).mode & 0o777, 0o700);

  const linked = cmdBundle(t);
  mkdirSync(join(linked.root, 'elsewhere'));
  symlinkSync(join(linked.root, 'elsewhere'), linked.store);
  assert.equal((await update(linked, { action: 'status' })).error, 'update_cache_invalid');
  assert.deepEqual(readdirSync(join(linked.root, 'elsewhere')), []);

  const file = cmdBundle(t);
  writeFileSync(file.store, 'x');
  assert.equal((await update(file, { action: 'check' })).error, 'update_cache_invalid');
});

test('a damaged transaction.json fails every action and stays as it was', async (t) => {
  const s = await server(t);
  const damaged = [
    { name: 'schema 2', text: JSON.stringify({ schema: 2, phase: 'idle', fromVersion: '', targetVersion: '', attempts: 0, updatedAt: 0, processId: 0, sessionId: '' }) },
    { name: 'unknown key', text: JSON.stringify({ schema: 1, phase: 'idle', fromVersion: '', targetVersion: '', attempts: 0, updatedAt: 0, processId: 0, sessionId: '', x: 1 }) },
    { name: 'text after the object', text: '{"schema":1,"phase":"idle","fromVersion":"","targetVersion":"","attempts":0,"updatedAt":0,"processId":0,"sessionId":""},' },
  ];
  for (const d of damaged) {
    const b = cmdBundle(t);
    mkdirSync(b.store, { mode: 0o700 });
    writeFileSync(join(b.store, 'transaction.json'), d.text);
    for (const action of ['status', 'check', 'failure', 'cancelCache', 'ackReady']) {
      assert.equal((await update(b, { action, code: 'save_failed' }, { env: s.env })).error, 'update_cache_invalid', `${d.name}: ${action}`);
    }
    assert.equal(readFileSync(join(b.store, 'transaction.json'), 'utf8'), d.text);
  }
  // A second hard link, and a FIFO (read without blocking).
  const linked = cmdBundle(t);
  mkdirSync(linked.store, { mode: 0o700 });
  writeFileSync(join(linked.root, 'other.json'), '{}');
  linkSync(join(linked.root, 'other.json'), join(linked.store, 'transaction.json'));
  assert.equal((await update(linked, { action: 'status' })).error, 'update_cache_invalid');
  const fifo = cmdBundle(t);
  mkdirSync(fifo.store, { mode: 0o700 });
  execFileSync('mkfifo', [join(fifo.store, 'transaction.json')]);
  assert.equal((await update(fifo, { action: 'status' })).error, 'update_cache_invalid');
});

test('check: no release, releases not newer, malformed versions and wrong addresses', async (t) => {
  const s = await server(t);
  const b = cmdBundle(t);
  const none = await update(b, { action: 'check' }, { env: s.env });
  assert.ok(none.ok, none.error);
  assert.equal(none.value.available, false);
  assert.equal(none.value.version, CURRENT_VERSION);
  assert.equal(none.value.notes, '');
  assert.equal(none.value.pendingIntent, null);
  assert.equal(existsSync(join(b.store, 'transaction.json')), false);
  assert.equal((await update(b, { action: 'download', version: NEXT }, { env: s.env })).error, 'update_no_release');

  // A release that is not newer is no release: nothing is written.
  for (const version of [CURRENT_VERSION, '0.9.13', '00.09.014']) {
    const fresh = cmdBundle(t);
    publishRelease(s, { version, archive: Buffer.from('x') });
    const answer = await update(fresh, { action: 'check' }, { env: s.env });
    assert.ok(answer.ok, `${version}: ${answer.error}`);
    assert.equal(answer.value.available, false, version);
    assert.equal(existsSync(join(fresh.store, 'transaction.json')), false, version);
  }

  const refused = [
    { name: 'two parts', release: { version: '1.2' }, error: 'update_version_invalid' },
    { name: 'leading v', release: { version: 'v1.2.3' }, error: 'update_version_invalid' },
    { name: 'suffix', release: { version: '1.2.3-beta' }, error: 'update_version_invalid' },
    { name: 'other host', release: { version: NEXT, urlHost: 'example.org' }, error: 'update_release_invalid' },
    { name: 'other file name', release: { version: NEXT, fileName: `Orvane-${NEXT}-linux-aarch64.app.tar.gz` }, error: 'update_release_invalid' },
    { name: 'other version text', release: { version: NEXT, fileName: 'Orvane-0.9.16-linux-x86_64.app.tar.gz' }, error: 'update_release_invalid' },
    { name: 'empty signature', release: { version: NEXT, signature: '' }, error: 'update_release_invalid' },
    { name: 'signature over 8 KiB', release: { version: NEXT, signature: 'A'.repeat(8196) }, error: 'update_release_invalid' },
  ];
  for (const c of refused) {
    const fresh = cmdBundle(t);
    publishRelease(s, { archive: Buffer.from('x'), ...c.release });
    assert.equal((await update(fresh, { action: 'check' }, { env: s.env })).error, c.error, c.name);
    const stored = readJson(join(fresh.store, 'transaction.json'));
    assert.equal(stored.phase, 'error', c.name);
    assert.equal(stored.lastErrorCode, c.error, c.name);
  }

  // Leading zeros compare as numbers: 01.002.3 is newer than 0.9.14 but its
  // archive name carries the text as announced.
  const zeros = cmdBundle(t);
  publishRelease(s, { version: '01.002.3', archive: Buffer.from('x') });
  assert.equal((await update(zeros, { action: 'check' }, { env: s.env })).value.version, '01.002.3');

  s.knobs.release = null;
  s.knobs.failNext = { status: 500, path: '/api/updates/' };
  assert.equal((await update(cmdBundle(t), { action: 'check' }, { env: s.env })).error, 'update_check_failed');
  // Without the test host the check goes to the configured host, which the
  // test machine cannot reach.
  assert.equal((await update(cmdBundle(t), { action: 'check' }, { env: { ORVANE_TEST_UPDATE_HOST: '127.0.0.1:1' } })).error, 'update_check_failed');
});

test('check finds a release; download verifies, caches and reports progress once', async (t) => {
  const s = await server(t);
  const b = cmdBundle(t);
  const archive = nextArchive(t);
  publishRelease(s, { version: NEXT, archive, notes: 'Better' });
  const check = await update(b, { action: 'check' }, { env: s.env });
  assert.ok(check.ok, check.error);
  assert.equal(check.value.available, true);
  assert.equal(check.value.notes, 'Better');
  assert.equal(check.value.downloadReady, false);
  assert.equal(check.value.transaction.phase, 'checked');
  assert.equal(check.value.transaction.fromVersion, CURRENT_VERSION);
  assert.equal(check.value.transaction.targetVersion, NEXT);
  assert.deepEqual(Object.keys(readJson(join(b.store, 'transaction.json'))), ['schema', 'phase', 'fromVersion', 'targetVersion', 'archiveSha256', 'pendingIntent', 'attempts', 'lastErrorCode', 'lastErrorAt', 'updatedAt', 'processId', 'sessionId', 'rollback']);

  assert.equal((await update(b, { action: 'download' }, { env: s.env })).error, 'update_version_required');
  assert.equal((await update(b, { action: 'download', version: '0.9.16' }, { env: s.env })).error, 'update_superseded');
  assert.equal(readJson(join(b.store, 'transaction.json')).lastErrorCode, 'update_superseded');

  const host = stdioHost(b, { env: s.env });
  t.after(() => host.close());
  const args = { request: { action: 'download', version: NEXT }, onEvent: { __orvaneChannel: 7 } };
  const first = await host.call('native_app_update', args);
  assert.ok(first.ok, first.error);
  assert.deepEqual(first.value, { bytes: archive.length, cached: false, downloadReady: true, version: NEXT });
  const events = host.messages.filter((m) => m.channel === 7).map((m) => m.message);
  assert.deepEqual(events[0], { data: { contentLength: archive.length }, event: 'Started' });
  assert.equal(events.at(-1).event, 'Finished');
  const progress = events.filter((e) => e.event === 'Progress');
  assert.equal(progress.reduce((sum, e) => sum + e.data.chunkLength, 0), archive.length);
  assert.equal(events.filter((e) => e.event === 'Started').length, 1);
  assert.equal(readJson(join(b.store, 'transaction.json')).phase, 'ready');
  assert.equal(readJson(join(b.store, 'transaction.json')).lastErrorCode, null);
  const cache = readJson(join(b.store, 'cache.json'));
  assert.equal(cache.bytes, archive.length);
  assert.deepEqual(readFileSync(join(b.store, 'archive.bin')), archive);
  assert.equal(statSync(join(b.store, 'archive.bin')).mode & 0o777, 0o600);

  host.messages.length = 0;
  const second = await host.call('native_app_update', args);
  assert.deepEqual(second.value, { bytes: archive.length, cached: true, downloadReady: true, version: NEXT });
  assert.deepEqual(host.messages, []);
  await host.close();

  // A damaged cache.json: check goes on, notes the code, keeps the phase;
  // the next download clears it.
  writeFileSync(join(b.store, 'cache.json'), '{');
  const damaged = await update(b, { action: 'check' }, { env: s.env });
  assert.ok(damaged.ok, damaged.error);
  assert.equal(damaged.value.downloadReady, false);
  assert.equal(damaged.value.lastErrorCode, 'update_cache_invalid');
  assert.equal(damaged.value.transaction.phase, 'ready');
  assert.equal((await update(b, { action: 'status' })).value.cachePresent, true);
  const again = await update(b, { action: 'download', version: NEXT }, { env: s.env });
  assert.equal(again.value.cached, false);
  assert.equal((await update(b, { action: 'status' })).value.lastErrorCode, null);
});

test('downloads refused: signature, key, status, size; a cached archive that does not verify', async (t) => {
  const s = await server(t);
  const archive = Buffer.from('archive bytes');
  const cases = [
    { name: 'flipped byte', publish: { signature: releaseSignature(Buffer.from('archive bytez')) }, error: 'update_download_failed' },
    { name: 'other key', publish: { key: 'other' }, error: 'update_download_failed' },
    { name: 'edited trusted comment', publish: { signature: Buffer.from(Buffer.from(releaseSignature(archive), 'base64').toString().replace('timestamp:1700000000', 'timestamp:1700000001')).toString('base64') }, error: 'update_download_failed' },
    { name: 'status 404', knobs: { downloadStatus: 404 }, error: 'update_download_failed', noStart: true },
    { name: 'status 500', knobs: { downloadStatus: 500 }, error: 'update_download_failed', noStart: true },
    { name: 'empty archive', knobs: { downloadSize: 0 }, publish: { signature: releaseSignature(Buffer.alloc(0)) }, error: 'update_archive_size' },
    { name: 'announced 268,435,457', knobs: { downloadContentLength: 268_435_457 }, error: 'update_archive_size', announced: 268_435_457 },
  ];
  for (const c of cases) {
    const b = cmdBundle(t);
    Object.assign(s.knobs, { downloadStatus: 200, downloadSize: null, downloadContentLength: undefined }, c.knobs ?? {});
    publishRelease(s, { version: NEXT, archive, ...c.publish });
    const host = stdioHost(b, { env: s.env });
    const answer = await host.call('native_app_update', { request: { action: 'download', version: NEXT }, onEvent: { __orvaneChannel: 1 } });
    await host.close();
    assert.equal(answer.error, c.error, c.name);
    const events = host.messages.map((m) => m.message.event);
    assert.ok(!events.includes('Finished'), c.name);
    if (c.noStart) assert.deepEqual(events, [], c.name);
    if (c.announced) assert.equal(host.messages[0].message.data.contentLength, c.announced, c.name);
    assert.equal(existsSync(join(b.store, 'archive.bin')), false, c.name);
    assert.equal(readJson(join(b.store, 'transaction.json')).lastErrorCode, c.error, c.name);
  }
  Object.assign(s.knobs, { downloadStatus: 200, downloadSize: null, downloadContentLength: undefined });

  // A cached archive whose record matches but whose signature does not verify.
  const b = cmdBundle(t);
  publishRelease(s, { version: NEXT, archive });
  assert.ok((await update(b, { action: 'download', version: NEXT }, { env: s.env })).ok);
  const other = Buffer.from('another archive');
  writeFileSync(join(b.store, 'archive.bin'), other);
  const cache = readJson(join(b.store, 'cache.json'));
  cache.bytes = other.length;
  cache.sha256 = execFileSync('sha256sum', [join(b.store, 'archive.bin')]).toString().slice(0, 64);
  writeFileSync(join(b.store, 'cache.json'), JSON.stringify(cache));
  const check = await update(b, { action: 'check' }, { env: s.env });
  assert.equal(check.value.lastErrorCode, 'update_signature_invalid');
  assert.equal(check.value.downloadReady, false);
  assert.equal((await update(b, { action: 'install', version: NEXT }, { env: s.env })).error, 'update_download_required');
});

test('the size cap: 268,435,456 bytes are taken, one more is not', async (t) => {
  const s = await server(t);
  for (const size of [268_435_456, 268_435_457]) {
    const b = cmdBundle(t);
    const body = Buffer.alloc(size);
    s.knobs.downloadSize = size;
    s.knobs.downloadContentLength = null; // no length announced: the cap counts what arrives
    publishRelease(s, { version: NEXT, archive: Buffer.alloc(1), signature: releaseSignature(body) });
    const answer = await update(b, { action: 'download', version: NEXT }, { env: s.env });
    if (size === 268_435_456) {
      assert.ok(answer.ok, answer.error);
      assert.equal(answer.value.bytes, size);
    } else {
      assert.equal(answer.error, 'update_archive_size');
    }
  }
  s.knobs.downloadSize = null;
  s.knobs.downloadContentLength = undefined;
});

test('intents, failures and cancelCache', async (t) => {
  const s = await server(t);
  const b = cmdBundle(t);
  publishRelease(s, { version: NEXT, archive: nextArchive(t) });
  assert.equal((await update(b, { action: 'setIntent', intent: 'manual', version: NEXT }, { env: s.env })).error, 'update_download_required');
  assert.ok((await update(b, { action: 'download', version: NEXT }, { env: s.env })).ok);
  const cases = [
    { request: { action: 'setIntent', intent: 'sometime', version: NEXT }, error: 'update_request_invalid' },
    { request: { action: 'setIntent', intent: 'manual' }, error: 'update_version_required' },
    { request: { action: 'setIntent', intent: 'automatic', version: NEXT }, pendingIntent: 'automatic' },
    { request: { action: 'setIntent', version: '0.9.99' }, error: 'update_superseded' },
    { request: { action: 'setIntent', version: NEXT }, pendingIntent: null },
    { request: { action: 'setIntent', intent: 'manual', version: NEXT }, pendingIntent: 'manual' },
    { request: { action: 'failure', code: 'not_listed' }, error: 'update_request_invalid' },
    { request: { action: 'failure' }, error: 'update_request_invalid' },
    { request: { action: 'failure', code: 'sync_wait_timeout' }, phase: 'error', lastErrorCode: 'sync_wait_timeout' },
    { request: { action: 'cancelCache' }, error: 'update_superseded' },
    { request: { action: 'cancelCache', version: NEXT }, phase: 'idle', pendingIntent: null, cachePresent: false },
  ];
  for (const c of cases) {
    const answer = await update(b, c.request, { env: s.env });
    const name = JSON.stringify(c.request);
    if (c.error) {
      assert.equal(answer.error, c.error, name);
      assert.equal(readJson(join(b.store, 'transaction.json')).lastErrorCode, c.error, name);
      continue;
    }
    assert.ok(answer.ok, `${name}: ${answer.error}`);
    if ('pendingIntent' in c) assert.equal(answer.value.pendingIntent, c.pendingIntent, name);
    if (c.phase) assert.equal(answer.value.transaction.phase, c.phase, name);
    if (c.lastErrorCode) assert.equal(answer.value.lastErrorCode, c.lastErrorCode, name);
    if ('cachePresent' in c) assert.equal(answer.value.cachePresent, c.cachePresent, name);
  }
  assert.equal(existsSync(join(b.store, 'cache.json')), false);
  assert.equal(existsSync(join(b.store, 'archive.bin')), false);
});

test('the lease: a second process gets update_busy at once; status still answers', async (t) => {
  const s = await server(t);
  const b = cmdBundle(t);
  publishRelease(s, { version: NEXT, archive: Buffer.alloc(200_000), signature: releaseSignature(Buffer.alloc(200_000)) });
  s.knobs.downloadStallMs = Infinity;
  const host = stdioHost(b, { env: s.env });
  t.after(() => host.close());
  const pending = host.call('native_app_update', { request: { action: 'download', version: NEXT }, onEvent: { __orvaneChannel: 1 } });
  // Wait until the download has begun (its first piece arrived).
  for (let i = 0; i < 6000 && host.messages.length === 0; i += 1) await new Promise((r) => setTimeout(r, 20));
  assert.ok(host.messages.length > 0);
  // Another process on the same cache folder (its own data and config).
  const second = { ...cmdBundle(t), binary: b.binary };
  second.dirs = { ...second.dirs, cache: b.dirs.cache };
  assert.equal((await update(second, { action: 'check' }, { env: s.env })).error, 'update_busy');
  const status = await update(second, { action: 'status' });
  assert.equal(status.value.transaction.phase, 'downloading');
  assert.equal(status.value.transaction.lastErrorCode, null);
  s.knobs.downloadStallMs = 0;
  await s.close();
  assert.equal((await pending).error, 'update_download_failed');
  await host.close();
});
