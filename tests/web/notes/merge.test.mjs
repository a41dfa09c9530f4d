import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { diff3Merge } from 'node-diff3';
import { diffArrays } from 'diff';

import { mergeText, mergeTokens, MERGE_LIMIT, MERGE_WORK_LIMIT } from '../../../web/notes/sync/merge.js';
import { changedStretches, workBudget } from '../../../web/notes/sync/token-diff.js';
import {
  conflictCopyBody,
  conflictCopyId,
  createConflictCopy,
  reconcileDeletion,
  reconcileVersions,
  CONFLICT_COPY_LABEL,
  SNAPSHOT_MARKER,
} from '../../../web/notes/sync/conflict-copy.js';
import {
  commitNoteState,
  makeOutboxOperation,
  noteSnapshot,
  operationText,
} from '../../../web/notes/sync/sync-records.js';
import {
  findAttachmentReferences,
  stripAttachmentReferences,
} from '../../../web/notes/images/attachment-refs.js';

const ID1 = '0f8fad5b-d9cb-469f-a165-70867728950e';
const ID2 = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const ref = (name, id) => `![${name}](attachment:${id})`;
const MARKER = '（冲突副本）';

// Seeded generator so every run sees the same cases.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

describe('mergeText', () => {
  const cases = [
    // [label, base, local, remote, expected text or null for not clean, reason]
    ['insertions apart', 'abc', 'aXbc', 'abcY', 'aXbcY', 'non-overlapping-edits'],
    ['deletions at both ends', 'abc', 'bc', 'ab', 'b', 'non-overlapping-edits'],
    ['insertions at the same place', 'abc', 'abXc', 'abYc', null, 'overlapping-edits'],
    ['the same edit on both sides', 'abc', 'abXc', 'abXc', 'abXc', 'identical'],
    ['replaced neighbours', 'abcd', 'aXcd', 'abYd', null, 'overlapping-edits'],
    ['replacements one code point apart', 'abcde', 'aXcde', 'abcYe', 'aXcYe', 'non-overlapping-edits'],
    ['deleted neighbours', 'abcd', 'acd', 'abd', null, 'overlapping-edits'],
    ['deletions one code point apart', 'abcde', 'acde', 'abce', 'ace', 'non-overlapping-edits'],
    ['insertion touching a replacement', 'abcd', 'abXcd', 'abYd', null, 'overlapping-edits'],
    ['both ends of the text', 'abc', 'Xabc', 'abcY', 'XabcY', 'non-overlapping-edits'],
    ['same change taken once beside another', 'abcdefg', 'aXcdefg', 'aXcdeZg', 'aXcdeZg', 'non-overlapping-edits'],
    ['both sides write into an empty base', '', 'x', 'y', null, 'overlapping-edits'],
    ['one side empties the text the other edits', 'abc', '', 'abXc', null, 'overlapping-edits'],
    ['only the remote changed', 'abc', 'abc', 'abXc', 'abXc', 'remote-only'],
    ['only the local side changed', 'abc', 'abXc', 'abc', 'abXc', 'local-only'],
    ['no base, different texts', null, 'x', 'y', null, 'missing-base'],
    ['no base (undefined)', undefined, 'x', 'y', null, 'missing-base'],
    ['no base, same text', null, 'same', 'same', 'same', 'identical'],
    ['no base, local equals the missing base', null, null, 'y', 'y', 'remote-only'],
    // Code points, not UTF-16 units: these replaced emoji are neighbours.
    ['neighbouring emoji', '😀😁', '😂😁', '😀😃', null, 'overlapping-edits'],
    ['emoji one code point apart', '😀x😁', '😂x😁', '😀x😃', '😂x😃', 'non-overlapping-edits'],
  ];
  for (const [label, base, local, remote, text, reason] of cases) {
    test(label, () => {
      const result = mergeText(base, local, remote);
      assert.equal(result.reason, reason);
      assert.equal(result.clean, text !== null);
      if (text !== null) assert.equal(result.text, text);
      else assert.equal('text' in result, false);
    });
  }
});

describe('mergeText with image references', () => {
  const cases = [
    ['each side inserts a reference elsewhere',
      'one two', `${ref('a', ID1)}one two`, `one two${ref('b', ID2)}`,
      `${ref('a', ID1)}one two${ref('b', ID2)}`, 'non-overlapping-edits'],
    ['both sides insert the same reference, never duplicated',
      'ab', `a${ref('x', ID1)}bL`, `a${ref('x', ID1)}b`,
      `a${ref('x', ID1)}bL`, 'non-overlapping-edits'],
    ['name changed on one side, id on the other: no mixed reference',
      `see ${ref('cat', ID1)} end`, `see ${ref('dog', ID1)} end`, `see ${ref('cat', ID2)} end`,
      null, 'overlapping-edits'],
    ['letter case of the reference changed against an edit of its name',
      `x ${ref('a', ID1)} y`, `x ${ref('a', ID1.toUpperCase())} y`, `x ${ref('b', ID1)} y`,
      null, 'overlapping-edits'],
    ['a reference between two edits keeps them apart',
      `x${ref('a', ID1)}y`, `X${ref('a', ID1)}y`, `x${ref('a', ID1)}Y`,
      `X${ref('a', ID1)}Y`, 'non-overlapping-edits'],
    ['a reference deleted on one side, text beside it edited on the other',
      `p ${ref('a', ID1)} q`, 'p  q', `P ${ref('a', ID1)} q`, 'P  q', 'non-overlapping-edits'],
  ];
  for (const [label, base, local, remote, text, reason] of cases) {
    test(label, () => {
      const result = mergeText(base, local, remote);
      assert.equal(result.reason, reason);
      assert.equal(result.clean, text !== null);
      if (text !== null) assert.equal(result.text, text);
    });
  }

  test('a line feed in the name makes it plain text, merged per code point', () => {
    // Not a reference, so the name and the id merge independently.
    const broken = (name, id) => `![${name}\n](attachment:${id})`;
    const result = mergeText(broken('cat', ID1), broken('dog', ID1), broken('cat', ID2));
    assert.equal(result.clean, true);
    assert.equal(result.text, broken('dog', ID2));
  });
});

describe('mergeText size limit', () => {
  const big = (n, unit = 'a') => unit.repeat(n);
  const cases = [
    // [label, base, local, remote, reason]; edits at opposite ends never overlap.
    ['70,000 code points each', big(70000), `X${big(70000)}`.slice(0, 70000), `${big(69999)}Y`, 'too-large'],
    ['exactly the limit', big(66666), `X${big(66666)}`, `${big(66666)}Y`, 'non-overlapping-edits'],
    ['one code point over the limit', big(66666), `XX${big(66666)}`, `${big(66666)}Y`, 'too-large'],
    // Each emoji is two UTF-16 units but one code point.
    ['exactly the limit in emoji', big(66666, '😀'), `X${big(66666, '😀')}`, `${big(66666, '😀')}Y`,
      'non-overlapping-edits'],
  ];
  for (const [label, base, local, remote, reason] of cases) {
    test(label, () => {
      const result = mergeText(base, local, remote);
      assert.equal(result.reason, reason);
      assert.equal(result.clean, reason !== 'too-large');
      if (result.clean) {
        assert.equal(result.text.startsWith('X'), true);
        assert.equal(result.text.endsWith('Y'), true);
        assert.equal(result.text.length, local.length + 1);
      }
    });
  }

  test('the limit still lets identical, one-sided and base-less texts through', () => {
    const text = big(MERGE_LIMIT);
    assert.equal(mergeText(text, text, `${text}!`).reason, 'remote-only');
    assert.equal(mergeText(text, `${text}!`, text).reason, 'local-only');
    assert.equal(mergeText(null, text, `${text}!`).reason, 'missing-base');
  });

  test('a diff that gives up leaves the merge unclean instead of guessing', () => {
    // Three unrelated texts just under the limit: every token differs, which
    // no diff finishes within the merge's work budget.
    const n = 66000;
    const fromRange = (first) => Array.from({ length: n }, (_, i) => String.fromCodePoint(first + (i % 3000))).join('');
    const result = mergeText(fromRange(0x4e00), fromRange(0x8000), fromRange(0xac00));
    assert.deepEqual(result, { clean: false, reason: 'too-large' });
  });
});

describe('mergeText against node-diff3', () => {
  // With every token distinct the longest common subsequence is unique, so
  // both implementations must find the same regions and the same result.
  function uniqueTexts(next) {
    let fresh = 0x4e00;
    const token = () => (next() < 0.08
      ? ref(`n${fresh}`, `${(fresh++).toString(16).padStart(8, '0')}-0000-4000-8000-000000000000`)
      : String.fromCodePoint(fresh++));
    const base = Array.from({ length: Math.floor(next() * 24) }, token);
    const edit = () => {
      const side = base.slice();
      const edits = Math.floor(next() * 4);
      for (let e = 0; e < edits; e++) {
        const at = Math.floor(next() * (side.length + 1));
        const removed = Math.min(side.length - at, Math.floor(next() * 3));
        const inserted = Array.from({ length: Math.floor(next() * 3) }, token);
        side.splice(at, removed, ...inserted);
      }
      return side.join('');
    };
    return [base.join(''), edit(), edit()];
  }

  function oracle(base, local, remote) {
    const blocks = diff3Merge(mergeTokens(local), mergeTokens(base), mergeTokens(remote));
    if (blocks.some((block) => block.conflict)) return null;
    return blocks.map((block) => block.ok.join('')).join('');
  }

  test('600 random merges with unique tokens agree', () => {
    const next = random(20240611);
    let conflicts = 0;
    let merges = 0;
    for (let i = 0; i < 600; i++) {
      const [base, local, remote] = uniqueTexts(next);
      const expected = oracle(base, local, remote);
      const result = mergeText(base, local, remote);
      assert.equal(result.clean, expected !== null, JSON.stringify({ base, local, remote }));
      if (expected !== null) assert.equal(result.text, expected, JSON.stringify({ base, local, remote }));
      if (expected === null) conflicts++;
      else if (result.reason === 'non-overlapping-edits') merges++;
    }
    // The generator must exercise both outcomes for the agreement to mean anything.
    assert.ok(conflicts > 50 && merges > 50, `conflicts ${conflicts}, merges ${merges}`);
  });

  test('swapping local and remote gives the same outcome, on repetitive texts too', () => {
    const next = random(7);
    const letters = 'ab\n';
    const text = (n) => Array.from({ length: n }, () => letters[Math.floor(next() * letters.length)]).join('');
    for (let i = 0; i < 400; i++) {
      const base = text(Math.floor(next() * 12));
      const mutate = () => {
        const at = Math.floor(next() * (base.length + 1));
        return base.slice(0, at) + text(Math.floor(next() * 3)) + base.slice(at + Math.floor(next() * 3));
      };
      const local = mutate();
      const remote = mutate();
      const here = mergeText(base, local, remote);
      const there = mergeText(base, remote, local);
      assert.equal(here.clean, there.clean, JSON.stringify({ base, local, remote }));
      assert.equal(here.text, there.text, JSON.stringify({ base, local, remote }));
    }
  });
});

// The changed stretches as the merge used to find them, with the `diff`
// package's Myers diff; kept here only to hold the new search to its answers.
// It gave up at a `Date.now()` deadline; given the merge's work budget
// instead, it takes the one second from the merge's first diff that it had.
function changedStretchesBefore(baseKeys, sideKeys, limit) {
  let deadline = limit;
  if (typeof limit !== 'number') {
    limit.deadline ??= Date.now() + 1000;
    deadline = limit.deadline;
  }
  const shorter = Math.min(baseKeys.length, sideKeys.length);
  let prefix = 0;
  while (prefix < shorter && baseKeys[prefix] === sideKeys[prefix]) prefix++;
  let suffix = 0;
  while (
    suffix < shorter - prefix
    && baseKeys[baseKeys.length - 1 - suffix] === sideKeys[sideKeys.length - 1 - suffix]
  ) suffix++;
  const baseMiddle = baseKeys.slice(prefix, baseKeys.length - suffix);
  const sideMiddle = sideKeys.slice(prefix, sideKeys.length - suffix);
  if (baseMiddle.length === 0 && sideMiddle.length === 0) return [];
  if (baseMiddle.length === 0 || sideMiddle.length === 0) {
    return [{
      oStart: prefix, oEnd: prefix + baseMiddle.length, sStart: prefix, sEnd: prefix + sideMiddle.length,
    }];
  }
  const timeout = deadline - Date.now();
  if (timeout < 0) return null;
  const components = diffArrays(baseMiddle, sideMiddle, { timeout });
  if (!components) return null;
  const stretches = [];
  let basePosition = prefix;
  let sidePosition = prefix;
  let i = 0;
  while (i < components.length) {
    const component = components[i];
    if (!component.added && !component.removed) {
      basePosition += component.count;
      sidePosition += component.count;
      i++;
      continue;
    }
    const oStart = basePosition;
    const sStart = sidePosition;
    while (i < components.length && (components[i].added || components[i].removed)) {
      if (components[i].removed) basePosition += components[i].count;
      else sidePosition += components[i].count;
      i++;
    }
    stretches.push({ oStart, oEnd: basePosition, sStart, sEnd: sidePosition });
  }
  return stretches;
}

// The whole merge as it was: merge.js with the search above in place of the
// new one, loaded from data: URLs.
const dataUrl = (source) => `data:text/javascript,${encodeURIComponent(source)}`;
const mergeUrl = new URL('../../../web/notes/sync/merge.js', import.meta.url);
const { mergeText: mergeTextBefore } = await import(dataUrl(readFileSync(mergeUrl, 'utf8')
  .replace("'../images/attachment-refs.js'", JSON.stringify(new URL('../images/attachment-refs.js', mergeUrl).href))
  .replace("'./token-diff.js'", JSON.stringify(dataUrl(
    `import { diffArrays } from ${JSON.stringify(import.meta.resolve('diff'))};\n`
    + `export const changedStretches = ${changedStretchesBefore.toString()};\n`
    + 'export const workBudget = (units) => ({ left: units });\n',
  )))));

// Token keys the way the merge makes them: equal tokens, equal keys.
function tokenKeys(texts) {
  const keys = new Map();
  return texts.map((text) => Int32Array.from(mergeTokens(text), (token) => {
    if (!keys.has(token)) keys.set(token, keys.size);
    return keys.get(token);
  }));
}

// A note of `length` code points: lines of words made of a few syllables,
// lines of Chinese, now and then an image reference.
function noteLikeText(next, length) {
  const syllables = ['ka', 'lo', 'mi', 'ten', 'sor', 'ra', 'de', 'el', 'u', 'ix'];
  const hanzi = '的一是在不了有和人这中大为上个国我以要他时来用们生到作地';
  const pick = (list) => list[Math.floor(next() * list.length)];
  const lines = [];
  let total = 0;
  while (total < length) {
    const kind = next();
    let line;
    if (kind < 0.5) {
      line = Array.from({ length: 4 + Math.floor(next() * 10) }, () => pick(syllables) + pick(syllables)).join(' ');
    } else if (kind < 0.97) {
      line = Array.from({ length: 8 + Math.floor(next() * 24) }, () => pick(hanzi)).join('');
    } else {
      line = ref(`p${lines.length}`, lines.length % 2 ? ID1 : ID2);
    }
    lines.push(line);
    total += line.length + 1;
  }
  return lines.join('\n').slice(0, length);
}

// Small edits, `perSide` on each side, spread evenly over the text and
// taking turns, so that unchanged text always lies between a local and a
// remote edit. Answers local, remote and the text with every edit made.
function scatteredEdits(next, base, perSide) {
  const slots = 2 * perSide;
  const inserts = ['', 'x', ' kasor', '改写', '新的一句', '😀 ', ref('n', ID2), '\n'];
  const edits = [];
  for (let slot = 0; slot < slots; slot++) {
    let start = Math.floor((slot + next() * 0.5) * base.length / slots);
    // Within one line, and never inside an image reference of the base.
    const lineStart = base.lastIndexOf('\n', start - 1) + 1;
    let lineEnd = base.indexOf('\n', start);
    if (lineEnd < 0) lineEnd = base.length;
    if (base.startsWith('![', lineStart)) start = lineEnd;
    const end = Math.min(lineEnd, start + Math.floor(next() * 8));
    let text = inserts[Math.floor(next() * inserts.length)];
    if (text === '' && end === start) text = 'y';
    edits.push({ side: slot % 2, start, end, text });
  }
  const apply = (chosen) => {
    let text = '';
    let position = 0;
    for (const edit of chosen) {
      text += base.slice(position, edit.start) + edit.text;
      position = edit.end;
    }
    return text + base.slice(position);
  };
  return [apply(edits.filter((e) => e.side === 0)), apply(edits.filter((e) => e.side === 1)), apply(edits)];
}

describe('the changed stretches against the earlier diff', () => {
  // Generous limits: both searches must finish to be compared.
  const ample = () => Date.now() + 600000;
  const plenty = () => workBudget(1e12);

  test('small texts full of ties take the same stretches', () => {
    const next = random(31);
    let changed = 0;
    for (let i = 0; i < 20000; i++) {
      const alphabet = 1 + Math.floor(next() * 4);
      const token = () => Math.floor(next() * alphabet);
      const base = Int32Array.from({ length: Math.floor(next() * 14) }, token);
      let side;
      if (next() < 0.3) {
        side = Int32Array.from({ length: Math.floor(next() * 14) }, token);
      } else {
        const edited = Array.from(base);
        for (let e = Math.floor(next() * 4); e > 0; e--) {
          const at = Math.floor(next() * (edited.length + 1));
          edited.splice(at, Math.floor(next() * 3), ...Array.from({ length: Math.floor(next() * 3) }, token));
        }
        side = Int32Array.from(edited);
      }
      const before = changedStretchesBefore(base, side, ample());
      assert.deepEqual(changedStretches(base, side, plenty()), before,
        JSON.stringify({ base: Array.from(base), side: Array.from(side) }));
      if (before.length > 1) changed++;
    }
    assert.ok(changed > 2000, `only ${changed} cases with more than one stretch`);
  });

  test('scattered edits in long and in repetitive notes take the same stretches', () => {
    const next = random(5);
    const repetitive = (n) => Array.from({ length: n }, () => 'ab a\n'[Math.floor(next() * 5)]).join('');
    const cases = [
      // [base, edits per side]
      [noteLikeText(next, 60000), 30],
      [noteLikeText(next, 20000), 60],
      [noteLikeText(next, 5000), 5],
      [repetitive(3000), 20],
      [repetitive(800), 40],
    ];
    for (const [base, perSide] of cases) {
      const [local, remote] = scatteredEdits(next, base, perSide);
      const [baseKeys, localKeys, remoteKeys] = tokenKeys([base, local, remote]);
      for (const sideKeys of [localKeys, remoteKeys]) {
        const before = changedStretchesBefore(baseKeys, sideKeys, ample());
        assert.ok(before.length >= perSide / 2, `${before.length} stretches for ${perSide} edits`);
        assert.deepEqual(changedStretches(baseKeys, sideKeys, plenty()), before);
      }
    }
  });

  test('whole merges answer as the earlier merge did, ties and conflicts included', () => {
    const next = random(77);
    const pieces = ['a', 'b', 'a', '\n', ref('r', ID1)];
    const text = (n) => Array.from({ length: n }, () => pieces[Math.floor(next() * pieces.length)]).join('');
    const outcomes = new Map();
    for (let i = 0; i < 6000; i++) {
      const base = text(Math.floor(next() * 12));
      const edit = () => {
        let side = base;
        for (let e = Math.floor(next() * 3); e >= 0; e--) {
          const at = Math.floor(next() * (side.length + 1));
          side = side.slice(0, at) + text(Math.floor(next() * 3)) + side.slice(at + Math.floor(next() * 3));
        }
        return side;
      };
      const [local, remote] = [edit(), edit()];
      const result = mergeText(base, local, remote);
      assert.deepEqual(result, mergeTextBefore(base, local, remote), JSON.stringify({ base, local, remote }));
      outcomes.set(result.reason, (outcomes.get(result.reason) ?? 0) + 1);
    }
    assert.ok(outcomes.get('non-overlapping-edits') > 500 && outcomes.get('overlapping-edits') > 500,
      JSON.stringify([...outcomes]));
  });

  test('a spent budget (a passed deadline before) gives up only where a search is needed', () => {
    const keys = (text) => Int32Array.from(text, (c) => c.codePointAt(0));
    const passed = Date.now() - 1;
    const cases = [
      // [base, side, stretches]
      ['abc', 'abc', []],
      ['abc', 'abXc', [{ oStart: 2, oEnd: 2, sStart: 2, sEnd: 3 }]],
      ['abcd', 'ad', [{ oStart: 1, oEnd: 3, sStart: 1, sEnd: 1 }]],
      ['abc', 'XbY', null],
    ];
    for (const [base, side, stretches] of cases) {
      assert.deepEqual(changedStretches(keys(base), keys(side), workBudget(0)), stretches, `${base} ${side}`);
      assert.deepEqual(changedStretchesBefore(keys(base), keys(side), passed), stretches, `${base} ${side}`);
    }
  });
});

// The environment for a plain child process, not a test of this run.
function withoutTestContext() {
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  return env;
}

describe('mergeText of scattered edits in a long note', () => {
  const cases = [
    // [edits per side, seed]; about 198,000 code points in the three texts.
    [30, 1],
    [200, 2],
  ];
  for (const [perSide, seed] of cases) {
    test(`${perSide} small edits on each side merge into one text with all of them`, () => {
      const next = random(seed);
      const base = noteLikeText(next, 65000);
      const [local, remote, both] = scatteredEdits(next, base, perSide);
      const total = [base, local, remote].reduce((sum, text) => sum + [...text].length, 0);
      assert.ok(total > 190000 && total <= MERGE_LIMIT, `${total} code points`);
      assert.notEqual(local, base);
      assert.notEqual(remote, base);
      const result = mergeText(base, local, remote);
      assert.equal(result.reason, 'non-overlapping-edits');
      assert.equal(result.text, both);
      assert.equal(mergeText(base, remote, local).text, both);
      // Where the earlier merge finishes within its budget, it says the same.
      const before = mergeTextBefore(base, local, remote);
      if (before.reason !== 'too-large') assert.deepEqual(result, before);
    });
  }

  test('on a machine busy with other work the same texts merge the same way', async () => {
    const next = random(2);
    const base = noteLikeText(next, 65000);
    const [local, remote, both] = scatteredEdits(next, base, 200);
    // The merge in a process of its own that is stopped and let go on in
    // turns (400 ms stopped, 5 ms running), as a machine busy with other
    // work would share it out: seconds pass while it merges.
    const child = spawn(process.execPath, ['--input-type=module', '-e', `
      import { mergeText } from ${JSON.stringify(new URL('../../../web/notes/sync/merge.js', import.meta.url).href)};
      let input = '';
      process.stdin.setEncoding('utf8');
      process.stdin.on('data', (chunk) => { input += chunk; });
      process.stdin.on('end', () => {
        const { base, local, remote } = JSON.parse(input);
        process.stdout.write('merging\\n');
        const started = Date.now();
        const result = mergeText(base, local, remote);
        process.stdout.write(JSON.stringify({ result, ms: Date.now() - started }) + '\\n');
      });
    `], { stdio: ['pipe', 'pipe', 'inherit'], env: withoutTestContext() });
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    child.stdin.end(JSON.stringify({ base, local, remote }));
    assert.equal((await lines.next()).value, 'merging');
    let answered = false;
    const answer = lines.next().then(({ value }) => {
      answered = true;
      return JSON.parse(value);
    });
    const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
    while (!answered) {
      child.kill('SIGSTOP');
      await pause(400);
      child.kill('SIGCONT');
      await pause(5);
    }
    const { result, ms } = await answer;
    assert.ok(ms > 1000, `the merge took ${ms} ms of wall-clock time`);
    assert.deepEqual(result, { clean: true, text: both, reason: 'non-overlapping-edits' });
    assert.deepEqual(result, mergeText(base, local, remote));
  });

  test('a runaway input gives up after the same work, busy machine or not', () => {
    // Two-letter noise: every diagonal has short runs of equal tokens, so
    // the search does far more work than any real pair of edits needs.
    const next = random(9);
    const noise = () => Array.from({ length: 20000 }, () => (next() < 0.5 ? 'a' : 'b')).join('');
    const [base, local, remote] = [noise(), noise(), noise()];
    const keys = tokenKeys([base, local, remote]);
    const budget = workBudget(MERGE_WORK_LIMIT);
    const localStretches = changedStretches(keys[0], keys[1], budget);
    const remoteStretches = localStretches && changedStretches(keys[0], keys[2], budget);
    assert.equal(remoteStretches, null, 'the budget ran out');
    assert.ok(budget.left < 0 && budget.left > -MERGE_WORK_LIMIT, String(budget.left));
    assert.deepEqual(mergeText(base, local, remote), { clean: false, reason: 'too-large' });
  });
});

describe('mergeTokens', () => {
  const cases = [
    ['plain text', 'ab', ['a', 'b']],
    ['empty text', '', []],
    ['missing text', undefined, []],
    ['a surrogate pair is one token', 'a😀', ['a', '😀']],
    ['a lone surrogate is one token', 'a\ud800b', ['a', '\ud800', 'b']],
    ['a reference is one token', `x${ref('猫', ID1)}y`, ['x', ref('猫', ID1), 'y']],
    ['scheme and id in capitals', `![A](ATTACHMENT:${ID1.toUpperCase()})`, [`![A](ATTACHMENT:${ID1.toUpperCase()})`]],
    ['empty name', ref('', ID1), [ref('', ID1)]],
    ['adjacent references', ref('a', ID1) + ref('b', ID2), [ref('a', ID1), ref('b', ID2)]],
    ['a short id is not a reference', '![a](attachment:1234)', [...'![a](attachment:1234)']],
  ];
  for (const [label, text, tokens] of cases) {
    test(label, () => assert.deepEqual(mergeTokens(text), tokens));
  }
});

describe('attachment references', () => {
  test('found case-insensitively, with lower-case ids and UTF-16 offsets', () => {
    const text = `😀 ${ref('', ID1)}\n![Photo](Attachment:${ID2.toUpperCase()}) ${ref('a', ID1)}`;
    const first = 3;
    const second = first + ref('', ID1).length + 1;
    const third = second + `![Photo](Attachment:${ID2})`.length + 1;
    assert.deepEqual(findAttachmentReferences(text), [
      { id: ID1, name: '', index: first, end: first + ref('', ID1).length },
      { id: ID2, name: 'Photo', index: second, end: third - 1 },
      { id: ID1, name: 'a', index: third, end: text.length },
    ]);
  });

  test('names with a line feed or "]" are not references; missing text is empty', () => {
    assert.deepEqual(findAttachmentReferences(`![a\nb](attachment:${ID1})`), []);
    assert.deepEqual(findAttachmentReferences(`![a]b](attachment:${ID1})`), []);
    assert.deepEqual(findAttachmentReferences(null), []);
    assert.deepEqual(findAttachmentReferences(undefined), []);
  });

  test('stripping removes every reference and keeps the rest as it is', () => {
    assert.equal(stripAttachmentReferences(`a${ref('x', ID1)}b ${ref('', ID2)}c`), 'ab c');
    assert.equal(stripAttachmentReferences('no images here'), 'no images here');
    assert.equal(stripAttachmentReferences(`![a\nb](attachment:${ID1})`), `![a\nb](attachment:${ID1})`);
  });
});

describe('conflictCopyBody', () => {
  const untitled = `未命名笔记${MARKER}`;
  const cases = [
    // [label, text, body]; a copy of a copy with a title gains nothing.
    ['title line gets the marker', 'Title\nbody', `Title ${MARKER}\nbody`],
    ['blank lines before the title stay', '\n  \nTitle  \nx', `\n  \nTitle ${MARKER}\nx`],
    ['a title with the marker keeps exactly one', `Title ${MARKER}`, `Title ${MARKER}`],
    ['repeated markers with blanks collapse', `Title${MARKER}\u3000${MARKER}  \nx ${MARKER}`, `Title ${MARKER}\nx ${MARKER}`],
    ['a marker inside the title stays', `A ${MARKER} B`, `A ${MARKER} B ${MARKER}`],
    ['a title of only the marker', MARKER, ` ${MARKER}`],
    ['later lines are untouched', 'T\n  indented  \n', `T ${MARKER}\n  indented  \n`],
  ];
  for (const [label, text, body] of cases) {
    test(label, () => {
      assert.equal(conflictCopyBody(text), body);
      assert.equal(conflictCopyBody(body), body);
    });
  }

  test('a text without a non-blank line becomes the untitled title, marker attached', () => {
    for (const text of ['', ' \n\t\n\u3000', null, undefined]) {
      assert.equal(conflictCopyBody(text), untitled);
    }
    // That body has a title line now, so a further copy treats it like any title.
    assert.equal(conflictCopyBody(untitled), `未命名笔记 ${MARKER}`);
  });
});

describe('conflictCopyId', () => {
  const expectedId = (noteId, a, b) => {
    const [low, high] = a <= b ? [a, b] : [b, a];
    const digest = createHash('sha256').update(`${CONFLICT_COPY_LABEL}${noteId}:${low}:${high}`, 'utf8').digest();
    return `conflict.${digest.subarray(0, 18).toString('base64url')}`;
  };

  test('is "conflict." and 24 base64url characters of the digest', async () => {
    const id = await conflictCopyId('note-1', 'op-a', 'op-b');
    assert.match(id, /^conflict\.[A-Za-z0-9_-]{24}$/);
    assert.equal(id.length, 33);
    assert.equal(id, expectedId('note-1', 'op-a', 'op-b'));
  });

  test('the two operation ids count in either order, ordered by UTF-16 code units', async () => {
    // U+FF21 sorts after the emoji's high surrogate but before it by code point.
    const cases = [['op-a', 'op-b'], ['\uff21', '😀'], ['B', 'a']];
    for (const [a, b] of cases) {
      const forward = await conflictCopyId('n', a, b);
      assert.equal(forward, await conflictCopyId('n', b, a));
      assert.equal(forward, expectedId('n', a, b));
    }
    assert.equal(await conflictCopyId('n', '\uff21', '😀'), expectedId('n', '😀', '\uff21'));
  });

  test('missing operation ids count as "unknown"', async () => {
    const known = await conflictCopyId('n', 'unknown', 'op');
    for (const missing of [undefined, null, '']) {
      assert.equal(await conflictCopyId('n', missing, 'op'), known);
      assert.equal(await conflictCopyId('n', 'op', missing), known);
    }
  });

  test('differs with the note and with each operation', async () => {
    const ids = new Set([
      await conflictCopyId('n', 'a', 'b'),
      await conflictCopyId('m', 'a', 'b'),
      await conflictCopyId('n', 'a', 'c'),
      await conflictCopyId('n', 'c', 'b'),
      await conflictCopyId('n', 'a', 'unknown'),
    ]);
    assert.equal(ids.size, 5);
  });
});

describe('two devices and one note', () => {
  const base = 'Shopping\nmilk\nbread\neggs\n\nTodo\ncall mum\nfix bike\n';

  test('edits of distant parts, made offline, end as both edits on both devices', () => {
    const onA = base.replace('milk', 'oat milk');
    const onB = base.replace('fix bike', 'fix bike ![bike](attachment:' + ID1 + ')');
    const atA = mergeText(base, onA, onB);
    const atB = mergeText(base, onB, onA);
    assert.equal(atA.reason, 'non-overlapping-edits');
    assert.equal(atA.text, base.replace('milk', 'oat milk').replace('fix bike', `fix bike ${ref('bike', ID1)}`));
    assert.equal(atB.text, atA.text);
  });

  test('overlapping edits keep the local text and name one copy, the same on every attempt', async () => {
    const local = base.replace('bread', 'rye bread');
    const remote = base.replace('bread', 'white bread');
    const result = mergeText(base, local, remote);
    assert.deepEqual(result, { clean: false, reason: 'overlapping-edits' });

    // The first resolution, a retry, and the other device (operations the
    // other way round) all name the same copy with the same body.
    const attempts = [
      ['note-7', 'op-local', 'op-remote'],
      ['note-7', 'op-local', 'op-remote'],
      ['note-7', 'op-remote', 'op-local'],
    ];
    const copies = [];
    for (const [noteId, a, b] of attempts) {
      copies.push({ id: await conflictCopyId(noteId, a, b), body: conflictCopyBody(remote) });
    }
    assert.match(copies[0].id, /^conflict\.[A-Za-z0-9_-]{24}$/);
    assert.equal(copies[0].body, `Shopping ${MARKER}\nmilk\nwhite bread\neggs\n\nTodo\ncall mum\nfix bike\n`);
    assert.equal(new Set(copies.map((copy) => JSON.stringify(copy))).size, 1);
  });

  test('an unsent edit names its copy through the snapshot marker, stably', async () => {
    const snapshot = JSON.stringify({ id: 'note-7', body: 'x', createdAt: 1, updatedAt: 2, deletedAt: null });
    const localOpId = await conflictCopyId('note-7', snapshot, SNAPSHOT_MARKER);
    assert.equal(localOpId, expectedSnapshotId(snapshot));
    assert.equal(await conflictCopyId('note-7', localOpId, 'op-remote'),
      await conflictCopyId('note-7', 'op-remote', localOpId));
  });

  function expectedSnapshotId(snapshot) {
    const [low, high] = snapshot <= SNAPSHOT_MARKER ? [snapshot, SNAPSHOT_MARKER] : [SNAPSHOT_MARKER, snapshot];
    const digest = createHash('sha256').update(`${CONFLICT_COPY_LABEL}note-7:${low}:${high}`, 'utf8').digest();
    return `conflict.${digest.subarray(0, 18).toString('base64url')}`;
  }
});

// A client store in memory with the compare-and-swap commit of the real ones:
// a commit writes only while the stored note and operation are the expected ones.
class MemoryStore {
  constructor() {
    this.notes = new Map();
    this.outbox = new Map();
    this.writes = 0;
  }

  async getNote(id) {
    const text = this.notes.get(id);
    return text === undefined ? null : JSON.parse(text);
  }

  async getOutboxOperation(id) {
    const text = this.outbox.get(id);
    return text === undefined ? null : JSON.parse(text);
  }

  async commitNoteSync({ note, expectedNote, expectedOperation, nextOperation }) {
    const expected = expectedNote ? JSON.stringify(noteSnapshot(expectedNote)) : null;
    if ((this.notes.get(note.id) ?? null) !== expected) return false;
    if ((this.outbox.get(note.id) ?? null) !== operationText(expectedOperation)) return false;
    this.notes.set(note.id, JSON.stringify(noteSnapshot(note)));
    if (nextOperation) this.outbox.set(note.id, operationText(nextOperation));
    else this.outbox.delete(note.id);
    this.writes += 1;
    return true;
  }

  put(note, operation = null) {
    this.notes.set(note.id, JSON.stringify(noteSnapshot(note)));
    if (operation) this.outbox.set(note.id, operationText(operation));
  }

  copies() {
    return [...this.notes.keys()].filter((id) => id.startsWith('conflict.'));
  }
}

const DEVICE = 'device-here';
const NOTE_ID = 'a3bb189e-8bf9-3888-9912-ace4e6543002';

function localNote(fields = {}) {
  return {
    id: NOTE_ID, body: 'base', createdAt: 10, updatedAt: 20, deletedAt: null,
    pinned: false, serverRevision: 3, syncedBody: 'base', ...fields,
  };
}

function remoteNote(fields = {}) {
  const note = {
    id: NOTE_ID, body: 'base', createdAt: 10, updatedAt: 50, deletedAt: null,
    pinned: false, serverRevision: 4, syncedBody: null, sourceDeviceId: 'device-there', sourceOpId: 'op-remote',
    ...fields,
  };
  note.syncedBody = note.body;
  return note;
}

// Reconcile as the sync pass does: read, reconcile, commit the result.
async function reconcile(store, local, pending, remote, localOpId = pending?.opId ?? 'op-local') {
  store.put(local, pending);
  const result = await reconcileVersions(store, DEVICE, local, pending, remote, localOpId, remote.sourceOpId);
  assert.equal(await commitNoteState(store, result.note, local, pending, result.nextOperation), true);
  return result;
}

describe('reconcileVersions', () => {
  test('overlapping edits: local text on the remote revision, one conflict copy, both pending', async () => {
    const store = new MemoryStore();
    const local = localNote({ body: 'Plan\nbuy red apples', syncedBody: 'Plan\nbuy apples' });
    const pending = makeOutboxOperation(local, null);
    const remote = remoteNote({ body: 'Plan\nbuy green apples' });
    const before = Date.now();
    const result = await reconcile(store, local, pending, remote);

    assert.equal(result.outcome, 'conflict');
    const note = await store.getNote(NOTE_ID);
    assert.equal(note.body, 'Plan\nbuy red apples');
    assert.equal(note.serverRevision, 4);
    assert.equal(note.syncedBody, 'Plan\nbuy green apples');
    const operation = await store.getOutboxOperation(NOTE_ID);
    assert.equal(operation.baseRevision, 4);
    assert.equal(operation.body, 'Plan\nbuy red apples');

    const [copyId] = store.copies();
    assert.equal(store.copies().length, 1);
    assert.equal(copyId, await conflictCopyId(NOTE_ID, pending.opId, 'op-remote'));
    const copy = await store.getNote(copyId);
    assert.equal(copy.body, `Plan ${MARKER}\nbuy green apples`);
    assert.ok(copy.createdAt >= before && copy.updatedAt === copy.createdAt);
    assert.deepEqual(
      [copy.deletedAt, copy.pinned, copy.serverRevision, copy.syncedBody],
      [null, false, 0, null],
    );
    const copyOperation = await store.getOutboxOperation(copyId);
    assert.deepEqual([copyOperation.baseRevision, copyOperation.baseBody, copyOperation.body],
      [0, null, copy.body]);
  });

  test('resolving the same conflict again finds the copy and makes no second one', async () => {
    const store = new MemoryStore();
    const local = localNote({ body: 'x1' });
    const pending = makeOutboxOperation(local, null);
    const remote = remoteNote({ body: 'x2' });
    await reconcile(store, local, pending, remote);
    const [copyId] = store.copies();
    const copyBefore = store.notes.get(copyId);
    const copyOperationBefore = store.outbox.get(copyId);

    // A retried attempt (same local state) and the other order of ids.
    await reconcileVersions(store, DEVICE, local, pending, remote, pending.opId, 'op-remote');
    await createConflictCopy(store, local, remote, 'op-remote', pending.opId);
    assert.deepEqual(store.copies(), [copyId]);
    assert.equal(store.notes.get(copyId), copyBefore);
    assert.equal(store.outbox.get(copyId), copyOperationBefore);
  });

  const outcomes = [
    // [label, local fields, remote fields, outcome, expected body, conflict copy made]
    ['never synced here, different text from another device',
      { body: 'mine', syncedBody: null, serverRevision: 0 }, { body: 'theirs' }, 'conflict', 'mine', true],
    ['never synced here, same text on both sides',
      { body: 'same', syncedBody: null, serverRevision: 0 }, { body: 'same' }, 'merged', 'same', false],
    ['non-overlapping edits',
      { body: 'Xbase' }, { body: 'baseY' }, 'merged', 'XbaseY', false],
    ['too large to merge, even with edits far apart',
      { body: `X${'b'.repeat(69999)}`, syncedBody: 'b'.repeat(70000) }, { body: `${'b'.repeat(69999)}Y` },
      'conflict', `X${'b'.repeat(69999)}`, true],
  ];
  for (const [label, localFields, remoteFields, outcome, body, copied] of outcomes) {
    test(label, async () => {
      const store = new MemoryStore();
      const local = localNote(localFields);
      const result = await reconcile(store, local, makeOutboxOperation(local, null), remoteNote(remoteFields));
      assert.equal(result.outcome, outcome);
      assert.equal((await store.getNote(NOTE_ID)).body, body);
      assert.equal(store.copies().length, copied ? 1 : 0);
    });
  }

  test('a clean merge keeps the local pin and creation time and goes out as an edit of the remote revision', async () => {
    const store = new MemoryStore();
    const local = localNote({ body: 'Xbase', pinned: true });
    const before = Date.now();
    const result = await reconcile(store, local, makeOutboxOperation(local, null), remoteNote({ body: 'baseY', pinned: false, createdAt: 11 }));
    assert.equal(result.outcome, 'merged');
    assert.deepEqual(
      [result.note.body, result.note.pinned, result.note.createdAt, result.note.serverRevision, result.note.syncedBody],
      ['XbaseY', true, 10, 4, 'baseY'],
    );
    assert.ok(result.note.updatedAt >= before);
    assert.deepEqual([result.nextOperation.baseRevision, result.nextOperation.baseBody], [4, 'baseY']);
  });

  test('only the local side changed the text: rebased, its time kept', async () => {
    const store = new MemoryStore();
    const local = localNote({ body: 'edited', updatedAt: 30 });
    const result = await reconcile(store, local, makeOutboxOperation(local, null), remoteNote({ body: 'base', pinned: true }));
    assert.equal(result.outcome, 'rebased');
    assert.deepEqual([result.note.body, result.note.updatedAt, result.note.pinned, result.note.serverRevision],
      ['edited', 30, false, 4]);
    assert.equal(result.nextOperation.baseRevision, 4);
  });

  test('only the pin changed locally while the body changed remotely: the remote note is taken', async () => {
    const store = new MemoryStore();
    const local = localNote({ pinned: true, updatedAt: 40 });
    const remote = remoteNote({ body: 'base and more' });
    const result = await reconcile(store, local, makeOutboxOperation(local, null), remote);
    assert.equal(result.outcome, 'merged');
    assert.equal(result.note, remote);
    assert.equal(result.nextOperation, null);
    assert.equal((await store.getNote(NOTE_ID)).pinned, false);
    assert.equal(await store.getOutboxOperation(NOTE_ID), null);
  });

  test('a revision made by this device keeps the local text on it', async () => {
    const store = new MemoryStore();
    const local = localNote({ body: 'typed since' });
    const result = await reconcile(store, local, makeOutboxOperation(local, null),
      remoteNote({ body: 'sent earlier', sourceDeviceId: DEVICE }));
    assert.equal(result.outcome, 'rebased');
    assert.deepEqual([result.note.body, result.note.serverRevision, result.note.syncedBody],
      ['typed since', 4, 'sent earlier']);
    assert.equal(store.copies().length, 0);
  });

  test('the base is the pending operation\'s base body before the synced body', async () => {
    // The synced body alone would make both sides' edits overlap.
    const store = new MemoryStore();
    const local = localNote({ body: 'abXcd', syncedBody: 'zz' });
    const pending = { ...makeOutboxOperation(local, null), baseBody: 'abcd' };
    const result = await reconcile(store, local, pending, remoteNote({ body: 'abcdY' }));
    assert.equal(result.outcome, 'merged');
    assert.equal(result.note.body, 'abXcdY');
  });
});

describe('reconcileDeletion', () => {
  test('neither side deleted: none', () => {
    assert.equal(reconcileDeletion(localNote(), null, remoteNote({ deletedAt: 0 })), null);
  });

  test('local deletion at 200 against a remote edit: deleted, unpinned, merged body, pending', () => {
    const local = localNote({ body: 'baseL', deletedAt: 200, updatedAt: 200, pinned: true });
    const result = reconcileDeletion(local, null, remoteNote({ body: 'Rbase', updatedAt: 120 }));
    assert.equal(result.outcome, 'rebased');
    assert.deepEqual(
      [result.note.body, result.note.deletedAt, result.note.pinned, result.note.updatedAt, result.note.serverRevision],
      ['RbaseL', 200, false, 200, 4],
    );
    assert.equal(result.nextOperation.deletedAt, 200);
    assert.equal(result.nextOperation.baseRevision, 4);
  });

  test('both deleted, at 150 and 200: the later time wins, whichever side it is on', () => {
    for (const [localAt, remoteAt] of [[150, 200], [200, 150]]) {
      const result = reconcileDeletion(localNote({ deletedAt: localAt, body: 'base!' }), null,
        remoteNote({ deletedAt: remoteAt, updatedAt: 160 }));
      assert.equal(result.note.deletedAt, 200);
      assert.equal(result.note.updatedAt, 200);
    }
  });

  // Texts that do not merge: the note keeps the local body, and the remote
  // text lives on in a conflict copy, in the trash when the remote version
  // was, so that restoring from the trash gives back every line.
  const unmerged = [
    // [label, local fields, remote fields, note deleted at, copy deleted at]
    ['local deletion against a remote edit', { body: 'b-local', deletedAt: 90 }, { body: 'b-remote' }, 90, null],
    ['remote deletion of a remote edit against a local edit',
      { body: 'b-local' }, { body: 'b-remote', deletedAt: 120 }, 120, 120],
    ['both deleted after editing', { body: 'b-local', deletedAt: 130 }, { body: 'b-remote', deletedAt: 110 }, 130, 110],
    ['local deletion, never synced here', { body: 'mine', syncedBody: null, deletedAt: 90 }, { body: 'theirs' }, 90, null],
  ];
  for (const [label, localFields, remoteFields, deletedAt, copyDeletedAt] of unmerged) {
    test(`conflicting texts, ${label}: local body kept, remote text in a conflict copy`, async () => {
      const local = localNote(localFields);
      const remote = remoteNote(remoteFields);
      const pending = makeOutboxOperation(local, null);
      const store = new MemoryStore();
      const result = await reconcile(store, local, pending, remote);
      assert.equal(result.outcome, 'conflict');
      assert.equal(result.remoteCopy, undefined, 'the copy is made, not handed on');
      const note = await store.getNote(NOTE_ID);
      assert.deepEqual([note.body, note.deletedAt, note.pinned, note.serverRevision], [local.body, deletedAt, false, 4]);
      assert.deepEqual(store.copies(), [await conflictCopyId(NOTE_ID, pending.opId, 'op-remote')]);
      const copy = await store.getNote(store.copies()[0]);
      assert.deepEqual([copy.body, copy.deletedAt, copy.pinned, copy.serverRevision, copy.syncedBody],
        [`${remote.body} ${MARKER}`, copyDeletedAt, false, 0, null]);
      const copyOperation = await store.getOutboxOperation(copy.id);
      assert.deepEqual([copyOperation.baseRevision, copyOperation.deletedAt], [0, copyDeletedAt]);
    });
  }

  test('texts that merge after a deletion make no copy', async () => {
    const local = localNote({ body: 'Xbase', deletedAt: 90 });
    const store = new MemoryStore();
    const result = await reconcile(store, local, makeOutboxOperation(local, null), remoteNote({ body: 'baseY' }));
    assert.equal(result.outcome, 'rebased');
    assert.equal((await store.getNote(NOTE_ID)).body, 'XbaseY');
    assert.equal(store.copies().length, 0);
  });

  test('a remote deletion that already says it all is taken without a new operation', () => {
    const remote = remoteNote({ deletedAt: 300, updatedAt: 300 });
    const result = reconcileDeletion(localNote(), null, remote);
    assert.deepEqual(result, { note: { ...remote, pinned: false }, nextOperation: null, outcome: 'rebased' });
    // A remote pin on a deleted note is not kept: that needs an operation.
    const pinned = reconcileDeletion(localNote(), null, remoteNote({ deletedAt: 300, pinned: true }));
    assert.equal(pinned.note.pinned, false);
    assert.notEqual(pinned.nextOperation, null);
  });
});
