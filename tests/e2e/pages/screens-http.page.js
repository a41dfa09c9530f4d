// Pairing from a device set up with an http server: the dialog says only that
// pairing needs https and what to do instead, with no code, QR code or
// button that cannot work there. `$` and `click` come from the preludes.

test('adding a device on an http server says pairing needs https and what to do instead', async () => {
  await click($('settings-button'));
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await waitFor(() => $('pair-add-device').disabled === false, 'the add-device button');
  await click($('pair-add-device'));
  const dialog = await waitFor(() => ($('device-pairing')?.open ? $('device-pairing') : null), 'the pairing dialog');
  const error = dialog.querySelector('[data-pair="error"]');
  await waitFor(() => error.hidden === false, 'the error line');
  assert.equal(error.textContent, '设备配对只支持正式 HTTPS 同步服务。可在新设备的同步设置中手动填写相同的云端同步地址、访问令牌和端到端加密密钥。');
  // What WebKit draws: the header, the close button and that one line.
  const drawn = [...dialog.querySelectorAll('*')]
    .filter((element) => element.children.length === 0 && element.getClientRects().length > 0 && element.textContent.trim() !== '')
    .map((element) => element.textContent.trim());
  assert.deepEqual(drawn, ['Orvane · 设备连接', '连接我的设备', '×', error.textContent]);
  for (const part of ['qr', 'code-output', 'copy', 'retry']) {
    assert.equal(dialog.querySelector(`[data-pair="${part}"]`).getClientRects().length, 0, part);
  }
});
