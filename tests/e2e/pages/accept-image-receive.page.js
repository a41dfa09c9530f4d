// Instance B: a note with an image synced from another device; the image is
// fetched, stored, and shown under the note and in the viewer.
// PARAMS: noteId, attachmentId, colour ([r, g, b]).

// The first pixel of a shown image, drawn again into a canvas.
async function firstPixel(image) {
  await image.decode();
  const canvas = document.createElement('canvas');
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext('2d');
  context.drawImage(image, 0, 0);
  return [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)];
}

test('the note and its image arrive', async () => {
  await closeSettingsIfOpen();
  await syncUntil(async () => rowOf(PARAMS.noteId)
    && (await sql('SELECT id FROM attachments WHERE id = $1', [PARAMS.attachmentId])).length === 1,
  'the note and the fetched image');
  assert.equal(listedRows()[0].title, 'Photo');
  assert.equal(listedRows()[0].preview, '1 张图片');
});

test('the note shows the image under the text and in the viewer', async () => {
  await openNote(PARAMS.noteId);
  const section = $('attachment-section');
  const card = await waitLong(() => section.querySelector('.attachment-card[data-state="ready"]'), 'a ready card');
  assert.equal(section.hidden, false);
  assert.equal(section.querySelectorAll('.attachment-card').length, 1);
  const thumbnail = card.querySelector('.attachment-thumbnail img');
  assert.ok(thumbnail.src.startsWith('blob:'), thumbnail.src);
  assert.deepEqual(await firstPixel(thumbnail), PARAMS.colour);

  card.querySelector('.attachment-thumbnail').click();
  await waitFor(() => $('image-viewer').open, 'the viewer');
  const shown = $('image-viewer').querySelector('.image-viewer-image');
  assert.deepEqual(await firstPixel(shown), PARAMS.colour);
  await pressKeys('Escape');
  await waitFor(() => !$('image-viewer').open, 'the viewer to close');
});
