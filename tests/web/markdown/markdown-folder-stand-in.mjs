// A stand-in for the native Markdown store commands, kept for what the real
// ones (run through orvane-cmd elsewhere) cannot do in a test: the reveal
// command, which the program does not have yet, and "open", which would start
// the desktop's file manager. It keeps notes folders in memory and answers the
// commands the engine calls (native_markdown_config, _scan, _read, _write,
// _rename, _trash, _reveal_note) with their request records, answer shapes
// and error-code strings: one binding with a root id that changes only when
// another folder is bound; reads that refuse a changed version; writes and
// trashes that refuse a changed hash; renames that never replace a file and
// keep a receipt, so a repeated request after a lost answer confirms the
// same move. Replaced, renamed and trashed content is kept, never dropped.
//
// Test hooks change a folder as another program would (`put`, `remove`,
// `move`), make entries the scan must skip (`addSkip`, a link), cut a call
// short (`failOnce`) and run code just before a command (`beforeCall`).

import { createHash, randomUUID } from 'node:crypto';

const DOCUMENT_LIMIT = 2_097_152;
const HASH = /^[0-9a-f]{64}$/;
const DEVICE = 2049;
const DEFAULT_DOCUMENTS = '/home/user/Documents';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

function invalidArgs(command, reason) {
  return `invalid args \`request\` for command \`${command}\`: ${reason}`;
}

// The request records: required and optional keys, and whether others are refused.
const RECORDS = {
  native_markdown_config: { required: ['action'], optional: [], strict: false },
  native_markdown_scan: { required: ['rootId'], optional: ['knownListing'], strict: false },
  native_markdown_read: { required: ['rootId', 'path'], optional: ['expectedVersion'], strict: false },
  native_markdown_write: { required: ['rootId', 'path', 'body'], optional: ['expectedHash'], strict: false },
  native_markdown_rename: { required: ['rootId', 'path', 'expectedHash', 'newPath'], optional: [], strict: true },
  native_markdown_trash: { required: ['rootId', 'path', 'expectedHash'], optional: [], strict: false },
  native_markdown_reveal_note: { required: ['noteId'], optional: [], strict: true },
};

function checkRecord(command, request) {
  const record = RECORDS[command];
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    throw invalidArgs(command, 'expected a map');
  }
  for (const key of record.required) {
    if (typeof request[key] !== 'string') throw invalidArgs(command, `missing or invalid field \`${key}\``);
  }
  for (const key of record.optional) {
    if (request[key] !== undefined && request[key] !== null && typeof request[key] !== 'string') {
      throw invalidArgs(command, `invalid field \`${key}\``);
    }
  }
  if (record.strict) {
    const known = new Set([...record.required, ...record.optional]);
    for (const key of Object.keys(request)) if (!known.has(key)) throw invalidArgs(command, `unknown field \`${key}\``);
  }
}

// The relative path rules: 1..1,024 bytes, at most 13 parts of 1..255 bytes,
// none beginning with ".", no NUL or backslash.
function checkPath(path) {
  const parts = path.split('/');
  if (Buffer.byteLength(path) < 1 || Buffer.byteLength(path) > 1024 || parts.length > 13
    || path.includes('\u0000') || path.includes('\\')
    || parts.some((part) => part === '' || part.startsWith('.') || Buffer.byteLength(part) > 255)) {
    throw 'markdown_invalid_path';
  }
}

function isDocumentName(name) {
  return Buffer.byteLength(name) >= 3 && name.replace(/[A-Z]/g, (c) => c.toLowerCase()).endsWith('.md');
}

export class MarkdownFolderStandIn {
  constructor({ documents = DEFAULT_DOCUMENTS } = {}) {
    this.defaultDirectory = `${documents}/Orvane`;
    this.folders = new Map();
    this.config = { enabled: false, directory: null, rootId: null, device: null, inode: null };
    this.nextChoice = null;
    this.calls = [];
    this.receipts = new Map();
    this.revealed = [];
    this.opened = [];
    this.tick = 1;
    this.nextInode = 100;
    this.failures = [];
    this.beforeCall = null;
    this.invoke = (command, args) => this.#invoke(command, args);
  }

  // --- hooks for tests ---------------------------------------------------------------

  makeFolder(directory) {
    const folder = { inode: this.nextInode++, files: new Map(), skips: 0, trash: [], recovery: [] };
    this.folders.set(directory, folder);
    return folder;
  }

  folder(directory = this.config.directory) {
    return this.folders.get(directory);
  }

  #stamp(file) {
    this.tick += 1;
    file.mtime = this.tick;
    file.ctime = this.tick;
  }

  put(path, content, directory = this.config.directory) {
    const folder = this.folder(directory);
    const bytes = Buffer.isBuffer(content) ? content : Buffer.from(content, 'utf8');
    const file = folder.files.get(path) ?? { inode: this.nextInode++ };
    file.bytes = bytes;
    this.#stamp(file);
    folder.files.set(path, file);
  }

  remove(path, directory = this.config.directory) {
    this.folder(directory).files.delete(path);
  }

  move(from, to, directory = this.config.directory) {
    const folder = this.folder(directory);
    const file = folder.files.get(from);
    folder.files.delete(from);
    this.tick += 1;
    file.ctime = this.tick;
    folder.files.set(to, file);
  }

  text(path, directory = this.config.directory) {
    const file = this.folder(directory)?.files.get(path);
    return file ? file.bytes.toString('utf8') : null;
  }

  paths(directory = this.config.directory) {
    return [...this.folder(directory).files.keys()].sort();
  }

  addSkip(directory = this.config.directory) {
    this.folder(directory).skips += 1;
  }

  // The next call of `command` (whose request passes `when`) answers `code`;
  // with `after` it does its work first (the answer is lost).
  failOnce(command, code, { after = false, when = () => true } = {}) {
    this.failures.push({ command, code, after, when });
  }

  commandCalls(command) {
    return this.calls.filter((call) => call.command === command).map((call) => call.request);
  }

  // --- the command host ------------------------------------------------------------------

  async #invoke(command, args) {
    await new Promise((resolve) => setImmediate(resolve));
    if (!Object.hasOwn(RECORDS, command)) throw `Command ${command} not found`;
    const request = args?.request;
    checkRecord(command, request);
    this.calls.push({ command, request: structuredClone(request) });
    this.beforeCall?.(command, request);
    const index = this.failures.findIndex((failure) => failure.command === command && failure.when(request));
    const failure = index >= 0 ? this.failures.splice(index, 1)[0] : null;
    if (failure && !failure.after) throw failure.code;
    const answer = this.#run(command, request);
    if (failure) throw failure.code;
    return answer;
  }

  #run(command, request) {
    switch (command) {
      case 'native_markdown_config': return this.#configure(request.action);
      case 'native_markdown_scan': return this.#scan(request);
      case 'native_markdown_read': return this.#read(request);
      case 'native_markdown_write': return this.#write(request);
      case 'native_markdown_rename': return this.#rename(request);
      case 'native_markdown_trash': return this.#trash(request);
      default: return this.#reveal(request);
    }
  }

  #status() {
    const { directory, enabled, rootId } = this.config;
    return { directory, enabled, rootId, supported: true };
  }

  #enable(directory, create) {
    if (!directory.startsWith('/') || directory === '/') throw 'markdown_invalid_directory';
    let folder = this.folders.get(directory);
    if (!folder) {
      if (!create) throw 'markdown_unsafe_directory';
      folder = this.makeFolder(directory);
    }
    const same = this.config.directory === directory && this.config.inode === folder.inode;
    this.config = {
      enabled: true,
      directory,
      rootId: same && this.config.rootId ? this.config.rootId : randomUUID(),
      device: DEVICE,
      inode: folder.inode,
    };
    return this.#status();
  }

  #configure(action) {
    switch (action) {
      case 'status': return this.#status();
      case 'disable':
        this.config.enabled = false;
        return this.#status();
      case 'choose':
        return this.nextChoice === null ? this.#status() : this.#enable(this.nextChoice, false);
      case 'open':
        if (this.config.rootId === null) throw 'markdown_disabled';
        this.#root(this.config.rootId, false);
        this.opened.push(this.config.directory);
        return this.#status();
      case 'use-default': return this.#enable(this.defaultDirectory, true);
      case 'enable-current':
        return this.config.directory ? this.#enable(this.config.directory, false) : this.#enable(this.defaultDirectory, true);
      case 'enable-default':
      case 'initialize-default':
        if (this.config.directory) return this.#status();
        if (this.config.rootId) throw 'markdown_config_invalid';
        return this.#enable(this.defaultDirectory, true);
      default: throw 'markdown_invalid_action';
    }
  }

  // The bound folder, when `rootId` is still the binding and (where needed) enabled.
  #root(rootId, enabledRequired = true) {
    const { config } = this;
    if ((enabledRequired && !config.enabled) || config.rootId === null || config.rootId !== rootId) {
      throw 'markdown_root_changed';
    }
    if (config.directory === null) throw 'markdown_config_invalid';
    const folder = this.folders.get(config.directory);
    if (!folder) throw 'markdown_unsafe_directory';
    if (folder.inode !== config.inode) throw 'markdown_root_changed';
    return folder;
  }

  #version(file) {
    return [DEVICE, file.inode, file.bytes.length, file.mtime, 0, file.ctime, 0].join(':');
  }

  // A look at a document: its text, hash and version, or the snapshot's code.
  #snapshot(folder, path) {
    checkPath(path);
    const file = folder.files.get(path);
    if (!file) throw 'markdown_missing';
    if (file.bytes.length > DOCUMENT_LIMIT) throw 'markdown_file_too_large';
    let body;
    try {
      body = utf8.decode(file.bytes);
    } catch {
      throw 'markdown_invalid_utf8';
    }
    return { file, body, hash: sha256(file.bytes), version: this.#version(file) };
  }

  #scan({ rootId }) {
    const folder = this.#root(rootId);
    const files = [];
    let skipped = folder.skips;
    for (const [path, file] of folder.files) {
      const name = path.slice(path.lastIndexOf('/') + 1);
      if (path.split('/').some((part) => part.startsWith('.')) || !isDocumentName(name)) continue;
      if (file.bytes.length > DOCUMENT_LIMIT) {
        skipped += 1;
        continue;
      }
      files.push({ modifiedAt: file.mtime, path, size: file.bytes.length, version: this.#version(file) });
    }
    files.sort((a, b) => Buffer.compare(Buffer.from(a.path), Buffer.from(b.path)));
    return { complete: skipped === 0, files, rootId, skipped };
  }

  #read({ rootId, path, expectedVersion }) {
    const folder = this.#root(rootId);
    const snapshot = this.#snapshot(folder, path);
    if (expectedVersion != null && expectedVersion !== snapshot.version) throw 'markdown_changed';
    return { body: snapshot.body, hash: snapshot.hash, path, version: snapshot.version };
  }

  #write({ rootId, path, body, expectedHash }) {
    const bytes = Buffer.from(body, 'utf8');
    if (bytes.length > DOCUMENT_LIMIT) throw 'markdown_file_too_large';
    if (expectedHash != null && !HASH.test(expectedHash)) throw 'markdown_invalid_hash';
    const folder = this.#root(rootId);
    let snapshot = null;
    try {
      snapshot = this.#snapshot(folder, path);
    } catch (code) {
      if (code !== 'markdown_missing') throw code;
    }
    if (snapshot) {
      if (expectedHash == null || expectedHash !== snapshot.hash) throw 'markdown_conflict';
      if (snapshot.file.bytes.equals(bytes)) return { body, hash: snapshot.hash, path, version: snapshot.version };
      folder.recovery.push({ path, bytes: snapshot.file.bytes });
      snapshot.file.bytes = bytes;
      this.#stamp(snapshot.file);
    } else {
      if (expectedHash != null) throw 'markdown_conflict';
      const file = { inode: this.nextInode++, bytes };
      this.#stamp(file);
      folder.files.set(path, file);
    }
    const written = folder.files.get(path);
    return { body, hash: sha256(bytes), path, version: this.#version(written) };
  }

  #rename({ rootId, path, expectedHash, newPath }) {
    if (!HASH.test(expectedHash)) throw 'markdown_invalid_hash';
    checkPath(path);
    checkPath(newPath);
    const folder = this.#root(rootId);
    const receiptName = sha256(JSON.stringify([rootId, path, newPath, expectedHash]));
    const receipt = this.receipts.get(receiptName) ?? null;
    let snapshot;
    try {
      snapshot = this.#snapshot(folder, path);
    } catch (code) {
      if (code !== 'markdown_missing' || path === newPath) throw code;
      // The document is no longer at its old path: an earlier identical request may have moved it.
      if (receipt === null) throw 'markdown_missing';
      const moved = this.#snapshot(folder, newPath);
      if (moved.file.inode !== receipt.inode || moved.hash !== expectedHash
        || (receipt.finalVersion !== null && receipt.finalVersion !== moved.version)) {
        throw 'markdown_conflict';
      }
      receipt.finalVersion = moved.version;
      return { hash: moved.hash, path: newPath, version: moved.version };
    }
    if (snapshot.hash !== expectedHash) throw 'markdown_conflict';
    if (path === newPath) return { hash: snapshot.hash, path, version: snapshot.version };
    if (folder.files.has(newPath)) throw 'markdown_conflict';
    folder.recovery.push({ path, bytes: snapshot.file.bytes });
    const saved = { inode: snapshot.file.inode, finalVersion: null };
    this.receipts.set(receiptName, saved);
    this.move(path, newPath, this.config.directory);
    const moved = this.#snapshot(folder, newPath);
    saved.finalVersion = moved.version;
    return { hash: moved.hash, path: newPath, version: moved.version };
  }

  #trash({ rootId, path, expectedHash }) {
    if (!HASH.test(expectedHash)) throw 'markdown_invalid_hash';
    const folder = this.#root(rootId);
    const snapshot = this.#snapshot(folder, path);
    if (snapshot.hash !== expectedHash) throw 'markdown_conflict';
    folder.recovery.push({ path, bytes: snapshot.file.bytes });
    const stem = `${this.tick}-${randomUUID()}`;
    folder.trash.push({ name: `${stem}.md`, path, bytes: snapshot.file.bytes });
    folder.files.delete(path);
    return { archivePath: `.orvane/trash/${stem}.md`, hash: snapshot.hash, path };
  }

  #reveal({ noteId }) {
    if (noteId === '' || Buffer.byteLength(noteId) > 128 || noteId.includes('\u0000')) throw 'markdown_invalid_note';
    if (this.config.rootId === null) throw 'markdown_disabled';
    this.revealed.push(noteId);
    return { revealed: true };
  }
}
