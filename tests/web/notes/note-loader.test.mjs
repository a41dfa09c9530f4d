// Start-up's reading of the notes: the store's two reads (the first listed
// notes with the count, then the rest in chunks) on both paths, the loader
// that adds the rest to memory, and the page with more notes than its first
// screen while the rest comes in.

import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { installCmdShell, cmdShellAvailable } from '../lib/cmd-shell.mjs';
import { FakeClock, settle } from './fake-clock.mjs';
import { createNoteLoader, RETRY_DELAY_MS } from '../../../web/notes/store/note-loader.js';
import { filterListedNotes } from '../../../web/notes/views/note-text.js';
import { buildShell, loadPage, openStore } from '../shell/shell-page.mjs';

const STORE_URL = new URL('../../../web/notes/store/client-store.js', import.meta.url).href;
let instance = 0;

async function freshStore() {
  instance += 1;
  return import(`${STORE_URL}?loader-test=${instance}`);
}

let clock = 1_700_000_000_000;
function now() {
  clock += 1000;
  return clock;
}

function newNote(overrides = {}) {
  const time = now();
  return {
    id: crypto.randomUUID(),
    body: `note ${time}`,
    createdAt: time,
    updatedAt: time,
    deletedAt: null,
    pinned: false,
    serverRevision: 0,
    syncedBody: null,
    ...overrides,
  };
}

// Saved, then committed as synced when `synced` (the merge base is the body),
// optionally edited again after that (the merge base then differs).
async function storeNote(store, overrides = {}, { synced = false, editedAfter = false } = {}) {
  const note = newNote(overrides);
  const operation = await store.saveQueuedNote(note);
  if (!synced) return note;
  const stored = await store.getNote(note.id);
  const committed = { ...stored, serverRevision: 3, syncedBody: stored.body };
  assert.equal(await store.commitNoteSync({
    note: committed, expectedNote: stored, expectedOperation: operation, nextOperation: null,
  }), true);
  if (!editedAfter) return committed;
  const edited = { ...committed, body: `${committed.body} edited`, updatedAt: now() };
  await store.saveQueuedNote(edited);
  return edited;
}

async function trash(store, note) {
  const trashed = { ...note, deletedAt: now(), pinned: false, updatedAt: now() };
  await store.saveQueuedNote(trashed);
  return trashed;
}

// Every chunk from `rest` on; the ids of each chunk's notes in order.
async function readRest(store, rest, limit) {
  const notes = [];
  let next = rest;
  let reads = 0;
  while (next !== null) {
    const chunk = await store.getActiveNotesAfter(next, limit);
    assert.ok(chunk.notes.length <= limit);
    notes.push(...chunk.notes);
    next = chunk.rest;
    reads += 1;
    assert.ok(reads < 100, 'the rest ends');
  }
  return notes;
}

const PATHS = [
  {
    name: 'desktop',
    skip: cmdShellAvailable() ? false : 'build/orvane-cmd is not built',
    async open() {
      const host = await installCmdShell();
      return { store: await freshStore(), host, close: () => host.stop() };
    },
  },
  {
    name: 'browser',
    skip: false,
    async open() {
      delete globalThis.__ORVANE_SHELL__;
      globalThis.indexedDB = new IDBFactory();
      return { store: await freshStore(), close: async () => {} };
    },
  },
];

const CASES = [
  ['the first read: the first notes as the list orders them, the active count, and the rest each once', async ({ store }) => {
    const active = [
      await storeNote(store, { pinned: true, body: 'pinned, oldest' }),
      await storeNote(store, { body: 'synced' }, { synced: true }),
      await storeNote(store, { body: 'synced then edited' }, { synced: true, editedAfter: true }),
      await storeNote(store, { pinned: true, body: 'pinned, synced' }, { synced: true }),
    ];
    for (let i = 0; i < 6; i += 1) active.push(await storeNote(store, {}, { synced: i % 2 === 0 }));
    await trash(store, await storeNote(store, { body: 'trashed' }));
    const listed = filterListedNotes(await store.getActiveNotes(), 'notes', '');
    assert.equal(listed.length, active.length);

    const first = await store.getFirstListedNotes(4);
    assert.deepEqual(first.notes.map((note) => note.id), listed.slice(0, 4).map((note) => note.id));
    assert.deepEqual(first.notes.slice(0, 2).map((note) => note.body), ['pinned, synced', 'pinned, oldest']);
    assert.equal(first.total, active.length);
    assert.notEqual(first.rest, null);
    for (const note of first.notes) assert.deepEqual(note, await store.getNote(note.id));

    // The rest comes in the store's own order and holds every active note once.
    const rest = await readRest(store, first.rest, 3);
    assert.deepEqual(rest.map((note) => note.id).sort(), active.map((note) => note.id).sort());
    for (const note of rest) assert.deepEqual(note, await store.getNote(note.id));
    const edited = rest.find((note) => note.body === 'synced then edited edited');
    assert.equal(edited.syncedBody, 'synced then edited');

    // A limit that holds them all leaves nothing to go on with.
    for (const limit of [active.length, 50]) {
      const all = await store.getFirstListedNotes(limit);
      assert.deepEqual(all.notes.map((note) => note.id), listed.map((note) => note.id));
      assert.equal(all.total, active.length);
      assert.equal(all.rest, null);
    }
  }],

  ['no active notes: nothing listed, a count of 0 and no rest', async ({ store }) => {
    assert.deepEqual(await store.getFirstListedNotes(80), { notes: [], total: 0, rest: null });
    await trash(store, await storeNote(store));
    assert.deepEqual(await store.getFirstListedNotes(80), { notes: [], total: 0, rest: null });
  }],

  ['the reads take positive whole limits, and the rest its place to go on from', async ({ store }) => {
    for (const limit of [0, -1, 1.5, '3', null, undefined, Number.NaN]) {
      await assert.rejects(store.getFirstListedNotes(limit), TypeError, String(limit));
      await assert.rejects(store.getActiveNotesAfter({ after: null }, limit), TypeError, String(limit));
    }
    for (const rest of [null, undefined, 'x']) await assert.rejects(store.getActiveNotesAfter(rest, 5), TypeError);
  }],

  ['changes after the first read: a note written again comes once as stored now, a trashed one not at all', async ({ store }, path) => {
    const notes = [];
    for (let i = 0; i < 8; i += 1) notes.push(await storeNote(store));
    const first = await store.getFirstListedNotes(2);
    const outside = notes.filter((note) => !first.notes.some((listed) => listed.id === note.id));
    const changed = { ...outside[0], body: 'written again', updatedAt: now() };
    await store.saveQueuedNote(changed);
    await trash(store, outside[1]);
    const later = await storeNote(store, { body: 'made later' });

    const rest = await readRest(store, first.rest, 3);
    const ids = rest.map((note) => note.id);
    assert.equal(new Set(ids).size, ids.length, 'no note twice');
    assert.deepEqual(rest.filter((note) => note.id === changed.id), [await store.getNote(changed.id)]);
    assert.equal(ids.includes(outside[1].id), false);
    for (const note of notes) {
      if (note.id !== outside[1].id) assert.ok(ids.includes(note.id), note.body);
    }
    // Only the desktop path can tell what existed at the first read.
    if (path === 'desktop') assert.equal(ids.includes(later.id), false);
  }],
];

for (const path of PATHS) {
  describe(`first screen and rest reads, ${path.name} path`, { skip: path.skip }, () => {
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

describe('first screen and rest reads, desktop path only', { skip: PATHS[0].skip }, () => {
  test("a synced note's merge base crosses the bridge only when it differs from its body", async () => {
    const ctx = await PATHS[0].open();
    try {
      const { store } = ctx;
      const synced = await storeNote(store, { body: 'same text' }, { synced: true });
      const edited = await storeNote(store, { body: 'base' }, { synced: true, editedAfter: true });
      const bridge = globalThis.__ORVANE_SHELL__;
      const answers = [];
      const invoke = bridge.invoke;
      bridge.invoke = async (cmd, args) => {
        const answer = await invoke.call(bridge, cmd, args);
        if (cmd === 'plugin:sql|select') answers.push(answer);
        return answer;
      };
      try {
        const first = await store.getFirstListedNotes(1);
        const rest = await readRest(store, first.rest, 5);
        assert.deepEqual(first.notes.map((note) => note.id), [edited.id]);
        assert.equal(first.notes[0].syncedBody, 'base');
        assert.deepEqual(rest.filter((note) => note.id === synced.id).map((note) => note.syncedBody), ['same text']);
        assert.deepEqual(rest.find((note) => note.id === edited.id).syncedBody, 'base');
      } finally {
        bridge.invoke = invoke;
      }
      const rows = answers.flat();
      // The first read and the rest read: the edited note twice, the synced one once.
      assert.deepEqual(rows.map((row) => [row.id, row.body, row.syncedBody]), [
        [edited.id, 'base edited', 'base'],
        [synced.id, 'same text', null],
        [edited.id, 'base edited', 'base'],
      ]);
    } finally {
      await ctx.close();
    }
  });
});

// ---------------------------------------------------------------- the loader

// The save queue's turns as the sync driver takes them.
function saveQueue() {
  let tail = Promise.resolve();
  const turns = [];
  return {
    turns,
    inSaveQueue(task) {
      const run = tail.then(() => {
        turns.push('chunk');
        return task();
      });
      tail = run.catch(() => {});
      return run;
    },
  };
}

async function browserStoreWith(count) {
  delete globalThis.__ORVANE_SHELL__;
  const { store } = await openStore();
  const notes = [];
  for (let i = 0; i < count; i += 1) notes.push(await storeNote(store, {}, { synced: i % 3 === 0 }));
  return { store, notes };
}

describe('the notes loader', () => {
  test('adds only the notes memory lacks, one chunk per turn of the save queue, and then counts none missing', async () => {
    const { store, notes } = await browserStoreWith(10);
    const state = { notes: [], trashLoaded: false, startupFailed: false };
    const queue = saveQueue();
    let renders = 0;
    const loader = createNoteLoader({
      state,
      store,
      clock: new FakeClock(),
      chunkNotes: 4,
      hooks: { inSaveQueue: queue.inSaveQueue, renderNoteList: () => { renders += 1; }, console: {} },
    });
    loader.takeFirstScreen(await loader.readFirstScreen(3));
    assert.equal(state.notes.length, 3);
    assert.equal(loader.unloadedCount(), 7);
    assert.equal(loader.loading, true);

    // Memory moves on meanwhile: an edit of a listed note, a new note, and a
    // stored note that memory took from elsewhere (a sync run) in a newer state.
    state.notes[0].body = 'typed meanwhile';
    const created = newNote({ body: 'created meanwhile' });
    state.notes.push(created);
    const outside = notes.find((note) => !state.notes.some((listed) => listed.id === note.id));
    const refreshed = { ...outside, body: 'from a sync run' };
    state.notes.push(refreshed);

    await loader.loadRest();
    assert.equal(loader.loading, false);
    assert.equal(loader.unloadedCount(), 0);
    // Ten stored notes read in chunks of four: three reads, each followed by a redraw.
    assert.deepEqual(queue.turns, ['chunk', 'chunk', 'chunk']);
    assert.equal(renders, 3);
    const ids = state.notes.map((note) => note.id);
    assert.equal(new Set(ids).size, ids.length);
    assert.deepEqual(ids.filter((id) => id !== created.id).sort(), notes.map((note) => note.id).sort());
    assert.equal(state.notes[0].body, 'typed meanwhile');
    assert.equal(state.notes.find((note) => note.id === outside.id), refreshed);
    assert.ok(state.notes.includes(created));
  });

  test('with a search, only a chunk that adds a match redraws the list; the end of the load always does', async () => {
    const { store, notes } = await browserStoreWith(12);
    const state = {
      notes: [], trashLoaded: false, startupFailed: false, view: 'notes', search: '',
    };
    const renders = [];
    const loader = createNoteLoader({
      state,
      store,
      clock: new FakeClock(),
      chunkNotes: 3,
      hooks: {
        inSaveQueue: saveQueue().inSaveQueue,
        renderNoteList: () => renders.push(state.notes.length),
        console: {},
      },
    });
    loader.takeFirstScreen(await loader.readFirstScreen(2));
    const wanted = notes.find((note) => !state.notes.some((listed) => listed.id === note.id));
    state.search = wanted.body.toUpperCase();
    await loader.loadRest();
    assert.equal(state.notes.length, 12);
    // One redraw for the chunk that brought the match, one at the end.
    assert.equal(renders.length, 2);
    assert.ok(state.notes.slice(0, renders[0]).some((note) => note.id === wanted.id));
    assert.equal(renders[1], 12);
  });

  test('a failed chunk read is logged and tried again after 2 s; the load then completes', async () => {
    const { store, notes } = await browserStoreWith(6);
    const state = { notes: [], trashLoaded: false, startupFailed: false };
    const clock = new FakeClock();
    const logged = [];
    let failures = 1;
    const failing = {
      ...store,
      getActiveNotesAfter(rest, limit) {
        if (failures > 0) {
          failures -= 1;
          return Promise.reject(new Error('database is locked'));
        }
        return store.getActiveNotesAfter(rest, limit);
      },
    };
    const loader = createNoteLoader({
      state,
      store: failing,
      clock,
      hooks: {
        inSaveQueue: saveQueue().inSaveQueue,
        renderNoteList() {},
        console: { error: (...parts) => logged.push(parts) },
      },
    });
    loader.takeFirstScreen(await loader.readFirstScreen(2));
    let done = false;
    loader.loadRest().then(() => { done = true; });
    await settle(() => logged.length === 1);
    assert.equal(logged[0][0], 'Notes load');
    assert.equal(logged[0][1].message, 'database is locked');
    assert.deepEqual(clock.pendingDelays(), [RETRY_DELAY_MS]);
    assert.equal(state.notes.length, 2);
    clock.advance(RETRY_DELAY_MS - 1);
    for (let turn = 0; turn < 20; turn += 1) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(done, false);
    assert.equal(state.notes.length, 2);
    clock.advance(1);
    await settle(() => done);
    assert.deepEqual(state.notes.map((note) => note.id).sort(), notes.map((note) => note.id).sort());
  });

  test('a working copy read whole from the store meanwhile (a sync run) is counted as it is', async () => {
    const { store } = await browserStoreWith(6);
    const state = { notes: [], trashLoaded: false, startupFailed: false };
    const queue = saveQueue();
    const loader = createNoteLoader({
      state, store, clock: new FakeClock(), chunkNotes: 2, hooks: { inSaveQueue: queue.inSaveQueue, renderNoteList() {} },
    });
    loader.takeFirstScreen(await loader.readFirstScreen(2));
    assert.equal(loader.unloadedCount(), 4);
    state.notes = await store.getAllNotes();
    assert.equal(loader.unloadedCount(), 0);
    await loader.loadRest();
    assert.equal(state.notes.length, 6);
    assert.equal(loader.unloadedCount(), 0);
  });

  test('once the trash view has read every note, nothing more is read', async () => {
    const { store } = await browserStoreWith(5);
    const state = { notes: [], trashLoaded: false, startupFailed: false };
    let reads = 0;
    const counting = {
      ...store,
      getActiveNotesAfter: (rest, limit) => {
        reads += 1;
        return store.getActiveNotesAfter(rest, limit);
      },
    };
    const loader = createNoteLoader({
      state, store: counting, clock: new FakeClock(), hooks: { inSaveQueue: saveQueue().inSaveQueue, renderNoteList() {} },
    });
    loader.takeFirstScreen(await loader.readFirstScreen(2));
    assert.equal(loader.unloadedCount(), 3);
    state.notes = await store.getAllNotes();
    state.trashLoaded = true;
    assert.equal(loader.unloadedCount(), 0);
    await loader.loadRest();
    assert.equal(reads, 0);
    assert.equal(state.notes.length, 5);
  });
});

// ---------------------------------------------------------------- the page

// A page over a store of `count` notes whose background reads wait for
// `release()`; `readBodies` has the body each read found for every note.
async function pageWithNotes(count) {
  const { store, notes } = await browserStoreWith(count);
  let release;
  const gate = new Promise((resolve) => {
    release = resolve;
  });
  const readBodies = new Map();
  let reading = false;
  const gated = {
    ...store,
    async getActiveNotesAfter(rest, limit) {
      reading = true;
      await gate;
      const chunk = await store.getActiveNotesAfter(rest, limit);
      for (const note of chunk.notes) readBodies.set(note.id, note.body);
      return chunk;
    },
  };
  const shell = buildShell(loadPage(), { store: gated });
  assert.equal(await shell.start(), null);
  const listed = filterListedNotes(notes, 'notes', '');
  // The first background read has begun: it holds its turn of the save queue.
  await settle(() => reading);
  return {
    shell, store, notes, listed, release, readBodies,
  };
}

const rowIds = (shell) => [...shell.elements.notesList.querySelectorAll('.note-row')].map((row) => row.dataset.noteId);

describe('start-up with more notes than the first screen', () => {
  test('the first screen: the first listed notes, the first of them open, and the count of all; the rest follows', async () => {
    const {
      shell, listed, release,
    } = await pageWithNotes(130);
    const { state, elements } = shell;
    assert.equal(state.ready, true);
    assert.equal(state.notes.length, 80);
    assert.deepEqual(rowIds(shell), listed.slice(0, 80).map((note) => note.id));
    assert.equal(state.activeId, listed[0].id);
    assert.equal(elements.editor.value, listed[0].body);
    assert.equal(elements.noteCount.textContent, '130 篇');
    assert.equal(shell.document.getElementById('notes-load-more').textContent, '继续显示 · 已显示 80 / 130 篇');
    assert.equal(shell.notesLoader.unloadedCount(), 50);

    release();
    await shell.notesLoader.loadRest();
    assert.deepEqual(state.notes.map((note) => note.id).sort(), listed.map((note) => note.id).sort());
    assert.equal(elements.noteCount.textContent, '130 篇');
    assert.deepEqual(rowIds(shell), listed.slice(0, 80).map((note) => note.id));
    shell.elements.notesList.querySelector('#notes-load-more').click();
    assert.deepEqual(rowIds(shell), listed.slice(0, 130).map((note) => note.id));
  });

  test('typing and a new note while the rest loads: both are kept and stored, the late chunk adds only the others', async () => {
    const {
      shell, store, listed, release, readBodies,
    } = await pageWithNotes(100);
    const { state, elements, window, clock } = shell;
    const open = listed[0];
    elements.editor.value = `${open.body} and more`;
    elements.editor.dispatchEvent(new window.InputEvent('input', { bubbles: true, inputType: 'insertText' }));
    assert.equal(shell.views.activeNote().body, `${open.body} and more`);
    clock.advance(260);
    const creating = shell.views.createNote();

    release();
    await creating;
    await shell.notesLoader.loadRest();
    await shell.idle();
    // The chunk read the open note as it was stored before the save.
    assert.equal(readBodies.get(open.id), open.body);
    assert.equal(state.notes.find((note) => note.id === open.id).body, `${open.body} and more`);
    assert.equal((await store.getNote(open.id)).body, `${open.body} and more`);
    const created = state.notes.find((note) => note.body === '');
    assert.ok(created);
    assert.deepEqual(await store.getNote(created.id), created);
    const ids = state.notes.map((note) => note.id);
    assert.equal(new Set(ids).size, ids.length);
    assert.equal(ids.length, 101);
    assert.equal(elements.noteCount.textContent, '101 篇');
    assert.equal(state.activeId, created.id);
  });

  test('a search while the rest loads covers the notes in memory; once all are in, it covers every note', async () => {
    const {
      shell, listed, release,
    } = await pageWithNotes(120);
    const { state, elements, window } = shell;
    const last = listed[listed.length - 1];
    assert.ok(!state.notes.some((note) => note.id === last.id));
    elements.search.value = last.body;
    elements.search.dispatchEvent(new window.Event('input'));
    assert.equal(elements.noteCount.textContent, '0 篇');
    assert.equal(elements.notesList.textContent, '没有找到包含这些文字的笔记。');

    release();
    await shell.notesLoader.loadRest();
    assert.equal(elements.noteCount.textContent, '1 篇');
    assert.deepEqual(rowIds(shell), [last.id]);
    elements.search.value = '';
    elements.search.dispatchEvent(new window.Event('input'));
    assert.equal(elements.noteCount.textContent, '120 篇');
  });
});
