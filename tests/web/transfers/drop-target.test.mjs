// The page-wide drop target over the page skeleton in jsdom: the overlay by
// drag counting and the native drag state, the gate, and where a drop goes.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

import { DRAG_STATE_EVENT, TransferDropTarget } from '../../../web/transfers/drop-target.js';

const PAGE = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');

function page(options = {}) {
  const { window } = new JSDOM(PAGE);
  const calls = { drops: [], blocked: 0, errors: [] };
  let accept = true;
  const target = TransferDropTarget({
    window,
    canAccept: () => accept,
    onDrop: (data) => { calls.drops.push(data); },
    onBlocked: () => { calls.blocked += 1; },
    onError: (error) => { calls.errors.push(error); },
    ...options(calls),
  });
  const { document } = window;
  const hint = document.getElementById('transfer-drag-hint');
  const shown = () => !hint.hidden && document.documentElement.classList.contains('is-transfer-drag-target');
  const fire = (type, { files = true, relatedTarget = null, on = document.body } = {}) => {
    const event = new window.Event(type, { bubbles: true, cancelable: true });
    const dataTransfer = { types: files ? ['Files'] : ['text/plain'], items: [], files: [], dropEffect: 'move' };
    Object.defineProperty(event, 'dataTransfer', { value: dataTransfer });
    Object.defineProperty(event, 'relatedTarget', { value: relatedTarget });
    let reached = false;
    const after = () => { reached = true; };
    on.addEventListener(type, after);
    on.dispatchEvent(event);
    on.removeEventListener(type, after);
    return { event, dataTransfer, reached };
  };
  return {
    window, document, target, calls, shown, fire, hint, setAccept: (value) => { accept = value; },
  };
}

describe('TransferDropTarget', () => {
  test('the overlay follows enter, over and leave of file drags only', () => {
    const p = page(() => ({}));
    assert.equal(p.hint.hidden, true, 'hidden at load');
    p.fire('dragenter', { files: false });
    assert.equal(p.shown(), false, 'a text drag is left alone');
    p.fire('dragenter');
    assert.equal(p.shown(), true);
    p.fire('dragenter');
    p.fire('dragleave', { relatedTarget: p.document.body });
    assert.equal(p.shown(), true, 'one entry left');
    p.fire('dragleave', { relatedTarget: p.document.body });
    assert.equal(p.shown(), false);
    const over = p.fire('dragover');
    assert.equal(over.event.defaultPrevented, true);
    assert.equal(over.dataTransfer.dropEffect, 'copy');
    assert.equal(p.shown(), true, 'over raises the count to one');
    p.fire('dragleave');
    assert.equal(p.shown(), false, 'leaving the window resets the count');
    p.fire('dragenter');
    p.window.dispatchEvent(new p.window.Event('blur'));
    assert.equal(p.shown(), false, 'blur resets');
  });

  test('a refused gate: no overlay, drop effect none, a drop is blocked', () => {
    const p = page(() => ({}));
    p.setAccept(false);
    p.fire('dragenter');
    assert.equal(p.shown(), false);
    assert.equal(p.fire('dragover').dataTransfer.dropEffect, 'none');
    const drop = p.fire('drop');
    assert.equal(drop.event.defaultPrevented, true);
    assert.equal(drop.reached, false, 'the drop does not reach the page');
    assert.equal(p.calls.blocked, 1);
    assert.deepEqual(p.calls.drops, []);
  });

  test('browser build: a drop goes to onDrop; its failure to onError', async () => {
    let failing = false;
    const p = page((calls) => ({
      onDrop: async (data) => {
        calls.drops.push(data);
        if (failing) throw new Error('no');
      },
    }));
    p.fire('dragenter');
    const drop = p.fire('drop');
    assert.equal(p.shown(), false);
    assert.deepEqual(p.calls.drops, [drop.dataTransfer]);
    failing = true;
    p.fire('drop');
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(p.calls.errors.length, 1);
    assert.equal(p.calls.errors[0].message, 'no');
    p.fire('drop', { files: false });
    assert.equal(p.calls.drops.length, 2, 'a drop without files is left alone');
  });

  test('desktop build: the native drag state shows the overlay and a page drop only resets', () => {
    const p = page(() => ({ nativeFiles: true }));
    const state = (detail) => p.window.dispatchEvent(new p.window.CustomEvent(DRAG_STATE_EVENT, { detail }));
    state({ active: true });
    assert.equal(p.shown(), true);
    state({ active: 'yes' });
    assert.equal(p.shown(), false, 'only exactly true counts');
    p.fire('dragenter');
    state({ active: false });
    assert.equal(p.shown(), false, 'a native end clears the count too');
    state({ active: true });
    const drop = p.fire('drop');
    assert.equal(drop.event.defaultPrevented, true);
    assert.equal(p.shown(), false);
    assert.deepEqual(p.calls.drops, []);
    assert.equal(p.calls.blocked, 0);
  });

  test('dispose removes the listeners', () => {
    const p = page(() => ({}));
    p.fire('dragenter');
    p.target.dispose();
    assert.equal(p.shown(), false);
    p.fire('dragenter');
    assert.equal(p.shown(), false);
    assert.equal(p.fire('drop').reached, true);
  });
});
