// Real input for page tests: xdotool on the app's X display, asked for by the
// page through a small HTTP driver on 127.0.0.1. Without a display, starts
// its own Xvfb.
//   POST /key {keys: ["ctrl+n", …]}, /type {text}, /click {x, y} (page coordinates)
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';

async function startXvfb() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    server.on('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  return { server, display: `:${number}` };
}

// keyDelayMs: pause between key presses (xdotool's default when not given).
// The helpers put in front of every page run with this driver (after
// `CONTROL` and the run's constants).
export const DRIVER_PAGE_PRELUDE = ['page-prelude.js', 'notes-prelude.js']
  .map((name) => readFileSync(new URL(name, import.meta.url), 'utf8')).join('\n');

export async function startInputDriver({ keyDelayMs = null } = {}) {
  let display = process.env.DISPLAY;
  let ownServer = null;
  if (!display) ({ server: ownServer, display } = await startXvfb());

  const xdotool = (...args) =>
    execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim();
  const appWindow = () => {
    const ids = xdotool('search', '--sync', '--onlyvisible', '--name', '^Orvane$').split('\n');
    return ids[ids.length - 1];
  };
  const handleInput = (path, request) => {
    const window = appWindow();
    xdotool('windowfocus', '--sync', window);
    if (path === '/key') {
      const delay = keyDelayMs === null ? [] : ['--delay', String(keyDelayMs)];
      xdotool('key', ...delay, ...request.keys);
    } else if (path === '/type') {
      xdotool('type', '--delay', '30', '--', request.text);
    } else if (path === '/click') {
      xdotool('mousemove', '--window', window, String(request.x), String(request.y), 'click', '1');
    } else {
      throw new Error(`unknown input ${path}`);
    }
  };

  const driver = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      let answer = 'ok';
      try {
        handleInput(req.url, JSON.parse(body || '{}'));
      } catch (error) {
        answer = String(error.message || error);
      }
      res.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'text/plain' });
      res.end(answer);
    });
  });
  await new Promise((resolve) => driver.listen(0, '127.0.0.1', resolve));
  return {
    display,
    url: `http://127.0.0.1:${driver.address().port}`,
    close() {
      driver.close();
      ownServer?.kill();
    },
  };
}
