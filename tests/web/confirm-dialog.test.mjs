import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

import {
  createConfirmDialog,
  confirmAction as sharedConfirmAction,
  isOpen as sharedIsOpen,
  cancel as sharedCancel,
  ConfirmDialog,
} from '../../web/shell/confirm-dialog.js';
import { chromiumMissing, launchChromium, serveWeb } from './lib/chromium.mjs';

// jsdom has the dialog element but not its methods: give it the browser's
// behaviour (open attribute; "close" fires from a later task).
function installDialogMethods(window) {
  const proto = window.HTMLDialogElement.prototype;
  proto.showModal = function showModal() {
    if (this.hasAttribute('open')) throw new window.DOMException('already open', 'InvalidStateError');
    if (!this.isConnected) throw new window.DOMException('not connected', 'InvalidStateError');
    this.setAttribute('open', '');
  };
  proto.close = function close() {
    if (!this.hasAttribute('open')) return;
    this.removeAttribute('open');
    window.setTimeout(() => this.dispatchEvent(new window.Event('close')), 0);
  };
}

function makePage({ dialogs = true } = {}) {
  const dom = new JSDOM('<!DOCTYPE html><body><button id="origin">删除</button><input id="other"></body>', {
    pretendToBeVisual: true,
  });
  const { window } = dom;
  if (dialogs) installDialogMethods(window);
  let visibility = 'visible';
  Object.defineProperty(window.document, 'visibilityState', { get: () => visibility, configurable: true });
  Object.defineProperty(window.document, 'hidden', { get: () => visibility === 'hidden', configurable: true });
  const origin = window.document.getElementById('origin');
  origin.focus();
  return {
    window,
    document: window.document,
    origin,
    setVisibility(value, { fire = true } = {}) {
      visibility = value;
      if (fire) window.document.dispatchEvent(new window.Event('visibilitychange'));
    },
    dialogs: () => [...window.document.querySelectorAll('dialog')],
  };
}

// Settles within the current turn or not at all for our purposes: the
// dialog answers synchronously, so a microtask flush is enough.
async function state(promise) {
  const marker = Symbol('pending');
  const result = await Promise.race([promise, Promise.resolve().then(() => marker)]);
  return result === marker ? 'pending' : result;
}

describe('confirm dialog in a DOM', () => {
  test('builds the question as plain text with cancel focused, and accept answers true', async () => {
    const page = makePage();
    const service = createConfirmDialog({ document: page.document, window: page.window });
    const answer = service.confirmAction({
      title: '彻底删除这篇笔记？',
      message: '删除后无法恢复。\n<b>真的</b>要删除吗？',
      confirmLabel: '彻底删除',
    });

    const [dialog] = page.dialogs();
    assert.ok(dialog, 'a dialog is on the page');
    assert.equal(dialog.parentElement, page.document.body);
    assert.equal(dialog, page.document.body.lastElementChild);
    assert.equal(dialog.open, true);
    assert.equal(dialog.className, 'confirm-dialog is-danger');
    assert.equal(dialog.getAttribute('data-danger'), 'true');
    assert.equal(dialog.getAttribute('aria-modal'), 'true');
    assert.equal(dialog.getAttribute('aria-labelledby'), 'orvane-confirm-1-title');
    assert.equal(dialog.getAttribute('aria-describedby'), 'orvane-confirm-1-message');

    const [heading, message, actions] = dialog.children;
    assert.equal(heading.tagName, 'H2');
    assert.equal(heading.className, 'confirm-dialog-title');
    assert.equal(heading.id, 'orvane-confirm-1-title');
    assert.equal(heading.textContent, '彻底删除这篇笔记？');
    assert.equal(message.tagName, 'P');
    assert.equal(message.className, 'confirm-dialog-message');
    assert.equal(message.id, 'orvane-confirm-1-message');
    assert.equal(message.textContent, '删除后无法恢复。\n<b>真的</b>要删除吗？');
    assert.equal(message.querySelector('b'), null, 'markup in the message is not parsed');
    assert.equal(actions.className, 'confirm-dialog-actions');
    const [cancelButton, acceptButton] = actions.children;
    assert.equal(cancelButton.className, 'confirm-dialog-cancel');
    assert.equal(cancelButton.type, 'button');
    assert.equal(cancelButton.textContent, '取消');
    assert.equal(acceptButton.className, 'confirm-dialog-accept');
    assert.equal(acceptButton.type, 'button');
    assert.equal(acceptButton.textContent, '彻底删除');
    assert.equal(page.document.activeElement, cancelButton);
    assert.equal(service.isOpen(), true);

    acceptButton.click();
    assert.equal(await answer, true);
    assert.equal(page.dialogs().length, 0, 'the dialog is removed');
    assert.equal(service.isOpen(), false);
    assert.equal(page.document.activeElement, page.origin, 'focus returns to where it was');
  });

  test('defaults: title, confirm label and danger', async () => {
    const page = makePage();
    const service = createConfirmDialog({ document: page.document, window: page.window });
    const cases = [
      { options: { message: '确定？' }, title: '请确认', label: '确认', danger: 'true', className: 'confirm-dialog is-danger' },
      { options: { message: '确定？', danger: false }, title: '请确认', label: '确认', danger: 'false', className: 'confirm-dialog' },
      { options: { message: '确定？', danger: 0 }, title: '请确认', label: '确认', danger: 'false', className: 'confirm-dialog' },
      { options: { message: '确定？', danger: 'yes' }, title: '请确认', label: '确认', danger: 'true', className: 'confirm-dialog is-danger' },
      { options: { title: '删除录音', message: '确定？', confirmLabel: '删除' }, title: '删除录音', label: '删除', danger: 'true', className: 'confirm-dialog is-danger' },
    ];
    for (const item of cases) {
      const answer = service.confirmAction(item.options);
      const [dialog] = page.dialogs();
      assert.equal(dialog.querySelector('.confirm-dialog-title').textContent, item.title);
      assert.equal(dialog.querySelector('.confirm-dialog-accept').textContent, item.label);
      assert.equal(dialog.getAttribute('data-danger'), item.danger);
      assert.equal(dialog.className, item.className);
      dialog.querySelector('.confirm-dialog-cancel').click();
      assert.equal(await answer, false);
    }
  });

  test('invalid options answer false at once without showing anything', async () => {
    const page = makePage();
    const service = createConfirmDialog({ document: page.document, window: page.window });
    const cases = [
      ['title of 201 characters', { title: 'x'.repeat(201), message: 'm' }],
      ['title of blanks', { title: '   ', message: 'm' }],
      ['title that is not text', { title: 42, message: 'm' }],
      ['empty message', { message: '' }],
      ['missing message', { title: '标题' }],
      ['message of blanks and line breaks', { message: ' \n\t ' }],
      ['message of 32,769 characters', { message: 'm'.repeat(32769) }],
      ['label of blanks', { message: 'm', confirmLabel: '  ' }],
      ['label of 81 characters', { message: 'm', confirmLabel: 'y'.repeat(81) }],
      ['no options', undefined],
      ['null options', null],
    ];
    for (const [name, options] of cases) {
      assert.equal(await service.confirmAction(options), false, name);
      assert.equal(page.dialogs().length, 0, name);
      assert.equal(service.isOpen(), false, name);
    }
    // Lengths count UTF-16 units: 100 astral characters are 200 units.
    const limits = [
      { title: 'x'.repeat(200), message: 'm' },
      { title: '😀'.repeat(100), message: 'm' },
      { message: 'm'.repeat(32768) },
      { message: 'm', confirmLabel: 'y'.repeat(80) },
    ];
    for (const options of limits) {
      const answer = service.confirmAction(options);
      assert.equal(page.dialogs().length, 1, 'limit values are accepted');
      service.cancel();
      assert.equal(await answer, false);
    }
    assert.equal(await service.confirmAction({ title: '😀'.repeat(101), message: 'm' }), false);
    assert.equal(page.dialogs().length, 0);
  });

  test('every way of leaving the question answers false and cleans up', async () => {
    const cases = [
      ['cancel button', (page, dialog) => dialog.querySelector('.confirm-dialog-cancel').click()],
      ['Escape key', (page, dialog) =>
        dialog.querySelector('.confirm-dialog-cancel').dispatchEvent(
          new page.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }),
        )],
      ["the engine's cancel event", (page, dialog) => {
        const event = new page.window.Event('cancel', { cancelable: true });
        dialog.dispatchEvent(event);
        assert.equal(event.defaultPrevented, true, 'the engine default is prevented');
      }],
      ['dialog closed from outside', (page, dialog) => dialog.close()],
      ['click on the backdrop', (page, dialog) => {
        dialog.getBoundingClientRect = () => ({ left: 100, top: 100, right: 540, bottom: 300, width: 440, height: 200 });
        dialog.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true, clientX: 20, clientY: 20 }));
      }],
      ['window blur', (page) => page.window.dispatchEvent(new page.window.FocusEvent('blur'))],
      ['page hide', (page) => page.window.dispatchEvent(new page.window.Event('pagehide'))],
      ['page hidden', (page) => page.setVisibility('hidden')],
    ];
    for (const [name, leave] of cases) {
      const page = makePage();
      const service = createConfirmDialog({ document: page.document, window: page.window });
      const answer = service.confirmAction({ message: '删除这份传输？' });
      const [dialog] = page.dialogs();
      leave(page, dialog);
      // "close" from an outside close() arrives in a later task.
      const result = name === 'dialog closed from outside'
        ? await answer
        : await state(answer);
      assert.equal(result, false, name);
      assert.equal(page.dialogs().length, 0, `${name}: dialog removed`);
      assert.equal(dialog.open, false, `${name}: dialog closed`);
      assert.equal(service.isOpen(), false, `${name}: nothing pending`);
      if (name !== 'page hidden') {
        assert.equal(page.document.activeElement, page.origin, `${name}: focus returned`);
      }
      // A new question works afterwards and is unaffected by the old listeners.
      page.setVisibility('visible', { fire: false });
      const next = service.confirmAction({ message: '再问一次' });
      assert.equal(await state(next), 'pending', `${name}: next question open`);
      page.dialogs()[0].querySelector('.confirm-dialog-accept').click();
      assert.equal(await next, true, `${name}: next question answered`);
    }
  });

  test('a click inside the dialog box or moving focus inside does not answer', async () => {
    const page = makePage();
    const service = createConfirmDialog({ document: page.document, window: page.window });
    const answer = service.confirmAction({ message: '删除？' });
    const [dialog] = page.dialogs();
    dialog.getBoundingClientRect = () => ({ left: 100, top: 100, right: 540, bottom: 300, width: 440, height: 200 });
    dialog.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true, clientX: 110, clientY: 290 }));
    dialog.querySelector('.confirm-dialog-message').click();
    dialog.querySelector('.confirm-dialog-accept').focus();
    dialog.querySelector('.confirm-dialog-cancel').focus();
    assert.equal(await state(answer), 'pending');
    assert.equal(dialog.open, true);
    service.cancel();
    assert.equal(await answer, false);
  });

  test('keys inside the dialog do not reach the page', async () => {
    const page = makePage();
    const service = createConfirmDialog({ document: page.document, window: page.window });
    const seen = [];
    page.document.addEventListener('keydown', (event) => seen.push(event.key));
    const answer = service.confirmAction({ message: '删除？' });
    const cancelButton = page.dialogs()[0].querySelector('.confirm-dialog-cancel');
    for (const key of ['k', 'Enter', 'Delete']) {
      cancelButton.dispatchEvent(new page.window.KeyboardEvent('keydown', { key, bubbles: true, metaKey: key === 'k' }));
    }
    assert.deepEqual(seen, []);
    assert.equal(await state(answer), 'pending');
    service.cancel();
    assert.equal(await answer, false);
    page.origin.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'k', bubbles: true }));
    assert.deepEqual(seen, ['k'], 'page keys work again once answered');
  });

  test('a second question while one is pending is refused; the first stays open', async () => {
    const page = makePage();
    const service = createConfirmDialog({ document: page.document, window: page.window });
    const first = service.confirmAction({ message: '第一个问题' });
    assert.equal(await service.confirmAction({ message: '第二个问题' }), false);
    assert.equal(page.dialogs().length, 1);
    assert.equal(page.dialogs()[0].querySelector('.confirm-dialog-message').textContent, '第一个问题');
    assert.equal(await state(first), 'pending');
    page.dialogs()[0].querySelector('.confirm-dialog-accept').click();
    assert.equal(await first, true);
  });

  test('dialogs are numbered page-wide, also across services', async () => {
    const page = makePage();
    const one = createConfirmDialog({ document: page.document, window: page.window });
    const two = createConfirmDialog({ document: page.document, window: page.window });
    const ids = [];
    for (const service of [one, one, two, one]) {
      const answer = service.confirmAction({ message: '确定？' });
      ids.push(page.dialogs()[0].querySelector('.confirm-dialog-title').id);
      service.cancel();
      await answer;
    }
    assert.deepEqual(ids, [
      'orvane-confirm-1-title',
      'orvane-confirm-2-title',
      'orvane-confirm-3-title',
      'orvane-confirm-4-title',
    ]);
    // Refused questions build nothing and use no number.
    await one.confirmAction({ message: '' });
    const answer = one.confirmAction({ message: '确定？' });
    assert.equal(page.dialogs()[0].getAttribute('aria-describedby'), 'orvane-confirm-5-message');
    one.cancel();
    await answer;
    // Another page starts again at 1.
    const other = makePage();
    const service = createConfirmDialog({ document: other.document, window: other.window });
    const otherAnswer = service.confirmAction({ message: '确定？' });
    assert.equal(other.dialogs()[0].getAttribute('aria-labelledby'), 'orvane-confirm-1-title');
    service.cancel();
    await otherAnswer;
  });

  test('cancel from another part answers false and returns the focus', async () => {
    const page = makePage();
    const service = createConfirmDialog({ document: page.document, window: page.window });
    assert.equal(service.cancel(), false, 'nothing to cancel');
    const answer = service.confirmAction({ message: '彻底删除？' });
    assert.notEqual(page.document.activeElement, page.origin);
    assert.equal(service.cancel(), true);
    assert.equal(await answer, false);
    assert.equal(page.document.activeElement, page.origin);
    assert.equal(service.cancel(), false);
  });

  test('focus is not returned to an element that left the page', async () => {
    const page = makePage();
    const service = createConfirmDialog({ document: page.document, window: page.window });
    const answer = service.confirmAction({ message: '删除？' });
    page.origin.remove();
    service.cancel();
    assert.equal(await answer, false);
    assert.notEqual(page.document.activeElement, page.origin);
  });

  test('destroy answers the pending question and refuses every later one', async () => {
    const page = makePage();
    const service = createConfirmDialog({ document: page.document, window: page.window });
    const answer = service.confirmAction({ message: '删除？' });
    service.destroy();
    assert.equal(await answer, false);
    assert.equal(page.dialogs().length, 0);
    assert.equal(await service.confirmAction({ message: '再问' }), false);
    assert.equal(page.dialogs().length, 0);
    assert.equal(service.isOpen(), false);
  });

  test('accept counts only while the page is visible and the dialog open', async () => {
    const page = makePage();
    const service = createConfirmDialog({ document: page.document, window: page.window });
    const answer = service.confirmAction({ message: '删除？' });
    const acceptButton = page.dialogs()[0].querySelector('.confirm-dialog-accept');
    page.setVisibility('hidden', { fire: false });
    acceptButton.click();
    assert.equal(await answer, false);
    assert.equal(page.dialogs().length, 0);
  });

  test('pages that cannot ask answer false without leaving anything behind', async () => {
    const hidden = makePage();
    hidden.setVisibility('hidden');
    const hiddenService = createConfirmDialog({ document: hidden.document, window: hidden.window });
    assert.equal(await hiddenService.confirmAction({ message: '删除？' }), false);
    assert.equal(hidden.dialogs().length, 0);

    const bodiless = makePage();
    bodiless.document.body.remove();
    const bodilessService = createConfirmDialog({ document: bodiless.document, window: bodiless.window });
    assert.equal(await bodilessService.confirmAction({ message: '删除？' }), false);

    const noModal = makePage({ dialogs: false });
    const noModalService = createConfirmDialog({ document: noModal.document, window: noModal.window });
    assert.equal(await noModalService.confirmAction({ message: '删除？' }), false);
    assert.equal(noModal.dialogs().length, 0);
    assert.equal(noModalService.isOpen(), false);

    const throwing = makePage();
    throwing.window.HTMLDialogElement.prototype.showModal = () => {
      throw new throwing.window.DOMException('blocked', 'InvalidStateError');
    };
    const throwingService = createConfirmDialog({ document: throwing.document, window: throwing.window });
    assert.equal(await throwingService.confirmAction({ message: '删除？' }), false);
    assert.equal(throwing.dialogs().length, 0);
    assert.equal(throwingService.isOpen(), false);
    assert.equal(throwing.document.activeElement, throwing.origin);
  });
});

describe('the shared confirm service', () => {
  let page;
  before(() => {
    page = makePage();
    globalThis.document = page.document;
    globalThis.window = page.window;
  });
  after(() => {
    delete globalThis.document;
    delete globalThis.window;
  });

  test('isOpen and cancel give false before the first question; then forward to one service', async () => {
    assert.equal(sharedIsOpen(), false);
    assert.equal(sharedCancel(), false);
    assert.equal(ConfirmDialog.confirmAction, sharedConfirmAction);

    const answer = sharedConfirmAction({ message: '删除这段录音？' });
    assert.equal(sharedIsOpen(), true);
    assert.equal(ConfirmDialog.isOpen(), true);
    assert.equal(await sharedConfirmAction({ message: '另一个问题' }), false, 'one question per page');
    assert.equal(sharedCancel(), true);
    assert.equal(await answer, false);
    assert.equal(sharedIsOpen(), false);

    const second = ConfirmDialog.confirmAction({ message: '确定？' });
    assert.equal(page.dialogs()[0].getAttribute('aria-labelledby'), 'orvane-confirm-2-title');
    page.dialogs()[0].querySelector('.confirm-dialog-accept').click();
    assert.equal(await second, true);
  });
});

describe('confirm dialog in Chromium', { skip: chromiumMissing }, () => {
  let browser;
  let server;
  let page;

  before(async () => {
    server = await serveWeb();
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
    await page.goto(server.url + 'index.html');
    await page.evaluate(async () => {
      const module = await import('/shell/confirm-dialog.js');
      window.confirmService = module.createConfirmDialog();
      window.ask = (options) => {
        window.lastAnswer = 'pending';
        window.confirmService.confirmAction(options).then((value) => {
          window.lastAnswer = value;
        });
      };
    });
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  async function answerAfter(action) {
    await page.evaluate(() => window.ask({ message: '删除后无法恢复。', confirmLabel: '彻底删除' }));
    assert.equal(await page.evaluate(() => document.activeElement.className), 'confirm-dialog-cancel');
    await action();
    return page.evaluate(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      return { answer: window.lastAnswer, dialogs: document.querySelectorAll('dialog.confirm-dialog').length };
    });
  }

  test('Escape, Enter and Space right after opening, and a backdrop click, answer false', async () => {
    const cases = [
      ['Escape', () => page.keyboard.press('Escape')],
      ['Enter', () => page.keyboard.press('Enter')],
      ['Space', () => page.keyboard.press(' ')],
      ['backdrop click', () => page.mouse.click(8, 8)],
    ];
    for (const [name, action] of cases) {
      assert.deepEqual(await answerAfter(action), { answer: false, dialogs: 0 }, name);
    }
  });

  test('a click inside the dialog box leaves the question open; accept answers true', async () => {
    await page.evaluate(() => window.ask({ message: '删除？' }));
    const box = await page.locator('dialog.confirm-dialog').boundingBox();
    await page.mouse.click(box.x + 6, box.y + 6);
    assert.equal(await page.evaluate(() => window.lastAnswer), 'pending');
    await page.click('.confirm-dialog-accept');
    assert.equal(await page.evaluate(() => window.lastAnswer), true);
  });

  test('the stylesheet sizes the dialog and colours the accept button by danger', async () => {
    const look = async (danger) => {
      // The earlier click leaves the pointer where the accept button opens; move it off so no hover colour shows.
      await page.mouse.move(0, 0);
      await page.evaluate((value) => window.ask({ message: '第一行\n第二行', danger: value }), danger);
      const result = await page.evaluate(() => {
        const dialog = document.querySelector('dialog.confirm-dialog');
        const accept = dialog.querySelector('.confirm-dialog-accept');
        const message = dialog.querySelector('.confirm-dialog-message');
        const style = getComputedStyle(dialog);
        return {
          width: dialog.offsetWidth,
          padding: style.paddingTop,
          radius: style.borderTopLeftRadius,
          accept: getComputedStyle(accept).backgroundColor,
          acceptHeight: accept.offsetHeight,
          acceptWidth: accept.offsetWidth,
          whiteSpace: getComputedStyle(message).whiteSpace,
        };
      });
      await page.evaluate(() => window.confirmService.cancel());
      return result;
    };
    const danger = await look(true);
    const calm = await look(false);
    assert.equal(danger.width, 440);
    assert.equal(danger.padding, '26px');
    assert.equal(danger.radius, '20px');
    assert.equal(danger.accept, 'rgb(174, 48, 49)');
    assert.equal(calm.accept, 'rgb(255, 201, 40)');
    assert.ok(danger.acceptHeight >= 44 && danger.acceptWidth >= 96);
    assert.equal(danger.whiteSpace, 'pre-wrap');
  });
});
