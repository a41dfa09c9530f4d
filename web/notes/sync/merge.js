// Three-way merge of note texts over merge tokens: one token per code point,
// except that a whole image reference is one token, so a merge never splits,
// half-takes or duplicates a reference.
//
// Each side's changes against the base come from a Myers search over token
// keys (token-diff.js); our own region pass then applies the diff3 rules.
// Changed stretches that overlap or merely touch in the base form one region,
// so two edits merge only when at least one unchanged base token lies between
// them.
//
// Plain functions without side effects: the sync code and the Markdown
// folder engine call `mergeText` directly.

import { findAttachmentReferences } from '../images/attachment-refs.js';
import { changedStretches, workBudget } from './token-diff.js';

/** Code points of base, local and remote together above which no merge is tried. */
export const MERGE_LIMIT = 200000;

// The work the two diffs may do together (diagonal steps and token
// comparisons), so that the same three texts always merge the same way,
// however busy the machine. A diff that gives up makes the merge unclean, so
// the caller keeps both texts (a conflict copy) and nothing is lost. Two
// hundred edits of ten code points on each side of a note at the size limit
// take a fifth of it; only inputs with almost everything changed reach it,
// as they reach the search's memory cap.
export const MERGE_WORK_LIMIT = 40_000_000;

// Token keys: code points are their own key; references get keys above the
// code point range, one per distinct reference text.
const FIRST_REFERENCE_KEY = 0x110000;

function textOf(text) {
  return text == null ? '' : String(text);
}

/**
 * Splits a text into token keys and start offsets (UTF-16): token i is
 * text.slice(offsets[i], offsets[i + 1]); `offsets` ends with the text's
 * length. Typed arrays sized by the UTF-16 length, which no token count
 * exceeds, keep this linear pass cheap on long notes.
 */
function tokenize(text, referenceKeys) {
  const keyBuffer = new Int32Array(text.length);
  const offsets = new Int32Array(text.length + 1);
  let count = 0;
  const pushCodePoints = (from, to) => {
    let i = from;
    while (i < to) {
      const unit = text.charCodeAt(i);
      offsets[count] = i;
      if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < to) {
        const next = text.charCodeAt(i + 1);
        if (next >= 0xdc00 && next <= 0xdfff) {
          keyBuffer[count++] = ((unit - 0xd800) << 10) + (next - 0xdc00) + 0x10000;
          i += 2;
          continue;
        }
      }
      // Lone surrogates are tokens of their own, like any code point.
      keyBuffer[count++] = unit;
      i += 1;
    }
  };
  let position = 0;
  for (const reference of findAttachmentReferences(text)) {
    pushCodePoints(position, reference.index);
    const referenceText = text.slice(reference.index, reference.end);
    let key = referenceKeys.get(referenceText);
    if (key === undefined) {
      key = FIRST_REFERENCE_KEY + referenceKeys.size;
      referenceKeys.set(referenceText, key);
    }
    offsets[count] = reference.index;
    keyBuffer[count++] = key;
    position = reference.end;
  }
  pushCodePoints(position, text.length);
  offsets[count] = text.length;
  return { text, keys: keyBuffer.subarray(0, count), offsets };
}

/** The merge tokens of a text: whole image references and single code points. */
export function mergeTokens(text) {
  const tokens = tokenize(textOf(text), new Map());
  const list = [];
  for (let i = 0; i < tokens.keys.length; i++) {
    list.push(tokens.text.slice(tokens.offsets[i], tokens.offsets[i + 1]));
  }
  return list;
}

function codePointLength(text) {
  let length = text.length;
  for (let i = 0; i < text.length - 1; i++) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        length--;
        i++;
      }
    }
  }
  return length;
}

function exceedsMergeLimit(base, local, remote) {
  // Code points never outnumber UTF-16 units, so short texts need no count.
  if (base.length + local.length + remote.length <= MERGE_LIMIT) return false;
  return codePointLength(base) + codePointLength(local) + codePointLength(remote) > MERGE_LIMIT;
}

function sameKeys(a, aStart, aEnd, b, bStart, bEnd) {
  if (aEnd - aStart !== bEnd - bStart) return false;
  for (let i = 0; i < aEnd - aStart; i++) {
    if (a[aStart + i] !== b[bStart + i]) return false;
  }
  return true;
}

/**
 * The diff3 region pass. Answers the merged text, or null on a conflict.
 * Each region is a maximal chain of changed stretches (of either side) that
 * overlap or touch in the base.
 */
function mergeStretches(base, local, remote, localStretches, remoteStretches) {
  const pieces = [];
  const copy = (side, from, to) => {
    if (to > from) pieces.push(side.text.slice(side.offsets[from], side.offsets[to]));
  };
  let baseCursor = 0;
  let li = 0;
  let ri = 0;
  const nextIsLocal = () => {
    const l = localStretches[li];
    const r = remoteStretches[ri];
    return l !== undefined && (r === undefined || l.oStart <= r.oStart);
  };
  while (li < localStretches.length || ri < remoteStretches.length) {
    const first = nextIsLocal() ? localStretches[li] : remoteStretches[ri];
    const regionStart = first.oStart;
    let regionEnd = first.oEnd;
    let localFirst = null;
    let localLast = null;
    let remoteFirst = null;
    let remoteLast = null;
    for (;;) {
      const fromLocal = nextIsLocal();
      const stretch = fromLocal ? localStretches[li] : remoteStretches[ri];
      if (stretch === undefined || stretch.oStart > regionEnd) break;
      regionEnd = Math.max(regionEnd, stretch.oEnd);
      if (fromLocal) {
        localFirst ??= stretch;
        localLast = stretch;
        li++;
      } else {
        remoteFirst ??= stretch;
        remoteLast = stretch;
        ri++;
      }
    }
    copy(base, baseCursor, regionStart);
    // Outside its own stretches a side equals the base, so the side's span of
    // the region is its stretches widened by the base around them.
    if (remoteFirst === null) {
      copy(local, localFirst.sStart - (localFirst.oStart - regionStart), localLast.sEnd + (regionEnd - localLast.oEnd));
    } else if (localFirst === null) {
      copy(remote, remoteFirst.sStart - (remoteFirst.oStart - regionStart), remoteLast.sEnd + (regionEnd - remoteLast.oEnd));
    } else {
      const localStart = localFirst.sStart - (localFirst.oStart - regionStart);
      const localEnd = localLast.sEnd + (regionEnd - localLast.oEnd);
      const remoteStart = remoteFirst.sStart - (remoteFirst.oStart - regionStart);
      const remoteEnd = remoteLast.sEnd + (regionEnd - remoteLast.oEnd);
      if (!sameKeys(local.keys, localStart, localEnd, remote.keys, remoteStart, remoteEnd)) return null;
      copy(local, localStart, localEnd);
    }
    baseCursor = regionEnd;
  }
  copy(base, baseCursor, base.keys.length);
  return pieces.join('');
}

/**
 * Three-way merge of note texts; the first rule that applies decides.
 * Answers `clean`, `reason` and, when clean, `text`.
 */
export function mergeText(base, local, remote) {
  if (local === remote) return { clean: true, text: local, reason: 'identical' };
  if (local === base) return { clean: true, text: remote, reason: 'remote-only' };
  if (remote === base) return { clean: true, text: local, reason: 'local-only' };
  if (typeof base !== 'string') return { clean: false, reason: 'missing-base' };
  if (exceedsMergeLimit(base, local, remote)) return { clean: false, reason: 'too-large' };

  const referenceKeys = new Map();
  const baseTokens = tokenize(base, referenceKeys);
  const localTokens = tokenize(local, referenceKeys);
  const remoteTokens = tokenize(remote, referenceKeys);
  const budget = workBudget(MERGE_WORK_LIMIT);
  const localStretches = changedStretches(baseTokens.keys, localTokens.keys, budget);
  const remoteStretches = localStretches && changedStretches(baseTokens.keys, remoteTokens.keys, budget);
  // A diff that gave up is beyond what the merge handles, like an over-long text.
  if (!remoteStretches) return { clean: false, reason: 'too-large' };

  const text = mergeStretches(baseTokens, localTokens, remoteTokens, localStretches, remoteStretches);
  if (text === null) return { clean: false, reason: 'overlapping-edits' };
  return { clean: true, text, reason: 'non-overlapping-edits' };
}
