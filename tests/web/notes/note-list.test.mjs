import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { openViews, note, noteId, settle } from './note-views-page.mjs';
import {
  countCharacters, createNoteFilter, createSummaryCache, filterListedNotes, frontMatterLength, relativeEditTime, summarizeNote,
  truncateDisplayText,
} from '../../../web/notes/views/note-text.js';
import { LIST_TEXTS } from '../../../web/notes/views/note-list.js';

const REF_A = '![a](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)';
const REF_B = '![b](attachment:7C9E6679-7425-40DE-944B-E07FC1F90AE7)';
const EMOJI = '😀';

describe('text helpers', () => {
  test('truncateDisplayText', () => {
    const cases = [
      ['short', 10, 'short'],
      ['exactly ten', 11, 'exactly ten'],
      ['abcdefghijk', 10, 'abcdefghi…'],
      ['abcd     efgh', 10, 'abcd…'],
      [`${'a'.repeat(8)}${EMOJI}x`, 10, `${'a'.repeat(8)}…`],
      [`${'a'.repeat(7)}${EMOJI}xy`, 10, `${'a'.repeat(7)}${EMOJI}…`],
      ['', 5, ''],
    ];
    for (const [text, limit, expected] of cases) assert.equal(truncateDisplayText(text, limit), expected, text);
  });

  test('frontMatterLength', () => {
    const cases = [
      ['---\ntitle: x\n---\n# Hello', 17],
      ['\uFEFF---\r\na: 1\r\n...\r\nrest', 17],
      ['---\n\n---', 8],
      ['---\ntitle: x\n# never closed', 0],
      ['---\n---\nonly two rules', 0],
      [' ---\na\n---\n', 0],
      ['text\n---\na\n---\n', 0],
      ['---\na\n--- \nb', 0],
    ];
    for (const [text, expected] of cases) assert.equal(frontMatterLength(text), expected, JSON.stringify(text));
  });

  test('summarizeNote', () => {
    const long = 'x'.repeat(200);
    const cases = [
      ['heading marks, blank lines skipped', '## Plan\nbuy milk\n\ncall the bank', 'Plan', 'buy milk call the bank'],
      ['one image only', REF_A, '图片笔记', '1 张图片'],
      ['empty', '', '新笔记', ''],
      ['missing body', undefined, '新笔记', ''],
      ['front matter skipped', '---\ntitle: x\n---\n# Hello\nworld', 'Hello', 'world'],
      ['unclosed front matter kept', '---\ntitle: x\n# Hello', '---', 'title: x # Hello'],
      ['CRLF and tabs trimmed', '  \t# Title\r\n\t second \r\n', 'Title', 'second'],
      ['text and two images', `Trip\nnice day\n${REF_A}\n${REF_B}`, 'Trip', 'nice day · 2 张图片'],
      ['an image inside the front matter still counts', `---\ncover: ${REF_A}\n---\nBody`, 'Body', '1 张图片'],
      ['seven marks are no heading', '####### seven', '####### seven', ''],
      ['a mark without blank stays', '#tag line', '#tag line', ''],
      ['a line of marks only', '##\nnext', '##', 'next'],
      ['image between text lines leaves no blank line', `${REF_A}Title\n${REF_B}\nmore`, 'Title', 'more · 2 张图片'],
      ['title cut to 159 units and an ellipsis', long, `${'x'.repeat(159)}…`, ''],
      ['an emoji across unit 159/160 is not split', `${'x'.repeat(158)}${EMOJI}${'y'.repeat(10)}`, `${'x'.repeat(158)}…`, ''],
    ];
    for (const [name, body, title, preview] of cases) {
      const summary = summarizeNote(body);
      assert.equal(summary.title, title, name);
      assert.equal(summary.preview, preview, name);
      assert.equal(summary.body, body ?? '', name);
    }
  });

  test('summarizeNote: the preview limit of 240 units', () => {
    const exactly = ['a'.repeat(119), 'b'.repeat(120)];
    const atLimit = summarizeNote(`T\n${exactly.join('\n')}\nmore lines\nfollow`);
    assert.equal(atLimit.preview, exactly.join(' '));
    assert.equal(atLimit.preview.length, 240);
    const over = summarizeNote(`T\n${'c'.repeat(241)}`);
    assert.equal(over.preview, `${'c'.repeat(239)}…`);
    const overAcrossLines = summarizeNote(`T\n${'d'.repeat(200)}\n${'e'.repeat(60)}\nnever reached`);
    assert.equal(overAcrossLines.preview, `${'d'.repeat(200)} ${'e'.repeat(38)}…`);
    const withImages = summarizeNote(`T\n${'f'.repeat(300)}\n${REF_A}`);
    assert.equal(withImages.preview, `${'f'.repeat(239)}… · 1 张图片`);
  });

  test('summaries are cached per record while its body stays the same', () => {
    const summaryOf = createSummaryCache();
    const record = { body: '# One\ntwo' };
    const first = summaryOf(record);
    assert.equal(summaryOf(record), first);
    assert.notEqual(summaryOf({ body: '# One\ntwo' }), first, 'another record has its own entry');
    record.body = '# Changed';
    const changed = summaryOf(record);
    assert.equal(changed.title, 'Changed');
    assert.equal(summaryOf(record), changed);
  });

  test('relativeEditTime', () => {
    const now = Date.UTC(2024, 5, 20, 12);
    const cases = [
      [now, '刚刚'],
      [now - 59_999, '刚刚'],
      [now + 59_999, '刚刚'],
      [now - 5 * 60_000, '5分钟前'],
      [now - 2 * 3_600_000, '2小时前'],
      [now - 86_400_000, '昨天'],
      [now - 3 * 86_400_000, '3天前'],
      [now + 2 * 3_600_000, '2小时后'],
      [Date.UTC(2024, 0, 15, 12), '1月15日'],
      [Number.NaN, ''],
    ];
    for (const [ms, expected] of cases) assert.equal(relativeEditTime(ms, now), expected, String(ms - now));
  });

  test('countCharacters counts code points without image references', () => {
    const cases = [['', 0], ['abc', 3], [`a${EMOJI}\n b`, 5], [`x${REF_A}y`, 2], [REF_A, 0], [undefined, 0],
      // Lone surrogates count one each, beside pairs and around a reference.
      ['\uD800', 1], ['\uDC00\uD800', 2], ['\uD800\uD800\uDC00', 2], [`\uD83D${REF_A}\uDE00`, 1],
      [`${EMOJI}${EMOJI}\uDE00笔记`, 5]];
    for (const [body, expected] of cases) {
      assert.equal(countCharacters(body), expected, String(body));
      assert.equal(countCharacters(body), [...String(body ?? '').replace(new RegExp(REF_A.replace(/[[\]()!]/g, '\\$&'), 'g'), '')].length);
    }
  });
});

describe('listed notes', () => {
  const notes = [
    note('a', { updatedAt: 30, body: 'Alpha ATTACHMENT word' }),
    note('b', { updatedAt: 50, body: `Beta ${REF_A}` }),
    note('c', { updatedAt: 40, pinned: true, body: 'Gamma İstanbul' }),
    note('d', { updatedAt: 50, body: 'Delta tie' }),
    note('e', { updatedAt: 70, deletedAt: 60, body: 'Trashed pinned', pinned: true }),
    note('f', { updatedAt: 20, deletedAt: 10, body: 'Trashed older' }),
    note('g', { updatedAt: 90, body: '', purgedAt: 95, deletedAt: 95 }),
    note('h', { updatedAt: 10, pinned: true, body: 'Old pinned' }),
  ];
  const ids = (listed) => listed.map((listedNote) => listedNote.id);

  test('order and search', () => {
    const cases = [
      ['notes: pinned first, then newest, ties keep their order', 'notes', '', ['c', 'h', 'b', 'd', 'a']],
      ['trash: by time only, pins ignored, purged left out', 'trash', '', ['e', 'f']],
      ['search in any case, raw body with image references', 'notes', 'attachment', ['b', 'a']],
      ['search trims and lower-cases the query', 'notes', '  ALPHA ', ['a']],
      ['search of blanks filters nothing', 'notes', '   ', ['c', 'h', 'b', 'd', 'a']],
      ['search applies to the trash view', 'trash', 'older', ['f']],
      ['no match', 'notes', 'zzz', []],
    ];
    for (const [name, view, search, expected] of cases) assert.deepEqual(ids(filterListedNotes(notes, view, search)), expected, name);
  });

  // The list's rule, stated plainly: filter, then a stable sort.
  function listedByRule(all, view, search) {
    const query = String(search).trim().toLocaleLowerCase('zh-CN');
    const trash = view === 'trash';
    const kept = all.map((listed, index) => ({ listed, index })).filter(({ listed }) => !(listed.purgedAt >= 0)
      && trash === (listed.deletedAt !== null && listed.deletedAt !== undefined)
      && (query === '' || String(listed.body ?? '').toLocaleLowerCase('zh-CN').includes(query)));
    kept.sort((a, b) => {
      if (!trash && Boolean(a.listed.pinned) !== Boolean(b.listed.pinned)) return a.listed.pinned ? -1 : 1;
      return ((Number(b.listed.updatedAt) || 0) - (Number(a.listed.updatedAt) || 0)) || a.index - b.index;
    });
    return kept.map(({ listed }) => listed.id);
  }

  test('a filter kept across keys lists what the rule lists while notes change in place', () => {
    // Bodies whose lower case is longer, shorter or depends on the context,
    // and times that tie.
    const words = ['İstanbul', 'ΟΔΟΣ', 'straße', 'STRASSE', '笔记 Notes', 'ﬁne', 'Ǆemal', 'fox', 'quick fox', ''];
    let seed = 7;
    const random = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const make = (index) => note(`n${index}`, {
      updatedAt: 10 * random(6),
      pinned: random(4) === 0,
      deletedAt: random(5) === 0 ? 5 : null,
      body: `${words[random(words.length)]} ${words[random(words.length)]}`,
    });
    let all = Array.from({ length: 60 }, (_, index) => make(index));
    const queries = ['fox', 'quick fox', 'İ', 'i̇', 'istanbul', 'οδος', 'ος', 'σ', 'ß', 'strasse', 'ss', '笔记', ' NOTES ', 'ǆ', 'fi', 'x y', ''];
    const filter = createNoteFilter();
    for (let step = 0; step < 400; step += 1) {
      const change = random(9);
      const target = all[random(all.length)];
      if (change === 0) target.body = `${target.body}${words[random(words.length)]}`;
      else if (change === 1) target.pinned = !target.pinned;
      else if (change === 2) target.updatedAt = 10 * random(6);
      else if (change === 3) target.deletedAt = target.deletedAt === null ? 5 : null;
      else if (change === 4) Object.assign(target, { purgedAt: 9, deletedAt: 9, body: '' });
      else if (change === 5) all.push(make(all.length));
      else if (change === 6) all = [...all].reverse();
      // Typing a query key by key, or taking keys back.
      const query = queries[random(queries.length)];
      const typed = query.slice(0, 1 + random(query.length || 1));
      const view = random(4) === 0 ? 'trash' : 'notes';
      if (random(3) === 0) filter.prepare(all, random(all.length), Infinity, () => 0);
      assert.deepEqual(filter(all, view, typed).map((listed) => listed.id), listedByRule(all, view, typed), `step ${step}: ${view} "${typed}"`);
    }
  });

  test('preparing the texts in slices goes on where it stopped and ends with null', () => {
    const all = Array.from({ length: 5 }, (_, index) => note(`p${index}`, { body: `Body ${index}` }));
    const filter = createNoteFilter();
    let time = 0;
    const now = () => { time += 1; return time; };
    const stops = [];
    let from = 0;
    while (from !== null) {
      from = filter.prepare(all, from, time + 2, now);
      stops.push(from);
    }
    assert.deepEqual(stops, [3, null]);
    assert.deepEqual(filter(all, 'notes', 'BODY 3').map((listed) => listed.id), ['p3']);
  });

  test('the list draws rows in that order, with counts and titles', async () => {
    const id = () => noteId();
    const [pinnedOld, newest, older] = [id(), id(), id()];
    const views = await openViews({
      notes: [
        note(older, { updatedAt: 1_000, body: '# Older\nline one\nline two' }),
        note(newest, { updatedAt: 3_000, body: `Newest\n${REF_A}\n${REF_B}` }),
        note(pinnedOld, { updatedAt: 500, pinned: true, body: '' }),
      ],
    });
    const { elements } = views;
    assert.deepEqual(views.listedIds(), [pinnedOld, newest, older]);
    assert.equal(elements.noteCount.textContent, '3 篇');
    assert.equal(elements.listTitle.textContent, '最近');
    assert.equal(elements.clearSearch.hidden, true);

    const row = views.row(older);
    assert.equal(row.getAttribute('role'), 'listitem');
    assert.deepEqual([...row.children].map((child) => child.className),
      ['note-swipe-action', 'note-card', 'note-quick-action', 'note-purge-action', 'note-select']);
    assert.equal(row.querySelector('.note-title').textContent, 'Older');
    assert.equal(row.querySelector('.note-preview').textContent, 'line one line two');
    assert.equal(views.row(newest).querySelector('.note-preview').textContent, '2 张图片');
    assert.equal(views.row(pinnedOld).querySelector('.note-title').textContent, '新笔记');
    assert.equal(views.row(pinnedOld).querySelector('.note-preview').hidden, true);
    assert.equal(views.row(pinnedOld).querySelector('.pin-dot').hidden, false);
    assert.equal(views.row(pinnedOld).querySelector('.pin-dot').getAttribute('aria-label'), '已置顶');
    assert.equal(row.querySelector('.pin-dot').hidden, true);
    const time = row.querySelector('time.note-date');
    assert.equal(time.dateTime, new Date(1_000).toISOString());
    assert.equal(time.textContent, relativeEditTime(1_000, views.clock.now()));
    assert.equal(row.querySelector('.note-quick-action').getAttribute('aria-label'), '移到最近删除');
    assert.equal(row.querySelector('.note-quick-action').title, '移到最近删除');
    assert.equal(row.querySelector('.note-quick-action path').getAttribute('d'), 'M4 7h16M9 7V4h6v3m3 0-1 13H7L6 7m4 4v5m4-5v5');
    assert.equal(row.querySelector('.note-swipe-action').textContent, '删除');
    assert.equal(row.querySelector('.note-swipe-action').getAttribute('aria-label'), '删除“Older”');
    assert.equal(row.querySelector('.note-swipe-action').tabIndex, -1);
    assert.equal(row.querySelector('.note-purge-action').hidden, true);
    assert.equal(row.querySelector('.note-select').hidden, true);
    const activeCard = views.card(pinnedOld);
    assert.equal(activeCard.classList.contains('is-active'), true);
    assert.equal(activeCard.getAttribute('aria-current'), 'true');
    assert.equal(views.card(older).getAttribute('aria-current'), 'false');
  });

  test('rows are reused and moved, never rebuilt for the same note', async () => {
    const [a, b, c] = [noteId(), noteId(), noteId()];
    const views = await openViews({
      notes: [note(a, { updatedAt: 3 }), note(b, { updatedAt: 2 }), note(c, { updatedAt: 1 })],
    });
    const before = new Map([a, b, c].map((id) => [id, views.row(id)]));
    const cNote = views.state.notes.find((candidate) => candidate.id === c);
    cNote.updatedAt = 10;
    cNote.body = 'moved to the top';
    views.list.renderNoteList();
    assert.deepEqual(views.listedIds(), [c, a, b]);
    for (const [id, row] of before) assert.equal(views.row(id), row, 'same element');
    assert.equal(views.row(c).querySelector('.note-title').textContent, 'moved to the top');

    views.elements.search.value = `body ${a}`;
    views.elements.search.dispatchEvent(new views.window.Event('input'));
    assert.deepEqual(views.listedIds(), [a]);
    views.elements.search.value = '';
    views.elements.search.dispatchEvent(new views.window.Event('input'));
    assert.equal(views.row(a), before.get(a), 'a listed row keeps its element');
    assert.notEqual(views.row(b), before.get(b), 'a row that left the list is built anew');
  });

  test('a redraw with nothing changed writes nothing into the rows; a change writes only itself', async () => {
    const [a, b] = [noteId(), noteId()];
    const views = await openViews({
      notes: [note(a, { updatedAt: 3, body: 'Alpha\nfirst' }), note(b, { updatedAt: 2, pinned: true, body: 'Beta' })],
    });
    views.list.renderNoteList();
    const seen = [];
    const observer = new views.window.MutationObserver((records) => {
      for (const record of records) seen.push(`${record.type} ${record.attributeName ?? ''}`.trim());
    });
    observer.observe(views.elements.notesList, {
      subtree: true, childList: true, characterData: true, attributes: true,
    });
    views.list.renderNoteList();
    await Promise.resolve();
    assert.deepEqual(observer.takeRecords().map((record) => record.type), []);
    assert.deepEqual(seen, []);

    views.state.notes.find((candidate) => candidate.id === b).body = 'Beta\nnow with a preview';
    views.list.renderNoteList();
    assert.deepEqual(observer.takeRecords().map((record) => `${record.type} ${record.attributeName ?? ''}`.trim()),
      ['childList', 'attributes hidden']);
    observer.disconnect();
  });

  test('the first 80 rows, then a load-more button', async () => {
    const notes = Array.from({ length: 170 }, (_, index) => note(noteId(), { updatedAt: 10_000 - index }));
    const views = await openViews({ notes });
    const { elements } = views;
    const button = () => elements.notesList.querySelector('#notes-load-more.notes-load-more');
    assert.equal(views.listedIds().length, 80);
    assert.equal(elements.noteCount.textContent, '170 篇');
    assert.equal(button().textContent, '继续显示 · 已显示 80 / 170 篇');
    assert.equal(elements.notesList.lastElementChild, button());
    button().click();
    assert.equal(views.listedIds().length, 160);
    assert.equal(button().textContent, '继续显示 · 已显示 160 / 170 篇');
    button().click();
    assert.equal(views.listedIds().length, 170);
    assert.equal(button(), null);

    elements.search.value = 'body';
    elements.search.dispatchEvent(new views.window.Event('input'));
    assert.equal(views.state.listRenderLimit, 80, 'a search starts over at 80');
    assert.equal(views.listedIds().length, 80);
  });

  test('start-up builds the rows that fit first, the rest of the page after that frame', async () => {
    const notes = Array.from({ length: 170 }, (_, index) => note(noteId(), { updatedAt: 10_000 - index }));
    const views = await openViews({ notes });
    const { elements, clock, list } = views;
    const order = views.listedIds();
    const button = () => elements.notesList.querySelector('#notes-load-more');
    // A fresh list, 300 px tall: four rows fit, and one more is built.
    for (const id of order) views.row(id).remove();
    button()?.remove();
    Object.defineProperty(elements.notesList, 'clientHeight', { value: 300, configurable: true });
    list.renderFirstScreen();
    assert.deepEqual(views.listedIds(), order.slice(0, 5));
    assert.equal(elements.noteCount.textContent, '170 篇');
    assert.equal(button(), null, 'no load-more button before the last row');

    // A render before the frame keeps to the rows built so far.
    elements.search.dispatchEvent(new views.window.Event('input'));
    assert.deepEqual(views.listedIds(), order.slice(0, 5));

    clock.advance(15);
    assert.deepEqual(views.listedIds(), order.slice(0, 5), 'nothing more before the frame');
    clock.advance(1);
    assert.deepEqual(views.listedIds(), order.slice(0, 80));
    assert.equal(button().textContent, '继续显示 · 已显示 80 / 170 篇');
    assert.equal(elements.notesList.lastElementChild, button());
    assert.deepEqual(clock.pendingDelays(), []);

    // A list that is not laid out (hidden) gets every row at once.
    for (const id of order) views.row(id).remove();
    Object.defineProperty(elements.notesList, 'clientHeight', { value: 0, configurable: true });
    list.renderFirstScreen();
    assert.deepEqual(views.listedIds(), order.slice(0, 80));
  });

  test('empty states, list titles and the focus', async () => {
    const id = noteId();
    const views = await openViews({ notes: [note(id, { body: 'only note' })] });
    const { elements, window } = views;
    const empty = () => elements.notesList.querySelector('.list-empty');
    views.card(id).focus();
    elements.search.value = 'nothing like this';
    elements.search.dispatchEvent(new window.Event('input'));
    assert.equal(empty().textContent, '没有找到包含这些文字的笔记。');
    assert.equal(elements.listTitle.textContent, '搜索结果');
    assert.equal(elements.noteCount.textContent, '0 篇');
    assert.equal(views.document.activeElement, elements.search, 'the focus left the emptied list for the search field');
    assert.equal(elements.clearSearch.hidden, false);

    elements.search.value = '   ';
    elements.search.dispatchEvent(new window.Event('input'));
    assert.deepEqual(views.listedIds(), [id]);
    assert.equal(empty(), null);
    assert.equal(elements.listTitle.textContent, '搜索结果', 'blanks still make a search');
    assert.equal(elements.clearSearch.hidden, false);

    elements.clearSearch.click();
    assert.equal(elements.search.value, '');
    assert.equal(views.state.search, '');
    assert.equal(elements.listTitle.textContent, '最近');
    assert.equal(elements.clearSearch.hidden, true);

    await views.list.switchView('trash');
    assert.equal(empty().textContent, '最近删除里是空的。');
    assert.equal(elements.listTitle.textContent, '可恢复');
    await views.list.switchView('notes');
    await views.list.toggleTrash(id);
    assert.equal(empty().textContent, '还没有笔记。点右上角开始写第一篇。');
    assert.equal(elements.notesList.querySelectorAll('.list-empty').length, 1);
  });

  test('Escape in the search field clears a search, but not during composition', async () => {
    const views = await openViews({ notes: [note(noteId())] });
    const { elements } = views;
    elements.search.value = 'x';
    elements.search.dispatchEvent(new views.window.Event('input'));
    const composing = views.key(elements.search, { key: 'Escape', isComposing: true });
    assert.equal(composing.defaultPrevented, false);
    assert.equal(views.state.search, 'x');
    const escape = views.key(elements.search, { key: 'Escape' });
    assert.equal(escape.defaultPrevented, true);
    assert.equal(views.state.search, '');
    assert.equal(elements.search.value, '');
    assert.equal(views.key(elements.search, { key: 'Escape' }).defaultPrevented, false, 'nothing to clear');
  });
});

describe('note operations', () => {
  test('pin: saved, moved to the top, and unpinned again', async () => {
    const [top, other] = [noteId(), noteId()];
    const views = await openViews({ notes: [note(top, { updatedAt: 9 }), note(other, { updatedAt: 1 })] });
    const before = views.state.editGeneration;
    views.clock.advance(1000);
    await views.list.togglePin(other);
    assert.deepEqual(views.listedIds(), [other, top]);
    const stored = await views.store.getNote(other);
    assert.equal(stored.pinned, true);
    assert.equal(stored.updatedAt, views.clock.now());
    assert.equal((await views.store.getOutboxOperation(other)).pinned, true);
    assert.equal(views.state.editGeneration, before + 1);
    assert.equal(views.state.noteEditGenerations.get(other), before + 1);
    assert.equal(views.elements.syncLabel.textContent, '本机已保存');
    assert.equal(views.row(other).querySelector('.pin-dot').hidden, false);
    await views.list.togglePin(other);
    assert.equal((await views.store.getNote(other)).pinned, false);
  });

  test('pin button in the editor follows the open note', async () => {
    const id = noteId();
    const views = await openViews({ notes: [note(id)] });
    const { pinNote } = views.elements;
    assert.equal(pinNote.getAttribute('aria-label'), '置顶');
    pinNote.click();
    await views.idle();
    assert.equal(pinNote.getAttribute('aria-label'), '取消置顶');
    assert.equal(pinNote.title, '取消置顶');
    assert.equal(pinNote.classList.contains('is-active'), true);
  });

  test('trash and restore: unpinned, toasts, the open note moves on', async () => {
    const [pinned, second] = [noteId(), noteId()];
    const views = await openViews({ notes: [note(pinned, { pinned: true, updatedAt: 5 }), note(second, { updatedAt: 9 })] });
    assert.equal(views.state.activeId, pinned);
    await views.list.toggleTrash(pinned);
    const trashed = await views.store.getNote(pinned);
    assert.equal(trashed.pinned, false);
    assert.equal(trashed.deletedAt, views.clock.now());
    assert.deepEqual(views.seen.toasts, ['已移到最近删除。 ']);
    assert.equal(views.state.activeId, second, 'the first listed note is open now');
    assert.deepEqual(views.listedIds(), [second]);

    await views.list.switchView('trash');
    assert.deepEqual(views.listedIds(), [pinned]);
    const quick = views.row(pinned).querySelector('.note-quick-action');
    assert.equal(quick.getAttribute('aria-label'), '恢复笔记');
    assert.equal(quick.classList.contains('restore'), true);
    assert.equal(quick.querySelector('path').getAttribute('d'), 'M4 12a8 8 0 1 0 2.34-5.66L4 8.68M4 4v4.68h4.68');
    assert.equal(views.row(pinned).querySelector('.note-swipe-action').textContent, '恢复');
    quick.click();
    await views.idle();
    const restored = await views.store.getNote(pinned);
    assert.equal(restored.deletedAt, null);
    assert.equal(restored.pinned, false, 'restoring does not pin again');
    assert.equal(views.seen.toasts.at(-1), '笔记已恢复。');
    assert.equal(views.elements.notesList.querySelector('.list-empty').textContent, '最近删除里是空的。');
  });

  test('trashing the open note on a phone returns to the list', async () => {
    const id = noteId();
    const views = await openViews({ notes: [note(id), note(noteId(), { updatedAt: 0 })], phone: true });
    await views.editor.showNote(id, true);
    assert.equal(views.document.body.classList.contains('editor-open'), true);
    views.elements.deleteNote.click();
    await views.idle();
    assert.equal(views.document.body.classList.contains('editor-open'), false);
  });

  test('the trash view: loading, order by time, no pin dots, tabs', async () => {
    const [live, oldTrash, newTrash] = [noteId(), noteId(), noteId()];
    const views = await openViews({
      notes: [
        note(live),
        note(oldTrash, { deletedAt: 5, updatedAt: 5 }),
        note(newTrash, { deletedAt: 9, updatedAt: 9 }),
      ],
    });
    const { elements, state } = views;
    assert.equal(state.notes.length, 1, 'start-up loads only notes outside the trash');
    const [notesTab, trashTab] = elements.filterTabs;
    trashTab.click();
    await settle(() => elements.listTitle.textContent === '加载最近删除…');
    assert.equal(state.view, 'notes', 'the view switches once every note is loaded');
    await settle(() => state.view === 'trash');
    assert.equal(state.trashLoaded, true);
    assert.equal(state.notes.length, 3);
    assert.deepEqual(views.listedIds(), [newTrash, oldTrash]);
    assert.equal(state.activeId, newTrash);
    assert.equal(trashTab.getAttribute('aria-pressed'), 'true');
    assert.equal(trashTab.classList.contains('is-active'), true);
    assert.equal(notesTab.getAttribute('aria-pressed'), 'false');
    assert.equal(elements.trashControls.hidden, false);
    assert.equal(views.document.querySelector('.sidebar').classList.contains('has-trash-controls'), true);
    assert.equal(elements.editorPanel.getAttribute('data-note-state'), 'trash');
    for (const row of elements.notesList.querySelectorAll('.note-row')) {
      assert.equal(row.classList.contains('is-trash'), true);
      assert.equal(row.querySelector('.pin-dot').hidden, true);
      assert.equal(row.querySelector('.note-purge-action').hidden, false);
      assert.equal(row.querySelector('.note-purge-action').disabled, true, 'no confirmed purge capability');
    }

    // Arrow keys move between the tabs, wrapping.
    const right = views.key(trashTab, { key: 'ArrowRight' });
    assert.equal(right.defaultPrevented, true);
    await settle(() => state.view === 'notes');
    assert.equal(views.document.activeElement, notesTab);
    assert.deepEqual(views.listedIds(), [live]);
    assert.equal(views.key(notesTab, { key: 'ArrowRight', ctrlKey: true }).defaultPrevented, false);
    views.key(notesTab, { key: 'End' });
    await settle(() => state.view === 'trash');
    views.key(trashTab, { key: 'Home' });
    await settle(() => state.view === 'notes');
    assert.equal(elements.trashControls.hidden, true);
  });

  test('batch selection in the trash view and restoring the selection', async () => {
    const [a, b, c] = [noteId(), noteId(), noteId()];
    const views = await openViews({
      notes: [note(a, { deletedAt: 3, updatedAt: 3 }), note(b, { deletedAt: 2, updatedAt: 2 }), note(c, { deletedAt: 1, updatedAt: 1 })],
    });
    const { elements, state } = views;
    await views.list.switchView('trash');
    assert.equal(elements.trashSelectMode.textContent, '批量选择');
    assert.equal(elements.trashBatchActions.hidden, true);
    elements.trashSelectMode.click();
    assert.equal(state.trashSelectionMode, true);
    assert.equal(elements.trashSelectMode.textContent, '取消选择');
    assert.equal(elements.trashBatchActions.hidden, false);
    assert.equal(elements.trashSelectionCount.textContent, '已选择 0 篇');
    assert.equal(elements.trashRestoreSelected.disabled, true);
    const row = views.row(b);
    assert.equal(row.querySelector('.note-select').hidden, false);
    assert.equal(row.querySelector('.note-purge-action').hidden, true);
    assert.equal(row.querySelector('input').getAttribute('aria-label'), `选择“body ${b}”`);

    views.card(b).click();
    assert.deepEqual([...state.trashSelected], [b]);
    assert.equal(row.classList.contains('is-selected'), true);
    assert.equal(elements.trashSelectionCount.textContent, '已选择 1 篇');
    assert.equal(elements.trashRestoreSelected.disabled, false);
    assert.equal(elements.trashPurgeSelected.disabled, true, 'no purge capability');
    const box = views.row(c).querySelector('input');
    box.checked = true;
    box.dispatchEvent(new views.window.Event('change'));
    assert.deepEqual(new Set(state.trashSelected), new Set([b, c]));

    elements.trashRestoreSelected.click();
    await settle(() => !state.trashBusy && state.localSaves === 0);
    await views.idle();
    assert.deepEqual(views.listedIds(), [a]);
    assert.equal((await views.store.getNote(b)).deletedAt, null);
    assert.equal((await views.store.getNote(c)).deletedAt, null);
    assert.equal(state.trashSelected.size, 0);

    elements.trashSelectAll.click();
    assert.deepEqual([...state.trashSelected], [a]);
    elements.trashSelectMode.click();
    assert.equal(state.trashSelected.size, 0, 'leaving selection mode empties it');
  });

  test('purge controls without a confirmed capability refuse with the trash text', async () => {
    const id = noteId();
    const views = await openViews({ notes: [note(id, { deletedAt: 1 })] });
    await views.list.switchView('trash');
    views.state.purgeCapability = true;
    views.list.renderNoteList();
    const purge = views.row(id).querySelector('.note-purge-action');
    assert.equal(purge.disabled, false);
    assert.equal(purge.getAttribute('aria-label'), `彻底删除“body ${id}”`);
    views.setOnline(false);
    purge.click();
    await views.idle();
    assert.equal(views.seen.toasts.length, 1);
    assert.equal((await views.store.getNote(id)).purgedAt ?? null, null);

    views.state.purgeCapability = false;
    views.list.renderNoteList();
    assert.equal(views.elements.trashRetryConnection.hidden, false);
    assert.equal(views.elements.trashRetryConnection.disabled, true, 'offline');
    views.setOnline(true);
    views.list.renderNoteList();
    assert.equal(views.elements.trashRetryConnection.disabled, false);
  });

  test('create: a saved empty note, opened, out of the trash view', async () => {
    const views = await openViews({ notes: [note(noteId(), { deletedAt: 1 })] });
    await views.list.switchView('trash');
    views.elements.newNote.click();
    assert.equal(views.elements.newNote.disabled, true);
    assert.equal(views.elements.emptyNewNote.disabled, true);
    await views.idle();
    assert.equal(views.state.view, 'notes');
    const created = views.list.activeNote();
    assert.match(created.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(await views.store.getNote(created.id), {
      id: created.id, body: '', createdAt: views.clock.now(), updatedAt: views.clock.now(), deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null,
    });
    assert.deepEqual(views.listedIds(), [created.id]);
    assert.equal(views.row(created.id).querySelector('.note-title').textContent, '新笔记');
    assert.equal(views.elements.newNote.disabled, false);
    assert.equal(views.state.creatingNote, false);
  });

  test('note text never becomes markup in the list', async () => {
    const id = noteId();
    const body = '<img src=x onerror="globalThis.hacked=1">\n[click](javascript:alert(1)) <a href="javascript:alert(1)">x</a>';
    const views = await openViews({ notes: [note(id, { body })] });
    const row = views.row(id);
    assert.equal(row.querySelector('.note-title').textContent, '<img src=x onerror="globalThis.hacked=1">');
    assert.equal(row.querySelector('.note-preview').textContent, '[click](javascript:alert(1)) <a href="javascript:alert(1)">x</a>');
    assert.equal(views.elements.notesList.querySelectorAll('img, a, script').length, 0);
    assert.equal(globalThis.hacked, undefined);
  });
});

describe('row gestures', () => {
  async function twoRows(options) {
    const [first, second] = [noteId(), noteId()];
    const views = await openViews({ notes: [note(first, { updatedAt: 9 }), note(second, { updatedAt: 1 })], ...options });
    return { views, first, second };
  }

  function drag(views, card, dx, dy = 0, { cancel = false, pointerId = 7 } = {}) {
    views.pointer(card, 'pointerdown', { clientX: 200, clientY: 50, pointerId, button: 0 });
    const move = views.pointer(card, 'pointermove', { clientX: 200 + dx, clientY: 50 + dy, pointerId });
    views.pointer(card, cancel ? 'pointercancel' : 'pointerup', { clientX: 200 + dx, clientY: 50 + dy, pointerId });
    return move;
  }

  test('swipe distances', async () => {
    const cases = [
      ['7 px is a tap', -7, 0, false],
      ['-50 px opens', -50, 0, true],
      ['-30 px snaps shut', -30, 0, false],
      ['-41 px opens exactly at half', -41, 0, true],
      ['a vertical move is no swipe', -20, 40, false],
      ['an undecided diagonal is no swipe', -20, 18, false],
    ];
    for (const [name, dx, dy, open] of cases) {
      const { views, second } = await twoRows();
      drag(views, views.card(second), dx, dy);
      const row = views.row(second);
      assert.equal(row.classList.contains('is-swiped'), open, name);
      assert.equal(views.state.openSwipeId, open ? second : null, name);
      assert.equal(row.querySelector('.note-swipe-action').tabIndex, open ? 0 : -1, name);
      assert.equal(row.classList.contains('is-swipe-dragging'), false, name);
      assert.equal(row.style.getPropertyValue('--swipe-offset'), '', name);
    }
  });

  test('while dragging: the offset is clamped and the move default prevented', async () => {
    const { views, second } = await twoRows();
    const card = views.card(second);
    const row = views.row(second);
    views.pointer(card, 'pointerdown', { clientX: 300, clientY: 50, pointerId: 3 });
    const small = views.pointer(card, 'pointermove', { clientX: 294, clientY: 50, pointerId: 3 });
    assert.equal(small.defaultPrevented, false);
    assert.equal(row.classList.contains('is-swipe-dragging'), false);
    const far = views.pointer(card, 'pointermove', { clientX: 100, clientY: 55, pointerId: 3 });
    assert.equal(far.defaultPrevented, true);
    assert.equal(row.classList.contains('is-swipe-dragging'), true);
    assert.equal(row.style.getPropertyValue('--swipe-offset'), '-82px');
    views.pointer(card, 'pointermove', { clientX: 330, clientY: 55, pointerId: 3 });
    assert.equal(row.style.getPropertyValue('--swipe-offset'), '0px');
    views.pointer(card, 'pointermove', { clientX: 100, clientY: 55, pointerId: 99 });
    assert.equal(row.style.getPropertyValue('--swipe-offset'), '0px', 'another pointer is ignored');
  });

  test('a pointercancel after dragging restores the state before the drag', async () => {
    const { views, second } = await twoRows();
    const card = views.card(second);
    drag(views, card, -60, 0, { cancel: true });
    assert.equal(views.row(second).classList.contains('is-swiped'), false);
    drag(views, card, -60);
    assert.equal(views.row(second).classList.contains('is-swiped'), true);
    views.clock.advance(500);
    drag(views, card, 60, 0, { cancel: true });
    assert.equal(views.row(second).classList.contains('is-swiped'), true, 'still open');
    views.clock.advance(500);
    drag(views, card, 60);
    assert.equal(views.row(second).classList.contains('is-swiped'), false, 'dragged shut');
  });

  test('clicks after a swipe: swallowed for 450 ms, then closing the swipe, then opening', async () => {
    const { views, first, second } = await twoRows();
    const card = views.card(second);
    drag(views, card, -60);
    const swallowed = new views.window.MouseEvent('click', { bubbles: true, cancelable: true });
    card.dispatchEvent(swallowed);
    assert.equal(swallowed.defaultPrevented, true);
    assert.equal(views.row(second).classList.contains('is-swiped'), true);
    views.clock.advance(450);
    card.click();
    assert.equal(views.row(second).classList.contains('is-swiped'), false, 'a click on a swiped row closes it');
    await views.idle();
    assert.equal(views.state.activeId, first);
    card.click();
    await views.idle();
    assert.equal(views.state.activeId, second);
  });

  test('one open swipe at a time; a press outside the rows, a search or a view switch closes it', async () => {
    const { views, first, second } = await twoRows();
    drag(views, views.card(second), -60);
    views.clock.advance(500);
    drag(views, views.card(first), -60);
    assert.equal(views.row(second).classList.contains('is-swiped'), false);
    assert.equal(views.state.openSwipeId, first);
    views.pointer(views.elements.notesList, 'pointerdown', { clientX: 1, clientY: 1 });
    assert.equal(views.state.openSwipeId, null);
    assert.equal(views.row(first).classList.contains('is-swiped'), false);
  });

  test('the swipe action trashes the note; a Mac Ctrl-click does not', async () => {
    const cases = [
      ['plain click', {}, false, true],
      ['Ctrl-click on a Mac is a context click', { ctrlKey: true }, true, false],
      ['Ctrl-click elsewhere trashes', { ctrlKey: true }, false, true],
      ['secondary button', { button: 2 }, false, false],
    ];
    for (const [name, init, isMac, trashed] of cases) {
      const { views, second } = await twoRows({ isMac });
      const quick = views.row(second).querySelector('.note-quick-action');
      const click = new views.window.MouseEvent('click', { bubbles: true, cancelable: true, ...init });
      let reachedCard = false;
      views.card(second).addEventListener('click', () => {
        reachedCard = true;
      });
      quick.dispatchEvent(click);
      await views.idle();
      assert.equal(isSetDeleted(await views.store.getNote(second)), trashed, name);
      assert.equal(reachedCard, false, `${name}: the click stays with the action`);
    }
    const { views, second } = await twoRows();
    drag(views, views.card(second), -60);
    views.row(second).querySelector('.note-swipe-action').click();
    await views.idle();
    assert.equal(isSetDeleted(await views.store.getNote(second)), true);
    assert.equal(views.state.openSwipeId, null);
  });
});

function isSetDeleted(stored) {
  return stored.deletedAt !== null && stored.deletedAt !== undefined;
}

test('list texts are the page texts', () => {
  assert.equal(LIST_TEXTS.trashed, '已移到最近删除。 ');
  assert.equal(LIST_TEXTS.restored, '笔记已恢复。');
});
