import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { openViews, note, noteId, settle } from './note-views-page.mjs';
import {
  clampMenuPosition, menuItemsFor, NOTE_ACTION_TEXTS, NoteContextMenu,
} from '../../../web/notes/views/note-menu.js';

const REF = '![图](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)';

describe('menu entries', () => {
  const live = { id: 'n', body: 'x', deletedAt: null, pinned: false };
  const entries = (items) => items.map((item) => [item.id, item.label, item.group, item.disabled, Boolean(item.dangerous)]);

  test('by note state and capabilities', () => {
    const cases = [
      ['a live note', live, {}, [
        ['open', '打开笔记', 'open', false, false],
        ['pin', '置顶笔记', 'open', false, false],
        ['copy', '复制正文', 'export', false, false],
        ['export', '导出 Markdown…', 'export', false, false],
        ['trash', '移到最近删除', 'delete', false, true],
      ]],
      ['a pinned note', { ...live, pinned: true }, {}, [
        ['open', '打开笔记', 'open', false, false],
        ['pin', '取消置顶', 'open', false, false],
        ['copy', '复制正文', 'export', false, false],
        ['export', '导出 Markdown…', 'export', false, false],
        ['trash', '移到最近删除', 'delete', false, true],
      ]],
      ['a note in the trash', { ...live, deletedAt: 5, pinned: true }, { reveal: { supported: true, enabled: true } }, [
        ['open', '打开笔记', 'open', false, false],
        ['copy', '复制正文', 'export', false, false],
        ['export', '导出 Markdown…', 'export', false, false],
        ['restore', '恢复笔记', 'delete', false, false],
      ]],
      ['a note in the trash that can be purged', { ...live, deletedAt: 5 }, { canPurge: true }, [
        ['open', '打开笔记', 'open', false, false],
        ['copy', '复制正文', 'export', false, false],
        ['export', '导出 Markdown…', 'export', false, false],
        ['restore', '恢复笔记', 'delete', false, false],
        ['purge', '彻底删除…', 'delete', false, true],
      ]],
      ['busy: everything disabled', live, { busy: true, canPurge: true }, [
        ['open', '打开笔记', 'open', true, false],
        ['pin', '置顶笔记', 'open', true, false],
        ['copy', '复制正文', 'export', true, false],
        ['export', '导出 Markdown…', 'export', true, false],
        ['trash', '移到最近删除', 'delete', true, true],
      ]],
    ];
    for (const [name, value, caps, expected] of cases) assert.deepEqual(entries(menuItemsFor(value, caps)), expected, name);
  });

  test('the location entries follow the reveal state', () => {
    const location = (reveal) => menuItemsFor(live, { reveal }).filter((item) => item.group === 'location').map((item) => [item.id, item.label]);
    const cases = [
      [undefined, []],
      [{ supported: false, enabled: false }, []],
      [{ supported: true, enabled: true }, [['reveal', '在 Finder 中显示']]],
      [{ supported: true, enabled: false, settingsRequired: true, reason: '先选择本地 Markdown 笔记文件夹' }, [['folderSettings', '设置笔记文件夹…']]],
      [{ supported: true, enabled: false, reason: '这篇笔记尚无已落盘的 Markdown 文件' }, []],
    ];
    for (const [reveal, expected] of cases) assert.deepEqual(location(reveal), expected, JSON.stringify(reveal));
  });

  test('no entries for a missing, id-less or purged note', () => {
    for (const value of [null, undefined, { ...live, id: '' }, { ...live, id: 7 }, { ...live, purgedAt: 9, deletedAt: 9 }]) {
      assert.deepEqual(menuItemsFor(value, {}), [], JSON.stringify(value));
    }
  });

  test('clampMenuPosition', () => {
    const cases = [
      [[100, 100, 200, 150, 1000, 800, 8], { left: 100, top: 100 }],
      [[990, 790, 200, 150, 1000, 800, 8], { left: 792, top: 642 }],
      [[-40, -3, 200, 150, 1000, 800, 8], { left: 8, top: 8 }],
      [[500, 500, 2000, 2000, 1000, 800, 8], { left: 8, top: 8 }],
      [[Number.NaN, Infinity, 10, 10, 100, 100, Number.NaN], { left: 0, top: 0 }],
      [[0, 0, 10, 10, 100, 100, 100], { left: 24, top: 24 }],
      [[95, 95, 10, 10, 100, 100, -5], { left: 90, top: 90 }],
    ];
    for (const [args, expected] of cases) assert.deepEqual(clampMenuPosition(...args), expected, JSON.stringify(args));
  });
});

describe('the context menu on the page', () => {
  async function pageWith(notes, options) {
    const views = await openViews({ notes, ...options });
    const menu = views.menu.element;
    const actions = () => [...menu.querySelectorAll('.note-context-menu__item')].map((item) => item.dataset.action);
    const rightClick = (target, init = {}) => {
      const event = new views.window.MouseEvent('contextmenu', {
        bubbles: true, cancelable: true, clientX: 40, clientY: 60, ...init,
      });
      if (init.pointerType) Object.defineProperty(event, 'pointerType', { value: init.pointerType });
      target.dispatchEvent(event);
      return event;
    };
    return {
      views, menu, actions, rightClick,
    };
  }

  test('construction needs the list, the note lookup and the action', () => {
    const list = {};
    for (const options of [{}, { list, getNote: () => null }, { list, onAction: () => {} }, { getNote: () => null, onAction: () => {} }]) {
      assert.throws(() => NoteContextMenu(options), { name: 'TypeError', message: 'note_context_menu_adapter_required' });
    }
  });

  test('a secondary click on a card opens the menu there; on the empty list nothing happens', async () => {
    const id = noteId();
    const { views, menu, actions, rightClick } = await pageWith([note(id)]);
    assert.equal(menu.parentNode, views.document.body);
    assert.equal(menu.hidden, true);
    assert.equal(menu.getAttribute('role'), 'menu');

    const outside = rightClick(views.elements.notesList);
    assert.equal(outside.defaultPrevented, false);
    assert.equal(menu.hidden, true);

    const event = rightClick(views.card(id).querySelector('.note-title'));
    assert.equal(event.defaultPrevented, true);
    assert.equal(views.menu.isOpen, true);
    assert.equal(menu.getAttribute('aria-label'), '笔记操作');
    assert.deepEqual(actions(), ['open', 'pin', 'copy', 'export', 'trash']);
    assert.deepEqual([...menu.children].map((child) => child.className.split(' ')[0]), [
      'note-context-menu__item', 'note-context-menu__item', 'note-context-menu__separator',
      'note-context-menu__item', 'note-context-menu__item', 'note-context-menu__separator', 'note-context-menu__item',
    ]);
    const trashItem = menu.querySelector('[data-action="trash"]');
    assert.equal(trashItem.classList.contains('is-dangerous'), true);
    assert.equal(trashItem.getAttribute('role'), 'menuitem');
    assert.equal(trashItem.tabIndex, -1);
    assert.equal(trashItem.querySelector('.note-context-menu__content > span').textContent, '移到最近删除');
    assert.equal(trashItem.querySelector('svg path').getAttribute('d'), 'M4 7h16 M9 7V4h6v3 M6 7l1 14h10l1-14 M10 11v6 M14 11v6');
    assert.equal(views.document.activeElement, menu.querySelector('[data-action="open"]'));
    assert.deepEqual([menu.style.left, menu.style.top], ['40px', '60px']);
    assert.equal(menu.style.visibility, '');
    assert.equal(menu.style.maxHeight, `${views.window.innerHeight - 16}px`);
  });

  test('touch contexts keep the platform behaviour', async () => {
    const id = noteId();
    const { views, rightClick } = await pageWith([note(id)]);
    const event = rightClick(views.card(id), { pointerType: 'touch' });
    assert.equal(event.defaultPrevented, false);
    assert.equal(views.menu.isOpen, false);
  });

  test('keyboard: Shift+F10 opens at the card, arrows move, Escape returns the focus', async () => {
    const id = noteId();
    const { views, menu } = await pageWith([note(id)]);
    const card = views.card(id);
    card.focus();
    const open = views.key(card, { key: 'F10', shiftKey: true });
    assert.equal(open.defaultPrevented, true);
    assert.equal(views.menu.isOpen, true);
    // jsdom lays nothing out: the card sits at 0,0, so the menu goes to (20, 0) kept 8 px inside.
    assert.deepEqual([menu.style.left, menu.style.top], ['20px', '8px']);
    const focused = () => views.document.activeElement.dataset.action;
    assert.equal(focused(), 'open');
    const steps = [['ArrowDown', 'pin'], ['ArrowDown', 'copy'], ['End', 'trash'], ['ArrowDown', 'open'], ['ArrowUp', 'trash'], ['Home', 'open']];
    for (const [key, expected] of steps) {
      const event = views.key(views.document.activeElement, { key });
      assert.equal(event.defaultPrevented, true, key);
      assert.equal(focused(), expected, key);
    }
    assert.equal(views.key(views.document.activeElement, { key: 'a' }).defaultPrevented, false);
    views.key(views.document.activeElement, { key: 'Escape' });
    assert.equal(views.menu.isOpen, false);
    assert.equal(views.document.activeElement, card);

    views.key(card, { key: 'ContextMenu' });
    assert.equal(views.menu.isOpen, true);
    views.key(views.document.activeElement, { key: 'Tab' });
    assert.equal(views.menu.isOpen, false);
    assert.equal(views.document.activeElement, card);
  });

  test('choosing an entry closes the menu, returns the focus, then acts', async () => {
    const id = noteId();
    const { views, menu, rightClick } = await pageWith([note(id), note(noteId(), { updatedAt: 0 })]);
    const card = views.card(id);
    rightClick(card);
    menu.querySelector('[data-action="pin"]').click();
    assert.equal(views.menu.isOpen, false);
    assert.equal(views.document.activeElement, card);
    assert.deepEqual(views.seen.menuActions, [], 'the action runs in a later microtask');
    await views.idle();
    assert.deepEqual(views.seen.menuActions, [['pin', id]]);
    assert.equal((await views.store.getNote(id)).pinned, true);

    rightClick(views.card(id));
    assert.equal(menu.querySelector('[data-action="pin"]').textContent, '取消置顶');
    menu.querySelector('[data-action="trash"]').click();
    await views.idle();
    assert.notEqual((await views.store.getNote(id)).deletedAt, null);
    assert.equal(views.seen.toasts.at(-1), '已移到最近删除。 ');
  });

  test('entries are checked again when chosen', async () => {
    const id = noteId();
    const { views, menu, rightClick } = await pageWith([note(id)]);
    rightClick(views.card(id));
    views.state.trashBusy = true;
    menu.querySelector('[data-action="pin"]').click();
    await views.idle();
    assert.equal(views.menu.isOpen, false);
    assert.deepEqual(views.seen.menuActions, []);
    assert.equal((await views.store.getNote(id)).pinned, false);
    views.state.trashBusy = false;

    rightClick(views.card(id));
    views.state.notes.find((candidate) => candidate.id === id).purgedAt = 1;
    menu.querySelector('[data-action="pin"]').click();
    await views.idle();
    assert.equal(views.menu.isOpen, false);
    assert.deepEqual(views.seen.menuActions, []);
  });

  test('busy states keep the menu shut', async () => {
    const id = noteId();
    let finishExport;
    const invoke = async (command) => {
      if (command === 'native_file_create') return { handle: '0f8fad5b-d9cb-469f-a165-70867728950e' };
      if (command === 'native_file_export') return new Promise((resolve) => { finishExport = () => resolve({ saved: true }); });
      return null;
    };
    const { views, rightClick } = await pageWith([note(id)], { native: true, invoke });
    for (const flag of ['trashBusy', 'updateLocked', 'startupFailed']) {
      views.state[flag] = true;
      const event = rightClick(views.card(id));
      assert.equal(views.menu.isOpen, false, flag);
      assert.equal(event.defaultPrevented, false, flag);
      views.state[flag] = false;
    }
    const running = views.exporter.export(views.state.notes[0]);
    await settle(() => typeof finishExport === 'function');
    rightClick(views.card(id));
    assert.equal(views.menu.isOpen, false, 'while the exporter is busy');
    views.elements.shareNote.click();
    assert.equal(views.share.isOpen(), false, 'the share button does nothing either');
    finishExport();
    await running;
    rightClick(views.card(id));
    assert.equal(views.menu.isOpen, true);
  });

  test('a note in the trash: restore, and purge only online with a confirmed capability', async () => {
    const id = noteId();
    const { views, actions, rightClick, menu } = await pageWith([note(id, { deletedAt: 1 })]);
    await views.list.switchView('trash');
    rightClick(views.card(id));
    assert.equal(menu.getAttribute('aria-label'), '最近删除中的笔记操作');
    assert.deepEqual(actions(), ['open', 'copy', 'export', 'restore']);
    views.state.purgeCapability = true;
    rightClick(views.card(id));
    assert.deepEqual(actions(), ['open', 'copy', 'export', 'restore', 'purge']);
    views.setOnline(false);
    rightClick(views.card(id));
    assert.deepEqual(actions(), ['open', 'copy', 'export', 'restore']);
    menu.querySelector('[data-action="restore"]').click();
    await views.idle();
    assert.equal((await views.store.getNote(id)).deletedAt, null);
    assert.equal(views.seen.toasts.at(-1), '笔记已恢复。');
  });

  test('reveal states: the entry, the settings entry, or a hint', async () => {
    const id = noteId();
    let reveal = { supported: true, enabled: false, reason: '这篇笔记尚无已落盘的 Markdown 文件' };
    const { views, actions, rightClick, menu } = await pageWith([note(id)], { revealState: () => reveal });
    rightClick(views.card(id));
    assert.deepEqual(actions(), ['open', 'pin', 'copy', 'export', 'trash']);
    const hint = menu.querySelector('p.note-context-menu__hint');
    assert.equal(hint.getAttribute('role'), 'status');
    assert.equal(hint.textContent, '这篇笔记尚无已落盘的 Markdown 文件');

    reveal = { supported: true, enabled: false, settingsRequired: true, reason: '先选择本地 Markdown 笔记文件夹' };
    rightClick(views.card(id));
    assert.deepEqual(actions(), ['open', 'pin', 'copy', 'export', 'folderSettings', 'trash']);
    assert.equal(menu.querySelector('p.note-context-menu__hint'), null);
    menu.querySelector('[data-action="folderSettings"]').click();
    await views.idle();
    assert.deepEqual(views.seen.menuActions.at(-1), ['openSettings']);

    reveal = { supported: true, enabled: true };
    rightClick(views.card(id));
    assert.deepEqual(actions(), ['open', 'pin', 'copy', 'export', 'reveal', 'trash']);
    menu.querySelector('[data-action="reveal"]').click();
    await views.idle();
    assert.deepEqual(views.seen.menuActions.slice(-2), [['reveal', id], ['revealNote', id]]);
    assert.equal(views.seen.toasts.at(-1), 'reveal failed: markdown_note_not_mapped');
  });

  test('failing capabilities and failing actions reach the error toast', async () => {
    const id = noteId();
    const { views, menu, rightClick } = await pageWith([note(id)]);
    const original = views.state.purgeCapability;
    Object.defineProperty(views.state, 'purgeCapability', {
      get() {
        throw new Error('capabilities unavailable');
      },
      configurable: true,
    });
    rightClick(views.card(id));
    assert.equal(views.menu.isOpen, false);
    assert.deepEqual(views.seen.toasts, [NOTE_ACTION_TEXTS.failed]);
    Object.defineProperty(views.state, 'purgeCapability', { value: original, writable: true, configurable: true });

    // The clipboard refuses the text: the copy fails and says so.
    views.seen.clipboard.push = () => {
      throw new Error('clipboard refused');
    };
    rightClick(views.card(id));
    menu.querySelector('[data-action="copy"]').click();
    await settle(() => views.seen.toasts.length === 2);
    assert.equal(views.seen.toasts[1], NOTE_ACTION_TEXTS.failed);
  });

  test('closing: outside presses, scrolling, resizing, blur, a hidden page, a view switch', async () => {
    const id = noteId();
    const { views, menu, rightClick } = await pageWith([note(id)]);
    const closers = [
      ['pointerdown outside', () => views.pointer(views.document.body, 'pointerdown')],
      ['scroll', () => views.elements.notesList.dispatchEvent(new views.window.Event('scroll'))],
      ['resize', () => views.window.dispatchEvent(new views.window.Event('resize'))],
      ['blur', () => views.window.dispatchEvent(new views.window.Event('blur'))],
      ['hidden page', () => {
        Object.defineProperty(views.document, 'visibilityState', { value: 'hidden', configurable: true });
        views.document.dispatchEvent(new views.window.Event('visibilitychange'));
        Object.defineProperty(views.document, 'visibilityState', { value: 'visible', configurable: true });
      }],
      ['secondary click elsewhere', () => views.document.body.dispatchEvent(new views.window.MouseEvent('contextmenu', { bubbles: true }))],
      ['view switch', () => views.list.switchView('trash')],
    ];
    for (const [name, close] of closers) {
      rightClick(views.card(id));
      assert.equal(views.menu.isOpen, true, name);
      views.pointer(menu.firstElementChild, 'pointerdown');
      assert.equal(views.menu.isOpen, true, `${name}: a press inside the menu keeps it`);
      await close();
      assert.equal(views.menu.isOpen, false, name);
    }
  });

  test('the editor’s more button opens the menu for the open note below the button', async () => {
    const id = noteId();
    const { views, actions } = await pageWith([note(id)]);
    const more = views.document.getElementById('note-more');
    more.click();
    assert.equal(views.menu.isOpen, true);
    assert.deepEqual(actions(), ['open', 'pin', 'copy', 'export', 'trash']);
    assert.equal(views.menu.element.style.top, '8px');
    views.key(views.document.activeElement, { key: 'Escape' });
    assert.equal(views.document.activeElement, more);
  });

  test('destroy removes the menu for good', async () => {
    const id = noteId();
    const { views, menu, rightClick } = await pageWith([note(id)]);
    rightClick(views.card(id));
    views.menu.destroy();
    assert.equal(menu.isConnected, false);
    assert.equal(views.menu.isOpen, false);
    const event = rightClick(views.card(id));
    assert.equal(event.defaultPrevented, false);
    assert.equal(views.menu.openForNote(id), false);
  });

  test('an inert list opens nothing', async () => {
    const id = noteId();
    const { views, rightClick } = await pageWith([note(id)]);
    views.elements.appShell.setAttribute('inert', '');
    rightClick(views.card(id));
    assert.equal(views.menu.isOpen, false);
  });
});

describe('note actions', () => {
  test('copy waits for pending saves, so the clipboard gets the text as last typed', async () => {
    const id = noteId();
    const views = await openViews({ notes: [note(id, { body: 'draft' })] });
    views.type(' finished');
    assert.notEqual(views.state.saveTimer, null);
    await views.actions.handleNoteAction('copy', id);
    assert.deepEqual(views.seen.clipboard, ['draft finished']);
    assert.equal((await views.store.getNote(id)).body, 'draft finished');
    assert.deepEqual(views.seen.toasts, ['笔记正文已复制。']);
  });

  test('open, purge and the gates', async () => {
    const [first, second] = [noteId(), noteId()];
    const views = await openViews({ notes: [note(first, { updatedAt: 9 }), note(second, { updatedAt: 1, deletedAt: 1 })], phone: true });
    await views.actions.handleNoteAction('open', first);
    assert.equal(views.state.activeId, first);
    assert.equal(views.document.body.classList.contains('editor-open'), true);
    assert.equal(views.window.location.hash, `#note=${first}`);

    await views.actions.handleNoteAction('purge', second);
    assert.equal(views.seen.toasts.length, 1, 'the trash actions refuse without a capability');

    for (const flag of ['startupFailed', 'updateLocked']) {
      views.state[flag] = true;
      await views.actions.handleNoteAction('copy', first);
      await views.actions.handleNoteAction('pin', first);
      views.state[flag] = false;
    }
    assert.deepEqual(views.seen.clipboard, []);
    assert.equal((await views.store.getNote(first)).pinned, false);
    await views.actions.handleNoteAction('copy', 'missing');
    await views.actions.handleNoteAction('unknown', first);
    assert.deepEqual(views.seen.clipboard, []);
  });
});

describe('the share sheet', () => {
  test('previews the open note as text and acts on it', async () => {
    const cases = [
      ['text', '# 标题\n第一行\n第二行', '标题', '第一行 第二行'],
      ['one image only', REF, '图片笔记', '1 张图片'],
      ['empty', '', '新笔记', '随手记录，安心留存。'],
      ['markup', '<img src=x onerror="globalThis.hacked=1">\n<a href="javascript:alert(1)">x</a>',
        '<img src=x onerror="globalThis.hacked=1">', '<a href="javascript:alert(1)">x</a>'],
    ];
    for (const [name, body, title, preview] of cases) {
      const id = noteId();
      const views = await openViews({ notes: [note(id, { body })] });
      const dialog = views.elements.shareDialog;
      views.elements.shareNote.click();
      assert.equal(dialog.open, true, name);
      assert.equal(dialog.dataset.noteId, id, name);
      assert.equal(views.document.getElementById('share-preview-title').textContent, title, name);
      assert.equal(views.document.getElementById('share-preview-body').textContent, preview, name);
      assert.equal(dialog.querySelectorAll('.share-note-preview img, .share-note-preview a').length, 0, name);
    }
    assert.equal(globalThis.hacked, undefined);
  });

  test('copy and export close the sheet and act on the note it was opened for', async () => {
    const [first, second] = [noteId(), noteId()];
    const views = await openViews({ notes: [note(first, { body: 'first body', updatedAt: 9 }), note(second, { body: 'second', updatedAt: 1 })] });
    const dialog = views.elements.shareDialog;
    views.elements.shareNote.click();
    await views.editor.showNote(second);
    views.document.getElementById('share-copy').click();
    assert.equal(dialog.open, false);
    assert.equal(dialog.dataset.noteId, undefined);
    await settle(() => views.seen.clipboard.length === 1);
    assert.deepEqual(views.seen.clipboard, ['first body']);

    views.elements.shareNote.click();
    views.document.getElementById('share-export').click();
    await settle(() => views.seen.downloads.length === 1);
    assert.equal(views.seen.downloads[0].download, 'second.md');
    assert.equal(views.seen.toasts.at(-1), '已交给浏览器下载 Markdown，图片仍在Orvane内查看。');

    views.document.getElementById('share-copy').click();
    await views.idle();
    assert.equal(views.seen.clipboard.length, 1, 'a closed sheet does nothing');
  });

  test('a failing copy shows the generic toast', async () => {
    const id = noteId();
    const views = await openViews({ notes: [note(id)] });
    views.elements.shareNote.click();
    views.state.updateLocked = true;
    views.document.getElementById('share-copy').click();
    assert.equal(views.elements.shareDialog.open, true, 'ignored under the restart lock');
    views.state.updateLocked = false;
    views.seen.clipboard.push = () => {
      throw new Error('clipboard refused');
    };
    views.document.getElementById('share-copy').click();
    await settle(() => views.seen.toasts.length === 1);
    assert.deepEqual(views.seen.toasts, [NOTE_ACTION_TEXTS.failed]);
  });

  test('Tab stays among the sheet’s buttons; closing forgets the note', async () => {
    const views = await openViews({ notes: [note(noteId())] });
    const dialog = views.elements.shareDialog;
    views.elements.shareNote.click();
    const close = views.document.getElementById('close-note-share');
    const exportButton = views.document.getElementById('share-export');
    exportButton.focus();
    const forward = views.key(exportButton, { key: 'Tab' });
    assert.equal(forward.defaultPrevented, true);
    assert.equal(views.document.activeElement, close);
    const back = views.key(close, { key: 'Tab', shiftKey: true });
    assert.equal(back.defaultPrevented, true);
    assert.equal(views.document.activeElement, exportButton);
    const copy = views.document.getElementById('share-copy');
    copy.focus();
    const inner = views.key(copy, { key: 'Tab' });
    assert.equal(inner.defaultPrevented, false);
    close.click();
    assert.equal(dialog.open, false);
    assert.equal(dialog.dataset.noteId, undefined);
  });

  test('nothing to share without an open note or after a failed start', async () => {
    const views = await openViews({ notes: [note(noteId())] });
    views.state.startupFailed = true;
    views.elements.shareNote.click();
    assert.equal(views.elements.shareDialog.open, false);
    views.state.startupFailed = false;
    views.state.activeId = null;
    views.elements.shareNote.click();
    assert.equal(views.elements.shareDialog.open, false);
  });
});
