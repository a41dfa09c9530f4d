import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeServer } from '../../fake-server/server.mjs';
import { generateVaultKey } from '../../../web/notes/note-crypto.js';
import { detectPlatform } from '../../../web/shell/platform.js';
import {
  buildShell, createComponents, loadPage, openStore, settle, UUID_V4,
} from './shell-page.mjs';

const LINUX_SHELL = detectPlatform({ shell: { platform: 'linux' }, navigator: { platform: 'Linux x86_64' } });
const MAC_SHELL = detectPlatform({ shell: { platform: 'macos' }, navigator: { platform: 'MacIntel', userAgent: 'Macintosh' } });

async function readyShell({ platform = LINUX_SHELL, phone = false, components, meta = {}, store: givenStore } = {}) {
  const store = givenStore ?? (await openStore()).store;
  for (const [key, value] of Object.entries(meta)) await store.setMeta(key, value);
  const page = loadPage({ phone });
  const shell = buildShell(page, { store, platform, components });
  const failure = await shell.start();
  assert.equal(failure, null);
  return shell;
}

function note(id, updatedAt = 1, extra = {}) {
  return {
    id, body: `body ${id}`, createdAt: 1, updatedAt, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null, ...extra,
  };
}

describe('keyboard shortcuts', () => {
  test('labels and shortcut attributes: Ctrl and Control on Linux, ⌘ and Meta on Apple platforms', async () => {
    const cases = [
      [LINUX_SHELL, 'Ctrl K', '新建笔记（Ctrl N）', 'Control+N', 'Control+K'],
      [MAC_SHELL, '⌘ K', '新建笔记（⌘ N）', 'Meta+N', 'Meta+K'],
    ];
    for (const [platform, hint, title, newKeys, searchKeys] of cases) {
      const shell = await readyShell({ platform });
      const { document, elements } = shell;
      assert.equal(document.querySelector('.search-field kbd').textContent, hint);
      assert.equal(elements.newNote.title, title);
      assert.equal(elements.newNote.getAttribute('aria-keyshortcuts'), newKeys);
      assert.equal(elements.search.getAttribute('aria-keyshortcuts'), searchKeys);
    }
  });

  test('new note: Ctrl or Cmd with N on any platform creates and opens one saved note', async () => {
    const cases = [
      [LINUX_SHELL, { key: 'n', ctrlKey: true }],
      [LINUX_SHELL, { key: 'N', metaKey: true, shiftKey: true }],
      [MAC_SHELL, { key: 'n', ctrlKey: true }],
      [MAC_SHELL, { key: 'n', metaKey: true }],
    ];
    for (const [platform, init] of cases) {
      const shell = await readyShell({ platform });
      const event = shell.key(init, shell.elements.editor);
      assert.equal(event.defaultPrevented, true, JSON.stringify(init));
      await shell.idle();
      assert.equal(shell.state.notes.length, 1);
      const [created] = shell.state.notes;
      assert.match(created.id, UUID_V4);
      assert.equal(shell.state.activeId, created.id);
      assert.deepEqual(await shell.store.getNote(created.id), created);
      assert.equal((await shell.store.getOutboxOperation(created.id)).noteId, created.id);
      assert.equal(shell.elements.noteCount.textContent, '1 篇');
      assert.equal(shell.elements.editorView.hidden, false);
      assert.equal(shell.elements.syncLabel.textContent, '本机已保存');
      assert.equal(shell.elements.newNote.disabled, false);
    }
  });

  test('new note: keys typed before Ctrl+N stay in the open note, keys after it reach the new one before it is stored', async () => {
    const { store } = await openStore();
    await store.saveQueuedNote(note('old', 2));
    const shell = await readyShell({ store });
    await shell.views.showNote('old');
    const { editor } = shell.elements;
    // A key as the text area takes it: its value changes, then an input event.
    const type = (text) => {
      editor.value += text;
      editor.dispatchEvent(new shell.window.Event('input', { bubbles: true }));
    };
    editor.focus();
    type(', the end');
    shell.key({ key: 'n', ctrlKey: true }, editor);
    // Within the shortcut's own handler: the new note is open, writable and focused.
    assert.equal(shell.state.creatingNote, true);
    assert.notEqual(shell.state.activeId, 'old');
    assert.equal(editor.readOnly, false);
    assert.equal(editor.value, '');
    assert.equal(shell.document.activeElement, editor);
    type('first');
    // Each press makes a note, also while the one before is still on its way.
    shell.key({ key: 'n', ctrlKey: true }, editor);
    type('second');
    await shell.idle();
    await shell.driver.waitForLocalSaves();
    const bodies = (await store.getAllNotes()).map((stored) => stored.body).sort();
    assert.deepEqual(bodies, ['body old, the end', 'first', 'second']);
    assert.equal(shell.state.creatingNote, false);
    assert.equal(shell.elements.newNote.disabled, false);
  });

  test('the new-note buttons create a note too, one at a time', async () => {
    const shell = await readyShell();
    shell.elements.newNote.click();
    shell.elements.emptyNewNote.click();
    await shell.idle();
    assert.equal(shell.state.notes.length, 1);
    shell.elements.emptyNewNote.click();
    await shell.idle();
    assert.equal(shell.state.notes.length, 2);
  });

  test('search: Ctrl+K focuses the search field; in the phone editor it goes back without focusing the card', async () => {
    const shell = await readyShell();
    shell.elements.editor.focus();
    const event = shell.key({ key: 'k', ctrlKey: true }, shell.elements.editor);
    assert.equal(event.defaultPrevented, true);
    assert.equal(shell.document.activeElement, shell.elements.search);

    const { store } = await openStore();
    await store.saveQueuedNote(note('a'));
    const phone = await readyShell({ phone: true, store });
    await phone.views.showNote('a', true);
    assert.ok(phone.document.body.classList.contains('editor-open'));
    const lengthBefore = phone.window.history.length;
    phone.key({ key: 'K', metaKey: true });
    assert.equal(phone.document.body.classList.contains('editor-open'), false);
    await settle(() => phone.window.history.state?.orvaneMobileView === 'list');
    assert.equal(phone.window.history.length, lengthBefore);
    phone.clock.advance(100);
    assert.equal(phone.document.activeElement, phone.elements.search);
  });

  test('an open dialog swallows the shortcuts and nothing else happens', async () => {
    const shell = await readyShell();
    shell.modal.open = true;
    const before = shell.document.activeElement;
    for (const init of [{ key: 'n', ctrlKey: true }, { key: 'K', metaKey: true }]) {
      assert.equal(shell.key(init).defaultPrevented, true, JSON.stringify(init));
    }
    for (const init of [{ key: 'n' }, { key: 'Escape' }, { key: 'c', ctrlKey: true }]) {
      assert.equal(shell.key(init).defaultPrevented, false, JSON.stringify(init));
    }
    await shell.idle();
    assert.deepEqual(shell.state.notes, []);
    assert.equal(shell.document.activeElement, before);
  });

  test('with the settings shown: Escape closes them, the shortcuts are swallowed, other keys go to the focus trap', async () => {
    const shell = await readyShell();
    await shell.settings.openSettings();
    assert.equal(shell.key({ key: 'n', ctrlKey: true }).defaultPrevented, true);
    assert.equal(shell.key({ key: 'k', metaKey: true }).defaultPrevented, true);
    assert.equal(shell.key({ key: 'Tab' }).defaultPrevented, false);
    assert.equal(shell.key({ key: 'a' }).defaultPrevented, false);
    assert.deepEqual(shell.seen.trapped, ['Tab', 'a']);
    assert.equal(shell.elements.settingsOverlay.hidden, false);
    assert.equal(shell.key({ key: 'Escape' }).defaultPrevented, true);
    assert.equal(shell.elements.settingsOverlay.hidden, true);
    await shell.idle();
    assert.deepEqual(shell.state.notes, []);
    // Escape elsewhere is not this layer's.
    assert.equal(shell.key({ key: 'Escape' }).defaultPrevented, false);
  });

  test('the restart lock swallows every key; a composition is ignored', async () => {
    const shell = await readyShell();
    shell.state.updateLocked = true;
    for (const init of [{ key: 'a' }, { key: 'Escape' }, { key: 'n', ctrlKey: true }, { key: 'Tab' }]) {
      assert.equal(shell.key(init).defaultPrevented, true, JSON.stringify(init));
    }
    shell.state.updateLocked = false;
    assert.equal(shell.key({ key: 'n', ctrlKey: true, isComposing: true }).defaultPrevented, false);
    assert.equal(shell.key({ key: 'n', ctrlKey: true, keyCode: 229 }).defaultPrevented, false);
    await shell.idle();
    assert.deepEqual(shell.state.notes, []);
  });
});

describe('phone views and history', () => {
  async function phoneShell() {
    const { store } = await openStore();
    for (const [id, time] of [['a', 3], ['b', 2], ['c d/é', 1]]) await store.saveQueuedNote(note(id, time));
    return readyShell({ phone: true, store });
  }

  test('start-up resets the entry to the list view and drops the fragment, keeping other members', async () => {
    const page = loadPage({ url: 'https://orvane.test/app?q=1#note=zzz', phone: true });
    page.window.history.replaceState({ orvaneUtility: true }, '', '/app?q=1#note=zzz');
    const { store } = await openStore();
    const shell = buildShell(page, { store });
    assert.deepEqual(page.window.history.state, { orvaneUtility: true, orvaneMobileView: 'list', orvaneNoteId: null });
    assert.equal(page.window.location.href, 'https://orvane.test/app?q=1');
    // The editor is unavailable while the list view shows.
    assert.equal(shell.elements.editorPanel.hasAttribute('inert'), true);
    assert.equal(shell.elements.editor.readOnly, true);
  });

  test('opening a note pushes one entry; opening another from the editor replaces it', async () => {
    const shell = await phoneShell();
    const { window, document } = shell;
    const start = window.history.length;
    await shell.views.showNote('a', true);
    assert.equal(window.history.length, start + 1);
    assert.deepEqual(window.history.state, { orvaneMobileView: 'editor', orvaneNoteId: 'a' });
    assert.equal(window.location.hash, '#note=a');
    assert.ok(document.body.classList.contains('editor-open'));
    assert.equal(shell.elements.editor.readOnly, false);
    assert.equal(shell.elements.editorPanel.hasAttribute('inert'), false);

    await shell.views.showNote('c d/é', true);
    assert.equal(window.history.length, start + 1);
    assert.equal(window.location.hash, `#note=${encodeURIComponent('c d/é')}`);
    assert.equal(window.history.state.orvaneNoteId, 'c d/é');
  });

  test('the back gesture returns to the list and the focus goes to the note card, else the new-note button', async () => {
    for (const withCard of [true, false]) {
      const shell = await phoneShell();
      const { window, document, elements } = shell;
      await shell.views.showNote('b', true);
      const card = elements.notesList.querySelector('.note-card[data-note-id="b"]');
      assert.ok(card, 'the list draws a card for the open note');
      // Without its row the focus has nowhere else to go than the new-note button.
      if (!withCard) card.closest('.note-row').remove();
      elements.editor.focus();
      window.history.back();
      await settle(() => !document.body.classList.contains('editor-open'));
      assert.equal(window.history.state.orvaneMobileView, 'list');
      assert.notEqual(document.activeElement, elements.editor);
      shell.clock.advance(16);
      const expected = withCard ? card : elements.newNote;
      assert.equal(document.activeElement, expected, `card listed: ${withCard}`);
    }
  });

  test('going forward again reopens the note of the entry; an entry for a missing note shows the list', async () => {
    const shell = await phoneShell();
    const { window, document } = shell;
    await shell.views.showNote('b', true);
    shell.navigation.leaveEditorView();
    await settle(() => window.history.state?.orvaneMobileView === 'list');
    shell.state.activeId = 'a';
    window.history.forward();
    await settle(() => document.body.classList.contains('editor-open'));
    assert.equal(shell.state.activeId, 'b');
    assert.equal(shell.elements.editor.value, 'body b');

    window.dispatchEvent(new window.PopStateEvent('popstate', { state: { orvaneMobileView: 'editor', orvaneNoteId: 'gone' } }));
    await settle(() => !document.body.classList.contains('editor-open'));
    assert.equal(shell.state.activeId, 'b');
  });

  test('outside the phone layout the history is left alone and the editor stays available', async () => {
    const { store } = await openStore();
    await store.saveQueuedNote(note('a'));
    const shell = await readyShell({ store });
    const start = shell.window.history.length;
    await shell.views.showNote('a', true);
    assert.equal(shell.window.history.length, start);
    assert.equal(shell.document.body.classList.contains('editor-open'), false);
    assert.equal(shell.elements.editor.readOnly, false);
    // Narrowing the window makes the hidden editor unavailable.
    shell.page.setPhone(true);
    assert.equal(shell.elements.editor.readOnly, true);
    assert.equal(shell.elements.editorPanel.hasAttribute('inert'), true);
  });

  test('the back button waits for saves, then leaves the editor view', async () => {
    const shell = await phoneShell();
    await shell.views.showNote('a', true);
    shell.elements.backButton.click();
    await settle(() => shell.window.history.state?.orvaneMobileView === 'list');
    assert.equal(shell.document.body.classList.contains('editor-open'), false);
  });

  test('a save that fails is reported and does not bar the way: back to the list, then into another note', async () => {
    const shell = await phoneShell();
    await shell.views.showNote('a', true);
    const open = shell.state.notes.find((n) => n.id === 'a');
    // A value IndexedDB cannot store makes the save fail, as a full disk would.
    open.unstorable = () => {};
    open.body = 'typed, not stored';
    shell.driver.scheduleActiveNoteSave();
    shell.elements.backButton.click();
    await settle(() => shell.window.history.state?.orvaneMobileView === 'list');
    assert.deepEqual(shell.seen.statuses.at(-1), ['error', '本机保存尚未完成，请重试']);
    await shell.views.showNote('b', true);
    assert.equal(shell.state.activeId, 'b');
    assert.equal(shell.elements.editor.value, 'body b');
    assert.equal(open.body, 'typed, not stored', 'the unsaved note keeps its text');
    assert.deepEqual([...shell.state.failedLocalSaves], ['a']);
  });
});

describe('editor availability', () => {
  test('read-only, inert and disabled controls by state', async () => {
    const { store } = await openStore();
    await store.saveQueuedNote(note('live', 2));
    await store.saveQueuedNote(note('trashed', 1, { deletedAt: 5 }));
    const shell = await readyShell({ store });
    const { state, elements, document, navigation } = shell;
    const formats = [...document.querySelectorAll('[data-format]')];
    assert.equal(formats.length, 4);
    const compose = document.getElementById('compose-image');
    const cases = [
      // [name, change, inert, readOnly, images disabled, formats disabled]
      ['nothing', () => {}, false, false, false, false],
      // The note on its way is the open one already: keys typed meanwhile are its.
      ['creating a note', () => { state.creatingNote = true; }, false, false, false, false],
      ['restart lock', () => { state.updateLocked = true; }, false, false, false, true],
      ['open note in the trash', () => { state.notes.push(note('trashed', 1, { deletedAt: 5 })); state.activeId = 'trashed'; }, false, false, false, true],
      ['start-up failed', () => { state.startupFailed = true; }, true, true, true, true],
    ];
    for (const [name, change, inert, readOnly, images, formatsDisabled] of cases) {
      Object.assign(state, { creatingNote: false, updateLocked: false, startupFailed: false, activeId: 'live' });
      change();
      navigation.updateEditorAvailability();
      assert.equal(elements.editorPanel.hasAttribute('inert'), inert, name);
      assert.equal(elements.editor.readOnly, readOnly, name);
      assert.equal(elements.addImage.disabled, images, name);
      assert.equal(compose.disabled, images, name);
      for (const button of formats) assert.equal(button.disabled, formatsDisabled, `${name}: ${button.id}`);
    }
  });
});

describe('page listeners', () => {
  test('coming online: status, a sync 200 ms later, a forced capability check, an update check', async () => {
    const components = createComponents();
    const shell = await readyShell({ components });
    shell.page.setOnline(false);
    assert.equal(shell.elements.syncButton.dataset.state, 'offline');
    assert.equal(shell.elements.syncLabel.textContent, '离线，已保存本机');
    assert.deepEqual(components.calls.slice(-2), [['resetPurgeCapability'], ['refreshPurgeCapability', { force: true }]]);
    assert.equal(shell.state.syncTimer, null);

    shell.page.setOnline(true);
    assert.equal(shell.elements.syncButton.dataset.state, 'local');
    assert.equal(shell.elements.syncLabel.textContent, '网络已恢复');
    assert.notEqual(shell.state.syncTimer, null);
    assert.ok(shell.clock.pendingDelays().includes(200), String(shell.clock.pendingDelays()));
    assert.deepEqual(components.calls.slice(-2), [['refreshPurgeCapability', { force: true }], ['updateController.check', { automatic: true }]]);
  });

  test('a blocked database upgrade asks to close the other tabs', async () => {
    const shell = await readyShell();
    shell.window.dispatchEvent(new shell.window.Event('orvane:database-blocked'));
    assert.deepEqual(shell.seen.toasts, ['请关闭其他Orvane标签页，再重新打开，完成本地存储升级。']);
  });

  test('returning to the page wakes the sync and refreshes the folder unless an update holds it', async () => {
    for (const [maintenance, refreshes] of [[false, 1], [true, 0]]) {
      const components = createComponents();
      const shell = await readyShell({ components });
      shell.state.updateMaintenance = maintenance;
      const count = () => components.calls.filter(([name]) => name === 'markdownVault.refresh').length;
      shell.page.setVisibility('hidden');
      assert.equal(count(), 0);
      shell.page.setVisibility('visible');
      assert.equal(count(), refreshes, `maintenance ${maintenance}`);
      assert.ok(components.calls.some(([name]) => name === 'updateController.check'));
    }
  });

  test('leaving the page closes the image viewer and releases the images unless it stays cached', async () => {
    const components = createComponents();
    const shell = await readyShell({ components });
    const { window } = shell;
    window.dispatchEvent(new window.PageTransitionEvent('pagehide', { persisted: true }));
    window.dispatchEvent(new window.PageTransitionEvent('pagehide', { persisted: false }));
    const names = components.calls.map(([name]) => name).filter((name) => ['closeImageViewer', 'releaseDisplayImages'].includes(name));
    assert.deepEqual(names, ['closeImageViewer', 'closeImageViewer', 'releaseDisplayImages']);
  });

  test('the folder refresh timer runs every 2000 ms and idles under its gates', async () => {
    const components = createComponents();
    const shell = await readyShell({ components });
    const count = () => components.calls.filter(([name]) => name === 'markdownVault.refresh').length;
    const gates = [
      ['open', () => {}, 2],
      ['restart lock', () => { shell.state.updateLocked = true; }, 0],
      ['maintenance', () => { shell.state.updateMaintenance = true; }, 0],
      ['countdown', () => { components.updateController.phase = 'countdown'; }, 0],
      ['start-up failed', () => { shell.state.startupFailed = true; }, 0],
    ];
    for (const [name, close, expected] of gates) {
      Object.assign(shell.state, { updateLocked: false, updateMaintenance: false, startupFailed: false });
      components.updateController.phase = 'idle';
      close();
      const before = count();
      shell.clock.advance(4000);
      assert.equal(count() - before, expected, name);
    }
  });

  test('the automatic-updates switch stores its state; a failed store puts it back', async () => {
    const { store } = await openStore();
    let failing = false;
    const flaky = { ...store, setMeta: (key, value) => (failing ? Promise.reject(new Error('disk full')) : store.setMeta(key, value)) };
    const components = createComponents();
    const shell = await readyShell({ store: flaky, components });
    const toggle = shell.elements.autoUpdate;
    const change = () => toggle.dispatchEvent(new shell.window.Event('change', { bubbles: true }));

    toggle.checked = false;
    change();
    assert.equal(toggle.disabled, true);
    assert.equal(shell.state.configurationSaves, 1);
    await settle(() => shell.state.configurationSaves === 0);
    assert.equal(await store.getMeta('automaticUpdates'), false);
    assert.equal(components.updateController.autoUpdate, false);
    assert.equal(toggle.disabled, false);

    failing = true;
    toggle.checked = true;
    change();
    await settle(() => shell.state.configurationSaves === 0);
    assert.equal(toggle.checked, false);
    assert.equal(toggle.disabled, false);
    assert.equal(await store.getMeta('automaticUpdates'), false);
    assert.deepEqual(shell.seen.toasts, ['自动更新设置尚未保存，请重试。']);

    // Under the restart lock the change is not handled at all.
    failing = false;
    shell.state.updateLocked = true;
    toggle.checked = true;
    change();
    assert.equal(shell.state.configurationSaves, 0);
    await settle(() => true);
    assert.equal(await store.getMeta('automaticUpdates'), false);
  });

  test('the postpone and cancel-wait buttons cancel a pending install', async () => {
    const components = createComponents();
    const shell = await readyShell({ components });
    shell.elements.postponeUpdate.click();
    shell.elements.cancelUpdateWait.click();
    assert.equal(components.calls.filter(([name]) => name === 'cancelPendingInstall').length, 2);
  });
});

describe('interaction tracker', () => {
  test('records input outside the update notice, not during the restart lock', async () => {
    const shell = await readyShell();
    const { state, clock, window, elements } = shell;
    const start = state.lastInteractionAt;
    const pointer = (target) => target.dispatchEvent(new window.Event('pointerdown', { bubbles: true }));
    clock.advance(5000);
    pointer(elements.postponeUpdate);
    assert.equal(state.lastInteractionAt, start);
    pointer(elements.search);
    assert.equal(state.lastInteractionAt, start + 5000);
    clock.advance(1000);
    state.updateLocked = true;
    elements.editor.dispatchEvent(new window.Event('input', { bubbles: true }));
    assert.equal(state.lastInteractionAt, start + 5000);
    state.updateLocked = false;
    elements.editor.dispatchEvent(new window.Event('wheel', { bubbles: true }));
    assert.equal(state.lastInteractionAt, start + 6000);
  });

  test('input after a minute of idle time wakes the sync', async () => {
    const shell = await readyShell();
    const { state, clock, elements, window } = shell;
    assert.equal(state.syncTimer, null);
    clock.advance(30_000);
    elements.search.dispatchEvent(new window.Event('pointerdown', { bubbles: true }));
    assert.equal(state.syncTimer, null);
    clock.advance(61_000);
    elements.search.dispatchEvent(new window.Event('keydown', { bubbles: true }));
    assert.notEqual(state.syncTimer, null);
    assert.ok(clock.pendingDelays().includes(250), String(clock.pendingDelays()));
  });
});

describe('automatic sync tick', () => {
  const TOKEN = 'tick-token';
  let server;
  before(async () => {
    server = await startFakeServer({ token: TOKEN });
  });
  after(() => server.close());

  const syncs = () => server.log.filter((entry) => entry.path === '/api/sync').length;

  test('syncs by itself while the gates are open; maintenance and the restart lock hold it', async () => {
    const shell = await readyShell({
      meta: { serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() },
    });
    const { state, clock } = shell;
    const runSettled = () => settle(() => !state.syncPromise && !state.syncInProgress && state.syncTimer === null
      && !state.imageSyncPromise);
    const before = syncs();
    // The first sync of the start-up.
    clock.advance(250);
    await settle(() => syncs() === before + 1);
    await runSettled();
    assert.equal(shell.elements.syncLabel.textContent, '已安全同步');

    // Then the one-second tick, when the scheduler finds a sync due (every 4 s while active).
    const counts = [];
    for (let i = 0; i < 10; i += 1) {
      clock.advance(1000);
      await runSettled();
      counts.push(syncs() - before);
    }
    // Each run begins after its first awaits, when the clock has reached the
    // end of the step (250, 5250, …); the next is due 4 s after that begin.
    assert.deepEqual(counts, [1, 1, 1, 1, 2, 2, 2, 2, 2, 3]);

    for (const gate of ['updateMaintenance', 'updateLocked']) {
      state[gate] = true;
      const held = syncs();
      for (let i = 0; i < 10; i += 1) {
        clock.advance(1000);
        await runSettled();
      }
      assert.equal(syncs(), held, gate);
      state[gate] = false;
    }
  });

  test('the sync button runs a manual sync', async () => {
    const shell = await readyShell({
      meta: { serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() },
    });
    shell.clock.clearTimeout(shell.state.syncTimer);
    shell.state.syncTimer = null;
    const before = syncs();
    shell.elements.syncButton.click();
    await settle(() => syncs() === before + 1 && !shell.state.syncPromise);
    assert.ok(shell.seen.statuses.some(([kind, text]) => kind === 'syncing' && text === '正在同步…'));
  });
});
