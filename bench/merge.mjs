// Three-way merge of one long note edited on two devices: three texts of
// about 66,000 code points each, just under the merge's limit of 200,000
// together.
// - Edits far apart: our median time beside node-diff3 on the same three texts
//   (which it splits at white space) and the ratio.
// - Edits scattered over the whole note: 30 and 200 small ones on each side,
//   and 200 of 10 code points each on each side: our
//   median time (and that of the case's first run) beside the 100 ms goal,
//   and beside the merge as it was before (each side diffed with the `diff`
//   package's diffArrays, given up after 1 s), timed in the same run. Where
//   the earlier merge finishes, both must answer the same.
import { readFileSync } from 'node:fs';
import { diff3Merge } from 'node-diff3';
import { mergeText, MERGE_LIMIT } from '../web/notes/sync/merge.js';

const RUNS = Number(process.argv[2] || 7);
const BEFORE_RUNS = 3;
const GOAL_MS = 100;

// Deterministic text: English-like words from syllables, Chinese lines, image
// references, so both the code point merge and a word merge see real variety.
function noteText(targetLength) {
  let state = 12345;
  const next = () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state / 4294967296;
  };
  const pick = (list) => list[Math.floor(next() * list.length)];
  const syllables = ['ka', 'lo', 'mi', 'ten', 'sor', 'ra', 'vin', 'de', 'qu', 'el', 'ton', 'shi', 'pa', 'ner', 'u', 'ix'];
  const hanzi = '的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处府达感';
  const words = Array.from({ length: 3000 }, () => {
    let word = '';
    const count = 1 + Math.floor(next() * 3);
    for (let i = 0; i < count; i++) word += pick(syllables);
    return word;
  });
  const lines = [];
  let length = 0;
  let image = 0;
  while (length < targetLength) {
    let line;
    const kind = next();
    if (kind < 0.45) {
      line = Array.from({ length: 6 + Math.floor(next() * 12) }, () => pick(words)).join(' ');
    } else if (kind < 0.97) {
      line = Array.from({ length: 12 + Math.floor(next() * 30) }, () => pick(hanzi)).join('');
    } else {
      image += 1;
      line = `![照片 ${image}](attachment:${image.toString(16).padStart(8, '0')}-1f2e-4d3c-8b4a-${'0'.repeat(12)})`;
    }
    lines.push(line);
    length += line.length + 1;
  }
  return lines.join('\n').slice(0, targetLength);
}

const base = noteText(66000);
const at = (fraction) => Math.floor(base.length * fraction);
// Local edits near the start, remote edits near the end, many code points apart.
const local = `${base.slice(0, at(0.02))}本地插入的一句话 local insert${base.slice(at(0.02), at(0.1))}${base.slice(at(0.1) + 40)}`;
const remote = `${base.slice(0, at(0.8))}远端改写 remote rewrite${base.slice(at(0.8) + 25, at(0.95))}\n新的一行\n${base.slice(at(0.95))}`;
const total = [...base].length + [...local].length + [...remote].length;
if (total > MERGE_LIMIT) throw new Error(`inputs are ${total} code points, above the limit`);

const result = mergeText(base, local, remote);
if (!result.clean || !result.text.includes('local insert') || !result.text.includes('remote rewrite')) {
  throw new Error(`the distant edits did not merge: ${result.reason}`);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const time = (run, runs) => {
  run();
  const samples = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    run();
    samples.push(performance.now() - start);
  }
  return median(samples);
};

const ours = time(() => mergeText(base, local, remote), RUNS);
const reference = time(() => diff3Merge(local, base, remote), 1);
console.log(`merge: ${ours.toFixed(1)} ms, node-diff3 ${reference.toFixed(1)} ms, ratio ${(ours / reference).toPrecision(2)}`
  + ` (${total} code points; node-diff3 merges whitespace-separated words)`);

// The merge as it was: merge.js with its search swapped for the earlier
// diffArrays-based one, loaded from data: URLs so nothing is written.
const beforeStretches = `import { diffArrays } from ${JSON.stringify(import.meta.resolve('diff'))};
export const workBudget = (units) => ({ left: units });
// It gave up one second after the merge's first diff began, whatever work
// the merge may now do.
export function changedStretches(baseKeys, sideKeys, budget) {
  budget.deadline ??= Date.now() + 1000;
  const deadline = budget.deadline;
  const shorter = Math.min(baseKeys.length, sideKeys.length);
  let prefix = 0;
  while (prefix < shorter && baseKeys[prefix] === sideKeys[prefix]) prefix++;
  let suffix = 0;
  while (suffix < shorter - prefix
    && baseKeys[baseKeys.length - 1 - suffix] === sideKeys[sideKeys.length - 1 - suffix]) suffix++;
  const baseMiddle = baseKeys.slice(prefix, baseKeys.length - suffix);
  const sideMiddle = sideKeys.slice(prefix, sideKeys.length - suffix);
  if (baseMiddle.length === 0 && sideMiddle.length === 0) return [];
  if (baseMiddle.length === 0 || sideMiddle.length === 0) {
    return [{ oStart: prefix, oEnd: prefix + baseMiddle.length, sStart: prefix, sEnd: prefix + sideMiddle.length }];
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
    if (!components[i].added && !components[i].removed) {
      basePosition += components[i].count;
      sidePosition += components[i].count;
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
}`;
const dataUrl = (source) => `data:text/javascript,${encodeURIComponent(source)}`;
const mergeUrl = new URL('../web/notes/sync/merge.js', import.meta.url);
const mergeSource = readFileSync(mergeUrl, 'utf8')
  .replace("'../images/attachment-refs.js'", JSON.stringify(new URL('../images/attachment-refs.js', mergeUrl).href))
  .replace("'./token-diff.js'", JSON.stringify(dataUrl(beforeStretches)));
if (!mergeSource.includes('data:text/javascript')) throw new Error('merge.js no longer imports token-diff.js');
const { mergeText: mergeTextBefore } = await import(dataUrl(mergeSource));

// `perSide` small edits on each side, spread evenly and taking turns, each
// within one line and outside image references: with no `span`, up to 8
// code points replaced by a short text; with a `span`, that many code points
// replaced by as many others. Answers local, remote and the text with all
// edits made, which the merge must give.
function scatteredEdits(perSide, seed, span) {
  let state = seed;
  const next = () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state / 4294967296;
  };
  const inserts = ['', 'x', ' kasor', '改写', '新的一句', '😀 ', '\n', 'remote', 'local'];
  const letters = [...'abcdefghijklmnopqrstuvwxyz 改写新的一句话😀'];
  const slots = 2 * perSide;
  const edits = [];
  for (let slot = 0; slot < slots; slot++) {
    let start = Math.floor((slot + next() * 0.5) * base.length / slots);
    const lineStart = base.lastIndexOf('\n', start - 1) + 1;
    let lineEnd = base.indexOf('\n', start);
    if (lineEnd < 0) lineEnd = base.length;
    if (base.startsWith('![', lineStart)) start = lineEnd;
    let end;
    let text;
    if (span) {
      // Whole code points: never half of a surrogate pair.
      end = start;
      for (let i = 0; i < span && end < lineEnd; i++) end += base.codePointAt(end) > 0xffff ? 2 : 1;
      text = Array.from({ length: span }, () => letters[Math.floor(next() * letters.length)]).join('');
    } else {
      end = Math.min(lineEnd, start + Math.floor(next() * 8));
      text = inserts[Math.floor(next() * inserts.length)];
      if (text === '' && end === start) text = 'y';
    }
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

const scatteredCases = [
  // [edits per side, code points per edit (none: small edits of varied size)]
  [30],
  [200],
  [200, 10],
];
for (const [perSide, span] of scatteredCases) {
  const label = span ? `${perSide} per side of ${span} code points` : `${perSide} per side`;
  const [scatteredLocal, scatteredRemote, merged] = scatteredEdits(perSide, perSide + (span ?? 0), span);
  const count = [...base].length + [...scatteredLocal].length + [...scatteredRemote].length;
  if (count > MERGE_LIMIT) throw new Error(`inputs are ${count} code points, above the limit`);
  const run = () => mergeText(base, scatteredLocal, scatteredRemote);
  const firstStart = performance.now();
  const result = run();
  const first = performance.now() - firstStart;
  if (result.text !== merged) throw new Error(`scattered edits, ${label}, did not merge: ${result.reason}`);
  const before = mergeTextBefore(base, scatteredLocal, scatteredRemote);
  // Wherever the earlier merge finishes, the answer must be the same.
  if (before.reason !== 'too-large' && (before.reason !== result.reason || before.text !== result.text)) {
    throw new Error(`scattered edits, ${label}: the earlier merge answered differently`);
  }
  const ms = time(run, RUNS);
  const beforeMs = time(() => mergeTextBefore(base, scatteredLocal, scatteredRemote), BEFORE_RUNS);
  console.log(`scattered edits, ${label}: ${ms.toFixed(1)} ms (first run ${first.toFixed(1)} ms),`
    + ` goal ${GOAL_MS} ms, ratio ${(ms / GOAL_MS).toPrecision(2)};`
    + ` before ${beforeMs.toFixed(1)} ms (${before.reason}), ratio ${(ms / beforeMs).toPrecision(2)}`
    + ` (${count} code points)`);
}

// A runaway input: three unrelated texts of two-letter noise, where the
// search does far more work than any real pair of edits needs. The merge
// gives up after a fixed amount of work (the same answer on any machine);
// its time for that beside the one second after which it gave up before.
{
  let state = 99;
  const next = () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state / 4294967296;
  };
  const noise = () => Array.from({ length: 20000 }, () => (next() < 0.5 ? 'a' : 'b')).join('');
  const [noiseBase, noiseLocal, noiseRemote] = [noise(), noise(), noise()];
  const run = () => mergeText(noiseBase, noiseLocal, noiseRemote);
  const result = run();
  if (result.reason !== 'too-large') throw new Error(`the runaway input answered ${result.reason}`);
  const ms = time(run, 3);
  console.log(`runaway input (3 × 20,000 code points of noise): gives up after ${ms.toFixed(1)} ms,`
    + ` the earlier limit 1000 ms, ratio ${(ms / 1000).toPrecision(2)}`);
}
