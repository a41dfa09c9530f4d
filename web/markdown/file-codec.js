// MarkdownFileCodec: what a note looks like as a `.md` file in the notes
// folder. The file text is the note body followed by one marker line that
// carries the note id, so a file keeps its note when it is renamed, moved or
// copied outside the app. Also: file names from note titles, duplicate and
// legacy names, relative-path checks, matching scanned files to the folder
// index, and the three-way merge of file contents.
//
// Pure functions; only the two that hash are asynchronous. Every check
// throws an error whose `code` names what was wrong; the callers decide what
// each means.

import { fromBase64Url, toBase64Url } from '../lib/base64.js';
import { encoder, strictDecoder, subtle } from '../lib/bytes.js';
import { codedError } from '../lib/errors.js';
import { isSet } from '../lib/values.js';
import { findAttachmentReferences, stripAttachmentReferences } from '../notes/images/attachment-refs.js';
import { mergeText } from '../notes/sync/merge.js';
import { estimateOperationSize, SyncPayloadError, utf8Length } from '../notes/sync/sync-pass.js';
import { frontMatterLength } from '../notes/views/note-text.js';

export { frontMatterLength };

export const MARKDOWN_FILE_LIMIT = 2_000_000;
const MAX_ID_CODE_POINTS = 200;
// The base64url length of 800 bytes: the most 200 code points can take.
const MAX_ENCODED_ID = 1067;
const MAX_TITLE_CODE_POINTS = 24;
const MAX_NAME_BYTES = 120;
const MAX_LEGACY_NAME_BYTES = 180;
const MAX_DUPLICATE = 1_000_000;

const MARKER_START = '<!-- orvane:v1:';
const MARKER_END = ' -->';

export const UNTITLED_TITLE = '未命名笔记';
export const IMAGE_TITLE = '图片笔记';
const SHORT_TITLE = '笔记';
const RESERVED_PREFIX = '笔记 ';

const PLACEHOLDER_TITLE = /^(?:新笔记|未命名(?:笔记)?|untitled(?: note)?|new note)$/i;
const RESERVED_NAME = /^(?:CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(?:\..*)?$/is;
const FORBIDDEN = /[<>:"/\\|?*]/g;
const FORBIDDEN_OR_CONTROL = /[<>:"/\\|?*\p{Cc}\p{Cs}]/gu;
const CONTROL_OR_SURROGATE = /[\p{Cc}\p{Cs}]/u;
const TITLE_REFUSED_CHARACTERS = /[\r\n\p{Cc}\p{Cf}\p{Cs}]/u;
const TITLE_BRACKETS = /[[\]`{}]/;
const HEADING = /^#{1,6}\s+/;
const EDGE_POINTS_AND_SPACES = /^[. ]+|[. ]+$/g;
const TRAILING_POINTS_AND_SPACES = /[. ]+$/;
// Secrets that must never become a file name: API keys of AI services and
// vault keys.
const SECRET_PATTERNS = [
  /\b(?:sk|gsk|xai)-[A-Za-z0-9_-]{16,}/,
  /\b(?:ovk1|oxk1)\.[A-Za-z0-9_-]{24,}/,
];
const PAYLOAD = /^[A-Za-z0-9_-]+$/;
const START_MARKER_LINE = /^<!-- orvane:v1:([A-Za-z0-9_-]+) -->\r?\n/;

function fail(message, code) {
  return codedError(message, code);
}

// UTF-16 units less the second half of each surrogate pair.
function codePointCount(text) {
  let count = text.length;
  for (let i = 0; i + 1 < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    const next = text.charCodeAt(i + 1);
    if (unit >= 0xd800 && unit <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
      count -= 1;
      i += 1;
    }
  }
  return count;
}

function firstCodePoints(text, count) {
  let out = '';
  let taken = 0;
  for (const point of text) {
    if (taken === count) break;
    out += point;
    taken += 1;
  }
  return out;
}

function collapseSpaces(text) {
  return text.replace(/\s+/gu, ' ');
}

function reservedGuard(title) {
  return RESERVED_NAME.test(title) ? RESERVED_PREFIX + title : title;
}

/** The id, or a failure "invalid_markdown_id". */
export function checkMarkdownNoteId(id) {
  if (typeof id !== 'string' || id.trim() === '' || codePointCount(id) > MAX_ID_CODE_POINTS
    || CONTROL_OR_SURROGATE.test(id)) {
    throw fail('A note id for a Markdown file must be a short text without control characters', 'invalid_markdown_id');
  }
  return id;
}

/** The body, when it is a text that the sync service can carry; else "payload_too_large". */
export function checkMarkdownBody(body) {
  if (typeof body !== 'string') throw new SyncPayloadError('A note body must be a text');
  estimateOperationSize(body);
  return body;
}

export function encodeNoteIdMarker(id) {
  return toBase64Url(encoder.encode(checkMarkdownNoteId(id)));
}

/** The note id of a marker payload, or null for anything but its canonical encoding. */
export function decodeNoteIdMarker(text) {
  if (typeof text !== 'string' || text.length > MAX_ENCODED_ID || text.length % 4 === 1) return null;
  const bytes = fromBase64Url(text);
  if (bytes === null) return null;
  let id;
  try {
    id = checkMarkdownNoteId(strictDecoder.decode(bytes));
  } catch {
    return null;
  }
  return toBase64Url(encoder.encode(id)) === text ? id : null;
}

// The end marker: "\n" (or "\r\n") + marker line + "\n" or "\r\n" at the
// very end. The marker line holds no line break, so it can only follow the
// last "\n<!--".
function endMarker(text) {
  const at = text.lastIndexOf(`\n${MARKER_START}`);
  if (at < 0) return null;
  let tail = text.slice(at + 1 + MARKER_START.length);
  if (tail.endsWith('\r\n')) tail = tail.slice(0, -2);
  else if (tail.endsWith('\n')) tail = tail.slice(0, -1);
  else return null;
  if (!tail.endsWith(MARKER_END)) return null;
  const payload = tail.slice(0, -MARKER_END.length);
  if (!PAYLOAD.test(payload)) return null;
  const noteId = decodeNoteIdMarker(payload);
  const end = at > 0 && text[at - 1] === '\r' ? at - 1 : at;
  return noteId === null ? null : { noteId, body: text.slice(0, end) };
}

function startMarker(text) {
  const match = START_MARKER_LINE.exec(text);
  if (!match) return null;
  const noteId = decodeNoteIdMarker(match[1]);
  return noteId === null ? null : { noteId, body: text.slice(match[0].length) };
}

/**
 * Whether every line of the text ends with "\r\n" (as an editor that
 * converted the file leaves it). A text that mixes both ends is not.
 */
export function usesCrlf(text) {
  let at = text.indexOf('\n');
  if (at < 0) return false;
  for (; at >= 0; at = text.indexOf('\n', at + 1)) if (at === 0 || text[at - 1] !== '\r') return false;
  return true;
}

/** A file text with every line ended by "\r\n": `formatMarkdownFile`'s text for a CRLF file. */
export function toCrlf(text) {
  return text.replaceAll('\n', '\r\n');
}

/**
 * {noteId (or null), body, crlf} of a file's text. A file whose lines all
 * end with "\r\n" reads as the same text with "\n" (`crlf` true), so that
 * writing it back with `toCrlf` gives the same bytes.
 */
export function parseMarkdownFile(text) {
  if (typeof text !== 'string') throw new TypeError('A Markdown file is read as a text');
  if (utf8Length(text) > MARKDOWN_FILE_LIMIT) throw fail('The Markdown file is too large', 'markdown_too_large');
  const crlf = usesCrlf(text);
  const plain = crlf ? text.replaceAll('\r\n', '\n') : text;
  const found = endMarker(plain) ?? startMarker(plain) ?? { noteId: null, body: plain };
  checkMarkdownBody(found.body);
  return { ...found, crlf };
}

/** The file text of a note: `formatMarkdownFile(note)` or `formatMarkdownFile(id, body)`. */
export function formatMarkdownFile(noteOrId, maybeBody) {
  const [id, body] = typeof noteOrId === 'string' ? [noteOrId, maybeBody] : [noteOrId?.id, noteOrId?.body];
  checkMarkdownBody(body);
  return `${body}\n${MARKER_START}${encodeNoteIdMarker(id)}${MARKER_END}\n`;
}

/** The content hash the native side reports for a file of this text: SHA-256, lower-case hex. */
export async function fileTextHash(text) {
  const digest = new Uint8Array(await subtle().digest('SHA-256', encoder.encode(text)));
  let hex = '';
  for (const byte of digest) hex += byte.toString(16).padStart(2, '0');
  return hex;
}

function looksSecret(line) {
  return SECRET_PATTERNS.some((pattern) => pattern.test(line));
}

/** A title made from a line of text, or a failure "invalid_auto_title". */
export function cleanAutoTitle(line) {
  const refuse = () => fail('The line cannot be used as a file title', 'invalid_auto_title');
  if (typeof line !== 'string' || TITLE_REFUSED_CHARACTERS.test(line) || looksSecret(line)) throw refuse();
  let title = line.normalize('NFC').trim();
  title = title.replace(HEADING, '');
  title = collapseSpaces(title.replace(FORBIDDEN, ' '));
  title = reservedGuard(title.replace(EDGE_POINTS_AND_SPACES, ''));
  if (title === '' || PLACEHOLDER_TITLE.test(title) || codePointCount(title) > MAX_TITLE_CODE_POINTS
    || TITLE_BRACKETS.test(title)) {
    throw refuse();
  }
  return title;
}

/** The title a note body gives its file, or null for none. */
export function titleFromBody(body) {
  const source = typeof body === 'string' ? body : '';
  const lines = stripAttachmentReferences(source.slice(frontMatterLength(source)))
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
  if (lines.length === 0) return findAttachmentReferences(source).length > 0 ? IMAGE_TITLE : null;
  const first = lines[0].replace(HEADING, '');
  if (PLACEHOLDER_TITLE.test(first)) return null;
  try {
    return cleanAutoTitle(first);
  } catch {
    return null;
  }
}

/** The longest prefix, cut between code points, of at most `maxBytes` UTF-8 bytes. */
export function truncateUtf8(text, maxBytes) {
  let bytes = 0;
  let end = 0;
  for (const point of text) {
    const size = utf8Length(point);
    if (bytes + size > maxBytes) break;
    bytes += size;
    end += point.length;
  }
  return text.slice(0, end);
}

/** A file name ending ".md" for a title, with `suffix` before the ending. */
export function fileNameFromTitle(title, suffix = '') {
  if (typeof title !== 'string' || typeof suffix !== 'string') throw new TypeError('A file name is made from texts');
  let name = collapseSpaces(title.normalize('NFC').replace(FORBIDDEN_OR_CONTROL, ' '))
    .replace(EDGE_POINTS_AND_SPACES, '');
  if (name === '') name = UNTITLED_TITLE;
  name = reservedGuard(name);
  name = firstCodePoints(name, Math.max(1, MAX_TITLE_CODE_POINTS - codePointCount(suffix)));
  name = truncateUtf8(name, MAX_NAME_BYTES - utf8Length(`${suffix}.md`))
    .trimEnd()
    .replace(TRAILING_POINTS_AND_SPACES, '');
  if (name === '') name = SHORT_TITLE;
  return `${name}${suffix}.md`;
}

/** The file name that follows a note's title. */
export async function managedNameForNote(note) {
  checkMarkdownNoteId(note?.id);
  checkMarkdownBody(note?.body);
  return fileNameFromTitle(titleFromBody(note.body) ?? UNTITLED_TITLE);
}

/** The name with " (n)" before ".md", shortened again to fit. */
export function duplicateFileName(name, n) {
  if (typeof name !== 'string' || !name.endsWith('.md') || /[/\\]/.test(name) || CONTROL_OR_SURROGATE.test(name)
    || !Number.isInteger(n) || n < 1 || n > MAX_DUPLICATE) {
    throw fail('A duplicate name needs a plain ".md" name and a counter', 'invalid_markdown_path');
  }
  return fileNameFromTitle(name.slice(0, -'.md'.length), ` (${n})`);
}

function hex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

/** The name that earlier versions gave a note's file; only ever compared with an existing path. */
export async function legacyManagedName(note) {
  checkMarkdownNoteId(note?.id);
  checkMarkdownBody(note?.body);
  const digest = new Uint8Array(await subtle().digest('SHA-256', encoder.encode(note.id)));
  const suffix = `--${hex(digest.subarray(0, 10))}.md`;
  const line = stripAttachmentReferences(note.body).split(/\r?\n/).find((text) => text.trim() !== '');
  let title = (line ?? UNTITLED_TITLE).normalize('NFC').replace(/^\s*(?:#{1,6}\s+)?/u, '');
  title = collapseSpaces(title.replace(FORBIDDEN_OR_CONTROL, ' ')).replace(EDGE_POINTS_AND_SPACES, '');
  title = reservedGuard(title === '' ? UNTITLED_TITLE : title);
  title = truncateUtf8(title, MAX_LEGACY_NAME_BYTES - utf8Length(suffix)).trimEnd().replace(TRAILING_POINTS_AND_SPACES, '');
  return `${title === '' ? UNTITLED_TITLE : title}${suffix}`;
}

/** The path, or a failure "invalid_markdown_path". */
export function checkRelativeMarkdownPath(path) {
  if (typeof path !== 'string' || path === '' || path.includes('\\') || CONTROL_OR_SURROGATE.test(path)
    || path.split('/').some((part) => part === '' || part === '.' || part === '..')) {
    throw fail('A Markdown path must be relative and plain', 'invalid_markdown_path');
  }
  return path;
}

function byCodeUnits(a, b) {
  if (a.path < b.path) return -1;
  return a.path > b.path ? 1 : 0;
}

/**
 * Links scanned files ({path, noteId or null}) to index entries ({path,
 * noteId}): `matches` in the files' order and the `missing` entries.
 */
export function matchScannedFiles(files, entries) {
  if (!Array.isArray(files) || !Array.isArray(entries)) throw new TypeError('Files and entries are lists');
  const entryByPath = new Map();
  const entryById = new Map();
  for (const entry of entries) {
    const path = checkRelativeMarkdownPath(entry?.path);
    const noteId = checkMarkdownNoteId(entry?.noteId);
    if (entryByPath.has(path) || entryById.has(noteId)) {
      throw fail('Two index entries share a path or a note', 'ambiguous_markdown_mapping');
    }
    entryByPath.set(path, { path, noteId });
    entryById.set(noteId, { path, noteId });
  }

  const seen = new Set();
  const groups = new Map();
  const candidates = files.map((file) => {
    const path = checkRelativeMarkdownPath(file?.path);
    if (seen.has(path)) throw fail('The scan lists a path twice', 'duplicate_markdown_path');
    seen.add(path);
    const explicit = isSet(file.noteId) ? checkMarkdownNoteId(file.noteId) : null;
    const id = explicit ?? entryByPath.get(path)?.noteId ?? null;
    const candidate = { path, explicit, id };
    if (id !== null) {
      if (!groups.has(id)) groups.set(id, []);
      groups.get(id).push(candidate);
    }
    return candidate;
  });

  const winners = new Map();
  for (const [id, group] of groups) {
    group.sort(byCodeUnits);
    const indexedPath = entryById.get(id)?.path;
    const winner = group.find((candidate) => candidate.path === indexedPath)
      ?? group.find((candidate) => candidate.explicit !== null)
      ?? group[0];
    winners.set(id, winner);
  }

  const linked = new Set();
  const matches = candidates.map((candidate) => {
    const { path, id } = candidate;
    if (id === null) return { path, noteId: null, reason: 'unidentified' };
    if (winners.get(id) !== candidate) return { path, noteId: null, reason: 'duplicate-id', sourceNoteId: id };
    linked.add(id);
    const entry = entryById.get(id);
    let reason = 'id';
    if (entry) reason = entry.path === path ? 'same-path' : 'renamed';
    return { path, noteId: id, reason };
  });
  const missing = [...entryById.values()].filter((entry) => !linked.has(entry.noteId));
  return { matches, missing };
}

/** The three-way merge of file contents, with every text held to the body limit. */
export function mergeMarkdownText(base, local, remote) {
  checkMarkdownBody(local);
  checkMarkdownBody(remote);
  if (isSet(base)) checkMarkdownBody(base);
  const result = mergeText(base, local, remote);
  if (result.clean) checkMarkdownBody(result.text);
  return result;
}
