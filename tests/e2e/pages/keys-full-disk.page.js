// Saves refused by a full disk (the runner keeps the client database on a
// small file system of its own and fills it or frees it when asked at DISK):
// the failure shows, the user can still go to another note and begin a new
// one, and once there is space again every text is stored without another
// key or click, and the failure text goes. `$`, `control`, `click`, `select`,
// `escapeStartupSettings` and `newNoteByKey` come from the preludes.
const FAILED = '本机保存尚未完成，请重试';

const disk = async (what) => {
  const answer = await (await fetch(`${DISK}/${what}`, { method: 'POST' })).text();
  if (answer !== 'ok') throw new Error(`disk ${what}: ${answer}`);
};
const bodies = async () => (await select('SELECT body FROM notes')).map((row) => row.body).sort();
const rowTitled = (title) => [...document.querySelectorAll('#notes-list .note-row')]
  .find((row) => row.querySelector('.note-title')?.textContent.trim() === title) ?? null;

test('saves refused by a full disk are stored once space is back; the user can still switch notes', async () => {
  await escapeStartupSettings();
  await newNoteByKey('the first note');
  await control('/type', { text: 'first note' });
  await newNoteByKey('the second note');
  await control('/type', { text: 'second note' });
  await waitFor(async () => JSON.stringify(await bodies()) === JSON.stringify(['first note', 'second note']), 'both notes stored');

  await disk('fill');
  await control('/type', { text: ' typed while full' });
  await waitFor(() => $('editor').value === 'second note typed while full', 'the typed text');
  await waitFor(() => $('sync-label').textContent === FAILED, 'the save failure');

  // Another note opens; the unsaved one keeps its text in memory.
  const firstRow = await waitFor(() => rowTitled('first note'), 'the first note in the list');
  await click(firstRow.querySelector('.note-card'));
  await waitFor(() => $('editor').value === 'first note', 'the first note in the editor');
  // A new note begins too, and takes what is typed.
  await newNoteByKey('a note made while full');
  await control('/type', { text: 'made while full' });
  await waitFor(() => $('editor').value === 'made while full', 'its text');
  await waitFor(() => $('sync-label').textContent === FAILED, 'the failure again');
  assert.deepEqual(await bodies(), ['first note', 'second note'], 'nothing new could be stored');

  // Space comes back; nobody types or clicks.
  await disk('free');
  await waitFor(async () => JSON.stringify(await bodies())
    === JSON.stringify(['first note', 'made while full', 'second note typed while full']), 'every text stored');
  await waitFor(() => $('sync-label').textContent === '本机已保存', 'the failure text to go');
  assert.equal($('editor').value, 'made while full');
});
