// The settings overlay's own controls with real keys and clicks: the proposed
// key, showing it, a new key, the focus trap, the pairing dialog and closing.
// `$`, `control`, `click` and `select` come from the preludes.
const KEY = /^ovk1\.[A-Za-z0-9_-]{43}$/;

test('opening proposes the default address and a new masked key, and stores nothing', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  assert.equal($('server-url').value, 'https://orvane.app');
  assert.equal($('server-token').value, '');
  assert.ok(KEY.test($('vault-key').value), $('vault-key').value);
  assert.equal($('vault-key').type, 'password');
  assert.equal($('reveal-vault-key').textContent, '显示');
  assert.equal($('device-connection-state').textContent, '在已连接设备上生成连接码，在这里扫码或粘贴即可。');
  assert.equal($('pair-add-device').disabled, true);
  assert.equal($('pair-connect-device').disabled, false);
  assert.equal($('settings-error').textContent, '');
  const rows = await select("SELECT key FROM meta WHERE key IN ('serverUrl', 'serverToken', 'vaultKey')");
  assert.deepEqual(rows, []);
});

test('show, hide and a new key', async () => {
  await click($('reveal-vault-key'));
  await waitFor(() => $('vault-key').type === 'text', 'the key in clear');
  assert.equal($('reveal-vault-key').textContent, '隐藏');
  await click($('reveal-vault-key'));
  await waitFor(() => $('vault-key').type === 'password', 'the key masked');
  assert.equal($('reveal-vault-key').textContent, '显示');

  const proposed = $('vault-key').value;
  await click($('generate-vault-key'));
  await waitFor(() => $('vault-key').value !== proposed, 'a new key');
  assert.ok(KEY.test($('vault-key').value), $('vault-key').value);
  assert.equal($('vault-key').type, 'text');
  assert.equal($('reveal-vault-key').textContent, '隐藏');
  assert.equal($('toast').textContent, '已生成新的加密密钥；请妥善保存。 ');
});

test('Tab and Shift+Tab stay inside the overlay', async () => {
  $('save-settings').focus();
  await control('/key', { keys: ['Tab'] });
  await waitFor(() => document.activeElement === $('close-settings'), 'the focus on the first control');
  await control('/key', { keys: ['shift+Tab'] });
  await waitFor(() => document.activeElement === $('save-settings'), 'the focus on the last control');
});

test('on a device without a configuration, connecting opens the pairing dialog as receiver', async () => {
  await click($('pair-connect-device'));
  const dialog = await waitFor(() => ($('device-pairing')?.open ? $('device-pairing') : null), 'the pairing dialog');
  assert.equal(dialog.querySelector('[data-pair="receiver"]').hidden, false);
  assert.equal(dialog.querySelector('[data-pair="owner"]').hidden, true);
  assert.equal(dialog.querySelector('[data-pair="status"]').textContent, '请在已连接设备的同步设置中选择“添加设备”。');
  await click(dialog.querySelector('[data-pair="close"]'));
  await waitFor(() => !dialog.open, 'the pairing dialog to close');
  assert.equal($('settings-overlay').hidden, false, 'the settings stay open');
});

test('cancel closes, gives the focus back and keeps nothing typed', async () => {
  await click($('cancel-settings'));
  await waitFor(() => $('settings-overlay').hidden, 'the overlay closed');
  assert.equal(document.querySelector('.app-shell').hasAttribute('inert'), false);
  const rows = await select("SELECT key FROM meta WHERE key IN ('serverUrl', 'serverToken', 'vaultKey')");
  assert.deepEqual(rows, []);

  await click($('settings-button'));
  await waitFor(() => $('settings-overlay').hidden === false, 'the overlay again');
  assert.equal($('vault-key').type, 'password', 'masked again');
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => $('settings-overlay').hidden, 'the overlay closed by Escape');
  assert.equal(document.activeElement, $('settings-button'));
});
