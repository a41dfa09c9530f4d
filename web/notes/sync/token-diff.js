// One side's changes against the base, as the three-way merge needs them:
// the changed stretches of a longest common subsequence of two token key
// arrays.
//
// Which of several equally long common subsequences is taken decides where
// an edit lands in a repetitive text, and so whether two edits touch. The
// merge has always taken the one found by the greedy forward Myers search of
// the `diff` package (`diffArrays`), with its tie-breaks and its pruning at
// the edges of the edit graph. This search makes the same moves in the same
// order, so it finds the same path; it only keeps its state in typed arrays
// (one integer per path step) instead of objects per step, which made a few
// hundred scattered edits in a long note outlast the merge's time budget.
//
// It also skips work that cannot matter. A cheap, narrow search first finds
// some path of B edits. A step of the full search at edit count d on
// diagonal k still needs at least |k - end diagonal| edits to reach the end,
// so when d + |k - end diagonal| > B it lies on no path the full search can
// finish with; and every step that reads its result is such a step too.
// Leaving those steps out therefore changes no other step, and the search
// ends where and how it would have; for scattered edits it halves the work.

// Nodes are stored in chunks, so storage grows without copying; short texts
// get small chunks. Past the cap (64 MB) the search gives up as it does when
// its work budget is spent.
const MAX_CHUNK_BITS = 16;
const MAX_NODES = 1 << 24;

// The narrow search follows the diagonals this close to the one whose path
// got furthest.
const BOUND_WINDOW = 64;

/**
 * A budget of work for searches, shared by those given it: `left` units,
 * one per diagonal step and one per pair of tokens compared. Counting work
 * instead of time makes the same texts give the same answer on a busy
 * machine as on an idle one.
 */
export function workBudget(units) {
  return { left: units };
}

/**
 * The changed stretches of `sideKeys` against `baseKeys`: `oStart`/`oEnd` in
 * the base, `sStart`/`sEnd` in the side, in base order, neighbouring changes
 * with no common token between them forming one stretch. Null when the search
 * spent `budget` (from `workBudget`, drawn down by the work done) or passed
 * its memory cap.
 */
export function changedStretches(baseKeys, sideKeys, budget) {
  // A common prefix and suffix belong to some longest common subsequence, and
  // cutting them first leaves a single edit of any size no work for the search.
  const shorter = Math.min(baseKeys.length, sideKeys.length);
  let prefix = 0;
  while (prefix < shorter && baseKeys[prefix] === sideKeys[prefix]) prefix++;
  let suffix = 0;
  while (
    suffix < shorter - prefix
    && baseKeys[baseKeys.length - 1 - suffix] === sideKeys[sideKeys.length - 1 - suffix]
  ) suffix++;
  const baseMiddle = baseKeys.subarray(prefix, baseKeys.length - suffix);
  const sideMiddle = sideKeys.subarray(prefix, sideKeys.length - suffix);
  if (baseMiddle.length === 0 && sideMiddle.length === 0) return [];
  if (baseMiddle.length === 0 || sideMiddle.length === 0) {
    return [{
      oStart: prefix, oEnd: prefix + baseMiddle.length, sStart: prefix, sEnd: prefix + sideMiddle.length,
    }];
  }
  if (budget.left <= 0) return null;
  const bound = editBound(baseMiddle, sideMiddle, budget);
  if (bound < 0) return null;
  return searchPath(baseMiddle, sideMiddle, budget, prefix, bound);
}

/**
 * The number of edits of some path from the start to the end: the greedy
 * search, each round only on the diagonals near the one that got furthest.
 * Every position it keeps is reached by a real path of at most the round's
 * number of edits. -1 when `budget` ran out.
 */
function editBound(oldKeys, newKeys, budget) {
  const oldLen = oldKeys.length;
  const newLen = newKeys.length;
  const middle = oldLen + newLen + 1;
  // Tokens consumed in the old array by the furthest path on each diagonal.
  const reach = new Int32Array(2 * middle + 1).fill(-1);
  let x = 0;
  while (x < oldLen && x < newLen && oldKeys[x] === newKeys[x]) x++;
  if (x === oldLen && x === newLen) return 0;
  reach[middle] = x;
  let center = 0;
  let work = x;
  for (let d = 1; d <= oldLen + newLen; d++) {
    // Charged a round at a time.
    budget.left -= work;
    work = 0;
    if (budget.left < 0) return -1;
    let lo = Math.max(center - BOUND_WINDOW, -d);
    if ((lo + d) & 1) lo++;
    const hi = Math.min(center + BOUND_WINDOW, d);
    let bestSum = -1;
    let bestK = center;
    for (let k = lo; k <= hi; k += 2) {
      const fromAdd = reach[middle + k + 1];
      const fromRemove = reach[middle + k - 1];
      let start = -1;
      if (fromAdd >= 0 && fromAdd - k <= newLen) start = fromAdd;
      if (fromRemove >= 0 && fromRemove + 1 <= oldLen && fromRemove + 1 > start) start = fromRemove + 1;
      if (start < 0) continue;
      let old = start;
      let side = start - k;
      while (old < oldLen && side < newLen && oldKeys[old] === newKeys[side]) {
        old++;
        side++;
      }
      work += 1 + old - start;
      if (old === oldLen && side === newLen) {
        budget.left -= work;
        return d;
      }
      reach[middle + k] = old;
      if (old + side > bestSum) {
        bestSum = old + side;
        bestK = k;
      }
    }
    center = bestK;
  }
  budget.left -= work;
  return oldLen + newLen;
}

/**
 * Greedy forward Myers search from the start of both arrays, leaving out the
 * steps that cannot lie on a path of at most `bound` edits. The search finds
 * a shortest path, so a bound from any real path is never below its length.
 * Diagonal k holds old - new positions; positions count from -1 (nothing
 * consumed). For each diagonal, `frontier` holds the path that got furthest
 * on it (a node id, -1 for none) and where its snake ended in the old array.
 * A node is only `parent * 2 + step` (step 0 an insertion, 1 a removal):
 * snakes always run as far as the tokens agree, so the positions along the
 * final path follow from its steps alone.
 */
function searchPath(oldKeys, newKeys, budget, offset, bound) {
  const oldLen = oldKeys.length;
  const newLen = newKeys.length;
  // Diagonals stay within +-(oldLen + newLen); one slot more either side for k +- 1.
  const middle = oldLen + newLen + 1;
  const frontier = new Int32Array(2 * (2 * middle + 1)).fill(-1);
  const chunkBits = Math.min(MAX_CHUNK_BITS, 32 - Math.clz32(4 * (oldLen + newLen)));
  const chunkMask = (1 << chunkBits) - 1;
  const chunks = [new Int32Array(chunkMask + 1)];
  let chunk = chunks[0];

  // The common run from the start is the first path.
  let oldPos = snakeEnd(oldKeys, newKeys, -1, 0);
  chunk[0] = -1;
  let count = 1;
  // Work of the round under way: diagonal steps and tokens compared.
  let work = oldPos + 1;
  if (oldPos + 1 >= oldLen && oldPos + 1 >= newLen) return stretchesOf(oldKeys, newKeys, chunks, chunkBits, 0, offset);
  frontier[2 * middle] = 0;
  frontier[2 * middle + 1] = oldPos;

  // Once a path reaches the right edge on diagonal k, no higher diagonal can
  // do better; once one reaches the bottom, no lower one.
  const endDiagonal = oldLen - newLen;
  let minDiagonal = -(oldLen + newLen) - 1;
  let maxDiagonal = oldLen + newLen + 1;
  for (let editLength = 1; editLength <= bound; editLength++) {
    budget.left -= work;
    work = 0;
    if (budget.left < 0) return null;
    // Only the diagonals within `slack` of the end's. Every path's length has
    // the parity of the end's diagonal, so the band's edge has the round's.
    const slack = bound - editLength;
    const first = Math.max(minDiagonal, -editLength, endDiagonal - slack);
    const last = endDiagonal + slack;
    // The upper bound is read on every step: a path that reaches the right
    // edge ends the round there.
    for (let k = first; k <= maxDiagonal && k <= editLength && k <= last; k += 2) {
      const at = 2 * (middle + k);
      const removeNode = frontier[at - 2];
      const removeEnd = frontier[at - 1];
      const addNode = frontier[at + 2];
      const addEnd = frontier[at + 3];
      // The path one diagonal below is only ever extended from here.
      if (removeNode >= 0) frontier[at - 2] = -1;
      const canAdd = addNode >= 0 && addEnd - k >= 0 && addEnd - k < newLen;
      const canRemove = removeNode >= 0 && removeEnd + 1 < oldLen;
      if (!canAdd && !canRemove) {
        frontier[at] = -1;
        work += 1;
        continue;
      }
      // Extend whichever neighbour got further through the old array; an
      // insertion wins a tie.
      let node;
      if (!canRemove || (canAdd && removeEnd < addEnd)) {
        oldPos = snakeEnd(oldKeys, newKeys, addEnd, k);
        work += 1 + oldPos - addEnd;
        node = addNode * 2;
      } else {
        oldPos = snakeEnd(oldKeys, newKeys, removeEnd + 1, k);
        work += oldPos - removeEnd;
        node = removeNode * 2 + 1;
      }
      if ((count & chunkMask) === 0) {
        if (count >= MAX_NODES) return null;
        chunk = new Int32Array(chunkMask + 1);
        chunks.push(chunk);
      }
      chunk[count & chunkMask] = node;
      if (oldPos + 1 >= oldLen && oldPos - k + 1 >= newLen) {
        budget.left -= work;
        return stretchesOf(oldKeys, newKeys, chunks, chunkBits, count, offset);
      }
      frontier[at] = count++;
      frontier[at + 1] = oldPos;
      if (oldPos + 1 >= oldLen) maxDiagonal = Math.min(maxDiagonal, k - 1);
      if (oldPos - k + 1 >= newLen) minDiagonal = Math.max(minDiagonal, k + 1);
    }
  }
  return null;
}

/** Where the run of agreeing tokens from old position `oldPos` on diagonal `k` ends. */
function snakeEnd(oldKeys, newKeys, oldPos, k) {
  let old = oldPos + 1;
  let side = old - k;
  while (old < oldKeys.length && side < newKeys.length && oldKeys[old] === newKeys[side]) {
    old++;
    side++;
  }
  return old - 1;
}

/**
 * The changed stretches along the path that ends at node `last` (the nodes in
 * `chunks` of 2 ** `chunkBits`), shifted by `offset` (the cut common prefix).
 */
function stretchesOf(oldKeys, newKeys, chunks, chunkBits, last, offset) {
  const steps = [];
  for (let node = last; node > 0;) {
    const link = chunks[node >> chunkBits][node & ((1 << chunkBits) - 1)];
    steps.push(link & 1);
    node = link >> 1;
  }
  const stretches = [];
  // Positions as counts of tokens consumed.
  let oldAt = snakeEnd(oldKeys, newKeys, -1, 0) + 1;
  let newAt = oldAt;
  let oStart = -1;
  let sStart = -1;
  for (let i = steps.length - 1; i >= 0; i--) {
    if (oStart < 0) {
      oStart = oldAt;
      sStart = newAt;
    }
    if (steps[i]) oldAt++;
    else newAt++;
    const end = snakeEnd(oldKeys, newKeys, oldAt - 1, oldAt - newAt) + 1;
    if (end > oldAt) {
      stretches.push({ oStart: offset + oStart, oEnd: offset + oldAt, sStart: offset + sStart, sEnd: offset + newAt });
      newAt += end - oldAt;
      oldAt = end;
      oStart = -1;
    }
  }
  if (oStart >= 0) stretches.push({ oStart: offset + oStart, oEnd: offset + oldAt, sStart: offset + sStart, sEnd: offset + newAt });
  return stretches;
}
