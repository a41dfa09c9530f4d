import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { chromiumMissing, launchChromium, serveWeb } from './lib/chromium.mjs';

// The page as parsed, with the stylesheet and without any script, in real
// Chromium at the window sizes of the desktop app and on a phone.
describe('stylesheet in Chromium', { skip: chromiumMissing }, () => {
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

  async function open(width, height, { reducedMotion = 'no-preference' } = {}) {
    const page = await browser.newPage({ viewport: { width, height } });
    await page.emulateMedia({ reducedMotion });
    await page.goto(server.url + 'index.html');
    await page.waitForFunction(() => getComputedStyle(document.body).overflow === 'hidden');
    // Start-up renders the list once it has read the store, which sets the
    // sidebar's classes again: the cases below change them after that (on a
    // loaded machine the render came after a case's change and undid it).
    await page.waitForFunction(() => document.getElementById('sync-label').textContent !== '仅保存在本机');
    return page;
  }

  const frame = (page) => page.evaluate(() => {
    const rect = (selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      return { left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
    };
    const panel = getComputedStyle(document.querySelector('.editor-panel'));
    return {
      columns: getComputedStyle(document.querySelector('.app-shell')).gridTemplateColumns.split(' ').length,
      sidebar: rect('.sidebar'),
      panel: rect('.editor-panel'),
      panelVisible: panel.visibility === 'visible',
      panelPosition: panel.position,
      documentScrolls: document.scrollingElement.scrollHeight > innerHeight,
    };
  });

  test('the frame keeps two columns down to 761 pixels and becomes one at 760', async () => {
    const cases = [
      [1180, 780, { columns: 2, sidebarWidth: 320 }],
      [1061, 700, { columns: 2, sidebarWidth: 320 }],
      [1060, 700, { columns: 2, sidebarWidth: 300 }],
      [780, 540, { columns: 2, sidebarWidth: 300 }],
      [761, 540, { columns: 2, sidebarWidth: 300 }],
      [760, 540, { columns: 1, sidebarWidth: 760 }],
      [390, 844, { columns: 1, sidebarWidth: 390 }],
    ];
    for (const [width, height, expected] of cases) {
      const page = await open(width, height);
      const result = await frame(page);
      assert.equal(result.columns, expected.columns, `${width}: columns`);
      assert.equal(result.sidebar.width, expected.sidebarWidth, `${width}: sidebar width`);
      assert.equal(result.sidebar.height, height, `${width}: the frame fills the height`);
      assert.equal(result.documentScrolls, false, `${width}: the document does not scroll`);
      if (expected.columns === 2) {
        assert.equal(result.panel.left, expected.sidebarWidth, `${width}: the editor column follows the sidebar`);
        assert.equal(result.panel.width, width - expected.sidebarWidth, `${width}: the editor column takes the rest`);
        assert.equal(result.panelVisible, true);
      } else {
        assert.equal(result.panelPosition, 'fixed', `${width}: the editor is a layer`);
        assert.equal(result.panelVisible, false, `${width}: the editor shows only when open`);
        await page.evaluate(() => document.body.classList.add('editor-open'));
        const opened = await frame(page);
        assert.equal(opened.panelVisible, true, `${width}: editor-open shows the editor`);
        assert.deepEqual([opened.panel.width, opened.panel.height], [width, height]);
        // The list behind fades to half opacity. The fade is finished by
        // hand: a page that paints no frames (a loaded machine) never ends it.
        // On a loaded machine the fade may not have started at the first
        // look, so look again until it shows or a generous count runs out.
        const faded = await page.evaluate(async () => {
          const sidebar = document.querySelector('.sidebar');
          let opacity;
          for (let i = 0; i < 200; i += 1) {
            for (const animation of sidebar.getAnimations()) animation.finish();
            opacity = getComputedStyle(sidebar).opacity;
            if (opacity === '0.5') break;
            await new Promise((resolve) => { setTimeout(resolve, 50); });
          }
          return opacity;
        });
        assert.equal(faded, '0.5', `${width}: the list behind fades to half opacity`);
      }
      await page.close();
    }
  });

  test('the editor sheet and its areas follow the breakpoints', async () => {
    const layout = async (width, height) => {
      const page = await open(width, height);
      const result = await page.evaluate(() => {
        document.getElementById('editor-empty').hidden = true;
        document.getElementById('editor-view').hidden = false;
        document.getElementById('attachment-section').hidden = false;
        document.body.classList.add('editor-open');
        const rect = (selector) => document.querySelector(selector).getBoundingClientRect();
        const paper = getComputedStyle(document.querySelector('.paper-wrap'));
        return {
          paperWidth: Math.round(rect('.paper-wrap').width),
          paperTop: rect('.paper-wrap').top,
          compositionTop: rect('.composition-toolbar').top,
          footerTop: rect('.editor-footer').top,
          radius: paper.borderTopLeftRadius,
          location: getComputedStyle(document.querySelector('.editor-location')).display,
          back: getComputedStyle(document.querySelector('#back-button')).display,
          meta: getComputedStyle(document.querySelector('.editor-meta')).display,
          dividers: getComputedStyle(document.querySelector('.composition-divider')).display,
        };
      });
      await page.close();
      return result;
    };
    const wide = await layout(1180, 780);
    assert.equal(wide.paperWidth, 796, 'min(880px, 100% - 64px) of an 860-pixel column');
    assert.equal(wide.radius, '16px');
    assert.ok(wide.compositionTop < wide.paperTop, 'the format bar sits above the sheet');
    assert.equal(wide.location, 'flex');
    assert.equal(wide.back, 'none');

    const narrow = await layout(900, 700);
    assert.equal(narrow.paperWidth, 568, 'the width less 32 pixels');
    assert.equal(narrow.location, 'none', 'the location text is hidden');

    const phone = await layout(390, 844);
    assert.equal(phone.paperWidth, 390);
    assert.equal(phone.radius, '0px');
    assert.ok(phone.compositionTop > phone.paperTop && phone.compositionTop < phone.footerTop, 'the format bar moves to the bottom');
    assert.notEqual(phone.back, 'none', 'the back button shows');
    assert.equal(phone.meta, 'none');
    assert.equal(phone.location, 'none');
    assert.equal(phone.dividers, 'none');
  });

  test('as parsed, overlays and dialogs are invisible; elements marked hidden stay hidden', async () => {
    const page = await open(1180, 780);
    const invisible = await page.evaluate(() =>
      ['#settings-overlay', '#note-share-dialog', '#image-viewer', '#utility-dialog', '#update-notice', '#transfer-drag-hint', '#startup-error', '#editor-view', '#purge-note']
        .filter((selector) => document.querySelector(selector).checkVisibility()));
    assert.deepEqual(invisible, []);
    const toast = await page.evaluate(() => {
      const style = getComputedStyle(document.getElementById('toast'));
      return { opacity: style.opacity, pointerEvents: style.pointerEvents };
    });
    assert.deepEqual(toast, { opacity: '0', pointerEvents: 'none' });

    // Classes with their own display rule lose to the hidden attribute.
    const shownAnyway = await page.evaluate(() => {
      for (const id of ['editor-empty', 'app-downloads', 'notes-list', 'sync-button']) document.getElementById(id).hidden = true;
      document.querySelector('.back-button').hidden = true;
      return [...document.querySelectorAll('[hidden]')]
        .filter((element) => getComputedStyle(element).display !== 'none')
        .map((element) => element.id || element.className);
    });
    assert.deepEqual(shownAnyway, []);
    await page.close();
  });

  test('the search hint shows only while the field is empty', async () => {
    for (const [width, shownWhenEmpty] of [[1180, true], [390, false]]) {
      const page = await open(width, 780);
      const hint = () => page.evaluate(() => getComputedStyle(document.querySelector('.search-field kbd')).display !== 'none');
      assert.equal(await hint(), shownWhenEmpty, `${width}: empty field`);
      await page.fill('#search', '周');
      assert.equal(await hint(), false, `${width}: with text`);
      await page.fill('#search', '');
      assert.equal(await hint(), shownWhenEmpty, `${width}: emptied again`);
      await page.close();
    }
  });

  test('the sync dot follows the sync state', async () => {
    const page = await open(1180, 780);
    const dot = (state) => page.evaluate((value) => {
      const button = document.getElementById('sync-button');
      if (value === null) button.removeAttribute('data-state');
      else button.dataset.state = value;
      const style = getComputedStyle(button.querySelector('.status-dot'));
      return {
        width: style.width,
        background: style.backgroundColor,
        animation: style.animationName,
        border: style.borderTopColor,
        timing: style.animationTimingFunction,
      };
    }, state);
    const faint = { width: '7px', background: 'rgb(174, 174, 178)', animation: 'none' };
    const cases = [
      [null, faint],
      ['local', faint],
      ['something-else', faint],
      ['synced', { width: '14px', background: 'rgb(56, 118, 77)', animation: 'none' }],
      ['syncing', { width: '13px', background: 'rgba(0, 0, 0, 0)', animation: 'orvane-spin' }],
      ['offline', { width: '8px', background: 'rgb(181, 147, 95)', animation: 'none' }],
      ['error', { width: '8px', background: 'rgb(174, 48, 49)', animation: 'none' }],
    ];
    for (const [state, expected] of cases) {
      const { border, timing, ...look } = await dot(state);
      assert.deepEqual(look, expected, String(state));
      if (state === 'syncing') {
        assert.equal(border, 'rgb(120, 88, 0)', 'the spinner arc is in the accent colour');
        // Steps, so the page repaints at each step and not at every frame.
        assert.match(timing, /^steps\(4(, end)?\)$/, 'the spinner turns in quarter steps');
      }
    }
    await page.close();
  });

  test('state classes and attributes change the look', async () => {
    // Reduced motion makes every transition .01 ms; each read waits for them.
    const page = await open(1180, 780, { reducedMotion: 'reduce' });
    const looks = await page.evaluate(async () => {
      const settle = async () => {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const running = document.getAnimations().filter((a) => a.effect.getComputedTiming().endTime !== Infinity);
        await Promise.all(running.map((a) => a.finished.catch(() => {})));
      };
      const style = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
      const out = {};
      const dropzone = '#transfer-dropzone';
      out.dropzoneIdle = style(dropzone, 'backgroundColor');
      document.documentElement.classList.add('is-transfer-drag-target');
      await settle();
      out.dropzoneWindowDrag = style(dropzone, 'backgroundColor');
      document.documentElement.classList.remove('is-transfer-drag-target');
      document.querySelector(dropzone).classList.add('is-dragging');
      await settle();
      out.dropzoneDragging = style(dropzone, 'backgroundColor');
      document.querySelector('#open-recordings').classList.add('is-recording');
      await settle();
      out.recording = [style('#open-recordings', 'backgroundColor'), style('#open-recordings', 'color')];
      const progress = document.getElementById('utility-progress');
      out.progressIdle = style('#utility-progress', 'backgroundColor');
      progress.dataset.phase = 'paused';
      await settle();
      out.progressPaused = style('#utility-progress', 'backgroundColor');
      document.querySelector('.editor-panel').dataset.noteState = 'trash';
      out.location = getComputedStyle(document.querySelector('.editor-location span'), '::after').content;
      const sidebar = document.querySelector('.sidebar');
      out.rowsBefore = getComputedStyle(sidebar).gridTemplateRows.split(' ').length;
      sidebar.classList.add('has-trash-controls');
      document.getElementById('trash-controls').hidden = false;
      await settle();
      out.rowsAfter = getComputedStyle(sidebar).gridTemplateRows.split(' ').length;
      // The recording dock sets the body's class back as soon as it sees it
      // change, once start-up has made it: read before it runs, transitions off.
      const still = document.createElement('style');
      still.textContent = '* { transition: none !important; }';
      document.head.append(still);
      document.body.classList.add('has-recording-dock');
      out.listPadding = style('.notes-list', 'paddingBottom');
      out.editorPadding = style('.editor-view', 'paddingBottom');
      document.body.classList.remove('has-recording-dock');
      still.remove();
      return out;
    });
    assert.notEqual(looks.dropzoneWindowDrag, looks.dropzoneIdle);
    assert.equal(looks.dropzoneWindowDrag, 'rgb(255, 240, 184)', 'the selected colour');
    assert.equal(looks.dropzoneDragging, looks.dropzoneWindowDrag);
    assert.deepEqual(looks.recording, ['rgb(137, 70, 59)', 'rgb(255, 255, 255)']);
    assert.notEqual(looks.progressPaused, looks.progressIdle);
    assert.equal(looks.location, '"最近删除"');
    assert.equal(looks.rowsAfter, looks.rowsBefore + 1);
    assert.equal(looks.listPadding, '116px');
    assert.equal(looks.editorPadding, '140px');

    await page.evaluate(() => {
      const toast = document.getElementById('toast');
      toast.textContent = '已保存';
      toast.classList.add('is-visible');
    });
    const shown = await page.evaluate(() => {
      const toast = document.getElementById('toast');
      for (const animation of toast.getAnimations()) animation.finish();
      return getComputedStyle(toast).opacity;
    });
    assert.equal(shown, '1', 'a visible toast is opaque');
    await page.close();
  });

  test('the layers stack in the stated order', async () => {
    const page = await open(1180, 780);
    const layers = await page.evaluate(() => {
      const dock = document.createElement('section');
      dock.className = 'recording-dock';
      const menu = document.createElement('div');
      menu.className = 'note-context-menu';
      document.body.append(dock, menu);
      const z = (selector) => Number(getComputedStyle(document.querySelector(selector)).zIndex);
      return ['#startup-error', '#transfer-drag-hint', '#update-notice', '.note-context-menu', '#toast', '#settings-overlay', '.recording-dock'].map(z);
    });
    assert.deepEqual(layers, [10000, 2000, 1000, 150, 40, 30, 20]);
    const phone = await open(390, 844);
    assert.equal(await phone.evaluate(() => getComputedStyle(document.querySelector('.editor-panel')).zIndex), '10');
    await page.close();
    await phone.close();
  });

  test('with reduced motion the phone editor appears at once and the syncing dot stands still', async () => {
    const cases = [
      ['no-preference', { transitionOff: false, spins: true }],
      ['reduce', { transitionOff: true, spins: false }],
    ];
    for (const [reducedMotion, expected] of cases) {
      const page = await open(390, 844, { reducedMotion });
      const motion = await page.evaluate(() => {
        document.getElementById('sync-button').dataset.state = 'syncing';
        const panel = getComputedStyle(document.querySelector('.editor-panel'));
        const dot = getComputedStyle(document.querySelector('.status-dot'));
        const seconds = (text) => Math.max(...text.split(',').map((part) => parseFloat(part)));
        return {
          longestTransition: seconds(panel.transitionDuration),
          dotIterations: dot.animationIterationCount,
          dotDuration: seconds(dot.animationDuration),
        };
      });
      assert.equal(motion.longestTransition <= 0.001, expected.transitionOff, `${reducedMotion}: editor transition`);
      assert.equal(motion.dotIterations === 'infinite' && motion.dotDuration > 0.5, expected.spins, `${reducedMotion}: dot spin`);
      await page.close();
    }
  });
});
