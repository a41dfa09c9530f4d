// The transfer station of the running app: a file picked in the native
// dialog (answered from ORVANE_TEST_DIALOG) goes through the native upload
// queue to the server and is listed; then it is deleted from the station.
const cardOf = (id) => document.querySelector(`#transfer-list [data-transfer-id="${CSS.escape(id)}"]`);
const cards = () => [...document.querySelectorAll('#transfer-list [data-transfer-id]')];
const listText = () => `${$('utility-status')?.textContent} | ${cards().map((c) => c.textContent).join(' / ')}`;
let transferId = null;

test('the station opens and a picked file is uploaded and listed', async () => {
  await closeSettingsIfOpen();
  // The station has started once it drew its (empty) list.
  await waitLong(() => $('transfer-list').textContent.includes('中转站现在是空的。'), 'the started station');
  $('open-transfers').click();
  await waitFor(() => $('utility-dialog').open, 'the open station');
  assert.equal($('utility-list-title').textContent, '最近中转');
  $('pick-transfer').click();
  const card = await waitLong(() => cards()[0], () => `a card (${listText()})`);
  transferId = card.dataset.transferId;
  await waitLong(() => cardOf(transferId)?.querySelector('[data-action="download"]'), () => `the ready card (${listText()})`, 180000);
  assert.ok(cardOf(transferId).textContent.includes(PARAMS.name), cardOf(transferId).textContent);
  log(`transferId ${transferId}`);
});

test('the transfer is deleted from the station', async () => {
  cardOf(transferId).querySelector('[data-action="delete"]').click();
  const accept = await waitFor(() => document.querySelector('.confirm-dialog-accept'), 'the confirmation');
  accept.click();
  await waitLong(() => $('utility-status').textContent === '已从中转站删除，原文件和已另存副本保留。',
    () => `the deletion (${listText()})`);
  await waitLong(() => !cardOf(transferId), 'the card to leave the list');
  log('deleted');
});
