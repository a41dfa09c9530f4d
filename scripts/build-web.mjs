#!/usr/bin/env node
// Builds the web client from web/ into dist/: bundled, code-split script
// modules and fingerprinted assets, with the page's <head> pointing at them.
//
//   node scripts/build-web.mjs [--out DIR] [--service-url URL] [--identifier ID]
//
// Fails when the page carries an inline script or style.
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync, existsSync, copyFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const outDir = resolve(option('--out', join(root, 'dist')));
const settings = {
  version: JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')).version,
  serviceUrl: option('--service-url', 'https://orvane.app'),
  identifier: option('--identifier', 'app.orvane.desktop'),
};
const web = join(root, 'web');

export function fingerprint(bytes) {
  // Eight characters of letters, digits, "_" and "-".
  return createHash('sha256').update(bytes).digest('base64url').slice(0, 8);
}

function fail(message) {
  console.error(`build-web: ${message}`);
  process.exit(1);
}

export function checkNoInlineCode(html) {
  const problems = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\bsrc\s*=/i.test(m[1]) || m[2].trim() !== '') problems.push('inline <script>');
  }
  if (/<style\b/i.test(html)) problems.push('inline <style>');
  if (/\sstyle\s*=/i.test(html)) problems.push('style attribute');
  if (/\son[a-z]+\s*=/i.test(html)) problems.push('inline event handler');
  return problems;
}

rmSync(outDir, { recursive: true, force: true });
mkdirSync(join(outDir, 'assets'), { recursive: true });

const sourceHtml = readFileSync(join(web, 'index.html'), 'utf8');
const inline = checkNoInlineCode(sourceHtml);
if (inline.length) fail(`web/index.html must not carry ${[...new Set(inline)].join(', ')}`);

const result = await esbuild.build({
  entryPoints: { index: join(web, 'main.js') },
  bundle: true,
  splitting: true,
  format: 'esm',
  target: 'es2022',
  minify: true,
  outdir: outDir,
  entryNames: 'assets/[name]-[hash].release',
  chunkNames: 'assets/[name]-[hash].release',
  metafile: true,
  logLevel: 'warning',
  legalComments: 'none',
  define: {
    __ORVANE_VERSION__: JSON.stringify(settings.version),
    __ORVANE_SERVICE_URL__: JSON.stringify(settings.serviceUrl),
    __ORVANE_IDENTIFIER__: JSON.stringify(settings.identifier),
  },
});
const mainScript = Object.entries(result.metafile.outputs)
  .find(([, out]) => out.entryPoint && out.entryPoint.endsWith('web/main.js'))?.[0];
if (!mainScript) fail('no main script produced');
const rewrites = new Map([['/main.js', '/' + relative(outDir, resolve(root, mainScript))]]);
// The chunks the main script imports statically are asked for with it, not
// only once it has been parsed.
const preloads = result.metafile.outputs[mainScript].imports
  .filter((entry) => entry.kind === 'import-statement' && !entry.external)
  .map((entry) => '/' + relative(outDir, resolve(root, entry.path)));

function emitFingerprinted(source, stem, ext) {
  const bytes = readFileSync(source);
  const name = `assets/${stem}-${fingerprint(bytes)}.${ext}`;
  writeFileSync(join(outDir, name), bytes);
  return '/' + name;
}

if (existsSync(join(web, 'assets', 'styles.css'))) {
  rewrites.set('/assets/styles.css', emitFingerprinted(join(web, 'assets', 'styles.css'), 'index', 'css'));
}
if (existsSync(join(web, 'manifest.webmanifest'))) {
  copyFileSync(join(web, 'manifest.webmanifest'), join(outDir, 'manifest.webmanifest'));
  rewrites.set('/manifest.webmanifest', emitFingerprinted(join(web, 'manifest.webmanifest'), 'manifest', 'webmanifest'));
}
for (const file of existsSync(join(web, 'assets')) ? readdirSync(join(web, 'assets')) : []) {
  const source = join(web, 'assets', file);
  if (!statSync(source).isFile() || !file.endsWith('.png')) continue;
  if (file.includes('-v3-')) {
    // Names the web manifest refers to; they stay as they are.
    copyFileSync(source, join(outDir, 'assets', file));
  } else {
    rewrites.set(`/assets/${file}`, emitFingerprinted(source, file.replace(/\.png$/, ''), 'png'));
  }
}

// Point the page's references at the built names.
let html = sourceHtml.replace(/\b(href|src)="([^"]+)"/g, (whole, attr, value) => {
  const target = rewrites.get(value);
  return target ? `${attr}="${target}"` : whole;
});
html = html.replace(/(<script type="module"[^>]*><\/script>)/, (tag) => [
  tag, ...preloads.map((path) => `<link rel="modulepreload" crossorigin href="${path}">`),
].join('\n    '));
html = html.replaceAll('https://orvane.app', settings.serviceUrl.replace(/\/+$/, ''));
writeFileSync(join(outDir, 'index.html'), html);

// The service worker gets its cache name and precache list.
if (existsSync(join(web, 'service-worker.js'))) {
  let source = readFileSync(join(web, 'service-worker.js'), 'utf8');
  const injector = join(root, 'scripts', 'sw-inject.mjs');
  if (existsSync(injector)) {
    const { injectServiceWorker, shellCacheName } = await import(injector);
    const shellFiles = listFiles(outDir).filter((p) => p !== '/service-worker.js').sort();
    const cacheName = shellCacheName(shellFiles.map((p) => readFileSync(join(outDir, p.slice(1)))));
    source = injectServiceWorker(source, { cacheName, precache: shellFiles });
  }
  writeFileSync(join(outDir, 'service-worker.js'), source);
}

function listFiles(dir) {
  const out = [];
  const walk = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const full = join(d, entry.name);
      if (entry.isDirectory()) walk(full);
      else out.push('/' + relative(dir, full).split('\\').join('/'));
    }
  };
  walk(dir);
  return out;
}

console.log(`build-web: ${listFiles(outDir).length} files in ${relative(root, outDir) || outDir}`);
