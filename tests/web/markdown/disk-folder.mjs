// A notes folder on disk beside the real native Markdown commands (a command
// host from tests/web/lib/cmd-shell.mjs), for tests of the web side.

import {
  existsSync, mkdirSync, readFileSync, readdirSync, renameSync, symlinkSync, unlinkSync, writeFileSync,
} from 'node:fs';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';

// A notes folder on disk as another program sees it, plus the engine's calls
// to the native side. `put` writes through a new file moved into place, as
// editors save; `failOnce` answers one call with a code instead, before the
// native side runs it or (`after`) once it has run, its answer lost.
export class DiskFolder {
  constructor(host) {
    this.host = host;
    this.config = null;
    this.calls = [];
    this.failures = [];
    this.holds = [];
    this.spare = 0;
    this.invoke = (command, args) => this.#invoke(command, args);
  }

  async #invoke(command, args) {
    const call = { command, request: structuredClone(args?.request ?? null), answer: null, error: null };
    this.calls.push(call);
    const held = this.holds.findIndex((hold) => hold.command === command);
    if (held >= 0) await this.holds.splice(held, 1)[0].gate;
    const index = this.failures.findIndex((failure) => failure.command === command && failure.when(args?.request));
    const failure = index >= 0 ? this.failures.splice(index, 1)[0] : null;
    if (failure && !failure.after) throw failure.code;
    let answer;
    try {
      answer = await this.host.shell.invoke(command, args);
    } catch (error) {
      call.error = error;
      throw error;
    }
    call.answer = answer;
    if (failure) throw failure.code;
    if (command === 'native_markdown_config') this.config = answer;
    return answer;
  }

  // The folder the last configuration answer named.
  directory() {
    return this.config?.directory ?? null;
  }

  // The codes the native side answered to `command`.
  nativeErrors(command) {
    return this.calls.filter((call) => call.command === command && call.error !== null).map((call) => call.error);
  }

  // Holds the next call of `command` until the function answered is called.
  holdOnce(command) {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    this.holds.push({ command, gate });
    return release;
  }

  failOnce(command, code, { after = false, when = () => true } = {}) {
    this.failures.push({ command, code, after, when });
  }

  commandCalls(command) {
    return this.calls.filter((call) => call.command === command).map((call) => call.request);
  }

  put(path, content, directory = this.directory()) {
    const target = join(directory, path);
    mkdirSync(dirname(target), { recursive: true });
    this.spare += 1;
    const spare = join(this.host.root, `put-${this.spare}`);
    writeFileSync(spare, content);
    renameSync(spare, target);
  }

  remove(path, directory = this.directory()) {
    unlinkSync(join(directory, path));
  }

  move(from, to, directory = this.directory()) {
    mkdirSync(dirname(join(directory, to)), { recursive: true });
    renameSync(join(directory, from), join(directory, to));
  }

  bytes(path, directory = this.directory()) {
    const file = join(directory, path);
    return existsSync(file) ? readFileSync(file) : null;
  }

  text(path, directory = this.directory()) {
    return this.bytes(path, directory)?.toString('utf8') ?? null;
  }

  // The Markdown files and links, hidden entries left out, sorted.
  paths(directory = this.directory()) {
    const found = [];
    const walk = (folder, prefix) => {
      for (const entry of readdirSync(folder, { withFileTypes: true })) {
        if (entry.name.startsWith('.')) continue;
        if (entry.isDirectory()) walk(join(folder, entry.name), `${prefix}${entry.name}/`);
        else found.push(`${prefix}${entry.name}`);
      }
    };
    walk(directory, '');
    return found.sort();
  }

  // A name that is not UTF-8 in a folder of its own: the scan skips the
  // rest of that folder, cannot say what it skipped, and is not complete.
  addSkip(directory = this.directory()) {
    mkdirSync(join(directory, 'unlisted'), { recursive: true });
    writeFileSync(Buffer.concat([Buffer.from(join(directory, 'unlisted', 'bad')), Buffer.from([0xff]), Buffer.from('.md')]), '');
  }

  // A link in the folder (in place of a file, when `path` names one): the
  // scan skips it and names it.
  addLink(path = 'link.md', target = '/nonexistent', directory = this.directory()) {
    const file = join(directory, path);
    if (existsSync(file)) unlinkSync(file);
    symlinkSync(target, file);
  }

  // A named pipe in place of the file at `path`.
  addPipe(path, directory = this.directory()) {
    const file = join(directory, path);
    if (existsSync(file)) unlinkSync(file);
    execFileSync('mkfifo', [file]);
  }

  trashed(directory = this.directory()) {
    const trash = join(directory, '.orvane', 'trash');
    return existsSync(trash) ? readdirSync(trash).filter((name) => name.endsWith('.md')) : [];
  }

  receipts() {
    const folder = join(this.host.dirs.data, 'markdown');
    return readdirSync(folder).filter((name) => /^rename-.*\.json$/.test(name));
  }
}
