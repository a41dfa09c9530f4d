// FolderPackager: a folder picked or dropped into the page, checked against
// the same path rules as the native packer and presented as one stored ZIP
// that is never assembled in memory. Packing reads every file once for its
// CRC-32 and per-MiB SHA-256 hashes; every later read re-reads the source
// blocks and checks those hashes, so a file changed after packing is caught.

import { encoder } from '../lib/bytes.js';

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
