// Instance A: a note with typed text and an image from the picker, synced.
// The system file dialog is left out: the file goes straight into the input.
const REFERENCE = /^Photo\n!\[dot\.png\]\(attachment:([0-9a-f-]{36})\)\n$/;

let noteId = null;
let attachmentId = null;

test('an image inserted into a typed note is stored and referenced', async () => {
  await closeSettingsIfOpen();
  await pressKeys('ctrl+n');
  noteId = (await waitFor(async () => (await storedNotes())[0], 'the stored note')).id;
  await focusEditor();
  await typeText('Photo');
  await waitFor(() => $('editor').value === 'Photo', 'the typed text');
  const files = new DataTransfer();
  files.items.add(await pngFile(PARAMS.colour));
  $('image-input').files = files.files;
  $('image-input').dispatchEvent(new Event('change', { bubbles: true }));
  attachmentId = (await waitFor(() => REFERENCE.exec($('editor').value), 'the reference in the text'))[1];
  await waitFor(async () => (await storedNote(noteId))?.body === $('editor').value, 'the note saved with the reference');
  await waitFor(() => $('attachment-section').querySelector('.attachment-card[data-state="ready"]'), 'the card under the editor');
});

test('the sync uploads the image and sends the note', async () => {
  await syncUntil(async () => {
    const note = await storedNote(noteId);
    const [row] = await sql('SELECT record_json FROM attachments WHERE id = $1', [attachmentId]);
    return note?.serverRevision >= 1 && note.syncedBody === note.body && (await outboxIds()).length === 0
      && row && JSON.parse(row.record_json).uploadedFor;
  }, 'the note and its image on the server');
  log(`noteId ${noteId}`);
  log(`attachmentId ${attachmentId}`);
});
