import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { generateVaultKey } from '../../../web/notes/note-crypto.js';
import { AiAccessPanel } from '../../../web/notes/settings/ai-access-card.js';
import { loadPage, openStore, settle } from './shell-page.mjs';

const COMMAND = 'orvane --profile ai config import-desktop';
const TEXT = {
  commandCopied: '已复制本机授权命令，不包含密钥。仅在你信任的 Mac 上运行。',
  commandFailed: '剪贴板不可用，请手动复制页面中的本机授权命令。没有复制任何密钥。',
  incomplete: '请先保存有效的同步配置。本操作不会生成或更换密钥。',
  unsavedDraft: '设置中有未保存的修改。请先保存或取消修改，再复制已保存的接入配置。',
  invalidFormat: '同步配置格式无效，请先检查并保存设置。',
  question: '接入配置包含访问令牌和解密密钥，获得者可读写整个保险库。这不是独立限权 API Key，不能单独撤销。仅交给你信任的本机 CLI，不要粘贴到 AI 对话或上传到网站。确定复制到系统剪贴板吗？',
  declined: '已取消，没有复制接入配置。',
  changed: '同步配置已变化，请重新打开设置后再操作。',
  configCopied: '接入配置已复制。请通过 CLI 的安全标准输入导入，不要发给 AI 对话；导入后请清除剪贴板及其历史。',
  configFailed: '未能复制接入配置。请检查已保存设置和剪贴板权限，或使用本机授权命令。',
};

const TOKEN = 't'.repeat(32);
const KEY = generateVaultKey();
const SAVED = Object.freeze({ serverUrl: 'https://sync.example.com', serverToken: TOKEN, vaultKey: KEY });
const META_KEYS = ['serverUrl', 'serverToken', 'vaultKey'];

// The settings overlay of the real page over a real client store; only the
// clipboard and the confirmation prompt are injected, and both record.
async function openCard({
  saved = SAVED, draft, answer = true, clipboardFails = false, getConfig, omitClipboard = false, readDraft,
} = {}) {
  const { store } = await openStore();
  for (const key of META_KEYS) {
    if (saved[key] !== undefined) await store.setMeta(key, saved[key]);
  }
  const page = loadPage();
  const { document } = page;
  const fields = {
    serverUrl: document.getElementById('server-url'),
    serverToken: document.getElementById('server-token'),
    vaultKey: document.getElementById('vault-key'),
  };
  for (const key of META_KEYS) fields[key].value = (draft ?? saved)[key] ?? '';
  const seen = { writes: [], questions: [], duringConfirm: [] };
  const card = {
    page,
    document,
    store,
    fields,
    seen,
    status: document.getElementById('ai-access-status'),
    configButton: document.getElementById('copy-ai-config'),
    commandButton: document.getElementById('copy-ai-command'),
    onConfirm: null,
  };
  const clipboard = {
    writeText: async (value) => {
      if (clipboardFails) throw new Error('clipboard denied');
      seen.writes.push(value);
    },
  };
  AiAccessPanel({
    root: document.getElementById('settings-overlay'),
    getConfig: getConfig ?? (async () => Object.fromEntries(
      await Promise.all(META_KEYS.map(async (key) => [key, await store.getMeta(key, '')])),
    )),
    readDraft: readDraft ?? (() => ({
      serverUrl: fields.serverUrl.value, serverToken: fields.serverToken.value, vaultKey: fields.vaultKey.value,
    })),
    clipboard: omitClipboard ? undefined : clipboard,
    confirm: async (question) => {
      seen.questions.push(question);
      seen.duringConfirm.push({ disabled: card.configButton.disabled, status: card.status.textContent });
      if (card.onConfirm) await card.onConfirm();
      return answer;
    },
  });
  return card;
}

async function copyConfig(card) {
  card.configButton.click();
  await settle(() => !card.configButton.disabled);
  return card.status.textContent;
}

describe('authorisation command', () => {
  test('copies the fixed command shown on the card, even with nothing saved', async () => {
    const card = await openCard({ saved: {} });
    assert.equal(card.commandButton.closest('section').querySelector('code.ai-access-command').textContent, COMMAND);
    card.commandButton.click();
    await settle(() => card.status.textContent !== '');
    assert.deepEqual(card.seen.writes, [COMMAND]);
    assert.equal(card.status.textContent, TEXT.commandCopied);
    assert.deepEqual(card.seen.questions, [], 'no confirmation for a text without secrets');
  });

  test('a refusing or missing clipboard says so', async () => {
    for (const options of [{ clipboardFails: true }, { omitClipboard: true }]) {
      const card = await openCard(options);
      card.commandButton.click();
      await settle(() => card.status.textContent !== '');
      assert.equal(card.status.textContent, TEXT.commandFailed, JSON.stringify(options));
      assert.deepEqual(card.seen.writes, []);
    }
  });
});

describe('access configuration', () => {
  test('copies exactly one line of compact JSON with the three members in order, after the confirmation', async () => {
    const card = await openCard();
    assert.equal(await copyConfig(card), TEXT.configCopied);
    assert.deepEqual(card.seen.questions, [TEXT.question]);
    assert.deepEqual(card.seen.duringConfirm, [{ disabled: true, status: '' }], 'disabled and emptied while it runs');
    assert.equal(card.seen.writes.length, 1);
    const [line] = card.seen.writes;
    assert.equal(line, `{"serverUrl":"https://sync.example.com","serverToken":"${TOKEN}","vaultKey":"${KEY}"}`);
    assert.doesNotMatch(line, /[\r\n]/);
    assert.deepEqual(Object.keys(JSON.parse(line)), ['serverUrl', 'serverToken', 'vaultKey']);
    assert.equal(card.configButton.disabled, false);
  });

  test('blanks around the values count on neither side; the copy carries the trimmed values', async () => {
    const saved = { serverUrl: ' https://sync.example.com/base ', serverToken: `${TOKEN}\n`, vaultKey: `\t${KEY}` };
    const draft = { serverUrl: 'https://sync.example.com/base  ', serverToken: ` ${TOKEN}`, vaultKey: `${KEY} ` };
    const card = await openCard({ saved, draft });
    assert.equal(await copyConfig(card), TEXT.configCopied);
    assert.deepEqual(JSON.parse(card.seen.writes[0]), { serverUrl: 'https://sync.example.com/base', serverToken: TOKEN, vaultKey: KEY });
  });

  test('guards before the confirmation: nothing asked, nothing copied', async () => {
    const cases = [
      ['nothing saved', { saved: {} }, TEXT.incomplete],
      ['no address', { saved: { ...SAVED, serverUrl: '   ' } }, TEXT.incomplete],
      ['token of 31 characters', { saved: { ...SAVED, serverToken: 't'.repeat(31) } }, TEXT.incomplete],
      ['token of 31 characters and blanks', { saved: { ...SAVED, serverToken: ` ${'t'.repeat(31)} ` } }, TEXT.incomplete],
      ['no key', { saved: { ...SAVED, vaultKey: '' } }, TEXT.incomplete],
      ['an incomplete saved configuration wins over an unsaved draft',
        { saved: { ...SAVED, vaultKey: '' }, draft: SAVED }, TEXT.incomplete],
      ['address edited in the form', { draft: { ...SAVED, serverUrl: 'https://other.example.com' } }, TEXT.unsavedDraft],
      ['token edited in the form', { draft: { ...SAVED, serverToken: `${TOKEN}x` } }, TEXT.unsavedDraft],
      ['key cleared in the form', { draft: { ...SAVED, vaultKey: '' } }, TEXT.unsavedDraft],
      ['http on a local-network host', { saved: { ...SAVED, serverUrl: 'http://192.168.1.5:8080' } }, TEXT.invalidFormat],
      ['http on a name ending in localhost', { saved: { ...SAVED, serverUrl: 'http://notlocalhost' } }, TEXT.invalidFormat],
      ['another scheme', { saved: { ...SAVED, serverUrl: 'ftp://sync.example.com' } }, TEXT.invalidFormat],
      ['with a query', { saved: { ...SAVED, serverUrl: 'https://sync.example.com/?a=1' } }, TEXT.invalidFormat],
      ['with an empty query', { saved: { ...SAVED, serverUrl: 'https://sync.example.com/?' } }, TEXT.invalidFormat],
      ['with a fragment', { saved: { ...SAVED, serverUrl: 'https://sync.example.com/#x' } }, TEXT.invalidFormat],
      ['with an empty fragment', { saved: { ...SAVED, serverUrl: 'https://sync.example.com#' } }, TEXT.invalidFormat],
      ['with a user name', { saved: { ...SAVED, serverUrl: 'https://me@sync.example.com' } }, TEXT.invalidFormat],
      ['with a password', { saved: { ...SAVED, serverUrl: 'https://:pw@sync.example.com' } }, TEXT.invalidFormat],
      // The password field drops line breaks, so the form never matches such a token.
      ['token with a line feed inside, form filled', { saved: { ...SAVED, serverToken: `${TOKEN}\nmore` } }, TEXT.unsavedDraft],
      ['token with a line feed inside', {
        saved: { ...SAVED, serverToken: `${TOKEN}\nmore` }, readDraft: () => ({ ...SAVED, serverToken: `${TOKEN}\nmore` }),
      }, TEXT.invalidFormat],
      ['token with a carriage return inside', {
        saved: { ...SAVED, serverToken: `${TOKEN}\rmore` }, readDraft: () => ({ ...SAVED, serverToken: `${TOKEN}\rmore` }),
      }, TEXT.invalidFormat],
      ['an address that does not parse', { saved: { ...SAVED, serverUrl: 'sync example' } }, TEXT.configFailed],
      ['key with a wrong prefix', { saved: { ...SAVED, vaultKey: `abcd.${KEY.slice(5)}` } }, TEXT.configFailed],
      ['key of the wrong length', { saved: { ...SAVED, vaultKey: KEY.slice(0, -4) } }, TEXT.configFailed],
      ['the store fails', { getConfig: async () => { throw new Error('store closed'); } }, TEXT.configFailed],
    ];
    for (const [name, options, status] of cases) {
      const card = await openCard(options);
      assert.equal(await copyConfig(card), status, name);
      assert.deepEqual(card.seen.questions, [], name);
      assert.deepEqual(card.seen.writes, [], name);
      assert.equal(card.configButton.disabled, false, name);
    }
  });

  test('accepted addresses', async () => {
    const addresses = [
      'http://127.0.0.1:8443',
      'http://localhost',
      'http://LOCALHOST:3000',
      'http://[::1]:8080',
      'http://127.10.20.30',
      'https://sync.example.com/path/to/api',
      'https://192.168.1.5',
    ];
    for (const serverUrl of addresses) {
      const card = await openCard({ saved: { ...SAVED, serverUrl } });
      assert.equal(await copyConfig(card), TEXT.configCopied, serverUrl);
      assert.equal(JSON.parse(card.seen.writes[0]).serverUrl, serverUrl);
    }
  });

  test('after the confirmation: declining, a change meanwhile or a failing clipboard copies nothing', async () => {
    const cases = [
      ['declined', { answer: false }, null, TEXT.declined],
      ['no clear yes', { answer: 'yes' }, null, TEXT.declined],
      ['settings saved meanwhile', {}, (card) => card.store.setMeta('serverToken', `${TOKEN}new`), TEXT.changed],
      ['pairing stored a key meanwhile', {}, (card) => card.store.setMeta('vaultKey', generateVaultKey()), TEXT.changed],
      ['form edited meanwhile', {}, (card) => { card.fields.serverUrl.value = 'https://other.example.com'; }, TEXT.changed],
      ['form blanks added meanwhile', {}, (card) => { card.fields.vaultKey.value = ` ${KEY} `; }, TEXT.configCopied],
      ['clipboard refuses', { clipboardFails: true }, null, TEXT.configFailed],
    ];
    for (const [name, options, meanwhile, status] of cases) {
      const card = await openCard(options);
      if (meanwhile) card.onConfirm = () => meanwhile(card);
      assert.equal(await copyConfig(card), status, name);
      assert.deepEqual(card.seen.questions, [TEXT.question], name);
      assert.equal(card.seen.writes.length, status === TEXT.configCopied ? 1 : 0, name);
      assert.equal(card.configButton.disabled, false, name);
    }
  });

  test('a second click while the confirmation is open is ignored; the next copy starts afresh', async () => {
    const card = await openCard();
    let answerNow;
    card.onConfirm = () => new Promise((resolve) => { answerNow = resolve; });
    card.configButton.click();
    await settle(() => answerNow !== undefined);
    card.configButton.disabled = false;
    card.configButton.click();
    answerNow();
    await settle(() => !card.configButton.disabled && card.status.textContent !== '');
    assert.equal(card.status.textContent, TEXT.configCopied);
    assert.equal(card.seen.questions.length, 1);
    assert.equal(card.seen.writes.length, 1);

    card.onConfirm = null;
    card.fields.serverToken.value = 'edited';
    assert.equal(await copyConfig(card), TEXT.unsavedDraft);
    assert.equal(card.seen.writes.length, 1, 'the earlier copy is not repeated');
  });

  test('nothing is stored or changed by either button', async () => {
    const card = await openCard();
    await copyConfig(card);
    card.commandButton.click();
    await settle(() => card.status.textContent === TEXT.commandCopied);
    for (const key of META_KEYS) assert.equal(await card.store.getMeta(key, ''), SAVED[key]);
    for (const key of META_KEYS) assert.equal(card.fields[key].value, SAVED[key]);
  });
});
