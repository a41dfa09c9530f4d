// The opened-file handler over the real native side: the command host
// (`build/orvane-cmd --stdio`, tests/web/lib/cmd-shell.mjs) takes the files
// as the desktop hands them over, keeps their tickets and reads them; the
// client store is the real one over the host's database, the folder engine
// the real one on a notes folder under the host's home. The handler's clock
// is a fake one set near the real time (the host stamps tickets with it), so
// ticket ages are moved by hand.

import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { installCmdShell, cmdShellAvailable } from '../lib/cmd-shell.mjs';
import { PageClock } from '../shell/shell-page.mjs';
import { DiskFolder } from './disk-folder.mjs';
import {
  MarkdownOpenHandler, OPEN_POLL_MS, importedNoteId, openErrorText,
} from '../../../web/markdown/open-handler.js';
import { MarkdownVault } from '../../../web/markdown/vault.js';
import { OPEN_ERROR_TEXTS } from '../../../web/markdown/texts.js';
import { formatMarkdownFile } from '../../../web/markdown/file-codec.js';
import { createTransferBridge } from '../../../web/shell/native-bridge.js';

const SKIP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';
const STORE_URL = new URL('../../../web/notes/store/client-store.js', import.meta.url).href;
let storeInstances = 0;

const sha256 = (text) => createHash('sha256').update(text).digest('hex');

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

function noteRecord(id, body, at = Date.now()) {
  return {
    id, body, createdAt: at, updatedAt: at, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null,
  };
}

// The host, the store, the folder engine (bound to the default folder when
// `folder` is set) and a handler; `answers(fn)` lets a case change what the
// native side answered before the handler sees it.
async function setup({ notes = [], folder = false } = {}) {
  const host = await installCmdShell();
  cleanups.push(() => host.stop());
  storeInstances += 1;
  const store = await import(`${STORE_URL}?open=${storeInstances}`);
  for (const note of notes) await store.saveQueuedNote(note);
  const clock = new PageClock(Date.now());
  const disk = new DiskFolder(host);
  const vault = new MarkdownVault({
    store,
    commit: async (note) => {
      await store.saveQueuedNote(note);
      return true;
    },
    invoke: disk.invoke,
    supported: true,
    clock,
    isBusy: () => false,
    onStatus: () => {},
  });
  if (folder) await vault.initialize();

  const seen = {
    saved: [], opened: [], imported: 0, errors: [], calls: [],
  };
  const gate = { open: true, closeAfter: null };
  let rewrite = null;
  const bridge = createTransferBridge((command, args) => host.shell.invoke(command, args));
  const call = async (command, request) => {
    seen.calls.push(command);
    const answer = await bridge(command, request);
    return rewrite ? rewrite(command, answer) : answer;
  };
  const handler = new MarkdownOpenHandler({
    supported: true,
    call,
    store: { getNote: (id) => store.getNote(id) },
    vault,
    canHandle: () => {
      if (gate.closeAfter !== null && seen.calls.includes(gate.closeAfter)) gate.open = false;
      return gate.open;
    },
    saveNote: async (note) => {
      seen.saved.push(note);
      await store.saveQueuedNote(note);
    },
    openNote: async (id) => {
      seen.opened.push(id);
    },
    onImported: () => {
      seen.imported += 1;
    },
    onError: (text) => seen.errors.push(text),
    now: () => clock.now(),
    setInterval: (callback, ms) => clock.setInterval(callback, ms),
    clearInterval: (id) => clock.clearInterval(id),
  });
  const elsewhere = join(host.root, 'elsewhere');
  mkdirSync(elsewhere, { recursive: true });
  // A file outside the notes folder, handed over as the desktop would.
  const outside = (name, content) => {
    const path = join(elsewhere, name);
    writeFileSync(path, content);
    return path;
  };
  const open = (...paths) => host.open(paths.map((path) => pathToFileURL(path).href));
  const peek = () => host.direct('native_markdown_open_peek');
  const activeNotes = async () => (await store.getAllNotes()).filter((note) => note.deletedAt === null);
  return {
    host, store, clock, disk, vault, handler, seen, gate, outside, open, peek, activeNotes,
    answers(fn) {
      rewrite = fn;
    },
  };
}

describe('MarkdownOpenHandler', { skip: SKIP }, () => {
  test('an outside file is imported once as md-open-<SHA-256 of sourceId:hash>; opened again it only opens; changed it is a new note', async () => {
    const t = await setup({ notes: [noteRecord('kept', 'A note of the app')] });
    const text = '# Trip\n\npack the tent\n';
    const file = t.outside('trip.md', text);
    await t.open(file);
    await t.handler.tick();

    assert.deepEqual(t.seen.errors, []);
    const sourceId = sha256(file);
    const id = `md-open-${sha256(`${sourceId}:${sha256(text)}`)}`;
    assert.equal(await importedNoteId(sourceId, sha256(text)), id);
    assert.deepEqual(t.seen.opened, [id]);
    assert.equal(t.seen.imported, 1);
    const stored = await t.store.getNote(id);
    assert.equal(stored.body, text);
    assert.equal(stored.createdAt, t.clock.now());
    assert.deepEqual(
      { ...stored, createdAt: 0, updatedAt: 0 },
      { ...noteRecord(id, text, 0), createdAt: 0, updatedAt: 0 },
      'a new note, never synced',
    );
    assert.deepEqual(await t.peek(), [], 'the ticket was read');
    assert.equal(t.handler.busy, false);

    // The same file, unchanged: the note opens again, nothing new is stored.
    await t.open(file);
    await t.handler.tick();
    assert.deepEqual(t.seen.opened, [id, id]);
    assert.equal(t.seen.saved.length, 1);
    assert.equal(t.seen.imported, 1);

    // Changed in between: a note of its own.
    writeFileSync(file, `${text}and the stove\n`);
    await t.open(file);
    await t.handler.tick();
    const second = `md-open-${sha256(`${sourceId}:${sha256(`${text}and the stove\n`)}`)}`;
    assert.deepEqual(t.seen.opened, [id, id, second]);
    assert.equal((await t.store.getNote(second)).body, `${text}and the stove\n`);
    assert.equal((await t.activeNotes()).length, 3);
    assert.deepEqual(t.seen.errors, []);
    // The opened file is never written.
    assert.equal(readFileSync(file, 'utf8'), `${text}and the stove\n`);
  });

  test('a file carrying the marker of another note is a new note without the marker line', async () => {
    const t = await setup({ notes: [noteRecord('other', 'The other note')] });
    const file = t.outside('copy.md', formatMarkdownFile('other', 'A copy elsewhere'));
    await t.open(file);
    await t.handler.tick();
    assert.equal(t.seen.opened.length, 1);
    const [id] = t.seen.opened;
    assert.match(id, /^md-open-[0-9a-f]{64}$/);
    assert.equal((await t.store.getNote(id)).body, 'A copy elsewhere');
    assert.equal((await t.store.getNote('other')).body, 'The other note');
  });

  test('a deleted imported note is not brought back by opening its file again', async () => {
    const t = await setup();
    const file = t.outside('gone.md', 'to be deleted');
    await t.open(file);
    await t.handler.tick();
    const [id] = t.seen.opened;
    const note = await t.store.getNote(id);
    await t.store.saveQueuedNote({ ...note, deletedAt: t.clock.now(), updatedAt: t.clock.now() });
    await t.open(file);
    await t.handler.tick();
    assert.deepEqual(t.seen.errors, [OPEN_ERROR_TEXTS.markdown_open_deleted]);
    assert.deepEqual(t.seen.opened, [id]);
    assert.notEqual((await t.store.getNote(id)).deletedAt, null);
  });

  test('files of the notes folder open their notes; trashed notes and changed files of a paused folder do not', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Alpha\nfirst'), noteRecord('b', 'Beta\nsecond')], folder: true });
    const directory = t.disk.directory();
    await t.open(join(directory, 'Alpha.md'));
    await t.handler.tick();
    assert.deepEqual(t.seen.errors, []);
    assert.deepEqual(t.seen.opened, ['a']);
    assert.equal(t.seen.saved.length, 0);

    // Paused: an unchanged file still opens its note …
    await t.vault.configure('disable');
    await t.open(join(directory, 'Beta.md'));
    await t.handler.tick();
    assert.deepEqual(t.seen.opened, ['a', 'b']);

    // … a changed one is not trusted …
    t.disk.put('Beta.md', formatMarkdownFile('b', 'Beta\nchanged elsewhere'));
    await t.open(join(directory, 'Beta.md'));
    await t.handler.tick();
    assert.deepEqual(t.seen.errors, [OPEN_ERROR_TEXTS.markdown_open_unmapped]);

    // … and the file of a note in the trash does not bring it back.
    const alpha = await t.store.getNote('a');
    await t.store.saveQueuedNote({ ...alpha, deletedAt: t.clock.now(), updatedAt: t.clock.now() });
    await t.open(join(directory, 'Alpha.md'));
    await t.handler.tick();
    assert.deepEqual(t.seen.errors, [OPEN_ERROR_TEXTS.markdown_open_unmapped, OPEN_ERROR_TEXTS.markdown_open_deleted]);
    assert.notEqual((await t.store.getNote('a')).deletedAt, null);
    assert.deepEqual(t.seen.opened, ['a', 'b']);
    assert.equal(t.seen.saved.length, 0);
  });

  test('a file of another folder than the bound one (an old root id) is unmapped', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Alpha')], folder: true });
    await t.open(join(t.disk.directory(), 'Alpha.md'));
    t.answers((command, answer) => (command === 'native_markdown_open_read'
      ? { ...answer, managed: { ...answer.managed, rootId: '0f8fad5b-d9cb-469f-a165-70867728950e' } } : answer));
    await t.handler.tick();
    assert.deepEqual(t.seen.errors, [OPEN_ERROR_TEXTS.markdown_open_unmapped]);
    assert.deepEqual(t.seen.opened, []);
  });

  test('unusable tickets are left alone: too long a life, made too far ahead, expired by the page clock', async () => {
    const cases = [
      ['a life over 120 s', (ticket) => ({ ...ticket, expiresAt: ticket.createdAt + 120_001 })],
      ['created more than 5 s ahead', (ticket, now) => ({ ...ticket, createdAt: now + 5_001, expiresAt: now + 60_000 })],
      ['expired', (ticket, now) => ({ ...ticket, expiresAt: now })],
      ['no safe integer', (ticket) => ({ ...ticket, createdAt: ticket.createdAt + 0.5 })],
      ['an upper-case id', (ticket) => ({ ...ticket, ticketId: ticket.ticketId.toUpperCase() })],
      ['created at 0', (ticket) => ({ ...ticket, createdAt: 0 })],
    ];
    const t = await setup();
    const file = t.outside('later.md', 'later');
    await t.open(file);
    for (const [name, change] of cases) {
      t.answers((command, answer) => (command === 'native_markdown_open_peek'
        ? answer.map((ticket) => change(ticket, t.clock.now())) : answer));
      await t.handler.tick();
      assert.deepEqual(t.seen.calls.filter((c) => c === 'native_markdown_open_read'), [], name);
      assert.equal((await t.peek()).length, 1, `${name}: the ticket is still there`);
    }
    // The page's own clock decides too: 5 s behind the host is still fine …
    t.answers(null);
    t.clock.set(Date.now() - 5_000);
    await t.handler.tick();
    assert.equal(t.seen.opened.length, 1);
    // … a ticket the page clock sees as expired is not read.
    await t.open(file);
    t.clock.set(Date.now() + 120_000);
    await t.handler.tick();
    assert.equal((await t.peek()).length, 1);
    assert.equal(t.seen.opened.length, 1);
  });

  test('while the app is busy nothing happens; a read put off waits in memory and is shown once the app is free', async () => {
    const t = await setup();
    const file = t.outside('typed.md', 'while typing');
    await t.open(file);
    t.gate.open = false;
    await t.handler.tick();
    assert.deepEqual(t.seen.calls, []);
    assert.equal((await t.peek()).length, 1);

    // Busy again right after the read: the file waits, the ticket is used up.
    t.gate.open = true;
    t.gate.closeAfter = 'native_markdown_open_read';
    await t.handler.tick();
    assert.equal(t.handler.busy, true);
    assert.deepEqual(await t.peek(), []);
    assert.deepEqual(t.seen.opened, []);
    t.gate.closeAfter = null;
    t.gate.open = true;
    await t.handler.tick();
    assert.equal(t.handler.busy, false);
    assert.equal(t.seen.opened.length, 1);
    assert.equal(t.seen.imported, 1);
    assert.deepEqual(t.seen.calls.filter((c) => c === 'native_markdown_open_read').length, 1);
  });

  test('start polls every 750 ms and once at once; stop ends it; an unsupported handler never calls', async () => {
    const t = await setup();
    t.handler.start();
    await waitUntil(() => t.seen.calls.length === 1 && !t.handler.busy);
    assert.deepEqual(t.seen.calls, ['native_markdown_open_peek']);
    const file = t.outside('polled.md', 'polled');
    await t.open(file);
    t.clock.advance(OPEN_POLL_MS - 1);
    assert.equal(t.seen.calls.length, 1);
    t.clock.advance(1);
    await waitUntil(() => t.seen.opened.length === 1 && !t.handler.busy);
    t.handler.stop();
    t.clock.advance(OPEN_POLL_MS * 4);
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(t.seen.calls, ['native_markdown_open_peek', 'native_markdown_open_peek', 'native_markdown_open_read']);

    const unsupported = new MarkdownOpenHandler({
      supported: false,
      call: () => assert.fail('no call without support'),
      setInterval: () => assert.fail('no timer without support'),
    });
    unsupported.start();
    await unsupported.tick();
    assert.equal(unsupported.busy, false);
  });

  test('failures of the read reach onError with the handler texts, and the file is left as it was', async () => {
    const t = await setup();
    const big = t.outside('big.md', 'x'.repeat(2_000_001));
    const latin = join(t.host.root, 'elsewhere', 'latin.md');
    writeFileSync(latin, Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]));
    for (const [path, text] of [
      [big, OPEN_ERROR_TEXTS.markdown_too_large],
      [latin, OPEN_ERROR_TEXTS.markdown_invalid_utf8],
    ]) {
      const before = readFileSync(path);
      t.seen.errors.length = 0;
      await t.open(path);
      await t.handler.tick();
      assert.deepEqual(t.seen.errors, [text], path);
      assert.deepEqual(readFileSync(path), before);
    }
    assert.deepEqual(t.seen.opened, []);

    // Answers the handler cannot trust.
    const file = t.outside('good.md', 'good');
    const cases = [
      ['another ticket id', (answer) => ({ ...answer, ticketId: '0f8fad5b-d9cb-469f-a165-70867728950e' })],
      ['an upper-case hash', (answer) => ({ ...answer, hash: answer.hash.toUpperCase() })],
      ['a short source id', (answer) => ({ ...answer, sourceId: answer.sourceId.slice(1) })],
      ['no body', (answer) => ({ ...answer, body: null })],
    ];
    for (const [name, change] of cases) {
      t.seen.errors.length = 0;
      t.answers((command, answer) => (command === 'native_markdown_open_read' ? change(answer) : answer));
      await t.open(file);
      await t.handler.tick();
      assert.deepEqual(t.seen.errors, [OPEN_ERROR_TEXTS.markdown_open_invalid], name);
      assert.equal(t.handler.busy, false, name);
    }
    assert.deepEqual(t.seen.opened, []);
  });
});

async function waitUntil(predicate) {
  for (let i = 0; i < 2000 && !predicate(); i += 1) await new Promise((resolve) => setTimeout(resolve, 5));
  assert.ok(predicate(), 'the condition came true');
}

test('openErrorText maps native codes and errors to the handler texts', () => {
  const table = [
    ['markdown_open_ticket_expired', OPEN_ERROR_TEXTS.markdown_open_expired],
    ['markdown_open_expired', OPEN_ERROR_TEXTS.markdown_open_expired],
    ['markdown_changed', OPEN_ERROR_TEXTS.markdown_open_changed],
    ['markdown_file_too_large', OPEN_ERROR_TEXTS.markdown_too_large],
    ['markdown_open_ticket_invalid', OPEN_ERROR_TEXTS.markdown_open_invalid],
    ['markdown_open_invalid_selection', OPEN_ERROR_TEXTS.markdown_open_invalid],
    ['markdown_invalid_path', OPEN_ERROR_TEXTS.markdown_open_invalid],
    ['payload_too_large', '这份 MD 超过现有笔记同步大小限制，请拆分后再打开。'],
    ['markdown_invalid_utf8', '这份 MD 不是 UTF-8 编码，请转换编码后重试。'],
    ['native_operation_failed', 'MD 暂时无法打开，请重试；原文件没有更改。'],
    ['constructor', 'MD 暂时无法打开，请重试；原文件没有更改。'],
    [{ code: 'markdown_open_deleted' }, '这份文件对应的笔记已删除，未自动恢复或重复导入。'],
    [{ code: 'markdown_open_unmapped' }, '这份文件属于已暂停或尚未完成更新的笔记文件夹，请在设置中恢复文件同步后重试。'],
    [new Error('no code'), 'MD 暂时无法打开，请重试；原文件没有更改。'],
    [null, 'MD 暂时无法打开，请重试；原文件没有更改。'],
  ];
  for (const [failure, text] of table) assert.equal(openErrorText(failure), text, JSON.stringify(failure));
  assert.equal(OPEN_ERROR_TEXTS.markdown_open_expired, '打开请求已过期，请重新双击这份 MD 文件。');
  assert.equal(OPEN_ERROR_TEXTS.markdown_open_changed, '文件在打开时发生变化，请重新双击；原文件没有更改。');
  assert.equal(OPEN_ERROR_TEXTS.markdown_too_large, '这份 MD 超过 2 MB，请拆分后再打开；原文件没有更改。');
  assert.equal(OPEN_ERROR_TEXTS.markdown_open_invalid, '无法安全打开这份 MD；仅支持实际的 UTF-8 Markdown 文件。');
});
