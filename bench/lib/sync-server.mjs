// The fake sync server in a process of its own, as a remote server would be.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { newToken } from '../../tests/e2e/lib/accept.mjs';
import { repoRoot } from '../../tests/e2e/lib/app.mjs';

export async function startSyncServer() {
  const token = newToken();
  const cli = join(repoRoot, 'tests/fake-server/cli.mjs');
  const child = spawn(process.execPath, [cli, '--port', '0', '--token', token, '--idle-exit-ms', String(6 * 3600 * 1000)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const answers = [];
  const url = await new Promise((resolvePromise, reject) => {
    lines.once('line', resolvePromise);
    child.once('exit', (code) => reject(new Error(`fake server exited ${code}`)));
  });
  lines.on('line', (line) => answers.shift()?.(line));
  const ask = (command) => new Promise((resolvePromise) => {
    answers.push((line) => resolvePromise(JSON.parse(line)));
    child.stdin.write(`${JSON.stringify(command)}\n`);
  });
  return {
    url,
    token,
    // Its request log keeps every body; emptied between the phases.
    clearLog: () => ask({ clearLog: true }),
    // The requests since the log was last emptied: { time, method, path, status, ... }.
    log: async () => (await ask({ log: true })).log,
    stop: () => new Promise((resolvePromise) => {
      if (child.exitCode !== null) return resolvePromise();
      child.once('exit', resolvePromise);
      child.stdin.end();
    }),
  };
}
