// An image added to a note through the editor's picker: stored, referenced in
// the text, shown under the editor and opened in the viewer. The system file
// dialog is left out: the file goes straight into the picker's input.
// `$`, `control`, `click`, `select` and `pngFile` come from the preludes.
const REFERENCE = /^Photo\n!\[dot\.png\]\(attachment:([0-9a-f-]{36})\)\n$/;

test('the picked image is stored and referenced at the caret', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
  await control('/key', { keys: ['ctrl+n'] });
  await waitFor(() => document.activeElement === $('editor'), 'the new note in the editor');
  await control('/type', { text: 'Photo' });
  await waitFor(() => $('editor').value === 'Photo', 'the typed text');

  // A click on the add-image button would open the system file dialog.
  const files = new DataTransfer();
  files.items.add(await pngFile('#c03'));
  $('image-input').files = files.files;
  $('image-input').dispatchEvent(new Event('change', { bubbles: true }));

  const match = await waitFor(() => REFERENCE.exec($('editor').value), 'the reference in the text');
  const id = match[1];
  const stored = await waitFor(async () => (await select('SELECT record_json FROM attachments WHERE id = $1', [id]))[0], 'the stored image');
  assert.equal(JSON.parse(stored.record_json).name, 'dot.png');
  await waitFor(async () => (await select('SELECT body FROM notes'))[0]?.body === $('editor').value, 'the note saved with it');
  // The list is drawn again once the save is done, which may come after the read above.
  const row = await waitFor(() => {
    const shown = document.querySelector('#notes-list .note-row');
    return shown?.querySelector('.note-preview').textContent === '1 张图片' ? shown : null;
  }, 'the image count in the row');
  assert.equal(row.querySelector('.note-title').textContent, 'Photo');
  log(`attachmentId ${id}`);
});

test('the gallery shows it and the viewer opens and closes', async () => {
  const section = $('attachment-section');
  const card = await waitFor(() => section.querySelector('.attachment-card[data-state="ready"]'), 'a ready card');
  assert.equal(section.hidden, false);
  assert.equal(section.querySelectorAll('.attachment-card').length, 1);
  const thumbnail = card.querySelector('.attachment-thumbnail');
  assert.ok(thumbnail.querySelector('img').src.startsWith('blob:'));

  await click(thumbnail);
  await waitFor(() => $('image-viewer').open, 'the viewer');
  assert.ok($('image-viewer').querySelector('.image-viewer-image').src.startsWith('blob:'));
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => !$('image-viewer').open, 'the viewer to close');
});
