import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { resolveObjectURL } from 'node:buffer';
import { JSDOM } from 'jsdom';

import { FakeClock } from './fake-clock.mjs';
import { answerOf, fakeNativeFiles } from './native-files.mjs';
import { openViews, note, noteId, settle } from './note-views-page.mjs';
import {
  EXPORT_CLEANUP_TEXTS, EXPORT_PIECE_BYTES, exportFileName, NoteExporter, retryExportCleanup, updateExportCleanupCard,
} from '../../../web/notes/views/note-export.js';
import { NOTE_ACTION_TEXTS } from '../../../web/notes/views/note-menu.js';

const IMAGE_REF = '![照片](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)';

// The native file commands with the export as the exporter uses them.
function nativeFiles({ exportAnswer = { saved: true }, ...options } = {}) {
  const exported = [];
  const media = fakeNativeFiles({
    ...options,
    deliver: {
      native_file_export(file) {
        exported.push({ name: file.name, text: Buffer.concat(file.pieces).toString('utf8') });
        return answerOf(exportAnswer);
      },
    },
  });
  media.exported = exported;
  media.invoke = media.call;
  return media;
}

const nativeExporter = (media) => NoteExporter({ native: true, invoke: media.invoke });

describe('exportFileName', () => {
  test('the first line, cleaned for file systems', () => {
    const cases = [
      ['## 会议: 项目/计划?\n正文', '会议_ 项目_计划_.md'],
      ['#', '未命名笔记.md'],
      ['### ', '未命名笔记.md'],
      ['# # #  \nbody', '未命名笔记.md'],
      ['', '未命名笔记.md'],
      ['\nsecond line', '未命名笔记.md'],
      ['Notes...', 'Notes.md'],
      ['Notes. . .\r\nnext', 'Notes.md'],
      ['  Title with blanks  ', 'Title with blanks.md'],
      ['#hashtag title', 'hashtag title.md'],
      ['a<b>c"d\\e|f*g\th', 'a_b_c_d_e_f_g_h.md'],
      ['carriage\rreturn alone', 'carriage_return alone.md'],
      [`${IMAGE_REF}`, `![照片](attachment_0f8fad5b-d9cb-469f-a165-70867728950e).md`],
      ['x'.repeat(100), `${'x'.repeat(80)}.md`],
      // A pair straddling unit 80 is left out whole.
      [`${'x'.repeat(79)}😀tail`, `${'x'.repeat(79)}.md`],
      [`${'x'.repeat(78)}😀tail`, `${'x'.repeat(78)}😀.md`],
    ];
    for (const [body, expected] of cases) assert.equal(exportFileName({ body }), expected, JSON.stringify(body));
    assert.equal(exportFileName(null), '未命名笔记.md');
  });
});

describe('NoteExporter in the browser build', () => {
  const previousClick = [];

  afterEach(() => {
    for (const restore of previousClick.splice(0)) restore();
  });

  function browserExporter() {
    const { window } = new JSDOM('<!DOCTYPE html><body></body>', { url: 'https://orvane.test/' });
    const clock = new FakeClock();
    const links = [];
    window.document.addEventListener('click', (event) => {
      event.preventDefault();
      const link = event.target;
      links.push({
        href: link.href, download: link.download, rel: link.rel, hidden: link.hidden, connected: link.isConnected,
      });
    });
    const exporter = NoteExporter({
      document: window.document, urlApi: URL, defer: (callback, ms) => clock.setTimeout(callback, ms),
    });
    return {
      window, clock, links, exporter,
    };
  }

  test('a download of the exact note text, revoked 60 s later', async () => {
    const { window, clock, links, exporter } = browserExporter();
    const body = `## 周报\r\n图片留在应用里：\n${IMAGE_REF}\n结尾 😀`;
    assert.deepEqual(await exporter.export({ id: 'n', body }), { requested: true });
    assert.equal(links.length, 1);
    const [link] = links;
    assert.equal(link.download, '周报.md');
    assert.equal(link.rel, 'noopener');
    assert.equal(link.hidden, true);
    assert.equal(link.connected, true);
    assert.equal(window.document.querySelectorAll('a').length, 0, 'the link is removed again');
    const blob = resolveObjectURL(link.href);
    assert.equal(blob.type, 'text/markdown;charset=utf-8');
    assert.equal(Buffer.from(await blob.arrayBuffer()).toString('utf8'), body);
    clock.advance(59_999);
    assert.ok(resolveObjectURL(link.href), 'still there before 60 s');
    clock.advance(1);
    assert.equal(resolveObjectURL(link.href), undefined);
    assert.equal(exporter.isBusy(), false);
    assert.equal(exporter.hasPendingCleanup(), false);
  });

  test('a click that throws revokes the address at once and passes the error on', async () => {
    const { window, exporter, clock } = browserExporter();
    const created = [];
    const urlApi = {
      createObjectURL: (blob) => {
        const url = URL.createObjectURL(blob);
        created.push(url);
        return url;
      },
      revokeObjectURL: (url) => URL.revokeObjectURL(url),
    };
    const refusing = NoteExporter({ document: window.document, urlApi, defer: (cb, ms) => clock.setTimeout(cb, ms) });
    const proto = window.HTMLAnchorElement.prototype;
    const original = proto.click;
    proto.click = () => {
      throw new Error('downloads blocked');
    };
    previousClick.push(() => {
      proto.click = original;
    });
    await assert.rejects(refusing.export({ body: 'x' }), /downloads blocked/);
    assert.equal(created.length, 1);
    assert.equal(resolveObjectURL(created[0]), undefined);
    assert.equal(refusing.isBusy(), false);
    assert.equal(exporter.isBusy(), false);
  });

  test('refusals: no note, no text body, a purged note', async () => {
    const { exporter, links } = browserExporter();
    for (const value of [null, undefined, { id: 'n' }, { id: 'n', body: 12 }, { id: 'n', body: 'x', purgedAt: 5 }]) {
      await assert.rejects(exporter.export(value), { message: 'note_export_unavailable' }, JSON.stringify(value));
    }
    assert.equal(links.length, 0);
  });
});

describe('NoteExporter in the desktop build', () => {
  test('pieces of 1,048,576 bytes in standard Base64, then finish, export and discard', async () => {
    const cases = [
      ['empty note', '', []],
      ['one byte', 'a', [0]],
      ['exactly one piece', 'a'.repeat(EXPORT_PIECE_BYTES), [0]],
      ['one byte more', 'a'.repeat(EXPORT_PIECE_BYTES + 1), [0, EXPORT_PIECE_BYTES]],
      ['multi-byte text', '多'.repeat(400_000), [0, EXPORT_PIECE_BYTES]],
    ];
    for (const [name, body, offsets] of cases) {
      const media = nativeFiles();
      const result = await nativeExporter(media).export({ id: 'n', body: `${body}` });
      assert.deepEqual(result, { saved: true }, name);
      const [create] = media.calls;
      assert.deepEqual(create, ['native_file_create', {
        name: body === '' ? '未命名笔记.md' : exportFileName({ body }),
        mime: 'text/markdown',
        byteLength: Buffer.byteLength(body),
        purpose: 'download',
      }], name);
      const handle = media.calls[1][1].handle;
      assert.match(handle, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
      const writes = media.calls.filter(([command]) => command === 'native_file_write').map(([, request]) => request);
      assert.deepEqual(writes.map((request) => request.offset), offsets, name);
      for (const request of writes) {
        assert.match(request.dataBase64, /^[A-Za-z0-9+/]*={0,2}$/);
        assert.equal(request.handle, handle);
      }
      assert.deepEqual(media.commands().slice(-3), ['native_file_finish', 'native_file_export', 'native_file_discard'], name);
      assert.equal(media.exported[0].text, body, name);
      assert.equal(media.files.size, 0, `${name}: the temporary file is gone`);
    }
  });

  test('the save dialog cancelled answers saved false and still discards', async () => {
    const media = nativeFiles({ exportAnswer: { saved: false } });
    assert.deepEqual(await nativeExporter(media).export({ body: 'text' }), { saved: false });
    assert.equal(media.commands().at(-1), 'native_file_discard');
    assert.equal(media.files.size, 0);
  });

  test('a failing discard: the result says so, the next export refuses until a cleanup succeeds', async () => {
    const media = nativeFiles({ failingDiscards: 2 });
    const exporter = nativeExporter(media);
    assert.deepEqual(await exporter.export({ body: 'first' }), { saved: true, cleanupPending: true });
    assert.equal(exporter.hasPendingCleanup(), true);
    const created = media.commands().filter((command) => command === 'native_file_create').length;
    await assert.rejects(exporter.export({ body: 'second' }), (error) => {
      assert.equal(error.message, 'note_export_cleanup_pending');
      assert.equal(error.cleanupPending, undefined);
      return true;
    });
    assert.equal(media.commands().filter((command) => command === 'native_file_create').length, created,
      'no new export was started');
    assert.deepEqual(await exporter.cleanup(), { cleaned: true });
    assert.equal(exporter.hasPendingCleanup(), false);
    assert.equal(media.files.size, 0);
    assert.deepEqual(await exporter.export({ body: 'third' }), { saved: true });
  });

  test('failures of the native side', async () => {
    const cases = [
      ['a handle that is no lower-case UUID', { handle: '0F8FAD5B-D9CB-469F-A165-70867728950E' }, 'note_export_invalid_handle', false],
      ['an export answer without a boolean saved', { exportAnswer: { saved: 'yes' } }, 'note_export_unconfirmed', true],
      ['an export answer of null', { exportAnswer: null }, 'note_export_unconfirmed', true],
      ['a native failure passes through', { exportAnswer: () => Promise.reject('native_file_cancelled') }, 'native_file_cancelled', true],
    ];
    for (const [name, options, expected, discarded] of cases) {
      const media = nativeFiles(options);
      const exporter = nativeExporter(media);
      await assert.rejects(exporter.export({ body: 'text' }), (error) => {
        assert.equal(typeof error === 'string' ? error : error.message, expected, name);
        return true;
      });
      assert.equal(media.commands().includes('native_file_discard'), discarded, name);
      assert.equal(exporter.hasPendingCleanup(), false, name);
      assert.equal(exporter.isBusy(), false, name);
    }
  });

  test('a failed export whose file cannot be discarded reports the pending cleanup', async () => {
    const media = nativeFiles({ exportAnswer: {}, failingDiscards: 1 });
    const exporter = nativeExporter(media);
    await assert.rejects(exporter.export({ body: 'text' }), (error) => {
      assert.equal(error.message, 'note_export_cleanup_pending');
      assert.equal(error.cleanupPending, true);
      return true;
    });
    assert.equal(exporter.hasPendingCleanup(), true);
  });

  test('one export or cleanup at a time', async () => {
    let release;
    const media = nativeFiles({ exportAnswer: () => new Promise((resolve) => { release = () => resolve({ saved: true }); }) });
    const exporter = nativeExporter(media);
    const first = exporter.export({ body: 'one' });
    await settle(() => typeof release === 'function');
    assert.equal(exporter.isBusy(), true);
    await assert.rejects(exporter.export({ body: 'two' }), { message: 'note_export_busy' });
    await assert.rejects(exporter.cleanup(), { message: 'note_export_busy' });
    release();
    assert.deepEqual(await first, { saved: true });
    assert.equal(exporter.isBusy(), false);
  });

  // The exporter calls the shell directly, as the app wires it: the shell's
  // own rejection passes through and the user sees the note actions' text.
  test('without the native export command the staged file is discarded and the generic text shows', async () => {
    const id = noteId();
    const media = nativeFiles({ missing: ['native_file_export'] });
    const views = await openViews({ notes: [note(id, { body: '# 周报\n内容' })], native: true, invoke: media.invoke });
    await assert.rejects(views.exporter.export({ body: 'x' }), (error) => error === 'Command native_file_export not found');
    assert.equal(media.files.size, 0, 'the staged file was discarded');

    views.elements.shareNote.click();
    views.document.getElementById('share-export').click();
    await settle(() => views.seen.toasts.length > 0);
    assert.deepEqual(views.seen.toasts, [NOTE_ACTION_TEXTS.failed]);
    assert.equal(views.document.getElementById('note-export-cleanup').hidden, true);
  });
});

describe('export results through the note actions', () => {
  test('toasts by result, and the clean-up card follows the pending files', async () => {
    const cases = [
      ['saved', {}, 'Markdown 已导出，图片仍在Orvane内查看。', true],
      ['cancelled', { exportAnswer: { saved: false } }, '已取消导出。', true],
      ['saved, clean-up pending', { failingDiscards: 1 }, '导出操作已结束，临时缓存待清理，可在同步设置中重试。', false],
    ];
    for (const [name, options, toast, cardHidden] of cases) {
      const id = noteId();
      const media = nativeFiles(options);
      const views = await openViews({ notes: [note(id, { body: `报告\n${IMAGE_REF}` })], native: true, invoke: media.invoke });
      await views.actions.handleNoteAction('export', id);
      assert.deepEqual(views.seen.toasts, [toast], name);
      assert.equal(media.exported[0].text, `报告\n${IMAGE_REF}`, `${name}: image references are exported unchanged`);
      assert.equal(views.document.getElementById('note-export-cleanup').hidden, cardHidden, name);
    }
    const id = noteId();
    const views = await openViews({ notes: [note(id, { body: 'web' })] });
    await views.actions.handleNoteAction('export', id);
    assert.deepEqual(views.seen.toasts, ['已交给浏览器下载 Markdown，图片仍在Orvane内查看。']);
    assert.equal(views.seen.downloads[0].download, 'web.md');
  });

  test('the clean-up retry: toasts, the card and the configuration counter', async () => {
    const id = noteId();
    const media = nativeFiles({ failingDiscards: 2 });
    const views = await openViews({ notes: [note(id)], native: true, invoke: media.invoke });
    const { document, state, exporter } = views;
    const card = document.getElementById('note-export-cleanup');
    const button = document.getElementById('retry-note-export-cleanup');
    await views.actions.handleNoteAction('export', id);
    assert.equal(card.hidden, false);
    const retry = () => retryExportCleanup({
      state, exporter, button, showToast: (text) => views.seen.toasts.push(text), updateCard: () => updateExportCleanupCard(card, exporter),
    });

    state.updateLocked = true;
    await retry();
    assert.equal(views.seen.toasts.length, 1, 'ignored under the restart lock');
    state.updateLocked = false;

    const running = retry();
    assert.equal(button.disabled, true);
    assert.equal(state.configurationSaves, 1);
    await running;
    assert.equal(views.seen.toasts.at(-1), EXPORT_CLEANUP_TEXTS.failed);
    assert.equal(card.hidden, false);
    assert.equal(button.disabled, false);
    assert.equal(state.configurationSaves, 0);

    await retry();
    assert.equal(views.seen.toasts.at(-1), EXPORT_CLEANUP_TEXTS.cleaned);
    assert.equal(card.hidden, true);
    assert.equal(state.configurationSaves, 0);
  });
});
