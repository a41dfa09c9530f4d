// Owner: a configured instance hands its configuration to a new device.
// PARAMS: noteId (a note it holds).

step('the owner has its note and shows a one-time code', async () => {
  await closeSettingsIfOpen();
  await syncUntil(async () => (await storedNote(PARAMS.noteId))?.serverRevision >= 1, 'the note');
  $('settings-button').click();
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings');
  await waitFor(() => !$('pair-add-device').disabled, 'the enabled "add device" button');
  $('pair-add-device').click();
  await waitFor(() => $('device-pairing')?.open, 'the pairing dialog');
  assert.equal(pair('owner').hidden, false);
  assert.equal(pair('receiver').hidden, true);
  const code = await waitLong(() => pair('code-output').value, () => `the code (${dialogState()})`);
  assert.equal(pair('status').textContent, '用新设备扫码或输入连接码，然后回来确认授权。');
  await mailPut('code', code);
});

step('the owner sees the request and allows it', async () => {
  await waitLong(() => pair('approval').hidden === false, () => `the request (${dialogState()})`);
  assert.equal(pair('status').textContent, '请确认新设备');
  const requester = pair('requester').textContent;
  assert.ok(/^“.+”请求连接你的笔记。确认是你自己的设备后再允许。$/.test(requester), requester);
  pair('approve').click();
  await waitLong(() => pair('status').textContent === '新设备已连接。原设备的登录、笔记和密钥保持不变。',
    () => `the connected status (${dialogState()})`);
  assert.equal(pair('code-output').value, '连接码已失效');
  assert.equal(pair('done').hidden, false);
  pair('done').click();
  await waitFor(() => !$('device-pairing').open, 'the dialog to close');
});
