import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { openViews, note, noteId, settle } from './note-views-page.mjs';
import { chromiumMissing, launchChromium, serveWeb } from '../lib/chromium.mjs';
import { attachmentReference } from '../../../web/notes/images/attachments.js';
import { EDITOR_TEXTS } from '../../../web/notes/views/note-editor.js';
import { applyLineFormat, insertImageReferences, offsetAcrossChange } from '../../../web/notes/views/note-text.js';

const REF = '![图](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)';
const PNG = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13);
const png = (name) => new File([PNG], name, { type: 'image/png' });

describe('applyLineFormat', () => {
  // [name, text, start, end, format, expected body, expected selection]
  const applied = [
    ['empty middle line becomes the heading prefix alone', 'one\n\nthree', 4, 4, 'heading', 'one\n## \nthree', [7, 7]],
    ['plain line to heading, caret keeps its place', 'abc', 1, 1, 'heading', '## abc', [4, 4]],
    ['heading again gives the plain line back', '## abc', 4, 4, 'heading', 'abc', [1, 1]],
    ['level 1 becomes level 2', '# abc', 5, 5, 'heading', '## abc', [6, 6]],
    ['level 3 becomes level 2', '### abc', 0, 7, 'heading', '## abc', [0, 6]],
    ['two bullet items lose their bullets', '- a\n- b', 0, 7, 'bullet', 'a\nb', [0, 3]],
    ['a checked item stays, a plain line gets an unchecked box', '- [x] done\nplain', 0, 16, 'checklist',
      '- [x] done\n- [ ] plain', [0, 22]],
    ['ordered item and quote become bullets', '1. item\n> quote', 0, 15, 'bullet', '- item\n- quote', [0, 14]],
    ['an asterisk bullet keeps its mark', '* star\nplain', 0, 12, 'bullet', '* star\n- plain', [0, 14]],
    ['a bullet becomes an unchecked item', '- item', 6, 6, 'checklist', '- [ ] item', [10, 10]],
    ['a selection ending after a line break leaves the next line', 'a\nb\nc', 0, 2, 'quote', '> a\nb\nc', [0, 3]],
    ['blank lines inside a selection stay', 'a\n\nb', 0, 4, 'bullet', '- a\n\n- b', [0, 8]],
    ['CRLF line breaks are kept', 'a\r\nb', 0, 4, 'quote', '> a\r\n> b', [0, 8]],
    ['lone CR line breaks are kept', 'a\rb', 2, 3, 'quote', 'a\r> b', [2, 5]],
    ['a short indent is kept before the prefix', '  two', 5, 5, 'heading', '  ## two', [8, 8]],
    ['a caret inside the indent stays', '   x', 1, 1, 'quote', '   > x', [1, 1]],
    ['a caret inside the old prefix moves to the content start', '- [ ] task', 2, 2, 'bullet', '- task', [2, 2]],
    ['a byte-order mark belongs to the indent', '\uFEFFtitle', 1, 1, 'heading', '\uFEFF## title', [4, 4]],
    ['a bare heading mark is removed', 'x\n##', 4, 4, 'heading', 'x\n', [2, 2]],
    ['the line after a closed fence is free', '```\ncode\n```\nafter', 17, 17, 'quote', '```\ncode\n```\n> after', [19, 19]],
    ['the line after front matter is free', '---\ntitle: x\n---\nbody', 20, 20, 'bullet', '---\ntitle: x\n---\n- body', [22, 22]],
    ['a line next to an image line is free', `${REF}\nnext`, REF.length + 1, REF.length + 1, 'quote', `${REF}\n> next`,
      [REF.length + 3, REF.length + 3]],
  ];
  const refused = [
    ['unknown format', 'abc', 0, 0, 'bold'],
    ['inherited name', 'abc', 0, 0, 'toString'],
    ['negative start', 'abc', -1, 0, 'heading'],
    ['end before start', 'abc', 2, 1, 'heading'],
    ['end past the text', 'abc', 0, 4, 'heading'],
    ['a fractional offset', 'abc', 0.5, 1, 'heading'],
    ['text that is not a text', 42, 0, 0, 'heading'],
    ['between CR and LF', 'a\r\nb', 2, 2, 'heading'],
    ['inside a surrogate pair', '😀x', 1, 1, 'heading'],
    ['only blank lines selected', '\n\n', 0, 2, 'heading'],
    ['a line inside a code fence', '```\ncode\n```', 5, 5, 'quote'],
    ['the fence line itself', '```js\ncode\n```', 0, 0, 'quote'],
    ['an unclosed tilde fence runs to the end', '~~~~\nx\n~~~\ny', 13, 13, 'quote'],
    ['a front-matter line', '---\ntitle: x\n---\nbody', 6, 6, 'bullet'],
    ['an unclosed front matter protects everything', '---\ntitle\nbody', 12, 12, 'bullet'],
    ['a line indented by four blanks', '    code', 5, 5, 'bullet'],
    ['a line indented by a tab', '\tcode', 2, 2, 'bullet'],
    ['a line holding an image reference', `see ${REF}`, 0, 0, 'quote'],
    ['a selection touching an image line', `a\n${REF}`, 0, 3, 'quote'],
  ];

  test('applied formats and their selections', () => {
    for (const [name, text, start, end, format, body, [selStart, selEnd]] of applied) {
      const result = applyLineFormat(text, start, end, format);
      assert.ok(result, name);
      assert.equal(result.body, body, name);
      assert.deepEqual([result.start, result.end], [selStart, selEnd], name);
      const rebuilt = text.slice(0, result.replacementStart) + result.replacement + text.slice(result.replacementEnd);
      assert.equal(rebuilt, body, `${name}: the replacement span rebuilds the body`);
    }
  });

  test('refused formats', () => {
    for (const [name, text, start, end, format] of refused) assert.equal(applyLineFormat(text, start, end, format), null, name);
  });

  test('the replacement covers only the selected lines', () => {
    const result = applyLineFormat('keep\nchange me\nkeep', 7, 7, 'quote');
    assert.deepEqual(
      [result.replacementStart, result.replacementEnd, result.replacement],
      [5, 14, '> change me'],
    );
  });
});

describe('insertImageReferences', () => {
  const records = [
    { id: '0f8fad5b-d9cb-469f-a165-70867728950e', name: 'one.png' },
    { id: '7c9e6679-7425-40de-944b-e07fc1f90ae7', name: 'two.png' },
  ];
  const [r1, r2] = records.map(attachmentReference);

  test('references on lines of their own, over the selection or at the end', () => {
    const cases = [
      ['two images in the middle of a word', 'hello', { body: 'hello', start: 2, end: 2 }, records,
        `he\n${r1}\n${r2}\n\nllo`, `he\n${r1}\n${r2}\n\n`.length],
      ['a selected word is replaced', 'a word here', { body: 'a word here', start: 2, end: 6 }, records.slice(0, 1),
        `a \n${r1}\n\n here`, `a \n${r1}\n\n`.length],
      ['line breaks around the caret are reused', 'a\n\nb', { body: 'a\n\nb', start: 2, end: 2 }, records.slice(0, 1),
        `a\n${r1}\n\nb`, `a\n${r1}\n`.length],
      ['an empty body', '', { body: '', start: 0, end: 0 }, records.slice(0, 1), `${r1}\n`, r1.length + 1],
      ['a body that changed since: appended at the end', 'abc', { body: 'ab', start: 1, end: 1 }, records.slice(0, 1),
        `abc\n${r1}\n`, `abc\n${r1}\n`.length],
    ];
    for (const [name, body, point, given, expected, caret] of cases) {
      assert.deepEqual(insertImageReferences(body, point, given), { body: expected, caret }, name);
    }
  });
});

describe('offsetAcrossChange', () => {
  test('an offset keeps its place in the unchanged text around a change', () => {
    // [name, before, after, offset, expected]
    const cases = [
      ['before an insertion further on', 'alpha\nbeta', 'alpha\nbeta\ngamma', 5, 5],
      ['at the place of an insertion: stays before it', 'abc', 'abcXYZ', 3, 3],
      ['after an insertion earlier on', 'alpha\nbeta', 'new\nalpha\nbeta', 8, 12],
      ['after a deletion earlier on', 'one two three', 'one three', 13, 9],
      ['inside a replaced stretch: the end of the new one', 'abcdef', 'abXYZef', 3, 5],
      ['changes on both sides of it', 'alpha\nbeta', 'first\nalpha\nbeta\nlast', 5, 11],
      ['inside a removed stretch', 'keep this gone keep', 'keep keep', 11, 5],
      ['the start and the end of the text', 'abc', 'xabcx', 0, 0],
      ['the end after an insertion at the start', 'abc', 'xabc', 3, 4],
      ['identical texts', 'same', 'same', 2, 2],
      ['never inside a surrogate pair', '\uD83D\uDE00', '\uD83C\uDE00', 1, 2],
    ];
    for (const [name, before, after, offset, expected] of cases) {
      assert.equal(offsetAcrossChange(before, after, offset), expected, name);
    }
  });
});

describe('the editor on the page', () => {
  test('a text changed by a sync reaches the text area with the caret kept, and typing goes on from it', async () => {
    const id = noteId();
    const views = await openViews({ notes: [note(id, { body: 'alpha\nbeta' })] });
    const area = views.elements.editor;
    area.focus();
    area.setSelectionRange(5, 5);
    // Another device's lines, merged into the open note.
    views.list.activeNote().body = 'first\nalpha\nbeta\nlast';
    views.editor.renderEditor({ preserveCaret: true });
    assert.equal(area.value, 'alpha\nbeta', 'a plain redraw keeping the caret leaves the text area alone');
    views.editor.renderEditor({ preserveCaret: true, followChanges: true });
    assert.equal(area.value, 'first\nalpha\nbeta\nlast');
    assert.deepEqual([area.selectionStart, area.selectionEnd], [11, 11], 'still after "alpha"');
    views.type(' one', { at: area.selectionStart });
    assert.equal(views.list.activeNote().body, 'first\nalpha one\nbeta\nlast');
    await views.saved();
    assert.equal((await views.store.getNote(id)).body, 'first\nalpha one\nbeta\nlast');
  });

  test('preview is decided per note; the mode buttons switch it', async () => {
    const [headed, plain] = [noteId(), noteId()];
    const views = await openViews({
      notes: [
        note(headed, { updatedAt: 9, body: `# Title\n\n${REF}\nText <b>bold</b>\n\n` }),
        note(plain, { updatedAt: 1, body: 'plain text' }),
      ],
    });
    const { elements, state } = views;
    assert.equal(state.editorMode, 'preview');
    assert.equal(elements.editor.hidden, true);
    assert.equal(elements.editorPreview.hidden, false);
    assert.equal(elements.previewMode.getAttribute('aria-pressed'), 'true');
    assert.equal(elements.editMode.getAttribute('aria-pressed'), 'false');
    const article = elements.editorPreview.firstElementChild;
    assert.deepEqual([...article.children].map((child) => [child.tagName, child.textContent]),
      [['H2', 'Title'], ['P', 'Text <b>bold</b>']]);
    assert.equal(elements.editorPreview.querySelectorAll('img, b').length, 0);

    views.card(plain).click();
    await views.idle();
    assert.equal(state.editorMode, 'edit');
    assert.equal(elements.editor.hidden, false);
    assert.equal(elements.editorPreview.hidden, true);
    assert.equal(elements.editor.value, 'plain text');

    elements.previewMode.click();
    assert.equal(state.editorMode, 'preview');
    assert.equal(views.document.activeElement, elements.editorPreview);
    assert.equal(elements.editorPreview.textContent, 'plain text');
    elements.editMode.click();
    assert.equal(views.document.activeElement, elements.editor);

    views.card(headed).click();
    await views.idle();
    assert.equal(state.editorMode, 'preview', 'decided again for the other note');
  });

  test('the header follows the open note; without one the empty state shows', async () => {
    const [trashed, live] = [noteId(), noteId()];
    const views = await openViews({
      notes: [note(live, { body: `abc ${REF}\n😀`, updatedAt: 1_700_000_000_000 }), note(trashed, { deletedAt: 1, updatedAt: 1 })],
    });
    const { elements, state } = views;
    assert.equal(elements.editedTime.textContent, '刚刚修改');
    assert.equal(elements.wordCount.textContent, '6 字');
    assert.equal(elements.editorEmpty.hidden, true);
    assert.equal(elements.editorView.hidden, false);
    assert.equal(elements.editorModeControl.hidden, false);
    assert.equal(elements.editorFooterHint.hidden, true);
    assert.equal(elements.purgeNote.hidden, true);
    assert.equal(elements.pinNote.hidden, false);
    for (const button of views.document.querySelectorAll('[data-format]')) assert.equal(button.disabled, false);

    await views.list.switchView('trash');
    assert.equal(state.activeId, trashed);
    assert.equal(elements.purgeNote.hidden, false);
    assert.equal(elements.purgeNote.disabled, true, 'no purge capability');
    assert.equal(elements.pinNote.hidden, true);
    assert.equal(elements.deleteNote.getAttribute('aria-label'), '恢复笔记');
    assert.equal(elements.deleteNote.title, '恢复笔记');
    assert.equal(elements.deleteNote.querySelector('path').getAttribute('d'), 'M4 12a8 8 0 1 0 2.34-5.66L4 8.68M4 4v4.68h4.68');
    for (const button of views.document.querySelectorAll('[data-format]')) assert.equal(button.disabled, true);
    state.purgeCapability = true;
    views.editor.renderEditor();
    assert.equal(elements.purgeNote.disabled, false);

    await views.list.toggleTrash(trashed);
    assert.equal(state.activeId, null);
    assert.equal(elements.editorEmpty.hidden, false);
    assert.equal(elements.editorView.hidden, true);
    assert.equal(elements.editorModeControl.hidden, true);
    assert.equal(elements.editorFooterHint.hidden, false);
    assert.equal(elements.editor.value, '');
    await views.list.switchView('notes');
    assert.equal(elements.deleteNote.getAttribute('aria-label'), '移到最近删除');
  });

  test('typing changes the note at once and saves it 260 ms after the last key', async () => {
    const id = noteId();
    const views = await openViews({ notes: [note(id, { body: 'Start' })] });
    const { elements, state, clock } = views;
    const generation = state.editGeneration;
    views.type(' more');
    assert.equal(views.list.activeNote().body, 'Start more');
    assert.equal(state.lastInputAt, clock.now());
    assert.equal(state.editGeneration, generation + 1);
    assert.equal(elements.editedTime.textContent, '正在编辑');
    assert.equal(elements.wordCount.textContent, '10 字');
    assert.equal(elements.syncLabel.textContent, '正在编辑，本机自动保存');
    assert.equal(views.row(id).querySelector('.note-title').textContent, 'Start', 'the list waits for the save');
    clock.advance(259);
    await views.idle();
    assert.equal((await views.store.getNote(id)).body, 'Start');
    clock.advance(1);
    await views.idle();
    assert.equal((await views.store.getNote(id)).body, 'Start more');
    assert.equal(views.row(id).querySelector('.note-title').textContent, 'Start more');
    assert.equal(elements.syncLabel.textContent, '本机已保存');
  });

  test('a note in the trash stays editable', async () => {
    const id = noteId();
    const views = await openViews({ notes: [note(id, { deletedAt: 1, body: 'old' })] });
    await views.list.switchView('trash');
    views.type(' text');
    await views.saved();
    assert.equal((await views.store.getNote(id)).body, 'old text');
  });
});

describe('format commands on the page', () => {
  // The browser's insert-text command as it behaves on a focused text area:
  // the selection is replaced, the caret follows, one input event fires.
  function provideInsertText(views, { fireInput = true, insert = (text) => text } = {}) {
    views.document.execCommand = (command, showUi, text) => {
      if (command !== 'insertText') return false;
      const area = views.document.activeElement;
      const { selectionStart, selectionEnd, value } = area;
      const inserted = insert(text);
      area.value = value.slice(0, selectionStart) + inserted + value.slice(selectionEnd);
      area.setSelectionRange(selectionStart + inserted.length, selectionStart + inserted.length);
      if (fireInput) area.dispatchEvent(new views.window.InputEvent('input', { bubbles: true, inputType: 'insertText' }));
      return true;
    };
  }

  async function editing(body) {
    const id = noteId();
    const views = await openViews({ notes: [note(id, { body })] });
    return { views, id };
  }

  test('through the insert-text command, saved like typing', async () => {
    const { views, id } = await editing('first\nsecond');
    provideInsertText(views);
    const { editor } = views.elements;
    editor.setSelectionRange(0, 12);
    views.document.getElementById('format-bullet').click();
    assert.equal(editor.value, '- first\n- second');
    assert.deepEqual([editor.selectionStart, editor.selectionEnd], [0, 16]);
    assert.equal(views.list.activeNote().body, '- first\n- second');
    assert.equal(views.document.activeElement, editor);
    await views.saved();
    assert.equal((await views.store.getNote(id)).body, '- first\n- second');
  });

  test('a command that raises no input event still records the change', async () => {
    const { views, id } = await editing('line');
    provideInsertText(views, { fireInput: false });
    views.elements.editor.setSelectionRange(2, 2);
    views.document.getElementById('format-checklist').click();
    assert.equal(views.list.activeNote().body, '- [ ] line');
    assert.deepEqual([views.elements.editor.selectionStart, views.elements.editor.selectionEnd], [8, 8]);
    await views.saved();
    assert.equal((await views.store.getNote(id)).body, '- [ ] line');
  });

  test('without the command the text and selection stay and the user is told', async () => {
    const { views } = await editing('line one');
    const { editor } = views.elements;
    assert.equal(typeof views.document.execCommand, 'undefined', 'jsdom has no editing commands');
    editor.setSelectionRange(1, 3);
    views.document.getElementById('format-quote').click();
    assert.equal(editor.value, 'line one');
    assert.deepEqual([editor.selectionStart, editor.selectionEnd], [1, 3]);
    assert.equal(views.list.activeNote().body, 'line one');
    assert.deepEqual(views.seen.toasts, [EDITOR_TEXTS.formatUnsupported]);
  });

  test('a command that inserts something else is reported as incomplete', async () => {
    const { views } = await editing('line');
    provideInsertText(views, { insert: (text) => `${text}?` });
    views.document.getElementById('format-quote').click();
    assert.deepEqual(views.seen.toasts, [EDITOR_TEXTS.formatIncomplete]);
  });

  test('refused formats change nothing and say why', async () => {
    const cases = [
      ['blank lines only', 'a\n\n\nb', 2, 4],
      ['an image line', `x\n${REF}`, 3, 3],
      ['code', '```\ncode\n```', 5, 5],
    ];
    for (const [name, body, start, end] of cases) {
      const { views } = await editing(body);
      provideInsertText(views);
      if (views.state.editorMode === 'preview') views.elements.editMode.click();
      views.elements.editor.setSelectionRange(start, end);
      views.document.getElementById('format-heading').click();
      assert.equal(views.elements.editor.value, body, name);
      assert.deepEqual(views.seen.toasts, [EDITOR_TEXTS.formatRefused], name);
    }
  });

  test('from the preview: back to editing, applied to the last line', async () => {
    const { views } = await editing('# Title\nlast line');
    provideInsertText(views);
    assert.equal(views.state.editorMode, 'preview');
    views.document.getElementById('format-quote').click();
    assert.equal(views.state.editorMode, 'edit');
    assert.equal(views.elements.editor.hidden, false);
    assert.equal(views.elements.editor.value, '# Title\n> last line');
  });

  test('no format while composing, while creating a note or under the restart lock', async () => {
    const { views } = await editing('line');
    provideInsertText(views);
    const { editor } = views.elements;
    const press = () => views.document.getElementById('format-heading').click();
    editor.dispatchEvent(new views.window.Event('compositionstart'));
    press();
    assert.equal(editor.value, 'line');
    editor.dispatchEvent(new views.window.Event('compositionend'));
    views.state.updateLocked = true;
    press();
    assert.equal(editor.value, 'line');
    views.state.updateLocked = false;
    press();
    assert.equal(editor.value, '## line');
    assert.deepEqual(views.seen.toasts, []);
  });

  test('a primary press on a format button keeps the text area focused', async () => {
    const { views } = await editing('line');
    const button = views.document.getElementById('format-heading');
    const primary = new views.window.MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 });
    button.dispatchEvent(primary);
    assert.equal(primary.defaultPrevented, true);
    const secondary = new views.window.MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 2 });
    button.dispatchEvent(secondary);
    assert.equal(secondary.defaultPrevented, false);
  });
});

describe('images', () => {
  function paste(views, files, types = files.map((file) => file.type)) {
    const event = new views.window.Event('paste', { bubbles: true, cancelable: true });
    const items = files.map((file, index) => ({ kind: 'file', type: types[index], getAsFile: () => file }));
    items.push({ kind: 'string', type: 'text/plain', getAsFile: () => null });
    Object.defineProperty(event, 'clipboardData', { value: { items } });
    views.elements.editor.dispatchEvent(event);
    return event;
  }

  test('pasting two images in the middle of a word', async () => {
    const id = noteId();
    const views = await openViews({ notes: [note(id, { body: 'hello' })] });
    const { editor } = views.elements;
    editor.focus();
    editor.setSelectionRange(2, 2);
    const event = paste(views, [png('one.png'), png('two.png')]);
    assert.equal(event.defaultPrevented, true);
    assert.equal(views.state.imageImports.get(id), 2);
    await settle(() => views.state.imageImports.size === 0);
    await views.idle();
    const body = views.list.activeNote().body;
    const lines = body.split('\n');
    assert.equal(lines.length, 5);
    assert.equal(lines[0], 'he');
    assert.match(lines[1], /^!\[one\.png\]\(attachment:[0-9a-f-]{36}\)$/);
    assert.match(lines[2], /^!\[two\.png\]\(attachment:[0-9a-f-]{36}\)$/);
    assert.deepEqual(lines.slice(3), ['', 'llo']);
    assert.equal(editor.value, body);
    assert.equal(editor.selectionStart, body.length - 3, 'the caret sits before the second half');
    const stored = await views.store.getNote(id);
    assert.equal(stored.body, body);
    for (const line of lines.slice(1, 3)) {
      const attachmentId = /attachment:([0-9a-f-]{36})/.exec(line)[1];
      assert.equal((await views.store.getAttachment(attachmentId)).mime, 'image/png');
    }
    assert.ok(views.seen.gallery.some(([shown, pending]) => shown === id && pending === 2), 'the gallery heard of two pending images');
    assert.deepEqual(views.seen.gallery.at(-1), [id, 0]);
    assert.deepEqual(views.seen.toasts, []);
    assert.equal(views.row(id).querySelector('.note-preview').textContent, 'llo · 2 张图片');
  });

  test('a paste without images is left to the text area', async () => {
    const views = await openViews({ notes: [note(noteId())] });
    const event = paste(views, [new File(['text'], 'a.txt', { type: 'text/plain' })]);
    assert.equal(event.defaultPrevented, false);
    assert.equal(views.state.imageImports.size, 0);
  });

  test('picking images, then typing before the picker closes, appends them at the end', async () => {
    const id = noteId();
    const views = await openViews({ notes: [note(id, { body: 'abc' })] });
    const { editor, imageInput } = views.elements;
    let opened = 0;
    imageInput.addEventListener('click', (event) => {
      event.preventDefault();
      opened += 1;
    });
    editor.setSelectionRange(1, 1);
    views.document.getElementById('compose-image').click();
    assert.equal(opened, 1);
    assert.deepEqual(views.state.imagePickerTarget, {
      noteId: id, body: 'abc', start: 1, end: 1,
    });
    views.type('def');
    Object.defineProperty(imageInput, 'files', { value: [png('late.png')], configurable: true });
    imageInput.dispatchEvent(new views.window.Event('change'));
    assert.equal(views.state.imagePickerTarget, null);
    await settle(() => views.state.imageImports.size === 0);
    await views.idle();
    assert.match(views.list.activeNote().body, /^abcdef\n!\[late\.png\]\(attachment:[0-9a-f-]{36}\)\n$/);
  });

  test('a picker closed without a choice forgets its target', async () => {
    const views = await openViews({ notes: [note(noteId())] });
    views.elements.imageInput.addEventListener('click', (event) => event.preventDefault());
    views.elements.addImage.click();
    assert.notEqual(views.state.imagePickerTarget, null);
    views.elements.imageInput.dispatchEvent(new views.window.Event('cancel'));
    assert.equal(views.state.imagePickerTarget, null);
  });

  test('per-image failures and notes that went away', async () => {
    const id = noteId();
    const other = noteId();
    const views = await openViews({ notes: [note(id, { body: 'x', updatedAt: 9 }), note(other, { updatedAt: 1 })] });
    const bad = new File([Uint8Array.of(1, 2, 3)], 'bad.png', { type: 'image/png' });
    await views.editor.addImages([bad, png('good.png'), new File(['t'], 't.txt', { type: 'text/plain' })]);
    assert.equal(views.seen.toasts.length, 1);
    assert.match(views.seen.toasts[0], /^已添加 1 张图片；支持 PNG、JPEG、WebP 或 GIF 图片$/);

    await views.editor.addImages([bad]);
    assert.equal(views.seen.toasts.at(-1), '支持 PNG、JPEG、WebP 或 GIF 图片');

    const point = views.editor.captureInsertionPoint();
    views.state.notes = views.state.notes.filter((candidate) => candidate.id !== id);
    const before = views.state.notes.map((candidate) => candidate.body);
    await views.editor.addImages([png('orphan.png')], point);
    assert.equal(views.seen.toasts.at(-1), '原笔记已不可用，图片没有插入其他笔记。');
    assert.deepEqual(views.state.notes.map((candidate) => candidate.body), before);
    assert.equal(views.state.imageImports.size, 0);
  });

  test('images for a note that is no longer open go to that note', async () => {
    const [first, second] = [noteId(), noteId()];
    const views = await openViews({ notes: [note(first, { body: 'one', updatedAt: 9 }), note(second, { body: 'two', updatedAt: 1 })] });
    const point = views.editor.captureInsertionPoint();
    await views.editor.showNote(second);
    await views.editor.addImages([png('p.png')], point);
    assert.equal(views.seen.toasts.at(-1), '图片已添加到原笔记。');
    assert.match((await views.store.getNote(first)).body, /^one\n!\[p\.png\]/);
    assert.equal(views.elements.editor.value, 'two');
  });
});

describe('navigation', () => {
  test('the last of two quick openings wins, and the text area gets the focus on the next frame', async () => {
    const [a, b, c] = [noteId(), noteId(), noteId()];
    const views = await openViews({ notes: [note(a, { updatedAt: 3 }), note(b, { updatedAt: 2 }), note(c, { updatedAt: 1 })] });
    const first = views.editor.showNote(b);
    const second = views.editor.showNote(c);
    await Promise.all([first, second]);
    assert.equal(views.state.activeId, c);
    assert.notEqual(views.document.activeElement, views.elements.editor);
    views.clock.advance(16);
    assert.equal(views.document.activeElement, views.elements.editor);
  });

  test('a note missing from the working copy is not opened', async () => {
    const a = noteId();
    const views = await openViews({ notes: [note(a)] });
    await views.editor.showNote('no-such-note');
    assert.equal(views.state.activeId, a);
  });
});

// The text area's own undo history in real Chromium, across a toolbar format.
describe('undo across formatting in Chromium', { skip: chromiumMissing }, () => {
  let browser;
  let server;

  before(async () => {
    server = await serveWeb();
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  test('a format is one undo step, and redo brings it back', async () => {
    const page = await browser.newPage();
    // The page without its app: only the editor module runs on it.
    await page.route('**/main.js', (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
    await page.goto(`${server.url}index.html`);
    await page.evaluate(async () => {
      const { createNoteEditor } = await import('/notes/views/note-editor.js');
      const { createElementMap } = await import('/shell/element-map.js');
      const { createUiState } = await import('/shell/ui-state.js');
      const state = createUiState();
      const current = {
        id: 'n1', body: '', updatedAt: Date.now(), deletedAt: null, pinned: false,
      };
      state.notes = [current];
      state.activeId = 'n1';
      window.toasts = [];
      const noop = () => {};
      const editor = createNoteEditor({
        state,
        elements: createElementMap(document),
        document,
        clock: { now: () => Date.now(), requestAnimationFrame: (cb) => requestAnimationFrame(cb) },
        store: null,
        hooks: {
          activeNote: () => current,
          markEdited: noop,
          renderNoteList: noop,
          scheduleActiveNoteSave: noop,
          showSavedStatus: noop,
          showToast: (text) => window.toasts.push(text),
          closeEditorView: noop,
          refreshGallery: noop,
          isPhone: () => false,
        },
      });
      editor.install();
      editor.renderEditor();
      window.currentNote = current;
    });
    const area = page.locator('#editor');
    await area.click();
    await page.keyboard.type('first line');
    await page.click('#format-heading');
    assert.equal(await area.inputValue(), '## first line');
    assert.equal(await page.evaluate(() => window.currentNote.body), '## first line');
    await page.keyboard.type('!');
    assert.equal(await area.inputValue(), '## first line!');
    await page.keyboard.press('Control+z');
    assert.equal(await area.inputValue(), '## first line');
    await page.keyboard.press('Control+z');
    assert.equal(await area.inputValue(), 'first line', 'the format is undone as one step');
    assert.equal(await page.evaluate(() => window.currentNote.body), 'first line', 'undo reaches the note too');
    await page.keyboard.press('Control+Shift+z');
    assert.equal(await area.inputValue(), '## first line');
    assert.deepEqual(await page.evaluate(() => window.toasts), []);
    await page.close();
  });
});
