// Runs inside the real app's page. Helpers: test, assert, sleep, waitFor, log.
const shell = window.__ORVANE_SHELL__;

test('the app origin is a secure context with Web Crypto', async () => {
  assert.equal(location.origin, 'orvane://localhost');
  assert.equal(window.isSecureContext, true);
  assert.ok(crypto.subtle, 'crypto.subtle');
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));
  assert.equal(new Uint8Array(digest)[0], 0xba);
  assert.equal(typeof crypto.randomUUID(), 'string');
});

test('the window opens at its configured size', () => {
  assert.equal(window.innerWidth, 1180);
  assert.equal(window.innerHeight, 780);
});

test('the shell global is present, frozen and not replaceable', () => {
  assert.ok(shell, 'bridge injected');
  assert.equal(shell.platform, 'linux');
  assert.ok(Object.isFrozen(shell));
  window.__ORVANE_SHELL__ = null;
  assert.equal(window.__ORVANE_SHELL__, shell);
});

test('files are served with their own type and nosniff', async () => {
  const sheet = document.querySelector('link[rel=stylesheet]').href;
  const script = document.querySelector('script[type=module]').src;
  for (const [url, type, policy] of [[sheet, 'text/css', false], [script, 'text/javascript', false], ['/', 'text/html', true]]) {
    const response = await fetch(url);
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type').split(';')[0], type, url);
    assert.equal(response.headers.get('x-content-type-options'), 'nosniff', url);
    assert.equal(response.headers.has('content-security-policy'), policy, url);
  }
  assert.equal(getComputedStyle(document.querySelector('.app-shell')).display, 'grid');
});

test('an inline script is blocked by the policy', async () => {
  let violation = null;
  document.addEventListener('securitypolicyviolation', (e) => { violation = e; }, { once: true });
  const script = document.createElement('script');
  script.textContent = 'window.__inlineRan = true;';
  document.body.append(script);
  await waitFor(() => violation);
  assert.equal(window.__inlineRan, undefined);
  assert.ok(String(violation.violatedDirective).startsWith('script-src'), violation.violatedDirective);
});

test('window.open and navigation to another origin are refused', async () => {
  assert.equal(window.open('https://example.org/', '_blank'), null);
  const frame = document.createElement('iframe');
  document.body.append(frame);
  location.href = 'https://example.org/';
  await sleep(500);
  assert.equal(location.origin, 'orvane://localhost');
  frame.remove();
});

test('a command round trip resolves with its value', async () => {
  const value = { text: '中文 "quoted" \\ slash', n: 42, list: [1, null, true] };
  assert.deepEqual(await shell.invoke('native_test_echo', { request: value }), value);
  assert.equal(await shell.invoke('plugin:app|version'), '0.9.14');
});

test('unknown commands reject with the exact text', async () => {
  await assert.rejects(shell.invoke('native_nope', {}), 'Command native_nope not found');
  await assert.rejects(shell.invoke('NATIVE_TEST_ECHO'), 'Command NATIVE_TEST_ECHO not found');
  await assert.rejects(shell.invoke('plugin:process|exit'), 'Command plugin:process|exit not found');
});

test('the opener refuses addresses outside the download path', async () => {
  for (const url of ['https://example.org/downloads/x', 'http://orvane.app/downloads/x', 'file:///etc/passwd']) {
    const error = await assert.rejects(shell.invoke('plugin:opener|open_url', { url }));
    assert.ok(String(error).startsWith('Not allowed to open url'), String(error));
  }
});

test('events arrive in order, only while listened to', async () => {
  const seen = [];
  const channel = shell.openChannel((payload) => seen.push(payload));
  await shell.invoke('plugin:event|listen', { event: 'orvane-test', handler: { __orvaneChannel: channel } });
  const payloads = Array.from({ length: 30 }, (_, i) => ({ i }));
  await shell.invoke('native_test_emit', { request: { event: 'orvane-test', payloads } });
  await shell.invoke('native_test_emit', { request: { event: 'orvane-other', payloads: [{ i: -1 }] } });
  await shell.invoke('native_test_emit', { request: { event: 'orvane-test', window: 'other', payloads: [{ i: -2 }] } });
  await waitFor(() => seen.length >= 30);
  await sleep(100);
  assert.deepEqual(seen, payloads);
  await shell.invoke('plugin:event|unlisten', { event: 'orvane-test', handler: channel });
  await shell.invoke('native_test_emit', { request: { event: 'orvane-test', payloads: [{ i: 99 }] } });
  await sleep(100);
  assert.equal(seen.length, 30);
});

test('channel messages arrive in order', async () => {
  const seen = [];
  const id = shell.openChannel((message) => seen.push(message.index));
  assert.equal(await shell.invoke('native_test_channel', { request: { count: 50 }, onEvent: { __orvaneChannel: id } }), 50);
  await waitFor(() => seen.length >= 50);
  assert.deepEqual(seen, Array.from({ length: 50 }, (_, i) => i));
});
