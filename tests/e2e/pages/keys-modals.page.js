// Tab and Shift+Tab in every modal the page opens, with real keys: the focus
// goes round the modal's own controls and never leaves the window (which
// would answer an open question "cancel" and leave later keys with no
// note), Escape closes the modal, and typing afterwards reaches a note. The
// runner stored a sync configuration, so the settings do not open at start
// and can copy it (the question before copying). `$`, `control`, `click`,
// `tabbable`, `pageHoldsFocus` and `pngFile` come from the preludes.

// The element while it shows: a dialog while it is open, the settings overlay while it is not hidden.
const SHOWN = (element) => {
  if (!element || !element.isConnected) return null;
  return (element.localName === 'dialog' ? element.open : !element.hidden) ? element : null;
};

// A real click on a control that may lie below the fold of its scrolling card.
async function clickInView(element) {
  element.scrollIntoView({ block: 'center' });
  await click(element);
}

// Tab round the modal until the focus is back where it began, then Shift+Tab
// round the other way: each key moves the focus to another of the modal's
// own controls, and the page keeps the keyboard.
async function goRound(modal, name) {
  await waitFor(() => modal.contains(document.activeElement) && pageHoldsFocus(), `${name}: the focus inside`);
  const start = document.activeElement;
  if (tabbable().filter((element) => modal.contains(element)).length === 1) {
    // A modal with one control (the pairing dialog facing a plain-http
    // server): each key must leave the focus on it, inside the page.
    for (const key of ['Tab', 'shift+Tab']) {
      const taken = new Promise((resolve) => window.addEventListener('keydown', resolve, { capture: true, once: true }));
      await control('/key', { keys: [key] });
      await taken;
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.ok(pageHoldsFocus(), `${name}: ${key} left the page`);
      assert.equal(document.activeElement, start, `${name}: ${key} moved the focus off its one control`);
      assert.ok(SHOWN(modal), `${name}: closed by ${key}`);
    }
    return;
  }
  for (const key of ['Tab', 'shift+Tab']) {
    const seen = new Set();
    do {
      const before = document.activeElement;
      const from = before.id || before.className;
      await control('/key', { keys: [key] });
      await waitFor(() => document.activeElement !== before || !pageHoldsFocus(), `${name}: ${key} from ${from}`);
      assert.ok(pageHoldsFocus(), `${name}: ${key} from ${from} left the page`);
      assert.ok(modal.contains(document.activeElement), `${name}: ${key} from ${from} went to ${document.activeElement.id || document.activeElement.className}`);
      assert.ok(SHOWN(modal), `${name}: closed by ${key}`);
      assert.ok(!seen.has(document.activeElement), `${name}: ${key} came back before the round was done`);
      seen.add(document.activeElement);
    } while (document.activeElement !== start);
    assert.ok(seen.size >= 2, `${name}: ${seen.size} controls`);
  }
}

async function closeWithEscape(modal, name) {
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => !SHOWN(modal), `${name} to close`);
}

test('settings and the question before copying the configuration', async () => {
  await click($('settings-button'));
  const overlay = await waitFor(() => SHOWN($('settings-overlay')), 'the settings');
  await goRound(overlay, 'settings');
  await clickInView($('copy-ai-config'));
  const question = await waitFor(() => document.querySelector('dialog.confirm-dialog[open]'), 'the question');
  await goRound(question, 'question');
  await closeWithEscape(question, 'the question');
  assert.equal($('ai-access-status').textContent, '已取消，没有复制接入配置。', 'the question answered no');
  assert.ok(SHOWN(overlay), 'the settings stay');
  // The focus went back to where the click on the button left it; Tab brings it in.
  await control('/key', { keys: ['Tab'] });
  await goRound(overlay, 'settings again');
  await closeWithEscape(overlay, 'the settings');
});

test('the pairing dialog', async () => {
  await click($('settings-button'));
  await waitFor(() => SHOWN($('settings-overlay')), 'the settings');
  await clickInView($('pair-add-device'));
  const dialog = await waitFor(() => SHOWN($('device-pairing')), 'the pairing dialog');
  await goRound(dialog, 'pairing');
  await closeWithEscape(dialog, 'the pairing dialog');
  if (SHOWN($('settings-overlay'))) await closeWithEscape($('settings-overlay'), 'the settings');
});

test('the transfer station and its recordings', async () => {
  await click($('open-transfers'));
  const station = await waitFor(() => SHOWN($('utility-dialog')), 'the station');
  await goRound(station, 'station');
  await closeWithEscape(station, 'the station');
  await click($('open-recordings'));
  await waitFor(() => SHOWN($('utility-dialog')), 'the recordings');
  await goRound($('utility-dialog'), 'recordings');
  await closeWithEscape($('utility-dialog'), 'the recordings');
});

test('the image viewer and the share sheet of a note', async () => {
  await newNoteByKey();
  await control('/type', { text: 'Photo' });
  await waitFor(() => $('editor').value === 'Photo', 'its text');
  // A click on the add-image button would open the system file dialog.
  const files = new DataTransfer();
  files.items.add(await pngFile('#2a6'));
  $('image-input').files = files.files;
  $('image-input').dispatchEvent(new Event('change', { bubbles: true }));
  const card = await waitFor(() => $('attachment-section').querySelector('.attachment-card[data-state="ready"]'), 'the image');
  await click(card.querySelector('.attachment-thumbnail'));
  const viewer = await waitFor(() => SHOWN($('image-viewer')), 'the viewer');
  await goRound(viewer, 'image viewer');
  await closeWithEscape(viewer, 'the viewer');
  await click($('share-note'));
  const sheet = await waitFor(() => SHOWN($('note-share-dialog')), 'the share sheet');
  await goRound(sheet, 'share sheet');
  await closeWithEscape(sheet, 'the share sheet');
});

test('after every modal, Ctrl+N and typing reach a new note', async () => {
  await newNoteByKey();
  await control('/type', { text: 'after every dialog' });
  await waitFor(() => $('editor').value === 'after every dialog', 'the typed text');
  await waitFor(async () => (await select('SELECT body FROM notes')).some((row) => row.body === 'after every dialog'), 'the note stored');
});
