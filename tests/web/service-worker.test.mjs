import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { injectServiceWorker, shellCacheName } from '../../scripts/sw-inject.mjs';
import { createStaticHandler } from '../../scripts/serve-web.mjs';
import { chromiumMissing, launchChromium } from './lib/chromium.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const webRoot = path.join(repoRoot, 'web');
const OFFLINE_TEXT = '请联网打开Orvane一次，以准备离线使用。';
const workerSource = fs.readFileSync(path.join(webRoot, 'service-worker.js'), 'utf8');

describe('shell cache name and worker injection', () => {
  test('the cache name is "orvane-shell-" and 12 hex digits of the shell contents', () => {
    const files = ['<!DOCTYPE html>', Buffer.from('body{color:red}'), new Uint8Array([1, 2, 3])];
    const name = shellCacheName(files);
    assert.match(name, /^orvane-shell-[0-9a-f]{12}$/);
    assert.equal(shellCacheName(files), name, 'same files, same name');
    assert.equal(shellCacheName(['<!DOCTYPE html>', 'body{color:red}', Buffer.from([1, 2, 3])]), name, 'text and bytes hash alike');
    const changes = [
      ['one byte of the stylesheet', ['<!DOCTYPE html>', 'body{color:ree}', new Uint8Array([1, 2, 3])]],
      ['a file more', [...files, '']],
      ['a file less', files.slice(0, 2)],
      ['bytes moved between files', ['<!DOCTYPE html>b', 'ody{color:red}', new Uint8Array([1, 2, 3])]],
    ];
    for (const [what, changed] of changes) {
      assert.notEqual(shellCacheName(changed), name, what);
    }
  });

  test('shellCacheName refuses what is not a list of file contents', () => {
    for (const bad of [[], undefined, 'text', [42], [null]]) {
      assert.throws(() => shellCacheName(bad), TypeError);
    }
  });

  test('injection declares both globals above the worker code with the paths sorted', () => {
    const result = injectServiceWorker(workerSource, {
      cacheName: 'orvane-shell-63a402ff189a',
      precache: ['/manifest.webmanifest', '/index.html', '/assets/index-AbC_12-x.css', '/index.html'],
    });
    const lines = result.split('\n');
    assert.equal(lines[0], 'const __ORVANE_CACHE__ = "orvane-shell-63a402ff189a";');
    assert.equal(lines[1], 'const __ORVANE_PRECACHE__ = ["/assets/index-AbC_12-x.css","/index.html","/manifest.webmanifest"];');
    assert.equal(lines.slice(2).join('\n'), workerSource);
  });

  test('injection refuses bad input', () => {
    const good = { cacheName: 'orvane-shell-0123456789ab', precache: ['/index.html'] };
    const cases = [
      ['upper-case digits', workerSource, { ...good, cacheName: 'orvane-shell-0123456789AB' }],
      ['11 digits', workerSource, { ...good, cacheName: 'orvane-shell-0123456789a' }],
      ['other prefix', workerSource, { ...good, cacheName: 'orvane-cache-0123456789ab' }],
      ['development name', workerSource, { ...good, cacheName: 'orvane-shell-development' }],
      ['empty precache', workerSource, { ...good, precache: [] }],
      ['relative path', workerSource, { ...good, precache: ['index.html'] }],
      ['path with a query', workerSource, { ...good, precache: ['/index.html?v=1'] }],
      ['the worker itself', workerSource, { ...good, precache: ['/index.html', '/service-worker.js'] }],
      ['source without placeholders', 'self.addEventListener("fetch", () => {});', good],
      ['already injected source', injectServiceWorker(workerSource, good), good],
      ['no options', workerSource, undefined],
    ];
    for (const [name, source, options] of cases) {
      assert.throws(() => injectServiceWorker(source, options), name);
    }
  });
});

// ---------- In Chromium ----------

// Copies the web files into a dist-like folder: the page, the stylesheet,
// the manifests, the icons, a main module and one file outside the shell.
async function prepareDist() {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'orvane-sw-'));
  await fsp.mkdir(path.join(dir, 'assets'));
  await fsp.copyFile(path.join(webRoot, 'index.html'), path.join(dir, 'index.html'));
  await fsp.copyFile(path.join(webRoot, 'manifest.webmanifest'), path.join(dir, 'manifest.webmanifest'));
  await fsp.copyFile(path.join(webRoot, 'manifest.webmanifest'), path.join(dir, 'assets', 'manifest-T3stName.webmanifest'));
  for (const name of await fsp.readdir(path.join(webRoot, 'assets'))) {
    await fsp.copyFile(path.join(webRoot, 'assets', name), path.join(dir, 'assets', name));
  }
  await fsp.writeFile(path.join(dir, 'main.js'), 'export {};\n');
  await fsp.writeFile(path.join(dir, 'assets', 'not-in-shell.txt'), 'outside the shell\n');
  return dir;
}

async function listFiles(dir, prefix = '') {
  const out = [];
  for (const entry of await fsp.readdir(path.join(dir, prefix), { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...(await listFiles(dir, rel)));
    else out.push('/' + rel);
  }
  return out.sort();
}

// Writes service-worker.js the way the build does: the cache name from the
// contents of the shell files in path order.
async function writeWorker(dir, { exclude = ['/assets/not-in-shell.txt'], extra = [] } = {}) {
  const files = (await listFiles(dir)).filter((p) => p !== '/service-worker.js' && !exclude.includes(p));
  const contents = await Promise.all(files.map((p) => fsp.readFile(path.join(dir, p))));
  // Paths that are not files still take part in the name, as new files would.
  const cacheName = shellCacheName([...contents, ...extra]);
  const precache = [...files, ...extra];
  await fsp.writeFile(path.join(dir, 'service-worker.js'), injectServiceWorker(workerSource, { cacheName, precache }));
  return { cacheName, precache: [...precache].sort() };
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// The origin under test: the static server with switches for going offline
// (connections are cut), redirecting /index.html to /, and two /api/ paths.
async function startOrigin(root) {
  const serveStatic = await createStaticHandler(root);
  const control = { offline: false, redirectIndex: false, probes: 0, log: [] };
  const server = http.createServer((req, res) => {
    control.log.push(`${req.method} ${req.url}`);
    if (control.offline) {
      req.socket.destroy();
      return;
    }
    if (req.url === '/api/probe') {
      control.probes += 1;
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(`probe ${control.probes}`);
      return;
    }
    if (req.url === '/api/sync' && req.method === 'POST') {
      req.resume();
      req.on('end', () => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('{"accepted":true}');
      });
      return;
    }
    if (control.redirectIndex && req.url === '/index.html') {
      res.writeHead(302, { Location: '/' });
      res.end();
      return;
    }
    serveStatic(req, res).catch(() => res.destroy());
  });
  const port = await listen(server);
  return {
    control,
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

async function startRemote() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' });
    res.end(`remote ${req.url}`);
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

// Registers the worker and resolves once it is activated and controls the
// page; rejects if the installation fails.
function registerWorker(page) {
  return page.evaluate(async () => {
    const controlled = navigator.serviceWorker.controller
      ? Promise.resolve()
      : new Promise((resolve) => navigator.serviceWorker.addEventListener('controllerchange', resolve, { once: true }));
    const registration = await navigator.serviceWorker.register('/service-worker.js');
    const worker = registration.installing || registration.waiting || registration.active;
    await new Promise((resolve, reject) => {
      const check = () => {
        if (worker.state === 'activated') resolve();
        if (worker.state === 'redundant') reject(new Error('service worker installation failed'));
      };
      worker.addEventListener('statechange', check);
      check();
    });
    await controlled;
  });
}

// Asks the registration to update and gives the new worker's final state.
function updateWorker(page) {
  return page.evaluate(async () => {
    const registration = await navigator.serviceWorker.getRegistration();
    await registration.update();
    const worker = registration.installing || registration.waiting;
    if (!worker) throw new Error('no new service worker was found');
    return new Promise((resolve) => {
      const check = () => {
        if (worker.state === 'activated' || worker.state === 'redundant') resolve(worker.state);
      };
      worker.addEventListener('statechange', check);
      check();
    });
  });
}

function cacheState(page) {
  return page.evaluate(async () => {
    const names = (await caches.keys()).sort();
    const entries = {};
    for (const name of names) {
      const cache = await caches.open(name);
      entries[name] = (await cache.keys()).map((request) => new URL(request.url).pathname).sort();
    }
    return { names, entries };
  });
}

async function pageFetch(page, url, init = {}) {
  const absolute = new URL(url, page.url()).href;
  const [response, result] = await Promise.all([
    page.waitForResponse((r) => r.url() === absolute && r.request().method() === (init.method ?? 'GET')),
    page.evaluate(async ([target, options]) => {
      const r = await fetch(target, options);
      return { status: r.status, body: await r.text() };
    }, [absolute, init]),
  ]);
  return { ...result, fromServiceWorker: response.fromServiceWorker() };
}

describe('service worker in Chromium', { skip: chromiumMissing }, () => {
  let browser;
  let remote;
  const cleanups = [];

  before(async () => {
    browser = await launchChromium();
    remote = await startRemote();
  });

  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
    await browser?.close();
    await remote?.close();
  });

  // A fresh dist folder, origin server and browser profile for each test.
  async function setup() {
    const dir = await prepareDist();
    const origin = await startOrigin(dir);
    const context = await browser.newContext();
    const page = await context.newPage();
    cleanups.push(
      () => fsp.rm(dir, { recursive: true, force: true }),
      () => origin.close(),
      () => context.close(),
    );
    await page.goto(origin.url + '/index.html');
    return { dir, origin, page };
  }

  test('installation stores every shell path; activation removes only older shell caches', async () => {
    const { dir, page } = await setup();
    const build = await writeWorker(dir);
    await page.evaluate(async () => {
      await (await caches.open('orvane-shell-0123456789ab')).put('/index.html', new Response('old build'));
      await (await caches.open('orvane-shell-development')).put('/index.html', new Response('dev'));
      await (await caches.open('orvane-images-v1')).put('/photo', new Response('not the shell'));
    });

    await registerWorker(page);

    const { names, entries } = await cacheState(page);
    assert.deepEqual(names, [build.cacheName, 'orvane-images-v1'].sort());
    assert.deepEqual(entries[build.cacheName], build.precache);
    assert.deepEqual(entries['orvane-images-v1'], ['/photo']);
    assert.ok(build.precache.includes('/index.html') && build.precache.includes('/assets/styles.css'));
    assert.ok(!build.precache.includes('/service-worker.js'));
    const cachedCss = await page.evaluate(async (name) => {
      const response = await caches.match('/assets/styles.css', { cacheName: name });
      return response.text();
    }, build.cacheName);
    assert.equal(cachedCss, await fsp.readFile(path.join(dir, 'assets', 'styles.css'), 'utf8'));
  });

  test('shell files come from the cache; /api/, other origins, queries and other files go to the network', async () => {
    const { dir, origin, page } = await setup();
    // /api/probe is in the precache list on purpose: the /api/ rule must
    // hold even for a path the worker has stored.
    const build = await writeWorker(dir, { extra: ['/api/probe'] });
    await registerWorker(page);
    assert.equal(origin.control.probes, 1, 'installation fetched the probe once');

    const cssPath = path.join(dir, 'assets', 'styles.css');
    const original = await fsp.readFile(cssPath, 'utf8');
    await fsp.appendFile(cssPath, '/* changed on the server */\n');
    const changed = original + '/* changed on the server */\n';

    const cases = [
      ['a shell file', '/assets/styles.css', {}, { fromServiceWorker: true, status: 200, body: original }],
      ['a shell file with a query', '/assets/styles.css?v=2', {}, { fromServiceWorker: false, status: 200, body: changed }],
      ['GET under /api/', '/api/probe', {}, { fromServiceWorker: false, status: 200, body: 'probe 2' }],
      ['POST to /api/sync', '/api/sync', { method: 'POST', body: '{}' }, { fromServiceWorker: false, status: 200, body: '{"accepted":true}' }],
      ['another origin', `${remote.url}/assets/styles.css`, {}, { fromServiceWorker: false, status: 200, body: 'remote /assets/styles.css' }],
      ['a file outside the shell', '/assets/not-in-shell.txt', {}, { fromServiceWorker: false, status: 200, body: 'outside the shell\n' }],
    ];
    for (const [name, url, init, expected] of cases) {
      assert.deepEqual(await pageFetch(page, url, init), expected, name);
    }
    assert.ok(origin.control.log.includes('POST /api/sync'));

    // A shell entry missing from the cache falls through to the network.
    await page.evaluate(async (name) => (await caches.open(name)).delete('/assets/styles.css'), build.cacheName);
    assert.deepEqual(await pageFetch(page, '/assets/styles.css'), { fromServiceWorker: true, status: 200, body: changed });
    const { entries } = await cacheState(page);
    assert.ok(!entries[build.cacheName].includes('/assets/styles.css'), 'a network answer is not added to the cache');
  });

  test('offline, page addresses get the cached page, also when it was stored through a redirect', async () => {
    const { dir, origin, page } = await setup();
    origin.control.redirectIndex = true;
    await writeWorker(dir);
    await registerWorker(page);
    assert.equal(
      await page.evaluate(async () => (await caches.match('/index.html')).redirected),
      true,
      'the stored page came through a redirect',
    );

    origin.control.offline = true;
    for (const address of ['/', '/index.html', '/notes/today?from=list', '/?q=1']) {
      const response = await page.goto(origin.url + address);
      assert.equal(response.status(), 200, address);
      assert.equal(await page.title(), 'Orvane', address);
      assert.equal(await page.locator('#notes-list').count(), 1, address);
    }
    const reloaded = await page.reload();
    assert.equal(reloaded.status(), 200);
    assert.equal(await page.title(), 'Orvane');

    await assert.rejects(page.goto(origin.url + '/api/notes'), 'a navigation under /api/ is not answered offline');
  });

  test('offline, with no cached page a navigation gets 503 and the offline text', async () => {
    const { dir, origin, page } = await setup();
    await writeWorker(dir, { exclude: ['/assets/not-in-shell.txt', '/index.html'] });
    await registerWorker(page);
    const { entries } = await cacheState(page);
    assert.ok(!Object.values(entries).flat().includes('/index.html'));

    origin.control.offline = true;
    const response = await page.goto(origin.url + '/');
    assert.equal(response.status(), 503);
    assert.match(response.headers()['content-type'], /^text\/plain/);
    assert.equal(await response.text(), OFFLINE_TEXT);
  });

  test('a new build with one changed stylesheet byte replaces the old cache; a failing build changes nothing', async () => {
    const { dir, page } = await setup();
    const first = await writeWorker(dir);
    await page.evaluate(async () => (await caches.open('orvane-notes-export')).put('/x', new Response('keep')));
    await registerWorker(page);

    const cssPath = path.join(dir, 'assets', 'styles.css');
    const css = await fsp.readFile(cssPath);
    const at = css.indexOf('#f2f2f7');
    assert.ok(at > 0);
    css[at + 6] = '6'.charCodeAt(0);
    await fsp.writeFile(cssPath, css);
    const second = await writeWorker(dir);
    assert.notEqual(second.cacheName, first.cacheName, 'one byte changes the cache name');

    assert.equal(await updateWorker(page), 'activated');
    let state = await cacheState(page);
    assert.deepEqual(state.names, [second.cacheName, 'orvane-notes-export'].sort());
    assert.deepEqual(state.entries[second.cacheName], second.precache);
    const served = await pageFetch(page, '/assets/styles.css');
    assert.equal(served.fromServiceWorker, true);
    assert.equal(served.body, css.toString('utf8'));

    // A build whose shell file cannot be fetched does not install; the
    // current worker and its cache stay in charge.
    await writeWorker(dir, { extra: ['/assets/missing-chunk.release.js'] });
    assert.equal(await updateWorker(page), 'redundant');
    state = await cacheState(page);
    assert.ok(state.names.includes(second.cacheName));
    assert.deepEqual(state.entries[second.cacheName], second.precache);
    const stillServed = await pageFetch(page, '/assets/styles.css');
    assert.equal(stillServed.fromServiceWorker, true);
    assert.equal(stillServed.body, css.toString('utf8'));
  });

  test('a worker without build globals uses the development cache holding only /index.html', async () => {
    const { dir, page } = await setup();
    await fsp.writeFile(path.join(dir, 'service-worker.js'), workerSource);
    await registerWorker(page);
    const { names, entries } = await cacheState(page);
    assert.deepEqual(names, ['orvane-shell-development']);
    assert.deepEqual(entries['orvane-shell-development'], ['/index.html']);
  });
});
