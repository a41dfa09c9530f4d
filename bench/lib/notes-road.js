// In-page helpers of the sync benchmarks: the notes road as a user takes it,
// driven through the page's own controls (new-note button, editor input,
// settings form, sync button), and the readings that tell when a sync is
// done. A plain script: put in front of a page test in the app, evaluated
// as is in Chromium. Needs `noteBody(index, bytes)` in front of it.
const benchRoad = (() => {
  const byId = (id) => document.getElementById(id);
  const desktop = () => document.documentElement.dataset.build === 'desktop';
  const nap = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Start-up has loaded the notes once the status line leaves the page's static text.
  const STATIC_STATUS = '仅保存在本机';
  // The sync driver's quiet time after the last keystroke.
  const TYPING_QUIET_MS = 2200;
  const HOUR = 3600 * 1000;

  // Polls until `predicate` answers a truthy value; bounded only so that a
  // broken run ends with the name of what it waited for.
  async function poll(predicate, what, { every = 50, capMs = 2 * HOUR } = {}) {
    const end = Date.now() + capMs;
    for (;;) {
      const value = await predicate();
      if (value) return value;
      if (Date.now() > end) throw new Error(`gave up waiting for ${typeof what === 'function' ? what() : what}`);
      await nap(every);
    }
  }

  // Resolves as soon as `ready()` holds, checked at every change of the
  // element's attributes (and once a second, in case no change comes).
  function whenAttributes(element, attributes, ready, what) {
    if (ready()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const end = Date.now() + 10 * 60 * 1000;
      let timer = null;
      const observer = new MutationObserver(check);
      function finish(error) {
        observer.disconnect();
        clearInterval(timer);
        if (error) reject(error);
        else resolve();
      }
      function check() {
        if (ready()) finish();
        else if (Date.now() > end) finish(new Error(`gave up waiting for ${what}`));
      }
      observer.observe(element, { attributes: true, attributeFilter: attributes });
      timer = setInterval(check, 1000);
    });
  }

  // --- what the store holds --------------------------------------------------------

  // Desktop: the client database through the SQL facility the page uses.
  function sql(query, values = []) {
    return window.__ORVANE_SHELL__.invoke('plugin:sql|select', { db: 'sqlite:orvane-client.db', query, values });
  }

  // Browser: the page's IndexedDB, opened at whatever version the page made.
  function idb(names, read) {
    return new Promise((resolve, reject) => {
      const open = indexedDB.open('orvane-client');
      open.onerror = () => reject(open.error);
      open.onsuccess = () => {
        const db = open.result;
        const tx = db.transaction(names, 'readonly');
        const out = {};
        read(tx, out);
        tx.oncomplete = () => {
          db.close();
          resolve(out);
        };
        tx.onerror = () => reject(tx.error);
      };
    });
  }

  // { notes, pending }: rows in the notes table and in the outbox.
  async function counts() {
    if (desktop()) {
      const [row] = await sql('SELECT (SELECT COUNT(*) FROM notes) AS notes, (SELECT COUNT(*) FROM outbox) AS pending');
      return { notes: Number(row.notes), pending: Number(row.pending) };
    }
    return idb(['notes', 'outbox'], (tx, out) => {
      tx.objectStore('notes').count().onsuccess = (event) => { out.notes = event.target.result; };
      tx.objectStore('outbox').count().onsuccess = (event) => { out.pending = event.target.result; };
    });
  }

  // Every stored note as { id, body, serverRevision }.
  async function storedNotes() {
    if (desktop()) {
      return (await sql('SELECT id, body, server_revision AS serverRevision FROM notes'))
        .map((row) => ({ id: row.id, body: row.body, serverRevision: Number(row.serverRevision) }));
    }
    const { notes } = await idb(['notes'], (tx, out) => {
      tx.objectStore('notes').getAll().onsuccess = (event) => { out.notes = event.target.result; };
    });
    return notes.map((note) => ({ id: note.id, body: note.body, serverRevision: Number(note.serverRevision ?? 0) }));
  }

  // --- the first screen and the settings ----------------------------------------------

  const overlay = () => byId('settings-overlay');
  const settingsShown = () => overlay().hidden === false;

  async function openSettings() {
    if (settingsShown()) return;
    byId('settings-button').click();
    await poll(settingsShown, 'the settings to open');
  }

  // Open settings hold automatic syncing off, which keeps an instance that
  // waits for its turn out of the other's measurement. The field they focus
  // loses the focus again: its blinking caret would repaint the blurred
  // backdrop over the whole window twice a second.
  async function holdAutomaticSync() {
    await openSettings();
    document.activeElement?.blur();
  }

  async function closeSettings() {
    if (!settingsShown()) return;
    byId('close-settings').click();
    await poll(() => !settingsShown(), 'the settings to close');
  }

  // Waits for start-up to end; the desktop build without a server opens
  // its settings by itself a moment later, and they are closed again.
  async function ready({ settingsOpenThemselves = false } = {}) {
    await poll(() => byId('sync-label').textContent !== STATIC_STATUS, 'the end of start-up', { capMs: 10 * 60 * 1000 });
    if (settingsOpenThemselves) {
      await poll(settingsShown, 'the settings that open without a server', { capMs: 60 * 1000 });
      await closeSettings();
    }
  }

  // --- the sync status ------------------------------------------------------------------

  // Records every change of the sync button's state with its time.
  function watchStatus() {
    const button = byId('sync-button');
    const seen = [];
    let wake = null;
    const record = () => {
      const state = button.getAttribute('data-state');
      if (seen.length === 0 || seen[seen.length - 1].state !== state) {
        seen.push({ state, at: performance.now() });
        wake?.();
      }
    };
    const observer = new MutationObserver(record);
    observer.observe(button, { attributes: true, attributeFilter: ['data-state'] });
    return {
      seen,
      // The time at which the status turned to "synced" with `done()`
      // holding right after; earlier turns where it did not hold are passed over.
      async syncedWhen(done, what, capMs = 3 * HOUR) {
        const end = Date.now() + capMs;
        let next = 0;
        try {
          for (;;) {
            while (next < seen.length) {
              const entry = seen[next];
              next += 1;
              if (entry.state === 'synced' && await done()) return entry.at;
            }
            if (Date.now() > end) {
              throw new Error(`gave up waiting for ${what}; states: ${seen.map((s) => s.state).join(' ')}; ${byId('sync-label').textContent}`);
            }
            await new Promise((resolve) => {
              wake = resolve;
              setTimeout(resolve, 1000);
            });
            wake = null;
          }
        } finally {
          observer.disconnect();
        }
      },
      // Time of the first turn to "syncing" after `from`, or null.
      firstSyncing(from) {
        return seen.find((entry) => entry.state === 'syncing' && entry.at >= from)?.at ?? null;
      },
    };
  }

  // --- notes made and edited through the page ------------------------------------------

  const newNoteButton = () => byId('new-note');
  const listedCount = () => Number.parseInt(byId('note-count').textContent, 10);

  // `count` notes, each made with the new-note button and its text put into
  // the editor as an input event: the save queue writes them as it writes typing.
  async function makeNotes(count, bytes, progress = () => {}) {
    const button = newNoteButton();
    const editor = byId('editor');
    const started = performance.now();
    for (let index = 0; index < count; index += 1) {
      await whenAttributes(button, ['disabled'], () => !button.disabled, 'the new-note button');
      const before = listedCount();
      button.click();
      await whenAttributes(button, ['disabled'], () => !button.disabled, 'the new note');
      if (listedCount() !== before + 1 || editor.value !== '') {
        throw new Error(`note ${index} was not made: ${before} listed before, ${listedCount()} after`);
      }
      editor.value = noteBody(index, bytes);
      editor.dispatchEvent(new Event('input', { bubbles: true }));
      if ((index + 1) % 500 === 0) await progress(index + 1, performance.now() - started);
    }
    // The last text is saved after the editor's short delay.
    await poll(async () => {
      const { notes, pending } = await counts();
      return notes === count && pending === count;
    }, () => `${count} saved notes`, { every: 100 });
    const ms = performance.now() - started;
    // A sync asked for within the quiet time after typing would wait for it.
    await nap(TYPING_QUIET_MS + 300);
    return { ms };
  }

  // Stores the sync configuration through the settings form, which starts
  // the first sync; answers when the status says synced with `done()` holding.
  async function firstSync(config, done, what) {
    await openSettings();
    for (const [id, value] of [['server-url', config.serverUrl], ['server-token', config.serverToken], ['vault-key', config.vaultKey]]) {
      const field = byId(id);
      field.value = value;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }
    const status = watchStatus();
    const started = performance.now();
    byId('save-settings').click();
    const at = await status.syncedWhen(done, what);
    return { ms: at - started };
  }

  // Closes the settings (which hold automatic syncing off) and presses the
  // sync button in the same task, so no automatic run can start in between.
  function pressSync() {
    if (settingsShown()) byId('close-settings').click();
    const status = watchStatus();
    const started = performance.now();
    byId('sync-button').click();
    return { status, started };
  }

  async function syncNow(done, what) {
    const { status, started } = pressSync();
    const at = await status.syncedWhen(done, what);
    const syncing = status.firstSyncing(started);
    return { ms: at - started, waitedMs: syncing === null ? null : syncing - started };
  }

  const rowCard = (id) => document.querySelector(`#notes-list .note-row[data-note-id="${CSS.escape(id)}"] .note-card`);

  // Edits the first `count` notes of the list, each opened by its row and
  // changed by an input event; answers the new texts by note id.
  async function editNotes(count, round) {
    const ids = [...document.querySelectorAll('#notes-list .note-row')].slice(0, count).map((row) => row.dataset.noteId);
    if (ids.length !== count) throw new Error(`only ${ids.length} notes listed`);
    const editor = byId('editor');
    const texts = {};
    for (const id of ids) {
      const card = rowCard(id);
      card.click();
      await whenAttributes(card, ['aria-current'], () => card.getAttribute('aria-current') === 'true', `note ${id} to open`);
      // A note that opens in reading view is switched to editing first, as a user would.
      if (editor.hidden) {
        byId('edit-mode').click();
        await whenAttributes(editor, ['hidden'], () => !editor.hidden, 'the editor');
      }
      const lines = editor.value.split('\n');
      lines.splice(1, 0, `edited in round ${round}`);
      texts[id] = lines.join('\n');
      editor.value = texts[id];
      editor.dispatchEvent(new Event('input', { bubbles: true }));
    }
    return texts;
  }

  // The stored texts of these notes equal `texts` (id -> text).
  async function holds(texts) {
    const ids = Object.keys(texts);
    if (desktop()) {
      const marks = ids.map((_, index) => `$${index + 1}`).join(', ');
      const rows = await sql(`SELECT id, body FROM notes WHERE id IN (${marks})`, ids);
      return rows.length === ids.length && rows.every((row) => row.body === texts[row.id]);
    }
    const notes = await storedNotes();
    return ids.every((id) => notes.some((note) => note.id === id && note.body === texts[id]));
  }

  // Every one of `count` generated texts is stored once and carries a server revision.
  async function checkAllSynced(count, bytes) {
    const notes = await storedNotes();
    if (notes.length !== count) return `${notes.length} notes stored, not ${count}`;
    const expected = new Set(Array.from({ length: count }, (_, index) => noteBody(index, bytes)));
    for (const note of notes) {
      if (!expected.delete(note.body)) return `note ${note.id} holds a text that was not made, or made twice`;
      if (!(note.serverRevision >= 1)) return `note ${note.id} has no server revision`;
    }
    const { pending } = await counts();
    return pending === 0 ? '' : `${pending} operations still pending`;
  }

  return {
    poll, ready, counts, holdAutomaticSync, closeSettings, makeNotes, firstSync, syncNow, editNotes, holds, checkAllSynced,
  };
})();
