import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import {
  CHUNK_OVERHEAD,
  TRANSFER_CHUNK_SIZE,
  TRANSFER_DATA_LABEL,
  TRANSFER_KEY_LABEL,
  TransferError,
  additionalData,
  chunkCountFor,
  chunkPlainLength,
  decryptChunk,
  encryptChunk,
  estimateServerTime,
  httpTransferError,
  isRetryable,
  isUnsubmitted,
  mergeDeleteIntent,
  normalizeDescriptor,
  normalizeProcessing,
  normalizeProcessorPresence,
  normalizeTransferName,
  openItem,
  parseRetryAfter,
  sealMetadata,
  sha256Hex,
  transferConfig,
  transferDestination,
  transferVaultId,
  validateDuplicateReceipt,
  assertDedupToken,
} from '../../../web/transfers/protocol.js';

const KEY_BYTES = Buffer.from(Array.from({ length: 32 }, (_, i) => i));
const VAULT_KEY = `ovk1.${KEY_BYTES.toString('base64url')}`;
const OTHER_KEY = `ovk1.${Buffer.alloc(32, 7).toString('base64url')}`;
const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const OTHER_ID = '1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b';
const HELLO_HASH = '2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824';

// Computed once by an independent implementation (Node's crypto module) with
// the nonce 00 01 … 0b; they pin both labels and the layout for good.
const KAT_CHUNK = '4f565431000102030405060708090a0b219cda0d35ca2734aa2032ebd78f6fa63c34147674';
const KAT_METADATA = 'ovtm1.AAECAwQFBgcICQoL.MtvABCgxGyuX6xssScbd1_bCaGeGK5RuAF-E1pzTDWuPxmoScZUr5D9ihaznkbLKTgOYBq9z'
  + 'BFWStt45FWaIjpV1BtNGzAD71DVP-ch7-a2Ouu70zcQ5qshGQm-8Rzb9gdzdCOGgRAFQGiFPrPAouYdHNUAAJCv7dwZKfRW2ikJcn0qSV-U2F2hQuZNfyKkF'
  + 'MnmC-rBzVr0l4VzSpssXSTGKA_XOLzPmFRCKxsOsnVHYLPrk9d05U21bj2PM_AU';
const KAT_METADATA_JSON = '{"version":1,"name":"a.txt","mime":"text/plain","createdAt":1700000000000,"durationMs":null,'
  + `"chunkHashes":["${HELLO_HASH}"]}`;

const descriptor = (byteLength, extra = {}) => ({
  id: ID, kind: 'transfer', byteLength, chunkSize: TRANSFER_CHUNK_SIZE, chunkCount: chunkCountFor(byteLength), ...extra,
});

function fails(code, text) {
  return (error) => {
    assert.ok(error instanceof TransferError, `expected TransferError, got ${error?.name}: ${error?.message}`);
    assert.equal(error.code, code);
    if (text !== undefined) assert.equal(error.message, text);
    return true;
  };
}

// The reference sealing, written against the format's description only.
function referenceSeal(desc, part, nonce, plaintext) {
  const key = Buffer.from(crypto.hkdfSync('sha256', KEY_BYTES, Buffer.from(desc.id), Buffer.from('orvane-transfer-aes-key:v1'), 32));
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(Buffer.from(`orvane-transfer-aad:v1:${desc.id}:${desc.kind}:${desc.byteLength}:${desc.chunkSize}:${desc.chunkCount}:${part}`));
  return Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}

describe('labels and known answers', () => {
  test('the key label is 26 and the data label 23 ASCII bytes, the latter ending in ":"', () => {
    assert.equal(Buffer.byteLength(TRANSFER_KEY_LABEL), 26);
    assert.equal(Buffer.byteLength(TRANSFER_DATA_LABEL), 23);
    assert.match(TRANSFER_KEY_LABEL, /^[\x20-\x7e]{26}$/);
    assert.match(TRANSFER_DATA_LABEL, /^[\x20-\x7e]{22}:$/);
  });

  test('the known chunk opens to its plaintext and the known metadata to its record', async () => {
    const desc = descriptor(5);
    const plain = await decryptChunk({ ...desc, metadata: { chunkHashes: [HELLO_HASH] } }, 0, Buffer.from(KAT_CHUNK, 'hex'), VAULT_KEY);
    assert.equal(Buffer.from(plain).toString(), 'hello');
    const opened = await openItem({ ...desc, encryptedMetadata: KAT_METADATA, status: 'ready' }, VAULT_KEY);
    assert.deepEqual(opened.metadata, {
      version: 1, name: 'a.txt', mime: 'text/plain', chunkHashes: [HELLO_HASH], createdAt: 1_700_000_000_000, durationMs: null,
    });
    await assert.rejects(decryptChunk(desc, 0, Buffer.from(KAT_CHUNK, 'hex'), OTHER_KEY), fails('transfer_decryption_failed'));
  });

  test('sealing matches the reference implementation byte for byte', async () => {
    const desc = descriptor(5);
    const envelope = Buffer.from(await encryptChunk(desc, 0, Buffer.from('hello'), VAULT_KEY));
    assert.equal(envelope.length, 5 + CHUNK_OVERHEAD);
    assert.equal(envelope.subarray(0, 4).toString(), 'OVT1');
    const nonce = envelope.subarray(4, 16);
    assert.deepEqual(envelope.subarray(16), referenceSeal(desc, '0', nonce, Buffer.from('hello')));
    // A fresh nonce each time.
    const again = Buffer.from(await encryptChunk(desc, 0, Buffer.from('hello'), VAULT_KEY));
    assert.notDeepEqual(again.subarray(4, 16), nonce);

    const metadata = JSON.parse(KAT_METADATA_JSON);
    const sealed = await sealMetadata(desc, { ...metadata, chunkHashes: [HELLO_HASH] }, VAULT_KEY);
    const [prefix, nonceText, body] = sealed.split('.');
    assert.equal(prefix, 'ovtm1');
    assert.equal(nonceText.length, 16);
    assert.equal(body, referenceSeal(desc, 'metadata', Buffer.from(nonceText, 'base64url'), Buffer.from(KAT_METADATA_JSON)).toString('base64url'));
  });

  test('the additional data ends in the chunk index or the word metadata', () => {
    const desc = descriptor(9);
    assert.equal(Buffer.from(additionalData(desc, '0')).toString(), `orvane-transfer-aad:v1:${ID}:transfer:9:8388608:1:0`);
    assert.ok(Buffer.from(additionalData(desc, 'metadata')).toString().endsWith(':1:metadata'));
  });
});

describe('chunks', () => {
  test('sizes: one chunk at 8 MiB, two at 8 MiB + 1, 239 at the largest size', async () => {
    const exact = descriptor(TRANSFER_CHUNK_SIZE);
    assert.equal(exact.chunkCount, 1);
    const one = await encryptChunk(exact, 0, new Uint8Array(TRANSFER_CHUNK_SIZE), VAULT_KEY);
    assert.equal(one.length, 8_388_640);

    const over = descriptor(TRANSFER_CHUNK_SIZE + 1);
    assert.equal(over.chunkCount, 2);
    const second = await encryptChunk(over, 1, new Uint8Array([42]), VAULT_KEY);
    assert.equal(second.length, 33);
    assert.deepEqual([...(await decryptChunk(over, 1, second, VAULT_KEY))], [42]);

    const largest = normalizeDescriptor(descriptor(1_999_999_999));
    assert.equal(largest.chunkCount, 239);
    assert.equal(chunkPlainLength(largest, 238), 3_511_295);
    const last = await encryptChunk(largest, 238, new Uint8Array(3_511_295), VAULT_KEY);
    assert.equal(last.length, 3_511_295 + 32);
  });

  test('descriptor rules', () => {
    for (const size of [0, 2_000_000_000, -1]) {
      assert.throws(() => normalizeDescriptor(descriptor(size, { chunkCount: 1 })), fails('transfer_size_limit', '文件需大于 0 字节且小于 2 GB'));
    }
    const cases = [
      { id: ID.toUpperCase() },
      { kind: 'photo' },
      { chunkSize: 1024 },
      { chunkCount: 2 },
      { byteLength: '5' },
    ];
    for (const change of cases) {
      assert.throws(() => normalizeDescriptor({ ...descriptor(5), ...change }), fails('invalid_transfer', '文件信息无效'), JSON.stringify(change));
    }
  });

  test('swapped chunks of one transfer both fail to decrypt; so does a chunk of another transfer', async () => {
    const desc = descriptor(2 * TRANSFER_CHUNK_SIZE + 5);
    const first = await encryptChunk(desc, 0, new Uint8Array(TRANSFER_CHUNK_SIZE).fill(1), VAULT_KEY);
    const second = await encryptChunk(desc, 1, new Uint8Array(TRANSFER_CHUNK_SIZE).fill(2), VAULT_KEY);
    await assert.rejects(decryptChunk(desc, 0, second, VAULT_KEY), fails('transfer_decryption_failed', '文件解密校验失败，请检查同步密钥；未保存不完整文件'));
    await assert.rejects(decryptChunk(desc, 1, first, VAULT_KEY), fails('transfer_decryption_failed'));
    assert.equal((await decryptChunk(desc, 1, second, VAULT_KEY))[0], 2);
    const small = descriptor(5);
    const chunk = await encryptChunk(small, 0, Buffer.from('hello'), VAULT_KEY);
    await assert.rejects(decryptChunk({ ...small, id: OTHER_ID }, 0, chunk, VAULT_KEY), fails('transfer_decryption_failed'));
    await assert.rejects(decryptChunk({ ...small, kind: 'recording' }, 0, chunk, VAULT_KEY), fails('transfer_decryption_failed'));
  });

  test('length, magic and hash checks of an opened chunk', async () => {
    const desc = descriptor(5);
    const chunk = await encryptChunk(desc, 0, Buffer.from('hello'), VAULT_KEY);
    const badMagic = Uint8Array.from(chunk);
    badMagic[3] = 0x32;
    for (const bytes of [chunk.subarray(0, 36), concat(chunk, [0]), badMagic]) {
      await assert.rejects(decryptChunk(desc, 0, bytes, VAULT_KEY), fails('invalid_transfer_chunk', '下载的文件分块不完整'));
    }
    await assert.rejects(
      decryptChunk({ ...desc, metadata: { chunkHashes: ['0'.repeat(64)] } }, 0, chunk, VAULT_KEY),
      fails('transfer_checksum_failed', '文件完整性校验失败'),
    );
    await assert.rejects(encryptChunk(desc, 0, Buffer.from('hell'), VAULT_KEY), fails('transfer_source_changed'));
    await assert.rejects(encryptChunk(desc, 1, Buffer.from('hello'), VAULT_KEY), fails('invalid_transfer'));
  });
});

function concat(bytes, extra) {
  return Uint8Array.from([...bytes, ...extra]);
}

describe('metadata envelope', () => {
  const desc = descriptor(5);
  const metadata = (name) => ({ version: 1, name, mime: 'text/plain', createdAt: 1, durationMs: null, chunkHashes: [HELLO_HASH] });

  test('sealing: 65,537 characters are refused, the largest length below 65,536 is kept', async () => {
    // Envelope length = 23 + base64url length of (JSON bytes + 16): JSON of
    // 49,118 bytes gives 65,535 characters, of 49,119 bytes 65,537.
    const jsonBase = Buffer.byteLength(JSON.stringify(metadata('')));
    const nameFor = (chars) => 'n'.repeat((chars === 65_535 ? 49_118 : 49_119) - jsonBase);
    const longest = await sealMetadata(desc, metadata(nameFor(65_535)), VAULT_KEY);
    assert.equal(longest.length, 65_535);
    const tooLong = metadata(nameFor(65_537));
    await assert.rejects(sealMetadata(desc, tooLong, VAULT_KEY), fails('invalid_transfer', '文件信息无效'));
    // It opens (and only then fails the name rule of the metadata).
    await assert.rejects(openItem({ ...desc, encryptedMetadata: longest, status: 'ready' }, VAULT_KEY), fails('invalid_transfer_metadata', '文件信息校验失败'));
  });

  test('opening: 65,536 characters pass the size check, 65,537 do not', async () => {
    // A 13-byte nonce keeps both parts decodable at these lengths.
    const nonce = 'A'.repeat(18);
    const at = (length) => `ovtm1.${nonce}.${'B'.repeat(length - 25)}`;
    assert.equal(at(65_536).length, 65_536);
    await assert.rejects(openItem({ ...desc, encryptedMetadata: at(65_536), status: 'ready' }, VAULT_KEY), fails('invalid_transfer_envelope'));
    await assert.rejects(openItem({ ...desc, encryptedMetadata: at(65_537), status: 'ready' }, VAULT_KEY), fails('invalid_transfer_metadata', '文件信息过大或损坏'));
  });

  test('malformed envelopes', async () => {
    const cases = [
      ['ovtm2.AAECAwQFBgcICQoL.AAAA', 'invalid_transfer_metadata', '文件密文格式不兼容'],
      ['ovtm1.AAECAwQFBgcICQoL', 'invalid_transfer_metadata', '文件密文格式不兼容'],
      ['ovtm1.AAECAwQFBgcICQoL.', 'invalid_transfer_envelope', '文件密文格式损坏'],
      ['ovtm1.AAECAwQFBgcICQoL.AA=A', 'invalid_transfer_envelope', '文件密文格式损坏'],
      ['ovtm1.AAECAwQFBgcICQo.AAAAAAAAAAAAAAAAAAAAAA', 'invalid_transfer_envelope', '文件密文格式损坏'],
      ['ovtm1.AAECAwQFBgcICQoL.AAAAAAAAAAAAAAAAAAA', 'invalid_transfer_envelope', '文件密文格式损坏'],
      [`ovtm1.AAECAwQFBgcICQoL.${'A'.repeat(40)}`, 'transfer_decryption_failed', undefined],
      [42, 'invalid_transfer_metadata', '文件信息过大或损坏'],
    ];
    for (const [envelope, code, text] of cases) {
      await assert.rejects(openItem({ ...desc, encryptedMetadata: envelope, status: 'ready' }, VAULT_KEY), fails(code, text), String(envelope));
    }
    // The metadata of one descriptor does not open under another.
    await assert.rejects(openItem({ ...desc, byteLength: 6, encryptedMetadata: KAT_METADATA, status: 'ready' }, VAULT_KEY), fails('transfer_decryption_failed'));
  });

  test('metadata content checks, folder pairing and status', async () => {
    const folder = { version: 1, name: 'Fotos', entryCount: 2, fileCount: 1, directoryCount: 1 };
    const good = { version: 1, name: 'Fotos.zip', mime: 'application/zip', folder, createdAt: 5, durationMs: 1.5, chunkHashes: [HELLO_HASH] };
    // Sealed as given (the page's sealing writes version 1 whatever it gets).
    const open = async (meta, extra = {}) => {
      const d = { ...desc, ...extra };
      const nonce = crypto.randomBytes(12);
      const envelope = `ovtm1.${nonce.toString('base64url')}.${referenceSeal(d, 'metadata', nonce, Buffer.from(JSON.stringify(meta))).toString('base64url')}`;
      return openItem({ ...d, encryptedMetadata: envelope, status: 'ready' }, VAULT_KEY);
    };
    const opened = await open(good);
    assert.deepEqual(opened.metadata.folder, folder);
    assert.equal(opened.metadata.durationMs, 1.5);
    const bad = [
      [{ ...good, version: 2 }, '文件信息校验失败'],
      [[good], '文件信息校验失败'],
      [{ ...good, name: 'n'.repeat(241) }, '文件信息校验失败'],
      [{ ...good, mime: 'x'.repeat(201) }, '文件信息校验失败'],
      [{ ...good, chunkHashes: [] }, '文件信息校验失败'],
      [{ ...good, chunkHashes: [HELLO_HASH.toUpperCase()] }, '文件信息校验失败'],
      [{ ...good, folder: { ...folder, fileCount: 2 } }, '文件夹信息校验失败'],
      [{ ...good, folder: { ...folder, name: 'a/b' } }, '文件夹信息校验失败'],
      [{ ...good, name: 'Other.zip' }, '文件夹信息与中转文件不匹配'],
      [{ ...good, mime: 'application/octet-stream' }, '文件夹信息与中转文件不匹配'],
    ];
    for (const [meta, text] of bad) {
      await assert.rejects(open(meta), fails('invalid_transfer_metadata', text), JSON.stringify(meta));
    }
    await assert.rejects(open(good, { kind: 'recording' }), fails('invalid_transfer_metadata', '文件夹信息与中转文件不匹配'));
    for (const plain of [Buffer.from([0xff, 0x7b]), Buffer.from('{"version":1')]) {
      const nonce = crypto.randomBytes(12);
      const damaged = `ovtm1.${nonce.toString('base64url')}.${referenceSeal(desc, 'metadata', nonce, plain).toString('base64url')}`;
      await assert.rejects(openItem({ ...desc, encryptedMetadata: damaged, status: 'ready' }, VAULT_KEY), fails('invalid_transfer_metadata', '文件信息损坏'));
    }
    const d = descriptor(5);
    const envelope = await sealMetadata(d, good, VAULT_KEY);
    await assert.rejects(openItem({ ...d, encryptedMetadata: envelope, status: 'gone' }, VAULT_KEY), fails('invalid_transfer_response', '服务器返回的文件状态无效'));
  });

  test('the opened item normalises server fields', async () => {
    const envelope = await sealMetadata(desc, metadata('a\u0001b.txt'), VAULT_KEY);
    const item = {
      ...desc, encryptedMetadata: envelope, status: 'ready', keep: 'yes', processingStatus: '', noteId: '', progress: 101,
      phase: 'ocr', controlRevision: -1, controlState: 'odd', processingVersion: 2, cancelRequested: 1, deleteRequested: true,
      processorPresence: { version: 1, hostKind: 'mac-mini', state: 'online', lastSeenAt: 10, leaseUntil: 90_010 },
    };
    const opened = await openItem(item, VAULT_KEY);
    assert.equal(opened.metadata.name, 'a b.txt');
    assert.equal(opened.keep, false);
    assert.equal(opened.processingStatus, null);
    assert.equal(opened.noteId, null);
    assert.equal(opened.progress, null);
    assert.equal(opened.phase, 'ocr');
    assert.equal(opened.controlRevision, 0);
    assert.equal(opened.controlState, 'active');
    assert.equal(opened.processingVersion, 2);
    assert.equal(opened.cancelRequested, false);
    assert.equal(opened.deleteRequested, true);
    assert.equal(opened.processorPresence.state, 'online');
    assert.equal(normalizeProcessing({ processingVersion: '2' }).processingVersion, 1);
  });
});

describe('names, destinations and configuration', () => {
  test('name rule', () => {
    const cases = [
      [undefined, '未命名文件'],
      ['', '未命名文件'],
      ['  ', '未命名文件'],
      ['dir/sub\\file.txt', 'file.txt'],
      ['a\tb\u007f.txt ', 'a b .txt'],
      ['folder/', '未命名文件'],
      ['x'.repeat(300), 'x'.repeat(240)],
    ];
    for (const [input, expected] of cases) assert.equal(normalizeTransferName(input), expected, String(input));
    // A cut never leaves half of a surrogate pair behind.
    const cut = normalizeTransferName(`${'x'.repeat(239)}😀`);
    assert.equal(cut, 'x'.repeat(239));
    assert.ok(Buffer.from(cut).toString() === cut);
  });

  test('destination rules', () => {
    const good = [
      ['https://sync.example.com', 'https://sync.example.com/api/transfers'],
      ['https://sync.example.com/base/', 'https://sync.example.com/base/api/transfers'],
      ['http://localhost:8080', 'http://localhost:8080/api/transfers'],
      ['http://127.0.0.1:9/', 'http://127.0.0.1:9/api/transfers'],
      ['http://[::1]:9', 'http://[::1]:9/api/transfers'],
      ['HTTPS://Sync.Example.com', 'https://sync.example.com/api/transfers'],
    ];
    for (const [url, expected] of good) assert.equal(transferDestination(url), expected);
    for (const url of ['', 'not a url', undefined]) {
      assert.throws(() => transferDestination(url), fails('transfer_not_configured', '请先配置云端同步'));
    }
    const refused = ['http://example.com', 'https://u:p@example.com', 'https://example.com/?a=1', 'https://example.com/#x',
      'https://example.com/?', 'https://example.com/#', 'ftp://example.com', 'http://127.0.0.2'];
    for (const url of refused) {
      assert.throws(() => transferDestination(url), fails('invalid_transfer_server', '文件传输需要 HTTPS 同步地址'), url);
    }
  });

  test('configuration and vault id', async () => {
    const config = { serverUrl: 'https://s.example', serverToken: 'T', vaultKey: VAULT_KEY };
    assert.deepEqual(transferConfig(config), { destination: 'https://s.example/api/transfers', token: 'T', vaultKey: VAULT_KEY });
    for (const change of [{ serverToken: '' }, { serverToken: undefined }, { vaultKey: null }]) {
      assert.throws(() => transferConfig({ ...config, ...change }), fails('transfer_not_configured', '请先配置云端同步及加密密钥'));
    }
    const expected = `ovv1.${crypto.createHash('sha256').update(KEY_BYTES).digest().subarray(0, 18).toString('base64url')}`;
    assert.equal(await transferVaultId(VAULT_KEY), expected);
    await assert.rejects(transferVaultId('ovk1.short'), fails('invalid_key'));
  });

  test('dedup tokens', () => {
    const token = `ovrd1.${'a'.repeat(43)}`;
    assert.equal(assertDedupToken('recording', token), token);
    assert.equal(assertDedupToken('transfer', null), null);
    assert.throws(() => assertDedupToken('transfer', token), fails('invalid_recording_dedup_token', '只有录音支持内容去重'));
    assert.throws(() => assertDedupToken('recording', `ovrd1.${'a'.repeat(42)}`), fails('invalid_recording_dedup_token', '录音去重信息无效'));
  });
});

describe('receipts, presence and HTTP outcomes', () => {
  test('duplicate receipts keep their five keys; others are refused', () => {
    const receipt = { id: ID, status: 'ready', processingStatus: 'completed', noteId: 'n1', noteDeleted: false, extra: 1 };
    assert.deepEqual(validateDuplicateReceipt(receipt), { id: ID, status: 'ready', processingStatus: 'completed', noteId: 'n1', noteDeleted: false });
    for (const change of [{ id: 'x' }, { status: 'done' }, { processingStatus: null }, { noteId: '' }, { noteId: 'n'.repeat(129) }, { noteDeleted: 0 }]) {
      assert.throws(() => validateDuplicateReceipt({ ...receipt, ...change }), fails('invalid_transfer_response', '录音去重回执无效'));
    }
    assert.throws(() => validateDuplicateReceipt(null), fails('invalid_transfer_response'));
  });

  test('processor presence', () => {
    const online = { version: 1, hostKind: 'mac-mini', state: 'online', lastSeenAt: 1000, leaseUntil: 91_000 };
    assert.deepEqual(normalizeProcessorPresence(online), online);
    assert.notEqual(normalizeProcessorPresence(online), online);
    assert.deepEqual(normalizeProcessorPresence({ ...online, state: 'unknown', lastSeenAt: null, leaseUntil: null }).state, 'unknown');
    const ignored = [
      { ...online, leaseUntil: 90_999 },
      { ...online, state: 'unknown' },
      { ...online, hostKind: 'pc' },
      { ...online, version: 2 },
      { ...online, lastSeenAt: 0, leaseUntil: 90_000 },
      { ...online, lastSeenAt: 8_640_000_000_000_000, leaseUntil: 8_640_000_000_090_000 },
      null,
    ];
    for (const value of ignored) assert.equal(normalizeProcessorPresence(value), null, JSON.stringify(value));
  });

  test('Retry-After', () => {
    const now = 1_700_000_000_000;
    assert.equal(parseRetryAfter(' 120 ', now), 120_000);
    assert.equal(parseRetryAfter('Thu, 01 Jan 1970 00:00:00 GMT', now), null);
    assert.equal(parseRetryAfter('120 seconds', now), null);
    assert.equal(parseRetryAfter('1 Jan', now), null);
    assert.equal(parseRetryAfter('99999999999999999999', now), Number.MAX_SAFE_INTEGER);
    const later = new Date(now + 90_000);
    assert.equal(parseRetryAfter(later.toUTCString(), now), 90_000);
    assert.equal(parseRetryAfter('Tuesday, 14-Nov-23 22:14:50 GMT', now), Date.UTC(2023, 10, 14, 22, 14, 50) - now);
    assert.equal(parseRetryAfter('Tue Nov 14 22:14:50 2023', now), Date.UTC(2023, 10, 14, 22, 14, 50) - now);
    assert.equal(parseRetryAfter('', now), null);
    assert.equal(parseRetryAfter(null, now), null);
  });

  test('HTTP errors and retryable outcomes', () => {
    const table = [
      [401, null, 'transfer_http_401', '同步凭据无效，请检查设置'],
      [404, 'transfer_expired', 'transfer_expired', '文件不存在或服务尚未升级'],
      [409, 'control_revision_mismatch', 'control_revision_mismatch', '文件状态已变化，请刷新后重试'],
      [409, 'transfer_conflict', 'transfer_http_409', '文件状态已变化，请刷新后重试'],
      [400, 'processing_conflict', 'transfer_http_400', '文件服务暂时不可用，请稍后重试'],
      [410, null, 'transfer_expired', '文件已到期或已删除'],
      [503, null, 'transfer_unavailable', '文件服务尚未启用，请先配置云端存储'],
      [502, null, 'transfer_http_502', '文件服务暂时不可用，请稍后重试'],
    ];
    for (const [status, serverCode, code, text] of table) {
      const failure = httpTransferError(status, serverCode);
      assert.equal(failure.code, code);
      assert.equal(failure.message, text);
      assert.equal(failure.status, status);
      assert.equal(failure.name, 'TransferError');
    }
    assert.equal(httpTransferError(429, null, 60_000).retryAfterMs, 60_000);
    assert.equal(httpTransferError(500, null, 60_000).retryAfterMs, undefined);
    assert.equal(httpTransferError(429, null, null).retryAfterMs, undefined);
    for (const status of [408, 429, 500, 599]) assert.ok(isRetryable(httpTransferError(status)), String(status));
    for (const status of [400, 404, 410, 499]) assert.ok(!isRetryable(httpTransferError(status)), String(status));
    assert.ok(isRetryable(new TransferError('x', 'transfer_network_error', 0)));
    assert.ok(isRetryable(new TransferError('x', 'transfer_interrupted', 0)));
    assert.ok(!isRetryable(new TransferError('x', 'transfer_decryption_failed', 0)));
  });
});

describe('record predicates', () => {
  test('isUnsubmitted', () => {
    const cases = [
      [{ localState: 'staging_failed', remoteInitializationAttempted: false }, true],
      [{ localState: 'staging_failed' }, true],
      [{ localState: 'preparing', remoteInitializationAttempted: false }, true],
      [{ localState: 'preparing' }, false],
      [{ localState: 'staging_failed', remoteInitializationAttempted: true }, false],
      [{ localState: 'staging_failed', uploadLoaded: 0 }, false],
      [{ localState: 'staging_failed', encryptedMetadata: 'ovtm1.x.y' }, false],
      [{ localState: 'staging', uploadedChunks: [0] }, false],
      [{ localState: 'staging', uploadedChunks: [] }, true],
      [{ localState: 'staging', remoteId: null }, false],
      [{ localState: 'cancelled', localDeleteOriginalState: 'draft' }, true],
      [{ localState: 'pending' }, false],
      [null, false],
    ];
    for (const [record, expected] of cases) assert.equal(isUnsubmitted(record), expected, JSON.stringify(record));
  });

  test('mergeDeleteIntent and estimateServerTime', () => {
    const next = { id: ID, kind: 'transfer', localState: 'uploaded', userPaused: false };
    assert.equal(mergeDeleteIntent({ id: ID, kind: 'transfer' }, next), next);
    const deleting = { id: ID, kind: 'transfer', localDeleteRequested: true, localState: 'cancelled' };
    assert.equal(mergeDeleteIntent(deleting, next), null);
    assert.deepEqual(mergeDeleteIntent(deleting, { ...next, localDeleteState: 'remote' }), {
      ...next, localDeleteState: 'remote', localDeleteRequested: true, localState: 'cancelled', submitRequested: false, userPaused: true,
    });
    assert.equal(mergeDeleteIntent({ ...deleting, localState: 'deleted' }, { ...next, localDeleteRequested: true }).localState, 'deleted');
    assert.equal(estimateServerTime({ observedServerTime: 500, observedAt: 100 }, 150), 550);
    assert.equal(estimateServerTime({ observedServerTime: 500 }, 150), 150);
  });

  test('sha256Hex', async () => {
    assert.equal(await sha256Hex(Buffer.from('hello')), HELLO_HASH);
  });
});
