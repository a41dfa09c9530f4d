// The sending instance's transfer station: a folder dragged onto the window
// (played through the shell's two drag hooks by the test build's
// native_test_drag) is packed and sent; then a file picked in the native
// dialog (answered from ORVANE_TEST_DIALOG) shows its progress while the
// server holds its second chunk, is paused from its card, and resumed once
// the test lets the server go on (mail "held", "paused", "unheld").
const cardOf = (id) => document.querySelector(`#transfer-list [data-transfer-id="${CSS.escape(id)}"]`);
const cards = () => [...document.querySelectorAll('#transfer-list [data-transfer-id]')];
const cardNamed = (name) => cards().find((card) => card.querySelector('.transfer-name')?.textContent === name);
const listText = () => `${$('utility-status')?.textContent} | ${cards().map((c) => c.textContent).join(' / ')}`;
// The drag can come and go before the observer is called, so each change
// also says whether the hint was showing before it.
let hintShown = false;
new MutationObserver((records) => {
  if ($('transfer-drag-hint').hidden === false) hintShown = true;
  if (records.some((record) => record.attributeName === 'hidden' && record.oldValue === null)) hintShown = true;
}).observe($('transfer-drag-hint'), { attributes: true, attributeOldValue: true });

step('a folder dropped on the window is packed and sent', async () => {
  await closeSettingsIfOpen();
  await waitLong(() => $('transfer-list').textContent.includes('中转站现在是空的。'), 'the started station');
  $('open-transfers').click();
  await waitFor(() => $('utility-dialog').open, 'the open station');
  // The page takes drops once start-up has wholly finished (the Markdown
  // folder's first start included, slow on a loaded machine); until then a
  // drag shows nothing. Drag over the window and away until the hint shows.
  await waitLong(async () => {
    await window.__ORVANE_SHELL__.invoke('native_test_drag', { request: { paths: [PARAMS.folder], action: 'leave' } });
    await sleep(200);
    return hintShown;
  }, 'the drop hint while a drag is over the window');
  assert.equal($('transfer-drag-hint').hidden, true, 'the hint went away with the drag');
  await window.__ORVANE_SHELL__.invoke('native_test_drag', { request: { paths: [PARAMS.folder] } });
  const card = await waitLong(() => cardNamed(`${PARAMS.folderName}.zip`), () => `the folder's card (${listText()})`);
  const id = card.dataset.transferId;
  const button = await waitLong(() => cardOf(id)?.querySelector('[data-action="download"]'),
    () => `the sent folder (${listText()})`, 180000);
  assert.equal(button.textContent, '下载文件夹（ZIP）');
  assert.equal(cardOf(id).querySelector('.transfer-icon').textContent, '夹');
  assert.equal(cardOf(id).querySelector('.transfer-folder').textContent, PARAMS.folderLine);
  assert.equal($('transfer-drag-hint').hidden, true, 'the hint went away with the drop');
  log(`folderId ${id}`);
});

step('a picked file shows its progress, is paused and resumes', async () => {
  $('pick-transfer').click();
  const card = await waitLong(() => cardNamed(PARAMS.fileName), () => `the file's card (${listText()})`);
  const id = card.dataset.transferId;
  // Past half way only with the bytes of the second chunk sent: it is held
  // unconfirmed, so a bar of confirmed chunks stops at the first.
  await waitLong(() => cardOf(id)?.querySelector('.transfer-progress progress')?.value > 50,
    () => `progress with the second chunk sent (${listText()})`);
  await mailWait('held');
  const bar = await waitLong(() => {
    const progress = cardOf(id)?.querySelector('.transfer-progress progress');
    return progress && progress.value > 0 ? progress : null;
  }, () => `progress past the first chunk (${listText()})`);
  assert.ok(bar.value < 100, `${bar.value}`);
  const summary = cardOf(id).querySelector('.transfer-progress-summary').textContent;
  assert.ok(summary.length > 0);
  log(`progress ${Math.round(bar.value)} ${summary}`);
  const pause = await waitLong(() => cardOf(id)?.querySelector('[data-action="pause"]'), () => `the pause button (${listText()})`);
  assert.equal(pause.textContent, '暂停上传');
  pause.click();
  const resume = await waitLong(() => cardOf(id)?.querySelector('[data-action="resume"]'), () => `the resume button (${listText()})`);
  assert.equal(resume.textContent, '继续上传');
  assert.ok(cardOf(id).textContent.includes('已暂停上传，等待你继续'), listText());
  await mailPut('paused', id);
  await mailWait('unheld');
  cardOf(id).querySelector('[data-action="resume"]').click();
  await waitLong(() => cardOf(id)?.querySelector('[data-action="download"]'), () => `the sent file (${listText()})`, 180000);
  log(`fileId ${id}`);
});
