// The Markdown wing in the whole page (jsdom, the entry module's wiring, the
// real client store): the folder card, typed notes reaching files, edits on
// disk reaching the editor, the card's buttons, and a desktop program
// without the native Markdown commands. The native commands are the real
// ones (orvane-cmd, tests/web/lib/cmd-shell.mjs) on a notes folder under a
// temporary home; only the folder opener of "open", which would start the
// desktop's file manager, is answered by the in-memory stand-in.

import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  buildShell, createComponents, loadPage, openStore, settle,
} from '../shell/shell-page.mjs';
import { cmdShellAvailable, startCmdShell } from '../lib/cmd-shell.mjs';
import { DiskFolder } from './disk-folder.mjs';
import { MarkdownFolderStandIn } from './markdown-folder-stand-in.mjs';
import { formatMarkdownFile, parseMarkdownFile } from '../../../web/markdown/file-codec.js';
import { MARKDOWN_CARD_TEXTS } from '../../../web/markdown/texts.js';
import { WORKING_TEXT_DELAY_MS } from '../../../web/markdown/wing.js';

const T0 = 1_700_000_000_000;

function note(id, body) {
  return {
    id, body, createdAt: T0, updatedAt: T0, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null,
  };
}

const SKIP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

// The real native Markdown commands on a fresh home; `dialog` is what the
// folder dialog picks.
async function realFolder({ dialog = null } = {}) {
  const host = await startCmdShell(dialog ? { env: { ORVANE_TEST_DIALOG: dialog } } : {});
  cleanups.push(() => host.stop());
  return new DiskFolder(host);
}

async function startPage({ notes = [], folder } = {}) {
  if (folder === undefined) folder = await realFolder();
  const { store } = await openStore();
  for (const record of notes) await store.saveQueuedNote(record);
  const components = createComponents();
  delete components.markdownVault;
  // The shell's command call: the folder commands when the program has them.
  const invoke = (command, args) => (folder && command.startsWith('native_markdown_')
    ? folder.invoke(command, args)
    : Promise.reject(`Command ${command} not found`));
  const shell = buildShell(loadPage(), { store, components, invoke });
  shell.clock.set(T0 + 10_000);
  await shell.start();
  // The engine starts in the background; its first pass has ended once the
  // start is flagged (or has failed).
  await settle(() => shell.state.markdownInitialized || shell.state.markdownPhase === 'error');
  const byId = (id) => shell.document.getElementById(id);
  const file = (path) => {
    const text = folder?.text(path);
    if (!text) return null;
    const { noteId, body } = parseMarkdownFile(text);
    return { noteId, body };
  };
  const type = (text) => {
    const editor = shell.elements.editor;
    editor.value = text;
    editor.setSelectionRange(text.length, text.length);
    editor.dispatchEvent(new shell.window.InputEvent('input', { bubbles: true, inputType: 'insertText' }));
  };
  return {
    shell, store, folder, byId, file, type,
  };
}

describe('Markdown wing', { skip: SKIP }, () => {
  test('the card shows the folder; a typed note appears as <title>.md; an edit on disk reaches the editor', async () => {
    const t = await startPage({ notes: [note('a', 'First')] });
    const { shell, byId } = t;
    assert.equal(shell.state.markdownInitialized, true);
    assert.equal(byId('markdown-vault-card').hidden, false);
    assert.equal(byId('markdown-vault-path').textContent, join(t.folder.host.dirs.home, 'Documents', 'Orvane'));
    assert.equal(byId('markdown-vault-choose').textContent, MARKDOWN_CARD_TEXTS.change);
    assert.equal(byId('markdown-vault-toggle').textContent, MARKDOWN_CARD_TEXTS.pause);
    assert.equal(byId('markdown-vault-status').textContent, '本地 MD 已更新 · 1 篇');
    assert.equal(shell.state.markdownPhase, 'ready');
    assert.deepEqual(t.file('First.md'), { noteId: 'a', body: 'First' });

    assert.equal(shell.state.activeId, 'a');
    t.type('会议纪要\n议程');
    shell.clock.advance(260);
    await shell.idle();
    shell.clock.advance(100);
    // The pass has ended once it reports again after the file appeared.
    await settle(() => t.file('会议纪要.md') !== null && shell.state.markdownPhase === 'ready');
    assert.deepEqual(t.file('会议纪要.md'), { noteId: 'a', body: '会议纪要\n议程' });
    assert.deepEqual(t.folder.paths(), ['会议纪要.md']);

    t.folder.put('会议纪要.md', formatMarkdownFile('a', '会议纪要\n议程\n- 来自编辑器'));
    shell.clock.advance(2000);
    await settle(() => shell.elements.editor.value === '会议纪要\n议程\n- 来自编辑器');
    await shell.idle();
    assert.equal((await t.store.getNote('a')).body, '会议纪要\n议程\n- 来自编辑器');
    assert.equal(shell.state.notes.find((n) => n.id === 'a').body, '会议纪要\n议程\n- 来自编辑器');
  });

  test('the passes of an idle folder leave the card as it is; a pass that runs on says it is working', async () => {
    const t = await startPage({ notes: [note('a', 'One'), note('b', 'Two')] });
    const { shell, byId, folder } = t;
    const ready = '本地 MD 已更新 · 2 篇';
    const changes = [];
    const observer = new shell.window.MutationObserver((records) => changes.push(...records));
    observer.observe(byId('markdown-vault-card'), {
      subtree: true, childList: true, characterData: true, attributes: true,
    });
    const scans = () => folder.commandCalls('native_markdown_scan').length;
    const pass = async () => {
      const before = scans();
      shell.clock.advance(2000);
      await settle(() => scans() > before && shell.state.markdownPhase === 'ready');
      await shell.idle();
    };
    for (let n = 0; n < 3; n += 1) await pass();
    changes.push(...observer.takeRecords());
    assert.equal(changes.length, 0, 'nothing on the card was written again');
    assert.equal(byId('markdown-vault-status').textContent, ready);

    const release = folder.holdOnce('native_markdown_scan');
    shell.clock.advance(2000);
    await settle(() => shell.state.markdownPhase === 'working' && folder.holds.length === 0);
    shell.clock.advance(WORKING_TEXT_DELAY_MS - 1);
    assert.equal(byId('markdown-vault-status').textContent, ready);
    shell.clock.advance(1);
    assert.equal(byId('markdown-vault-status').textContent, MARKDOWN_CARD_TEXTS.working);
    release();
    await settle(() => shell.state.markdownPhase === 'ready');
    assert.equal(byId('markdown-vault-status').textContent, ready);
    observer.disconnect();
  });

  test('pause, resume, another folder and the default folder go through the card', async () => {
    const elsewhere = mkdtempSync(join(tmpdir(), 'orvane-wing-other-'));
    cleanups.push(() => rmSync(elsewhere, { recursive: true, force: true }));
    const picked = join(elsewhere, 'notes');
    mkdirSync(picked);
    const t = await startPage({ notes: [note('a', 'One')], folder: await realFolder({ dialog: picked }) });
    const { shell, byId, folder } = t;
    const defaultFolder = join(folder.host.dirs.home, 'Documents', 'Orvane');
    const click = async (id) => {
      byId(id).click();
      assert.equal(shell.state.markdownConfiguring, true);
      assert.equal(byId(id).disabled, true);
      await settle(() => !shell.state.markdownConfiguring);
    };
    await click('markdown-vault-toggle');
    assert.equal(folder.config.enabled, false);
    t.type('One, paused');
    shell.clock.advance(260);
    await shell.idle();
    shell.clock.advance(2000);
    await shell.idle();
    assert.deepEqual(t.file('One.md'), { noteId: 'a', body: 'One' });
    assert.equal(byId('markdown-vault-status').textContent, MARKDOWN_CARD_TEXTS.disabled);
    assert.equal(byId('markdown-vault-toggle').textContent, MARKDOWN_CARD_TEXTS.resume);
    assert.equal(byId('markdown-vault-toggle').disabled, false);
    await click('markdown-vault-toggle');
    assert.equal(folder.config.enabled, true);
    assert.equal(byId('markdown-vault-toggle').textContent, MARKDOWN_CARD_TEXTS.pause);
    await settle(() => t.file('One, paused.md') !== null);
    assert.deepEqual(t.file('One, paused.md'), { noteId: 'a', body: 'One, paused' });

    await click('markdown-vault-choose');
    assert.equal(byId('markdown-vault-path').textContent, picked);
    assert.deepEqual(folder.paths(picked), ['One, paused.md']);

    await click('markdown-vault-default');
    assert.equal(byId('markdown-vault-path').textContent, defaultFolder);

    folder.failOnce('native_markdown_config', 'markdown_permission_denied');
    await click('markdown-vault-choose');
    assert.deepEqual(shell.seen.toasts.slice(-1), ['笔记文件夹暂时不可用，App 中的笔记已保留。请检查目录权限。']);
    assert.equal(byId('markdown-vault-path').textContent, defaultFolder);
  });

  // "open" would start the desktop's file manager: its answer comes from the stand-in.
  test('open goes through the card', async () => {
    const t = await startPage({ notes: [note('a', 'One')], folder: new MarkdownFolderStandIn() });
    const { shell, byId, folder } = t;
    byId('markdown-vault-open').click();
    assert.equal(shell.state.markdownConfiguring, true);
    await settle(() => !shell.state.markdownConfiguring);
    assert.deepEqual(folder.opened, ['/home/user/Documents/Orvane']);
  });

  test('overlapping edits show the conflict toast', async () => {
    const t = await startPage({ notes: [note('a', 'T\nline')] });
    const { shell } = t;
    t.folder.put('T.md', formatMarkdownFile('a', 'T\nline from the editor'));
    t.type('T\nline from the app');
    shell.clock.advance(260);
    await shell.idle();
    shell.clock.advance(2000);
    await settle(() => shell.seen.toasts.includes(MARKDOWN_CARD_TEXTS.conflicts));
    await shell.idle();
    assert.equal((await t.store.getNote('a')).body, 'T\nline from the app');
    assert.ok(shell.state.notes.some((n) => n.body === 'T （冲突副本）\nline from the editor'));
  });

  test('without the native Markdown commands the feature stays off and holds nothing back', async () => {
    const t = await startPage({ notes: [note('a', 'One')], folder: null });
    const { shell, byId } = t;
    assert.equal(shell.state.ready, true);
    assert.equal(shell.state.markdownInitialized, true);
    assert.equal(shell.state.markdownPhase, 'unsupported');
    assert.equal(byId('markdown-vault-card').hidden, true);
    t.type('Two');
    shell.clock.advance(260);
    await shell.idle();
    shell.clock.advance(2000);
    await shell.idle();
    assert.equal((await t.store.getNote('a')).body, 'Two');
    assert.deepEqual(shell.seen.toasts, []);
  });

  test('a Markdown store that fails its start leaves the engine on and reports the failure', async () => {
    const folder = await realFolder();
    folder.failOnce('native_markdown_config', 'markdown_config_invalid');
    folder.failOnce('native_markdown_config', 'markdown_config_invalid');
    const t = await startPage({ notes: [note('a', 'One')], folder });
    const { shell, byId } = t;
    assert.equal(shell.state.ready, true);
    assert.equal(shell.state.markdownInitialized, false);
    assert.equal(shell.state.markdownPhase, 'error');
    assert.equal(byId('markdown-vault-card').hidden, false);
    assert.equal(byId('markdown-vault-status').textContent, '本地 Markdown 文件夹暂时不可用，请在设置中重新选择。');
    // The card still reaches the store: choosing the default folder recovers.
    byId('markdown-vault-default').click();
    await settle(() => !shell.state.markdownConfiguring);
    assert.equal(shell.state.markdownInitialized, true);
    assert.equal(shell.state.markdownPhase, 'ready');
    assert.deepEqual(t.file('One.md'), { noteId: 'a', body: 'One' });
  });
});
