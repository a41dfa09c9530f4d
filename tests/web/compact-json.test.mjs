import { test } from 'node:test';
import assert from 'node:assert/strict';

import { compactJson } from '../../web/lib/json.js';

test('compactJson writes what JSON.stringify writes', () => {
  const withToJson = { toJSON: (key) => `seen as ${key}` };
  const getter = Object.defineProperty({ a: 1 }, 'b', { enumerable: true, get: () => [2, undefined] });
  const hidden = Object.defineProperty({ shown: 1 }, 'hidden', { enumerable: false, value: 2 });
  const sparse = [1, , 3]; // eslint-disable-line no-sparse-arrays
  const values = [
    undefined, null, true, 0, -0, 1.5e300, Number.NaN, Infinity, '', 'plain',
    'quotes " and \\ backslash / slash', 'controls \n\r\t\b\f\u0000\u001f\u007f', 'lone \uD800 and \uDC00 surrogates, pair 😀',
    '笔记 text', () => 1, Symbol('s'),
    { opId: 'x', body: 'a\nb', deletedAt: null, pinned: false, gone: undefined, fn() {}, [Symbol('k')]: 1 },
    { 2: 'two', 1: 'one', b: 'b', a: 'a' },
    [undefined, () => 1, Symbol('s'), null, [], {}],
    sparse,
    { nested: { deeper: [{ date: new Date(Date.UTC(2024, 0, 2)) }] } },
    { withToJson, list: [withToJson] },
    withToJson,
    getter,
    hidden,
    [new Number(3), new String('boxed'), new Boolean(false)],
    new Map([[1, 2]]),
    Object.create(null, { x: { value: 'no prototype', enumerable: true } }),
    { '': 'empty key', 'key "quoted"': 1, '\n': 2 },
  ];
  for (const value of values) assert.equal(compactJson(value), JSON.stringify(value), String(JSON.stringify(value)));
});

test('compactJson fails where JSON.stringify fails', () => {
  const cycle = { a: [] };
  cycle.a.push(cycle);
  assert.throws(() => compactJson(cycle), TypeError);
  assert.throws(() => compactJson({ big: 1n }), TypeError);
  const shared = { s: 1 };
  assert.equal(compactJson({ x: shared, y: [shared] }), JSON.stringify({ x: shared, y: [shared] }));
});

test('compactJson writes a record with two long texts as JSON.stringify does', () => {
  const line = 'line with "quotes", a tab\t and 笔记\n';
  const body = line.repeat(30000);
  const record = { opId: 'op', baseBody: body, body: `${body}x`, updatedAt: 1, pinned: false };
  assert.equal(compactJson(record), JSON.stringify(record));
});
