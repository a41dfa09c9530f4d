// The fake server's update service: the release endpoint, the archives under
// /downloads/ and their knobs; its signatures checked by the minisign tool.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startFakeServer } from '../fake-server/server.mjs';
import { publicKeyText, publishRelease, signatureFile, tarArchive } from '../fake-server/updates.mjs';

const KEY_FILE = readFileSync(new URL('../../keys/updater.pub', import.meta.url), 'utf8').trim();

function get(server, path) {
  return new Promise((resolve, reject) => {
    const req = https.get({ host: '127.0.0.1', port: server.port, path, ca: server.cert }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
  });
}

function tempDir(t) {
  const dir = mkdtempSync(join(tmpdir(), 'orvane-updates-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// minisign -V with the public key text (Base64 of the key file): exit status.
function minisignVerifies(dir, keyText, data, sigFile) {
  const keyLine = Buffer.from(keyText, 'base64').toString('utf8').split('\n')[1];
  writeFileSync(join(dir, 'data'), data);
  writeFileSync(join(dir, 'data.minisig'), sigFile);
  return spawnSync('minisign', ['-q', '-V', '-P', keyLine, '-m', join(dir, 'data'), '-x', join(dir, 'data.minisig')]).status;
}

test('the test key is the default build setting', () => {
  assert.equal(publicKeyText('test'), KEY_FILE);
  assert.notEqual(publicKeyText('other'), KEY_FILE);
});

test('signatures pass minisign -V; a changed byte, comment or key does not', (t) => {
  const dir = tempDir(t);
  const data = Buffer.from('archive body');
  const flipped = Buffer.from(data);
  flipped[0] ^= 1;
  const cases = [
    { name: 'pre-hashed', data, sig: signatureFile(data), key: 'test', ok: true },
    { name: 'legacy', data, sig: signatureFile(data, { legacy: true }), key: 'test', ok: true },
    { name: 'other key signs', data, sig: signatureFile(data, { key: 'other' }), key: 'test', ok: false },
    { name: 'other key checks its own', data, sig: signatureFile(data, { key: 'other' }), key: 'other', ok: true },
    { name: 'flipped byte', data: flipped, sig: signatureFile(data), key: 'test', ok: false },
    { name: 'edited trusted comment', data, sig: signatureFile(data).replace('timestamp:1700000000', 'timestamp:1700000001'), key: 'test', ok: false },
  ];
  for (const c of cases) {
    assert.equal(minisignVerifies(dir, publicKeyText(c.key), c.data, c.sig) === 0, c.ok, c.name);
  }
});

test('endpoint answers 204 without a release and the release with one; archives download over TLS', async (t) => {
  const server = await startFakeServer({ tls: true, token: 'T' });
  t.after(() => server.close());
  assert.equal((await get(server, '/api/updates/linux-x86_64/0.9.14')).status, 204);

  const dir = tempDir(t);
  mkdirSync(join(dir, 'Orvane.app', 'Contents', 'MacOS'), { recursive: true });
  writeFileSync(join(dir, 'Orvane.app', 'Contents', 'MacOS', 'orvane'), 'binary');
  const archive = tarArchive(dir, 'Orvane.app');
  const release = publishRelease(server, { version: '0.9.15', archive });
  const answer = await get(server, '/api/updates/linux-x86_64/0.9.14');
  assert.equal(answer.status, 200);
  const body = JSON.parse(answer.body);
  assert.deepEqual(body, release);
  const entry = body.platforms['linux-x86_64'];
  assert.equal(entry.url, `https://127.0.0.1:${server.port}/downloads/Orvane-0.9.15-linux-x86_64.app.tar.gz`);

  const download = await get(server, new URL(entry.url).pathname);
  assert.equal(download.status, 200);
  assert.equal(download.headers['content-length'], String(archive.length));
  assert.deepEqual(download.body, archive);
  assert.equal(minisignVerifies(dir, KEY_FILE, download.body, Buffer.from(entry.signature, 'base64')), 0);
  const listing = execFileSync('tar', ['-tzf', '-'], { input: download.body }).toString();
  assert.match(listing, /Orvane\.app\/Contents\/MacOS\/orvane/);
});

test('download knobs: status, Content-Length, size, stall', async (t) => {
  const server = await startFakeServer({ tls: true });
  t.after(() => server.close());
  publishRelease(server, { version: '1.0.0', archive: Buffer.from('abc') });
  const path = '/downloads/Orvane-1.0.0-linux-x86_64.app.tar.gz';

  server.knobs.downloadStatus = 500;
  assert.equal((await get(server, path)).status, 500);
  server.knobs.downloadStatus = 200;

  server.knobs.downloadContentLength = null;
  let answer = await get(server, path);
  assert.equal(answer.headers['content-length'], undefined);
  assert.equal(answer.headers['transfer-encoding'], 'chunked');
  assert.equal(answer.body.toString(), 'abc');

  server.knobs.downloadContentLength = undefined;
  server.knobs.downloadSize = 100_000;
  server.knobs.downloadStallMs = 50;
  answer = await get(server, path);
  assert.equal(answer.body.length, 100_000);
  assert.equal(answer.headers['content-length'], '100000');
  assert.equal((await get(server, '/downloads/missing.tar.gz')).status, 200); // size knob serves any name
  server.knobs.downloadSize = null;
  assert.equal((await get(server, '/downloads/missing.tar.gz')).status, 404);
});
