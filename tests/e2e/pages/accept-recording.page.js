// A meeting recorded in the running app: 开始录音 starts the recorder (the
// microphone is a PulseAudio source fed with a tone), the dock shows the
// recording and its time running, a photo is added through the native
// dialog (answered from ORVANE_TEST_DIALOG), and the stop hands the
// recording to the upload queue; its card then shows the server's
// processing state.
const dockText = () => `${$('recording-dock-status')?.textContent} ${$('recording-dock-time')?.textContent}`
  + ` hidden=${$('recording-dock')?.hidden} | ${$('utility-status')?.textContent}`;
let recordingId = null;

test('开始录音 starts a recording; the dock shows it and its time runs', async () => {
  await closeSettingsIfOpen();
  await waitLong(() => $('transfer-list').textContent.includes('中转站现在是空的。'), 'the started station');
  assert.equal($('record-entry-label').textContent, '开始录音');
  $('open-recordings').click();
  await waitLong(() => $('recording-console').dataset.recordingState === 'recording', () => `the recording (${dockText()})`);
  assert.equal($('utility-dialog').open, true, 'the entry opens the recordings view');
  $('close-utility').click();
  await waitFor(() => !$('utility-dialog').open, 'the station to close');
  await waitLong(() => $('recording-dock').hidden === false && $('recording-dock-status').textContent === '正在录音',
    () => `the dock (${dockText()})`);
  assert.ok(document.body.classList.contains('has-recording-dock'));
  const first = $('recording-dock-time').textContent;
  assert.ok(/^\d\d:\d\d$/.test(first), first);
  await waitLong(() => $('recording-dock-time').textContent !== first, () => `the time to run (${dockText()})`);
  await waitLong(() => $('recording-dock-time').textContent >= '00:02', () => `two seconds (${dockText()})`);
  // The sidebar's entry shows its whole label while recording.
  const label = $('record-entry-label');
  assert.ok(/^暂停 \d\d:\d\d$/.test(label.textContent), label.textContent);
  assert.ok(label.scrollWidth <= label.clientWidth, `${label.textContent}: ${label.scrollWidth} > ${label.clientWidth}`);
  const entry = $('open-recordings').getBoundingClientRect();
  const transfer = $('open-transfers');
  assert.ok(transfer.scrollWidth <= transfer.clientWidth, `中转站: ${transfer.scrollWidth} > ${transfer.clientWidth}`);
  assert.ok(entry.right <= $('record-entry-stop').getBoundingClientRect().left, 'the entry and its stop side by side');
  log(`dock ${dockText()}`);
});

test('a photo is added from the recordings view', async () => {
  $('recording-dock-details').click();
  await waitFor(() => $('utility-dialog').open, 'the recordings view');
  assert.equal($('recording-dock').hidden, true, 'the dock hides under the station');
  await waitLong(() => !$('recording-album').hidden && !$('recording-album').disabled, 'the album button');
  $('recording-album').click();
  await waitLong(() => $('recording-photos').querySelectorAll('figure').length === 1,
    () => `the photo card (${dockText()})`);
});

test('the stop uploads the recording and its card shows the processing state', async () => {
  await waitLong(() => !$('recording-stop').disabled, 'the stop button');
  recordingId = (await window.__ORVANE_SHELL__.invoke('native_recording_status', {}))?.recordingId;
  assert.ok(/^[0-9a-f-]{36}$/.test(recordingId ?? ''), String(recordingId));
  $('recording-stop').click();
  const card = () => document.querySelector(`#transfer-list [data-transfer-id="${CSS.escape(recordingId)}"]`);
  await waitLong(() => card()?.textContent.includes('等待 Mac 处理'),
    () => `the processing state (${dockText()} | ${card()?.textContent})`, 180000);
  assert.equal($('recording-dock').hidden, true);
  log(`recordingId ${recordingId}`);
});
