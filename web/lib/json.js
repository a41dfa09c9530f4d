// JSON.stringify's own text, put together member by member. The web view's
// engine writes a record holding two texts of a megabyte ten times slower
// than the two texts one by one (its fast writer gives up on long output and
// the general one is slow), and note records, pending operations and bridge
// requests carry whole note texts. Each text is written by JSON.stringify
// itself, so escapes and numbers come out as it writes them.

const BOXED = new Set(['[object Number]', '[object String]', '[object Boolean]', '[object BigInt]']);

function member(holder, key, ancestors) {
  let value = holder[key];
  if (value !== null && (typeof value === 'object' || typeof value === 'bigint') && typeof value.toJSON === 'function') {
    value = value.toJSON(key);
  }
  if (value === null || typeof value !== 'object' || BOXED.has(Object.prototype.toString.call(value))) {
    return JSON.stringify(value);
  }
  // A cycle: the engine's stringify throws its own error for it.
  if (ancestors.includes(value)) return JSON.stringify(value);
  ancestors.push(value);
  let text;
  if (Array.isArray(value)) {
    const items = [];
    for (let index = 0; index < value.length; index += 1) items.push(member(value, String(index), ancestors) ?? 'null');
    text = `[${items.join(',')}]`;
  } else {
    const members = [];
    for (const name of Object.keys(value)) {
      const item = member(value, name, ancestors);
      if (item !== undefined) members.push(`${JSON.stringify(name)}:${item}`);
    }
    text = `{${members.join(',')}}`;
  }
  ancestors.pop();
  return text;
}

/** The same text as `JSON.stringify(value)` (no replacer, no indent). */
export function compactJson(value) {
  return member({ '': value }, '', []);
}
