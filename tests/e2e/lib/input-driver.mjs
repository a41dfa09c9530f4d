// Real input for page tests: xdotool on the app's X display, asked for by the
// page through a small HTTP driver on 127.0.0.1. Without a display, starts
// its own Xvfb.
//   POST /key {keys: ["ctrl+n", …]}, /type {text}, /click {x, y} (page coordinates)
//   POST /sequence {steps: [{type}, {keys}, …]}: one after another, at once
//   POST /busy {stopMs, runMs}: the app's web process is stopped and let run
//     in turns (SIGSTOP, SIGCONT), as on a machine too busy to give it the
//     processor, so keys wait for the page; /calm ends it.
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';

const PAGES = new URL('../pages/', import.meta.url).pathname;

// The web process of the app that owns the window: a descendant of its
// process (the web view's sandbox starts it through bwrap).
export function webProcessOf(appPid) {
  const processes = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    // pid (comm) state ppid …; the name may hold blanks and parentheses.
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    processes.push({ pid: Number(entry), name, parent });
  }
  const family = new Set([appPid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const { pid, parent } of processes) {
      if (family.has(parent) && !family.has(pid)) {
        family.add(pid);
        grew = true;
      }
    }
  }
  const web = processes.find(({ pid, name }) => family.has(pid) && name.startsWith('WebKitWebProces'));
  if (!web) throw new Error(`no web process under ${appPid}`);
  return web.pid;
}

// Stops and continues a process in turns until `stop()` (or until it ends);
// it is left running.
export function stallInBursts(pid, { stopMs = 300, runMs = 50 } = {}) {
  const loop = spawn('sh', ['-c', `while kill -STOP ${pid} 2>/dev/null; do sleep ${stopMs / 1000}; `
    + `kill -CONT ${pid}; sleep ${runMs / 1000}; done`], { stdio: 'ignore' });
  const ended = new Promise((resolve) => loop.on('exit', resolve));
  return {
    async stop() {
      if (loop.exitCode === null && loop.signalCode === null) {
        loop.kill();
        await ended;
      }
      try {
        process.kill(pid, 'SIGCONT');
      } catch {
        // It has ended.
      }
    },
  };
}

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
  const delay = keyDelayMs === null ? [] : ['--delay', String(keyDelayMs)];
  let bursts = null;
  const calm = async () => {
    await bursts?.stop();
    bursts = null;
  };
  const handleInput = async (path, request) => {
    if (path === '/calm') return calm();
    const window = appWindow();
    if (path === '/busy') {
      await calm();
      bursts = stallInBursts(webProcessOf(Number(xdotool('getwindowpid', window))), request);
      return undefined;
    }
    xdotool('windowfocus', '--sync', window);
    if (path === '/key') {
      xdotool('key', ...delay, ...request.keys);
    } else if (path === '/type') {
      xdotool('type', '--delay', '30', '--', request.text);
    } else if (path === '/sequence') {
      for (const step of request.steps) {
        if (step.keys) xdotool('key', ...delay, ...step.keys);
        else xdotool('type', '--delay', '30', '--', step.text);
      }
    } else if (path === '/click') {
      xdotool('mousemove', '--window', window, String(request.x), String(request.y), 'click', '1');
    } else {
      throw new Error(`unknown input ${path}`);
    }
    return undefined;
  };

  const driver = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      Promise.resolve()
        .then(() => handleInput(req.url, JSON.parse(body || '{}')))
        .then(() => 'ok', (error) => String(error.message || error))
        .then((answer) => {
          res.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'text/plain' });
          res.end(answer);
        });
    });
  });
  await new Promise((resolve) => driver.listen(0, '127.0.0.1', resolve));
  return {
    display,
    url: `http://127.0.0.1:${driver.address().port}`,
    // Ends the bursts a page asked for (the page may not live to ask).
    calm,
    // Writes the page file `name` into `folder` with this driver's address
    // (`CONTROL`), the given constants and the prelude in front; answers its path.
    writePage(name, folder, constants = {}) {
      const file = join(folder, name);
      const head = Object.entries({ CONTROL: this.url, ...constants })
        .map(([constant, value]) => `const ${constant} = ${JSON.stringify(value)};\n`).join('');
      writeFileSync(file, `${head}${DRIVER_PAGE_PRELUDE}\n${readFileSync(join(PAGES, name), 'utf8')}`);
      return file;
    },
    close() {
      calm();
      driver.close();
      ownServer?.kill();
    },
  };
}
