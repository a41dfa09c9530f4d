// The client store on both of its paths: the desktop path over the real
// native command host (SQL facility and native note commands) and the
// browser path over IndexedDB. One table of behaviours runs on both.

import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';

import { installCmdShell, cmdShellAvailable } from '../lib/cmd-shell.mjs';
import { makeOutboxOperation } from '../../../web/notes/sync/sync-records.js';
import { createBrowserStore } from '../../../web/notes/store/store-browser.js';
import { createDesktopStore } from '../../../web/notes/store/store-desktop.js';

const STORE_URL = new URL('../../../web/notes/store/client-store.js', import.meta.url).href;
let instance = 0;

// A fresh module instance, so the back end is chosen under the current globals.
async function freshStore() {
  instance += 1;
  return import(`${STORE_URL}?instance=${instance}`);
}

const TEXT_SAVE_PURGED = '这篇笔记已彻底删除，不能恢复或编辑';
const TEXT_SAVE_CONFLICT = '笔记正在同步，请稍后重试保存；当前草稿仍保留';
const TEXT_COMMIT_PURGED = '这篇笔记已彻底删除，不能恢复';
const TEXT_PURGE_STATE = '彻底删除状态无效，未修改本机笔记或待同步队列';
const TEXT_NOTE_PURGED_QUEUE = '这篇笔记已彻底删除，不能恢复或再次同步';

let clock = 1_700_000_000_000;
function now() {
  clock += 1000;
  return clock;
}

function newNote(overrides = {}) {
  const time = now();
  return {
    id: crypto.randomUUID(),
    body: 'first line',
    createdAt: time,
    updatedAt: time,
    deletedAt: null,
    pinned: false,
    serverRevision: 0,
    syncedBody: null,
    ...overrides,
  };
}

const byId = (a, b) => (a.id ?? a.noteId).localeCompare(b.id ?? b.noteId);

async function contents(store) {
  return {
    notes: (await store.getAllNotes()).sort(byId),
    outbox: (await store.getOutboxOperations()).sort(byId),
  };
}

// Turns a saved, trashed note into a purged tombstone through a sync commit.
async function purge(store, id) {
  const note = await store.getNote(id);
  const pending = (await store.getOutboxOperation(id)) ?? null;
  const tombstone = {
    id,
    body: '',
    createdAt: note.createdAt,
    updatedAt: now(),
    deletedAt: note.deletedAt ?? now(),
    pinned: false,
    serverRevision: note.serverRevision + 1,
    syncedBody: '',
    purgedAt: now(),
  };
  assert.equal(await store.commitNoteSync({ note: tombstone, expectedNote: note, expectedOperation: pending, nextOperation: null }), true);
  return tombstone;
}

// ---------------------------------------------------------------- paths

// IndexedDB requests are observed on the real implementation, to count the
// transactions and key reads of a presence query.
const idbLog = [];
const realTransaction = IDBDatabase.prototype.transaction;
IDBDatabase.prototype.transaction = function transaction(names, mode, ...rest) {
  const tx = realTransaction.call(this, names, mode, ...rest);
  idbLog.push({ tx, names: [].concat(names), mode: mode ?? 'readonly', keyReads: 0 });
  return tx;
};
const realGetKey = IDBObjectStore.prototype.getKey;
IDBObjectStore.prototype.getKey = function getKey(...args) {
  const entry = idbLog.find((item) => item.tx === this.transaction);
  if (entry) entry.keyReads += 1;
  return realGetKey.apply(this, args);
};

const PATHS = [
  {
    name: 'desktop',
    skip: cmdShellAvailable() ? false : 'build/orvane-cmd is not built',
    async open() {
      const host = await installCmdShell();
      const store = await freshStore();
      const saveCalls = () => host.calls.filter((call) => call.cmd === 'native_save_queued_note').length;
      return {
        store,
        host,
        countsSaveTries: true,
        saveTries: () => saveCalls(),
        async storedOperationText(noteId) {
          const rows = await host.direct('plugin:sql|select', {
            db: 'sqlite:orvane-client.db',
            query: 'SELECT operation_json AS t FROM outbox WHERE note_id = $1',
            values: [noteId],
          });
          return rows.length ? rows[0].t : null;
        },
        async storedMetaText(key) {
          const rows = await host.direct('plugin:sql|select', {
            db: 'sqlite:orvane-client.db', query: 'SELECT value_json AS v FROM meta WHERE key = $1', values: [key],
          });
          return rows.length ? rows[0].v : undefined;
        },
        presenceQueries() {
          return host.calls
            .filter((call) => call.cmd === 'plugin:sql|select' && call.args.query.includes('FROM attachments WHERE id IN'))
            .map((call) => call.args.values.length);
        },
        // Ids per statement of the reads of many notes' states.
        stateReads() {
          return host.calls
            .filter((call) => call.cmd === 'plugin:sql|select' && call.args.query.includes('LEFT JOIN outbox'))
            .map((call) => call.args.values.length);
        },
        // The commit slips in between the save's read and its native write.
        async raceBeforeSave(interloper, save) {
          let fired = false;
          let interloperAnswer;
          host.setIntercept(async (cmd) => {
            if (cmd !== 'native_save_queued_note' || fired) return;
            fired = true;
            interloperAnswer = await interloper();
          });
          try {
            const saved = await save();
            return [interloperAnswer, saved];
          } finally {
            host.setIntercept(null);
          }
        },
        async close() {
          await host.stop();
        },
      };
    },
  },
  {
    name: 'browser',
    skip: false,
    async open() {
      delete globalThis.__ORVANE_SHELL__;
      globalThis.indexedDB = new IDBFactory();
      idbLog.length = 0;
      const store = await freshStore();
      return {
        store,
        countsSaveTries: false,
        async storedOperationText(noteId) {
          const operation = await store.getOutboxOperation(noteId);
          return operation === undefined ? null : JSON.stringify(operation);
        },
        async storedMetaText(key) {
          const value = await store.getMeta(key, undefined);
          return value === undefined ? undefined : JSON.stringify(value);
        },
        presenceQueries() {
          return idbLog
            .filter((entry) => entry.names.length === 1 && entry.names[0] === 'attachments' && entry.mode === 'readonly')
            .map((entry) => entry.keyReads);
        },
        // Read-only transactions over notes and outbox together.
        stateReads() {
          return idbLog
            .filter((entry) => entry.names.join() === 'notes,outbox' && entry.mode === 'readonly')
            .map(() => 'transaction');
        },
        // IndexedDB runs the two transactions one after the other, in the order they were asked for.
        async raceBeforeSave(interloper, save) {
          return Promise.all([interloper(), save()]);
        },
        async close() {},
      };
    },
  },
];

// ---------------------------------------------------------------- behaviours

const CASES = [
  ['the back end follows the shell bridge', async ({ store }, path) => {
    assert.equal(store.isNativeDatabase(), path === 'desktop');
  }],

  ['notes read back with their types; active notes leave out trashed and purged ones', async ({ store }) => {
    const active = newNote({ body: 'active', pinned: true });
    const trashed = newNote({ body: 'trashed', deletedAt: now() });
    const doomed = newNote({ body: 'doomed', deletedAt: now() });
    for (const note of [active, trashed, doomed]) await store.saveQueuedNote(note);
    const tombstone = await purge(store, doomed.id);

    assert.deepEqual(await store.getNote(active.id), active);
    assert.deepEqual(await store.getNote(doomed.id), tombstone);
    assert.equal(await store.getNote('no-such-note'), undefined);
    assert.deepEqual((await store.getActiveNotes()).map((note) => note.id), [active.id]);
    assert.deepEqual((await store.getAllNotes()).sort(byId), [active, trashed, tombstone].sort(byId));
    const note = await store.getNote(trashed.id);
    assert.equal(Object.hasOwn(note, 'purgedAt'), false);
    assert.equal(typeof note.pinned, 'boolean');
  }],

  ['many notes read together: each id gets its note and pending operation, as read one by one', async (ctx, path) => {
    const { store } = ctx;
    const pending = newNote({ body: 'pending' });
    const synced = newNote({ body: 'synced' });
    const trashed = newNote({ body: 'doomed', deletedAt: now() });
    for (const note of [pending, synced, trashed]) await store.saveQueuedNote(note);
    const operation = await store.getOutboxOperation(synced.id);
    const committed = { ...synced, serverRevision: 3, syncedBody: 'synced' };
    assert.equal(await store.commitNoteSync({ note: committed, expectedNote: synced, expectedOperation: operation, nextOperation: null }), true);
    await purge(store, trashed.id);

    const ids = [pending.id, synced.id, trashed.id, 'no-such-note', pending.id];
    const states = await store.getNoteStates(ids);
    assert.deepEqual([...states.keys()], [pending.id, synced.id, trashed.id, 'no-such-note']);
    for (const id of states.keys()) {
      assert.deepEqual(states.get(id), {
        local: (await store.getNote(id)) ?? null,
        pending: (await store.getOutboxOperation(id)) ?? null,
      }, id);
    }
    assert.equal(states.get(synced.id).pending, null);
    assert.equal(states.get('no-such-note').local, null);
    assert.equal(typeof states.get(pending.id).local.pinned, 'boolean');

    const notes = await store.getNotesByIds(ids);
    assert.deepEqual(notes.sort(byId), [await store.getNote(pending.id), committed, await store.getNote(trashed.id)].sort(byId));
    assert.equal(await store.countOutboxOperations(), (await store.getOutboxOperations()).length);
    assert.equal(await store.countOutboxOperations(), 1);

    const before = ctx.stateReads().length;
    assert.deepEqual(await store.getNoteStates([]), new Map());
    assert.deepEqual(await store.getNotesByIds([]), []);
    assert.equal(ctx.stateReads().length, before, 'nothing to read, no read');

    // Many ids: a few statements (desktop) or one transaction (browser).
    const many = [...Array.from({ length: 1199 }, (_, index) => `missing-${index}`), pending.id];
    const manyStates = await store.getNoteStates(many);
    assert.equal(manyStates.size, 1200);
    assert.deepEqual(manyStates.get(pending.id), states.get(pending.id));
    assert.deepEqual(ctx.stateReads().slice(before), path === 'desktop' ? [500, 500, 200] : ['transaction']);
    assert.deepEqual((await store.getNotesByIds(many)).map((note) => note.id), [pending.id]);
  }],

  ['the outbox read a page at a time lists what one read of it lists, in the same order', async ({ store }) => {
    const notes = Array.from({ length: 7 }, (_, index) => newNote({ body: `note ${index}` }));
    for (const note of notes) await store.saveQueuedNote(note);
    // One leaves the outbox, one gets a newer operation in place.
    const gone = await store.getOutboxOperation(notes[2].id);
    assert.equal(await store.commitNoteSync({ note: notes[2], expectedNote: notes[2], expectedOperation: gone, nextOperation: null }), true);
    await store.saveQueuedNote({ ...notes[4], body: 'note 4, again', updatedAt: now() });
    const whole = await store.getOutboxOperations();
    assert.equal(whole.length, 6);

    for (const limit of [1, 3, 6, 10]) {
      const paged = [];
      const sizes = [];
      let position = null;
      do {
        const page = await store.getOutboxOperationsFrom(position, limit);
        paged.push(...page.operations);
        sizes.push(page.operations.length);
        position = page.next;
      } while (position !== null);
      assert.deepEqual(paged, whole, `pages of ${limit}`);
      assert.ok(sizes.slice(0, -1).every((size) => size === limit), `pages of ${limit}: ${sizes}`);
    }
    assert.deepEqual(await store.getOutboxOperationsFrom(null, 10), { operations: whole, next: null });
  }],

  ['a save writes the note with an operation that describes it, keeping the base of an unsent edit', async (ctx) => {
    const { store } = ctx;
    const note = newNote({ serverRevision: 4, syncedBody: 'server text' });
    const first = await store.saveQueuedNote(note);
    assert.deepEqual(Object.keys(first),
      ['opId', 'noteId', 'baseRevision', 'baseBody', 'body', 'createdAt', 'updatedAt', 'deletedAt', 'pinned']);
    assert.match(first.opId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual({ ...first, opId: 'x' }, {
      opId: 'x', noteId: note.id, baseRevision: 4, baseBody: 'server text', body: 'first line',
      createdAt: note.createdAt, updatedAt: note.updatedAt, deletedAt: null, pinned: false,
    });
    assert.equal(await ctx.storedOperationText(note.id), JSON.stringify(first));

    const edited = { ...note, body: 'second', updatedAt: now(), syncedBody: 'newer base?' };
    const second = await store.saveQueuedNote(edited);
    assert.notEqual(second.opId, first.opId);
    assert.equal(second.baseRevision, 4);
    assert.equal(second.baseBody, 'server text');
    assert.deepEqual(await store.getOutboxOperation(note.id), second);
    assert.deepEqual(await store.getNote(note.id), edited);
    assert.deepEqual(await store.getOutboxOperations(), [second]);
  }],

  ['lone surrogates never reach the store: note and operation carry the same replaced text', async ({ store }) => {
    const note = newNote({ body: 'a\uD800b\uDFFF', syncedBody: '\uDC00base' });
    const operation = await store.saveQueuedNote(note);
    assert.equal(operation.body, 'a\uFFFDb\uFFFD');
    assert.equal(operation.baseBody, '\uFFFDbase');
    const stored = await store.getNote(note.id);
    assert.equal(stored.body, 'a\uFFFDb\uFFFD');
    assert.equal(stored.syncedBody, '\uFFFDbase');

    const synced = { ...note, body: 'x\uDBFFy', serverRevision: 1, syncedBody: 'x\uDBFFy' };
    assert.equal(await store.commitNoteSync({
      note: synced, expectedNote: stored, expectedOperation: operation, nextOperation: null,
    }), true);
    const committed = await store.getNote(note.id);
    assert.equal(committed.body, 'x\uFFFDy');
    assert.equal(committed.syncedBody, 'x\uFFFDy');
    assert.equal(await store.getOutboxOperation(note.id), undefined);
  }],

  ['a save of a note that carries purgedAt is refused before anything is written', async ({ store }) => {
    const note = newNote({ body: '', deletedAt: now(), purgedAt: now() });
    await assert.rejects(store.saveQueuedNote(note), { code: 'note_purged', message: TEXT_NOTE_PURGED_QUEUE });
    assert.deepEqual(await contents(store), { notes: [], outbox: [] });
  }],

  ['a save onto a purged note fails at once with note_purged and changes nothing', async (ctx) => {
    const { store } = ctx;
    const note = newNote({ deletedAt: now() });
    await store.saveQueuedNote(note);
    await purge(store, note.id);
    const before = await contents(store);
    const triesBefore = ctx.countsSaveTries ? ctx.saveTries() : 0;

    await assert.rejects(store.saveQueuedNote({ ...note, body: 'revived', deletedAt: null, updatedAt: now() }),
      { code: 'note_purged', message: TEXT_SAVE_PURGED });
    assert.deepEqual(await contents(store), before);
    if (ctx.countsSaveTries) assert.equal(ctx.saveTries() - triesBefore, 1);
  }],

  ['a save racing a commit succeeds on its second try, built on the committed operation', async (ctx) => {
    const { store } = ctx;
    const note = newNote({ body: 'v1' });
    const sent = await store.saveQueuedNote(note);
    // The sync pass read the note and operation and now commits revision 3,
    // leaving a rebased operation in the outbox.
    const local = await store.getNote(note.id);
    const pending = await store.getOutboxOperation(note.id);
    const rebased = { ...local, serverRevision: 3, syncedBody: 'v1' };
    const next = makeOutboxOperation(rebased, null);
    const draft = { ...note, body: 'v2', updatedAt: now() };
    const triesBefore = ctx.countsSaveTries ? ctx.saveTries() : 0;

    const [committed, saved] = await ctx.raceBeforeSave(
      () => store.commitNoteSync({ note: rebased, expectedNote: local, expectedOperation: pending, nextOperation: next }),
      () => store.saveQueuedNote(draft),
    );
    assert.equal(committed, true);
    assert.notEqual(saved.opId, sent.opId);
    assert.notEqual(saved.opId, next.opId);
    assert.equal(saved.baseRevision, 3);
    assert.equal(saved.baseBody, 'v1');
    assert.equal(saved.body, 'v2');
    assert.equal(await ctx.storedOperationText(note.id), JSON.stringify(saved));
    assert.equal((await store.getNote(note.id)).body, 'v2');
    if (ctx.countsSaveTries) assert.equal(ctx.saveTries() - triesBefore, 2);
  }],

  ['a note read for its save: the save builds on the operation read with it, and one that changed since is not written over', async (ctx) => {
    const { store, host } = ctx;
    const operationReads = () => (host ? host.calls.filter((call) => call.cmd === 'plugin:sql|select'
      && call.args.query.startsWith('SELECT operation_json')).length : 0);
    assert.deepEqual(await store.getNoteForSave('no-such-note'), { note: undefined, basis: host ? { operationText: null } : null });

    const note = newNote({ body: 'v1' });
    const first = await store.saveQueuedNote(note);
    const read = await store.getNoteForSave(note.id);
    assert.deepEqual(read.note, await store.getNote(note.id));
    const readsBefore = operationReads();
    const triesBefore = ctx.countsSaveTries ? ctx.saveTries() : 0;
    const second = await store.saveQueuedNote({ ...note, body: 'v2', updatedAt: now() }, read.basis);
    // The desktop store took the operation it read with the note.
    assert.equal(operationReads() - readsBefore, 0);
    assert.equal(second.body, 'v2');
    assert.equal(await ctx.storedOperationText(note.id), JSON.stringify(second));
    if (ctx.countsSaveTries) assert.equal(ctx.saveTries() - triesBefore, 1);

    // Another save lands between the read and this save: the stale
    // operation is refused and the save builds on the one now stored.
    const stale = await store.getNoteForSave(note.id);
    const between = await store.saveQueuedNote({ ...note, body: 'v3', updatedAt: now() });
    const triesThen = ctx.countsSaveTries ? ctx.saveTries() : 0;
    const last = await store.saveQueuedNote({ ...note, body: 'v4', updatedAt: now() }, stale.basis);
    assert.notEqual(last.opId, between.opId);
    assert.equal(await ctx.storedOperationText(note.id), JSON.stringify(last));
    assert.equal((await store.getNote(note.id)).body, 'v4');
    assert.equal((await store.getOutboxOperations()).length, 1);
    if (ctx.countsSaveTries) assert.equal(ctx.saveTries() - triesThen, 2);
    assert.notEqual(first.opId, last.opId);
  }],

  ['commits that break a rule are refused before anything is read or written', async ({ store }) => {
    const note = newNote();
    const pending = await store.saveQueuedNote(note);
    const stored = await store.getNote(note.id);
    const purgedNote = { ...stored, body: '', syncedBody: '', deletedAt: now(), purgedAt: now() };
    const refusals = [
      [{ note: stored, expectedNote: stored, nextOperation: null },
        { name: 'TypeError', message: 'A sync commit requires explicit note and outbox snapshots' }],
      [{ note: stored, expectedOperation: pending, nextOperation: null },
        { name: 'TypeError', message: 'A sync commit requires explicit note and outbox snapshots' }],
      [{ note: { ...stored, id: '' }, expectedNote: null, expectedOperation: null, nextOperation: null },
        { name: 'TypeError', message: 'A sync commit requires explicit note and outbox snapshots' }],
      [undefined, { name: 'TypeError', message: 'A sync commit requires explicit note and outbox snapshots' }],
      [{ note: stored, expectedNote: { ...stored, id: 'other' }, expectedOperation: pending, nextOperation: null },
        { name: 'TypeError', message: 'Sync commit identities differ' }],
      [{ note: stored, expectedNote: stored, expectedOperation: { ...pending, noteId: 'other' }, nextOperation: null },
        { name: 'TypeError', message: 'Sync commit identities differ' }],
      [{ note: stored, expectedNote: stored, expectedOperation: pending, nextOperation: { ...pending, noteId: 'other' } },
        { name: 'TypeError', message: 'Sync commit identities differ' }],
      [{ note: stored, expectedNote: stored, expectedOperation: pending, nextOperation: { ...pending, body: 'other' } },
        { name: 'TypeError', code: 'invalid_local_note_operation', message: 'A pending operation must describe the committed note' }],
      [{ note: stored, expectedNote: stored, expectedOperation: pending, nextOperation: { ...pending, opId: '' } },
        { name: 'TypeError', code: 'invalid_local_note_operation', message: 'A pending operation must describe the committed note' }],
      [{ note: stored, expectedNote: stored, expectedOperation: pending, nextOperation: { ...pending, deletedAt: 5 } },
        { name: 'TypeError', code: 'invalid_local_note_operation', message: 'A pending operation must describe the committed note' }],
      [{ note: purgedNote, expectedNote: stored, expectedOperation: pending, nextOperation: pending },
        { code: 'invalid_local_note_operation', message: TEXT_PURGE_STATE }],
      [{ note: { ...purgedNote, body: 'left' }, expectedNote: stored, expectedOperation: pending, nextOperation: null },
        { code: 'invalid_local_note_operation', message: TEXT_PURGE_STATE }],
      [{ note: stored, expectedNote: purgedNote, expectedOperation: pending, nextOperation: null },
        { code: 'invalid_local_note_operation', message: TEXT_PURGE_STATE }],
    ];
    const before = await contents(store);
    for (const [request, expected] of refusals) {
      await assert.rejects(store.commitNoteSync(request), expected, JSON.stringify(request));
    }
    assert.deepEqual(await contents(store), before);
  }],

  ['a commit writes only while the stored note and operation are the expected ones', async ({ store }) => {
    const note = newNote();
    const pending = await store.saveQueuedNote(note);
    const stored = await store.getNote(note.id);
    const synced = { ...stored, serverRevision: 1, syncedBody: stored.body };
    const stale = [
      ['another body', { ...stored, body: 'other' }, pending],
      ['another revision', { ...stored, serverRevision: 9 }, pending],
      ['an empty merge base where none is stored', { ...stored, syncedBody: '' }, pending],
      ['no operation while one is pending', stored, null],
      ['another operation', stored, { ...pending, opId: crypto.randomUUID() }],
      ['the same operation with its members in another order', stored,
        Object.fromEntries(Object.entries(pending).reverse())],
      ['no note while one is stored', null, pending],
    ];
    const before = await contents(store);
    for (const [label, expectedNote, expectedOperation] of stale) {
      assert.equal(await store.commitNoteSync({ note: synced, expectedNote, expectedOperation, nextOperation: null }), false, label);
    }
    assert.deepEqual(await contents(store), before);

    assert.equal(await store.commitNoteSync({ note: synced, expectedNote: stored, expectedOperation: pending, nextOperation: null }), true);
    assert.deepEqual(await store.getNote(note.id), synced);
    assert.equal(await store.getOutboxOperation(note.id), undefined);
    // With no pending operation left, only a commit expecting none goes through.
    const later = { ...synced, pinned: true, updatedAt: now() };
    const requeued = makeOutboxOperation(later, null);
    assert.equal(await store.commitNoteSync({ note: later, expectedNote: synced, expectedOperation: pending, nextOperation: requeued }), false);
    assert.equal(await store.commitNoteSync({ note: later, expectedNote: synced, expectedOperation: null, nextOperation: requeued }), true);
    assert.deepEqual(await store.getOutboxOperation(note.id), requeued);
    assert.deepEqual(await store.getNote(note.id), later);
  }],

  ['a commit expecting no note inserts one only while none exists', async ({ store }) => {
    const remote = newNote({ body: 'from the server', serverRevision: 2, syncedBody: 'from the server' });
    const request = { note: remote, expectedNote: null, expectedOperation: null, nextOperation: null };
    assert.equal(await store.commitNoteSync(request), true);
    assert.deepEqual(await store.getNote(remote.id), remote);
    assert.equal(await store.commitNoteSync({ ...request, note: { ...remote, body: 'again', syncedBody: 'again' } }), false);
    assert.equal((await store.getNote(remote.id)).body, 'from the server');
  }],

  ['a purge stays: later commits keep the tombstone or are refused', async ({ store }, path) => {
    const note = newNote({ deletedAt: now() });
    const pending = await store.saveQueuedNote(note);
    const live = await store.getNote(note.id);
    const tombstone = await purge(store, note.id);
    const before = await contents(store);

    // A sync result computed before the purge, without purgedAt.
    const unpurge = store.commitNoteSync({
      note: { ...live, serverRevision: 5 }, expectedNote: live, expectedOperation: pending, nextOperation: null,
    });
    if (path === 'browser') await assert.rejects(unpurge, { code: 'note_purged', message: TEXT_COMMIT_PURGED });
    else assert.equal(await unpurge, false);

    // The same tombstone again, expecting it, is accepted.
    assert.equal(await store.commitNoteSync({ note: tombstone, expectedNote: tombstone, expectedOperation: null, nextOperation: null }), true);
    assert.deepEqual(await contents(store), before);
  }],

  ['meta values round-trip as JSON text', async (ctx) => {
    const { store } = ctx;
    const values = [
      ['text', 'https://sync.example.com'],
      ['empty text', ''],
      ['zero', 0],
      ['negative fraction', -1.5],
      ['largest safe integer', Number.MAX_SAFE_INTEGER],
      ['true', true],
      ['false', false],
      ['null', null],
      ['object', { version: 1, files: { 'a.md': { hash: 'ab', size: 3 } }, list: [1, 'two', null] }],
      ['array', [['x', 1], []]],
      ['quotes and escapes', 'say "hi"\\ \n\t\u0001'],
      ['non-ASCII text', '中文 😀 é'],
    ];
    for (const [label, value] of values) {
      await store.setMeta(`key:${label}`, value);
    }
    for (const [label, value] of values) {
      assert.deepEqual(await store.getMeta(`key:${label}`, 'fallback'), value, label);
      assert.equal(await ctx.storedMetaText(`key:${label}`), JSON.stringify(value), label);
    }
    await store.setMeta('key:text', 'replaced');
    assert.equal(await store.getMeta('key:text'), 'replaced');
    await store.setMeta('key:undefined', undefined);
    assert.equal(await store.getMeta('key:undefined', 'fallback'), null);
  }],

  ['meta values updated together: read, then written all at once or not at all', async (ctx) => {
    const { store } = ctx;
    await store.setMeta('syncCursor', 7);
    const seen = [];
    const written = await store.updateMetaValues(['syncCursor', 'syncRecovery'], (values) => {
      seen.push(Object.fromEntries(values));
      return [['syncRecovery', { seen: [], fromStart: true }], ['syncCursor', 0], ['syncCursor', 1], ['deviceId', undefined]];
    });
    assert.deepEqual(seen, [{ syncCursor: 7 }], 'only the stored keys, with their values');
    assert.deepEqual(written, [['syncRecovery', { seen: [], fromStart: true }], ['syncCursor', 1], ['deviceId', null]],
      'a key named twice is written once, with its last value');
    assert.equal(await ctx.storedMetaText('syncCursor'), '1');
    assert.equal(await ctx.storedMetaText('syncRecovery'), '{"seen":[],"fromStart":true}');
    assert.equal(await ctx.storedMetaText('deviceId'), 'null');

    // A change that fails, or names a merge base, writes nothing.
    await assert.rejects(store.updateMetaValues(['syncCursor'], () => [['syncCursor', 9], ['markdownFileBase:root:n', 'x']]), TypeError);
    await assert.rejects(store.updateMetaValues(['syncCursor'], () => { throw new Error('no'); }), /no/);
    await assert.rejects(store.updateMetaValues(['markdownFileBase:root:n'], () => []), TypeError);
    assert.equal(await ctx.storedMetaText('syncCursor'), '1');
    assert.deepEqual(await store.updateMetaValues([], () => []), []);
  }],

  ['getMeta gives the default only for a key without an entry', async ({ store }) => {
    assert.equal(await store.getMeta('deviceId'), null);
    assert.equal(await store.getMeta('syncCursor', 0), 0);
    assert.equal(await store.getMeta('automaticUpdates', true), true);
    await store.setMeta('automaticUpdates', null);
    assert.equal(await store.getMeta('automaticUpdates', true), null);
  }],

  ['Markdown base keys are not written for a purged note, and are removed with null even then', async ({ store }) => {
    const live = newNote();
    const doomed = newNote({ deletedAt: now() });
    await store.saveQueuedNote(live);
    await store.saveQueuedNote(doomed);
    await store.setMeta(`markdownFileBase:root:${doomed.id}`, { body: 'before' });
    await purge(store, doomed.id);

    await store.setMeta(`markdownFileBase:root:${doomed.id}`, { body: 'after' });
    assert.deepEqual(await store.getMeta(`markdownFileBase:root:${doomed.id}`), { body: 'before' });
    await store.setMeta(`markdownFileBase:other:${doomed.id}`, { body: 'new' });
    assert.equal(await store.getMeta(`markdownFileBase:other:${doomed.id}`, 'none'), 'none');
    await store.setMeta(`markdownFileBase:root:${doomed.id}`, null);
    assert.equal(await store.getMeta(`markdownFileBase:root:${doomed.id}`, 'none'), 'none');

    await store.setMeta(`markdownFileBase:root:${live.id}`, { body: 'kept' });
    assert.deepEqual(await store.getMeta(`markdownFileBase:root:${live.id}`), { body: 'kept' });
    await store.setMeta('markdownFileBase:root:never-saved', 1);
    assert.equal(await store.getMeta('markdownFileBase:root:never-saved'), 1);

    // Without a note id part these are plain keys: null is stored, not a deletion.
    for (const key of ['markdownFileBase:root:', 'markdownFileBase:root', 'markdownFileBase:']) {
      await store.setMeta(key, 'value');
      await store.setMeta(key, null);
      assert.equal(await store.getMeta(key, 'none'), null, key);
    }
  }],

  ['scrubbing a purged note removes its Markdown bases under every root and nothing else', async ({ store }) => {
    const keys = {
      'markdownFileBase:r1:a': false,
      'markdownFileBase:r2:a': false,
      'markdownFileBase::a': false,
      'markdownFileBase:r1:ab': true,
      'markdownFileBase:a:x': true,
      'markdownFileBase:r1:x:a': true,
      'markdownCopySource:r1:a': true,
      'MarkdownFileBase:r1:a': true,
      deviceId: true,
    };
    for (const key of Object.keys(keys)) await store.setMeta(key, key);
    await store.scrubPurgedNoteCaches('a');
    for (const [key, kept] of Object.entries(keys)) {
      assert.equal(await store.getMeta(key, 'gone'), kept ? key : 'gone', key);
    }
  }],

  ['attachment records are stored whole and replaced by id', async ({ store }) => {
    const id = crypto.randomUUID();
    const record = { id, name: 'photo.jpg', mime: 'image/jpeg', byteLength: 12, state: 'local', data: 'AAEC' };
    assert.equal(await store.getAttachment(id), null);
    await store.putAttachment(record);
    assert.deepEqual(await store.getAttachment(id), record);
    const uploaded = { ...record, state: 'uploaded' };
    await store.putAttachment(uploaded);
    assert.deepEqual(await store.getAttachment(id), uploaded);
    await assert.rejects(store.putAttachment({ name: 'no id' }), TypeError);
  }],

  ['presence queries are batched as specified', async (ctx) => {
    const { store } = ctx;
    const ids = Array.from({ length: 250 }, (_, index) => `att-${String(index).padStart(3, '0')}`);
    const present = ids.filter((_, index) => index % 7 === 0 || index === 249);
    for (const id of present) await store.putAttachment({ id });

    assert.deepEqual([...await store.getAttachmentPresence(ids)].sort(), present);
    assert.deepEqual(ctx.presenceQueries(), [100, 100, 50]);

    const withDuplicates = [...ids.slice(0, 120), ...ids.slice(0, 120), 'att-missing'];
    const found = await store.getAttachmentPresence(withDuplicates);
    assert.deepEqual([...found].sort(), present.filter((id) => ids.indexOf(id) < 120));
    assert.deepEqual(ctx.presenceQueries(), [100, 100, 50, 100, 21]);

    assert.deepEqual(await store.getAttachmentPresence([]), new Set());
    await assert.rejects(store.getAttachmentPresence(['att-000', 7]), { name: 'TypeError', message: 'Attachment IDs must be strings' });
    assert.deepEqual(ctx.presenceQueries(), [100, 100, 50, 100, 21]);
  }],
];

for (const path of PATHS) {
  describe(`ClientStore, ${path.name} path`, { skip: path.skip }, () => {
    for (const [name, run] of CASES) {
      test(name, async () => {
        const ctx = await path.open();
        try {
          await run(ctx, path.name);
        } finally {
          await ctx.close();
        }
      });
    }
  });
}

// ---------------------------------------------------------------- desktop only

describe('ClientStore, desktop path only', { skip: PATHS[0].skip }, () => {
  test('a save that keeps losing to commits gives up after four tries and leaves the draft unwritten', async () => {
    const ctx = await PATHS[0].open();
    try {
      const { store, host } = ctx;
      const note = newNote({ body: 'saved' });
      await store.saveQueuedNote(note);
      // Before every write of the save, the sync pass re-queues the note under a new operation.
      host.setIntercept(async (cmd) => {
        if (cmd !== 'native_save_queued_note') return;
        const local = await store.getNote(note.id);
        const pending = await store.getOutboxOperation(note.id);
        assert.equal(await store.commitNoteSync({
          note: local, expectedNote: local, expectedOperation: pending, nextOperation: makeOutboxOperation(local, pending),
        }), true);
      });
      const before = ctx.saveTries();
      await assert.rejects(store.saveQueuedNote({ ...note, body: 'draft', updatedAt: now() }),
        { code: 'local_save_conflict', message: TEXT_SAVE_CONFLICT });
      host.setIntercept(null);
      assert.equal(ctx.saveTries() - before, 4);
      assert.equal((await store.getNote(note.id)).body, 'saved');
      assert.equal((await store.getOutboxOperation(note.id)).body, 'saved');
    } finally {
      await ctx.close();
    }
  });

  test('a long note saved again names the texts the database holds by their digests and stores what a full save stores', async () => {
    const ctx = await PATHS[0].open();
    try {
      const { store, host } = ctx;
      // Every character a JSON text escapes or might: controls, quotes, a
      // backslash, DEL, the line separators, an emoji, CJK.
      const tricky = `${Array.from({ length: 32 }, (_, code) => String.fromCharCode(code)).join('')}"\\/\u007f\u2028\u2029😀笔记`;
      const base = `${'synced line\n'.repeat(6000)}${tricky}`;
      const synced = newNote({ body: base, serverRevision: 3, syncedBody: base });
      assert.equal(await store.commitNoteSync({ note: synced, expectedNote: null, expectedOperation: null, nextOperation: null }), true);
      const saves = () => host.calls.filter((call) => call.cmd === 'native_save_queued_note').map((call) => call.args.request);

      // Saves as the save queue makes them: the read for the save, then the save.
      const edit = async (body) => {
        const { note, basis } = await store.getNoteForSave(synced.id);
        const operation = await store.saveQueuedNote({ ...note, body, updatedAt: now() }, basis);
        const stored = await ctx.storedOperationText(synced.id);
        assert.equal(stored, JSON.stringify(operation), 'the stored operation is the one answered, as the page writes it');
        assert.deepEqual(await store.getNote(synced.id), { ...note, body, updatedAt: operation.updatedAt });
        return { operation, request: saves().at(-1) };
      };
      const first = await edit(`${base}${tricky} first`);
      assert.equal(typeof first.request.operationJson, 'string', 'a note not written yet by this page is saved whole');
      const second = await edit(`${base}${tricky} second`);
      assert.equal(second.request.operationJson, undefined);
      assert.equal(second.request.note.syncedBody, undefined);
      assert.ok(JSON.stringify(second.request).length < base.length * 1.2, 'the long texts cross once');
      assert.equal(second.operation.baseBody, base);
      assert.equal(second.operation.baseRevision, 3);
      const third = await edit(`${tricky} shorter now`);
      assert.equal(third.request.operationJson, undefined);

      // A sync commit moves the note on: the next save is whole again.
      const local = await store.getNote(synced.id);
      const pending = await store.getOutboxOperation(synced.id);
      const rebased = { ...local, serverRevision: 4, syncedBody: `${base}!` };
      assert.equal(await store.commitNoteSync({
        note: rebased, expectedNote: local, expectedOperation: pending, nextOperation: makeOutboxOperation(rebased, null),
      }), true);
      const fourth = await edit(`${base} fourth`);
      assert.equal(typeof fourth.request.operationJson, 'string');
      assert.equal(fourth.operation.baseRevision, 4);
      assert.equal(fourth.operation.baseBody, `${base}!`);

      // The merge base changed behind the page's back (the stamp cannot
      // see it): the compact save is refused, writes nothing, and the save
      // goes through whole.
      assert.equal(typeof (await edit(`${base} fifth`)).request.operation, 'object');
      await host.direct('plugin:sql|execute', {
        db: 'sqlite:orvane-client.db', query: "UPDATE notes SET synced_body = synced_body || '?' WHERE id = $1", values: [synced.id],
      });
      const before = saves().length;
      const sixth = await edit(`${base} sixth`);
      const tries = saves().slice(before);
      assert.deepEqual(tries.map((request) => typeof request.operationJson), ['undefined', 'string']);
      assert.equal(sixth.operation.baseBody, `${base}!`);
    } finally {
      await ctx.close();
    }
  });

  test('the store loads the database before its first statement or native command', async () => {
    const host = await installCmdShell({ load: false });
    try {
      const store = await freshStore();
      const note = newNote();
      assert.equal(await store.commitNoteSync({ note, expectedNote: null, expectedOperation: null, nextOperation: null }), true);
      assert.deepEqual(host.calls.map((call) => call.cmd), ['plugin:sql|load', 'native_commit_note_sync']);
      assert.deepEqual(host.calls[0].args, { db: 'sqlite:orvane-client.db' });
      assert.deepEqual(await store.getNote(note.id), note);
      assert.equal(host.calls.filter((call) => call.cmd === 'plugin:sql|load').length, 1);
    } finally {
      await host.stop();
    }
  });

  test('the first statements go out behind the load before it answers, and read what it loaded', async () => {
    const host = await installCmdShell({ load: false });
    try {
      const store = await freshStore();
      const reads = Promise.all([store.getMeta('deviceId', 'none'), store.getAllNotes()]);
      // No answer can come back within microtasks: whatever is sent by then
      // went out without waiting for one.
      for (let i = 0; i < 20; i += 1) await null;
      assert.deepEqual(host.calls.map((call) => call.cmd), ['plugin:sql|load', 'plugin:sql|select', 'plugin:sql|select']);
      assert.deepEqual(await reads, ['none', []]);
      const note = newNote();
      await store.saveQueuedNote(note);
      assert.equal(host.calls.filter((call) => call.cmd === 'plugin:sql|load').length, 1);
      assert.deepEqual(await store.getNote(note.id), note);
    } finally {
      await host.stop();
    }
  });

  test('a failed load is remembered: later operations fail with the same error', async () => {
    const host = await installCmdShell({ load: false });
    try {
      // The configuration folder is a file, so the database cannot be created.
      rmSync(host.dirs.config, { recursive: true });
      writeFileSync(host.dirs.config, 'not a folder');
      const store = await freshStore();
      let first;
      await assert.rejects(store.getMeta('deviceId'), (error) => { first = error; return typeof error === 'string'; });
      rmSync(host.dirs.config);
      mkdirSync(host.dirs.config);
      await assert.rejects(store.saveQueuedNote(newNote()), (error) => error === first);
      await assert.rejects(store.getAllNotes(), (error) => error === first);
      // Only the first statement went out, right behind the load.
      assert.deepEqual(host.calls.map((call) => call.cmd), ['plugin:sql|load', 'plugin:sql|select']);
    } finally {
      await host.stop();
    }
  });

  test('the stamps are read once while no note is written, and again after every write or half a minute', async (t) => {
    const ctx = await PATHS[0].open();
    try {
      const { store, host } = ctx;
      const stampReads = () => host.calls.filter((call) => call.cmd === 'plugin:sql|select'
        && /AS stamp/.test(call.args.query)).length;
      const stampOf = async (id) => (await store.getNoteStamps()).find((row) => row.id === id)?.stamp;
      const note = newNote();
      await store.saveQueuedNote(note);
      const first = await stampOf(note.id);
      assert.equal(await stampOf(note.id), first);
      assert.equal(stampReads(), 1);

      const edited = { ...note, body: 'edited', updatedAt: now() };
      await store.saveQueuedNote(edited);
      assert.notEqual(await stampOf(note.id), first);
      assert.equal(stampReads(), 2);

      // A write that runs while the stamps are read leaves nothing held.
      let release;
      host.setIntercept(async (cmd) => {
        if (cmd === 'native_save_queued_note') await new Promise((resolve) => { release = resolve; });
      });
      const saving = store.saveQueuedNote({ ...edited, body: 'during', updatedAt: now() });
      while (!release) await new Promise((resolve) => { setImmediate(resolve); });
      await store.getNoteStamps();
      release();
      await saving;
      host.setIntercept(null);
      const afterSave = await stampOf(note.id);
      assert.equal(stampReads(), 4);
      assert.equal(afterSave.split('|')[0], String((await store.getNote(note.id)).updatedAt));

      // A writer outside the page is seen once the reading is half a minute old.
      await host.direct('plugin:sql|execute', {
        db: 'sqlite:orvane-client.db', query: 'UPDATE notes SET server_revision = 7 WHERE id = $1', values: [note.id],
      });
      assert.equal(await stampOf(note.id), afterSave);
      t.mock.timers.enable({ apis: ['Date'], now: Date.now() + 30_001 });
      assert.match(await stampOf(note.id), /\|7$/);
      // Read again half a minute later and found as it was: the same reading.
      const reading = await store.getNoteStamps();
      const reads = stampReads();
      t.mock.timers.tick(30_001);
      assert.equal(await store.getNoteStamps(), reading);
      assert.equal(stampReads(), reads + 1);
    } finally {
      await ctx.close();
    }
  });

  test('native failures come back as the bare error text', async () => {
    const ctx = await PATHS[0].open();
    try {
      const { store, host } = ctx;
      await host.direct('plugin:sql|execute', {
        db: 'sqlite:orvane-client.db', query: 'DROP TABLE outbox', values: [],
      });
      const note = newNote();
      await assert.rejects(store.commitNoteSync({ note, expectedNote: null, expectedOperation: null, nextOperation: null }),
        (error) => error === 'local_note_storage_failed');
      await assert.rejects(store.getOutboxOperations(), (error) => typeof error === 'string' && /no such table: outbox/.test(error));
    } finally {
      await ctx.close();
    }
  });
});

// ---------------------------------------------------------------- browser only

function openRaw(version) {
  return new Promise((resolve, reject) => {
    const request = globalThis.indexedDB.open('orvane-client', version);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

describe('ClientStore, browser path only', () => {
  test('the store lets go of its connection when another page asks, and reopens with the four stores', async () => {
    const ctx = await PATHS[1].open();
    await ctx.store.setMeta('deviceId', 'device-1');
    await new Promise((resolve, reject) => {
      const request = globalThis.indexedDB.deleteDatabase('orvane-client');
      request.onsuccess = resolve;
      request.onblocked = () => reject(new Error('the store kept its connection open'));
    });
    assert.deepEqual(await globalThis.indexedDB.databases(), []);

    assert.equal(await ctx.store.getMeta('deviceId'), null);
    const reopened = await openRaw(2);
    try {
      assert.deepEqual([...reopened.objectStoreNames].sort(), ['attachments', 'meta', 'notes', 'outbox']);
      const tx = reopened.transaction(['notes', 'outbox', 'meta', 'attachments']);
      const shapes = ['notes', 'outbox', 'meta', 'attachments'].map((name) => {
        const store = tx.objectStore(name);
        return [name, store.keyPath, store.indexNames.length];
      });
      assert.deepEqual(shapes, [['notes', 'id', 0], ['outbox', 'noteId', 0], ['meta', 'key', 0], ['attachments', 'id', 0]]);
    } finally {
      reopened.close();
    }
  });

  test('an upgrade from version 1 adds the missing stores and keeps what is there', async () => {
    delete globalThis.__ORVANE_SHELL__;
    globalThis.indexedDB = new IDBFactory();
    const old = await new Promise((resolve, reject) => {
      const request = globalThis.indexedDB.open('orvane-client', 1);
      request.onupgradeneeded = () => {
        const db = request.result;
        db.createObjectStore('notes', { keyPath: 'id' });
        db.createObjectStore('meta', { keyPath: 'key' }).put({ key: 'deviceId', value: 'kept' });
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    old.close();
    const store = await freshStore();
    assert.equal(await store.getMeta('deviceId'), 'kept');
    await store.putAttachment({ id: 'a1' });
    assert.deepEqual(await store.getAttachmentPresence(['a1', 'a2']), new Set(['a1']));
    assert.deepEqual(await store.getOutboxOperations(), []);
  });

  test('an open blocked by another page announces itself and completes once that page lets go', async () => {
    delete globalThis.__ORVANE_SHELL__;
    globalThis.indexedDB = new IDBFactory();
    const old = await openRaw(1);
    const target = new EventTarget();
    const blocked = [];
    let announced;
    const seen = new Promise((resolve) => { announced = resolve; });
    target.addEventListener('orvane:database-blocked', (event) => { blocked.push(event); announced(); });
    globalThis.dispatchEvent = (event) => target.dispatchEvent(event);
    try {
      const store = await freshStore();
      const reading = store.getMeta('deviceId', 'none');
      await seen;
      assert.equal(blocked.length, 1);
      assert.equal(blocked[0].detail, null);
      old.close();
      assert.equal(await reading, 'none');
      await store.setMeta('deviceId', 'd');
      assert.equal(await store.getMeta('deviceId'), 'd');
      assert.equal(blocked.length, 1);
    } finally {
      delete globalThis.dispatchEvent;
    }
  });

  test('a failed open is remembered', async () => {
    delete globalThis.__ORVANE_SHELL__;
    globalThis.indexedDB = new IDBFactory();
    (await openRaw(3)).close();
    const store = await freshStore();
    let first;
    await assert.rejects(store.getMeta('deviceId'), (error) => { first = error; return error.name === 'VersionError'; });
    await new Promise((resolve) => { globalThis.indexedDB.deleteDatabase('orvane-client').onsuccess = resolve; });
    await assert.rejects(store.getAllNotes(), (error) => error === first);
  });
});

// ---------------------------------------------------------------- pairing import, after validation

const PAIRED = {
  serverUrl: 'https://sync.example.com',
  serverToken: `tok_${'A1b2'.repeat(10)}`,
  vaultKey: `ovk1.${Buffer.alloc(32, 7).toString('base64url')}`,
};
const SESSION = Buffer.alloc(32, 9).toString('base64url');
const OTHER_SESSION = Buffer.alloc(32, 5).toString('base64url');

// The back ends' storing rule, called with a configuration already checked by the pairing validators.
const PAIRING_BACKENDS = [
  {
    name: 'desktop',
    skip: PATHS[0].skip,
    async open() {
      const host = await installCmdShell();
      const probe = await host.direct('native_pairing_import_config', {}).catch((error) => error);
      return {
        missing: probe === 'Command native_pairing_import_config not found',
        backend: createDesktopStore(),
        close: () => host.stop(),
      };
    },
  },
  {
    name: 'browser',
    skip: false,
    async open() {
      delete globalThis.__ORVANE_SHELL__;
      globalThis.indexedDB = new IDBFactory();
      return { missing: false, backend: createBrowserStore(), close: async () => {} };
    },
  },
];

const PAIRING_CASES = [
  ['an empty store takes the configuration; the same import again answers true', async (backend) => {
    assert.equal(await backend.importPairingConfig(PAIRED, SESSION), true);
    assert.equal(await backend.importPairingConfig(PAIRED, SESSION), true);
    for (const [key, value] of [...Object.entries(PAIRED), ['pairingImportId', SESSION]]) {
      assert.equal(await backend.getMeta(key, null), value, key);
    }
  }],
  ['empty or null stored values count as no configuration', async (backend) => {
    await backend.putMeta('serverUrl', '');
    await backend.putMeta('serverToken', null);
    assert.equal(await backend.importPairingConfig(PAIRED, SESSION), true);
    assert.equal(await backend.getMeta('serverUrl', null), PAIRED.serverUrl);
  }],
  ['a stored configuration is never replaced', async (backend) => {
    await backend.putMeta('serverUrl', 'https://other.example.com');
    assert.equal(await backend.importPairingConfig(PAIRED, SESSION), false);
    assert.equal(await backend.getMeta('serverUrl', null), 'https://other.example.com');
    assert.equal(await backend.getMeta('vaultKey', 'none'), 'none');
    assert.equal(await backend.getMeta('pairingImportId', 'none'), 'none');
  }],
  ['the same configuration from another session is refused once one is stored', async (backend) => {
    assert.equal(await backend.importPairingConfig(PAIRED, SESSION), true);
    assert.equal(await backend.importPairingConfig(PAIRED, OTHER_SESSION), false);
    assert.equal(await backend.getMeta('pairingImportId', null), SESSION);
  }],
];

for (const path of PAIRING_BACKENDS) {
  describe(`pairing import rule, ${path.name} path`, { skip: path.skip }, () => {
    for (const [name, run] of PAIRING_CASES) {
      test(name, async (t) => {
        const ctx = await path.open();
        try {
          if (ctx.missing) {
            t.skip('native_pairing_import_config is not built yet');
            return;
          }
          await run(ctx.backend);
        } finally {
          await ctx.close();
        }
      });
    }
  });
}
