// Helpers put in front of the pages the notes and start-up runs drive, after
// page-prelude.js.
const select = (query, values = []) => window.__ORVANE_SHELL__.invoke('plugin:sql|select', { db: 'sqlite:orvane-client.db', query, values });
// A real click on the middle of an element; only this run's driver takes /click.
const click = (element) => {
  const box = element.getBoundingClientRect();
  return control('/click', { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) });
};
// The controls Tab can reach now, in document order.
const tabbable = () => [...document.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]')]
  .filter((element) => !element.disabled && element.tabIndex >= 0 && element.getClientRects().length > 0
    && element.closest('[inert]') === null);
// The page holds the keyboard: the web view has the window's focus and a
// control of the page has the page's.
const pageHoldsFocus = () => document.hasFocus() && document.activeElement !== null && document.activeElement !== document.body;
// Without a server the start-up opens the settings; Escape closes them.
async function escapeStartupSettings() {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
}
// Ctrl+N, and the new empty note in the focused editor.
async function newNoteByKey(what = 'a new note') {
  await control('/key', { keys: ['ctrl+n'] });
  await waitFor(() => document.activeElement === $('editor') && $('editor').value === '', what);
}
