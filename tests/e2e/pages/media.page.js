// Runs inside the real app's page: a note export and an image save as the
// web client makes them (a "download" media file created, written, finished,
// handed to its save dialog, then discarded). The dialog is the app's own,
// answered from ORVANE_TEST_DIALOG; the runner checks what was written.
// PARAMS.saves names the saves to make, in order: "export", "image".
const shell = window.__ORVANE_SHELL__;
const call = (cmd, request) => shell.invoke(cmd, { request });

async function stored(name, mime, bytes) {
  const created = await call('native_file_create', { name, mime, byteLength: bytes.length, purpose: 'download' });
  const dataBase64 = btoa(String.fromCharCode(...bytes));
  await call('native_file_write', { handle: created.handle, offset: 0, dataBase64 });
  const finished = await call('native_file_finish', { handle: created.handle });
  assert.equal(finished.complete, true);
  return created.handle;
}

async function outcome(cmd, handle) {
  try {
    return JSON.stringify(await call(cmd, { handle }));
  } catch (error) {
    return String(error?.message ?? error);
  } finally {
    await call('native_file_discard', { handle });
  }
}

if (PARAMS.saves.includes('export')) test('a note export reaches the save dialog', async () => {
  const handle = await stored('Meeting notes.md', 'text/markdown', new TextEncoder().encode('# Notes\n'));
  log(`export ${await outcome('native_file_export', handle)}`);
});

if (PARAMS.saves.includes('image')) test('an image save reaches the save dialog', async () => {
  const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4, 5, 6];
  const handle = await stored('截图 1.PNG', 'image/png', new Uint8Array(png));
  log(`image ${await outcome('native_image_save', handle)}`);
});
