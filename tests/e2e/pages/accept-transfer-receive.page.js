// The receiving instance's transfer station: the file sent by the other
// instance is listed, downloaded through the native download queue, verified
// and saved through the save dialog (answered from ORVANE_TEST_DIALOG).
const cardOf = (id) => document.querySelector(`#transfer-list [data-transfer-id="${CSS.escape(id)}"]`);
const cards = () => [...document.querySelectorAll('#transfer-list [data-transfer-id]')];
const listText = () => `${$('utility-status')?.textContent} | ${cards().map((c) => c.textContent).join(' / ')}`;

step('the other instance\'s file is downloaded and saved', async () => {
  await closeSettingsIfOpen();
  await waitLong(() => $('transfer-list').textContent.includes('中转站现在是空的。'), 'the started station');
  $('open-transfers').click();
  await waitFor(() => $('utility-dialog').open, 'the open station');
  const id = PARAMS.fileId;
  const button = await waitLong(async () => {
    const found = cardOf(id)?.querySelector('[data-action="download"]');
    if (!found) {
      $('refresh-transfers').click();
      await sleep(500);
    }
    return found;
  }, () => `the listed file (${listText()})`);
  assert.equal(button.textContent, '下载');
  assert.ok(cardOf(id).textContent.includes(PARAMS.fileName), listText());
  button.click();
  // A click the station does not take (the list's expiry check of the file
  // runs that moment) leaves the button as it was: clicked again, as a user would.
  let clickedAt = Date.now();
  await waitLong(() => {
    if (cardOf(id)?.textContent.includes('已另存到本机')) return true;
    const again = cardOf(id)?.querySelector('[data-action="download"]');
    if (again?.textContent === '下载' && !cardOf(id).querySelector('.transfer-download') && Date.now() - clickedAt > 10000) {
      again.click();
      clickedAt = Date.now();
    }
    return false;
  }, () => `the saved file (${listText()})`, 180000);
  assert.equal(cardOf(id).querySelector('[data-action="download"]').textContent, '再次下载');
  log('saved');
});
