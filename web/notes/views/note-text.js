// Pure text rules of the note views: the list's title and preview, the
// relative time and character count, the list's filter and order, the line
// formats of the toolbar and the placement of inserted image references.
// Nothing here touches the page, so Node runs it directly.

import { attachmentReference, findAttachmentReferences, stripAttachmentReferences } from '../images/attachments.js';
import { isSet } from '../../lib/values.js';
import { EMPTY_TITLE, IMAGE_TITLE, imageCountText, JUST_NOW } from '../texts.js';

export { EMPTY_TITLE, IMAGE_TITLE };

export const TITLE_LIMIT = 160;
export const PREVIEW_LIMIT = 240;
const MINUTE_MS = 60_000;
const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;
const WEEK_MS = 604_800_000;

function textOf(value) {
  if (typeof value === 'string') return value;
  return isSet(value) ? String(value) : '';
}

function isHighSurrogate(code) {
  return code >= 0xd800 && code <= 0xdbff;
}

function isLowSurrogate(code) {
  return code >= 0xdc00 && code <= 0xdfff;
}

/** At most `limit` UTF-16 units; a longer text is cut before a "…", never inside a surrogate pair. */
export function truncateDisplayText(text, limit) {
  const source = textOf(text);
  if (source.length <= limit) return source;
  let cut = limit - 1;
  if (cut > 0 && isHighSurrogate(source.charCodeAt(cut - 1)) && isLowSurrogate(source.charCodeAt(cut))) cut -= 1;
  return `${source.slice(0, Math.max(0, cut)).trimEnd()}…`;
}

// The Markdown file codec's front-matter block: optional BOM, "---", a line
// break, at least one line, then "---" or "..." ending the line or the text.
const FRONT_MATTER = /^\uFEFF?---\r?\n(?:[^\n]*\n)+?(?:---|\.\.\.)(?:\r?\n|$)/;

/** Length in UTF-16 units of a front-matter block at the very start, else 0. */
export function frontMatterLength(text) {
  const match = FRONT_MATTER.exec(textOf(text));
  return match ? match[0].length : 0;
}

const HEADING_MARKS = /^#{1,6}\s+/;

/** Title and preview of a note body, as the list and the share sheet show them. */
export function summarizeNote(body) {
  const source = textOf(body);
  const rest = stripAttachmentReferences(source.slice(frontMatterLength(source)));
  let title = '';
  let joined = '';
  let preview = '';
  let found = false;
  // Line by line until the preview is full: a long note is not cut into
  // all of its lines for the first few.
  for (let start = 0; start <= rest.length;) {
    let end = rest.indexOf('\n', start);
    if (end < 0) end = rest.length;
    const line = rest.slice(start, end).trim();
    start = end + 1;
    if (line === '') continue;
    if (!found) {
      found = true;
      title = truncateDisplayText(line.replace(HEADING_MARKS, ''), TITLE_LIMIT);
      continue;
    }
    joined = joined === '' ? line : `${joined} ${line}`;
    preview = truncateDisplayText(joined, PREVIEW_LIMIT);
    if (joined.length >= PREVIEW_LIMIT) break;
  }
  const images = findAttachmentReferences(source).length;
  if (title === '') title = images > 0 ? IMAGE_TITLE : EMPTY_TITLE;
  const parts = [preview, images > 0 ? imageCountText(images) : ''].filter((part) => part !== '');
  return { body: source, title, preview: parts.join(' · ') };
}

/**
 * Summaries cached per note record; a cached one serves while the record's
 * body is unchanged.
 */
export function createSummaryCache() {
  const cache = new WeakMap();
  return function summaryOf(note) {
    const body = textOf(note?.body);
    const cached = cache.get(note);
    if (cached && cached.body === body) return cached;
    const summary = summarizeNote(body);
    if (note !== null && typeof note === 'object') cache.set(note, summary);
    return summary;
  };
}

let relativeFormat = null;
let dateFormat = null;

/** "刚刚" within a minute, else the zh-CN relative wording, or a short date beyond a week. */
export function relativeEditTime(ms, now = Date.now()) {
  if (!Number.isFinite(ms) || !Number.isFinite(now)) return '';
  const d = ms - now;
  const size = Math.abs(d);
  if (size < MINUTE_MS) return JUST_NOW;
  relativeFormat ??= new Intl.RelativeTimeFormat('zh-CN', { numeric: 'auto' });
  if (size < HOUR_MS) return relativeFormat.format(Math.round(d / MINUTE_MS), 'minute');
  if (size < DAY_MS) return relativeFormat.format(Math.round(d / HOUR_MS), 'hour');
  if (size < WEEK_MS) return relativeFormat.format(Math.round(d / DAY_MS), 'day');
  dateFormat ??= new Intl.DateTimeFormat('zh-CN', { month: 'short', day: 'numeric' });
  return dateFormat.format(ms);
}

const SURROGATE = /[\uD800-\uDFFF]/;
const SURROGATE_PAIR = /[\uD800-\uDBFF][\uDC00-\uDFFF]/g;

/** Unicode code points of the body without its image references. */
export function countCharacters(body) {
  // Every UTF-16 unit is a code point of its own but for the two of a pair;
  // counted without walking the text, which the editor does on every key.
  const text = stripAttachmentReferences(body);
  if (!SURROGATE.test(text)) return text.length;
  return text.length - (text.match(SURROGATE_PAIR)?.length ?? 0);
}

// The list's order: in the notes view pinned first; then newest change
// first; equal times keep their place in `notes`.
function listOrder(notes, trash) {
  const order = notes.map((_, index) => index);
  const pinned = notes.map((note) => !trash && Boolean(note?.pinned));
  const times = notes.map((note) => Number(note?.updatedAt) || 0);
  order.sort((a, b) => {
    if (pinned[a] !== pinned[b]) return pinned[a] ? -1 : 1;
    return times[b] - times[a] || a - b;
  });
  return { trash, order, members: [...notes], pinned, times };
}

// The notes still stand where, and as, the order was taken: the same
// records with the same pins and times (they change in place).
function orderHolds(sorted, notes, trash) {
  if (sorted === null || sorted.trash !== trash || sorted.members.length !== notes.length) return false;
  for (let index = 0; index < notes.length; index += 1) {
    const note = notes[index];
    if (note !== sorted.members[index]
      || (!trash && Boolean(note?.pinned)) !== sorted.pinned[index]
      || (Number(note?.updatedAt) || 0) !== sorted.times[index]) return false;
  }
  return true;
}

/**
 * `filter(notes, view, search)`: the notes of a view ("notes" or "trash")
 * whose raw body contains the search text (trimmed, zh-CN lower case);
 * pinned first in the notes view, then newest change first, stable.
 * It keeps, per note record, its body in lower case (while the body stays
 * the same) and the last search text it lacked, and the order of the last
 * call's notes (while they are the same records with the same pins and
 * times), so a key typed into the search looks again only at what changed.
 */
export function createNoteFilter() {
  const texts = new WeakMap();
  let sorted = null;

  function textFor(note) {
    const body = textOf(note.body);
    let text = texts.get(note);
    if (text === undefined || text.body !== body) {
      text = { body, lower: body.toLocaleLowerCase('zh-CN'), lacks: null };
      texts.set(note, text);
    }
    return text;
  }

  // The body of `note` holds `query` (lower case, not empty).
  function holds(note, query) {
    const text = textFor(note);
    // A note that lacks a part of the query lacks the query.
    if (text.lacks !== null && query.includes(text.lacks)) return false;
    if (text.lower.includes(query)) return true;
    text.lacks = query;
    return false;
  }

  function filter(notes, view, search) {
    const query = textOf(search).trim().toLocaleLowerCase('zh-CN');
    const trash = view === 'trash';
    const all = Array.isArray(notes) ? notes : [];
    if (!orderHolds(sorted, all, trash)) sorted = listOrder(all, trash);
    const kept = [];
    for (const index of sorted.order) {
      const note = all[index];
      if (!note || isSet(note.purgedAt)) continue;
      if (trash !== isSet(note.deletedAt)) continue;
      if (query !== '' && !holds(note, query)) continue;
      kept.push(note);
    }
    return kept;
  }

  // Takes the lower case of the bodies of `notes` from index `from` on
  // until `now()` passes `until`; answers the index to go on from, or null
  // once every one is taken. A search then only compares.
  filter.prepare = (notes, from, until, now) => {
    const all = Array.isArray(notes) ? notes : [];
    let index = Math.max(0, from);
    while (index < all.length) {
      const note = all[index];
      index += 1;
      if (note && !isSet(note.purgedAt)) textFor(note);
      if (now() > until) break;
    }
    return index < all.length ? index : null;
  };

  return filter;
}

/** The list's notes of a view for a search, as `createNoteFilter` gives them, without keeping anything. */
export function filterListedNotes(notes, view, search) {
  return createNoteFilter()(notes, view, search);
}

// --- line formats -----------------------------------------------------------

export const FORMAT_PREFIXES = Object.freeze({
  heading: '## ',
  bullet: '- ',
  checklist: '- [ ] ',
  quote: '> ',
});

const LINE_RULES = [
  { pattern: /^[-*+][ \t]\[[ xX]\](?:[ \t]|$)/, kind: () => 'checklist' },
  { pattern: /^#{1,6}(?:[ \t]|$)/, kind: (prefix) => (/^##(?!#)/.test(prefix) ? 'heading' : 'other') },
  { pattern: /^[-*+][ \t]/, kind: () => 'bullet' },
  { pattern: /^\d{1,9}[.)][ \t]/, kind: () => 'other' },
  { pattern: /^>(?:[ \t]|$)/, kind: () => 'quote' },
];

function splitLines(text) {
  const lines = [];
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    const char = text[i];
    if (char !== '\n' && char !== '\r') continue;
    const newline = char === '\r' && text[i + 1] === '\n' ? '\r\n' : char;
    lines.push({ start, end: i, after: i + newline.length, text: text.slice(start, i), newline });
    i += newline.length - 1;
    start = i + 1;
  }
  lines.push({ start, end: text.length, after: text.length, text: text.slice(start), newline: '' });
  return lines;
}

function parseLine(line, first) {
  const bom = first && line.text.startsWith('\uFEFF') ? '\uFEFF' : '';
  const blanks = /^[ \t]*/.exec(line.text.slice(bom.length))[0];
  const indent = bom + blanks;
  const rest = line.text.slice(indent.length);
  let prefix = '';
  let kind = null;
  for (const rule of LINE_RULES) {
    const match = rule.pattern.exec(rest);
    if (match) {
      prefix = match[0];
      kind = rule.kind(prefix);
      break;
    }
  }
  const blank = /^\s*$/.test(rest);
  return {
    ...line,
    indent,
    prefix,
    kind,
    content: rest.slice(prefix.length),
    blank,
    indentedCode: !blank && (blanks.includes('\t') || blanks.length >= 4),
  };
}

// Front matter and fenced code; their lines are never reformatted.
function protectedLines(lines) {
  const guarded = new Array(lines.length).fill(false);
  let from = 0;
  if (lines[0].text.replace(/^\uFEFF/, '') === '---') {
    let close = -1;
    for (let i = 1; i < lines.length; i += 1) {
      if (/^(?:---|\.\.\.)[ \t]*$/.test(lines[i].text)) {
        close = i;
        break;
      }
    }
    const last = close === -1 ? lines.length - 1 : close;
    for (let i = 0; i <= last; i += 1) guarded[i] = true;
    from = last + 1;
  }
  let fence = null;
  for (let i = from; i < lines.length; i += 1) {
    const text = i === 0 ? lines[i].text.replace(/^\uFEFF/, '') : lines[i].text;
    if (fence) {
      guarded[i] = true;
      const close = /^[ \t]*(`+|~+)[ \t]*$/.exec(text);
      if (close && close[1][0] === fence.char && close[1].length >= fence.length) fence = null;
      continue;
    }
    const open = /^[ \t]*(`{3,}|~{3,})/.exec(text);
    if (open) {
      guarded[i] = true;
      fence = { char: open[1][0], length: open[1].length };
    }
  }
  return guarded;
}

function splitsUnit(text, position) {
  if (position <= 0 || position >= text.length) return false;
  const before = text.charCodeAt(position - 1);
  const at = text.charCodeAt(position);
  return (isHighSurrogate(before) && isLowSurrogate(at)) || (before === 0x0d && at === 0x0a);
}

function lineIndexAt(lines, position) {
  for (let i = 0; i < lines.length - 1; i += 1) {
    if (lines[i].after > position) return i;
  }
  return lines.length - 1;
}

/**
 * Toggles a line format over the lines of a selection. Answers null when
 * the format cannot apply cleanly, else the new body, the selection to show
 * and the span of the old text that `replacement` replaces.
 */
export function applyLineFormat(text, start, end, format) {
  if (typeof text !== 'string' || typeof format !== 'string' || !Object.hasOwn(FORMAT_PREFIXES, format)) return null;
  if (!Number.isInteger(start) || !Number.isInteger(end) || start < 0 || end < start || end > text.length) return null;
  if (splitsUnit(text, start) || splitsUnit(text, end)) return null;

  const lines = splitLines(text);
  const first = lineIndexAt(lines, start);
  const last = end > start ? lineIndexAt(lines, end - 1) : first;
  const guarded = protectedLines(lines);
  const references = findAttachmentReferences(text);
  const selected = [];
  for (let i = first; i <= last; i += 1) {
    const line = parseLine(lines[i], i === 0);
    const touchesImage = references.some((ref) => ref.index < line.after && ref.end > line.start);
    if (guarded[i] || line.indentedCode || touchesImage) return null;
    selected.push(line);
  }

  const toChange = start === end ? [selected[0]] : selected.filter((line) => !line.blank);
  if (toChange.length === 0) return null;
  const removing = toChange.every((line) => line.kind === format);
  const newPrefix = new Map();
  for (const line of toChange) {
    let prefix = FORMAT_PREFIXES[format];
    if (removing) prefix = '';
    else if (line.kind === format) prefix = line.prefix;
    newPrefix.set(line, prefix);
  }

  const replacementStart = selected[0].start;
  const replacementEnd = selected[selected.length - 1].end;
  let replacement = '';
  selected.forEach((line, index) => {
    replacement += newPrefix.has(line) ? line.indent + newPrefix.get(line) + line.content : line.text;
    if (index < selected.length - 1) replacement += line.newline;
  });
  if (replacement === text.slice(replacementStart, replacementEnd)) return null;
  const body = text.slice(0, replacementStart) + replacement + text.slice(replacementEnd);

  let selectionStart = replacementStart;
  let selectionEnd = replacementStart + replacement.length;
  if (start === end) {
    const line = selected[0];
    const m = line.start + line.indent.length;
    const a = m + line.prefix.length;
    const q = m + newPrefix.get(line).length;
    selectionStart = start < m ? start : q + Math.max(0, start - a);
    selectionEnd = selectionStart;
  }
  return {
    body, start: selectionStart, end: selectionEnd, replacementStart, replacementEnd, replacement,
  };
}

// --- image references -----------------------------------------------------------

/**
 * Puts the references of `records` on lines of their own: over the
 * insertion point's selection when the body is still the one the point was
 * taken from, else at the end of the body.
 */
export function insertImageReferences(body, point, records) {
  const source = textOf(body);
  let start = source.length;
  let end = source.length;
  if (point && source === point.body) {
    start = Math.min(Math.max(0, Number(point.start) || 0), source.length);
    end = Math.min(Math.max(start, Number(point.end) || 0), source.length);
  }
  const before = source.slice(0, start);
  const after = source.slice(end);
  const refs = records.map((record) => attachmentReference(record)).join('\n');
  const block = (before !== '' && !before.endsWith('\n') ? '\n' : '')
    + refs + '\n'
    + (after !== '' && !after.startsWith('\n') ? '\n' : '');
  return { body: before + block + after, caret: before.length + block.length };
}

// Edits a caret's diff may count before it gives up; past it the caret goes
// to the end of the changed stretch.
const CARET_DIFF_LIMIT = 400;

// The stretches that `a` and `b` share in a shortest edit script (Myers), as
// [start in a, start in b, length] in order; null past `limit` edits.
function sharedStretches(a, b, limit) {
  const n = a.length;
  const m = b.length;
  const mid = limit + 1;
  let v = new Int32Array(2 * limit + 3);
  const trace = [];
  let found = -1;
  for (let d = 0; d <= limit && found < 0; d += 1) {
    trace.push(v);
    v = v.slice();
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[mid + k - 1] < v[mid + k + 1]) ? v[mid + k + 1] : v[mid + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a.charCodeAt(x) === b.charCodeAt(y)) {
        x += 1;
        y += 1;
      }
      v[mid + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return null;
  const stretches = [];
  let x = n;
  let y = m;
  for (let d = found; d >= 0; d -= 1) {
    const previous = trace[d];
    const k = x - y;
    const prevK = k === -d || (k !== d && previous[mid + k - 1] < previous[mid + k + 1]) ? k + 1 : k - 1;
    const prevX = previous[mid + prevK];
    const prevY = prevX - prevK;
    // The diagonal run that ends at (x, y), after the edit that left (prevX, prevY).
    const length = Math.min(x - prevX, y - prevY);
    if (length > 0) stretches.push([x - length, y - length, length]);
    x = prevX;
    y = prevY;
  }
  return stretches.reverse();
}

/**
 * Where an offset of `before` lies in `after`, for a caret kept across a
 * change of the text made elsewhere: the same place in the text both share,
 * before anything inserted right there; after the replacement of a removed
 * stretch when it was inside one; never inside a surrogate pair.
 */
export function offsetAcrossChange(before, after, offset) {
  const limit = Math.min(before.length, after.length);
  let prefix = 0;
  while (prefix < limit && before.charCodeAt(prefix) === after.charCodeAt(prefix)) prefix += 1;
  let suffix = 0;
  while (suffix < limit - prefix
    && before.charCodeAt(before.length - 1 - suffix) === after.charCodeAt(after.length - 1 - suffix)) suffix += 1;
  let mapped;
  if (offset <= prefix) mapped = offset;
  else if (offset >= before.length - suffix) mapped = offset + after.length - before.length;
  else {
    // Inside the changed middle: follow the stretches both texts share.
    const oldMiddle = before.slice(prefix, before.length - suffix);
    const newMiddle = after.slice(prefix, after.length - suffix);
    const at = offset - prefix;
    let inMiddle = newMiddle.length;
    for (const [x, y, length] of sharedStretches(oldMiddle, newMiddle, CARET_DIFF_LIMIT) ?? []) {
      if (at < x) {
        inMiddle = y;
        break;
      }
      if (at <= x + length) {
        inMiddle = y + (at - x);
        break;
      }
    }
    mapped = prefix + inMiddle;
  }
  mapped = Math.max(0, Math.min(after.length, mapped));
  if (mapped > 0 && mapped < after.length
    && isHighSurrogate(after.charCodeAt(mapped - 1)) && isLowSurrogate(after.charCodeAt(mapped))) mapped += 1;
  return mapped;
}
