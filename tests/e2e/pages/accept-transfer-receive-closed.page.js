// The receiving instance again: the folder is downloaded with the station
// closed at once, which takes the save token; the download is verified all
// the same and waits for the card's button, whose save onto the name the
// dialog answers (the file saved before) is refused as a taken name.
const cardOf = (id) => document.querySelector(`#transfer-list [data-transfer-id="${CSS.escape(id)}"]`);
const cards = () => [...document.querySelectorAll('#transfer-list [data-transfer-id]')];
const listText = () => `${$('utility-status')?.textContent} | ${cards().map((c) => c.textContent).join(' / ')}`;
// Every text the status line shows: a list refresh that ends just after
// the refusal replaces it with its own.
const statuses = [];
new MutationObserver(() => statuses.push($('utility-status').textContent))
  .observe($('utility-status'), { childList: true, characterData: true, subtree: true });
const storedState = async (id) => {
  const [row] = await sql('SELECT record_json AS json FROM transfer_records WHERE id = ?', [id]);
  return row ? JSON.parse(row.json).downloadState : null;
};

step('a download left running when the station closes is verified, and saving onto a taken name says so', async () => {
  await closeSettingsIfOpen();
  $('open-transfers').click();
  await waitFor(() => $('utility-dialog').open, 'the open station');
  const id = PARAMS.folderId;
  const button = await waitLong(async () => {
    const found = cardOf(id)?.querySelector('[data-action="download"]');
    if (!found) {
      $('refresh-transfers').click();
      await sleep(500);
    }
    return found;
  }, () => `the listed folder (${listText()})`);
  assert.equal(button.textContent, '下载文件夹（ZIP）');
  button.click();
  // Closed once the download has begun (the server holds its chunk a moment).
  // A click the station does not take (the list's expiry check of the folder
  // runs that moment) leaves no sign: clicked again, as a user would.
  let clickedAt = Date.now();
  await waitLong(() => {
    if (cardOf(id)?.querySelector('.transfer-download')) return true;
    const again = cardOf(id)?.querySelector('[data-action="download"]');
    if (again && Date.now() - clickedAt > 10000) {
      again.click();
      clickedAt = Date.now();
    }
    return false;
  }, () => `the download under way (${listText()})`);
  $('close-utility').click();
  assert.equal($('utility-dialog').open, false);
  let state = null;
  await waitLong(async () => {
    state = await storedState(id);
    return state === 'ready';
  }, () => `the download verified with the station closed (at ${state})`, 180000);
  $('open-transfers').click();
  await waitFor(() => $('utility-dialog').open, 'the station open again');
  const save = await waitLong(() => cardOf(id)?.querySelector('[data-action="save"]'), () => `the save button (${listText()})`);
  assert.equal(save.textContent, '另存文件夹（ZIP）');
  assert.ok(cardOf(id).textContent.includes('下载已校验，可另存到本机'), listText());
  save.click();
  const taken = '这个文件名已被占用，未覆盖原有文件；请换一个新文件名另存';
  await waitLong(() => statuses.includes(taken), () => `the refusal (${listText()})`);
  // The card keeps saying it, beside its 另存文件.
  assert.ok(cardOf(id).textContent.includes(taken), listText());
  log('refused');
});
