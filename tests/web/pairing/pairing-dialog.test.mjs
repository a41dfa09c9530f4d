// The pairing dialog on two jsdom pages against the fake server over TLS:
// the owner and receiver state machines, polls driven by a fake clock, the
// QR code drawn by the real generator and read back by the real reader,
// pictures and camera frames. Only the camera (and the Android scanner) is
// faked; jsdom has no 2D canvas, so a small pixel-buffer context stands in.

import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import QRCode from 'qrcode';
import jsQR from 'jsqr';
import pngjs from 'pngjs';

import { startFakeServer } from '../../fake-server/server.mjs';
import { pairingSessions } from '../../fake-server/pairing.mjs';
import {
  DevicePairingDialog,
  PAIRING_DIALOG_TEXTS,
  hasAnyConfig,
  isCompleteConfig,
  pairingDeviceName,
} from '../../../web/pairing/pairing-dialog.js';
import { PAIRING_QR_OPTIONS } from '../../../web/pairing/qr.js';
import { PAIRING_PROTOCOL_TEXTS } from '../../../web/pairing/texts.js';
import {
  PAIRING_ERROR_TEXTS,
  PAIRING_TTL_MS,
  createPairingJoin,
  pairingId,
  pairingLink,
  parsePairingCode,
} from '../../../web/pairing/pairing-protocol.js';
import { DEFAULT_SERVER_URL } from '../../../web/shell/ui-state.js';
import { FakeClock, settle } from '../notes/fake-clock.mjs';
import { trustingFetch } from './tls-fetch.mjs';

const { PNG } = pngjs;
const T = PAIRING_DIALOG_TEXTS;
const E = PAIRING_ERROR_TEXTS;
const TOKEN = 'owner-access-token-0123456789abcdef';
const KEY = `ovk1.${Buffer.alloc(32, 7).toString('base64url')}`;
const STORE_URL = new URL('../../../web/notes/store/client-store.js', import.meta.url).href;
const START = 1_700_000_000_000;

let server;
let tlsFetch;
let pages = [];
let skew = 0;

// The server's clock runs with the pages' clocks, `skew` ahead of them.
function serverNow() {
  const times = pages.map((page) => page.clock.now());
  return (times.length ? Math.max(...times) : START) + skew;
}

before(async () => {
  server = await startFakeServer({ tls: true, token: TOKEN, now: serverNow });
  tlsFetch = await trustingFetch(server.cert);
});

// Closes the pages of the last test and waits for their clean-up calls.
async function closePages() {
  await Promise.all(pages.map((page) => page.dialog.close()));
  await waitFor(() => server.log.every((entry) => entry.status !== null || entry.outcome === 'aborted'));
  for (const page of pages) page.window.close();
  pages = [];
}

after(async () => {
  await closePages();
  tlsFetch.close();
  await server.close();
});

beforeEach(async () => {
  await closePages();
  skew = 0;
  Object.assign(server.knobs, { pairing: true, pairingForgeNext: null, pairingRawNext: null, failNext: null });
  server.log.length = 0;
});

const waitFor = (done) => settle(done);

const pairingCalls = () => server.log
  .filter((entry) => entry.path.startsWith('/api/pairing/'))
  .map((entry) => `${entry.method} ${entry.path.replace(/sessions\/[A-Za-z0-9_-]{43}/, 'sessions/:id')}`);

// ---------------------------------------------------------------- page stand-ins

// jsdom has the dialog element but not its methods.
function installDialogMethods(window) {
  const proto = window.HTMLDialogElement.prototype;
  proto.showModal = function showModal() {
    if (this.hasAttribute('open')) throw new window.DOMException('already open', 'InvalidStateError');
    this.setAttribute('open', '');
  };
  proto.close = function close() {
    this.removeAttribute('open');
  };
}

// A 2D context over an RGBA buffer: what the QR generator, the picture
// reader and the camera loop use of a canvas. Resizing the canvas clears it.
class PixelContext {
  constructor(canvas, options) {
    this.canvas = canvas;
    this.options = options ?? {};
    this.buffer = null;
    this.draws = [];
  }

  get image() {
    const { width, height } = this.canvas;
    if (!this.buffer || this.buffer.width !== width || this.buffer.height !== height) {
      this.buffer = { width, height, data: new Uint8ClampedArray(width * height * 4) };
    }
    return this.buffer;
  }

  createImageData(width, height) {
    return { width, height, data: new Uint8ClampedArray(width * height * 4) };
  }

  putImageData(source, dx, dy) {
    const target = this.image;
    for (let y = 0; y < source.height; y += 1) {
      for (let x = 0; x < source.width; x += 1) {
        const tx = x + dx;
        const ty = y + dy;
        if (tx < 0 || ty < 0 || tx >= target.width || ty >= target.height) continue;
        const from = (y * source.width + x) * 4;
        target.data.set(source.data.subarray(from, from + 4), (ty * target.width + tx) * 4);
      }
    }
  }

  getImageData(sx, sy, width, height) {
    const out = this.createImageData(width, height);
    const source = this.image;
    for (let y = 0; y < height; y += 1) {
      const from = ((y + sy) * source.width + sx) * 4;
      out.data.set(source.data.subarray(from, from + width * 4), y * width * 4);
    }
    return out;
  }

  clearRect(x, y, width, height) {
    const target = this.image;
    for (let row = Math.max(0, y); row < Math.min(target.height, y + height); row += 1) {
      const start = (row * target.width + Math.max(0, x)) * 4;
      const end = (row * target.width + Math.min(target.width, x + width)) * 4;
      target.data.fill(0, start, end);
    }
  }

  // Nearest-neighbour scaling of a bitmap, or of a video's current frame.
  drawImage(source, dx, dy, dw, dh) {
    const frame = source.srcObject?.frame ?? source;
    this.draws.push({ width: dw, height: dh });
    const target = this.image;
    for (let y = 0; y < dh; y += 1) {
      const sy = Math.min(frame.height - 1, Math.floor((y * frame.height) / dh));
      for (let x = 0; x < dw; x += 1) {
        const sx = Math.min(frame.width - 1, Math.floor((x * frame.width) / dw));
        const from = (sy * frame.width + sx) * 4;
        target.data.set(frame.data.subarray(from, from + 4), ((y + dy) * target.width + x + dx) * 4);
      }
    }
  }
}

function installCanvas(window) {
  const contexts = new WeakMap();
  window.HTMLCanvasElement.prototype.getContext = function getContext(type, options) {
    if (type !== '2d') return null;
    if (!contexts.has(this)) contexts.set(this, new PixelContext(this, options));
    return contexts.get(this);
  };
}

function readBlob(window, blob) {
  return new Promise((resolve, reject) => {
    const reader = new window.FileReader();
    reader.onload = () => resolve(Buffer.from(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}

// The fake camera: a stream whose current frame the test sets.
function installCamera(window, { refuse = false } = {}) {
  const camera = { requests: [], tracks: [], frame: null };
  Object.defineProperty(window.navigator, 'mediaDevices', {
    configurable: true,
    value: {
      async getUserMedia(constraints) {
        camera.requests.push(constraints);
        if (refuse) throw new window.DOMException('denied', 'NotAllowedError');
        const track = { stopped: false, stop() { this.stopped = true; } };
        camera.tracks.push(track);
        return { getTracks: () => [track], get frame() { return camera.frame; } };
      },
    },
  });
  window.HTMLMediaElement.prototype.play = async function play() {};
  Object.defineProperty(window.HTMLVideoElement.prototype, 'videoWidth', {
    configurable: true, get() { return this.srcObject?.frame?.width ?? 0; },
  });
  Object.defineProperty(window.HTMLVideoElement.prototype, 'videoHeight', {
    configurable: true, get() { return this.srcObject?.frame?.height ?? 0; },
  });
  return camera;
}

function makePage({
  config = {}, store = null, canOperate = () => true, userAgent = null, importConfig = null, ...options
} = {}) {
  const dom = new JSDOM('<!DOCTYPE html><html lang="zh-CN"><body></body></html>', {
    pretendToBeVisual: true, url: 'https://app.test/',
  });
  const { window } = dom;
  installDialogMethods(window);
  installCanvas(window);
  let visibility = 'visible';
  Object.defineProperty(window.document, 'visibilityState', { configurable: true, get: () => visibility });
  if (userAgent) Object.defineProperty(window.navigator, 'userAgent', { configurable: true, value: userAgent });
  const copied = [];
  Object.defineProperty(window.navigator, 'clipboard', {
    configurable: true, value: { writeText: async (text) => { copied.push(text); } },
  });
  const decoded = [];
  window.createImageBitmap = async (blob) => {
    const call = { blob, bitmap: null };
    decoded.push(call);
    const png = PNG.sync.read(await readBlob(window, blob));
    call.bitmap = { width: png.width, height: png.height, data: new Uint8ClampedArray(png.data), closed: false };
    call.bitmap.close = () => { call.bitmap.closed = true; };
    return call.bitmap;
  };

  const clock = new FakeClock(START);
  clock.requestAnimationFrame = (callback) => clock.setTimeout(() => callback(clock.now()), 16);
  clock.cancelAnimationFrame = (handle) => clock.clearTimeout(handle);

  const stored = { serverUrl: '', serverToken: '', vaultKey: '', ...config };
  const connected = [];
  const configReads = [];
  const getConfig = async () => {
    configReads.push(clock.now());
    if (!store) return { ...stored };
    const [serverUrl, serverToken, vaultKey] = await Promise.all(
      ['serverUrl', 'serverToken', 'vaultKey'].map((key) => store.getMeta(key, '')),
    );
    return { serverUrl: serverUrl ?? '', serverToken: serverToken ?? '', vaultKey: vaultKey ?? '' };
  };
  const dialog = DevicePairingDialog({
    getConfig,
    importConfig: importConfig ?? (async (received, id) => store.importPairingConfig(received, id)),
    onConnected: async (received) => { connected.push(received); },
    canOperate,
    fetchImpl: tlsFetch,
    document: window.document,
    clock,
    ...options,
  });
  const part = (name) => dialog.element.querySelector(`[data-pair="${name}"]`);
  const page = {
    window,
    document: window.document,
    dialog,
    clock,
    stored,
    store,
    connected,
    configReads,
    copied,
    decoded,
    part,
    text: (name) => part(name).textContent,
    shown: (name) => !part(name).hidden,
    error: () => (part('error').hidden ? null : part('error').textContent),
    click: (name) => part(name).click(),
    setVisibility(value) {
      visibility = value;
      window.document.dispatchEvent(new window.Event('visibilitychange'));
    },
    // One poll interval on this page; waits until the poll has re-armed
    // itself, or for `until` when the poll is expected to end otherwise.
    async poll(until = null) {
      clock.advance(1800);
      await waitFor(until ?? (() => clock.pendingDelays().includes(1800)));
    },
  };
  pages.push(page);
  return page;
}

const ownerConfig = (overrides = {}) => ({ serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY, ...overrides });

let storeInstance = 0;
async function freshStore() {
  globalThis.indexedDB = new IDBFactory();
  storeInstance += 1;
  return import(`${STORE_URL}?pairing=${storeInstance}`);
}

async function openOwner(options = {}) {
  const owner = makePage({ config: ownerConfig(), ...options });
  await owner.dialog.open('owner');
  return owner;
}

async function openReceiver(options = {}) {
  const receiver = makePage({ store: await freshStore(), ...options });
  await receiver.dialog.open('receiver');
  return receiver;
}

// Types the owner's code and the server's address and asks to join.
async function requestJoin(receiver, code, serverUrl = server.url) {
  receiver.part('code-input').value = code;
  receiver.part('server').value = serverUrl;
  receiver.click('join');
  await waitFor(() => receiver.text('status').startsWith('请在“') || receiver.error() !== null);
}

// Owner shown, receiver joined, owner seeing the request.
async function joinedPair(options = {}) {
  const owner = await openOwner(options.owner);
  const receiver = await openReceiver(options.receiver);
  await requestJoin(receiver, owner.part('code-output').value);
  assert.equal(receiver.error(), null);
  await owner.poll(() => owner.shown('approval') || owner.error() !== null);
  return { owner, receiver };
}

async function approvedPair(options = {}) {
  const pair = await joinedPair(options);
  pair.owner.click('approve');
  await waitFor(() => pair.owner.text('status') === T.ownerApproved || pair.owner.error() !== null);
  assert.equal(pair.owner.error(), null);
  return pair;
}

const sessionOf = (page) => pairingSessions(server.state).get(page.id);

function canvasPixels(canvas) {
  return canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
}

// An RGBA frame with a QR code of `text` in the middle of a light field.
async function qrFrame(window, text, { width = 640, height = 480, size = 320, inverted = false } = {}) {
  const canvas = window.document.createElement('canvas');
  const colours = inverted ? { dark: '#ffffff', light: '#000000' } : { dark: '#000000', light: '#ffffff' };
  await QRCode.toCanvas(canvas, text, { width: size, margin: 4, color: colours });
  const qr = canvasPixels(canvas);
  const data = new Uint8ClampedArray(width * height * 4).fill(inverted ? 0 : 255);
  const left = Math.floor((width - canvas.width) / 2);
  const top = Math.floor((height - canvas.height) / 2);
  for (let y = 0; y < canvas.height; y += 1) {
    data.set(qr.subarray(y * canvas.width * 4, (y + 1) * canvas.width * 4), ((top + y) * width + left) * 4);
  }
  return { width, height, data };
}

function pickFile(page, file) {
  const input = page.part('image-input');
  Object.defineProperty(input, 'files', { configurable: true, value: [file] });
  input.dispatchEvent(new page.window.Event('change'));
}

async function pngFile(page, text, { inverted = false, width = 360, name = 'qr.png', type = 'image/png' } = {}) {
  const color = inverted ? { dark: '#ffffff', light: '#000000' } : { dark: '#000000', light: '#ffffff' };
  const bytes = await QRCode.toBuffer(text, { width, margin: 4, color });
  return new page.window.File([bytes], name, { type });
}

// ---------------------------------------------------------------- pure helpers

describe('pairing dialog helpers', () => {
  test('the device name follows the user agent, then the platform', () => {
    const cases = [
      [{ userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8)', platform: 'Linux armv8l' }, '安卓手机'],
      [{ userAgent: 'Mozilla/5.0 (Macintosh)', platform: 'MacIntel' }, 'Mac'],
      [{ userAgent: 'Mozilla/5.0', userAgentData: { platform: 'macOS' }, platform: 'Linux' }, 'Mac'],
      [{ userAgent: 'Mozilla/5.0', userAgentData: { platform: 'Windows' }, platform: 'MacIntel' }, 'Windows 电脑'],
      [{ userAgent: 'Mozilla/5.0', platform: 'Win32' }, 'Windows 电脑'],
      [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64)', platform: 'Linux x86_64' }, '浏览器设备'],
      [{ userAgent: 'Mozilla/5.0', userAgentData: { platform: '' }, platform: '' }, '浏览器设备'],
      [undefined, '浏览器设备'],
    ];
    for (const [navigator, expected] of cases) assert.equal(pairingDeviceName(navigator), expected, JSON.stringify(navigator));
  });

  test('any configuration value counts as present; only three non-empty texts are complete', () => {
    const cases = [
      [{ serverUrl: '', serverToken: '', vaultKey: '' }, false, false],
      [{}, false, false],
      [null, false, false],
      [{ serverUrl: 'https://a.test', serverToken: '', vaultKey: '' }, true, false],
      [{ serverUrl: '', serverToken: null, vaultKey: KEY }, true, false],
      [{ serverUrl: 'https://a.test', serverToken: TOKEN, vaultKey: KEY }, true, true],
      [{ serverUrl: 'https://a.test', serverToken: 5, vaultKey: KEY }, true, false],
    ];
    for (const [config, any, complete] of cases) {
      assert.equal(hasAnyConfig(config), any, JSON.stringify(config));
      assert.equal(isCompleteConfig(config), complete, JSON.stringify(config));
    }
  });
});

// ---------------------------------------------------------------- the element

describe('pairing dialog element', () => {
  test('is built once at construction with its parts, texts and hidden sections', () => {
    const page = makePage();
    const dialog = page.dialog.element;
    assert.equal(dialog.tagName, 'DIALOG');
    assert.equal(dialog.parentElement, page.document.body);
    assert.equal(dialog.id, 'device-pairing');
    assert.equal(dialog.className, 'device-pairing');
    assert.equal(dialog.getAttribute('aria-labelledby'), 'device-pairing-title');
    assert.equal(dialog.querySelector('p.eyebrow').textContent, 'Orvane · 设备连接');
    assert.equal(dialog.querySelector('h2#device-pairing-title').textContent, '连接我的设备');
    assert.equal(dialog.querySelector('p.pairing-privacy').textContent,
      '连接码仅10分钟有效，请只交给你自己的设备。相机和图片只在本机识别，不会上传。');
    assert.equal(page.dialog.isOpen(), false);

    const expected = {
      close: ['BUTTON', '×', false],
      intro: ['P', '原设备确认后，自动连接同一份笔记；不更换原密钥。', false],
      status: ['P', '', false],
      owner: ['SECTION', null, true],
      qr: ['CANVAS', '', false],
      'code-output': ['INPUT', '', false],
      copy: ['BUTTON', '复制连接码', false],
      expiry: ['P', '', false],
      approval: ['SECTION', null, true],
      approve: ['BUTTON', '允许连接', false],
      reject: ['BUTTON', '拒绝', false],
      receiver: ['FORM', null, true],
      'code-input': ['INPUT', '', false],
      scan: ['BUTTON', '扫码连接', false],
      image: ['BUTTON', '从图片识别', false],
      join: ['BUTTON', '请求连接', false],
      'image-input': ['INPUT', '', true],
      server: ['INPUT', '', false],
      camera: ['SECTION', null, true],
      video: ['VIDEO', '', false],
      'stop-camera': ['BUTTON', '停止扫码', false],
      error: ['P', '', true],
      retry: ['BUTTON', '重试连接', true],
      done: ['BUTTON', '完成', true],
    };
    for (const [name, [tag, text, hidden]] of Object.entries(expected)) {
      const element = page.part(name);
      assert.ok(element, name);
      assert.equal(element.tagName, tag, name);
      if (text !== null) assert.equal(element.textContent, text, name);
      assert.equal(element.hidden, hidden, name);
    }
    assert.equal(page.part('close').getAttribute('aria-label'), '关闭设备配对');
    assert.equal(page.part('status').className, 'pairing-status');
    assert.equal(page.part('status').getAttribute('role'), 'status');
    assert.equal(page.part('status').getAttribute('aria-live'), 'polite');
    assert.equal(page.part('qr').getAttribute('aria-label'), '一次性设备连接二维码');
    assert.equal(page.part('qr').getAttribute('role'), 'img');
    const output = page.part('code-output');
    assert.equal(output.readOnly, true);
    assert.equal(output.getAttribute('autocomplete'), 'off');
    assert.equal(output.getAttribute('spellcheck'), 'false');
    assert.equal(output.getAttribute('aria-label'), '一次性连接码');
    assert.equal(output.closest('label').textContent, '一次性连接码');
    assert.equal(page.part('approval').className, 'pairing-approval');
    for (const name of ['qr', 'code-output', 'copy', 'expiry', 'approval']) assert.equal(page.part(name).closest('[data-pair="owner"]'), page.part('owner'));
    const input = page.part('code-input');
    assert.equal(input.getAttribute('autocapitalize'), 'characters');
    assert.equal(input.getAttribute('autocomplete'), 'off');
    assert.equal(input.getAttribute('spellcheck'), 'false');
    assert.equal(input.placeholder, '粘贴原设备生成的连接码');
    assert.equal(input.closest('label').textContent, '一次性连接码');
    assert.equal(page.part('join').type, 'submit');
    assert.equal(page.part('scan').type, 'button');
    assert.equal(page.part('join').parentElement.className, 'pairing-buttons');
    assert.equal(page.part('image-input').type, 'file');
    assert.equal(page.part('image-input').accept, 'image/png,image/jpeg,image/webp');
    const serverField = page.part('server');
    assert.equal(serverField.type, 'url');
    assert.equal(serverField.getAttribute('autocomplete'), 'off');
    assert.equal(serverField.value, DEFAULT_SERVER_URL);
    assert.equal(serverField.closest('label').textContent, 'HTTPS 同步地址');
    const details = serverField.closest('details');
    assert.equal(details.open, false);
    assert.equal(details.querySelector('summary').textContent, '其他同步服务');
    const video = page.part('video');
    assert.ok(video.hasAttribute('autoplay') && video.hasAttribute('playsinline') && video.muted);
    assert.equal(page.part('error').className, 'pairing-error');
    assert.equal(page.part('error').getAttribute('role'), 'alert');
    assert.equal(page.part('retry').parentElement, page.part('done').parentElement);
    assert.equal(page.part('retry').parentElement.className, 'pairing-buttons');
  });
});

// ---------------------------------------------------------------- opening

describe('opening the pairing dialog', () => {
  test('refuses a receiver with any configuration value and an owner without a complete one', async () => {
    const cases = [
      ['receiver', { serverUrl: 'https://sync.test' }, 'pairing_existing_config'],
      ['receiver', { vaultKey: KEY }, 'pairing_existing_config'],
      ['owner', ownerConfig({ serverToken: '' }), 'pairing_invalid_config'],
      ['owner', {}, 'pairing_invalid_config'],
    ];
    for (const [role, config, code] of cases) {
      const page = makePage({ config });
      await assert.rejects(page.dialog.open(role), (error) => error.name === 'PairingError' && error.code === code);
      assert.equal(page.dialog.isOpen(), false, `${role} ${code}`);
      assert.equal(page.dialog.element.open, false);
    }
    assert.deepEqual(pairingCalls(), []);
  });

  test('does nothing when it may not operate, while opening or while open', async () => {
    let allowed = false;
    const page = makePage({ store: await freshStore(), canOperate: () => allowed });
    await page.dialog.open('receiver');
    assert.equal(page.dialog.isOpen(), false);
    assert.deepEqual(page.configReads, [], 'the configuration is not even read');

    allowed = true;
    const first = page.dialog.open('receiver', 'OVC1-AAAA');
    assert.equal(page.dialog.isOpen(), true, 'an opening counts as open');
    const second = page.dialog.open('receiver', 'other');
    await Promise.all([first, second]);
    await page.dialog.open('owner');
    assert.equal(page.configReads.length, 1);
    assert.equal(page.part('code-input').value, 'OVC1-AAAA');
    assert.equal(page.shown('receiver'), true);
    assert.equal(page.shown('owner'), false);
    assert.equal(page.text('status'), T.receiverStart);
    assert.equal(page.document.activeElement, page.part('code-input'));
    assert.equal(page.part('server').value, DEFAULT_SERVER_URL);
  });

  test('an owner whose key cannot be handed out stops before any server call, with a retry', async () => {
    // The last character of 32 bytes in base64url carries two spare bits.
    const spareBits = `${KEY.slice(0, -1)}x`;
    for (const overrides of [{ vaultKey: spareBits }, { serverToken: 'short' }]) {
      const owner = await openOwner({ config: ownerConfig(overrides) });
      assert.equal(owner.dialog.isOpen(), true);
      assert.equal(owner.error(), E.pairing_invalid_config, JSON.stringify(overrides));
      assert.equal(owner.shown('retry'), true);
      assert.equal(owner.part('code-output').value, '');
    }
    assert.deepEqual(pairingCalls(), []);
  });

  test('an owner on a server that is not plain https sees only that pairing needs https and what to do instead', async () => {
    const only = `${PAIRING_PROTOCOL_TEXTS.httpsOnly}${T.manualInstead}`;
    for (const serverUrl of [`${server.url}/sync`, server.url.replace('https:', 'http:'), 'http://127.0.0.1:9']) {
      const owner = await openOwner({ config: ownerConfig({ serverUrl }) });
      assert.equal(owner.dialog.isOpen(), true, serverUrl);
      assert.equal(owner.error(), only, serverUrl);
      // Nothing that cannot work with this server: no QR code, no code field,
      // no copy button, no retry; none of the pairing steps' words.
      for (const part of ['owner', 'receiver', 'retry', 'done', 'approval', 'camera', 'intro']) {
        assert.equal(owner.shown(part), false, `${serverUrl}: ${part}`);
      }
      assert.equal(owner.text('status'), '');
      const shown = (element) => (element.hidden ? ''
        : element.children.length === 0 ? element.textContent : [...element.children].map(shown).join(''));
      const shownTexts = [...owner.dialog.element.children].map(shown).filter((text) => text !== '');
      assert.deepEqual(shownTexts, [T.eyebrow, T.title, T.close, only], serverUrl);
      // Closing ends it without a session to cancel; the next open is fresh.
      owner.click('close');
      assert.equal(owner.dialog.isOpen(), false);
    }
    assert.deepEqual(pairingCalls(), []);
    const owner = await openOwner();
    await waitFor(() => owner.part('code-output').value !== '' || owner.error() !== null);
    assert.equal(owner.shown('intro'), true);
    assert.equal(owner.error(), null);
  });

  test('a server without pairing makes the owner start fail with a retry', async () => {
    server.knobs.pairing = false;
    const owner = await openOwner();
    assert.equal(owner.error(), E.pairing_unavailable);
    assert.equal(owner.shown('retry'), true);
    server.knobs.pairing = true;
    owner.click('retry');
    await waitFor(() => owner.part('code-output').value !== '' || owner.error() !== null);
    assert.equal(owner.error(), null);
    assert.match(owner.part('code-output').value, /^OVC1-/);
    assert.deepEqual(pairingCalls(), ['GET /api/pairing/capabilities', 'GET /api/pairing/capabilities', 'POST /api/pairing/sessions']);
  });
});

// ---------------------------------------------------------------- the owner

describe('owner side', () => {
  test('publishes a session and shows its code and QR code drawn with the fixed options', async () => {
    const owner = await openOwner();
    const code = owner.part('code-output').value;
    assert.match(code, /^OVC1-(?:[0-9A-HJKMNP-TV-Z]{4}-){6}[0-9A-HJKMNP-TV-Z][048CGMRW]$/);
    assert.equal(owner.shown('owner'), true);
    assert.equal(owner.shown('receiver'), false);
    assert.equal(owner.text('status'), T.ownerWaiting);
    assert.equal(owner.error(), null);

    const [caps, create] = server.log.filter((entry) => entry.path.startsWith('/api/pairing/'));
    assert.equal(caps.path, '/api/pairing/capabilities');
    assert.equal(create.headers.authorization, `Bearer ${TOKEN}`);
    const secret = parsePairingCode(code);
    assert.equal(create.json.id, await pairingId(secret));
    assert.equal(create.json.offer.deviceName, '浏览器设备');
    assert.equal(create.json.offer.createdAt, START);
    owner.id = create.json.id;
    assert.equal(sessionOf(owner).status, 'waiting');

    const qr = owner.part('qr');
    const link = pairingLink(server.url, code);
    const reference = owner.document.createElement('canvas');
    await QRCode.toCanvas(reference, link, {
      width: 240, margin: 3, errorCorrectionLevel: 'M', color: { dark: '#272923', light: '#ffffff' },
    });
    assert.deepEqual(PAIRING_QR_OPTIONS, {
      width: 240, margin: 3, errorCorrectionLevel: 'M', color: { dark: '#272923', light: '#ffffff' },
    });
    assert.equal(qr.width, 240);
    assert.equal(qr.hasAttribute('style'), false, 'the stylesheet sizes the canvas');
    const pixels = canvasPixels(qr);
    assert.deepEqual(pixels, canvasPixels(reference));
    assert.deepEqual([...pixels.subarray(0, 4)], [255, 255, 255, 255], 'the quiet zone is light');
    assert.equal(jsQR(pixels, qr.width, qr.height)?.data, link);
  });

  test('the expiry line follows the server clock and never shows less than a minute', async () => {
    skew = 3_600_000; // the device clock is an hour behind the server
    const owner = await openOwner();
    await owner.poll();
    assert.equal(owner.text('expiry'), '剩余 10 分钟 · 仅可连接一台设备');
    owner.clock.set(owner.clock.now() + 60_001 - 1800);
    await owner.poll();
    assert.equal(owner.text('expiry'), '剩余 9 分钟 · 仅可连接一台设备');
    owner.clock.set(START + PAIRING_TTL_MS - 65_000);
    await owner.poll();
    assert.equal(owner.text('expiry'), '剩余 2 分钟 · 仅可连接一台设备');
    // The device clock jumps past the end while the poll is on its way.
    owner.clock.set(START + PAIRING_TTL_MS - 5_000);
    owner.clock.advance(1800);
    owner.clock.set(START + PAIRING_TTL_MS + 120_000);
    skew -= 130_000;
    await waitFor(() => owner.clock.pendingDelays().includes(1800));
    assert.equal(owner.text('expiry'), '剩余 1 分钟 · 仅可连接一台设备');
  });

  test('copying writes the live code and warns; a finished or expired code is not copied', async () => {
    const owner = await openOwner();
    owner.click('copy');
    await waitFor(() => owner.text('status') === T.copied);
    assert.deepEqual(owner.copied, [owner.part('code-output').value]);

    owner.clock.set(START + PAIRING_TTL_MS);
    owner.click('copy');
    await waitFor(() => owner.error() !== null);
    assert.equal(owner.error(), E.pairing_expired);
    assert.equal(owner.shown('retry'), false, 'copying never offers a retry');
    assert.equal(owner.copied.length, 1);
  });

  test('at expiry polling stops without a server call', async () => {
    const owner = await openOwner();
    const before = pairingCalls().length;
    // The armed poll fires at the expiry.
    owner.clock.set(START + PAIRING_TTL_MS);
    await owner.poll(() => owner.error() !== null);
    assert.equal(owner.error(), E.pairing_expired);
    assert.equal(pairingCalls().length, before);
    assert.deepEqual(owner.clock.pendingDelays(), [], 'no further poll');
    assert.equal(owner.shown('retry'), false);
  });

  test('no poll reaches the server while the page is hidden; becoming visible polls at once', async () => {
    const owner = await openOwner();
    const before = pairingCalls().length;
    owner.setVisibility('hidden');
    await owner.poll();
    await owner.poll();
    assert.equal(pairingCalls().length, before);
    owner.setVisibility('visible');
    await waitFor(() => pairingCalls().length === before + 1 && owner.clock.pendingDelays().includes(1800));
    assert.deepEqual(pairingCalls().slice(before), ['GET /api/pairing/sessions/:id']);
    assert.equal(server.log.at(-1).headers.authorization, `Bearer ${TOKEN}`);
  });

  test('five failed polls in a row stop polling with a retry that polls at once', async () => {
    const owner = await openOwner();
    server.knobs.failNext = { status: 502, path: '/api/pairing/sessions/', count: 5 };
    for (let i = 0; i < 4; i += 1) {
      await owner.poll();
      assert.equal(owner.error(), E.pairing_invalid, `failure ${i + 1} is shown`);
      assert.equal(owner.shown('retry'), false);
    }
    await owner.poll(() => owner.shown('retry'));
    assert.deepEqual(owner.clock.pendingDelays(), []);
    const before = pairingCalls().length;
    owner.click('retry');
    await waitFor(() => owner.clock.pendingDelays().includes(1800));
    assert.equal(pairingCalls().length, before + 1);
    assert.equal(owner.error(), null, 'the retry hides the old failure');
    assert.equal(owner.shown('retry'), false);
  });

  test('closing an unfinished session cancels it with the owner token and resets the view', async () => {
    const owner = await openOwner();
    owner.id = server.log.find((entry) => entry.path === '/api/pairing/sessions').json.id;
    await owner.dialog.close();
    assert.equal(owner.dialog.isOpen(), false);
    assert.equal(owner.dialog.element.open, false);
    const cancel = server.log.at(-1);
    assert.equal(cancel.path, `/api/pairing/sessions/${owner.id}/cancel`);
    assert.equal(cancel.headers.authorization, `Bearer ${TOKEN}`);
    assert.deepEqual(cancel.json, {});
    assert.equal(sessionOf(owner).status, 'cancelled');
    assert.equal(owner.part('code-output').value, '');
    assert.equal(owner.shown('owner'), false);
    assert.equal(owner.text('status'), '');
    assert.ok(canvasPixels(owner.part('qr')).every((value) => value === 0), 'the QR code is cleared');
    assert.deepEqual(owner.clock.pendingDelays(), []);

    // A new open makes a new session.
    await owner.dialog.open('owner');
    const creates = server.log.filter((entry) => entry.path === '/api/pairing/sessions');
    assert.equal(creates.length, 2);
    assert.notEqual(creates[1].json.id, owner.id);
  });

  test('Escape closes through the same path and its default is prevented', async () => {
    const owner = await openOwner();
    const event = new owner.window.Event('cancel', { cancelable: true });
    owner.dialog.element.dispatchEvent(event);
    assert.equal(event.defaultPrevented, true);
    assert.equal(owner.dialog.isOpen(), false);
    await waitFor(() => pairingCalls().at(-1) === 'POST /api/pairing/sessions/:id/cancel');
  });
});

// ---------------------------------------------------------------- both sides

describe('a pairing between two pages', () => {
  test('the receiver pastes the code, the owner allows it, the receiver stores and acknowledges', async () => {
    const owner = await openOwner();
    const receiver = await openReceiver({ userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8)' });
    const code = owner.part('code-output').value;
    await requestJoin(receiver, `  ${code.toLowerCase().replaceAll('-', ' ')} `);
    assert.equal(receiver.text('status'), '请在“浏览器设备”上允许连接。');
    assert.equal(receiver.part('join').disabled, true);
    assert.equal(receiver.part('scan').disabled, true);
    assert.equal(receiver.part('image').disabled, true);
    assert.equal(receiver.part('code-input').readOnly, true);

    await owner.poll(() => owner.shown('approval'));
    assert.equal(owner.text('requester'), '“安卓手机”请求连接你的笔记。确认是你自己的设备后再允许。');
    assert.equal(owner.text('status'), T.confirmDevice);

    // Before the approval the receiver only waits.
    await receiver.poll();
    assert.equal(receiver.connected.length, 0);

    owner.click('approve');
    await waitFor(() => owner.text('status') === T.ownerApproved);
    assert.equal(owner.shown('approval'), false);

    await receiver.poll(() => receiver.shown('done'));
    assert.equal(receiver.error(), null);
    assert.equal(receiver.text('status'), T.receiverConnected);
    assert.equal(receiver.shown('receiver'), false);
    const expected = { serverUrl: server.url, serverToken: TOKEN, vaultKey: KEY };
    assert.deepEqual(receiver.connected, [expected]);
    const id = await pairingId(parsePairingCode(code));
    assert.deepEqual(
      await Promise.all(['serverUrl', 'serverToken', 'vaultKey', 'pairingImportId'].map((key) => receiver.store.getMeta(key))),
      [server.url, TOKEN, KEY, id],
    );
    assert.equal(pairingSessions(server.state).get(id).status, 'consumed');
    assert.deepEqual(receiver.clock.pendingDelays(), [], 'a finished session does not poll');

    await owner.poll(() => owner.shown('done'));
    assert.equal(owner.part('code-output').value, T.codeSpent);
    assert.equal(owner.text('status'), T.ownerConnected);
    assert.ok(canvasPixels(owner.part('qr')).every((value) => value === 0));
    assert.deepEqual(owner.clock.pendingDelays(), []);

    const before = pairingCalls().length;
    owner.click('done');
    receiver.click('done');
    await owner.dialog.close();
    assert.equal(owner.dialog.isOpen() || receiver.dialog.isOpen(), false);
    assert.equal(pairingCalls().length, before, 'closing a finished session cancels nothing');
  });

  test('the receiver reading a link needs the link\'s server in its server field', async () => {
    const owner = await openOwner();
    const link = pairingLink(server.url, owner.part('code-output').value);
    const receiver = makePage({ store: await freshStore() });
    await receiver.dialog.open('receiver', link);
    assert.equal(receiver.part('code-input').value, link);
    assert.equal(receiver.part('server').value, DEFAULT_SERVER_URL);
    receiver.click('join');
    await waitFor(() => receiver.error() !== null);
    assert.equal(receiver.error(), E.pairing_server_mismatch);
    assert.equal(receiver.shown('retry'), true);
    assert.deepEqual(pairingCalls(), ['GET /api/pairing/capabilities', 'POST /api/pairing/sessions']);

    receiver.part('server').value = `${server.url}/`;
    receiver.click('retry');
    await waitFor(() => receiver.text('status').startsWith('请在“') || receiver.error() !== null);
    assert.equal(receiver.error(), null);
    assert.deepEqual(pairingCalls().slice(2), [
      'GET /api/pairing/capabilities', 'GET /api/pairing/sessions/:id', 'POST /api/pairing/sessions/:id/join',
    ]);
  });

  test('a join whose reply is lost is retried with the same session and join', async () => {
    const owner = await openOwner();
    const receiver = await openReceiver();
    server.knobs.failNext = { status: 503, path: '/api/pairing/sessions/', code: 'pairing_rate_limited' };
    // The status call gets the failure: no session yet.
    await requestJoin(receiver, owner.part('code-output').value);
    assert.equal(receiver.error(), E.pairing_rate_limited);
    assert.equal(receiver.shown('retry'), true);
    // Now the server takes the join but the reply is lost.
    const statusPath = server.log.at(-1).path;
    server.knobs.dropReplyNext = { path: `${statusPath}/join` };
    receiver.click('retry');
    await waitFor(() => receiver.error() !== null);
    assert.equal(receiver.error(), E.pairing_network);
    receiver.click('retry');
    await waitFor(() => receiver.text('status').startsWith('请在“') || receiver.error() !== null);
    assert.equal(receiver.error(), null);
    const joins = server.log.filter((entry) => entry.path.endsWith('/join'));
    assert.deepEqual(joins.map((entry) => [entry.outcome, entry.status]), [['dropped', 200], ['answered', 200]]);
    assert.deepEqual(joins[0].json, joins[1].json, 'the retry repeats the same join');
    assert.deepEqual(pairingCalls().filter((call) => call === 'GET /api/pairing/capabilities').length, 3, 'owner, failed attempt, session');
  });

  test('refusing closes the owner and the receiver sees the cancellation', async () => {
    const { owner, receiver } = await joinedPair();
    owner.click('reject');
    assert.equal(owner.dialog.isOpen(), false);
    await waitFor(() => pairingCalls().at(-1) === 'POST /api/pairing/sessions/:id/cancel');
    await waitFor(() => server.log.at(-1).status !== null);
    await receiver.poll(() => receiver.error() !== null);
    assert.equal(receiver.error(), E.pairing_cancelled);
    assert.deepEqual(receiver.clock.pendingDelays(), []);
    assert.equal(receiver.shown('retry'), false);
  });

  test('a receiver that closes cancels with its receiver token, and the owner stops', async () => {
    const { owner, receiver } = await joinedPair();
    const join = server.log.find((entry) => entry.path.endsWith('/join'));
    await receiver.dialog.close();
    const cancel = server.log.at(-1);
    assert.ok(cancel.path.endsWith('/cancel'));
    assert.equal(cancel.headers.authorization, undefined);
    assert.deepEqual(cancel.json, { receiverToken: join.json.receiverToken });
    await owner.poll(() => owner.error() !== null);
    assert.equal(owner.error(), E.pairing_cancelled);
    assert.deepEqual(owner.clock.pendingDelays(), []);
  });

  test('a second, different join for the same session stops the owner', async () => {
    const { owner } = await joinedPair();
    const code = owner.part('code-output').value;
    const offer = server.log.find((entry) => entry.path === '/api/pairing/sessions').json.offer;
    const other = await createPairingJoin({
      code, offer, deviceName: 'Intruder', serverUrl: server.url, now: START,
    });
    server.knobs.pairingForgeNext = { path: '/api/pairing/sessions/', patch: { join: other.join } };
    await owner.poll(() => owner.error() !== null);
    assert.equal(owner.error(), E.pairing_auth_failed);
    assert.equal(owner.shown('retry'), false);
    assert.deepEqual(owner.clock.pendingDelays(), [], 'polling stops');
  });

  test('a configuration changed after the code was shown is never handed out', async () => {
    const cases = [
      [{ serverToken: `${TOKEN}-rotated` }, E.pairing_config_changed],
      [{ vaultKey: `ovk1.${Buffer.alloc(32, 9).toString('base64url')}` }, E.pairing_config_changed],
      [{ serverUrl: 'https://other.test' }, E.pairing_invalid_config],
    ];
    for (const [changes, text] of cases) {
      server.log.length = 0;
      const { owner } = await joinedPair();
      Object.assign(owner.stored, changes);
      owner.click('approve');
      await waitFor(() => owner.error() !== null);
      assert.equal(owner.error(), text, JSON.stringify(changes));
      assert.equal(owner.shown('retry'), true);
      assert.equal(pairingCalls().filter((call) => call.endsWith('/approve')).length, 0);
    }
  });

  test('a receiver whose store refuses stops without acknowledging', async () => {
    const { owner, receiver } = await approvedPair();
    // Another configuration appears on the receiver meanwhile.
    await receiver.store.setMeta('serverUrl', 'https://elsewhere.test');
    await receiver.poll(() => receiver.error() !== null);
    assert.equal(receiver.error(), E.pairing_existing_config);
    assert.deepEqual(receiver.connected, []);
    assert.equal(pairingCalls().some((call) => call.endsWith('/ack')), false);
    assert.deepEqual(receiver.clock.pendingDelays(), []);
    assert.equal(await receiver.store.getMeta('serverToken', ''), '');
    assert.equal(owner.error(), null);
  });

  test('a failed store is a counted failure and the next poll stores again', async () => {
    let fail = true;
    const store = await freshStore();
    const { receiver } = await approvedPair({
      receiver: {
        store,
        importConfig: async (config, id) => {
          if (fail) throw new Error('pairing_local_storage_failed');
          return store.importPairingConfig(config, id);
        },
      },
    });
    await receiver.poll();
    assert.equal(receiver.error(), E.pairing_network);
    fail = false;
    await receiver.poll(() => receiver.shown('done'));
    assert.equal(await store.getMeta('serverToken'), TOKEN);
    assert.equal(pairingCalls().filter((call) => call.endsWith('/receive')).length, 2);
  });

  test('after a failed acknowledgement only the acknowledgement is repeated', async () => {
    const { receiver } = await approvedPair();
    server.knobs.failNext = { status: 502, path: '/api/pairing/sessions/', count: 1 };
    // The receive gets the failure first; the next poll stores, then the ack fails.
    await receiver.poll();
    const ack = () => server.log.filter((entry) => entry.path.endsWith('/ack'));
    const failAck = () => {
      server.knobs.failNext = { status: 502, path: server.log.find((entry) => entry.path.endsWith('/receive')).path.replace('/receive', '/ack') };
    };
    failAck();
    await receiver.poll();
    assert.equal(receiver.connected.length, 1, 'stored and handed over once');
    assert.equal(ack().length, 1);
    assert.equal(receiver.error(), E.pairing_invalid);
    const receives = pairingCalls().filter((call) => call.endsWith('/receive')).length;
    await receiver.poll(() => receiver.shown('done'));
    assert.equal(pairingCalls().filter((call) => call.endsWith('/receive')).length, receives, 'no second receive');
    assert.equal(ack().length, 2);
    assert.equal(receiver.connected.length, 1);
    assert.equal(receiver.text('status'), T.receiverConnected);
  });

  test('a stored configuration whose acknowledgement times out still counts as connected', async () => {
    const { receiver } = await approvedPair();
    const id = server.log.find((entry) => entry.path === '/api/pairing/sessions').json.id;
    server.knobs.failNext = { status: 502, path: `/api/pairing/sessions/${id}/ack` };
    await receiver.poll();
    assert.equal(receiver.connected.length, 1);
    assert.equal(receiver.error(), E.pairing_invalid);
    receiver.clock.set(START + PAIRING_TTL_MS);
    const calls = pairingCalls().length;
    await receiver.poll(() => receiver.shown('done'));
    assert.equal(receiver.text('status'), T.receiverAckTimeout);
    assert.equal(receiver.shown('receiver'), false);
    assert.equal(pairingCalls().length, calls);
    const before = pairingCalls().length;
    await receiver.dialog.close();
    assert.equal(pairingCalls().length, before, 'a finished receiver cancels nothing');
  });

  test('closing is refused while the received configuration is being stored', async () => {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    let storing = false;
    const store = await freshStore();
    const { receiver } = await approvedPair({
      receiver: {
        store,
        importConfig: async (config, id) => {
          storing = true;
          await gate;
          return store.importPairingConfig(config, id);
        },
      },
    });
    receiver.clock.advance(1800);
    await waitFor(() => storing);
    receiver.click('close');
    const event = new receiver.window.Event('cancel', { cancelable: true });
    receiver.dialog.element.dispatchEvent(event);
    assert.equal(event.defaultPrevented, true);
    assert.equal(receiver.dialog.isOpen(), true);
    assert.equal(receiver.text('status'), T.storing);
    release();
    await waitFor(() => receiver.shown('done'));
    assert.equal(receiver.text('status'), T.receiverConnected);
    assert.equal(await store.getMeta('vaultKey'), KEY);
  });

  test('the expiry stops a receiver waiting for the approval', async () => {
    const { receiver } = await joinedPair();
    receiver.clock.set(START + PAIRING_TTL_MS);
    const before = pairingCalls().length;
    await receiver.poll(() => receiver.error() !== null);
    assert.equal(receiver.error(), E.pairing_expired);
    assert.equal(pairingCalls().length, before);
    assert.deepEqual(receiver.clock.pendingDelays(), []);
  });

  test('a receiver opened on a device that got a configuration meanwhile refuses to join', async () => {
    const owner = await openOwner();
    const receiver = await openReceiver();
    await receiver.store.setMeta('serverToken', TOKEN);
    await requestJoin(receiver, owner.part('code-output').value);
    assert.equal(receiver.error(), E.pairing_existing_config);
    assert.deepEqual(pairingCalls(), ['GET /api/pairing/capabilities', 'POST /api/pairing/sessions']);
  });
});

// ---------------------------------------------------------------- pictures

describe('reading a QR code from a picture', () => {
  test('finds the code in either polarity and puts the code, not the link, in the field', async () => {
    const owner = await openOwner();
    const code = owner.part('code-output').value;
    const link = pairingLink(server.url, code);
    for (const inverted of [false, true]) {
      const receiver = await openReceiver();
      receiver.part('server').value = server.url;
      pickFile(receiver, await pngFile(receiver, link, { inverted }));
      await waitFor(() => receiver.text('status') !== T.receiverStart || receiver.error() !== null);
      assert.equal(receiver.error(), null, `inverted ${inverted}`);
      assert.equal(receiver.part('code-input').value, code);
      assert.equal(receiver.text('status'), T.pictureRead);
      assert.equal(receiver.decoded.length, 1);
      assert.equal(receiver.decoded[0].bitmap.closed, true, 'the bitmap is released');
      assert.equal(receiver.part('image-input').value, '');
    }
  });

  test('refuses pictures of the wrong type or size without decoding, and pictures without a code', async () => {
    const receiver = await openReceiver();
    const { File } = receiver.window;
    const cases = [
      [new File([new Uint8Array(16)], 'a.gif', { type: 'image/gif' }), 0],
      [new File([new Uint8Array(8388609)], 'big.png', { type: 'image/png' }), 0],
      [await pngFile(receiver, 'https://example.test/not-a-code', { name: 'x.png' }), 1],
    ];
    for (const [file, decodes] of cases) {
      receiver.decoded.length = 0;
      receiver.part('error').hidden = true;
      pickFile(receiver, file);
      await waitFor(() => receiver.error() !== null);
      assert.equal(receiver.decoded.length, decodes, file.name);
      assert.equal(receiver.error(), E.pairing_invalid, file.name);
      assert.equal(receiver.shown('retry'), false, 'reading a picture never offers a retry');
      assert.equal(receiver.part('code-input').value, '');
    }
  });

  test('reads large pictures scaled down to 1600 pixels on the longer side', async () => {
    const receiver = await openReceiver();
    receiver.part('server').value = server.url;
    const code = `OVC1-${'0'.repeat(4)}-${'1'.repeat(4)}-${'2'.repeat(4)}-${'3'.repeat(4)}-${'4'.repeat(4)}-${'5'.repeat(4)}-00`;
    const link = pairingLink(server.url, code);
    const frame = await qrFrame(receiver.window, link, { width: 2000, height: 1000, size: 700 });
    const png = new PNG({ width: frame.width, height: frame.height });
    png.data = Buffer.from(frame.data);
    const original = receiver.document.createElement.bind(receiver.document);
    const canvases = [];
    receiver.document.createElement = (tag) => {
      const element = original(tag);
      if (tag === 'canvas') canvases.push(element);
      return element;
    };
    pickFile(receiver, new receiver.window.File([PNG.sync.write(png)], 'wide.png', { type: 'image/png' }));
    await waitFor(() => receiver.text('status') === T.pictureRead || receiver.error() !== null);
    assert.equal(receiver.error(), null);
    assert.equal(receiver.part('code-input').value, code);
    assert.deepEqual([canvases[0].width, canvases[0].height], [1600, 800]);
    assert.deepEqual(canvases[0].getContext('2d').options, { willReadFrequently: true });
  });
});

// ---------------------------------------------------------------- camera

describe('scanning with the camera', () => {
  test('without camera access, or with a refused one, the scan fails with the camera text', async () => {
    const receiver = await openReceiver();
    receiver.click('scan');
    await waitFor(() => receiver.error() !== null);
    assert.equal(receiver.error(), E.pairing_camera);
    assert.equal(receiver.shown('retry'), false);

    const camera = installCamera(receiver.window, { refuse: true });
    receiver.click('scan');
    await waitFor(() => camera.requests.length === 1 && receiver.error() !== null);
    assert.equal(receiver.error(), E.pairing_camera);
    assert.deepEqual(camera.requests[0], { video: { facingMode: 'environment', width: { ideal: 960 } }, audio: false });
    assert.equal(receiver.shown('camera'), false);
  });

  test('a code for another server is reported and scanning goes on until a good one is seen', async () => {
    const owner = await openOwner();
    const code = owner.part('code-output').value;
    const receiver = await openReceiver();
    receiver.part('server').value = server.url;
    const camera = installCamera(receiver.window);
    camera.frame = await qrFrame(receiver.window, pairingLink('https://other.test', code));
    receiver.click('scan');
    await waitFor(() => receiver.shown('camera') && receiver.clock.pendingDelays().length > 0);
    assert.equal(receiver.part('video').srcObject.getTracks()[0], camera.tracks[0]);

    // Frames come every 16 ms; the reader looks at most every 250 ms.
    receiver.clock.advance(16);
    await waitFor(() => receiver.error() !== null);
    assert.equal(receiver.error(), E.pairing_server_mismatch);
    assert.equal(receiver.shown('camera'), true, 'scanning goes on');
    assert.equal(camera.tracks[0].stopped, false);
    assert.equal(receiver.part('code-input').value, '');

    camera.frame = await qrFrame(receiver.window, pairingLink(server.url, code));
    receiver.clock.advance(240);
    assert.equal(receiver.part('code-input').value, '', 'no frame is examined within 250 ms of the last');
    receiver.clock.advance(32);
    await waitFor(() => receiver.part('code-input').value !== '');
    assert.equal(receiver.part('code-input').value, code);
    assert.equal(receiver.text('status'), T.scanned);
    assert.equal(camera.tracks[0].stopped, true);
    assert.equal(receiver.shown('camera'), false);
    assert.equal(receiver.part('video').srcObject, null);
    assert.deepEqual(receiver.clock.pendingDelays(), [], 'the frame loop ended');
  });

  test('frames are read at most 960 pixels wide, and hiding the page stops the camera', async () => {
    const receiver = await openReceiver();
    const camera = installCamera(receiver.window);
    camera.frame = { width: 1920, height: 1080, data: new Uint8ClampedArray(1920 * 1080 * 4).fill(255) };
    const original = receiver.document.createElement.bind(receiver.document);
    const canvases = [];
    receiver.document.createElement = (tag) => {
      const element = original(tag);
      if (tag === 'canvas') canvases.push(element);
      return element;
    };
    receiver.click('scan');
    await waitFor(() => receiver.shown('camera') && receiver.clock.pendingDelays().length > 0);
    receiver.clock.advance(16);
    const context = canvases[0].getContext('2d');
    assert.deepEqual(context.options, { willReadFrequently: true });
    assert.deepEqual(context.draws, [{ width: 960, height: 540 }]);
    receiver.clock.advance(1000);
    assert.ok(context.draws.length <= 5, `${context.draws.length} frames examined in about a second`);

    receiver.setVisibility('hidden');
    assert.equal(camera.tracks[0].stopped, true);
    assert.equal(receiver.shown('camera'), false);
    assert.deepEqual(receiver.clock.pendingDelays(), []);
  });

  test('the stop button and closing the dialog stop the camera', async () => {
    const receiver = await openReceiver();
    const camera = installCamera(receiver.window);
    camera.frame = { width: 64, height: 48, data: new Uint8ClampedArray(64 * 48 * 4) };
    receiver.click('scan');
    await waitFor(() => receiver.shown('camera') && receiver.clock.pendingDelays().length > 0);
    receiver.click('stop-camera');
    assert.equal(camera.tracks[0].stopped, true);
    assert.equal(receiver.shown('camera'), false);
    assert.deepEqual(receiver.clock.pendingDelays(), []);

    receiver.click('scan');
    await waitFor(() => camera.tracks.length === 2 && receiver.shown('camera'));
    await receiver.dialog.close();
    assert.equal(camera.tracks[1].stopped, true);
    assert.equal(receiver.shown('camera'), false);
  });
});

// ---------------------------------------------------------------- Android scanner

describe('the Android shell scanner', () => {
  function fakeScanner({ granted = true, grantOnRequest = false, result = null } = {}) {
    const scanner = {
      calls: [],
      pending: null,
      async checkPermission() {
        scanner.calls.push('check');
        return granted;
      },
      async requestPermission() {
        scanner.calls.push('request');
        return grantOnRequest;
      },
      scan(options) {
        scanner.calls.push(['scan', options]);
        if (result !== null) return Promise.resolve({ content: result });
        return new Promise(() => {});
      },
      async cancel() {
        scanner.calls.push('cancel');
      },
    };
    return scanner;
  }

  test('fills the code, asks for a refused permission, and times out after 90 s', async () => {
    const owner = await openOwner();
    const code = owner.part('code-output').value;
    const link = pairingLink(server.url, code);
    const cases = [
      [{ result: link }, code, null],
      [{ granted: false, grantOnRequest: true, result: link }, code, null],
      [{ granted: false }, '', E.pairing_camera],
      [{}, '', E.pairing_camera],
    ];
    for (const [options, expectedCode, expectedError] of cases) {
      const scanner = fakeScanner(options);
      const receiver = await openReceiver({ nativeAndroid: true, loadAndroidScanner: async () => scanner });
      receiver.part('server').value = server.url;
      receiver.click('scan');
      if (options.result === undefined && options.granted !== false) {
        await waitFor(() => receiver.clock.pendingDelays().includes(90000));
        receiver.clock.advance(90000);
      }
      await waitFor(() => receiver.error() !== null || receiver.text('status') === T.scanned);
      assert.equal(receiver.error(), expectedError, JSON.stringify(options));
      assert.equal(receiver.part('code-input').value, expectedCode);
      assert.equal(scanner.calls[0], 'check');
      if (options.granted === false) assert.equal(scanner.calls[1], 'request');
      const scan = scanner.calls.find((call) => Array.isArray(call));
      if (expectedCode || options.granted !== false) assert.deepEqual(scan, ['scan', { formats: ['qr'], windowed: false }]);
      await waitFor(() => scanner.calls.at(-1) === 'cancel');
    }
  });

  test('closing the dialog ends a running scan as cancelled', async () => {
    const scanner = fakeScanner();
    const receiver = await openReceiver({ nativeAndroid: true, loadAndroidScanner: async () => scanner });
    receiver.click('scan');
    await waitFor(() => scanner.calls.some((call) => Array.isArray(call)));
    await receiver.dialog.close();
    await waitFor(() => scanner.calls.includes('cancel'));
    assert.equal(receiver.error(), null, 'a closed dialog reports nothing');
    assert.deepEqual(receiver.clock.pendingDelays(), []);
  });
});
