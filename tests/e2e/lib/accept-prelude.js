// Helpers put in front of every acceptance page (after CONTROL, MAIL, PARAMS
// and page-prelude.js). They run inside the real page; reads of the client
// database go through the same SQL facility the page uses.
// The page's own start-up loads the database; reads before that are retried.
async function sql(query, values = []) {
  for (let tries = 0; ; tries++) {
    try {
      return await window.__ORVANE_SHELL__.invoke('plugin:sql|select', { db: 'sqlite:orvane-client.db', query, values });
    } catch (error) {
      if (!String(error).includes('not loaded') || tries > 300) throw error;
      await sleep(100);
    }
  }
}

const storedNotes = () => sql(`SELECT id, body, deleted_at AS deletedAt, pinned, server_revision AS serverRevision,
  synced_body AS syncedBody, purged_at AS purgedAt FROM notes`);
const storedNote = async (id) => (await sql(`SELECT id, body, deleted_at AS deletedAt, server_revision AS serverRevision,
  synced_body AS syncedBody, purged_at AS purgedAt FROM notes WHERE id = $1`, [id]))[0] ?? null;
const outboxIds = async () => (await sql('SELECT note_id AS id FROM outbox')).map((row) => row.id);

// Real input on this instance's display.
const pressKeys = (...keys) => control('/key', { keys });
// xdotool types a line feed as a key the text area ignores: lines are typed
// one by one with a real Return between them.
async function typeText(text) {
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (i > 0) await pressKeys('Return');
    if (lines[i] !== '') await control('/type', { text: lines[i] });
  }
}

// The mailbox shared by the instances of one scenario.
async function mailPut(box, value) {
  await fetch(`${MAIL}/${box}`, { method: 'POST', body: JSON.stringify({ value }) });
}
async function mailGet(box) {
  const answer = await (await fetch(`${MAIL}/${box}`, { cache: 'no-store' })).json();
  return Object.prototype.hasOwnProperty.call(answer, 'value') ? answer : null;
}

// Like waitFor, for waits on another instance or on a server round trip;
// bounded so that a hung run ends with the name of what it waited for.
// Stops early when another page of the scenario failed (box "abort").
// `what` may be a function, so the message shows the state at the end.
async function waitLong(predicate, what, ms = 120000) {
  const name = () => (typeof what === 'function' ? what() : what);
  const end = Date.now() + ms;
  for (let i = 1; ; i++) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${name()}`);
    if (i % 20 === 0 && await mailGet('abort')) throw new Error(`abandoned waiting for ${name()}: another page failed`);
    await sleep(100);
  }
}
const mailWait = async (box) => (await waitLong(() => mailGet(box), `mail "${box}"`, 240000)).value;

// A test whose failure is posted, so the scenario stops waiting for this page.
function step(name, fn) {
  test(name, async () => {
    try {
      await fn();
    } catch (error) {
      await mailPut('failed', `${PARAMS.name ?? ''}: ${name}: ${error?.message ?? error}`);
      throw error;
    }
  });
}

// Status line history, so a page can tell what a run reported.
const statusLog = [];
{
  const record = () => statusLog.push({ kind: $('sync-button')?.getAttribute('data-state'), text: $('sync-label')?.textContent });
  const observer = new MutationObserver(record);
  for (const id of ['sync-button', 'sync-label']) {
    if ($(id)) observer.observe($(id), { attributes: true, childList: true, characterData: true, subtree: true });
  }
  record();
}
const statusText = () => `${$('sync-button')?.getAttribute('data-state')} ${$('sync-label')?.textContent}`;

// Presses the sync button (when no run shows) until the stored state fits.
async function syncUntil(predicate, what, ms = 120000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}; status: ${statusText()}`);
    if (await mailGet('abort')) throw new Error(`abandoned waiting for ${what}: another page failed`);
    if ($('sync-button').getAttribute('data-state') !== 'syncing' && !$('sync-button').disabled) $('sync-button').click();
    for (let i = 0; i < 30; i++) {
      await sleep(100);
      if (await predicate()) break;
    }
  }
}

// The list as drawn: rows in order with their titles.
const listedRows = () => [...document.querySelectorAll('#notes-list .note-row')].map((row) => ({
  id: row.dataset.noteId,
  title: row.querySelector('.note-title')?.textContent.trim() ?? '',
  preview: row.querySelector('.note-preview')?.textContent.trim() ?? '',
}));
const rowOf = (id) => document.querySelector(`#notes-list .note-row[data-note-id="${CSS.escape(id)}"]`);

// Whether the settings overlay has shown since this page's test began.
const settingsSeen = { shown: $('settings-overlay')?.hidden === false };
new MutationObserver(() => {
  if ($('settings-overlay').hidden === false) settingsSeen.shown = true;
}).observe($('settings-overlay'), { attributes: true, attributeFilter: ['hidden'] });

// Closes the settings overlay that a start may have opened. Without a
// server the start opens it a moment after it has shown its status, so a
// key pressed before then would land in the settings: this waits for the
// start's status and, when it asks for a server, for the overlay to come up.
async function closeSettingsIfOpen() {
  await waitFor(() => statusLog.some((entry) => entry.text !== '仅保存在本机'), 'the start-up status');
  if ($('sync-label').textContent === '需要设置云端同步') await waitFor(() => settingsSeen.shown, 'the settings the start opens');
  if ($('settings-overlay').hidden === false) {
    $('close-settings').click();
    await waitFor(() => $('settings-overlay').hidden, 'the settings overlay to close');
  }
}

// Opens a note through its row in the list.
async function openNote(id) {
  const row = await waitFor(() => rowOf(id), `the row of ${id}`);
  row.querySelector('.note-card').click();
  await waitFor(() => $('editor-view').hidden === false && $('editor').value !== undefined, 'the editor');
}

// Puts the caret into the text area, in edit mode.
async function focusEditor() {
  if ($('edit-mode') && $('editor').hidden) $('edit-mode').click();
  await waitFor(() => !$('editor').hidden && !$('editor').readOnly, 'an editable text area');
  $('editor').focus();
  await waitFor(() => document.activeElement === $('editor'), 'the text area to have the focus');
}

// A part of the pairing dialog, by its data-pair name.
const pair = (name) => document.querySelector(`#device-pairing [data-pair="${name}"]`);
// What the dialog shows, for the messages of failed waits.
const dialogState = () => JSON.stringify({
  open: $('device-pairing')?.open,
  status: pair('status')?.textContent,
  error: pair('error')?.hidden ? '' : pair('error')?.textContent,
  retry: pair('retry')?.hidden === false,
  toast: $('toast').textContent,
});
