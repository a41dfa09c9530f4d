// Pairing from a device set up with an http server: the dialog says that
// pairing needs https. `$` and `click` come from the preludes.

test('adding a device on an http server says pairing needs https', async () => {
  await click($('settings-button'));
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await waitFor(() => $('pair-add-device').disabled === false, 'the add-device button');
  await click($('pair-add-device'));
  const dialog = await waitFor(() => ($('device-pairing')?.open ? $('device-pairing') : null), 'the pairing dialog');
  const error = dialog.querySelector('[data-pair="error"]');
  await waitFor(() => error.hidden === false, 'the error line');
  assert.equal(error.textContent, '设备配对只支持正式 HTTPS 同步服务。');
});
