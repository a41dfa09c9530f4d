// The notes of the working copy as start-up reads them: the first screen's
// notes (the first page of the list as it sorts, which holds the note that
// opens) in one read, the rest afterwards in chunks, so a large store neither
// holds the window back nor keeps input waiting.
//
// Memory wins over a late read: a note already in `state.notes` (opened,
// edited, created, or loaded by a sync run or the trash view) is never
// replaced by what the first read or a chunk read; they only add the notes
// memory lacks. (A note begun while the page starts is in memory before the
// first read is taken.)
// Each chunk is read and added in one turn of the save queue, so no sync
// commit or save falls between its read and its adding.

import { filterListedNotes } from '../views/note-text.js';
import { appendNotes, setNotes } from '../../shell/ui-state.js';

export const BACKGROUND_CHUNK_NOTES = 1000;
export const RETRY_DELAY_MS = 2000;

/**
 * - `state`: the `UiState` record (`notes`, `trashLoaded`, `startupFailed`).
 * - `store`: the client store (`getFirstListedNotes`, `getActiveNotesAfter`).
 * - `clock`: `setTimeout`.
 * - `hooks`, read on every call: `inSaveQueue(task)`, `renderNoteList`,
 *   `console`.
 * - `chunkNotes`: notes per background read.
 */
export function createNoteLoader({
  state, store, clock, hooks, chunkNotes = BACKGROUND_CHUNK_NOTES,
}) {
  let rest = null;
  // Active notes of the store not in memory yet, as counted at the first read.
  let unloaded = 0;
  let firstIds = new Set();
  let loading = null;
  // The working copy the first read made. Whoever puts another in its place
  // (a sync run, a permanent deletion) has read every note from the store.
  let firstCopy = null;

  // Every note is in memory once the trash view has read them all.
  const complete = () => rest === null || state.trashLoaded || state.startupFailed;

  /** Reads the first `limit` listed notes, for `takeFirstScreen`. */
  function readFirstScreen(limit) {
    return store.getFirstListedNotes(limit);
  }

  /** Makes what `readFirstScreen` answered the working copy. */
  function takeFirstScreen(first) {
    const present = new Set(state.notes.map((note) => note.id));
    setNotes(state, [...state.notes, ...first.notes.filter((note) => !present.has(note.id))]);
    firstCopy = state.notes;
    firstIds = new Set(first.notes.map((note) => note.id));
    rest = first.rest;
    unloaded = rest === null ? 0 : Math.max(0, first.total - first.notes.length);
  }

  // Answers the notes it added.
  function addChunk(notes) {
    const present = new Set(state.notes.map((note) => note.id));
    const added = [];
    for (const note of notes) {
      if (!firstIds.has(note.id)) unloaded = Math.max(0, unloaded - 1);
      if (present.has(note.id)) continue;
      added.push(note);
    }
    appendNotes(state, added);
    return added;
  }

  // Answers whether the list may show what the chunk added.
  async function readChunk() {
    return hooks.inSaveQueue(async () => {
      if (complete()) return false;
      const chunk = await store.getActiveNotesAfter(rest, chunkNotes);
      if (complete()) return false;
      const added = addChunk(chunk.notes);
      rest = chunk.rest;
      // A search filters every note on each redraw; a chunk without a match
      // leaves its list as it is.
      return filterListedNotes(added, state.view, state.search).length > 0;
    });
  }

  function wait(ms) {
    return new Promise((resolve) => {
      clock.setTimeout(resolve, ms);
    });
  }

  async function loadRemaining() {
    while (!complete()) {
      try {
        if (await readChunk() && !complete()) hooks.renderNoteList();
      } catch (error) {
        // What is in memory stays usable; the read is tried again.
        hooks.console?.error?.('Notes load', error);
        await wait(RETRY_DELAY_MS);
      }
    }
    rest = null;
    unloaded = 0;
    firstIds = new Set();
    firstCopy = null;
    hooks.renderNoteList();
  }

  /** Reads the notes the first read left out; resolves once all are in memory. */
  function loadRest() {
    if (!loading) {
      loading = loadRemaining().finally(() => {
        loading = null;
      });
    }
    return loading;
  }

  return {
    readFirstScreen,
    takeFirstScreen,
    loadRest,
    /** Active notes of the store that are not in memory yet. */
    unloadedCount: () => (complete() || state.notes !== firstCopy ? 0 : unloaded),
    get loading() {
      return !complete();
    },
  };
}
