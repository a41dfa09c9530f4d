// Receiver: a fresh instance joins with the code typed by real keys and gets
// the configuration and the notes. PARAMS: serverUrl, noteId, text.

step('a fresh instance opens the receiver side from the settings', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings a fresh start opens');
  await waitFor(() => !$('pair-connect-device').disabled, 'the enabled "connect" button');
  $('pair-connect-device').click();
  await waitFor(() => $('device-pairing')?.open, 'the pairing dialog');
  assert.equal(pair('receiver').hidden, false);
  assert.equal(pair('owner').hidden, true);
  assert.equal(pair('status').textContent, '请在已连接设备的同步设置中选择“添加设备”。');
});

step('the code and the server address typed in, the request is sent', async () => {
  const code = await mailWait('code');
  pair('code-input').focus();
  await typeText(code);
  await waitFor(() => pair('code-input').value === code, 'the typed code');
  // The server field sits in a collapsed section.
  pair('server').closest('details').open = true;
  pair('server').focus();
  await pressKeys('ctrl+a');
  await typeText(PARAMS.serverUrl);
  await waitFor(() => pair('server').value === PARAMS.serverUrl, 'the typed address');
  pair('join').click();
  await waitLong(() => /^请在“.+”上允许连接。$/.test(pair('status').textContent),
    () => `the waiting status (${dialogState()})`);
  assert.equal(pair('join').disabled, true);
  assert.equal(pair('code-input').readOnly, true);
});

step('once allowed, the configuration is stored and the notes come', async () => {
  await waitLong(() => {
    // A retry button means the polls have stopped: nothing more will come.
    if (pair('retry').hidden === false) throw new Error(`the polls stopped (${dialogState()})`);
    return pair('status').textContent === '已连接，正在同步原来的笔记。本机已有笔记也会保留。';
  }, () => `the connected status (${dialogState()})`);
  assert.equal(pair('done').hidden, false);
  pair('done').click();
  await waitFor(() => !$('device-pairing').open, 'the dialog to close');
  await closeSettingsIfOpen();
  await syncUntil(async () => (await storedNote(PARAMS.noteId))?.body === PARAMS.text, 'the owner\'s note');
  await waitFor(() => rowOf(PARAMS.noteId), 'its row');
  await mailPut('paired', true);
});
