#!/usr/bin/env node
// Turns the web build's output folder into C++ data compiled into the app:
// the Brotli-compressed asset table (identical files share one stream) with a
// perfect-hash index, the CSP hash sources of every script file, and the
// release identity record placed in the ELF section "__ov_release".
//
//   node scripts/embed-assets.mjs DIST OUT.cpp --identifier ID --version V --target TRIPLE
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { brotliCompressSync, constants as z } from 'node:zlib';
import { JSDOM } from 'jsdom';

const [distDir, outFile, ...rest] = process.argv.slice(2);
const opt = (name) => {
  const i = rest.indexOf(name);
  if (i < 0 || i + 1 >= rest.length) throw new Error(`missing ${name}`);
  return rest[i + 1];
};
const identifier = opt('--identifier');
const version = opt('--version');
const target = opt('--target');

const sha256 = (b) => createHash('sha256').update(b).digest();
const hex = (b) => Buffer.from(b).toString('hex');

function listFiles(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const full = join(d, e.name);
      if (e.isDirectory()) walk(full);
      else if (e.isFile()) out.push(relative(dir, full).split('\\').join('/'));
    }
  };
  walk(dir);
  return out;
}

// Compares as bytes (UTF-8), not as UTF-16 code units.
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// HTML pages are parsed and serialised again before embedding.
function embedHtml(bytes) {
  const dom = new JSDOM(bytes.toString('utf8'));
  return Buffer.from(dom.serialize(), 'utf8');
}

function inlineScriptHashes(bytes) {
  const dom = new JSDOM(bytes.toString('utf8'));
  return [...dom.window.document.querySelectorAll('script:not([src])')]
    .map((s) => `'sha256-${sha256(Buffer.from(s.textContent, 'utf8')).toString('base64')}'`);
}

const files = listFiles(distDir).sort(byteOrder);
const streams = [];            // distinct Brotli streams
const streamByDigest = new Map();
const entries = [];
const scriptHashes = [];
const pageHashes = [];
for (const path of files) {
  const original = readFileSync(join(distDir, path));
  const embedded = path.endsWith('.html') ? embedHtml(original) : original;
  const key = hex(sha256(embedded));
  let index = streamByDigest.get(key);
  if (index === undefined) {
    const packed = brotliCompressSync(embedded, {
      params: { [z.BROTLI_PARAM_QUALITY]: 11, [z.BROTLI_PARAM_SIZE_HINT]: embedded.length },
    });
    index = streams.length;
    streams.push(packed);
    streamByDigest.set(key, index);
  }
  const packed = streams[index];
  entries.push({
    key: '/' + path,
    stream: index,
    size: embedded.length,
    record: {
      bytes: original.length,
      embeddedSha256: hex(sha256(embedded)),
      packedBytes: packed.length,
      packedPrefixHex: hex(packed.subarray(0, 32)),
      packedSha256: hex(sha256(packed)),
      path,
      sha256: hex(sha256(original)),
    },
  });
  if (path.endsWith('.js')) scriptHashes.push(`'sha256-${sha256(original).toString('base64')}'`);
  if (path.endsWith('.html')) pageHashes.push({ key: '/' + path, hashes: inlineScriptHashes(original) });
}

// FNV-1a with a seed; the generator searches a seed that gives no collision.
function fnv(seed, text) {
  let h = (0x811c9dc5 ^ seed) >>> 0;
  for (const byte of Buffer.from(text, 'utf8')) {
    h ^= byte;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}
let slotCount = 1;
while (slotCount < entries.length * 2) slotCount *= 2;
let seed = 0;
for (;; seed++) {
  const used = new Set(entries.map((e) => fnv(seed, e.key) & (slotCount - 1)));
  if (used.size === entries.length) break;
  if (seed > 1_000_000) { slotCount *= 2; seed = 0; }
}
const slots = new Array(slotCount).fill(-1);
entries.forEach((e, i) => { slots[fnv(seed, e.key) & (slotCount - 1)] = i; });

// Keys sorted at every level, no whitespace.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value).sort(byteOrder).map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}
const identity = {
  buildPackageVersion: version,
  format: 'orvane-macos-release-identity-v1',
  frontendFiles: entries.map((e) => e.record).sort((a, b) => byteOrder(a.path, b.path)),
  frontendIsCanonicalDist: true,
  identifier,
  target,
  version,
  windows: [{ label: 'main', visible: true }],
};
const json = Buffer.from(canonical(identity), 'utf8');
const magic = Buffer.from('ORVANE_RELEASE_IDENTITY_V1\0', 'latin1');
const length = Buffer.alloc(4);
length.writeUInt32LE(json.length);
const record = Buffer.concat([magic, length, json, sha256(json)]);

const bytesLiteral = (buf) => {
  const parts = [];
  for (let i = 0; i < buf.length; i += 24) {
    parts.push(Array.from(buf.subarray(i, i + 24), (b) => `${b}`).join(','));
  }
  return parts.join(',\n');
};
const cString = (s) => JSON.stringify(s);

let cpp = `// Generated by scripts/embed-assets.mjs from the web build. Do not edit.
#include "shell/assets.h"
#include "update/release_identity.h"

namespace orvane::assets {
namespace {
`;
streams.forEach((s, i) => {
  cpp += `const unsigned char kStream${i}[${s.length}] = {\n${bytesLiteral(s)}};\n`;
});
cpp += `const AssetEntry kEntries[${entries.length}] = {\n`;
for (const e of entries) {
  cpp += `  {${cString(e.key)}, kStream${e.stream}, ${streams[e.stream].length}, ${e.size}},\n`;
}
cpp += `};\nconst int kSlots[${slotCount}] = {${slots.join(',')}};\n`;
cpp += `const char* const kScriptHashes[] = {${scriptHashes.map(cString).join(', ')}${scriptHashes.length ? '' : 'nullptr'}};\n`;
cpp += `const PageHashes kPageHashes[] = {\n`;
for (const p of pageHashes) {
  cpp += `  {${cString(p.key)}, {${p.hashes.map(cString).join(', ')}}},\n`;
}
cpp += `};\n}  // namespace\n\n`;
cpp += `const AssetTable& embedded_table() {
  static const AssetTable table{
      kEntries, ${entries.length}, kSlots, ${slotCount}, ${seed}u,
      kScriptHashes, ${scriptHashes.length}, kPageHashes, ${pageHashes.length}};
  return table;
}

}  // namespace orvane::assets

namespace orvane::release_identity {
// Alone in its section, so the section holds exactly this record.
__attribute__((section("__ov_release"), used, aligned(1)))
const unsigned char RELEASE_IDENTITY[${record.length}] = {
${bytesLiteral(record)}};
const std::size_t RELEASE_IDENTITY_SIZE = ${record.length};
}  // namespace orvane::release_identity
`;
mkdirSync(dirname(outFile), { recursive: true });
writeFileSync(outFile, cpp);
console.log(`embed-assets: ${entries.length} files, ${streams.length} streams, ${scriptHashes.length} scripts, seed ${seed}/${slotCount}`);
