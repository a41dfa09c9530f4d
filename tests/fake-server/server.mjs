// Test stand-in for the sync server. Binds to 127.0.0.1 only; state lives in
// memory for the life of the server. See README.md for the API and knobs.
import http from 'node:http';
import https from 'node:https';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { HttpError } from './http-util.mjs';
import {
  createState, handleSync, handleCapabilities, handlePurge, DEFAULT_CAPABILITIES,
} from './notes.mjs';
import { handleGetAttachment, handlePutAttachment, MAX_ENVELOPE_BYTES } from './attachments.mjs';
import { PAIRING_ROUTES } from './pairing.mjs';
import { defaultUpdateKnobs, updateRoutes } from './updates.mjs';
import { TRANSFER_ROUTES, createTransferStore, defaultTransferKnobs } from './transfers.mjs';

export { createState } from './notes.mjs';

export const APP_ORIGIN = 'orvane://localhost';
const LOCAL_ORIGIN = /^http:\/\/127\.0\.0\.1(:\d{1,5})?$/;
const ALLOWED_METHODS = 'GET, POST, PUT, DELETE, OPTIONS';
const ALLOWED_HEADERS = 'Authorization, Content-Type, X-Orvane-Vault';
const UNKNOWN_ROUTE_BYTES = 1 << 20;
// Beyond this a request body is not even drained: the connection is cut.
const HARD_BODY_CAP = 64 << 20;
const MAX_TIMER_MS = 2 ** 31 - 1;

export function defaultKnobs() {
  return {
    pageSize: 1000, // changes per sync reply
    stallMs: 0, // delay before answering (Infinity: until the client gives up)
    stallPath: null, // path prefix (or RegExp) the stall applies to (null: every request)
    failNext: null, // { status = 502, html, error, code, path, count = 1 }
    dropReplyNext: false, // true or { path }: handle the request, then cut the connection
    vaultKeyMismatch: false, // true, or the one vault id accepted by /api/sync
    capabilities: { ...DEFAULT_CAPABILITIES }, // null: permanent deletion not offered (404)
    maxSyncBytes: 2_000_000, // largest /api/sync or /api/notes/purge body
    forgePurgeReceipt: null, // { revisionOffset, body }: alter the next purge reply's receipts
    ...defaultUpdateKnobs(),
    redirectNext: null, // { path, status = 302, location }: answer the next (matching) request with a redirect
    resetNext: null, // { path, afterBytes = 0, during = 'reply' | 'request' }: cut the connection mid-body
    unsizedNext: null, // { path }: send the next (matching) answer without Content-Length
    pace: null, // { path, bytesPerSecond }: read (matching) request bodies and write answer bodies at this rate
    ...defaultTransferKnobs(),
  };
}

export function isAllowedOrigin(origin) {
  return origin === APP_ORIGIN || (typeof origin === 'string' && LOCAL_ORIGIN.test(origin));
}

// A path filter is a prefix, or (in-process only) a regular expression.
const matchesPath = (filter, pathname) => !filter
  || (filter instanceof RegExp ? filter.test(pathname) : pathname.startsWith(filter));

const ROUTES = [
  {
    method: 'POST',
    path: /^\/api\/sync$/,
    body: 'json',
    maxBytes: (knobs) => knobs.maxSyncBytes,
    handle({ state, knobs, json }) {
      const mismatch = knobs.vaultKeyMismatch;
      if (mismatch === true || (typeof mismatch === 'string' && json?.vaultId !== mismatch)) {
        throw new HttpError(409, 'vault_key_mismatch', 'The vault key does not match the vault of this server token');
      }
      return { status: 200, json: handleSync(state, json, { pageSize: knobs.pageSize }) };
    },
  },
  {
    method: 'GET',
    path: /^\/api\/notes\/capabilities$/,
    body: 'none',
    maxBytes: () => 0,
    handle: ({ knobs }) => ({ status: 200, json: handleCapabilities(knobs.capabilities) }),
  },
  {
    method: 'POST',
    path: /^\/api\/notes\/purge$/,
    body: 'json',
    maxBytes: (knobs) => knobs.maxSyncBytes,
    handle: ({ state, knobs, json, now }) => ({
      status: 200,
      json: handlePurge(state, json, { capabilities: knobs.capabilities, now, knobs }),
    }),
  },
  {
    method: 'GET',
    path: /^\/api\/attachments\/([^/]+)$/,
    body: 'none',
    maxBytes: () => 0,
    handle: ({ state, match, headers }) => handleGetAttachment(state, match[1], headers['x-orvane-vault']),
  },
  {
    method: 'PUT',
    path: /^\/api\/attachments\/([^/]+)$/,
    body: 'bytes',
    maxBytes: () => MAX_ENVELOPE_BYTES,
    handle: ({ state, match, headers, bytes }) => handlePutAttachment(state, match[1], headers['x-orvane-vault'], bytes),
  },
  ...PAIRING_ROUTES,
  ...updateRoutes(),
  ...TRANSFER_ROUTES,
];

function findRoute(method, pathname) {
  let pathKnown = false;
  for (const route of ROUTES) {
    const match = route.path.exec(pathname);
    if (!match) continue;
    pathKnown = true;
    if (route.method === method) return { route, match };
  }
  return { route: null, pathKnown };
}

// Reads the body, keeping at most `limit` bytes; more is drained and flagged.
// With `cutAfter` the connection is cut once that many body bytes arrived.
// Time slice of a paced body: a pause after each piece read, a piece written each slice.
const PACE_SLICE_MS = 50;

// `rate` (bytes per second, or null): the body is read no faster, so the
// sender's progress moves with it.
function readBody(req, limit, cutAfter = null, rate = null) {
  return new Promise((resolve) => {
    const chunks = [];
    let kept = 0;
    let total = 0;
    req.on('data', (chunk) => {
      if (rate) {
        req.pause();
        setTimeout(() => req.resume(), Math.ceil((chunk.length / rate) * 1000));
      }
      total += chunk.length;
      if (total > HARD_BODY_CAP || (cutAfter !== null && total >= cutAfter)) {
        req.destroy();
        return;
      }
      if (kept + chunk.length <= limit) {
        chunks.push(chunk);
        kept += chunk.length;
      }
    });
    const done = (complete) => resolve({ bytes: Buffer.concat(chunks), total, tooLarge: total > limit, complete });
    req.on('end', () => done(true));
    req.on('close', () => done(req.complete));
  });
}

function htmlPage(status) {
  const title = `${status} ${http.STATUS_CODES[status] ?? 'Error'}`;
  return `<!DOCTYPE html>\n<html><head><title>${title}</title></head><body><center><h1>${title}</h1></center></body></html>\n`;
}

function injectedReply(fail) {
  const status = fail.status ?? 502;
  const headers = fail.retryAfter === undefined ? {} : { 'Retry-After': String(fail.retryAfter) };
  if (fail.html) return { status, html: htmlPage(status), headers };
  const json = {};
  if (fail.error !== undefined) json.error = fail.error;
  if (fail.code !== undefined) json.code = fail.code;
  return { status, json, headers };
}

function makeTlsMaterial() {
  const dir = mkdtempSync(join(tmpdir(), 'orvane-fake-tls-'));
  const keyPath = join(dir, 'key.pem');
  const certPath = join(dir, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', keyPath, '-out', certPath, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
  ], { stdio: 'ignore' });
  return { dir, certPath, key: readFileSync(keyPath), cert: readFileSync(certPath, 'utf8') };
}

export async function startFakeServer({
  token = null,
  port = 0,
  tls = false,
  idleExitMs = 0,
  knobs: initialKnobs = {},
  unref = true,
  now = () => Date.now(),
} = {}) {
  const knobs = Object.assign(defaultKnobs(), initialKnobs);
  const state = createState();
  // Archives published under /downloads/, by file name (updates.mjs).
  state.downloads = new Map();
  const log = [];
  let logSeq = 0;
  const stalls = new Set();
  const tlsMaterial = tls ? makeTlsMaterial() : null;
  const transfers = createTransferStore();
  let closed = false;
  let active = 0;
  let lastActivity = Date.now();
  let idleTimer = null;
  let resolveClosed;
  const closedPromise = new Promise((resolve) => { resolveClosed = resolve; });

  function takeFailure(pathname) {
    const fail = knobs.failNext;
    if (!fail || !matchesPath(fail.path, pathname)) return null;
    const left = (fail.count ?? 1) - 1;
    knobs.failNext = left > 0 ? { ...fail, count: left } : null;
    return fail;
  }

  function takeDrop(pathname) {
    const drop = knobs.dropReplyNext;
    if (!drop || (typeof drop === 'object' && !matchesPath(drop.path, pathname))) return false;
    knobs.dropReplyNext = false;
    return true;
  }

  // Waits out the stall; false when the client or the server went away meanwhile.
  function stall(ms, res) {
    return new Promise((resolve) => {
      let timer = null;
      const finish = (ok) => {
        clearTimeout(timer);
        res.off('close', onGone);
        stalls.delete(cancel);
        resolve(ok);
      };
      const onGone = () => finish(false);
      const cancel = () => finish(false);
      stalls.add(cancel);
      res.once('close', onGone);
      // Beyond the timer range the stall lasts until the client or the server goes.
      if (ms <= MAX_TIMER_MS) timer = setTimeout(() => finish(true), ms);
    });
  }

  function corsHeaders(origin) {
    return isAllowedOrigin(origin)
      ? { 'Access-Control-Allow-Origin': origin, 'Access-Control-Expose-Headers': 'Retry-After', Vary: 'Origin' }
      : {};
  }

  // Takes a one-shot knob `{path, …}` when it applies to this path.
  function takeKnob(name, pathname) {
    const value = knobs[name];
    if (!value || !matchesPath(value.path, pathname)) return null;
    knobs[name] = null;
    return value;
  }

  // Writes `payload` a slice at a time at `rate` bytes per second, then ends.
  function sendPaced(res, payload, rate) {
    const piece = Math.max(1, Math.floor((rate * PACE_SLICE_MS) / 1000));
    let at = 0;
    const next = () => {
      if (res.destroyed) return;
      if (at >= payload.length) {
        res.end();
        return;
      }
      res.write(payload.subarray(at, at + piece));
      at += piece;
      setTimeout(next, PACE_SLICE_MS);
    };
    next();
  }

  const paceOf = (pathname) => (knobs.pace && matchesPath(knobs.pace.path, pathname) ? knobs.pace.bytesPerSecond : null);

  function send(res, reply, cors, entry, pathname = '') {
    const headers = { ...cors, ...reply.headers, 'Cache-Control': 'no-store' };
    let payload = Buffer.alloc(0);
    if (reply.stream !== undefined) {
      // The route writes status, headers and body itself (pauses, framing).
      entry.status = reply.status;
      reply.stream(res, cors);
      return;
    }
    if (reply.raw !== undefined) {
      // Written as given, framing headers included, to test clients' reply checks.
      entry.status = reply.status;
      res.writeHead(reply.status, { ...cors, ...reply.raw.headers });
      res.end(reply.raw.body);
      return;
    }
    if (reply.html !== undefined) {
      headers['Content-Type'] = 'text/html; charset=utf-8';
      payload = Buffer.from(reply.html);
    } else if (reply.json !== undefined) {
      headers['Content-Type'] = 'application/json; charset=utf-8';
      payload = Buffer.from(JSON.stringify(reply.json));
      entry.reply = reply.json;
    } else if (reply.bytes !== undefined) {
      headers['Content-Type'] = 'application/octet-stream';
      payload = reply.bytes;
    }
    entry.status = reply.status;
    const unsized = takeKnob('unsizedNext', pathname);
    if (!unsized) headers['Content-Length'] = String(payload.length);
    const reset = knobs.resetNext?.during !== 'request' ? takeKnob('resetNext', pathname) : null;
    if (reset) {
      // Headers and the first bytes go out, then the connection is cut.
      entry.outcome = 'reset';
      res.writeHead(reply.status, headers);
      res.write(payload.subarray(0, Math.min(reset.afterBytes ?? 0, payload.length)), () => res.socket?.destroy());
      return;
    }
    res.writeHead(reply.status, headers);
    const rate = paceOf(pathname);
    if (rate && payload.length > 0) sendPaced(res, payload, rate);
    else res.end(payload);
  }

  async function onRequest(req, res) {
    active += 1;
    lastActivity = Date.now();
    res.on('close', () => {
      active -= 1;
      lastActivity = Date.now();
    });
    const url = new URL(req.url, 'http://127.0.0.1');
    const pathname = url.pathname;
    const origin = req.headers.origin ?? null;
    const entry = {
      seq: (logSeq += 1),
      time: Date.now(),
      method: req.method,
      path: pathname,
      query: url.search,
      origin,
      headers: { ...req.headers },
      bytes: 0,
      status: null,
      outcome: 'pending',
    };
    log.push(entry);
    const cors = corsHeaders(origin);

    if (req.method === 'OPTIONS') {
      entry.outcome = 'preflight';
      req.resume();
      if (origin !== null && !isAllowedOrigin(origin)) {
        send(res, { status: 403 }, {}, entry);
        return;
      }
      const headers = {
        ...cors,
        'Access-Control-Allow-Methods': ALLOWED_METHODS,
        'Access-Control-Allow-Headers': ALLOWED_HEADERS,
        'Access-Control-Max-Age': '600',
      };
      if (req.headers['access-control-request-private-network'] === 'true') {
        headers['Access-Control-Allow-Private-Network'] = 'true';
      }
      entry.status = 204;
      res.writeHead(204, headers);
      res.end();
      return;
    }

    const found = findRoute(req.method, pathname);
    const limit = found.route ? found.route.maxBytes(knobs) : UNKNOWN_ROUTE_BYTES;
    const cut = knobs.resetNext?.during === 'request' ? takeKnob('resetNext', pathname) : null;
    const body = await readBody(req, limit, cut ? Math.max(1, cut.afterBytes ?? 0) : null, paceOf(pathname));
    entry.bytes = body.total;
    if (!body.complete) {
      entry.outcome = cut ? 'reset' : 'aborted';
      if (cut && !res.destroyed) res.destroy();
      return;
    }

    const stallMs = knobs.stallMs;
    if (stallMs > 0 && matchesPath(knobs.stallPath, pathname)) {
      entry.outcome = 'stalled';
      if (!(await stall(stallMs, res)) || closed) {
        entry.outcome = 'aborted';
        if (!res.destroyed) res.destroy();
        return;
      }
    }

    let reply;
    const fail = takeFailure(pathname);
    const redirect = fail ? null : takeKnob('redirectNext', pathname);
    if (fail) {
      entry.outcome = 'injected';
      reply = injectedReply(fail);
    } else if (redirect) {
      entry.outcome = 'injected';
      reply = { status: redirect.status ?? 302, headers: { Location: redirect.location ?? '/' }, json: {} };
    } else {
      entry.outcome = 'answered';
      try {
        if (token && !found.route?.ownAuth && req.headers.authorization !== `Bearer ${token}`) {
          throw new HttpError(401, 'unauthorized', 'Invalid or missing server token');
        }
        if (!found.route) {
          if (found.pathKnown) throw new HttpError(405, 'method_not_allowed', 'Method not allowed');
          throw new HttpError(404, 'not_found', 'Not found');
        }
        if (body.tooLarge) throw new HttpError(413, 'payload_too_large', 'Request body too large');
        let json;
        if (found.route.body === 'json') {
          const text = body.bytes.toString('utf8');
          entry.text = text;
          try {
            json = JSON.parse(text);
          } catch {
            throw new HttpError(400, 'invalid_json', 'Request body is not JSON');
          }
          entry.json = json;
        }
        reply = found.route.handle({
          state,
          knobs,
          json,
          bytes: body.bytes,
          match: found.match,
          headers: req.headers,
          now,
          token,
          transfers,
          query: url.searchParams,
          path: pathname,
        });
      } catch (error) {
        if (error instanceof HttpError) {
          reply = { status: error.status, json: { error: error.message, code: error.code } };
        } else {
          entry.error = String(error?.stack ?? error);
          reply = { status: 500, json: { error: 'Internal error', code: 'internal_error' } };
        }
      }
    }

    if (takeDrop(pathname)) {
      entry.outcome = 'dropped';
      entry.status = reply.status;
      if (reply.json !== undefined) entry.reply = reply.json;
      req.socket.destroy();
      return;
    }
    send(res, reply, cors, entry, pathname);
  }

  const server = tlsMaterial
    ? https.createServer({ key: tlsMaterial.key, cert: tlsMaterial.cert }, onRequest)
    : http.createServer(onRequest);

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve();
    });
  });
  if (unref) server.unref();

  async function close() {
    if (closed) return closedPromise;
    closed = true;
    clearTimeout(idleTimer);
    for (const cancel of [...stalls]) cancel();
    await new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    });
    if (tlsMaterial) rmSync(tlsMaterial.dir, { recursive: true, force: true });
    transfers.close();
    resolveClosed();
    return closedPromise;
  }

  if (idleExitMs > 0) {
    const check = () => {
      if (closed) return;
      const quiet = Date.now() - lastActivity;
      if (active === 0 && quiet >= idleExitMs) {
        close();
        return;
      }
      idleTimer = setTimeout(check, active > 0 ? idleExitMs : idleExitMs - quiet);
    };
    // Kept referenced: the process lives at most until the idle exit.
    idleTimer = setTimeout(check, idleExitMs);
  }

  const actualPort = server.address().port;
  return {
    url: `${tlsMaterial ? 'https' : 'http'}://127.0.0.1:${actualPort}`,
    port: actualPort,
    cert: tlsMaterial ? tlsMaterial.cert : null,
    certPath: tlsMaterial ? tlsMaterial.certPath : null,
    log,
    state,
    knobs,
    downloads: state.downloads,
    transfers,
    // Cuts every stalled request now, as a server that went away would.
    cutStalls: () => {
      for (const cancel of [...stalls]) cancel();
    },
    close,
    closed: closedPromise,
  };
}
