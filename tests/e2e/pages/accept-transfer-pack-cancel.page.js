// A folder picked in the native dialog (answered from ORVANE_TEST_DIALOG)
// shows its packing as the station's progress; the test app holds the
// packing half way (ORVANE_TEST_FAIL_AT=folder_pick.half_way) until 取消整理
// cancels it, which leaves no card behind.
const cards = () => [...document.querySelectorAll('#transfer-list [data-transfer-id]')];
const progressText = () => `${$('utility-progress').hidden ? 'hidden' : 'shown'}: `
  + `${$('utility-progress').textContent} | ${$('utility-status')?.textContent}`;

test('the packing of a picked folder shows and 取消整理 cancels it', async () => {
  await closeSettingsIfOpen();
  await waitLong(() => $('transfer-list').textContent.includes('中转站现在是空的。'), 'the started station');
  $('open-transfers').click();
  await waitFor(() => $('utility-dialog').open, 'the open station');
  // Until start-up has wholly finished, folder picks are refused; ask again then.
  const busy = '请先关闭当前弹窗，再拖入文件';
  await waitLong(async () => {
    $('utility-status').textContent = '';
    $('pick-folder').click();
    const answer = await waitLong(() => {
      const text = $('utility-status').textContent;
      return text === busy || text.startsWith('正在读取并整理所选文件夹') ? text : null;
    }, () => `an answer to the pick (${progressText()})`);
    if (answer === busy) await sleep(300);
    return answer !== busy;
  }, () => `a folder pick taken (${progressText()})`);
  const summary = await waitLong(() => {
    const text = $('utility-progress').hidden ? '' : $('utility-progress').querySelector('.transfer-progress-summary').textContent;
    return text.startsWith('整理文件夹 · ') ? text : null;
  }, () => `the packing's progress (${progressText()})`);
  log(`packing ${summary}`);
  assert.ok(/^整理文件夹 · \d+% · [\d.]+ MB \/ [\d.]+ MB$/.test(summary), summary);
  assert.ok(Number(summary.match(/(\d+)%/)[1]) >= 50, summary);
  assert.ok($('utility-progress').querySelector('progress').value >= 50);
  const cancel = $('pause-transfer');
  assert.equal(cancel.hidden, false, 'the cancel button shows');
  assert.equal(cancel.textContent, '取消整理');
  cancel.click();
  await waitLong(() => $('utility-status').textContent === '已取消整理文件夹，原文件没有修改；可重新选择上传。',
    () => `the cancelled packing (${progressText()})`);
  await waitLong(() => $('utility-progress').hidden, () => `the progress area to close (${progressText()})`);
  assert.equal(cards().length, 0, 'no card');
  assert.ok($('transfer-list').textContent.includes('中转站现在是空的。'));
  log('cancelled');
});
