// A small static server for the browser build (dist/), bound to 127.0.0.1.
//   node scripts/serve-web.mjs [--root DIR] [--port N]
// The port may also come from ORVANE_WEB_PORT or PORT; 0 picks a free one.
// Page addresses without a file extension get /index.html, as the browser
// build's host does; /api/ is not served here.

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const MIME_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.webmanifest': 'application/manifest+json; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
  '.wasm': 'application/wasm',
};

function send(res, status, body, headers = {}) {
  res.writeHead(status, {
    'Content-Type': 'text/plain; charset=utf-8',
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  });
  res.end(body);
}

// Resolves a request path to a regular file inside the real root, or null.
async function resolveFile(realRoot, pathname) {
  let decoded;
  try {
    decoded = decodeURIComponent(pathname);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const candidate = path.resolve(realRoot, '.' + path.posix.normalize('/' + decoded));
  let real;
  try {
    real = await fs.realpath(candidate);
  } catch {
    return null;
  }
  if (real !== realRoot && !real.startsWith(realRoot + path.sep)) return null;
  const stat = await fs.stat(real).catch(() => null);
  if (stat?.isFile()) return real;
  if (stat?.isDirectory()) {
    const index = path.join(real, 'index.html');
    const indexStat = await fs.stat(index).catch(() => null);
    return indexStat?.isFile() ? index : null;
  }
  return null;
}

export async function createStaticHandler(root) {
  const realRoot = await fs.realpath(root);
  return async function handle(req, res) {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      send(res, 405, 'method not allowed', { Allow: 'GET, HEAD' });
      return;
    }
    const { pathname } = new URL(req.url, 'http://localhost');
    if (pathname.startsWith('/api/')) {
      send(res, 404, 'not found');
      return;
    }
    let file = await resolveFile(realRoot, pathname);
    if (!file && path.posix.extname(pathname) === '') {
      file = await resolveFile(realRoot, '/index.html');
    }
    if (!file) {
      send(res, 404, 'not found');
      return;
    }
    let body;
    try {
      body = await fs.readFile(file);
    } catch {
      send(res, 404, 'not found');
      return;
    }
    const type = MIME_TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream';
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Length': body.length,
      'Cache-Control': 'no-cache',
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(req.method === 'HEAD' ? undefined : body);
  };
}

// Starts the server; resolves to {server, port, url, close}.
export async function startServer({ root, port = 0, host = '127.0.0.1' } = {}) {
  const handle = await createStaticHandler(root);
  const server = http.createServer((req, res) => {
    handle(req, res).catch(() => {
      if (!res.headersSent) send(res, 500, 'internal error');
      else res.destroy();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const actualPort = server.address().port;
  return {
    server,
    port: actualPort,
    url: `http://${host}:${actualPort}/`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--root' || arg === '--port') {
      options[arg.slice(2)] = argv[i + 1];
      i += 1;
    } else if (arg.startsWith('--root=') || arg.startsWith('--port=')) {
      const [key, value] = arg.slice(2).split('=');
      options[key] = value;
    } else if (/^\d+$/.test(arg)) {
      options.port = arg;
    } else {
      throw new Error(`unknown argument: ${arg}`);
    }
  }
  return options;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const options = parseArgs(process.argv.slice(2));
  const here = path.dirname(fileURLToPath(import.meta.url));
  const root = path.resolve(options.root ?? path.join(here, '..', 'dist'));
  const portText = options.port ?? process.env.ORVANE_WEB_PORT ?? process.env.PORT ?? '4173';
  const port = Number(portText);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error(`invalid port: ${portText}`);
    process.exit(2);
  }
  const { url } = await startServer({ root, port });
  console.log(`Serving ${root} at ${url}`);
}
