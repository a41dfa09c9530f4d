import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { createElementMap, ELEMENT_SELECTORS } from '../../../web/shell/element-map.js';
import { createFeedback } from '../../../web/shell/feedback.js';
import { createUiState } from '../../../web/shell/ui-state.js';
import { loadPage, PageClock } from './shell-page.mjs';

function feedbackPage({ online = true, withoutEditorStatus = false } = {}) {
  const page = loadPage({ online });
  if (withoutEditorStatus) page.document.getElementById('editor-status').remove();
  const clock = new PageClock();
  const state = createUiState({ now: clock.now() });
  const elements = createElementMap(page.document);
  const feedback = createFeedback({ state, elements, clock, isOnline: () => page.window.navigator.onLine });
  return { page, clock, state, elements, feedback };
}

describe('element map and state', () => {
  test('every property finds its element of the page skeleton; filter tabs are all matches', () => {
    const { elements, page } = feedbackPage();
    for (const [property, selector] of Object.entries(ELEMENT_SELECTORS)) {
      if (property === 'filterTabs') continue;
      assert.ok(elements[property], property);
      assert.equal(elements[property], page.document.querySelector(selector), property);
    }
    assert.deepEqual(elements.filterTabs.map((tab) => tab.dataset.view), ['notes', 'trash']);
    assert.equal(elements.newNote.id, 'new-note');
    assert.equal(elements.shareDialog.id, 'note-share-dialog');
    assert.equal(elements.autoUpdate.id, 'automatic-updates');
  });

  test('a fresh state starts with the documented values', () => {
    const state = createUiState({ now: 12345 });
    assert.equal(state.lastInteractionAt, 12345);
    assert.equal(state.listRenderLimit, 80);
    assert.equal(state.view, 'notes');
    assert.equal(state.syncStage, 'idle');
    assert.equal(state.markdownPhase, 'initializing');
    assert.equal(state.editorMode, 'edit');
    for (const member of ['ready', 'startupFailed', 'cloudReady', 'updateLocked', 'updateMaintenance', 'creatingNote']) {
      assert.equal(state[member], false, member);
    }
    for (const member of ['localSaves', 'configurationSaves', 'editGeneration', 'syncStatusRevision', 'lastInputAt']) {
      assert.equal(state[member], 0, member);
    }
    assert.ok(state.savePromise instanceof Promise);
    assert.ok(state.failedLocalSaves instanceof Set && state.trashSelected instanceof Set);
    assert.ok(state.noteEditGenerations instanceof Map && state.imageImports instanceof Map);
    // Two pages never share their sets and maps.
    assert.notEqual(createUiState().failedLocalSaves, state.failedLocalSaves);
  });
});

describe('toast', () => {
  test('shows for 2800 ms; a second toast replaces the first at once and restarts the time', () => {
    const { clock, elements, feedback, state } = feedbackPage();
    const toast = elements.toast;
    feedback.showToast('第一条');
    assert.equal(toast.textContent, '第一条');
    assert.ok(toast.classList.contains('is-visible'));
    clock.advance(2000);
    feedback.showToast('第二条');
    assert.equal(toast.textContent, '第二条');
    assert.ok(toast.classList.contains('is-visible'));
    // The first toast's end passes without hiding the second.
    clock.advance(799);
    assert.ok(toast.classList.contains('is-visible'));
    clock.advance(2000);
    assert.ok(toast.classList.contains('is-visible'));
    clock.advance(1);
    assert.equal(toast.classList.contains('is-visible'), false);
    // The text stays after hiding; no timer is left.
    assert.equal(toast.textContent, '第二条');
    assert.equal(state.toastTimer, null);
    assert.deepEqual(clock.pendingDelays(), []);
  });

  test('texts are shown as text, never as markup', () => {
    const { elements, feedback } = feedbackPage();
    feedback.showToast('<b>粗体</b>');
    assert.equal(elements.toast.textContent, '<b>粗体</b>');
    assert.equal(elements.toast.children.length, 0);
  });
});

describe('sync-status line', () => {
  test('sets the button, its label and the editor status, raising the revision each time', () => {
    const { elements, feedback, state } = feedbackPage();
    const steps = [['syncing', '正在同步…'], ['synced', '文字已安全同步'], ['error', '需要设置云端同步']];
    for (const [index, [kind, text]] of steps.entries()) {
      feedback.setSyncStatus(kind, text);
      assert.equal(state.syncStatusRevision, index + 1);
      assert.equal(elements.syncButton.getAttribute('data-state'), kind);
      assert.equal(elements.syncLabel.textContent, text);
      assert.equal(elements.editorStatus.getAttribute('data-state'), kind);
      assert.equal(elements.editorStatus.textContent, text);
    }
  });

  test('without the editor status only the button and its label change', () => {
    const { elements, feedback, page } = feedbackPage({ withoutEditorStatus: true });
    assert.equal(elements.editorStatus, null);
    feedback.setSyncStatus('local', '本机已保存');
    assert.equal(elements.syncButton.dataset.state, 'local');
    assert.equal(elements.syncLabel.textContent, '本机已保存');
    assert.equal(page.document.querySelector('[data-state]:not(#sync-button)'), null);
  });

  test('the saved status by network state', () => {
    const cases = [
      // [online, argument, state, text]
      [true, undefined, 'local', '本机已保存'],
      [true, '正在编辑，本机自动保存', 'local', '正在编辑，本机自动保存'],
      [false, undefined, 'offline', '离线，已保存本机'],
      [false, '正在编辑，本机自动保存', 'offline', '离线，已保存本机'],
    ];
    for (const [online, text, kind, shown] of cases) {
      const { elements, feedback } = feedbackPage({ online });
      feedback.showSavedStatus(text);
      assert.equal(elements.syncButton.dataset.state, kind, `${online} ${text}`);
      assert.equal(elements.syncLabel.textContent, shown);
    }
  });
});
