import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import nodeCrypto from 'node:crypto';

import { toBase64Url, fromBase64Url } from '../../../web/lib/base64.js';
import {
  NOTE_LABEL,
  PURGE_LABEL,
  SyncEncryptionError,
  encodeBase64Url,
  decodeBase64Url,
  generateVaultKey,
  normalizeVaultKey,
  vaultKeyBytes,
  importNoteKey,
  deriveVaultId,
  encryptNoteBody,
  decryptNoteBody,
  isPurgeProofContent,
  createPurgeProof,
  openPurgeProof,
} from '../../../web/notes/note-crypto.js';

const TEXT_FORMAT = '加密密钥格式不正确';
const TEXT_PREFIX = '加密密钥必须以 ovk1. 或 oxk1. 开头';
const TEXT_LENGTH = '加密密钥长度不正确';
const TEXT_UNENCRYPTED = '云端返回了未加密或不兼容的笔记数据；本地内容没有被修改';
const TEXT_ENVELOPE = '云端密文格式损坏';
const TEXT_DECRYPTION = '无法解密云端笔记，请检查所有设备是否使用同一把加密密钥';
const TEXT_PROOF_CONTENT = '彻底删除授权信息无效';
const TEXT_PROOF_OPEN = '彻底删除授权凭证无法校验，未清理本地笔记';

// Two fixed keys: bytes 0..31, and 32 bytes of 0xa5.
const RAW_A = Buffer.from(Array.from({ length: 32 }, (_, i) => i));
const RAW_B = Buffer.alloc(32, 0xa5);
const KEY_A = 'ovk1.' + RAW_A.toString('base64url');
const KEY_B = 'ovk1.' + RAW_B.toString('base64url');

// Independent derivation with Node's own hash and Base64 code.
function nodeVaultId(raw) {
  return 'ovv1.' + nodeCrypto.createHash('sha256').update(raw).digest().subarray(0, 18).toString('base64url');
}

function nodeSeal(raw, label, noteId, plaintextBytes, prefix = 'ov1.') {
  const iv = nodeCrypto.randomBytes(12);
  const cipher = nodeCrypto.createCipheriv('aes-256-gcm', raw, iv);
  cipher.setAAD(Buffer.from(label + noteId, 'utf8'));
  const body = Buffer.concat([cipher.update(plaintextBytes), cipher.final(), cipher.getAuthTag()]);
  return prefix + iv.toString('base64url') + '.' + body.toString('base64url');
}

function nodeOpen(raw, label, noteId, envelope) {
  const [, ivText, bodyText] = envelope.split('.');
  const iv = Buffer.from(ivText, 'base64url');
  const body = Buffer.from(bodyText, 'base64url');
  const decipher = nodeCrypto.createDecipheriv('aes-256-gcm', raw, iv);
  decipher.setAAD(Buffer.from(label + noteId, 'utf8'));
  decipher.setAuthTag(body.subarray(body.length - 16));
  return Buffer.concat([decipher.update(body.subarray(0, body.length - 16)), decipher.final()]);
}

function envelopeLength(body) {
  const n = Buffer.byteLength(body, 'utf8');
  return 21 + Math.ceil(((n + 16) * 4) / 3);
}

async function rejectsWith(promiseOrFn, code, message) {
  await assert.rejects(promiseOrFn, (error) => {
    assert.ok(error instanceof SyncEncryptionError, `expected SyncEncryptionError, got ${error}`);
    assert.equal(error.name, 'SyncEncryptionError');
    assert.equal(error.code, code);
    if (message !== undefined) assert.equal(error.message, message);
    return true;
  });
}

function throwsWith(fn, code, message, label = '') {
  assert.throws(fn, (error) => {
    assert.ok(error instanceof SyncEncryptionError, label);
    assert.equal(error.code, code, label);
    assert.equal(error.message, message, label);
    return true;
  });
}

describe('base64url codec', () => {
  test('encodes like Node for every length up to 70 and decodes back', () => {
    for (let n = 0; n <= 70; n += 1) {
      const bytes = nodeCrypto.randomBytes(n);
      const text = toBase64Url(bytes);
      assert.equal(text, bytes.toString('base64url'), `length ${n}`);
      assert.equal(encodeBase64Url(bytes), text);
      if (n > 0) assert.deepEqual(fromBase64Url(text), new Uint8Array(bytes));
    }
  });

  test('refuses texts outside the strict form', () => {
    const refused = ['', 'A', 'AAAAA', 'AA==', 'AAA=', 'A+/A', 'AA AA', ' AAAA', 'AAAA\n', 'AAé', 'AA.A', null, 5];
    for (const text of refused) {
      assert.equal(fromBase64Url(text), null, JSON.stringify(text));
      throwsWith(() => decodeBase64Url(text), 'invalid_key', TEXT_FORMAT);
    }
  });

  test('ignores the spare bits of the last character', () => {
    // "AA" and "AB" differ only in the four unused bits.
    assert.deepEqual(fromBase64Url('AA'), new Uint8Array([0]));
    assert.deepEqual(fromBase64Url('AB'), new Uint8Array([0]));
    assert.deepEqual(fromBase64Url('AAB'), new Uint8Array([0, 0]));
  });
});

describe('vault keys', () => {
  test('a generated key is ovk1. and 43 characters of 32 random bytes', () => {
    const a = generateVaultKey();
    const b = generateVaultKey();
    for (const key of [a, b]) {
      assert.equal(key.length, 48);
      assert.match(key, /^ovk1\.[A-Za-z0-9_-]{43}$/);
      assert.equal(normalizeVaultKey(key), key);
      assert.equal(vaultKeyBytes(key).length, 32);
    }
    assert.notEqual(a, b);
  });

  test('white space around the key is removed; the legacy prefix is kept', async () => {
    const rest = KEY_A.slice(5);
    const cases = [
      [`  ${KEY_A}\n`, KEY_A],
      [`\t${KEY_A}\r\n `, KEY_A],
      [`\u3000\u00a0${KEY_A}\u2028\ufeff`, KEY_A],
      [`oxk1.${rest}`, `oxk1.${rest}`],
      [` \noxk1.${rest}\t`, `oxk1.${rest}`],
    ];
    for (const [input, normalised] of cases) {
      assert.equal(normalizeVaultKey(input), normalised, JSON.stringify(input));
      assert.deepEqual(vaultKeyBytes(input), new Uint8Array(RAW_A));
      assert.equal(await deriveVaultId(input), nodeVaultId(RAW_A));
    }
  });

  test('each key error has its own text', () => {
    const rest = KEY_A.slice(5);
    const cases = [
      ['no prefix', rest, TEXT_PREFIX],
      ['prefix in capitals', `OVK1.${rest}`, TEXT_PREFIX],
      ['legacy prefix in capitals', `OXK1.${rest}`, TEXT_PREFIX],
      ['other version', `ovk2.${rest}`, TEXT_PREFIX],
      ['empty', '', TEXT_PREFIX],
      ['only white space', ' \n ', TEXT_PREFIX],
      ['not a text', null, TEXT_PREFIX],
      ['prefix only', 'ovk1.', TEXT_FORMAT],
      ['"=" padding', `${KEY_A}=`, TEXT_FORMAT],
      ['standard alphabet', `ovk1.${'+/'.repeat(21)}A`, TEXT_FORMAT],
      ['inner space', `ovk1.${rest.slice(0, 20)} ${rest.slice(20)}`, TEXT_FORMAT],
      ['45 characters', `${KEY_A}AB`, TEXT_FORMAT],
      ['42 characters', KEY_A.slice(0, -1), TEXT_LENGTH],
      ['44 characters', `${KEY_A}A`, TEXT_LENGTH],
      ['16 bytes', `ovk1.${Buffer.alloc(16).toString('base64url')}`, TEXT_LENGTH],
    ];
    for (const [label, key, text] of cases) {
      throwsWith(() => normalizeVaultKey(key), 'invalid_key', text, label);
      throwsWith(() => vaultKeyBytes(key), 'invalid_key', text, label);
    }
  });

  test('vault ids of two fixed keys match an independent derivation', async () => {
    for (const [key, raw] of [[KEY_A, RAW_A], [KEY_B, RAW_B]]) {
      const id = await deriveVaultId(key);
      assert.equal(id, nodeVaultId(raw));
      assert.equal(id.length, 29);
      assert.match(id, /^ovv1\.[A-Za-z0-9_-]{24}$/);
    }
    assert.notEqual(await deriveVaultId(KEY_A), await deriveVaultId(KEY_B));
  });

  test('keys that differ only in spare bits give the same bytes and vault id', async () => {
    // 32 bytes use 256 of 258 bits: the last character carries two spare bits.
    const last = KEY_B.at(-1);
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
    const twin = KEY_B.slice(0, -1) + alphabet[alphabet.indexOf(last) ^ 1];
    assert.notEqual(twin, KEY_B);
    assert.deepEqual(vaultKeyBytes(twin), vaultKeyBytes(KEY_B));
    assert.equal(await deriveVaultId(twin), await deriveVaultId(KEY_B));
  });

  test('the key cache shares one non-extractable import per normalised key', async () => {
    const key = generateVaultKey();
    const first = importNoteKey(key);
    assert.equal(importNoteKey(key), first);
    assert.equal(importNoteKey(` ${key}\n`), first);
    const imported = await first;
    assert.equal(imported.extractable, false);
    assert.equal(imported.algorithm.name, 'AES-GCM');
    assert.equal(imported.algorithm.length, 256);
    assert.deepEqual([...imported.usages].sort(), ['decrypt', 'encrypt']);
    await assert.rejects(importNoteKey('nope'), (e) => e.code === 'invalid_key');
  });
});

describe('note envelope', () => {
  const bodies = [
    '',
    'a',
    'Hello, world',
    '中文笔记\n第二行',
    '🙂 emoji 👩‍💻',
    '\ufeffstarts with a byte order mark',
    'x'.repeat(100_000),
  ];

  test('round trip, exact length and an independent opening with the note label', async () => {
    for (const body of bodies) {
      const envelope = await encryptNoteBody(body, 'note-1', KEY_A);
      assert.match(envelope, /^ov1\.[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]+$/);
      assert.equal(envelope.length, envelopeLength(body), `length for ${body.length} chars`);
      assert.equal(await decryptNoteBody(envelope, 'note-1', KEY_A), body);
      assert.equal(nodeOpen(RAW_A, NOTE_LABEL, 'note-1', envelope).toString('utf8'), body);
    }
  });

  test('the empty body gives a 43-character envelope', async () => {
    const envelope = await encryptNoteBody('', 'n', KEY_B);
    assert.equal(envelope.length, 43);
  });

  test('an envelope made elsewhere with the same label opens', async () => {
    const envelope = nodeSeal(RAW_B, NOTE_LABEL, 'abc', Buffer.from('from another device', 'utf8'));
    assert.equal(await decryptNoteBody(envelope, 'abc', KEY_B), 'from another device');
  });

  test('the same body twice gives two envelopes that both open', async () => {
    const one = await encryptNoteBody('same', 'n', KEY_A);
    const two = await encryptNoteBody('same', 'n', KEY_A);
    assert.notEqual(one, two);
    assert.notEqual(one.slice(4, 20), two.slice(4, 20));
    assert.equal(await decryptNoteBody(one, 'n', KEY_A), 'same');
    assert.equal(await decryptNoteBody(two, 'n', KEY_A), 'same');
  });

  test('either key prefix opens the other one\'s envelope', async () => {
    const legacy = `oxk1.${KEY_A.slice(5)}`;
    const envelope = await encryptNoteBody('shared', 'n', legacy);
    assert.equal(await decryptNoteBody(envelope, 'n', ` ${KEY_A} `), 'shared');
  });

  test('refusals of decryption, in the order of the checks', async () => {
    const good = await encryptNoteBody('secret', 'note-a', KEY_A);
    const [, ivPart, outPart] = good.split('.');
    const flipped = outPart.slice(0, 5) + (outPart[5] === 'A' ? 'B' : 'A') + outPart.slice(6);
    const notUtf8 = nodeSeal(RAW_A, NOTE_LABEL, 'note-a', Buffer.from([0x61, 0xff, 0x62]));
    const lone = nodeSeal(RAW_A, NOTE_LABEL, 'note-a', Buffer.from([0xed, 0xa0, 0x80]));
    const cases = [
      ['plain text', 'secret', 'note-a', KEY_A, 'unencrypted_remote_data', TEXT_UNENCRYPTED],
      ['null', null, 'note-a', KEY_A, 'unencrypted_remote_data', TEXT_UNENCRYPTED],
      ['number', 42, 'note-a', KEY_A, 'unencrypted_remote_data', TEXT_UNENCRYPTED],
      ['other prefix', `ov2.${ivPart}.${outPart}`, 'note-a', KEY_A, 'unencrypted_remote_data', TEXT_UNENCRYPTED],
      ['two parts', `ov1.${ivPart}`, 'note-a', KEY_A, 'invalid_envelope', TEXT_ENVELOPE],
      ['four parts', `${good}.AAAA`, 'note-a', KEY_A, 'invalid_envelope', TEXT_ENVELOPE],
      ['empty vector part', `ov1..${outPart}`, 'note-a', KEY_A, 'invalid_key', TEXT_FORMAT],
      ['padded output', `${good}=`, 'note-a', KEY_A, 'invalid_key', TEXT_FORMAT],
      ['11-byte vector', `ov1.${toBase64Url(new Uint8Array(11))}.${outPart}`, 'note-a', KEY_A, 'invalid_envelope', TEXT_ENVELOPE],
      ['15-byte output', `ov1.${ivPart}.${toBase64Url(new Uint8Array(15))}`, 'note-a', KEY_A, 'invalid_envelope', TEXT_ENVELOPE],
      ['invalid key', good, 'note-a', 'ovk1.shortkey', 'invalid_key', TEXT_LENGTH],
      ['other note id', good, 'note-b', KEY_A, 'decryption_failed', TEXT_DECRYPTION],
      ['note id not a text', good, undefined, KEY_A, 'decryption_failed', TEXT_DECRYPTION],
      ['other vault key', good, 'note-a', KEY_B, 'decryption_failed', TEXT_DECRYPTION],
      ['altered output', `ov1.${ivPart}.${flipped}`, 'note-a', KEY_A, 'decryption_failed', TEXT_DECRYPTION],
      ['plaintext not UTF-8', notUtf8, 'note-a', KEY_A, 'decryption_failed', TEXT_DECRYPTION],
      ['plaintext an encoded surrogate', lone, 'note-a', KEY_A, 'decryption_failed', TEXT_DECRYPTION],
    ];
    for (const [label, envelope, noteId, key, code, text] of cases) {
      await rejectsWith(decryptNoteBody(envelope, noteId, key), code, text).catch((error) => {
        throw new Error(`${label}: ${error.message}`);
      });
    }
  });

  test('a body with a lone surrogate is sealed with U+FFFD in its place', async () => {
    const envelope = await encryptNoteBody('a\ud800b', 'n', KEY_A);
    assert.equal(await decryptNoteBody(envelope, 'n', KEY_A), 'a\ufffdb');
  });

  test('encryption refuses a body or note id that is not a text', async () => {
    await assert.rejects(encryptNoteBody(null, 'n', KEY_A), TypeError);
    await assert.rejects(encryptNoteBody('x', 7, KEY_A), TypeError);
    await rejectsWith(encryptNoteBody('x', 'n', 'xyz'), 'invalid_key', TEXT_PREFIX);
  });
});

describe('purge proof', () => {
  const MAX = 2 ** 53 - 1;
  async function content(overrides = {}) {
    return {
      action: 'purge',
      id: 'note-1',
      opId: '4b1f3c86-0d2e-4a8e-9d0e-2f0b6b9c1a11',
      expectedRevision: 7,
      expectedDeletedAt: 1_700_000_000_000,
      emptyBody: await encryptNoteBody('', 'note-1', KEY_A),
      ...overrides,
    };
  }

  test('content limits', async () => {
    const base = await content();
    assert.equal(isPurgeProofContent(base), true);
    assert.equal(base.emptyBody.length, 43);
    const accepted = [
      { id: 'x' }, { id: 'x'.repeat(128) }, { id: '😀'.repeat(64) }, { opId: 'y'.repeat(128) },
      { expectedRevision: 1 }, { expectedRevision: MAX - 1 },
      { expectedDeletedAt: 1 }, { expectedDeletedAt: MAX },
      { emptyBody: 'ov1.' }, { emptyBody: 'ov1.' + 'x'.repeat(252) },
    ];
    for (const change of accepted) {
      assert.equal(isPurgeProofContent({ ...base, ...change }), true, JSON.stringify(change).slice(0, 60));
    }
    const refused = [
      { action: 'delete' }, { id: '' }, { id: 'x'.repeat(129) }, { id: 5 }, { opId: '' }, { opId: 'y'.repeat(129) },
      { expectedRevision: 0 }, { expectedRevision: MAX }, { expectedRevision: 2.5 }, { expectedRevision: '7' },
      { expectedDeletedAt: 0 }, { expectedDeletedAt: MAX + 1 }, { expectedDeletedAt: null }, { expectedDeletedAt: -1 },
      { emptyBody: 'ov2.abc' }, { emptyBody: 'ov1.' + 'x'.repeat(253) }, { emptyBody: null },
      { extra: 1 },
    ];
    for (const change of refused) {
      assert.equal(isPurgeProofContent({ ...base, ...change }), false, JSON.stringify(change).slice(0, 60));
    }
    const { emptyBody, ...five } = base;
    assert.ok(emptyBody);
    const withSymbol = { ...base, [Symbol('x')]: 1 };
    const withGetter = { ...five };
    Object.defineProperty(withGetter, 'emptyBody', { get: () => base.emptyBody, enumerable: true });
    for (const value of [null, undefined, 'purge', [], [base], five, withSymbol, withGetter, Object.assign(Object.create({ x: 1 }), base)]) {
      assert.equal(isPurgeProofContent(value), false);
    }
    assert.equal(isPurgeProofContent(Object.assign(Object.create(null), base)), true);
  });

  test('a proof opens for its note id and gives the content back', async () => {
    const c = await content();
    const proof = await createPurgeProof(c, KEY_A);
    assert.match(proof, /^ovp1\.[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]+$/);
    assert.deepEqual(await openPurgeProof(proof, 'note-1', ` ${KEY_A}\n`), c);
    assert.notEqual(await createPurgeProof(c, KEY_A), proof);
  });

  test('the sealed text is the compact JSON in the member order of the proof', async () => {
    const c = await content();
    const reversed = Object.fromEntries(Object.entries(c).reverse());
    const proof = await createPurgeProof(reversed, KEY_A);
    const plain = nodeOpen(RAW_A, PURGE_LABEL, 'note-1', proof).toString('utf8');
    assert.equal(plain, JSON.stringify(c));
    assert.deepEqual(Object.keys(JSON.parse(plain)), ['action', 'id', 'opId', 'expectedRevision', 'expectedDeletedAt', 'emptyBody']);
  });

  test('invalid content is refused before anything is sealed', async () => {
    for (const bad of [await content({ expectedRevision: 0 }), await content({ id: 'x'.repeat(129) }), { ...(await content()), seventh: true }, null]) {
      await rejectsWith(createPurgeProof(bad, KEY_A), 'invalid_purge_proof', TEXT_PROOF_CONTENT);
    }
  });

  test('every failure to open is the same refusal', async () => {
    const c = await content();
    const proof = await createPurgeProof(c, KEY_A);
    const envelopeInstead = await encryptNoteBody(JSON.stringify(c), 'note-1', KEY_A);
    const contentForOther = nodeSeal(RAW_A, PURGE_LABEL, 'note-2', Buffer.from(JSON.stringify(c)), 'ovp1.');
    const seventh = nodeSeal(RAW_A, PURGE_LABEL, 'note-1', Buffer.from(JSON.stringify({ ...c, x: 1 })), 'ovp1.');
    const notJson = nodeSeal(RAW_A, PURGE_LABEL, 'note-1', Buffer.from('{"action":'), 'ovp1.');
    const noteLabel = nodeSeal(RAW_A, NOTE_LABEL, 'note-1', Buffer.from(JSON.stringify(c)), 'ovp1.');
    const [, ivPart, outPart] = proof.split('.');
    const cases = [
      ['other note id', proof, 'note-2', KEY_A],
      ['other key', proof, 'note-1', KEY_B],
      ['invalid key', proof, 'note-1', 'ovk1.x'],
      ['not a text', null, 'note-1', KEY_A],
      ['note envelope', envelopeInstead, 'note-1', KEY_A],
      ['two parts', `ovp1.${ivPart}`, 'note-1', KEY_A],
      ['bad base64url', `ovp1.${ivPart}.${outPart}=`, 'note-1', KEY_A],
      ['short vector', `ovp1.${ivPart.slice(0, 14)}.${outPart}`, 'note-1', KEY_A],
      ['content names another note', contentForOther, 'note-2', KEY_A],
      ['seventh member', seventh, 'note-1', KEY_A],
      ['not JSON', notJson, 'note-1', KEY_A],
      ['sealed with the note label', noteLabel, 'note-1', KEY_A],
    ];
    for (const [label, value, noteId, key] of cases) {
      await rejectsWith(openPurgeProof(value, noteId, key), 'invalid_purge_proof', TEXT_PROOF_OPEN).catch((error) => {
        throw new Error(`${label}: ${error.message}`);
      });
    }
  });

  test('a proof longer than 4096 characters is refused even when it opens', async () => {
    // JSON white space lets a valid content reach any length.
    const c = await content();
    const sealPadded = (spaces) => nodeSeal(RAW_A, PURGE_LABEL, 'note-1', Buffer.from(JSON.stringify(c) + ' '.repeat(spaces)), 'ovp1.');
    let spaces = 0;
    while (sealPadded(spaces + 1).length <= 4096) spaces += 1;
    const longest = sealPadded(spaces);
    const tooLong = sealPadded(spaces + 1);
    assert.ok(longest.length <= 4096 && longest.length >= 4094);
    assert.ok(tooLong.length > 4096);
    assert.deepEqual(await openPurgeProof(longest, 'note-1', KEY_A), c);
    await rejectsWith(openPurgeProof(tooLong, 'note-1', KEY_A), 'invalid_purge_proof', TEXT_PROOF_OPEN);
  });

  test('labels are distinct ASCII domain labels ending in a colon', () => {
    for (const label of [NOTE_LABEL, PURGE_LABEL]) {
      assert.match(label, /^[\x21-\x7e]+:$/);
    }
    assert.notEqual(NOTE_LABEL, PURGE_LABEL);
  });
});
