// Service worker of the browser build: keeps a copy of this build's public
// shell files so the page opens without a network once it has been opened
// online. Notes, images and server calls never pass through this cache.
//
// The build defines `__ORVANE_CACHE__` (the cache name, fingerprinted by the
// shell files) and `__ORVANE_PRECACHE__` (the shell paths) above this code.

const CACHE_PREFIX = 'orvane-shell-';

const CACHE_NAME =
  typeof __ORVANE_CACHE__ === 'string' ? __ORVANE_CACHE__ : 'orvane-shell-development';

const APP_SHELL =
  typeof __ORVANE_PRECACHE__ !== 'undefined' && Array.isArray(__ORVANE_PRECACHE__)
    ? __ORVANE_PRECACHE__.slice()
    : ['/index.html'];

const SHELL_PATHS = new Set(APP_SHELL);

const OFFLINE_TEXT = '请联网打开Orvane一次，以准备离线使用。';

self.addEventListener('install', (event) => {
  // A new build takes over at once instead of waiting for old pages to close.
  self.skipWaiting();
  event.waitUntil(
    caches.open(CACHE_NAME).then((cache) =>
      // Bypass the HTTP cache: unfingerprinted files (the page, the manifest)
      // must come from this build, not from an earlier visit.
      cache.addAll(APP_SHELL.map((path) => new Request(path, { cache: 'reload' }))),
    ),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    (async () => {
      const names = await caches.keys();
      await Promise.all(
        names
          .filter((name) => name.startsWith(CACHE_PREFIX) && name !== CACHE_NAME)
          .map((name) => caches.delete(name)),
      );
      await self.clients.claim();
    })(),
  );
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin || url.pathname.startsWith('/api/')) return;

  if (request.mode === 'navigate') {
    event.respondWith(navigationResponse(request));
    return;
  }
  if (!SHELL_PATHS.has(url.pathname) || url.search !== '') return;
  event.respondWith(shellResponse(request));
});

async function navigationResponse(request) {
  try {
    return await fetch(request);
  } catch {
    const cached = await caches.match('/index.html', { cacheName: CACHE_NAME });
    if (!cached) {
      return new Response(OFFLINE_TEXT, {
        status: 503,
        headers: { 'Content-Type': 'text/plain; charset=utf-8' },
      });
    }
    // A copy without the "redirected" mark of the stored response: a
    // redirected response cannot answer a navigation (a reload follows
    // redirects manually), and hosts may redirect /index.html to /.
    return new Response(cached.body, {
      status: cached.status,
      statusText: cached.statusText,
      headers: cached.headers,
    });
  }
}

async function shellResponse(request) {
  const cached = await caches.match(request, { cacheName: CACHE_NAME });
  return cached || fetch(request);
}
