// The transfer station deletes a listed transfer: after the confirmation it
// leaves the server and the list.
const cardOf = (id) => document.querySelector(`#transfer-list [data-transfer-id="${CSS.escape(id)}"]`);
const cards = () => [...document.querySelectorAll('#transfer-list [data-transfer-id]')];
const listText = () => `${$('utility-status')?.textContent} | ${cards().map((c) => c.textContent).join(' / ')}`;
// Every text the status line showed, since a later refresh replaces it.
const statuses = [];
new MutationObserver(() => statuses.push($('utility-status').textContent))
  .observe($('utility-status'), { childList: true, characterData: true, subtree: true });

step('the transfer is deleted from the station', async () => {
  await closeSettingsIfOpen();
  // The station has started once it drew its list.
  await waitLong(() => $('transfer-list').childElementCount > 0, 'the started station');
  $('open-transfers').click();
  await waitFor(() => $('utility-dialog').open, 'the open station');
  const button = await waitLong(() => cardOf(PARAMS.id)?.querySelector('[data-action="delete"]'), () => `the card (${listText()})`);
  assert.equal(button.textContent, '删除');
  button.click();
  const accept = await waitFor(() => document.querySelector('.confirm-dialog-accept'), 'the confirmation');
  accept.click();
  await waitLong(() => statuses.includes('已从中转站删除，原文件和已另存副本保留。'),
    () => `the deletion (${listText()})`);
  await waitLong(() => !cardOf(PARAMS.id), () => `the card to leave the list (${listText()})`);
  log('deleted');
});
