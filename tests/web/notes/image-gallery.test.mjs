import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolveObjectURL } from 'node:buffer';
import { JSDOM } from 'jsdom';

import { FakeClock, settle } from './fake-clock.mjs';
import { openStore } from './note-views-page.mjs';
import { answerOf, fakeNativeFiles } from './native-files.mjs';
import { cmdShellAvailable, startCmdShell } from '../lib/cmd-shell.mjs';
import { installDialogMethods, recordDownloads } from '../lib/jsdom-page.mjs';
import {
  AttachmentError, createAttachmentRecord, getDisplayImage, releaseDisplayImages,
} from '../../../web/notes/images/attachments.js';
import {
  AttachmentGallery, ImageSaveError, ImageSaver, imageFileName, imageSaveErrorText,
} from '../../../web/notes/images/image-gallery.js';
import { invoke as shellInvoke } from '../../../web/shell/native/core.js';

const PAGE_HTML = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');
const PIECE = 1_048_576;

const HEADS = {
  'image/png': [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a],
  'image/jpeg': [0xff, 0xd8, 0xff, 0xe0],
  'image/gif': [...'GIF89a'].map((c) => c.charCodeAt(0)),
  'image/webp': [...'RIFF\0\0\0\0WEBP'].map((c) => c.charCodeAt(0)),
};

function imageBytes(mime = 'image/png', length = 64) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i += 1) bytes[i] = (i * 37 + 11) & 0xff;
  bytes.set(HEADS[mime], 0);
  return bytes;
}

// A real attachment record as the editor stores it, under a fresh id.
function imageRecord(name, { mime = 'image/png', length = 64 } = {}) {
  return createAttachmentRecord(imageBytes(mime, length), mime, name, globalThis.crypto.randomUUID());
}

const ref = (name, id) => `![${name}](attachment:${id})`;

const SAVE_TEXT = {
  hint: '保存原图，不改变图片格式或清晰度。',
  preparing: '正在准备原图，请在系统窗口确认保存。',
  cleaning: '正在清理本机临时缓存…',
  previousRunning: '正在完成上次保存，请稍候。',
  previousDone: '上次保存已结束，可以保存当前原图。',
  savedGallery: '原图已保存到系统相册。',
  savedFile: '原图已保存到你选择的位置。',
  cancelled: '已取消保存，原图仍保留。',
  shared: '原图已交给系统分享，请在分享选项中选择保存图片或存到文件。',
  requested: '已交给浏览器下载，请查看浏览器的下载列表。',
  cleaned: '本机临时缓存已清理，可以重新保存图片。',
  cleanupSuffix: ' 本机临时缓存等待清理，请点“清理临时缓存”。',
  permission: '暂未获得图片保存权限，请检查系统权限后重试；原图仍保留。',
  unsupported: '此环境暂不能直接保存，请使用系统分享，或长按上方图片保存。',
  verification: '图片内容校验未通过，未导出损坏文件；原图仍保留，可重新同步后重试。',
  other: '图片尚未保存，请检查剩余空间和系统权限后重试；原图仍保留。',
  cleanupPending: '保存操作已结束，但本机临时缓存尚未清理，请点“清理临时缓存”重试。',
};

afterEach(() => {
  releaseDisplayImages();
});

/**
 * The page skeleton in jsdom. jsdom has neither modal dialogs nor layout:
 * `showModal`/`close` follow the browser (the close event comes in a later
 * task), and an element has a layout box when it is in the page, not inside
 * a hidden element and not inside a closed dialog.
 */
function openPage() {
  const dom = new JSDOM(PAGE_HTML, { url: 'https://orvane.test/', pretendToBeVisual: true });
  const { window } = dom;
  const { document } = window;
  installDialogMethods(window, { fireClose: setImmediate });
  window.Element.prototype.getClientRects = function getClientRects() {
    const rendered = this.isConnected && !this.closest('[hidden]') && !this.closest('dialog:not([open])');
    return rendered ? [{ width: 10, height: 10 }] : [];
  };
  const downloads = recordDownloads(window);
  return { dom, window, document, downloads };
}

// The native file commands with the image save as the saver uses them.
function nativeMedia({ saveAnswer = { saved: true, destination: 'file' }, ...options } = {}) {
  const saved = [];
  const media = fakeNativeFiles({
    ...options,
    strictDiscard: true,
    deliver: {
      native_image_save(file) {
        saved.push({ name: file.name, mime: file.mime, bytes: Buffer.concat(file.pieces) });
        return answerOf(saveAnswer);
      },
    },
  });
  media.saved = saved;
  return media;
}

/**
 * The gallery over the page, reading real attachment records from a real
 * client store. `saver(page)` builds the image saver (default: the browser
 * build with a download); `getImage(id, real)` may stand between the gallery
 * and the display cache.
 */
async function openGallery({ images = [], saver, getImage } = {}) {
  const store = await openStore();
  for (const record of images) await store.putAttachment(record);
  const page = openPage();
  const { document } = page;
  const clock = new FakeClock();
  const imageSaver = saver ? saver(page, clock) : ImageSaver({
    document, urlApi: URL, mobile: false, defer: (callback, ms) => clock.setTimeout(callback, ms),
  });
  const asked = [];
  const real = (id) => getDisplayImage(store, id);
  const section = document.getElementById('attachment-section');
  const dialog = document.getElementById('image-viewer');
  const gallery = AttachmentGallery({
    section,
    dialog,
    getImage: (id) => {
      asked.push(id);
      return getImage ? getImage(id, real) : real(id);
    },
    saveImage: (descriptor, options) => imageSaver.save(descriptor, options),
    cleanupImageSaves: () => imageSaver.cleanup(),
    hasPendingImageCleanup: () => imageSaver.hasPendingCleanup(),
  });
  const q = (root, selector) => root.querySelector(selector);
  const view = {
    store,
    page,
    document,
    window: page.window,
    clock,
    saver: imageSaver,
    gallery,
    asked,
    section,
    dialog,
    count: q(section, '.attachment-count'),
    progress: q(section, '.attachment-progress'),
    retry: q(section, '.attachment-retry'),
    list: q(section, '.attachment-list'),
    title: q(dialog, '.image-viewer-title'),
    closeButton: q(dialog, '.image-viewer-close'),
    image: q(dialog, '.image-viewer-image'),
    save: q(dialog, '.image-viewer-save'),
    status: q(dialog, '.image-viewer-status'),
    help: q(dialog, '.image-viewer-browser-help'),
    figures: () => [...view.list.querySelectorAll('figure.attachment-card')],
    ids: () => view.figures().map((figure) => figure.dataset.attachmentId),
    card(id) {
      const figure = view.list.querySelector(`figure[data-attachment-id="${id}"]`);
      if (!figure) return null;
      return {
        figure,
        state: figure.dataset.state,
        thumb: q(figure, 'button.attachment-thumbnail'),
        img: q(figure, 'button.attachment-thumbnail > img'),
        placeholder: q(figure, 'span.attachment-placeholder'),
        caption: q(figure, 'figcaption'),
      };
    },
    async open(id) {
      view.card(id).thumb.click();
      assert.equal(dialog.open, true, 'the viewer opened');
    },
    // Until the dialog's close event has been handled.
    async closed() {
      await settle(() => !dialog.open && !view.image.hasAttribute('src'));
    },
    async saveDone() {
      await settle(() => !gallery.isSaving());
    },
    key(target, init) {
      const event = new page.window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(event);
      return event;
    },
    // Escape on a modal dialog: a cancelable cancel event, then the browser
    // closes the dialog unless the event was cancelled.
    escape() {
      const cancel = new page.window.Event('cancel', { cancelable: true });
      dialog.dispatchEvent(cancel);
      if (!cancel.defaultPrevented) dialog.close();
      return cancel;
    },
  };
  return view;
}

function gatedImages() {
  const waiting = [];
  return {
    waiting,
    getImage: (id, real) => new Promise((resolve, reject) => {
      waiting.push({ id, release: () => real(id).then(resolve, reject) });
    }),
  };
}

describe('gallery cards', () => {
  test('one card per referenced image, at its first reference, named by its last', async () => {
    const first = imageRecord('一.png');
    const second = imageRecord('二.png');
    const view = await openGallery({ images: [first, second] });
    const body = [
      '会议记录',
      ref('第一次', first.id),
      ref('', second.id.toUpperCase()).replace('attachment:', 'ATTACHMENT:'),
      ref('最后的名字', first.id),
    ].join('\n');
    await view.gallery.refresh({ id: 'n1', body }, 2);

    assert.deepEqual(view.ids(), [first.id, second.id]);
    assert.deepEqual(view.asked, [first.id, second.id], 'each image is read once');
    const cases = [
      [first, '最后的名字'],
      [second, '图片'],
    ];
    for (const [record, name] of cases) {
      const card = view.card(record.id);
      const descriptor = await getDisplayImage(view.store, record.id);
      assert.equal(card.state, 'ready', name);
      assert.equal(card.caption.textContent, name);
      assert.equal(card.thumb.title, name);
      assert.equal(card.img.alt, name);
      assert.equal(card.thumb.getAttribute('aria-label'), `查看图片：${name}`);
      assert.equal(card.thumb.type, 'button');
      assert.equal(card.img.getAttribute('loading'), 'lazy');
      assert.equal(card.img.getAttribute('decoding'), 'async');
      assert.equal(card.img.hidden, false);
      assert.equal(card.placeholder.hidden, true);
      assert.equal(card.img.getAttribute('src'), descriptor.url);
      const shown = resolveObjectURL(card.img.getAttribute('src'));
      assert.deepEqual(new Uint8Array(await shown.arrayBuffer()), imageBytes());
    }
    assert.equal(view.section.hidden, false);
    assert.equal(view.count.textContent, '图片 · 2');
    assert.equal(view.progress.hidden, false);
    assert.equal(view.progress.textContent, '正在添加 2 张图片…');
    assert.equal(view.retry.hidden, true);
  });

  test('a card shows "loading" until its image arrives, and a second load is not started meanwhile', async () => {
    const record = imageRecord('慢.png');
    const gate = gatedImages();
    const view = await openGallery({ images: [record], getImage: gate.getImage });
    const refreshed = view.gallery.refresh({ id: 'n', body: ref('慢图', record.id) });
    await settle(() => gate.waiting.length === 1);
    const card = view.card(record.id);
    assert.equal(card.state, 'loading');
    assert.equal(card.placeholder.textContent, '正在加载图片…');
    assert.equal(card.placeholder.hidden, false);
    assert.equal(card.img.hidden, true);
    assert.equal(card.thumb.getAttribute('aria-label'), '慢图，正在加载图片…');

    card.thumb.click();
    const again = view.gallery.refresh({ id: 'n', body: ref('慢图', record.id) });
    for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(view.asked.length, 1, 'the running load is reused');
    assert.equal(view.dialog.open, false);

    gate.waiting[0].release();
    await Promise.all([refreshed, again]);
    assert.equal(view.card(record.id).state, 'ready');
  });

  test('refreshes of the same note keep the cards; removed references drop theirs; another note starts over', async () => {
    const a = imageRecord('a.png');
    const b = imageRecord('b.png');
    const c = imageRecord('c.png');
    const view = await openGallery({ images: [a, b, c] });
    await view.gallery.refresh({ id: 'n1', body: `${ref('A', a.id)}\n${ref('B', b.id)}\n${ref('C', c.id)}` }, 1);
    const figures = new Map(view.figures().map((figure) => [figure.dataset.attachmentId, figure]));
    assert.equal(view.asked.length, 3);

    await view.gallery.refresh({ id: 'n1', body: `${ref('C2', c.id)} ${ref('A2', a.id)}` });
    assert.deepEqual(view.ids(), [c.id, a.id], 'reordered, B gone');
    assert.equal(view.figures()[0], figures.get(c.id), 'the same element moved');
    assert.equal(view.figures()[1], figures.get(a.id));
    assert.equal(view.asked.length, 3, 'loaded images are not read again');
    assert.equal(view.card(c.id).caption.textContent, 'C2');
    assert.equal(view.card(c.id).thumb.getAttribute('aria-label'), '查看图片：C2');
    assert.equal(view.count.textContent, '图片 · 2');
    assert.equal(view.progress.hidden, true);
    assert.equal(view.progress.textContent, '');

    await view.gallery.refresh({ id: 'n2', body: ref('A', a.id) });
    assert.deepEqual(view.ids(), [a.id]);
    assert.notEqual(view.figures()[0], figures.get(a.id), 'a new note builds new cards');
    assert.equal(view.asked.length, 4);
  });

  test('the section header follows the cards and the images being added', async () => {
    const record = imageRecord('x.png');
    const view = await openGallery({ images: [record] });
    const cases = [
      ['no note', null, 0, { hidden: true, count: '图片', progress: null }],
      ['no images, none added', { id: 'n', body: '纯文字' }, 0, { hidden: true, count: '图片', progress: null }],
      ['no images yet, three being added', { id: 'n', body: '纯文字' }, 3,
        { hidden: false, count: '图片', progress: '正在添加 3 张图片…' }],
      ['one image', { id: 'n', body: ref('x', record.id) }, 0, { hidden: false, count: '图片 · 1', progress: null }],
      ['one image, one being added', { id: 'n', body: ref('x', record.id) }, 1,
        { hidden: false, count: '图片 · 1', progress: '正在添加 1 张图片…' }],
      ['purged note without a body', { id: 'n', body: null }, 0, { hidden: true, count: '图片', progress: null }],
    ];
    for (const [name, note, pending, expected] of cases) {
      await view.gallery.refresh(note, pending);
      assert.equal(view.section.hidden, expected.hidden, name);
      assert.equal(view.count.textContent, expected.count, name);
      assert.equal(view.progress.hidden, expected.progress === null, name);
      if (expected.progress !== null) assert.equal(view.progress.textContent, expected.progress, name);
    }
    await view.gallery.refresh({ id: 'n', body: ref('x', record.id) });
    await view.gallery.refresh(null);
    assert.equal(view.list.children.length, 0, 'no note, no cards');
  });

  test('a load that ends after the note changed leaves the new note alone', async () => {
    const record = imageRecord('旧.png');
    const gate = gatedImages();
    const view = await openGallery({ images: [record], getImage: gate.getImage });
    const first = view.gallery.refresh({ id: 'old', body: ref('旧', record.id) });
    await settle(() => gate.waiting.length === 1);
    await view.gallery.refresh({ id: 'new', body: '没有图片' });
    gate.waiting[0].release();
    await first;
    assert.equal(view.list.children.length, 0);
    assert.equal(view.section.hidden, true);
    assert.equal(view.retry.hidden, true);
  });
});

describe('missing and broken images', () => {
  test('an image not yet in the store waits for the image sync, and the retry loads it once it is there', async () => {
    const record = imageRecord('扫描.png');
    const view = await openGallery();
    await view.gallery.refresh({ id: 'n', body: ref('扫描件', record.id) });
    let card = view.card(record.id);
    assert.equal(card.state, 'missing');
    assert.equal(card.placeholder.textContent, '等待图片同步');
    assert.equal(card.placeholder.hidden, false);
    assert.equal(card.img.hidden, true);
    assert.equal(card.thumb.getAttribute('aria-label'), '扫描件，等待图片同步');
    assert.equal(view.retry.hidden, false);
    assert.equal(view.retry.textContent, '重试加载');

    // A click on a card without an image loads it again rather than opening the viewer.
    card.thumb.click();
    await settle(() => view.asked.length === 2);
    await settle(() => view.card(record.id).state === 'missing');
    assert.equal(view.dialog.open, false);

    await view.store.putAttachment(record);
    view.retry.click();
    await settle(() => view.card(record.id).state === 'ready');
    card = view.card(record.id);
    assert.equal(card.img.hidden, false);
    assert.equal(card.placeholder.hidden, true);
    assert.equal(view.retry.hidden, true);
    assert.equal(view.asked.length, 3);
  });

  test('images that cannot be shown are errors with a retry', async () => {
    const cases = [
      ['stored record whose size disagrees with its bytes', (record) => ({
        stored: { ...record, byteLength: record.byteLength + 1 },
      })],
      ['descriptor whose address is not an object URL', () => ({
        getImage: async (id, real) => ({ ...(await real(id)), url: 'https://orvane.test/x.png' }),
      })],
      ['descriptor of a type that is not shown', () => ({
        getImage: async (id, real) => ({ ...(await real(id)), mime: 'image/svg+xml' }),
      })],
      ['getImage throwing at once', () => ({
        getImage: () => {
          throw new Error('broken');
        },
      })],
    ];
    for (const [name, make] of cases) {
      const record = imageRecord('坏.png');
      const { stored = record, getImage } = make(record);
      const view = await openGallery({ images: [stored], getImage });
      await view.gallery.refresh({ id: 'n', body: ref('坏图', record.id) });
      const card = view.card(record.id);
      assert.equal(card.state, 'error', name);
      assert.equal(card.placeholder.textContent, '图片加载失败，点此重试', name);
      assert.equal(card.thumb.getAttribute('aria-label'), '坏图，图片加载失败，点此重试', name);
      assert.equal(card.img.hidden, true, name);
      assert.equal(view.retry.hidden, false, name);
      card.thumb.click();
      assert.equal(view.dialog.open, false, `${name}: no viewer without an image`);
      releaseDisplayImages();
    }
  });

  test('an image that fails to decode becomes an error, and a click loads it again', async () => {
    const record = imageRecord('解码.png');
    const view = await openGallery({ images: [record] });
    await view.gallery.refresh({ id: 'n', body: ref('解码', record.id) });
    const { img, thumb } = view.card(record.id);
    img.dispatchEvent(new view.window.Event('error'));
    let card = view.card(record.id);
    assert.equal(card.state, 'error');
    assert.equal(card.placeholder.textContent, '图片无法显示，点此重试');
    assert.equal(card.thumb.getAttribute('aria-label'), '解码，图片无法显示，点此重试');
    assert.equal(view.retry.hidden, false);

    thumb.click();
    assert.equal(view.dialog.open, false);
    await settle(() => view.card(record.id).state === 'ready');
    card = view.card(record.id);
    assert.equal(view.asked.length, 2);
    assert.equal(card.img.hidden, false);
    assert.equal(view.retry.hidden, true);
  });
});

describe('names are shown as text', () => {
  test('a name with markup appears literally in the card and the viewer', async () => {
    const record = imageRecord('x.png');
    const view = await openGallery({ images: [record] });
    const name = '<img src=x onerror="globalThis.leaked=1"> & <b>粗体</b>';
    await view.gallery.refresh({ id: 'n', body: ref(name, record.id) });
    const card = view.card(record.id);
    assert.equal(card.caption.textContent, name);
    assert.equal(card.caption.children.length, 0);
    assert.equal(card.thumb.title, name);
    assert.equal(card.thumb.getAttribute('aria-label'), `查看图片：${name}`);
    assert.equal(card.figure.querySelectorAll('img').length, 1, 'only the thumbnail itself');
    assert.equal(card.figure.querySelector('b'), null);

    await view.open(record.id);
    assert.equal(view.title.textContent, name);
    assert.equal(view.title.children.length, 0);
    assert.equal(view.image.alt, name);
    assert.equal(view.dialog.querySelector('b'), null);
    assert.equal(globalThis.leaked, undefined);
  });
});

describe('image viewer', () => {
  async function galleryWithTwo(options) {
    const a = imageRecord('甲.png');
    const b = imageRecord('乙.png', { mime: 'image/jpeg' });
    const view = await openGallery({ images: [a, b], ...options });
    await view.gallery.refresh({ id: 'n', body: `${ref('甲图', a.id)}\n${ref('乙图', b.id)}` });
    return { view, a, b };
  }

  test('a loaded card opens the viewer with its image, name and save button, the close button focused', async () => {
    const { view, b } = await galleryWithTwo();
    await view.open(b.id);
    const descriptor = await getDisplayImage(view.store, b.id);
    assert.equal(view.title.textContent, '乙图');
    assert.equal(view.image.alt, '乙图');
    assert.equal(view.image.getAttribute('src'), descriptor.url);
    assert.equal(view.status.textContent, SAVE_TEXT.hint);
    assert.equal(view.help.hidden, true);
    assert.equal(view.save.textContent, '保存图片');
    assert.equal(view.save.disabled, false);
    assert.equal(view.save.hasAttribute('aria-busy'), false);
    assert.equal(view.document.activeElement, view.closeButton);
    assert.equal(view.gallery.isSaving(), false);
  });

  test('every way of closing closes it, clears the image and gives the focus back to the thumbnail', async () => {
    const cases = [
      ['close button', (view) => view.closeButton.click()],
      ['Escape', (view) => {
        const cancel = view.escape();
        assert.equal(cancel.defaultPrevented, true, 'the gallery closes it itself');
      }],
      ['backdrop click', (view) => view.dialog.dispatchEvent(new view.window.MouseEvent('click', { bubbles: true }))],
      ['close()', (view) => view.gallery.close()],
    ];
    for (const [name, close] of cases) {
      const { view, a } = await galleryWithTwo();
      await view.open(a.id);
      close(view);
      assert.equal(view.dialog.open, false, name);
      await view.closed();
      assert.equal(view.image.hasAttribute('src'), false, name);
      assert.equal(view.document.activeElement, view.card(a.id).thumb, name);
      assert.equal(view.save.disabled, true, `${name}: nothing to save`);
      releaseDisplayImages();
    }
  });

  test('clicks inside the viewer do not close it', async () => {
    const { view, a } = await galleryWithTwo();
    await view.open(a.id);
    for (const inside of [view.image, view.title, view.status, view.dialog.querySelector('.image-viewer-content')]) {
      inside.dispatchEvent(new view.window.MouseEvent('click', { bubbles: true }));
      assert.equal(view.dialog.open, true);
    }
  });

  test('the viewer closes when the note changes or its image is no longer referenced', async () => {
    const cases = [
      ['another note', (a, b) => ({ id: 'other', body: ref('乙图', b.id) }), false],
      ['its reference removed', (a, b) => ({ id: 'n', body: ref('乙图', b.id) }), false],
      ['no note', () => null, false],
      ['another reference removed', (a) => ({ id: 'n', body: ref('甲图', a.id) }), true],
    ];
    for (const [name, next, staysOpen] of cases) {
      const { view, a, b } = await galleryWithTwo();
      await view.open(a.id);
      await view.gallery.refresh(next(a, b));
      assert.equal(view.dialog.open, staysOpen, name);
      if (!staysOpen) await view.closed();
      else assert.equal(view.title.textContent, '甲图', name);
      releaseDisplayImages();
    }
  });

  test('Tab and Shift+Tab stay inside the viewer', async () => {
    const { view, a } = await galleryWithTwo();
    const outside = view.document.getElementById('search');
    outside.focus();
    assert.equal(view.key(outside, { key: 'Tab' }).defaultPrevented, false, 'no trap while the viewer is closed');

    await view.open(a.id);
    const { closeButton: first, save: last } = view;
    const cases = [
      ['Tab on the last', last, false, first, true],
      ['Shift+Tab on the first', first, true, last, true],
      ['Tab from outside', outside, false, first, true],
      ['Shift+Tab from outside', outside, true, last, true],
      ['Tab on the first goes on as usual', first, false, first, false],
      ['Shift+Tab on the last goes on as usual', last, true, last, false],
    ];
    for (const [name, from, shiftKey, to, prevented] of cases) {
      from.focus();
      const event = view.key(view.document.activeElement, { key: 'Tab', shiftKey });
      assert.equal(event.defaultPrevented, prevented, name);
      assert.equal(view.document.activeElement, to, name);
    }
    const other = view.key(first, { key: 'Enter' });
    assert.equal(other.defaultPrevented, false, 'other keys pass');
  });

  test('while saving, the disabled save button leaves the close button alone in the cycle', async () => {
    const media = nativeMedia();
    const gate = media.hold('native_image_save');
    const { view, a } = await galleryWithTwo({ saver: () => ImageSaver({ native: true, nativeCall: media.call }) });
    await view.open(a.id);
    view.save.click();
    await settle(() => gate.reached);
    for (const shiftKey of [false, true]) {
      view.closeButton.focus();
      assert.equal(view.key(view.closeButton, { key: 'Tab', shiftKey }).defaultPrevented, true);
      assert.equal(view.document.activeElement, view.closeButton);
    }
    gate.release();
    await view.saveDone();
  });
});

describe('imageFileName', () => {
  test('the name without its old extension, cut to 170 units, with the extension of the media type', () => {
    const cases = [
      ['photo.JPG.', 'image/png', 'photo.png'],
      ['photo.jpg .', 'image/jpeg', 'photo.jpg'],
      ['holiday.jpeg', 'image/jpeg', 'holiday.jpg'],
      ['anim.GIF', 'image/gif', 'anim.gif'],
      ['scan.webp  ', 'image/webp', 'scan.webp'],
      ['twice.png.png', 'image/png', 'twice.png.png'],
      ['archive.tar', 'image/png', 'archive.tar.png'],
      ['报告 2024', 'image/webp', '报告 2024.webp'],
      ['.png', 'image/png', '图片.png'],
      ['...', 'image/gif', '图片.gif'],
      ['', 'image/jpeg', '图片.jpg'],
      ['x'.repeat(200), 'image/png', `${'x'.repeat(170)}.png`],
      [`${'x'.repeat(170)}.png`, 'image/png', `${'x'.repeat(170)}.png`],
      // A pair straddling unit 170 is left out whole.
      [`${'x'.repeat(169)}😀tail`, 'image/png', `${'x'.repeat(169)}.png`],
      [`${'x'.repeat(168)}😀tail`, 'image/png', `${'x'.repeat(168)}😀.png`],
    ];
    for (const [name, mime, expected] of cases) {
      assert.equal(imageFileName({ name, mime }), expected, JSON.stringify(name));
    }
  });
});

describe('imageSaveErrorText', () => {
  test('texts by code', () => {
    const error = (code) => Object.assign(new Error('x'), { code });
    const cases = [
      ['image_save_cleanup_pending', SAVE_TEXT.cleanupPending],
      [new ImageSaveError('image_save_cleanup_pending', '图片临时缓存等待清理'), SAVE_TEXT.cleanupPending],
      ['image_save_cleanup_pending: more', SAVE_TEXT.other],
      [new ImageSaveError('image_save_permission_denied', '浏览器未允许系统分享'), SAVE_TEXT.permission],
      ['image_save_permission_required', SAVE_TEXT.permission],
      ['native_image_save_permission_required: photos', SAVE_TEXT.permission],
      ['image_save_permission_deniedx', SAVE_TEXT.other],
      ['image_save_unsupported', SAVE_TEXT.unsupported],
      [error('native_image_save_unsupported: no photo library'), SAVE_TEXT.unsupported],
      ['native_image_save_unsupported_now', SAVE_TEXT.other],
      ['invalid_attachment_length', SAVE_TEXT.verification],
      [new AttachmentError('支持 PNG、JPEG、WebP 或 GIF 图片', 'unsupported_image'), SAVE_TEXT.verification],
      ['image_too_large', SAVE_TEXT.verification],
      [new ImageSaveError('image_save_invalid_response', '图片暂存信息无效'), SAVE_TEXT.verification],
      ['image_save_verification_failed: hash', SAVE_TEXT.verification],
      ['attachment_not_available', SAVE_TEXT.other],
      ['image_save_busy', SAVE_TEXT.other],
      ['Command native_image_save not found', SAVE_TEXT.other],
      [error('native_operation_failed'), SAVE_TEXT.other],
      [new Error('image_save_unsupported'), SAVE_TEXT.other],
      [null, SAVE_TEXT.other],
      [undefined, SAVE_TEXT.other],
      [42, SAVE_TEXT.other],
    ];
    for (const [value, expected] of cases) assert.equal(imageSaveErrorText(value), expected, String(value?.code ?? value));
  });
});

describe('ImageSaver in the browser build', () => {
  function browserSaver({ mobile, navigator, urlApi = URL } = {}) {
    const page = openPage();
    const clock = new FakeClock();
    const saver = ImageSaver({
      document: page.document,
      urlApi,
      navigator: navigator ?? page.window.navigator,
      defer: (callback, ms) => clock.setTimeout(callback, ms),
      ...(mobile === undefined ? {} : { mobile }),
    });
    return { page, clock, saver };
  }

  test('a download of the original bytes under the new name, revoked 60 s later', async () => {
    const record = imageRecord('photo.JPG.');
    const { page, clock, saver } = browserSaver({ mobile: false });
    assert.deepEqual(await saver.save(record), { status: 'requested', mobile: false });
    assert.equal(page.downloads.length, 1);
    const [link] = page.downloads;
    assert.equal(link.download, 'photo.png');
    assert.equal(link.rel, 'noopener');
    assert.equal(link.hidden, true);
    assert.equal(link.connected, true);
    assert.equal(page.document.querySelector(`a[href="${link.href}"]`), null, 'the link is removed again');
    const blob = resolveObjectURL(link.href);
    assert.equal(blob.type, 'image/png');
    assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), imageBytes());
    clock.advance(59_999);
    assert.ok(resolveObjectURL(link.href), 'kept until 60 s');
    clock.advance(1);
    assert.equal(resolveObjectURL(link.href), undefined);
    assert.equal(saver.hasPendingCleanup(), false);
  });

  test('a click that throws revokes the address at once and passes the error on', () => {
    const record = imageRecord('x.png');
    const created = [];
    const revoked = [];
    const urlApi = {
      createObjectURL: (blob) => {
        const url = URL.createObjectURL(blob);
        created.push(url);
        return url;
      },
      revokeObjectURL: (url) => {
        revoked.push(url);
        URL.revokeObjectURL(url);
      },
    };
    const { page, saver, clock } = browserSaver({ mobile: false, urlApi });
    const failure = new Error('click refused');
    page.window.HTMLAnchorElement.prototype.click = () => {
      throw failure;
    };
    assert.throws(() => saver.save(record), (error) => error === failure);
    assert.deepEqual(revoked, created);
    assert.equal(created.length, 1);
    assert.deepEqual(clock.pendingDelays(), []);
  });

  test('without element creation or object URLs the browser cannot save', () => {
    const record = imageRecord('x.png');
    const cases = [
      ['no element creation', { document: {}, urlApi: URL }],
      ['no object URLs', { urlApi: {} }],
    ];
    for (const [name, options] of cases) {
      const page = openPage();
      const saver = ImageSaver({ document: page.document, mobile: false, ...options });
      assert.throws(() => saver.save(record), (error) => {
        assert.ok(error instanceof ImageSaveError, name);
        assert.equal(error.name, 'ImageSaveError');
        assert.equal(error.code, 'image_save_unsupported');
        assert.equal(error.message, '浏览器没有图片保存能力');
        return true;
      }, name);
    }
  });

  test('a record that fails the stored-record check is refused before anything starts', () => {
    const record = imageRecord('x.png');
    const cases = [
      ['none', null, 'invalid_attachment_id'],
      ['size disagrees with bytes', { ...record, byteLength: record.byteLength + 1 }, 'invalid_attachment_length'],
      ['declared type differs', { ...record, mime: 'image/gif' }, 'invalid_image_type'],
      ['not an image', { ...record, dataBase64: Buffer.from('hello').toString('base64'), byteLength: 5 }, 'unsupported_image'],
    ];
    for (const [name, descriptor, code] of cases) {
      const { page, saver } = browserSaver({ mobile: false });
      assert.throws(() => saver.save(descriptor), { name: 'AttachmentError', code }, name);
      assert.equal(page.downloads.length, 0, name);
    }
  });

  describe('system share on mobile devices', () => {
    function shareNavigator({ canShare = () => true, share = async () => {} } = {}) {
      const shared = [];
      return {
        shared,
        canShare,
        share(data) {
          shared.push(data);
          return share(data);
        },
      };
    }
    const named = (name) => Object.assign(new Error(name), { name });

    test('the image goes to the share sheet as a file with its name', async () => {
      const record = imageRecord('假期.webp', { mime: 'image/webp' });
      const nav = shareNavigator();
      const { page, saver } = browserSaver({ mobile: true, navigator: nav });
      assert.deepEqual(await saver.save(record), { status: 'shared' });
      assert.equal(page.downloads.length, 0);
      const [data] = nav.shared;
      assert.equal(data.title, '假期.webp');
      assert.equal(data.files.length, 1);
      const [file] = data.files;
      assert.ok(file instanceof File);
      assert.equal(file.name, '假期.webp');
      assert.equal(file.type, 'image/webp');
      assert.deepEqual(new Uint8Array(await file.arrayBuffer()), imageBytes('image/webp'));
    });

    test('outcomes of the share', async () => {
      const other = named('DataError');
      const cases = [
        ['dismissed', { share: () => Promise.reject(named('AbortError')) }, { result: { status: 'cancelled' } }],
        ['refused', { share: () => Promise.reject(named('NotAllowedError')) }, { code: 'image_save_permission_denied' }],
        ['refused at once', {
          share: () => {
            throw named('NotAllowedError');
          },
        }, { code: 'image_save_permission_denied' }],
        ['another failure', { share: () => Promise.reject(other) }, { error: other }],
      ];
      for (const [name, options, expected] of cases) {
        const { saver } = browserSaver({ mobile: true, navigator: shareNavigator(options) });
        const outcome = saver.save(imageRecord('x.png'));
        assert.ok(outcome instanceof Promise, `${name}: a share failure is a rejection`);
        if (expected.result) {
          assert.deepEqual(await outcome, expected.result, name);
        } else if (expected.error) {
          await assert.rejects(outcome, (error) => error === expected.error, name);
        } else {
          await assert.rejects(outcome, { name: 'ImageSaveError', code: expected.code, message: '浏览器未允许系统分享' }, name);
        }
      }
    });

    test('the download is used when the share cannot take the file', async () => {
      const cases = [
        ['cannot share files', { mobile: true, navigator: shareNavigator({ canShare: () => false }) }],
        ['can-share check throws', {
          mobile: true,
          navigator: shareNavigator({
            canShare: () => {
              throw new TypeError('bad data');
            },
          }),
        }],
        ['no can-share check', { mobile: true, navigator: { share: () => assert.fail('not shared') } }],
        ['not a mobile device', { mobile: false, navigator: shareNavigator({ share: () => assert.fail('not shared') }) }],
      ];
      for (const [name, options] of cases) {
        const { page, saver } = browserSaver(options);
        assert.deepEqual(await saver.save(imageRecord('x.png')), { status: 'requested', mobile: options.mobile }, name);
        assert.equal(page.downloads.length, 1, name);
        assert.equal(options.navigator.shared?.length ?? 0, 0, name);
      }
    });

    test('mobile devices are told by the navigator when not given', async () => {
      const cases = [
        ['user-agent data says mobile', { userAgentData: { mobile: true }, userAgent: 'X11; Linux' }, true],
        ['Android', { userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8)' }, true],
        ['iPhone', { userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)' }, true],
        ['iPad', { userAgent: 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)' }, true],
        ['iPod', { userAgent: 'Mozilla/5.0 (iPod touch; CPU iPhone OS 12_0 like Mac OS X)' }, true],
        ['iPad as a Mac with touch', { userAgent: 'Mozilla/5.0 (Macintosh)', platform: 'MacIntel', maxTouchPoints: 5 }, true],
        ['a Mac', { userAgent: 'Mozilla/5.0 (Macintosh)', platform: 'MacIntel', maxTouchPoints: 0 }, false],
        ['a Mac with one touch point', { userAgent: 'Mozilla/5.0 (Macintosh)', platform: 'MacIntel', maxTouchPoints: 1 }, false],
        ['desktop Linux', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)', userAgentData: { mobile: false } }, false],
        ['no navigator', null, false],
      ];
      for (const [name, navigator, mobile] of cases) {
        const page = openPage();
        const saver = ImageSaver({ document: page.document, urlApi: URL, navigator, defer: () => 0 });
        assert.deepEqual(await saver.save(imageRecord('x.png')), { status: 'requested', mobile }, name);
      }
      const page = openPage();
      const given = ImageSaver({
        document: page.document, urlApi: URL, navigator: { userAgent: 'Android' }, mobile: false, defer: () => 0,
      });
      assert.deepEqual(await given.save(imageRecord('x.png')), { status: 'requested', mobile: false }, 'a given value wins');
    });
  });

  test('through the viewer: the status line and the browser help by outcome', async () => {
    const named = (name) => Object.assign(new Error(name), { name });
    const cases = [
      ['download', {}, SAVE_TEXT.requested, true, 1],
      ['download on a phone', { mobile: true }, SAVE_TEXT.requested, false, 1],
      ['shared', { mobile: true, share: () => Promise.resolve() }, SAVE_TEXT.shared, true, 0],
      ['share dismissed', { mobile: true, share: () => Promise.reject(named('AbortError')) }, SAVE_TEXT.cancelled, true, 0],
      ['share refused', { mobile: true, share: () => Promise.reject(named('NotAllowedError')) }, SAVE_TEXT.permission, false, 0],
      ['share failed', { mobile: true, share: () => Promise.reject(named('DataError')) }, SAVE_TEXT.other, true, 0],
      ['no way to save', { document: {} }, SAVE_TEXT.unsupported, false, 0],
    ];
    for (const [name, options, text, helpHidden, downloads] of cases) {
      const record = imageRecord('相片.png');
      const view = await openGallery({
        images: [record],
        saver: (page, clock) => ImageSaver({
          document: options.document ?? page.document,
          urlApi: URL,
          mobile: options.mobile ?? false,
          navigator: options.share ? { canShare: () => true, share: options.share } : {},
          defer: (callback, ms) => clock.setTimeout(callback, ms),
        }),
      });
      await view.gallery.refresh({ id: 'n', body: ref('相片', record.id) });
      await view.open(record.id);
      view.save.click();
      await view.saveDone();
      assert.equal(view.status.textContent, text, name);
      assert.equal(view.help.hidden, helpHidden, name);
      assert.equal(view.page.downloads.length, downloads, name);
      if (downloads) assert.equal(view.page.downloads[0].download, '相片.png', name);
      assert.equal(view.save.disabled, false, name);
      assert.equal(view.save.textContent, '保存图片', name);
      releaseDisplayImages();
    }
  });

  test('through the viewer: a share that ends while another image is shown leaves that viewing alone', async () => {
    const first = imageRecord('一.png');
    const second = imageRecord('二.png');
    let refuse;
    const view = await openGallery({
      images: [first, second],
      saver: (page) => ImageSaver({
        document: page.document,
        mobile: true,
        navigator: {
          canShare: () => true,
          share: () => new Promise((resolve, reject) => {
            refuse = () => reject(Object.assign(new Error('refused'), { name: 'NotAllowedError' }));
          }),
        },
      }),
    });
    await view.gallery.refresh({ id: 'n', body: `${ref('一', first.id)}${ref('二', second.id)}` });
    await view.open(first.id);
    view.save.click();
    view.closeButton.click();
    await view.closed();
    await view.open(second.id);
    assert.equal(view.status.textContent, SAVE_TEXT.previousRunning);
    refuse();
    await view.saveDone();
    assert.equal(view.status.textContent, SAVE_TEXT.previousDone);
    assert.equal(view.help.hidden, true, 'the first outcome does not show the help');
    assert.equal(view.title.textContent, '二');
  });

  test('through the viewer: the status line while the share sheet is up', async () => {
    const record = imageRecord('相片.png');
    let finish;
    const view = await openGallery({
      images: [record],
      saver: (page) => ImageSaver({
        document: page.document,
        mobile: true,
        navigator: {
          canShare: () => true,
          share: () => new Promise((resolve) => {
            finish = resolve;
          }),
        },
      }),
    });
    await view.gallery.refresh({ id: 'n', body: ref('相片', record.id) });
    await view.open(record.id);
    view.save.click();
    assert.equal(view.status.textContent, SAVE_TEXT.preparing);
    assert.equal(view.save.disabled, true);
    assert.equal(view.save.textContent, '正在保存…');
    assert.equal(view.save.getAttribute('aria-busy'), 'true');
    assert.equal(view.gallery.isSaving(), true);
    view.save.click();
    finish();
    await view.saveDone();
    assert.equal(view.status.textContent, SAVE_TEXT.shared);
    assert.equal(view.save.hasAttribute('aria-busy'), false);
  });
});

describe('ImageSaver in the desktop build', () => {
  const desktopSaver = (media) => ImageSaver({ native: true, nativeCall: media.call });

  test('the bytes go to a temporary file in 1 MiB pieces, the native save copies it, the file is discarded', async () => {
    const cases = [
      ['small', 64, [0]],
      ['exactly one piece', PIECE, [0]],
      ['one byte more', PIECE + 1, [0, PIECE]],
      ['three pieces', 2 * PIECE + 5, [0, PIECE, 2 * PIECE]],
    ];
    for (const [name, length, offsets] of cases) {
      const record = imageRecord('cover.jpeg', { mime: 'image/jpeg', length });
      const media = nativeMedia();
      const saver = desktopSaver(media);
      assert.deepEqual(await saver.save(record), { status: 'saved', destination: 'file' }, name);
      const [[, created]] = media.calls;
      assert.deepEqual(created, {
        name: 'cover.jpg', mime: 'image/jpeg', byteLength: length, purpose: 'download',
      }, name);
      const writes = media.calls.filter(([command]) => command === 'native_file_write');
      assert.deepEqual(writes.map(([, request]) => request.offset), offsets, name);
      assert.deepEqual(media.commands(), [
        'native_file_create', ...offsets.map(() => 'native_file_write'), 'native_file_finish',
        'native_image_save', 'native_file_discard',
      ], name);
      const handle = media.calls[1][1].handle;
      for (const [command, request] of media.calls.slice(1)) assert.equal(request.handle, handle, `${name}: ${command}`);
      assert.deepEqual(new Uint8Array(media.saved[0].bytes), imageBytes('image/jpeg', length), name);
      assert.equal(media.files.size, 0, `${name}: discarded`);
      assert.equal(saver.hasPendingCleanup(), false, name);
    }
  });

  test('answers of the native save', async () => {
    const unconfirmed = { code: 'image_save_invalid_response', message: '图片保存结果暂未确认' };
    const cases = [
      ['saved to the photo library', { saved: true, destination: 'gallery' }, { status: 'saved', destination: 'gallery' }],
      ['saved to a file', { saved: true, destination: 'file' }, { status: 'saved', destination: 'file' }],
      ['dialog cancelled', { saved: false }, { status: 'cancelled' }],
      ['no destination', { saved: true }, unconfirmed],
      ['unknown destination', { saved: true, destination: 'cloud' }, unconfirmed],
      ['saved not a boolean', { saved: 'yes', destination: 'file' }, unconfirmed],
      ['no answer', null, unconfirmed],
    ];
    for (const [name, saveAnswer, expected] of cases) {
      const media = nativeMedia({ saveAnswer });
      const outcome = desktopSaver(media).save(imageRecord('x.png'));
      if (expected.status) assert.deepEqual(await outcome, expected, name);
      else await assert.rejects(outcome, { name: 'ImageSaveError', ...expected }, name);
      assert.equal(media.files.size, 0, `${name}: the temporary file is discarded`);
    }
  });

  test('failures of the native commands: cancellations answer "cancelled", others pass unchanged', async () => {
    const cases = [
      ['save dialog cancelled', { native_image_save: 'native_image_save_cancelled' }, { status: 'cancelled' }],
      ['cancelled with a detail', { native_image_save: 'native_image_save_cancelled: closed' }, { status: 'cancelled' }],
      ['file cancelled', { native_file_finish: { code: 'native_file_cancelled' } }, { status: 'cancelled' }],
      ['write failed', { native_file_write: 'native_file_write_failed' }, 'native_file_write_failed'],
      ['permission', { native_image_save: 'native_image_save_permission_required' }, 'native_image_save_permission_required'],
      ['create failed', { native_file_create: 'media_store_full' }, 'media_store_full'],
    ];
    for (const [name, failures, expected] of cases) {
      const media = nativeMedia({ failures });
      const outcome = desktopSaver(media).save(imageRecord('x.png'));
      if (typeof expected === 'string') await assert.rejects(outcome, (error) => error === expected, name);
      else assert.deepEqual(await outcome, expected, name);
      assert.equal(media.files.size, 0, `${name}: nothing left behind`);
    }
  });

  test('a handle that is not a lower-case hyphenated UUID is refused before anything is written', async () => {
    const cases = [
      ['upper case', globalThis.crypto.randomUUID().toUpperCase()],
      ['no hyphens', globalThis.crypto.randomUUID().replaceAll('-', '')],
      ['not a text', 42],
      ['braces', `{${globalThis.crypto.randomUUID()}}`],
    ];
    for (const [name, handle] of cases) {
      const media = nativeMedia({ handle });
      await assert.rejects(desktopSaver(media).save(imageRecord('x.png')), {
        name: 'ImageSaveError', code: 'image_save_invalid_response', message: '图片暂存信息无效',
      }, name);
      assert.deepEqual(media.commands(), ['native_file_create'], name);
    }
  });

  test('without a native call the desktop build cannot save', () => {
    assert.throws(() => ImageSaver({ native: true }).save(imageRecord('x.png')), {
      name: 'ImageSaveError', code: 'image_save_unsupported', message: '原生图片保存暂不可用',
    });
  });

  test('a failed discard keeps the handle pending until a cleanup or the next save discards it', async () => {
    const media = nativeMedia({ failingDiscards: 1 });
    const saver = desktopSaver(media);
    assert.deepEqual(await saver.save(imageRecord('x.png')), { status: 'saved', destination: 'file', cleanupPending: true });
    assert.equal(saver.hasPendingCleanup(), true);
    assert.equal(media.files.size, 1);
    assert.deepEqual(await saver.cleanup(), { status: 'cleaned' });
    assert.equal(saver.hasPendingCleanup(), false);
    assert.equal(media.files.size, 0);

    // The next save first discards what an earlier one left.
    media.failingDiscards = 1;
    await saver.save(imageRecord('y.png'));
    const left = [...media.files.keys()];
    assert.equal(left.length, 1);
    media.calls.length = 0;
    assert.deepEqual(await saver.save(imageRecord('z.png')), { status: 'saved', destination: 'file' });
    assert.deepEqual(media.calls[0], ['native_file_discard', { handle: left[0] }]);
    assert.equal(media.files.size, 0);
  });

  test('discards that keep failing', async () => {
    const cases = [
      ['after a failed save', { failingDiscards: 1, failures: { native_file_finish: 'native_file_io' } }, 'after'],
      ['earlier files block the next save', { failingDiscards: 3 }, 'before'],
    ];
    for (const [name, options, when] of cases) {
      const media = nativeMedia(options);
      const saver = desktopSaver(media);
      if (when === 'before') await saver.save(imageRecord('x.png'));
      media.calls.length = 0;
      await assert.rejects(saver.save(imageRecord('y.png')), (error) => {
        assert.equal(error.name, 'ImageSaveError', name);
        assert.equal(error.code, 'image_save_cleanup_pending', name);
        assert.equal(error.message, '图片临时缓存等待清理', name);
        assert.equal(error.cleanupPending, true, name);
        return true;
      });
      if (when === 'before') assert.equal(media.commands().includes('native_file_create'), false, `${name}: no new file`);
      assert.equal(saver.hasPendingCleanup(), true, name);
    }
    const media = nativeMedia({ failingDiscards: 10 });
    const saver = desktopSaver(media);
    await saver.save(imageRecord('x.png'));
    await assert.rejects(saver.cleanup(), { name: 'ImageSaveError', code: 'image_save_cleanup_pending' });
  });

  test('one desktop save at a time; a cleanup waits for it too', async () => {
    const media = nativeMedia();
    const gate = media.hold('native_image_save');
    const saver = desktopSaver(media);
    const first = saver.save(imageRecord('x.png'));
    await settle(() => gate.reached);
    assert.throws(() => saver.save(imageRecord('y.png')), {
      name: 'ImageSaveError', code: 'image_save_busy', message: '已有图片正在保存',
    });
    await assert.rejects(saver.cleanup(), { code: 'image_save_busy' });
    gate.release();
    assert.deepEqual(await first, { status: 'saved', destination: 'file' });
    assert.deepEqual(await saver.save(imageRecord('y.png')), { status: 'saved', destination: 'file' });
    assert.deepEqual(await saver.cleanup(), { status: 'cleaned' });
  });

  test('an abort stops the save at its next check, but not once the native save dialog is up', async () => {
    const cases = [
      ['aborted before it starts', null, { status: 'cancelled' }, []],
      ['aborted during the first write', 'native_file_write', { status: 'cancelled' },
        ['native_file_create', 'native_file_write', 'native_file_discard']],
      ['aborted during the only write', 'native_file_write', { status: 'cancelled' },
        ['native_file_create', 'native_file_write', 'native_file_discard'], 64],
      ['aborted while finishing', 'native_file_finish', { status: 'cancelled' },
        ['native_file_create', 'native_file_write', 'native_file_write', 'native_file_finish', 'native_file_discard']],
      ['aborted while the save dialog is up', 'native_image_save', { status: 'saved', destination: 'file' },
        ['native_file_create', 'native_file_write', 'native_file_write', 'native_file_finish', 'native_image_save',
          'native_file_discard']],
    ];
    for (const [name, heldCommand, expected, commands, length = PIECE + 1] of cases) {
      const media = nativeMedia();
      const controller = new AbortController();
      const gate = heldCommand ? media.hold(heldCommand) : null;
      if (!gate) controller.abort();
      const outcome = desktopSaver(media).save(imageRecord('x.png', { length }), { signal: controller.signal });
      if (gate) {
        await settle(() => gate.reached);
        controller.abort();
        gate.release();
      }
      assert.deepEqual(await outcome, expected, name);
      assert.deepEqual(media.commands(), commands, name);
      assert.equal(media.files.size, 0, name);
    }
  });
});

describe('saving from the viewer in the desktop build', () => {
  async function desktopGallery(mediaOptions, records = [imageRecord('照片.png')]) {
    const media = nativeMedia(mediaOptions);
    const view = await openGallery({
      images: records,
      saver: () => ImageSaver({ native: true, nativeCall: media.call }),
    });
    await view.gallery.refresh({ id: 'n', body: records.map((record, i) => ref(`图${i + 1}`, record.id)).join('\n') });
    return { media, view, records };
  }

  test('the status line by outcome', async () => {
    const cases = [
      ['saved to the photo library', { saveAnswer: { saved: true, destination: 'gallery' } }, SAVE_TEXT.savedGallery],
      ['saved to a file', {}, SAVE_TEXT.savedFile],
      ['dialog cancelled', { saveAnswer: { saved: false } }, SAVE_TEXT.cancelled],
      ['unconfirmed answer', { saveAnswer: { saved: true, destination: 'somewhere' } }, SAVE_TEXT.verification],
      ['permission missing', { failures: { native_image_save: 'native_image_save_permission_required' } },
        SAVE_TEXT.permission],
      ['native save not built yet', { missing: ['native_image_save'] }, SAVE_TEXT.other],
    ];
    for (const [name, options, text] of cases) {
      const { media, view, records } = await desktopGallery(options);
      await view.open(records[0].id);
      view.save.click();
      assert.equal(view.status.textContent, SAVE_TEXT.preparing, name);
      await view.saveDone();
      assert.equal(view.status.textContent, text, name);
      assert.equal(view.help.hidden, true, name);
      assert.equal(media.files.size, 0, `${name}: the temporary file is discarded`);
      assert.equal(view.save.textContent, '保存图片', name);
      assert.equal(view.save.disabled, false, name);
      releaseDisplayImages();
    }
  });

  test('a failed discard turns the save button into the cleanup button until the cleanup succeeds', async () => {
    const { media, view, records } = await desktopGallery({ failingDiscards: 1 });
    await view.open(records[0].id);
    view.save.click();
    await view.saveDone();
    assert.equal(view.status.textContent, SAVE_TEXT.savedFile + SAVE_TEXT.cleanupSuffix);
    assert.equal(view.save.textContent, '清理临时缓存');
    assert.equal(view.save.disabled, false);
    assert.equal(media.files.size, 1);

    media.calls.length = 0;
    const gate = media.hold('native_file_discard');
    view.save.click();
    assert.equal(view.status.textContent, SAVE_TEXT.cleaning);
    assert.equal(view.save.textContent, '正在保存…');
    await settle(() => gate.reached);
    gate.release();
    await view.saveDone();
    assert.equal(view.status.textContent, SAVE_TEXT.cleaned);
    assert.equal(view.save.textContent, '保存图片');
    assert.deepEqual(media.commands(), ['native_file_discard'], 'only the cleanup ran');
    assert.equal(media.files.size, 0);
  });

  test('a cleanup that fails again says so', async () => {
    const { media, view, records } = await desktopGallery({ failingDiscards: 2 });
    await view.open(records[0].id);
    view.save.click();
    await view.saveDone();
    view.save.click();
    await view.saveDone();
    assert.equal(view.status.textContent, SAVE_TEXT.cleanupPending);
    assert.equal(view.save.textContent, '清理临时缓存');
    assert.equal(media.files.size, 1);
  });

  test('a save that is still running when another image is opened', async () => {
    const { media, view, records } = await desktopGallery({}, [imageRecord('一.png'), imageRecord('二.png')]);
    const [first, second] = records;
    const gate = media.hold('native_image_save');
    await view.open(first.id);
    view.save.click();
    await settle(() => gate.reached);
    assert.equal(view.gallery.isSaving(), true);

    view.closeButton.click();
    await view.closed();
    assert.equal(view.gallery.isSaving(), true, 'the native dialog is not withdrawn');
    await view.open(second.id);
    assert.equal(view.title.textContent, '图2');
    assert.equal(view.status.textContent, SAVE_TEXT.previousRunning);
    assert.equal(view.save.disabled, true);
    assert.equal(view.save.textContent, '正在保存…');

    gate.release();
    await view.saveDone();
    assert.equal(view.status.textContent, SAVE_TEXT.previousDone, 'the first outcome is not shown for the second image');
    assert.equal(view.save.disabled, false);
    assert.equal(view.save.textContent, '保存图片');
    assert.equal(media.saved.length, 1);
  });

  test('closing the viewer aborts the save between native calls, and its outcome is shown nowhere', async () => {
    const { media, view, records } = await desktopGallery({}, [imageRecord('大.png', { length: PIECE + 1 })]);
    const gate = media.hold('native_file_write');
    await view.open(records[0].id);
    view.save.click();
    await settle(() => gate.reached);
    view.escape();
    await view.closed();
    gate.release();
    await view.saveDone();
    assert.deepEqual(media.commands(), ['native_file_create', 'native_file_write', 'native_file_discard']);
    assert.equal(media.files.size, 0);
    await view.open(records[0].id);
    assert.equal(view.status.textContent, SAVE_TEXT.hint);
  });

  test('with the real command host, where the media commands are not built yet', {
    skip: cmdShellAvailable() ? false : 'build/orvane-cmd is not built',
  }, async () => {
    const host = await startCmdShell();
    const previous = globalThis.__ORVANE_SHELL__;
    globalThis.__ORVANE_SHELL__ = host.shell;
    try {
      const record = imageRecord('照片.png');
      const nativeCall = (command, request) => shellInvoke(command, { request });
      const view = await openGallery({ images: [record], saver: () => ImageSaver({ native: true, nativeCall }) });
      await view.gallery.refresh({ id: 'n', body: ref('照片', record.id) });
      await view.open(record.id);
      view.save.click();
      await view.saveDone();
      assert.equal(view.status.textContent, SAVE_TEXT.other);
      assert.equal(view.help.hidden, true);
      // The store reads the record through the host's SQL facility; the media commands are the saver's.
      const mediaCalls = host.calls.filter((call) => call.cmd.startsWith('native_'));
      assert.deepEqual(mediaCalls.map((call) => call.cmd), ['native_file_create']);
      assert.deepEqual(mediaCalls[0].args, {
        request: {
          name: '照片.png', mime: 'image/png', byteLength: 64, purpose: 'download',
        },
      });
      assert.equal(view.save.textContent, '保存图片', 'nothing was left to clean up');
    } finally {
      if (previous === undefined) delete globalThis.__ORVANE_SHELL__;
      else globalThis.__ORVANE_SHELL__ = previous;
      await host.stop();
    }
  });
});
