#!/usr/bin/env node
// Reads the section "__ov_release" back from the executable with objcopy and
// checks the record: magic, length, compact sorted JSON, digest, and every
// embedded file against the build's output folder.
//   check-release-identity.mjs APP DIST IDENTIFIER
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { brotliDecompressSync } from 'node:zlib';

const [app, dist, identifier] = process.argv.slice(2);
let passed = 0;
let failed = 0;
function check(name, fn) {
  try { fn(); passed++; console.log(`ok - ${name}`); }
  catch (error) { failed++; console.log(`not ok - ${name}: ${error.message}`); }
}
function expect(cond, message) { if (!cond) throw new Error(message); }
const sha = (b) => createHash('sha256').update(b).digest();

const dir = mkdtempSync(join(tmpdir(), 'orvane-identity-'));
const out = join(dir, 'section.bin');
execFileSync('objcopy', ['-O', 'binary', '--only-section=__ov_release', app, out]);
const section = readFileSync(out);
const headers = execFileSync('objdump', ['-h', app]).toString();
rmSync(dir, { recursive: true, force: true });

const magic = Buffer.from('ORVANE_RELEASE_IDENTITY_V1\0', 'latin1');
let json;
check('the section starts with the magic and is filled exactly', () => {
  expect(section.subarray(0, magic.length).equals(magic), 'magic');
  const length = section.readUInt32LE(magic.length);
  expect(section.length === magic.length + 4 + length + 32, `section ${section.length} bytes, JSON ${length}`);
  json = section.subarray(magic.length + 4, magic.length + 4 + length);
  expect(/__ov_release[^\n]*\n[^\n]*READONLY/.test(headers), 'section is read-only');
});
check('the trailer is the SHA-256 of the JSON', () => {
  expect(section.subarray(section.length - 32).equals(sha(json)), 'digest');
});
let record;
check('the JSON is compact with keys sorted at every level', () => {
  record = JSON.parse(json.toString('utf8'));
  const canonical = (v) => Array.isArray(v) ? `[${v.map(canonical).join(',')}]`
    : v && typeof v === 'object'
      ? `{${Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))).map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`
      : JSON.stringify(v);
  expect(canonical(record) === json.toString('utf8'), 'not canonical');
  const keys = Object.keys(record);
  expect(keys.indexOf('format') === 1, `first key sorts before format: ${keys}`);
});
check('the build fields', () => {
  expect(record.format === 'orvane-macos-release-identity-v1', record.format);
  expect(record.version === '0.9.14', record.version);
  expect(record[Object.keys(record)[0]] === '0.9.14', 'package version');
  expect(record.identifier === identifier, record.identifier);
  expect(record.target === 'x86_64-unknown-linux-gnu', record.target);
  expect(record.frontendIsCanonicalDist === true, 'canonical dist');
  expect(JSON.stringify(record.windows) === '[{"label":"main","visible":true}]', 'windows');
});
check('frontendFiles lists every built file, sorted, matching its bytes', () => {
  const files = [];
  const walk = (d) => readdirSync(d, { withFileTypes: true }).forEach((e) => {
    const full = join(d, e.name);
    if (e.isDirectory()) walk(full); else files.push(relative(dist, full));
  });
  walk(dist);
  files.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const paths = record.frontendFiles.map((f) => f.path);
  expect(JSON.stringify(paths) === JSON.stringify(files), `paths ${paths} vs ${files}`);
  for (const f of record.frontendFiles) {
    const bytes = readFileSync(join(dist, f.path));
    expect(f.bytes === bytes.length, `${f.path} bytes`);
    expect(f.sha256 === sha(bytes).toString('hex'), `${f.path} sha256`);
    expect(f.packedPrefixHex.length === 64 || f.packedPrefixHex.length === f.packedBytes * 2, `${f.path} prefix`);
    if (f.path !== 'index.html') expect(f.embeddedSha256 === f.sha256, `${f.path} embedded`);
  }
});
check('the packed streams in the executable match the record', () => {
  const binary = readFileSync(app);
  for (const f of record.frontendFiles) {
    const prefix = Buffer.from(f.packedPrefixHex, 'hex');
    let at = binary.indexOf(prefix);
    let found = false;
    while (at >= 0 && !found) {
      const stream = binary.subarray(at, at + f.packedBytes);
      if (sha(stream).toString('hex') === f.packedSha256) {
        expect(sha(brotliDecompressSync(stream)).toString('hex') === f.embeddedSha256, `${f.path} embedded content`);
        found = true;
      }
      at = binary.indexOf(prefix, at + 1);
    }
    expect(found, `${f.path}: stream not found in the executable`);
  }
});
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
