import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

import {
  EMPTY_READING_TEXT, FLOW_DISCLAIMER, renderReading, shouldOpenInPreview,
} from '../../../web/notes/views/reading-view.js';

const { document } = new JSDOM('<!DOCTYPE html><body></body>').window;

// An element as [tag with classes, text or children…]; leaves carry their text.
function tree(element) {
  const name = element.tagName.toLowerCase() + [...element.classList].map((c) => `.${c}`).join('');
  if (element.children.length === 0) return [name, element.textContent];
  return [name, ...[...element.children].map(tree)];
}

function render(text) {
  const article = renderReading(text, document);
  assert.equal(article.tagName, 'ARTICLE');
  assert.equal(article.className, 'reading-article');
  return tree(article).slice(1);
}

const FLOW = (json) => `\`\`\`orvane-flow\n${json}\n\`\`\``;

describe('shouldOpenInPreview', () => {
  test('heading lines of one to three marks and bare flow fences open in preview', () => {
    const cases = [
      ['# Title', true],
      ['intro\n## Plan', true],
      ['### three', true],
      ['#### four', false],
      ['#no blank', false],
      ['# ', false],
      ['#  ', true],
      [' # indented', false],
      ['## Windows line\r\nnext', true],
      ['## \r\nnext', false],
      ['```js\n# inside code still counts\n```', true],
      ['```orvane-flow', true],
      ['text\n```orvane-flow  \t\n{}', true],
      ['```orvane-flow json', false],
      [' ```orvane-flow', false],
      ['plain text\n- item', false],
      ['', false],
      [undefined, false],
    ];
    for (const [body, expected] of cases) assert.equal(shouldOpenInPreview(body), expected, JSON.stringify(body));
  });
});

describe('renderReading', () => {
  test('blocks of the light Markdown subset', () => {
    const cases = [
      ['heading, checklist items, blank, quote',
        '# Title\n- [x] done\n- [ ] open\n\n> quoted',
        [['h2', 'Title'], ['ul', ['li', '☑ done'], ['li', '☐ open']], ['blockquote', 'quoted']]],
      ['heading levels one to three; four stays text',
        '# a\n## b\n### c\n#### d',
        [['h2', 'a'], ['h3', 'b'], ['h4', 'c'], ['p', '#### d']]],
      ['a paragraph ends at a list; a plain line after an item ends the list',
        'para\n- one\nafter\n- two',
        [['p', 'para'], ['ul', ['li', 'one']], ['p', 'after'], ['ul', ['li', 'two']]]],
      ['paragraph lines join with line feeds; a blank line splits paragraphs',
        'one\ntwo\n\nthree',
        [['p', 'one\ntwo'], ['p', 'three']]],
      ['numbered items join the unordered list and lose their numbers; capital X is checked',
        '1. first\n* second\n12. [X] third',
        [['ul', ['li', 'first'], ['li', 'second'], ['li', '☑ third']]]],
      ['each quote line is its own block; a nested mark stays in the text',
        '> a\n> > b',
        [['blockquote', 'a'], ['blockquote', '> b']]],
      ['a fence with an info string: the fence line is not shown',
        '```js\nlet a = 1;\n\n# not a heading\n```\nafter',
        [['pre', 'let a = 1;\n\n# not a heading'], ['p', 'after']]],
      ['an unterminated fence swallows the rest',
        'intro\n```\ncode\n# x\n- y',
        [['p', 'intro'], ['pre', 'code\n# x\n- y']]],
      ['tildes, plus bullets, indented marks, setext and rules stay literal',
        '~~~\n+ plus\n # indented\nTitle\n---\n  - nested',
        [['p', '~~~\n+ plus\n # indented\nTitle\n---\n  - nested']]],
      ['a blank-only note', '  \n\t\n', [['p', EMPTY_READING_TEXT]]],
      ['an empty note', '', [['p', EMPTY_READING_TEXT]]],
    ];
    for (const [name, text, expected] of cases) assert.deepEqual(render(text), expected, name);
  });

  test('the flow figure and its fallbacks', () => {
    const nodes = (count, text = 'step') => Array.from({ length: count }, (_, i) => `${text} ${i + 1}`);
    const figure = (title, steps) => [['figure.reading-flow',
      ['figcaption', title], ['span.flow-disclaimer', FLOW_DISCLAIMER], ['ol.flow-nodes', ...steps.map((s) => ['li', s])]]];
    const cases = [
      ['title and three nodes', { title: '流程', nodes: nodes(3) }, figure('流程', nodes(3))],
      ['empty title, two nodes, extra keys ignored', { title: '', nodes: ['a', 'b'], color: 'red' }, figure('', ['a', 'b'])],
      ['six nodes of 80 units and a title of 120', { title: 't'.repeat(120), nodes: nodes(6, 'x'.repeat(76)) },
        figure('t'.repeat(120), nodes(6, 'x'.repeat(76)))],
      ['one node', { title: 't', nodes: ['a'] }, null],
      ['seven nodes', { title: 't', nodes: nodes(7) }, null],
      ['an empty node', { title: 't', nodes: ['a', ''] }, null],
      ['a node of 81 units', { title: 't', nodes: ['a', 'n'.repeat(81)] }, null],
      ['a title of 121 units', { title: 't'.repeat(121), nodes: ['a', 'b'] }, null],
      ['no title', { nodes: ['a', 'b'] }, null],
      ['a node that is no text', { title: 't', nodes: ['a', 2] }, null],
    ];
    for (const [name, value, expected] of cases) {
      const json = JSON.stringify(value);
      assert.deepEqual(render(FLOW(json)), expected ?? [['pre', json]], name);
    }
    assert.deepEqual(render('```orvane-flow\n{ not json\n```'), [['pre', '{ not json']]);
    // The flow block wants a bare closing fence; one with an info string does not close it.
    assert.deepEqual(render('```orvane-flow\n{"title":"t","nodes":["a","b"]}\n```js\nmore'),
      [['pre', '{"title":"t","nodes":["a","b"]}\n```js\nmore']]);
    assert.deepEqual(render(`before\n${FLOW('{"title":"t","nodes":["a","b"]}')}\nafter`),
      [['p', 'before'], ...figure('t', ['a', 'b']), ['p', 'after']]);
  });

  test('note text never becomes markup', () => {
    const hostile = [
      '<img src=x onerror="globalThis.hacked=1">',
      '[link](javascript:alert(1)) <a href="javascript:alert(1)">a</a>',
      '# <script>globalThis.hacked=1</script>',
      '- <b>bold</b>',
      '> <iframe src="https://example.com"></iframe>',
    ].join('\n');
    const article = renderReading(hostile, document);
    assert.equal(article.querySelectorAll('img, a, script, iframe, b').length, 0);
    assert.deepEqual(tree(article).slice(1), [
      ['p', '<img src=x onerror="globalThis.hacked=1">\n[link](javascript:alert(1)) <a href="javascript:alert(1)">a</a>'],
      ['h2', '<script>globalThis.hacked=1</script>'],
      ['ul', ['li', '<b>bold</b>']],
      ['blockquote', '<iframe src="https://example.com"></iframe>'],
    ]);
    const flow = renderReading(FLOW('{"title":"<img src=x onerror=1>","nodes":["<script>1</script>","b"]}'), document);
    assert.equal(flow.querySelectorAll('img, script').length, 0);
    assert.equal(flow.querySelector('figcaption').textContent, '<img src=x onerror=1>');
    assert.equal(globalThis.hacked, undefined);
  });
});
