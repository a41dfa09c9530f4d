// FolderPackager: a folder picked or dropped into the page, checked against
// the same path rules as the native packer and presented as one stored ZIP
// that is never assembled in memory. Packing reads every file once for its
// CRC-32 and per-MiB SHA-256 hashes; every later read re-reads the source
// blocks and checks those hashes, so a file changed after packing is caught.

import { asBytes, encoder, subtle } from '../lib/bytes.js';
import { isSet } from '../lib/values.js';

export const FOLDER_LIMITS = Object.freeze({
  maxBytes: 2_000_000_000, // archive and file total stay below this
  maxEntries: 10_000,
  maxSegments: 32,
  maxPathBytes: 1024,
  maxSegmentBytes: 240,
  maxNameCodePoints: 120,
  block: 1_048_576,
  maxRead: 8_388_608,
  maxPathInfo: 8_388_608,
  maxDropItems: 128,
});

const PATH_TEXT = '文件夹路径不兼容，原文件没有修改';
const METADATA_TEXT = '文件夹信息无效';

export class FolderTransferError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'FolderTransferError';
    this.code = code ?? 'invalid_folder_selection';
  }
}

const fail = (text, code) => new FolderTransferError(text, code);
const pathError = () => fail(PATH_TEXT, 'invalid_folder_path');

const FORBIDDEN_TEXT = /[\\\p{Cc}\p{Cf}\p{Cs}]/u;
const FORBIDDEN_SEGMENT = /[<>:"|?*]/;
// Device names that the other desktop systems refuse as file names.
const RESERVED = /^(?:CON|PRN|AUX|NUL|CLOCK\$|CONIN\$|CONOUT\$|(?:COM|LPT)[1-9¹²³])(?:\..*)?$/is;

const utf8Length = (text) => encoder.encode(text).length;

function checkSegment(segment) {
  if (segment === '' || segment === '.' || segment === '..') throw pathError();
  if (FORBIDDEN_SEGMENT.test(segment) || segment.endsWith('.') || segment.endsWith(' ')) throw pathError();
  if (RESERVED.test(segment) || RESERVED.test(segment.toUpperCase())) throw pathError();
  if (utf8Length(segment) > FOLDER_LIMITS.maxSegmentBytes) throw pathError();
}

export function normalizeFolderPath(path, { directory = false } = {}) {
  if (typeof path !== 'string' || path === '' || FORBIDDEN_TEXT.test(path)) throw pathError();
  const bare = directory && path.endsWith('/') ? path.slice(0, -1) : path;
  if (bare === '' || utf8Length(bare) > FOLDER_LIMITS.maxPathBytes) throw pathError();
  const segments = bare.split('/');
  if (segments.length > FOLDER_LIMITS.maxSegments) {
    throw fail('文件夹层级太深，最多支持 32 层', 'folder_depth_limit');
  }
  for (const segment of segments) checkSegment(segment);
  return directory ? `${bare}/` : bare;
}

export function validateFolderName(name) {
  if (typeof name !== 'string' || name.includes('/') || [...name].length > FOLDER_LIMITS.maxNameCodePoints) {
    throw pathError();
  }
  normalizeFolderPath(name);
  return name;
}

const METADATA_KEYS = ['directoryCount', 'entryCount', 'fileCount', 'name', 'version'];

function isPlainRecord(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

export function validateFolderMetadata(value) {
  if (value === null || value === undefined) return null;
  const bad = () => fail(METADATA_TEXT, 'invalid_folder_metadata');
  if (!isPlainRecord(value)) throw bad();
  const keys = Object.keys(value).sort();
  if (keys.length !== METADATA_KEYS.length || keys.some((key, i) => key !== METADATA_KEYS[i])) throw bad();
  const { version, name, entryCount, fileCount, directoryCount } = value;
  if (version !== 1 || typeof name !== 'string') throw bad();
  if (!Number.isSafeInteger(entryCount) || entryCount < 1 || entryCount > FOLDER_LIMITS.maxEntries) throw bad();
  if (!Number.isSafeInteger(fileCount) || fileCount < 0) throw bad();
  if (!Number.isSafeInteger(directoryCount) || directoryCount < 1) throw bad();
  if (fileCount + directoryCount !== entryCount) throw bad();
  try {
    validateFolderName(name);
  } catch {
    throw bad();
  }
  return { version, name, entryCount, fileCount, directoryCount };
}

// --- packing -------------------------------------------------------------------

const INTAKE_TEXT = '无法完整读取所选文件夹，请重新选择；原文件没有修改';
const SIZE_TEXT = '文件夹合计必须小于 2 GB';
const entryLimit = (text = '文件夹项目过多，最多支持 10000 项') => fail(text, 'folder_entry_limit');

function checkSignal(signal) {
  if (signal?.aborted) throw signal.reason;
}

function lowerKey(path) {
  const bare = path.endsWith('/') ? path.slice(0, -1) : path;
  return bare.normalize('NFC').toLowerCase().normalize('NFC');
}

function upperKey(path) {
  const bare = path.endsWith('/') ? path.slice(0, -1) : path;
  return bare.normalize('NFC').toUpperCase().normalize('NFC');
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crcUpdate(crc, bytes) {
  let c = crc;
  for (let i = 0; i < bytes.length; i += 1) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return c >>> 0;
}

async function blockHash(bytes) {
  const digest = new Uint8Array(await subtle().digest('SHA-256', bytes));
  let hex = '';
  for (const byte of digest) hex += byte.toString(16).padStart(2, '0');
  return hex;
}

// Reads one block of a file; the signal's abort passes through unchanged.
async function readBlock(entry, start, end, signal, changedText) {
  checkSignal(signal);
  let bytes;
  try {
    bytes = asBytes(await entry.read(start, end));
  } catch (error) {
    checkSignal(signal);
    if (error instanceof FolderTransferError) throw error;
    throw fail('文件夹内文件暂时无法读取，请重新选择', 'folder_source_unavailable');
  }
  checkSignal(signal);
  if (bytes === null || bytes.length !== end - start) throw fail(changedText, 'folder_source_changed');
  return bytes;
}

function localHeader(entry, pathBytes) {
  const out = new Uint8Array(30 + pathBytes.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, 0x04034b50, true);
  view.setUint16(4, 20, true);
  view.setUint16(6, 0x0800, true);
  view.setUint16(12, 0x0021, true);
  view.setUint32(14, entry.crc, true);
  view.setUint32(18, entry.byteLength, true);
  view.setUint32(22, entry.byteLength, true);
  view.setUint16(26, pathBytes.length, true);
  out.set(pathBytes, 30);
  return out;
}

function centralHeader(entry, pathBytes) {
  const out = new Uint8Array(46 + pathBytes.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, 0x02014b50, true);
  view.setUint16(4, 20, true);
  view.setUint16(6, 20, true);
  view.setUint16(8, 0x0800, true);
  view.setUint16(14, 0x0021, true);
  view.setUint32(16, entry.crc, true);
  view.setUint32(20, entry.byteLength, true);
  view.setUint32(24, entry.byteLength, true);
  view.setUint16(28, pathBytes.length, true);
  view.setUint32(38, entry.directory ? 16 : 0, true);
  view.setUint32(42, entry.offset, true);
  out.set(pathBytes, 46);
  return out;
}

function endRecord(count, size, offset) {
  const out = new Uint8Array(22);
  const view = new DataView(out.buffer);
  view.setUint32(0, 0x06054b50, true);
  view.setUint16(8, count, true);
  view.setUint16(10, count, true);
  view.setUint32(12, size, true);
  view.setUint32(16, offset, true);
  return out;
}

export async function packFolder({ name, entries, signal, onProgress } = {}) {
  checkSignal(signal);
  const root = validateFolderName(name);
  if (!Array.isArray(entries) || entries.length > FOLDER_LIMITS.maxEntries) throw entryLimit();
  const byLower = new Map();
  const byUpper = new Map();
  const list = [];
  const add = (entry) => {
    const lower = lowerKey(entry.path);
    const upper = upperKey(entry.path);
    if (byLower.has(lower) || byUpper.has(upper)) {
      throw fail('文件夹有大小写或 Unicode 重名路径，请调整后重试', 'folder_path_collision');
    }
    if (list.length >= FOLDER_LIMITS.maxEntries) throw entryLimit();
    byLower.set(lower, entry);
    byUpper.set(upper, entry);
    list.push(entry);
  };
  let total = 0;
  for (const given of entries) {
    const directory = given?.directory === true;
    const path = normalizeFolderPath(given?.path, { directory });
    if (path.split('/')[0] !== root) throw fail('文件夹项目不属于所选根目录', 'folder_root_mismatch');
    let byteLength = 0;
    if (!directory) {
      byteLength = given.byteLength;
      if (!Number.isSafeInteger(byteLength) || byteLength < 0 || byteLength >= FOLDER_LIMITS.maxBytes
          || typeof given.read !== 'function') {
        throw fail('文件夹内文件无法读取', 'invalid_folder_selection');
      }
      total += byteLength;
      if (total >= FOLDER_LIMITS.maxBytes) throw fail(SIZE_TEXT, 'folder_size_limit');
    }
    add({ path, directory, byteLength, read: directory ? null : given.read });
  }

  // Parent folders a file list leaves out, then the root itself.
  const conflict = () => fail('文件与文件夹路径冲突，请调整后重试', 'folder_path_collision');
  for (const entry of [...list]) {
    const segments = (entry.directory ? entry.path.slice(0, -1) : entry.path).split('/');
    for (let n = 1; n < segments.length; n += 1) {
      const prefix = `${segments.slice(0, n).join('/')}/`;
      const existing = byLower.get(lowerKey(prefix)) ?? byUpper.get(upperKey(prefix));
      if (existing) {
        if (!existing.directory || existing.path !== prefix) throw conflict();
      } else {
        add({ path: prefix, directory: true, byteLength: 0, read: null });
      }
    }
  }
  const rootPath = `${root}/`;
  const existingRoot = byLower.get(lowerKey(rootPath)) ?? byUpper.get(upperKey(rootPath));
  if (existingRoot) {
    if (!existingRoot.directory || existingRoot.path !== rootPath) throw fail('根目录必须是文件夹', 'folder_path_collision');
  } else {
    add({ path: rootPath, directory: true, byteLength: 0, read: null });
  }
  list.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));

  let pathInfo = 22;
  let archiveLength = 22;
  for (const entry of list) {
    entry.pathBytes = encoder.encode(entry.path);
    pathInfo += 76 + 2 * entry.pathBytes.length;
    archiveLength += 76 + 2 * entry.pathBytes.length + entry.byteLength;
  }
  if (pathInfo > FOLDER_LIMITS.maxPathInfo) throw fail('文件夹路径信息过大，请分批中转', 'folder_metadata_limit');
  if (!Number.isSafeInteger(archiveLength) || archiveLength >= FOLDER_LIMITS.maxBytes) {
    throw fail('打包后的文件夹必须小于 2 GB', 'folder_size_limit');
  }

  let loaded = 0;
  const report = (done) => onProgress?.({ phase: 'preparing_folder', loaded, total, entryCount: list.length, done });
  report(false);
  for (const entry of list) {
    entry.crc = 0;
    entry.hashes = [];
    if (entry.directory) continue;
    let crc = 0xffffffff;
    for (let start = 0; start < entry.byteLength; start += FOLDER_LIMITS.block) {
      const end = Math.min(start + FOLDER_LIMITS.block, entry.byteLength);
      const bytes = await readBlock(entry, start, end, signal, '文件在准备期间发生变化，请重新选择');
      crc = crcUpdate(crc, bytes);
      entry.hashes.push(await blockHash(bytes));
      checkSignal(signal);
      loaded += bytes.length;
      report(false);
    }
    entry.crc = (crc ^ 0xffffffff) >>> 0;
  }

  const segments = [];
  let offset = 0;
  const push = (segment) => {
    if (segment.length > 0) segments.push({ offset, ...segment });
    offset += segment.length;
  };
  for (const entry of list) {
    entry.offset = offset;
    push({ length: 30 + entry.pathBytes.length, bytes: localHeader(entry, entry.pathBytes) });
    if (!entry.directory) push({ length: entry.byteLength, entry });
  }
  const centralOffset = offset;
  for (const entry of list) push({ length: 46 + entry.pathBytes.length, bytes: centralHeader(entry, entry.pathBytes) });
  push({ length: 22, bytes: endRecord(list.length, offset - centralOffset, centralOffset) });
  if (offset !== archiveLength) throw fail('文件夹打包长度不一致', 'folder_pack_failed');

  const files = list.filter((entry) => !entry.directory).length;
  const folder = validateFolderMetadata({
    version: 1, name: root, entryCount: list.length, fileCount: files, directoryCount: list.length - files,
  });
  report(true);
  return {
    name: `${root}.zip`,
    mime: 'application/zip',
    byteLength: archiveLength,
    folder,
    read: (start, end, options = {}) => readArchive(segments, archiveLength, start, end, options.signal),
  };
}

async function readArchive(segments, byteLength, start, end, signal) {
  checkSignal(signal);
  if (!Number.isSafeInteger(start) || !Number.isSafeInteger(end) || start < 0 || start > end || end > byteLength
      || end - start > FOLDER_LIMITS.maxRead) {
    throw fail('文件夹读取范围无效', 'invalid_folder_range');
  }
  const out = new Uint8Array(end - start);
  if (start === end) return out;
  let low = 0;
  let high = segments.length - 1;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (segments[mid].offset + segments[mid].length > start) high = mid;
    else low = mid + 1;
  }
  for (let i = low; i < segments.length && segments[i].offset < end; i += 1) {
    const segment = segments[i];
    const from = Math.max(start, segment.offset);
    const to = Math.min(end, segment.offset + segment.length);
    if (segment.bytes) {
      out.set(segment.bytes.subarray(from - segment.offset, to - segment.offset), from - start);
      continue;
    }
    const { entry } = segment;
    const first = Math.floor((from - segment.offset) / FOLDER_LIMITS.block);
    const last = Math.floor((to - segment.offset - 1) / FOLDER_LIMITS.block);
    for (let block = first; block <= last; block += 1) {
      const blockStart = block * FOLDER_LIMITS.block;
      const blockEnd = Math.min(blockStart + FOLDER_LIMITS.block, entry.byteLength);
      const changed = '文件在准备后发生变化，请重新选择文件夹';
      const bytes = await readBlock(entry, blockStart, blockEnd, signal, changed);
      if ((await blockHash(bytes)) !== entry.hashes[block]) throw fail(changed, 'folder_source_changed');
      checkSignal(signal);
      const copyFrom = Math.max(from - segment.offset, blockStart);
      const copyTo = Math.min(to - segment.offset, blockEnd);
      out.set(bytes.subarray(copyFrom - blockStart, copyTo - blockStart), segment.offset + copyFrom - start);
    }
  }
  return out;
}

// --- intake --------------------------------------------------------------------

async function intake(run) {
  try {
    return await run();
  } catch (error) {
    if (error instanceof FolderTransferError) throw error;
    if (error?.name === 'AbortError') throw fail(INTAKE_TEXT, 'folder_selection_cancelled');
    throw fail(INTAKE_TEXT, 'folder_selection_unavailable');
  }
}

function checkFile(file) {
  if (!file || typeof file.name !== 'string' || file.name === '' || typeof file.slice !== 'function'
      || !Number.isSafeInteger(file.size) || file.size < 0 || file.size >= FOLDER_LIMITS.maxBytes) {
    throw fail(INTAKE_TEXT, 'invalid_folder_selection');
  }
  return file;
}

function fileEntry(path, file) {
  checkFile(file);
  return {
    path,
    directory: false,
    byteLength: file.size,
    read: async (start, end) => new Uint8Array(await file.slice(start, end).arrayBuffer()),
  };
}

function counter() {
  let count = 0;
  return () => {
    count += 1;
    if (count > FOLDER_LIMITS.maxEntries) throw entryLimit('文件夹项目过多，请分批中转');
  };
}

function checkName(name) {
  if (typeof name !== 'string' || name.includes('/')) throw pathError();
  normalizeFolderPath(name);
  return name;
}

function checkTotal(entries) {
  const total = entries.reduce((sum, entry) => sum + entry.byteLength, 0);
  if (total >= FOLDER_LIMITS.maxBytes) throw fail(SIZE_TEXT, 'folder_size_limit');
}

async function childrenOf(handle) {
  const children = [];
  if (typeof handle.values === 'function') {
    for await (const child of handle.values()) children.push(child);
  } else {
    for await (const [, child] of handle.entries()) children.push(child);
  }
  return children;
}

async function walkHandle(handle, path, ancestors, tick, entries, signal) {
  checkSignal(signal);
  tick();
  checkName(handle.name);
  if (handle.kind === 'file') {
    entries.push(fileEntry(path, await handle.getFile()));
    return;
  }
  if (handle.kind !== 'directory' || ancestors.includes(handle)) throw fail(INTAKE_TEXT, 'folder_selection_unavailable');
  entries.push({ path: `${path}/`, directory: true, byteLength: 0, read: null });
  for (const child of await childrenOf(handle)) {
    await walkHandle(child, `${path}/${checkName(child.name)}`, [...ancestors, handle], tick, entries, signal);
  }
}

function legacyFile(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

async function legacyChildren(entry) {
  const reader = entry.createReader();
  const children = [];
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (!batch || batch.length === 0) return children;
    children.push(...batch);
  }
}

const sameLegacy = (a, b) => a === b || (typeof a.fullPath === 'string' && a.fullPath !== '' && a.fullPath === b.fullPath);

async function walkLegacy(entry, path, ancestors, tick, entries, signal) {
  checkSignal(signal);
  tick();
  checkName(entry.name);
  if (entry.isFile && !entry.isDirectory) {
    entries.push(fileEntry(path, await legacyFile(entry)));
    return;
  }
  if (!entry.isDirectory || ancestors.some((ancestor) => sameLegacy(ancestor, entry))) {
    throw fail(INTAKE_TEXT, 'folder_selection_unavailable');
  }
  entries.push({ path: `${path}/`, directory: true, byteLength: 0, read: null });
  for (const child of await legacyChildren(entry)) {
    await walkLegacy(child, `${path}/${checkName(child.name)}`, [...ancestors, entry], tick, entries, signal);
  }
}

async function folderSource(walk, root, tick, signal) {
  const entries = [];
  await walk(root, checkName(root.name), [], tick, entries, signal);
  checkTotal(entries);
  return { kind: 'folder', name: root.name, entries };
}

export function collectDirectoryHandle(handle, { signal } = {}) {
  return intake(async () => {
    if (handle?.kind !== 'directory') throw fail(INTAKE_TEXT, 'folder_selection_unavailable');
    return folderSource(walkHandle, handle, counter(), signal);
  });
}

const settledHandle = (item) => {
  if (typeof item.getAsFileSystemHandle !== 'function') return null;
  try {
    return Promise.resolve(item.getAsFileSystemHandle()).then((value) => ({ ok: true, value }), () => ({ ok: false, value: null }));
  } catch {
    return Promise.resolve({ ok: false, value: null });
  }
};

const swallow = (read) => {
  try {
    return read() ?? null;
  } catch {
    return null;
  }
};

export function snapshotDrop(dataTransfer) {
  const items = [...(dataTransfer?.items ?? [])].filter((item) => item?.kind === 'file');
  const files = [...(dataTransfer?.files ?? [])];
  if (items.length > FOLDER_LIMITS.maxDropItems || (items.length === 0 && files.length > FOLDER_LIMITS.maxDropItems)) {
    throw fail('一次最多拖入 128 个文件或文件夹', 'folder_selection_limit');
  }
  return {
    version: 1,
    items: items.map((item) => ({
      entry: swallow(() => item.webkitGetAsEntry?.()),
      file: swallow(() => item.getAsFile?.()),
      handle: settledHandle(item),
    })),
    files,
  };
}

export function collectDrop(snapshot, { signal } = {}) {
  return intake(async () => {
    if (snapshot?.version !== 1 || !Array.isArray(snapshot.items) || !Array.isArray(snapshot.files)) {
      throw fail(INTAKE_TEXT, 'invalid_folder_selection');
    }
    if (snapshot.items.length > FOLDER_LIMITS.maxDropItems || snapshot.files.length > FOLDER_LIMITS.maxDropItems) {
      throw fail('一次最多拖入 128 个文件或文件夹', 'folder_selection_limit');
    }
    const tick = counter();
    if (snapshot.items.length === 0) {
      return snapshot.files.map((file) => {
        tick();
        return { kind: 'file', file: checkFile(file) };
      });
    }
    const sources = [];
    for (const item of snapshot.items) {
      checkSignal(signal);
      const settled = item.handle ? await item.handle : null;
      const handle = settled?.ok ? settled.value : null;
      if (handle?.kind === 'directory') {
        sources.push(await folderSource(walkHandle, handle, tick, signal));
      } else if (handle?.kind === 'file') {
        tick();
        sources.push({ kind: 'file', file: checkFile(await handle.getFile()) });
      } else if (isSet(handle)) {
        throw fail(INTAKE_TEXT, 'folder_selection_unavailable');
      } else if (item.entry?.isDirectory) {
        sources.push(await folderSource(walkLegacy, item.entry, tick, signal));
      } else if (item.entry?.isFile) {
        tick();
        sources.push({ kind: 'file', file: checkFile(await legacyFile(item.entry)) });
      } else if (item.file && (item.handle === null || !isSet(settled?.value))) {
        tick();
        sources.push({ kind: 'file', file: checkFile(item.file) });
      } else {
        throw fail(INTAKE_TEXT, 'folder_selection_unavailable');
      }
    }
    return sources;
  });
}

export function collectFileList(files, { signal } = {}) {
  return intake(async () => {
    const list = [...(files ?? [])];
    if (list.length === 0) return [];
    if (list.length > FOLDER_LIMITS.maxEntries) throw entryLimit('文件夹项目过多，请分批中转');
    const groups = new Map();
    for (const file of list) {
      checkSignal(signal);
      const path = normalizeFolderPath(file?.webkitRelativePath);
      const segments = path.split('/');
      if (segments.length < 2) throw fail('浏览器没有提供目录结构，请重新选择文件夹', 'folder_selection_unavailable');
      const root = validateFolderName(segments[0]);
      if (!groups.has(root)) {
        if (groups.size >= FOLDER_LIMITS.maxDropItems) throw fail('一次最多拖入 128 个文件或文件夹', 'folder_selection_limit');
        groups.set(root, []);
      }
      groups.get(root).push(fileEntry(path, file));
    }
    return [...groups].map(([name, entries]) => {
      checkTotal(entries);
      return { kind: 'folder', name, entries };
    });
  });
}
