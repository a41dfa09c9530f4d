// The app started with its media folder on a full disk, holding a recording
// an earlier run left unfinished: the notes open, the recording view says
// what the recorder could not do, and the recording is listed.
const $ = (id) => document.getElementById(id);
const problem = () => document.querySelector('#recording-console .recording-problem')?.textContent;

test('the notes open and the recording view shows the recorder\'s problem and the recording', async () => {
  await waitFor(() => document.readyState === 'complete');
  await waitFor(() => problem() === '设备操作未完成，请检查权限和剩余存储空间',
    () => `the problem line (${problem()})`);
  assert.equal($('startup-error').hidden, true, 'no failure screen');
  if ($('settings-overlay').hidden === false) $('close-settings').click();
  $('open-transfers').click();
  await waitFor(() => $('utility-dialog').open, 'the station');
  document.querySelector('[data-utility-view="recording"]').click();
  await waitFor(() => document.querySelector('#transfer-list [data-transfer-id]'), 'the recording\'s card');
  const card = document.querySelector('#transfer-list [data-transfer-id]');
  assert.ok(card.textContent.includes('录音曾中断，原文件已保留'), card.textContent);
  assert.ok(!$('recording-console').hidden, 'the recording view is shown');
});
