#!/usr/bin/env node
// Runs the fake sync server as a child process for tests that need it outside
// their own process. First stdout line: the URL. Exits when idle, when stdin
// (a pipe) closes, when the parent process is gone, or on SIGTERM/SIGINT.
//
//   node tests/fake-server/cli.mjs --port N --token T [--idle-exit-ms M] [--tls] [--knobs JSON]
//
// While running, each stdin line may be a JSON command; each gets one JSON line back:
//   {"knobs": {...}}  merge into the knobs      -> {"ok":true}
//   {"log": true}     the request log            -> {"log":[...]}
//   {"clearLog": true} empty the request log     -> {"ok":true}
//   {"publish": {...}} publish a release (updates.mjs publishRelease; the
//                     archive from "archivePath", or "archiveSize" zero bytes)
//                                                -> {"ok":true,"release":{...}}
//   {"cutStalls": true} cut every stalled request -> {"ok":true}
import { fstatSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { startFakeServer } from './server.mjs';
import { publishRelease } from './updates.mjs';

const DEFAULT_IDLE_EXIT_MS = 10 * 60 * 1000;
const PARENT_POLL_MS = 1000;

function parseArgs(argv) {
  const options = { port: 0, token: null, idleExitMs: DEFAULT_IDLE_EXIT_MS, tls: false, knobs: {} };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      i += 1;
      return argv[i];
    };
    if (arg === '--port') options.port = Number(value());
    else if (arg === '--token') options.token = value();
    else if (arg === '--idle-exit-ms') options.idleExitMs = Number(value());
    else if (arg === '--tls') options.tls = true;
    else if (arg === '--knobs') options.knobs = JSON.parse(value());
    else throw new Error(`unknown argument ${arg}`);
  }
  if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) throw new Error('bad --port');
  if (!(options.idleExitMs > 0)) throw new Error('bad --idle-exit-ms');
  return options;
}

let options;
try {
  options = parseArgs(process.argv.slice(2));
} catch (error) {
  process.stderr.write(`fake-server: ${error.message}\n`);
  process.exit(2);
}

const server = await startFakeServer({ ...options, unref: false });
process.stdout.write(`${server.url}\n`);
if (server.certPath) process.stdout.write(`cert ${server.certPath}\n`);

const stop = () => server.close();
server.closed.then(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

// Watch stdin only when a parent holds a pipe to it; /dev/null would end at once.
let stdinStat;
try {
  stdinStat = fstatSync(0);
} catch {
  stdinStat = null;
}
if (stdinStat && (stdinStat.isFIFO() || stdinStat.isSocket())) {
  const lines = createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (!line.trim()) return;
    let answer;
    try {
      const command = JSON.parse(line);
      if (command.knobs) {
        Object.assign(server.knobs, command.knobs);
        answer = { ok: true };
      } else if (command.log) {
        answer = { log: server.log };
      } else if (command.publish) {
        const { archivePath, archiveSize, ...options } = command.publish;
        const archive = archivePath ? readFileSync(archivePath) : Buffer.alloc(archiveSize ?? 0);
        answer = { ok: true, release: publishRelease(server, { ...options, archive }) };
      } else if (command.clearLog) {
        server.log.length = 0;
        answer = { ok: true };
      } else if (command.cutStalls) {
        server.cutStalls();
        answer = { ok: true };
      } else {
        answer = { ok: false, error: 'unknown command' };
      }
    } catch (error) {
      answer = { ok: false, error: error.message };
    }
    process.stdout.write(`${JSON.stringify(answer)}\n`);
  });
  lines.on('close', stop);
}

const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) stop();
}, PARENT_POLL_MS).unref();
