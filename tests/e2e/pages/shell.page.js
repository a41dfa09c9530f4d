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

test('a request carries what JSON.stringify would write of it, long texts included', async () => {
  const long = 'a line with "quotes", \\, a tab\t and 中文\n'.repeat(40000);
  const value = {
    first: long, second: `${long}!`, skipped: undefined, fn() {}, list: [undefined, () => 1, 2],
    stamp: new Date(Date.UTC(2024, 0, 2)), own: { toJSON: (key) => `as ${key}` },
  };
  assert.deepEqual(await shell.invoke('native_test_echo', { request: value }), JSON.parse(JSON.stringify(value)));
  const cycle = {};
  cycle.self = cycle;
  const error = await assert.rejects(shell.invoke('native_test_echo', { request: cycle }));
  assert.ok(String(error).startsWith('invalid args for command native_test_echo: '), String(error));
});

test('unknown commands reject with the exact text', async () => {
  await assert.rejects(shell.invoke('native_nope', {}), 'Command native_nope not found');
  await assert.rejects(shell.invoke('NATIVE_TEST_ECHO'), 'Command NATIVE_TEST_ECHO not found');
  await assert.rejects(shell.invoke('plugin:process|exit'), 'Command plugin:process|exit not found');
});

test('the opener refuses addresses outside the download path', async () => {
  for (const url of ['https://example.org/downloads/x', 'http://orvane.app/downloads/x', 'file:///etc/passwd',
    'https://orvane.app/downloads/..%2fx', 'https://orvane.app/downloads/..%5C..%5Cx', 'https://orvane.app/downloads/%252e%252e%252fx']) {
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

test('bridge handlers answer wrong argument types with the argument text', async () => {
  const channel = { __orvaneChannel: 1 };
  const cases = [
    ['plugin:event|unlisten', { event: 5, handler: 1 },
      'invalid args `event` for command `unlisten`: invalid type: integer `5`, expected a string'],
    ['plugin:event|unlisten', { event: 'e', handler: 'x' },
      'invalid args `handler` for command `unlisten`: invalid type: string "x", expected u64'],
    ['plugin:event|unlisten', { event: 'e', handler: -1 },
      'invalid args `handler` for command `unlisten`: invalid value: integer `-1`, expected u64'],
    ['plugin:event|unlisten', { event: 'e' },
      'invalid args `handler` for command `unlisten`: command unlisten missing required key handler'],
    ['plugin:event|listen', { event: ['e'], handler: channel },
      'invalid args `event` for command `listen`: invalid type: sequence, expected a string'],
    ['plugin:event|listen', { event: 'e', handler: 7 },
      'invalid args `handler` for command `listen`: invalid type: integer `7`, expected a channel'],
    ['plugin:event|listen', { event: 'e', handler: { __orvaneChannel: 'x' } },
      'invalid args `handler` for command `listen`: invalid type: string "x", expected u64'],
    ['native_test_channel', { onEvent: { __orvaneChannel: 'x' } },
      'invalid args `onEvent` for command `native_test_channel`: invalid type: string "x", expected u64'],
    ['native_test_channel', { onEvent: [] },
      'invalid args `onEvent` for command `native_test_channel`: invalid type: sequence, expected a channel'],
    ['native_test_channel', { onEvent: channel, request: 5 },
      'invalid args `request` for command `native_test_channel`: invalid type: integer `5`, expected struct ChannelRequest'],
    ['native_test_channel', { onEvent: channel, request: { count: 'many' } },
      'invalid args `request` for command `native_test_channel`: invalid type: string "many", expected i32'],
    ['native_test_emit', { request: 'x' },
      'invalid args `request` for command `native_test_emit`: invalid type: string "x", expected struct EmitRequest'],
    ['native_test_emit', { request: { event: 1, payloads: [] } },
      'invalid args `request` for command `native_test_emit`: invalid type: integer `1`, expected a string'],
    ['native_test_emit', { request: { event: 'e', payloads: {} } },
      'invalid args `request` for command `native_test_emit`: invalid type: map, expected a sequence'],
    ['native_test_emit', { request: { event: 'e', payloads: [], window: false } },
      'invalid args `request` for command `native_test_emit`: invalid type: boolean `false`, expected a string'],
    ['plugin:opener|open_url', { url: 5 },
      'invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string'],
    ['plugin:opener|open_url', {},
      'invalid args `url` for command `open_url`: command open_url missing required key url'],
  ];
  for (const [command, args, expected] of cases) {
    await assert.rejects(shell.invoke(command, args), expected, `${command} ${JSON.stringify(args)}`);
  }
  // Still answering.
  assert.equal(await shell.invoke('plugin:app|version'), '0.9.14');
});

test('results that look like failures or end in spaces are results', async () => {
  for (const value of [{ ok: false, error: 'x' }, ' ', 'ends in a space ', '{"ok":false,"error":"x"}', [' '], null, 0, '']) {
    assert.deepEqual(await shell.invoke('native_test_echo', { request: value }), value, JSON.stringify(value));
  }
  await assert.rejects(shell.invoke('native_test_echo_missing'), 'Command native_test_echo_missing not found');
});

test('arguments nested too deep are refused before they are copied', async () => {
  let deep = [];
  for (let i = 0; i < 10000; i++) deep = [deep];
  await assert.rejects(shell.invoke('native_test_echo', { request: deep }),
    'invalid args `request` for command `native_test_echo`: nesting deeper than 128 levels');
  let fits = 1;
  for (let i = 0; i < 127; i++) fits = [fits];
  assert.deepEqual(await shell.invoke('native_test_echo', { request: fits }), fits);
});

test('an unknown huge command name comes back cut', async () => {
  const name = `native_${'x'.repeat(16 * 1024 * 1024)}`;
  await assert.rejects(shell.invoke(name), `Command ${name.slice(0, 128)}… not found`);
  await assert.rejects(shell.invoke(`plugin:${name}`), `Command plugin:${name.slice(0, 121)}… not found`);
});

test('the bridge answers only the main frame', async () => {
  const refused = { ok: false, error: "calls are accepted only from the app's main frame" };
  const message = JSON.stringify({ cmd: 'native_test_echo', args: { request: 'from a frame' } });
  const post = async (handler, text) => JSON.parse(await handler.postMessage(text));
  // The handler itself, without the bridge around it, is refused in the main frame too.
  assert.deepEqual(await post(window.webkit.messageHandlers.orvane, message), refused);
  const sheet = document.querySelector('link[rel=stylesheet]').href;
  const frames = [
    // The window's navigation policy keeps a srcdoc frame on its first empty document.
    ['srcdoc', (f) => { f.srcdoc = '<!doctype html><p>inside</p>'; }, (d) => d.readyState === 'complete'],
    ['about:blank', () => {}, (d) => d.readyState === 'complete'],
    ['app origin', (f) => { f.src = sheet; }, (d) => d.readyState === 'complete' && d.URL === sheet],
  ];
  for (const [name, setup, ready] of frames) {
    const frame = document.createElement('iframe');
    setup(frame);
    document.body.append(frame);
    await waitFor(() => frame.contentDocument && ready(frame.contentDocument), `${name} frame`);
    const inner = frame.contentWindow;
    assert.equal(inner.origin, 'orvane://localhost', name);
    assert.equal(inner.__ORVANE_SHELL__, undefined, name);
    const handler = inner.webkit && inner.webkit.messageHandlers && inner.webkit.messageHandlers.orvane;
    assert.ok(handler, `${name}: the handler is visible to the frame`);
    assert.deepEqual(await post(handler, message), refused, name);
    assert.deepEqual(await post(handler, '0'.repeat(64) + message), refused, name);
    frame.remove();
  }
  assert.equal(await shell.invoke('native_test_echo', { request: 'main' }), 'main');
});
