// The reading view: the detector that decides whether a note opens in
// preview, and a line-based renderer of a light Markdown subset. Every text
// goes into the page as text content; nothing from a note is ever parsed as
// markup, so a note cannot bring elements, links or scripts into the page.

import { EMPTY_READING_TEXT, FLOW_DISCLAIMER } from '../texts.js';

export { EMPTY_READING_TEXT, FLOW_DISCLAIMER };

export const FLOW_FENCE = '```orvane-flow';

const FLOW_LIMITS = Object.freeze({
  title: 120, minNodes: 2, maxNodes: 6, node: 80,
});

/** True for a note with a heading line of one to three "#" or a flow block. */
export function shouldOpenInPreview(body) {
  const text = typeof body === 'string' ? body : '';
  for (const raw of text.split('\n')) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (/^#{1,3} ./.test(line)) return true;
    if (line.startsWith(FLOW_FENCE) && line.slice(FLOW_FENCE.length).trim() === '') return true;
  }
  return false;
}

// The flow block's value, or null when it breaks a rule.
function flowValue(source) {
  let value;
  try {
    value = JSON.parse(source);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const { title, nodes } = value;
  if (typeof title !== 'string' || title.length > FLOW_LIMITS.title) return null;
  if (!Array.isArray(nodes) || nodes.length < FLOW_LIMITS.minNodes || nodes.length > FLOW_LIMITS.maxNodes) return null;
  if (!nodes.every((node) => typeof node === 'string' && node.length >= 1 && node.length <= FLOW_LIMITS.node)) return null;
  return { title, nodes };
}

/** The article element of a note text (images already removed by the caller). */
export function renderReading(text, doc = globalThis.document) {
  const make = (tag, content, className) => {
    const element = doc.createElement(tag);
    if (className) element.className = className;
    if (content !== undefined) element.textContent = content;
    return element;
  };
  const article = make('article', undefined, 'reading-article');
  const lines = (typeof text === 'string' ? text : '').split('\n');
  let paragraph = [];
  let list = null;

  const flush = () => {
    if (paragraph.length > 0) {
      article.append(make('p', paragraph.join('\n')));
      paragraph = [];
    }
    list = null;
  };
  // The lines after index `from` up to the closing line (consumed), or to the end.
  const takeBlock = (from, closes) => {
    const taken = [];
    let i = from + 1;
    while (i < lines.length && !closes(lines[i].trim())) {
      taken.push(lines[i]);
      i += 1;
    }
    return { taken, next: i + 1 };
  };

  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const trimmed = line.trim();
    if (trimmed === FLOW_FENCE) {
      flush();
      const { taken, next } = takeBlock(i, (candidate) => candidate === '```');
      const source = taken.join('\n');
      const flow = flowValue(source);
      if (flow) {
        const figure = make('figure', undefined, 'reading-flow');
        const steps = make('ol', undefined, 'flow-nodes');
        for (const node of flow.nodes) steps.append(make('li', node));
        figure.append(make('figcaption', flow.title), make('span', FLOW_DISCLAIMER, 'flow-disclaimer'), steps);
        article.append(figure);
      } else {
        article.append(make('pre', source));
      }
      i = next;
      continue;
    }
    if (trimmed.startsWith('```')) {
      flush();
      const { taken, next } = takeBlock(i, (candidate) => candidate.startsWith('```'));
      article.append(make('pre', taken.join('\n')));
      i = next;
      continue;
    }
    const heading = /^(#{1,3}) /.exec(line);
    const item = /^(?:[-*] |\d+\. )/.exec(line);
    if (heading) {
      flush();
      const level = heading[1].length;
      article.append(make(`h${level + 1}`, line.slice(level + 1)));
    } else if (item) {
      if (paragraph.length > 0) flush();
      if (!list) {
        list = make('ul');
        article.append(list);
      }
      let content = line.slice(item[0].length);
      if (content.startsWith('[ ] ')) content = `☐ ${content.slice(4)}`;
      else if (/^\[[xX]\] /.test(content)) content = `☑ ${content.slice(4)}`;
      list.append(make('li', content));
    } else if (line.startsWith('> ')) {
      flush();
      article.append(make('blockquote', line.slice(2)));
    } else if (trimmed !== '') {
      list = null;
      paragraph.push(line);
    } else {
      flush();
    }
    i += 1;
  }
  flush();
  if (article.childElementCount === 0) article.append(make('p', EMPTY_READING_TEXT));
  return article;
}
