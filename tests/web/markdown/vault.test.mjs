// The folder engine over the real native commands: the command host
// (`build/orvane-cmd --stdio`, tests/web/lib/cmd-shell.mjs) with its real
// client database and a notes folder under a temporary home, driven by a fake
// clock. Each case checks the files on disk (name, marker, content) and the
// note and meta rows. Only the reveal command, which the desktop program does
// not have yet, still runs over the in-memory stand-in.

import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  mkdirSync, mkdtempSync, renameSync, rmSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { installCmdShell, cmdShellAvailable } from '../lib/cmd-shell.mjs';
import { openFreshStore } from '../lib/fresh-store.mjs';
import { FakeClock } from '../notes/fake-clock.mjs';
import { MarkdownFolderStandIn } from './markdown-folder-stand-in.mjs';
import { DiskFolder } from './disk-folder.mjs';
import {
  MarkdownVault,
  PathFoldSet,
  codeOf,
  markdownErrorText,
} from '../../../web/markdown/vault.js';
import { MARKDOWN_ERROR_TEXTS, MARKDOWN_TEXTS } from '../../../web/markdown/texts.js';
import {
  formatMarkdownFile, parseMarkdownFile, toCrlf, usesCrlf,
} from '../../../web/markdown/file-codec.js';
import { createUiState } from '../../../web/shell/ui-state.js';
import { createUpdateSafety } from '../../../web/shell/update-safety.js';

const T0 = 1_700_000_000_000;
const SKIP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';
const STORE_URL = new URL('../../../web/notes/store/client-store.js', import.meta.url).href;
let storeInstances = 0;

function noteRecord(id, body, at = T0) {
  return {
    id, body, createdAt: at, updatedAt: at, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null,
  };
}

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

async function setup({
  notes = [], supported = true, dialog = null, prepare = async () => {},
} = {}) {
  const host = await installCmdShell(dialog ? { env: { ORVANE_TEST_DIALOG: dialog } } : {});
  cleanups.push(() => host.stop());
  // A fresh client-store module: what a new start of the app reads.
  const freshStore = async () => {
    storeInstances += 1;
    return import(`${STORE_URL}?vault=${storeInstances}`);
  };
  let store = await freshStore();
  for (const note of notes) await store.saveQueuedNote(note);
  const clock = new FakeClock(T0);
  const documents = join(host.dirs.home, 'Documents');
  const statuses = [];
  const gate = { refuse: false, busy: false };
  // The app's commit: a compare-and-swap against the note as the engine read it.
  const commit = async (note, expected) => {
    if (gate.refuse) return false;
    const stored = (await store.getNote(note.id)) ?? null;
    if (expected === null ? stored !== null
      : !(stored && stored.body === expected.body && stored.updatedAt === expected.updatedAt
        && (stored.deletedAt ?? null) === (expected.deletedAt ?? null))) {
      return false;
    }
    await store.saveQueuedNote(note);
    return true;
  };
  let ids = 0;
  const folder = new DiskFolder(host);
  await prepare(folder, host);
  const makeVault = () => new MarkdownVault({
    store,
    commit,
    invoke: folder.invoke,
    supported,
    clock,
    isBusy: () => gate.busy,
    onStatus: (status) => statuses.push(status),
    newId: () => {
      ids += 1;
      return `new-${ids}`;
    },
  });
  let vault = makeVault();
  const last = () => statuses.at(-1);
  const rootId = () => vault.getConfig().rootId;
  const index = async () => (await store.getMeta(`markdownFileIndex:${rootId()}`, null))?.entries ?? {};
  const base = async (id) => (await store.getMeta(`markdownFileBase:${rootId()}:${id}`, null))?.body ?? null;
  // The meta row as the database holds it.
  const metaRow = async (key) => {
    const rows = await host.direct('plugin:sql|select', {
      db: 'sqlite:orvane-client.db', query: 'SELECT value_json AS v FROM meta WHERE key = $1', values: [key],
    });
    return rows.length ? JSON.parse(rows[0].v) : undefined;
  };
  // A file's id and body (as the engine reads it, so a CRLF file reads with "\n").
  const file = (path) => {
    const text = folder.text(path);
    if (text === null) return null;
    const { noteId, body } = parseMarkdownFile(text);
    return { noteId, body };
  };
  // An edit made in the app: saved as the save queue would, then the engine told.
  const edit = async (id, body, { notify = true } = {}) => {
    const note = await store.getNote(id);
    clock.advance(1);
    await store.saveQueuedNote({ ...note, body, updatedAt: clock.now() });
    if (notify) vault.schedule(id);
  };
  const tick = async () => {
    clock.advance(100);
    await vault.flush();
  };
  // The app started again on the same folders: a new store module and a
  // new engine; what the old engine held in memory is gone.
  const restart = async () => {
    store = await freshStore();
    vault = makeVault();
  };
  return {
    host,
    get store() { return store; },
    clock,
    folder,
    statuses,
    gate,
    get vault() { return vault; },
    last,
    rootId,
    index,
    base,
    metaRow,
    file,
    edit,
    tick,
    documents,
    restart,
  };
}

describe('start and first files', { skip: SKIP }, () => {
  test('a first start binds the default folder and writes each note as <title>.md', async () => {
    const t = await setup({ notes: [noteRecord('a', '# 会议纪要\n正文'), noteRecord('b', '')] });
    await t.vault.initialize();
    assert.deepEqual(t.folder.commandCalls('native_markdown_config').map((r) => r.action), ['status', 'initialize-default']);
    const config = t.vault.getConfig();
    assert.equal(config.directory, join(t.documents, 'Orvane'));
    assert.equal(config.enabled, true);
    assert.deepEqual(t.folder.paths(), ['会议纪要.md', '未命名笔记.md']);
    assert.deepEqual(t.file('会议纪要.md'), { noteId: 'a', body: '# 会议纪要\n正文' });
    assert.equal(t.folder.text('未命名笔记.md'), formatMarkdownFile('b', ''));
    const entries = await t.index();
    assert.equal(entries.a.path, '会议纪要.md');
    assert.equal(entries.a.nameMode, 'managed');
    assert.equal(entries.a.managedFilename, '会议纪要.md');
    assert.equal(entries.a.trashed, false);
    assert.match(entries.a.hash, /^[0-9a-f]{64}$/);
    assert.equal(await t.base('a'), '# 会议纪要\n正文');
    assert.deepEqual((await t.metaRow(`markdownFileIndex:${config.rootId}`)).entries.a, entries.a);
    assert.deepEqual(await t.metaRow(`markdownFileBase:${config.rootId}:a`), { body: '# 会议纪要\n正文' });
    assert.equal(t.last().state, 'ready');
    assert.equal(t.last().written, 2);
    assert.equal(t.last().linked, 2);
    assert.equal(t.last().lastUpdatedAt, T0);
    // Every folder request names the root id first.
    for (const call of t.folder.calls.filter((c) => c.command !== 'native_markdown_config')) {
      assert.equal(Object.keys(call.request)[0], 'rootId');
      assert.equal(call.request.rootId, config.rootId);
    }
  });

  test('unsupported, unconfigured and disabled starts', async () => {
    const off = await setup({ supported: false });
    await off.vault.initialize();
    assert.equal(off.last().state, 'unsupported');
    assert.equal(off.folder.calls.length, 0);
    assert.deepEqual(off.vault.getRevealState('x'), { supported: false, enabled: false });

    let bound = null;
    const paused = await setup({
      notes: [noteRecord('a', 'A')],
      prepare: async (folder, host) => {
        bound = await host.direct('native_markdown_config', { request: { action: 'use-default' } });
        await host.direct('native_markdown_config', { request: { action: 'disable' } });
      },
    });
    await paused.vault.initialize();
    assert.equal(paused.last().state, 'disabled');
    assert.deepEqual(paused.folder.paths(bound.directory), []);
    await paused.vault.configure('enable-current');
    assert.equal(paused.vault.getConfig().rootId, bound.rootId);
    assert.deepEqual(paused.folder.paths(bound.directory), ['A.md']);
    await paused.vault.configure('disable');
    assert.equal(paused.last().state, 'disabled');
  });

  test('a failed start reports the engine text and rejects with the code', async () => {
    const t = await setup({ prepare: async (folder) => folder.failOnce('native_markdown_config', 'markdown_permission_denied') });
    await assert.rejects(t.vault.initialize(), (error) => error === 'markdown_permission_denied');
    assert.equal(t.last().state, 'error');
    assert.equal(t.last().message, MARKDOWN_ERROR_TEXTS.markdown_permission_denied);

    const other = await setup({ prepare: async (folder) => folder.failOnce('native_markdown_config', 'markdown_lock_failed') });
    await assert.rejects(other.vault.initialize());
    assert.equal(other.last().message, MARKDOWN_TEXTS.startFailed);
  });
});

describe('edits in the app', { skip: SKIP }, () => {
  test('a title change renames the managed file; the rename carries the expected hash', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Plan\nbody')] });
    await t.vault.initialize();
    await t.edit('a', 'Roadmap\nbody');
    assert.equal(t.vault.pending, true);
    await t.tick();
    assert.deepEqual(t.folder.paths(), ['Roadmap.md']);
    assert.deepEqual(t.file('Roadmap.md'), { noteId: 'a', body: 'Roadmap\nbody' });
    const [rename] = t.folder.commandCalls('native_markdown_rename');
    assert.equal(rename.path, 'Plan.md');
    assert.equal(rename.newPath, 'Roadmap.md');
    assert.equal(t.folder.receipts().length, 1);
    const entry = (await t.index()).a;
    assert.equal(entry.path, 'Roadmap.md');
    assert.equal(entry.managedFilename, 'Roadmap.md');
    assert.equal(entry.pendingRename, undefined);
    assert.equal(t.last().renamed, 1);
    assert.equal(t.last().written, 1);
    assert.equal(t.vault.pending, false);
  });

  test('"foo" to "Foo" collides with its own old name and becomes "Foo (1).md"', async () => {
    const t = await setup({ notes: [noteRecord('a', 'foo')] });
    await t.vault.initialize();
    await t.edit('a', 'Foo');
    await t.tick();
    assert.deepEqual(t.folder.paths(), ['Foo (1).md']);
    assert.equal((await t.index()).a.managedFilename, 'Foo.md');
  });

  test('a taken name (any letter case) gives the next free " (n)" name', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Alpha'), noteRecord('b', 'beta')] });
    await t.vault.initialize();
    await t.edit('b', 'ALPHA');
    await t.tick();
    assert.deepEqual(t.folder.paths(), ['ALPHA (1).md', 'Alpha.md']);
    assert.equal(t.file('ALPHA (1).md').noteId, 'b');
  });

  test('a note too large for sync gets no file; the others are written; the pass ends pending', async () => {
    const big = `Big\n${'a'.repeat(1_124_969 - 4)}`;
    const t = await setup({ notes: [noteRecord('big', big), noteRecord('ok', 'Fine')] });
    await t.vault.initialize();
    assert.deepEqual(t.folder.paths(), ['Fine.md']);
    assert.equal(t.last().state, 'pending');
    assert.equal(t.last().error, 'payload_too_large');
    assert.equal(t.last().message, MARKDOWN_ERROR_TEXTS.payload_too_large);
    assert.equal((await t.store.getNote('big')).body, big);
    assert.equal((await t.index()).big, undefined);
  });

  test('a write refused because the file changed sets up a full pass that merges', async () => {
    const t = await setup({ notes: [noteRecord('a', 'T\n\none\n\ntwo')] });
    await t.vault.initialize();
    t.folder.put('T.md', formatMarkdownFile('a', 'T\n\none\n\ntwo!'));
    await t.edit('a', 'T\n\nONE\n\ntwo');
    await t.tick();
    assert.equal(t.last().state, 'pending');
    assert.equal(t.last().message, MARKDOWN_ERROR_TEXTS.markdown_conflict);
    await t.vault.refresh();
    assert.equal(t.last().state, 'ready');
    assert.equal((await t.store.getNote('a')).body, 'T\n\nONE\n\ntwo!');
    assert.deepEqual(t.file('T.md'), { noteId: 'a', body: 'T\n\nONE\n\ntwo!' });
    assert.equal(await t.base('a'), 'T\n\nONE\n\ntwo!');
  });
});

describe('full passes with nothing new', { skip: SKIP }, () => {
  // Writes of the file index since `from`.
  function indexWritesSince(host, from) {
    return host.calls.slice(from).filter((call) => call.cmd === 'plugin:sql|execute'
      && String(call.args.values[0]).startsWith('markdownFileIndex:')).length;
  }

  test('a full pass writes the file index only when it changed', async () => {
    const notes = ['Alpha', 'Beta', 'Gamma', 'Delta'].map((title, index) => noteRecord(`n${index}`, `${title}\nbody`));
    const t = await setup({ notes });
    await t.vault.initialize();
    assert.deepEqual(t.folder.paths(), ['Alpha.md', 'Beta.md', 'Delta.md', 'Gamma.md']);

    let from = t.host.calls.length;
    await t.vault.refresh();
    assert.equal(t.last().state, 'ready');
    assert.equal(indexWritesSince(t.host, from), 0);

    // A note edited in the app while no save notification came: the full
    // pass finds it against its base, writes its file and the index.
    await t.edit('n1', 'Beta\nbody, edited', { notify: false });
    from = t.host.calls.length;
    await t.vault.refresh();
    assert.equal(indexWritesSince(t.host, from), 1);
    assert.deepEqual(t.file('Beta.md'), { noteId: 'n1', body: 'Beta\nbody, edited' });
    assert.equal(await t.base('n1'), 'Beta\nbody, edited');
    assert.equal(t.last().written, 1);

    from = t.host.calls.length;
    await t.vault.refresh();
    assert.equal(t.last().written, 0);
    assert.equal(indexWritesSince(t.host, from), 0);
  });
  test('a full pass with nothing changed reads nothing from the store; a moved note is read alone', async () => {
    const notes = Array.from({ length: 12 }, (_, index) => noteRecord(`n${index}`, `Note ${index}\nbody`));
    const t = await setup({ notes });
    // A full pass that starts anew each time (not one that has just ended).
    const fullPass = async () => {
      await t.tick();
      await t.vault.refresh();
    };
    await t.vault.initialize();
    await fullPass();
    const sqlSince = (from) => t.host.calls.slice(from).filter((call) => call.cmd.startsWith('plugin:sql|'));
    let from = t.host.calls.length;
    await fullPass();
    assert.equal(t.last().state, 'ready');
    // No statement: the notes' stamps read before still hold, as no note was written since.
    assert.deepEqual(sqlSince(from), []);

    await t.edit('n7', 'Note 7\nbody, edited', { notify: false });
    from = t.host.calls.length;
    await fullPass();
    assert.equal(t.last().written, 1);
    assert.deepEqual(t.file('Note 7.md'), { noteId: 'n7', body: 'Note 7\nbody, edited' });
    const reads = sqlSince(from).filter((call) => /FROM notes WHERE id IN/.test(call.args.query));
    assert.deepEqual(reads.map((call) => call.args.values), [['n7']]);
    // Once written, it is settled again.
    await fullPass();
    from = t.host.calls.length;
    await fullPass();
    assert.deepEqual(sqlSince(from), []);
  });
  test('passes that find nothing new read nothing, and still see a restored note and a file edited outside', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Trip'), noteRecord('b', 'Home')] });
    const sqlSince = (from) => t.host.calls.slice(from).filter((call) => call.cmd.startsWith('plugin:sql|'));
    await t.vault.initialize();
    const note = await t.store.getNote('a');
    await t.store.saveQueuedNote({ ...note, deletedAt: T0 + 5, updatedAt: T0 + 5 });
    t.vault.schedule(null, true);
    await t.tick();
    assert.deepEqual(t.folder.paths(), ['Home.md']);
    t.clock.advance(4000);
    await t.vault.refresh();
    let from = t.host.calls.length;
    await t.vault.refresh();
    assert.equal(t.last().state, 'ready');
    assert.deepEqual(sqlSince(from), []);

    await t.store.saveQueuedNote({ ...note, updatedAt: T0 + 9 });
    await t.vault.refresh();
    assert.equal((await t.store.getNote('a')).deletedAt, null);
    assert.deepEqual(t.folder.paths(), ['Home.md', 'Trip.md']);

    await t.vault.refresh();
    from = t.host.calls.length;
    await t.vault.refresh();
    assert.deepEqual(sqlSince(from), []);
    t.folder.put('Home.md', formatMarkdownFile('b', 'Home\n\nedited outside'));
    await t.vault.refresh();
    assert.equal((await t.store.getNote('b')).body, 'Home\n\nedited outside');
    assert.equal(t.last().imported, 1);
  });
});

describe('the listing across the bridge', { skip: SKIP }, () => {
  test('a folder found as it was comes back without its listing, and what changes after is still taken in', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Trip'), noteRecord('b', 'Home')] });
    const scans = () => t.folder.calls.filter((call) => call.command === 'native_markdown_scan');
    const fullPass = async () => {
      await t.tick();
      await t.vault.refresh();
    };
    await t.vault.initialize();
    await fullPass();
    await fullPass();
    const [listed, same] = scans().slice(-2);
    assert.equal(Array.isArray(listed.answer.files), true);
    assert.equal(same.request.knownListing, listed.answer.listing);
    assert.equal(same.answer.unchanged, true);
    assert.equal('files' in same.answer, false);
    assert.equal(t.last().state, 'ready');

    t.folder.put('Home.md', formatMarkdownFile('b', 'Home\n\nedited outside'));
    await fullPass();
    assert.equal(scans().at(-1).answer.unchanged, undefined);
    assert.equal((await t.store.getNote('b')).body, 'Home\n\nedited outside');
    assert.equal(t.last().imported, 1);

    // A file gone while the listing stood is still followed into the trash.
    await fullPass();
    assert.equal(scans().at(-1).answer.unchanged, true);
    t.folder.remove('Trip.md');
    await fullPass();
    t.clock.advance(4000);
    await fullPass();
    assert.equal(scans().at(-1).answer.unchanged, true);
    assert.notEqual((await t.store.getNote('a')).deletedAt, null);
    assert.deepEqual(t.folder.paths(), ['Home.md']);
  });

  test('a full pass that finds folder and notes as they were walks no index entry; after a change the taken names still hold', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Trip'), noteRecord('b', 'Home'), noteRecord('c', 'Old')] });
    await t.vault.initialize();
    await t.vault.refresh();
    // The pass, with each map whose values are index entries and that was
    // walked by values() during it.
    const pass = async () => {
      const walked = [];
      const { values } = Map.prototype;
      const isEntry = (value) => value !== null && typeof value === 'object' && 'nameMode' in value && 'path' in value;
      Map.prototype.values = function valuesWatched() {
        if ([...values.call(this)].some(isEntry)) walked.push(this);
        return values.call(this);
      };
      try {
        await t.vault.refresh();
      } finally {
        Map.prototype.values = values;
      }
      return walked.length;
    };
    assert.equal(await pass(), 0);
    assert.equal(await pass(), 0);
    assert.equal(t.last().state, 'ready');
    assert.equal(t.last().linked, 3);

    // A note trashed in the app frees its name for the next note of that title.
    const old = await t.store.getNote('c');
    await t.store.saveQueuedNote({ ...old, deletedAt: T0 + 5, updatedAt: T0 + 5 });
    await pass();
    assert.equal((await t.index()).c.trashed, true);
    await t.store.saveQueuedNote(noteRecord('d', 'Old'));
    await t.store.saveQueuedNote(noteRecord('e', 'Trip'));
    await pass();
    assert.deepEqual(t.folder.paths(), ['Home.md', 'Old.md', 'Trip (1).md', 'Trip.md']);
    assert.equal(t.file('Old.md').noteId, 'd');
    assert.equal(t.file('Trip (1).md').noteId, 'e');
    // The pass after a change reads the entries once again; the next ones do not.
    await pass();
    assert.equal(await pass(), 0);
    assert.equal(t.last().state, 'ready');
  });
});

describe('changes in the folder', { skip: SKIP }, () => {
  test('an external edit comes into the note; non-overlapping edits on both sides merge', async () => {
    const t = await setup({ notes: [noteRecord('a', 'T\n\nfirst\n\nlast')] });
    await t.vault.initialize();
    t.folder.put('T.md', formatMarkdownFile('a', 'T\n\nfirst\n\nlast, from the editor'));
    await t.edit('a', 'T\n\nfirst, from the app\n\nlast', { notify: false });
    await t.vault.refresh();
    const merged = 'T\n\nfirst, from the app\n\nlast, from the editor';
    assert.equal((await t.store.getNote('a')).body, merged);
    assert.deepEqual(t.file('T.md'), { noteId: 'a', body: merged });
    assert.equal(await t.base('a'), merged);
    assert.equal(t.last().imported, 1);
    assert.equal(t.last().conflicts, 0);
    const outbox = await t.store.getOutboxOperation('a');
    assert.equal(outbox.body, merged);
  });

  test('overlapping edits keep the note and turn the file into a conflict copy', async () => {
    const t = await setup({ notes: [noteRecord('a', 'T\nline')] });
    await t.vault.initialize();
    t.folder.put('T.md', formatMarkdownFile('a', 'T\nline from the editor'));
    await t.edit('a', 'T\nline from the app', { notify: false });
    await t.vault.refresh();
    assert.equal((await t.store.getNote('a')).body, 'T\nline from the app');
    const copy = await t.store.getNote('new-1');
    assert.equal(copy.body, 'T （冲突副本）\nline from the editor');
    assert.deepEqual(t.file('T.md'), { noteId: 'new-1', body: copy.body });
    assert.deepEqual(t.file('T (1).md'), { noteId: 'a', body: 'T\nline from the app' });
    assert.equal(t.last().conflicts, 1);
    const entries = await t.index();
    assert.equal(entries['new-1'].path, 'T.md');
    assert.equal(entries.a.path, 'T (1).md');
  });

  test('a copied file becomes a new note; the original keeps its note', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Recipe\nflour')] });
    await t.vault.initialize();
    t.folder.put('Recipe copy.md', t.folder.text('Recipe.md'));
    await t.vault.refresh();
    assert.deepEqual(t.file('Recipe copy.md'), { noteId: 'new-1', body: 'Recipe\nflour' });
    assert.deepEqual(t.file('Recipe.md'), { noteId: 'a', body: 'Recipe\nflour' });
    assert.equal((await t.store.getNote('new-1')).body, 'Recipe\nflour');
    assert.equal(await t.store.getMeta(`markdownCopySource:${t.rootId()}:new-1`, null), null);
    assert.equal((await t.index())['new-1'].nameMode, 'manual');
    assert.equal(t.last().imported, 1);
  });

  test('an interrupted copy import is finished through the copy-source record', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Recipe\nflour')] });
    await t.vault.initialize();
    t.folder.put('Recipe copy.md', t.folder.text('Recipe.md'));
    t.gate.refuse = true;
    await t.vault.refresh();
    // The copy already carries the new note's marker; the note is not there yet.
    assert.equal(t.file('Recipe copy.md').noteId, 'new-1');
    assert.equal(await t.store.getNote('new-1'), undefined);
    assert.equal(await t.store.getMeta(`markdownCopySource:${t.rootId()}:new-1`, null), 'a');
    t.gate.refuse = false;
    await t.vault.refresh();
    assert.equal((await t.store.getNote('new-1')).body, 'Recipe\nflour');
    assert.equal(await t.store.getMeta(`markdownCopySource:${t.rootId()}:new-1`, null), null);
    assert.deepEqual(t.file('Recipe.md'), { noteId: 'a', body: 'Recipe\nflour' });
  });

  test('a hand rename keeps the note and makes the name "manual"', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Draft\ntext')] });
    await t.vault.initialize();
    t.folder.move('Draft.md', 'mine/Keep this name.md');
    await t.vault.refresh();
    const entry = (await t.index()).a;
    assert.equal(entry.path, 'mine/Keep this name.md');
    assert.equal(entry.nameMode, 'manual');
    assert.equal(entry.managedFilename, undefined);
    await t.edit('a', 'Final\ntext');
    await t.tick();
    assert.deepEqual(t.folder.paths(), ['mine/Keep this name.md']);
    assert.deepEqual(t.file('mine/Keep this name.md'), { noteId: 'a', body: 'Final\ntext' });
    assert.equal((await t.store.getNote('a')).deletedAt, null);
  });

  test('a file written by hand becomes a note and gets its marker', async () => {
    const t = await setup();
    await t.vault.initialize();
    t.folder.put('sub/Hand.md', '# Hand\nwritten');
    await t.vault.refresh();
    assert.deepEqual(t.file('sub/Hand.md'), { noteId: 'new-1', body: '# Hand\nwritten' });
    assert.equal((await t.store.getNote('new-1')).body, '# Hand\nwritten');
    assert.equal(t.last().imported, 1);
  });

  test('a marker id longer than 128 bytes is replaced by a new id', async () => {
    const t = await setup();
    await t.vault.initialize();
    const longId = '长'.repeat(43);
    t.folder.put('Long.md', formatMarkdownFile(longId, 'Long'));
    await t.vault.refresh();
    assert.equal(await t.store.getNote(longId), undefined);
    assert.deepEqual(t.file('Long.md'), { noteId: 'new-1', body: 'Long' });
  });

  test('a deleted file trashes its unchanged note only after 4,000 ms', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Gone'), noteRecord('b', 'Kept')] });
    await t.vault.initialize();
    t.folder.remove('Gone.md');
    await t.vault.refresh();
    assert.equal((await t.index()).a.missingSince, T0);
    t.clock.advance(3999);
    await t.vault.refresh();
    assert.equal((await t.store.getNote('a')).deletedAt, null);
    t.clock.advance(1);
    await t.vault.refresh();
    const note = await t.store.getNote('a');
    assert.equal(note.deletedAt, T0 + 4000);
    assert.equal(note.pinned, false);
    assert.equal((await t.index()).a.trashed, true);
    assert.equal(t.last().deleted, 1);
    assert.deepEqual(t.folder.paths(), ['Kept.md']);
    // Nothing to trash on the next pass.
    await t.vault.refresh();
    assert.equal(t.last().state, 'ready');
    assert.equal(t.folder.commandCalls('native_markdown_trash').length, 0);
  });

  test('a deleted file whose note was edited meanwhile: the note stays and gets a new file', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Gone')] });
    await t.vault.initialize();
    t.folder.remove('Gone.md');
    await t.vault.refresh();
    await t.edit('a', 'Gone but edited', { notify: false });
    t.clock.advance(4000);
    await t.vault.refresh();
    assert.equal((await t.store.getNote('a')).deletedAt, null);
    assert.deepEqual(t.file('Gone but edited.md'), { noteId: 'a', body: 'Gone but edited' });
  });

  test('an incomplete scan takes no missing-file decision', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Gone')] });
    await t.vault.initialize();
    t.folder.addSkip();
    t.folder.remove('Gone.md');
    await t.vault.refresh();
    t.clock.advance(10_000);
    await t.vault.refresh();
    assert.equal((await t.store.getNote('a')).deletedAt, null);
    assert.equal((await t.index()).a.missingSince, null);
  });

  test('bad files get the engine text; note and file both stay; other notes go on', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Bytes'), noteRecord('b', 'Big')] });
    await t.vault.initialize();
    const latin1 = Buffer.from([0x42, 0x79, 0x74, 0x65, 0x73, 0xe9, 0x0a]);
    t.folder.put('Bytes.md', latin1);
    await t.vault.refresh();
    assert.equal(t.last().state, 'pending');
    assert.equal(t.last().message, MARKDOWN_TEXTS.namedFiles(MARKDOWN_ERROR_TEXTS.markdown_invalid_utf8, 'Bytes.md'));
    assert.ok(t.folder.bytes('Bytes.md').equals(latin1));
    assert.equal((await t.store.getNote('a')).body, 'Bytes');

    // Converted by hand: read in again.
    t.folder.put('Bytes.md', formatMarkdownFile('a', 'Bytes'));
    const big = `Big\n${'x'.repeat(2_000_000)}`;
    t.folder.put('Big.md', big);
    await t.store.saveQueuedNote(noteRecord('c', 'Other'));
    await t.vault.refresh();
    assert.equal(t.last().state, 'pending');
    assert.equal(t.last().error, 'markdown_too_large');
    assert.equal(t.last().message, MARKDOWN_ERROR_TEXTS.markdown_too_large);
    assert.equal(t.folder.text('Big.md'), big);
    assert.equal((await t.store.getNote('b')).body, 'Big');
    assert.equal(t.file('Other.md').noteId, 'c');
    // Neither file is taken for missing while it cannot be read.
    t.clock.advance(10_000);
    await t.vault.refresh();
    assert.equal((await t.store.getNote('a')).deletedAt, null);
    assert.equal((await t.store.getNote('b')).deletedAt, null);
  });
});

describe('a file the engine cannot take', { skip: SKIP }, () => {
  const LATIN1 = Buffer.from('Bad\n\ncaf\xe9\n', 'latin1');
  const kinds = [
    ['saved as Latin-1', (t) => t.folder.put('Bad.md', LATIN1), 'markdown_invalid_utf8'],
    ['turned into a link', (t) => t.folder.addLink('Bad.md', join(t.documents, 'Orvane', 'Other.md')), 'markdown_unsafe_file'],
    ['turned into a pipe', (t) => t.folder.addPipe('Bad.md'), 'markdown_unsafe_file'],
  ];
  for (const [kind, spoil, code] of kinds) {
    test(`a note's file ${kind}: that note waits, named, and every other note goes on`, async () => {
      const t = await setup({
        notes: [noteRecord('a', 'Bad'), noteRecord('b', 'Other'), noteRecord('c', 'Gone'), noteRecord('d', 'Fourth')],
      });
      await t.vault.initialize();
      spoil(t);
      const named = MARKDOWN_TEXTS.namedFiles(MARKDOWN_ERROR_TEXTS[code], 'Bad.md');
      // The broken note is edited first, so it leads the waiting notes.
      await t.edit('a', 'Bad\n\nedited in the app');
      await t.edit('b', 'Other\n\nedited too');
      await t.tick();
      assert.equal(t.last().state, 'pending');
      assert.equal(t.last().message, named);
      assert.deepEqual(t.file('Other.md'), { noteId: 'b', body: 'Other\n\nedited too' });
      assert.equal(t.vault.pending, true);

      // Outside deletions are followed, retitles reach their files, full passes go on.
      t.folder.remove('Gone.md');
      await t.vault.refresh();
      assert.equal((await t.index()).c.missingSince, t.clock.now());
      t.clock.advance(5000);
      await t.vault.refresh();
      assert.equal(t.last().state, 'pending');
      assert.equal(t.last().message, named);
      assert.ok((await t.store.getNote('c')).deletedAt > 0);
      await t.edit('d', 'Retitled\n\nbody');
      await t.tick();
      assert.deepEqual(t.file('Retitled.md'), { noteId: 'd', body: 'Retitled\n\nbody' });
      assert.equal(t.folder.text('Fourth.md'), null);

      // The note's text stays in the app; the file is left as it is.
      assert.equal((await t.store.getNote('a')).body, 'Bad\n\nedited in the app');
      if (kind === 'saved as Latin-1') assert.ok(t.folder.bytes('Bad.md').equals(LATIN1));

      // After a restart, as before it.
      await t.restart();
      await t.vault.initialize();
      assert.equal(t.last().state, 'pending');
      assert.equal(t.last().message, named);

      // Put right by hand: the note's file is written, and all is ready.
      t.folder.remove('Bad.md');
      t.folder.put('Bad.md', formatMarkdownFile('a', 'Bad'));
      await t.vault.refresh();
      assert.equal(t.last().state, 'ready');
      assert.equal(t.vault.pending, false);
      assert.deepEqual(t.file('Bad.md'), { noteId: 'a', body: 'Bad\n\nedited in the app' });
    });
  }

  test('a deleted note whose file cannot be taken waits, named; the others go on', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Bad'), noteRecord('b', 'Other')] });
    await t.vault.initialize();
    t.folder.addPipe('Bad.md');
    const note = await t.store.getNote('a');
    await t.store.saveQueuedNote({ ...note, deletedAt: T0 + 5, updatedAt: T0 + 5 });
    t.vault.schedule('a');
    await t.edit('b', 'Other\n\nlater');
    await t.tick();
    assert.equal(t.last().state, 'pending');
    assert.equal(t.last().message, MARKDOWN_TEXTS.namedFiles(MARKDOWN_ERROR_TEXTS.markdown_unsafe_file, 'Bad.md'));
    assert.deepEqual(t.file('Other.md'), { noteId: 'b', body: 'Other\n\nlater' });
    assert.equal((await t.index()).a.trashed, false);
  });

  test('links and pipes the scan skips are named; deletions elsewhere are still followed', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Kept'), noteRecord('b', 'Gone')] });
    await t.vault.initialize();
    t.folder.addLink('stray.md');
    t.folder.addPipe('Kept.md');
    t.folder.remove('Gone.md');
    await t.vault.refresh();
    assert.equal((await t.index()).b.missingSince, t.clock.now());
    t.clock.advance(5000);
    await t.vault.refresh();
    assert.equal(t.last().state, 'ready');
    assert.equal(t.last().message, MARKDOWN_TEXTS.skippedFiles('Kept.md、stray.md'));
    // The note whose file is now a pipe is not taken as deleted; the other is.
    assert.equal((await t.store.getNote('a')).deletedAt, null);
    assert.equal((await t.index()).a.missingSince, null);
    assert.ok((await t.store.getNote('b')).deletedAt > 0);
  });

  test('a file replaced by a folder: the note keeps its text and gets a file beside it', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Shape'), noteRecord('b', 'Other')] });
    await t.vault.initialize();
    t.folder.remove('Shape.md');
    mkdirSync(join(t.documents, 'Orvane', 'Shape.md'));
    t.folder.put('Shape.md/inside.md', 'Inside\n');
    await t.edit('a', 'Shape\n\nedited');
    await t.tick();
    await t.vault.refresh();
    assert.equal((await t.index()).a.missingSince, t.clock.now());
    t.clock.advance(5000);
    await t.vault.refresh();
    await t.tick();
    assert.equal((await t.store.getNote('a')).body, 'Shape\n\nedited');
    assert.equal((await t.store.getNote('a')).deletedAt, null);
    assert.deepEqual(t.file('Shape (1).md'), { noteId: 'a', body: 'Shape\n\nedited' });
    assert.equal(t.folder.text('Shape.md/inside.md').startsWith('Inside\n'), true);
    assert.equal(t.last().state, 'ready');
  });
});

describe('a first fill cut short', { skip: SKIP }, () => {
  const body = (index, text) => `Note ${index}\n\n${text}`;

  // Fills the folder with `count` notes and cuts the engine off at the call
  // to the native side for which `cut(log)` holds (that call never returns,
  // as when the app is killed there; `log` lists the commands called so
  // far, that one last); then changes every note elsewhere, starts again
  // and checks that the restart took each change without a conflict copy.
  // Answers whether the cut was reached before the fill ended.
  async function cutAndRestart(count, cut) {
    const t = await setup({ notes: Array.from({ length: count }, (_, index) => noteRecord(`n${index}`, body(index, 'first'))) });
    const log = [];
    let reached;
    const stopped = new Promise((resolve) => { reached = resolve; });
    t.host.setIntercept((command) => {
      log.push(command);
      if (!cut(log)) return undefined;
      reached('cut');
      return new Promise(() => {});
    });
    const ended = await Promise.race([t.vault.initialize().then(() => 'done', () => 'done'), stopped]);
    t.host.setIntercept(null);

    await t.restart();
    for (let index = 0; index < count; index += 1) {
      const note = await t.store.getNote(`n${index}`);
      await t.store.saveQueuedNote({ ...note, body: body(index, 'changed elsewhere'), updatedAt: note.updatedAt + 10 });
    }
    const from = t.statuses.length;
    await t.vault.initialize();
    const where = `${count} notes cut at call ${ended === 'cut' ? log.length : 'none'}`;
    assert.equal(t.last().state, 'ready', where);
    assert.equal(t.statuses.slice(from).some((status) => status.conflicts > 0), false, where);
    assert.equal((await t.store.getAllNotes()).length, count, where);
    for (let index = 0; index < count; index += 1) {
      assert.deepEqual(t.file(`Note ${index}.md`), { noteId: `n${index}`, body: body(index, 'changed elsewhere') }, where);
    }
    return { ended, log };
  }

  test('killed at any call of the first fill, the restart makes no conflict copy of a file the app wrote', async () => {
    const whole = await cutAndRestart(4, () => false);
    assert.equal(whole.ended, 'done');
    for (let cut = 1; cut <= whole.log.length; cut += 1) {
      const { ended } = await cutAndRestart(4, (log) => log.length === cut);
      assert.equal(ended, 'cut');
    }
  });

  test('killed past the first batch of a large fill, the same', async () => {
    // Cut at the write of the 510th file, past the first batch of merge bases.
    let writes = 0;
    const atWrite = (log) => log.at(-1) === 'native_markdown_write' && (writes += 1) === 510;
    assert.equal((await cutAndRestart(520, atWrite)).ended, 'cut');
  });
});

describe('a first fill in flight', { skip: SKIP }, () => {
  test('the next files go out while the first is unanswered; each note gets its own file and entry, same titles numbered', async () => {
    const titles = ['Alpha', 'Same', 'Same', 'Same', 'Beta', 'Gamma', 'Same'];
    const t = await setup({ notes: titles.map((title, index) => noteRecord(`n${index}`, `${title}\n\nbody ${index}`)) });
    let seen = 0;
    let mostWhileHeld = 0;
    let held = false;
    t.host.setIntercept((command) => {
      if (command !== 'native_markdown_write') return undefined;
      seen += 1;
      if (held) mostWhileHeld = Math.max(mostWhileHeld, seen);
      if (seen !== 1) return undefined;
      // The first write waits until the page has nothing else to send.
      held = true;
      return new Promise((resolve) => {
        let turns = 0;
        const wait = () => {
          turns += 1;
          if (turns < 200) {
            setImmediate(wait);
          } else {
            held = false;
            resolve();
          }
        };
        setImmediate(wait);
      });
    });
    await t.vault.initialize();
    t.host.setIntercept(null);
    assert.equal(mostWhileHeld, 3, 'writes sent while the first was held');
    assert.equal(t.last().state, 'ready');
    assert.equal(t.last().written, titles.length);
    const entries = await t.index();
    const paths = t.folder.paths();
    assert.deepEqual([...paths].sort(), ['Alpha.md', 'Beta.md', 'Gamma.md', 'Same (1).md', 'Same (2).md', 'Same (3).md', 'Same.md']);
    for (const [index, title] of titles.entries()) {
      const id = `n${index}`;
      const entry = entries[id];
      assert.deepEqual(t.file(entry.path), { noteId: id, body: `${title}\n\nbody ${index}` });
      assert.equal(entry.nameMode, 'managed');
      assert.equal(await t.base(id), `${title}\n\nbody ${index}`);
    }
  });

  test('a write that fails in the middle is passed over and named; the writes around it are recorded', async () => {
    const notes = ['One', 'Two', 'Three', 'Four', 'Five'].map((title, index) => noteRecord(`n${index}`, `${title}\n\nbody`));
    const t = await setup({ notes });
    // A folder where the third note's file would go: its write is refused.
    mkdirSync(join(t.documents, 'Orvane', 'Three.md'), { recursive: true });
    await t.vault.initialize();
    const entries = await t.index();
    assert.equal(t.last().state, 'pending');
    assert.equal(entries.n2, undefined);
    for (const id of ['n0', 'n1', 'n3', 'n4']) {
      assert.equal(t.file(entries[id].path).noteId, id);
    }
  });
});

describe('line ends', { skip: SKIP }, () => {
  test('a file an editor turned to CRLF reads as the same text, and is written back with CRLF', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Crlf\n\none\ntwo'), noteRecord('b', 'Plain')] });
    await t.vault.initialize();
    // Converted only: the note stays as it is and nothing is written.
    t.folder.put('Crlf.md', toCrlf(formatMarkdownFile('a', 'Crlf\n\none\ntwo')));
    const converted = t.folder.text('Crlf.md');
    await t.vault.refresh();
    assert.equal(t.last().state, 'ready');
    assert.equal(t.last().imported + t.last().written, 0);
    assert.equal((await t.store.getNote('a')).body, 'Crlf\n\none\ntwo');
    assert.equal(t.folder.text('Crlf.md'), converted);

    // Edited in the editor, then in the app: the text comes in with LF, goes out with CRLF.
    t.folder.put('Crlf.md', toCrlf(formatMarkdownFile('a', 'Crlf\n\none\ntwo\nthree')));
    await t.vault.refresh();
    assert.equal((await t.store.getNote('a')).body, 'Crlf\n\none\ntwo\nthree');
    await t.edit('a', 'Crlf\n\none\ntwo\nthree\nfour');
    await t.tick();
    const written = t.folder.text('Crlf.md');
    assert.equal(usesCrlf(written), true, JSON.stringify(written));
    assert.equal(written, toCrlf(formatMarkdownFile('a', 'Crlf\n\none\ntwo\nthree\nfour')));
    // A retitle moves it with its line ends; a file with LF stays LF.
    await t.edit('a', 'Renamed\n\nbody');
    await t.tick();
    assert.equal(t.folder.text('Renamed.md'), toCrlf(formatMarkdownFile('a', 'Renamed\n\nbody')));
    await t.edit('b', 'Plain\n\nmore');
    await t.tick();
    assert.equal(t.folder.text('Plain.md'), formatMarkdownFile('b', 'Plain\n\nmore'));
  });

  test('an end marker after CRLF in a file that mixes line ends leaves no CR in the note', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Mixed')] });
    await t.vault.initialize();
    t.folder.put('Mixed.md', `Mixed\n\nadded\r\n${formatMarkdownFile('a', '').slice(1)}`);
    await t.vault.refresh();
    assert.equal((await t.store.getNote('a')).body, 'Mixed\n\nadded');
    assert.equal(t.folder.text('Mixed.md'), formatMarkdownFile('a', 'Mixed\n\nadded'));
  });
});

describe('trash', { skip: SKIP }, () => {
  test('deleting a note moves its unchanged file into the folder trash; restoring writes it anew', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Trip')] });
    await t.vault.initialize();
    const note = await t.store.getNote('a');
    await t.store.saveQueuedNote({ ...note, deletedAt: T0 + 5, updatedAt: T0 + 5 });
    t.vault.schedule(null, true);
    await t.tick();
    assert.deepEqual(t.folder.paths(), []);
    assert.equal(t.folder.trashed().length, 1);
    assert.equal((await t.index()).a.trashed, true);
    // Another note takes the name; the restored one gets the next free name.
    await t.store.saveQueuedNote(noteRecord('b', 'Trip'));
    await t.vault.refresh();
    assert.deepEqual(t.folder.paths(), ['Trip.md']);
    await t.store.saveQueuedNote({ ...note, updatedAt: T0 + 9 });
    await t.vault.refresh();
    assert.deepEqual(t.folder.paths(), ['Trip (1).md', 'Trip.md']);
    assert.equal(t.file('Trip (1).md').noteId, 'a');
    assert.equal(t.file('Trip.md').noteId, 'b');
    assert.equal(t.last().state, 'ready');
  });

  test('a file changed while its note is in the trash becomes a conflict copy', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Old')] });
    await t.vault.initialize();
    const note = await t.store.getNote('a');
    await t.store.saveQueuedNote({ ...note, deletedAt: T0 + 5, updatedAt: T0 + 5 });
    t.folder.put('Old.md', formatMarkdownFile('a', 'Old\nedited outside'));
    t.vault.schedule('a');
    await t.tick();
    // The trash refused the changed file; the full pass that follows reads it.
    assert.equal(t.last().state, 'pending');
    await t.vault.refresh();
    const copy = await t.store.getNote('new-1');
    assert.equal(copy.body, 'Old （冲突副本）\nedited outside');
    assert.deepEqual(t.file('Old.md'), { noteId: 'new-1', body: copy.body });
    assert.ok((await t.store.getNote('a')).deletedAt > 0);
  });

  test('a trash that finds the file already gone marks the entry trashed and the pass goes on', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Doomed'), noteRecord('b', 'Other')] });
    await t.vault.initialize();
    t.folder.addSkip();
    t.folder.remove('Doomed.md');
    await t.vault.refresh();
    const note = await t.store.getNote('a');
    await t.store.saveQueuedNote({ ...note, deletedAt: T0 + 5, updatedAt: T0 + 5 });
    await t.edit('b', 'Other, later');
    t.vault.schedule('a');
    await t.tick();
    assert.deepEqual(t.folder.nativeErrors('native_markdown_trash'), ['markdown_missing']);
    assert.equal(t.last().state, 'ready');
    assert.equal((await t.index()).a.trashed, true);
    assert.deepEqual(t.file('Other, later.md'), { noteId: 'b', body: 'Other, later' });
    assert.equal(t.vault.pending, false);
    await t.vault.refresh();
    assert.equal(t.last().state, 'ready');
  });
});

describe('renames cut short', { skip: SKIP }, () => {
  test('cut between the index save and the native call: the next pass renames', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Before')] });
    await t.vault.initialize();
    t.folder.failOnce('native_markdown_rename', 'markdown_worker_failed');
    await t.edit('a', 'After');
    await t.tick();
    assert.equal(t.last().state, 'error');
    const saved = (await t.store.getMeta(`markdownFileIndex:${t.rootId()}`, null)).entries.a;
    assert.deepEqual(saved.pendingRename && [saved.pendingRename.from, saved.pendingRename.to], ['Before.md', 'After.md']);
    assert.deepEqual(t.folder.paths(), ['Before.md']);
    await t.vault.refresh();
    assert.deepEqual(t.folder.paths(), ['After.md']);
    const entry = (await t.index()).a;
    assert.equal(entry.path, 'After.md');
    assert.equal(entry.nameMode, 'managed');
    assert.equal(entry.pendingRename, undefined);
    assert.equal(t.last().state, 'ready');
  });

  test('the move happened but its answer was lost: the scan finishes it as the engine\'s own', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Before')] });
    await t.vault.initialize();
    t.folder.failOnce('native_markdown_rename', 'markdown_worker_failed', { after: true });
    await t.edit('a', 'After');
    await t.tick();
    assert.deepEqual(t.folder.paths(), ['After.md']);
    await t.vault.refresh();
    const entry = (await t.index()).a;
    assert.equal(entry.path, 'After.md');
    assert.equal(entry.nameMode, 'managed');
    assert.equal(entry.managedFilename, 'After.md');
    assert.equal(entry.pendingRename, undefined);
    await t.edit('a', 'Later');
    await t.tick();
    assert.deepEqual(t.folder.paths(), ['Later.md']);
  });

  test('a file deleted while its rename is in flight never deletes the note', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Before')] });
    await t.vault.initialize();
    t.folder.failOnce('native_markdown_rename', 'markdown_worker_failed');
    await t.edit('a', 'After');
    await t.tick();
    t.folder.remove('Before.md');
    for (let i = 0; i < 3; i += 1) {
      await t.vault.refresh();
      t.clock.advance(5000);
    }
    assert.equal((await t.store.getNote('a')).deletedAt, null);
    assert.equal(t.last().state, 'pending');
    assert.equal(t.last().message, MARKDOWN_ERROR_TEXTS.markdown_changed_recoverable);
  });
});

describe('folders, scheduling and quiet', { skip: SKIP }, () => {
  test('binding another folder starts a new index and writes the files anew', async () => {
    const elsewhere = mkdtempSync(join(tmpdir(), 'orvane-vault-other-'));
    cleanups.push(() => rmSync(elsewhere, { recursive: true, force: true }));
    const picked = join(elsewhere, 'notes');
    mkdirSync(picked);
    const t = await setup({ notes: [noteRecord('a', 'One'), noteRecord('b', 'Two')], dialog: picked });
    await t.vault.initialize();
    const firstRoot = t.rootId();
    const config = await t.vault.configure('choose');
    assert.notEqual(config.rootId, firstRoot);
    assert.equal(config.directory, picked);
    assert.deepEqual(t.folder.paths(picked), ['One.md', 'Two.md']);
    assert.deepEqual(t.file('One.md'), { noteId: 'a', body: 'One' });
    assert.deepEqual(t.folder.paths(join(t.documents, 'Orvane')), ['One.md', 'Two.md']);
    assert.ok((await t.store.getMeta(`markdownFileIndex:${firstRoot}`, null)).entries.a);
    assert.equal(Object.keys(await t.index()).length, 2);
    assert.equal((await t.index()).a.path, 'One.md');
    assert.equal(await t.base('b'), 'Two');
    // Picking the bound folder again keeps its root and writes nothing anew.
    const writes = t.folder.commandCalls('native_markdown_write').length;
    assert.equal((await t.vault.configure('choose')).rootId, config.rootId);
    assert.equal(t.folder.commandCalls('native_markdown_write').length, writes);
  });

  test('a folder moved away fails the pass with its code', async () => {
    const t = await setup({ notes: [noteRecord('a', 'One')] });
    await t.vault.initialize();
    const directory = t.vault.getConfig().directory;
    renameSync(directory, `${directory}-moved`);
    mkdirSync(directory);
    await t.vault.refresh();
    assert.equal(t.last().state, 'error');
    assert.equal(t.last().error, 'markdown_root_changed');
    assert.equal(t.last().message, MARKDOWN_ERROR_TEXTS.markdown_root_changed);
  });

  test('save notifications are debounced 100 ms and coalesced into one pass', async () => {
    const t = await setup({ notes: [noteRecord('a', 'A'), noteRecord('b', 'B')] });
    await t.vault.initialize();
    const writes = () => t.folder.commandCalls('native_markdown_write').length;
    const before = writes();
    await t.edit('a', 'A2');
    t.clock.advance(50);
    await t.edit('b', 'B2');
    t.clock.advance(99);
    assert.equal(writes(), before);
    assert.deepEqual(t.clock.pendingDelays(), [1]);
    await t.tick();
    assert.equal(writes(), before + 2);
    // A targeted pass does not scan.
    assert.equal(t.folder.commandCalls('native_markdown_scan').length, 1);
  });

  test('no pass while the app is busy; the targeted notes wait', async () => {
    const t = await setup({ notes: [noteRecord('a', 'A')] });
    await t.vault.initialize();
    t.gate.busy = true;
    await t.edit('a', 'A2');
    await t.tick();
    assert.equal(t.file('A.md').body, 'A');
    assert.equal(t.vault.pending, true);
    t.gate.busy = false;
    await t.vault.refresh();
    assert.equal(t.file('A2.md').body, 'A2');
  });

  test('quiesce holds passes and configuration back until resume', async () => {
    const t = await setup({ notes: [noteRecord('a', 'A')] });
    await t.vault.initialize();
    await t.edit('a', 'A2');
    await t.vault.quiesce();
    assert.equal(t.vault.busy, false);
    await t.vault.refresh();
    await assert.rejects(t.vault.configure('disable'), (error) => error.code === 'markdown_suspended');
    assert.equal(t.vault.getRevealState('a').reason, MARKDOWN_TEXTS.indexUnavailable);
    assert.equal(t.file('A.md').body, 'A');
    assert.equal(t.vault.pending, true);
    t.vault.resume();
    await t.tick();
    assert.equal(t.file('A2.md').body, 'A2');
    assert.equal(t.vault.pending, false);
  });
});

describe('reveal and opened files', { skip: SKIP }, () => {
  test('reveal states', async () => {
    const t = await setup({ notes: [noteRecord('a', 'A'), noteRecord('big', `x${'y'.repeat(1_124_969)}`)] });
    assert.equal(t.vault.getRevealState('a').reason, MARKDOWN_TEXTS.chooseFirst);
    assert.equal(t.vault.getRevealState('a').settingsRequired, true);
    await t.vault.initialize();
    assert.deepEqual(t.vault.getRevealState('a'), { supported: true, enabled: true });
    assert.equal(t.vault.getRevealState('big').reason, MARKDOWN_TEXTS.noFileYet);
    await assert.rejects(t.vault.revealNote('big'), (error) => error.code === 'markdown_note_not_mapped');
  });

  // The desktop program has no reveal command yet: the engine's side of it
  // runs over the stand-in.
  test('the reveal command', async () => {
    const store = await openFreshStore();
    await store.saveQueuedNote(noteRecord('a', 'A'));
    const folder = new MarkdownFolderStandIn();
    const vault = new MarkdownVault({
      store, invoke: folder.invoke, supported: true, clock: new FakeClock(T0), commit: async () => true,
    });
    await vault.initialize();
    assert.deepEqual(await vault.revealNote('a'), { revealed: true });
    assert.deepEqual(folder.revealed, ['a']);
    assert.deepEqual(folder.commandCalls('native_markdown_reveal_note'), [{ noteId: 'a' }]);
  });

  test('resolveOpenedPath finds the note of a file in the bound folder', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Old title')] });
    await t.vault.initialize();
    await t.edit('a', 'New title', { notify: false });
    // Before the pass the file still has its old name; the pass renames it.
    assert.equal(await t.vault.resolveOpenedPath(t.rootId(), 'Old title.md', null), 'a');
    assert.deepEqual(t.folder.paths(), ['New title.md']);
    assert.equal(await t.vault.resolveOpenedPath(t.rootId(), 'New title.md', null), 'a');
    assert.equal(await t.vault.resolveOpenedPath('another-root', 'New title.md', null), null);
    assert.equal(await t.vault.resolveOpenedPath(t.rootId(), 'Nothing.md', null), null);
  });
});

describe('helpers', () => {
  test('PathFoldSet folds letter case and Unicode form', () => {
    const set = new PathFoldSet(['Foo.md', 'dir/Cafe\u0301.md']);
    assert.equal(set.has('foo.md'), true);
    assert.equal(set.has('Foo.md', 'Foo.md'), false);
    assert.equal(set.has('dir/café.md'), true);
    assert.equal(set.has('dir/CAFÉ.MD'), true);
    set.add('FOO.md');
    assert.equal(set.has('Foo.md', 'Foo.md'), true);
    set.delete('FOO.md');
    set.delete('Foo.md');
    assert.equal(set.has('foo.md'), false);
  });

  test('codeOf and markdownErrorText', () => {
    const cases = [
      ['markdown_conflict', 'markdown_conflict'],
      ['markdown_invalid_utf8', 'markdown_invalid_utf8'],
      ['markdown_conflict: detail', 'markdown_unavailable'],
      ['Markdown_conflict', 'markdown_unavailable'],
      ['invalid args `request`', 'markdown_unavailable'],
      [Object.assign(new Error('x'), { code: 'payload_too_large' }), 'payload_too_large'],
      [new TypeError('x'), 'markdown_unavailable'],
      [null, 'markdown_unavailable'],
    ];
    for (const [error, code] of cases) assert.equal(codeOf(error), code);
    assert.equal(markdownErrorText('markdown_reveal_failed'), 'Finder 暂时无法显示这份文件，请稍后再试。');
    assert.equal(markdownErrorText({ code: 'markdown_note_unavailable' }), '这篇笔记已删除或不可用，未打开其他文件。');
    assert.equal(markdownErrorText('markdown_worker_failed'), MARKDOWN_TEXTS.unknownError);
    assert.equal(markdownErrorText(undefined), MARKDOWN_TEXTS.unknownError);
  });
});

describe('update restart', { skip: SKIP }, () => {
  const MARKDOWN_PENDING = '请先完成本地 Markdown 保存，再安装更新';

  async function restartSafety(t) {
    const state = createUiState({ now: T0 });
    state.ready = true;
    state.markdownInitialized = true;
    const calls = [];
    const safety = createUpdateSafety({
      state,
      elements: {},
      document: { getElementById: () => null, visibilityState: 'visible' },
      clock: t.clock,
      hooks: {
        waitForLocalSaves: async () => {},
        scheduleSync: () => {},
        isConfirmOpen: () => false,
        markdownConfig: () => t.vault.getConfig(),
        isMarkdownBusy: () => t.vault.busy,
        isMarkdownPending: () => t.vault.pending,
        flushMarkdown: () => t.vault.flush(),
        quiesceMarkdown: () => t.vault.quiesce(),
        resumeMarkdown: () => {
          calls.push('resume');
          t.vault.resume();
        },
      },
    });
    return { state, safety, calls };
  }

  test('prepareRestart refuses while a pass is pending and resumes the engine', async () => {
    const t = await setup({ notes: [noteRecord('a', 'A')] });
    await t.vault.initialize();
    const { state, safety, calls } = await restartSafety(t);
    state.markdownPhase = t.last().state;
    // The save notification's pass cannot run: the app is busy.
    t.gate.busy = true;
    await t.edit('a', 'A2');
    await assert.rejects(safety.prepareRestart(), (error) => error.message === MARKDOWN_PENDING);
    assert.deepEqual(calls, ['resume']);
    assert.equal(state.updateLocked, false);
    t.gate.busy = false;
    await t.tick();
    assert.equal(t.file('A2.md').body, 'A2');
    // Nothing pending: the flush writes what waits and the restart may go on.
    await t.edit('a', 'A3');
    const release = await safety.prepareRestart();
    assert.equal(t.file('A3.md').body, 'A3');
    assert.equal(t.vault.pending, false);
    release();
  });
});

describe('what a pass skips, and quitting', { skip: SKIP }, () => {
  test('a file named with a control character is skipped and named; the pass goes on', async () => {
    const t = await setup({ notes: [noteRecord('a', 'Kept\n\nold')] });
    await t.vault.initialize();
    for (const name of ['tab\there.md', 'line\nbreak.md']) {
      t.folder.put(name, 'Stray\n');
      t.folder.put('Kept.md', formatMarkdownFile('a', `Kept\n\nedited beside ${JSON.stringify(name)}`));
      await t.vault.refresh();
      assert.equal(t.last().state, 'ready');
      assert.ok(t.last().message.includes(MARKDOWN_TEXTS.skippedName(JSON.stringify(name))), t.last().message);
      // The outside edit still comes in.
      assert.equal((await t.store.getNote('a')).body, `Kept\n\nedited beside ${JSON.stringify(name)}`);
      t.folder.remove(name);
    }
    // A note whose file is gone for long is not trashed while a name is skipped.
    t.folder.put('bad\u0001.md', 'Stray\n');
    t.folder.remove('Kept.md');
    await t.vault.refresh();
    t.clock.advance(10_000);
    await t.vault.refresh();
    assert.equal((await t.store.getNote('a')).deletedAt, null);
  });

  test('an incomplete scan says so with the scan-limit text and the skipped count', async () => {
    const t = await setup({ notes: [noteRecord('a', 'A')] });
    await t.vault.initialize();
    assert.equal(t.last().message, undefined);
    t.folder.addSkip();
    await t.vault.refresh();
    assert.equal(t.last().state, 'ready');
    assert.equal(t.last().message, MARKDOWN_TEXTS.scanIncomplete(MARKDOWN_ERROR_TEXTS.markdown_scan_limit, 1));
    assert.ok(t.last().message.includes('1'));
  });

  test('a folder-side write refused because the file changed ends the pass pending, then merges', async () => {
    const t = await setup({ notes: [noteRecord('a', 'T\n\none'), noteRecord('b', 'Other')] });
    await t.vault.initialize();
    for (const code of ['markdown_conflict', 'markdown_changed_recoverable']) {
      t.folder.put('T.md', formatMarkdownFile('a', `T\n\none, ${code}`));
      t.folder.failOnce('native_markdown_write', code, { when: (request) => request.path === 'T.md' });
      await t.vault.refresh();
      assert.equal(t.last().state, 'pending');
      assert.equal(t.last().message, MARKDOWN_ERROR_TEXTS[code]);
      await t.tick();
      await t.vault.refresh();
      assert.equal(t.last().state, 'ready');
      assert.equal((await t.store.getNote('a')).body, `T\n\none, ${code}`);
      assert.equal(await t.base('a'), `T\n\none, ${code}`);
    }
  });

  test('halt stops a pass after the file in flight, with every written file in the index and its base stored', async () => {
    const notes = Array.from({ length: 30 }, (_, index) => noteRecord(`n${index}`, `Note ${index}`));
    const t = await setup({ notes });
    let halted = null;
    t.host.setIntercept((cmd) => {
      // At least: with writes in flight the count may pass 3 between two calls.
      if (cmd === 'native_markdown_write' && halted === null && t.folder.paths().length >= 3) halted = t.vault.halt();
    });
    await t.vault.initialize();
    await halted;
    const written = t.folder.paths();
    assert.ok(written.length >= 3 && written.length < 30, `${written.length} files written`);
    const index = await t.metaRow(`markdownFileIndex:${t.rootId()}`);
    for (const path of written) {
      const { noteId, body } = t.file(path);
      assert.equal(index.entries[noteId]?.path, path);
      assert.deepEqual(await t.metaRow(`markdownFileBase:${t.rootId()}:${noteId}`), { body });
    }
    // Nothing starts after it.
    t.vault.schedule('n0', true);
    t.vault.resume();
    await t.tick();
    assert.deepEqual(t.folder.paths(), written);
  });
});
