import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { resolveObjectURL } from 'node:buffer';

import {
  ATTACHMENT_LABEL,
  ATTACHMENT_LIMITS,
  AttachmentError,
  addImageFile,
  attachmentReference,
  base64ToBytes,
  bytesToBase64,
  checkStoredAttachment,
  createAttachmentRecord,
  decryptAttachment,
  encryptAttachment,
  findAttachmentReferences,
  getDisplayImage,
  normalizeAttachmentId,
  releaseDisplayImages,
  sanitizeAttachmentName,
  sniffImageMime,
} from '../../../web/notes/images/attachments.js';
import { generateVaultKey, NOTE_LABEL, PURGE_LABEL, vaultKeyBytes } from '../../../web/notes/note-crypto.js';
import { CONFLICT_COPY_LABEL, SNAPSHOT_MARKER } from '../../../web/notes/sync/conflict-copy.js';
import { openClientStore } from './sync-devices.mjs';

const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const OTHER_ID = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const MAX = ATTACHMENT_LIMITS.maxImageBytes;
const encoder = new TextEncoder();

const PNG_HEAD = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

function image(head, length = 64) {
  const bytes = new Uint8Array(Math.max(length, head.length));
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 31 + 7) & 0xff;
  bytes.set(head, 0);
  return bytes;
}

const png = (length) => image(PNG_HEAD, length);
const asciiBytes = (text) => [...text].map((c) => c.charCodeAt(0));

function assertAttachmentError(error, code, message) {
  assert.ok(error instanceof AttachmentError, `expected AttachmentError, got ${error?.name}: ${error?.message}`);
  assert.equal(error.name, 'AttachmentError');
  assert.equal(error.code, code);
  if (message !== undefined) assert.equal(error.message, message);
  return true;
}

describe('attachment ids', () => {
  test('UUID-shaped texts of any version and case come back in lower case', () => {
    assert.equal(normalizeAttachmentId(ID.toUpperCase()), ID);
    assert.equal(normalizeAttachmentId('00000000-0000-0000-0000-000000000000'), '00000000-0000-0000-0000-000000000000');
  });

  const refused = [
    ['not a text', 42],
    ['missing', undefined],
    ['too short', ID.slice(1)],
    ['not hex', ID.replace('0f', 'g0')],
    ['braces', `{${ID}}`],
    ['surrounding blank', ` ${ID}`],
    ['trailing line feed', `${ID}\n`],
    ['no hyphens', ID.replaceAll('-', '')],
  ];
  for (const [label, value] of refused) {
    test(`refused: ${label}`, () => {
      assert.throws(() => normalizeAttachmentId(value), (e) => assertAttachmentError(e, 'invalid_attachment_id', '图片编号无效'));
    });
  }
});

describe('standard Base64', () => {
  test('matches the platform encoder across the slice boundaries and decodes back', () => {
    for (const length of [0, 1, 2, 3, 4, 32_767, 32_768, 32_769, 100_003]) {
      const bytes = image([], length);
      const text = bytesToBase64(bytes);
      assert.equal(text, Buffer.from(bytes).toString('base64'), `length ${length}`);
      assert.deepEqual(base64ToBytes(text), bytes);
    }
    // Views and buffers are taken as their own bytes only.
    const backing = Uint8Array.of(9, 1, 2, 3, 9);
    assert.equal(bytesToBase64(backing.subarray(1, 4)), 'AQID');
    assert.equal(bytesToBase64(Uint8Array.of(1, 2, 3).buffer), 'AQID');
  });

  const failures = [
    ['a number', 12, '图片内容无效'],
    ['null', null, '图片内容无效'],
    ['characters outside the alphabet', 'ab$d', '图片内容损坏'],
    ['an impossible length', 'abcde', '图片内容损坏'],
  ];
  for (const [label, input, message] of failures) {
    test(`decoding ${label} fails`, () => {
      assert.throws(() => base64ToBytes(input), (e) => assertAttachmentError(e, 'invalid_attachment', message));
    });
  }
});

describe('names', () => {
  const cases = [
    ['a Windows path keeps its last piece, brackets blanked and ends trimmed', 'C:\\Users\\me\\[shot] 1.png', 'shot  1.png'],
    ['a POSIX path keeps its last piece', '/tmp/photos/cat.jpg', 'cat.jpg'],
    ['only brackets and control characters', '[\u0001]\t\u007f]', '图片'],
    ['control characters inside become blanks', 'a\u0000b\nc', 'a b c'],
    ['no name', undefined, '图片'],
    ['null', null, '图片'],
    ['a path ending in a separator', 'photos/', '图片'],
    ['a number is turned into text', 12, '12'],
    ['300 characters keep the first 180', 'x'.repeat(300), 'x'.repeat(180)],
    ['exactly 180 units with a pair at the end stay whole', `${'a'.repeat(178)}😀`, `${'a'.repeat(178)}😀`],
    ['a pair across the limit is left out whole', `${'a'.repeat(179)}😀b`, 'a'.repeat(179)],
    ['pairs before the limit are kept', `${'😀'.repeat(100)}`, '😀'.repeat(90)],
  ];
  for (const [label, input, expected] of cases) {
    test(label, () => {
      const name = sanitizeAttachmentName(input);
      assert.equal(name, expected);
      assert.ok(name.length <= 180);
      assert.doesNotMatch(name, /[\ud800-\udbff]$/, 'never ends inside a surrogate pair');
    });
  }

  test('a reference built from a record is found again with its sanitised name and lower-case id', () => {
    const text = `a ${attachmentReference({ id: ID.toUpperCase(), name: 'x/[猫]\n.png' })} b`;
    assert.equal(text, `a ![猫  .png](attachment:${ID}) b`);
    assert.deepEqual(findAttachmentReferences(text).map((r) => [r.id, r.name]), [[ID, '猫  .png']]);
    assert.throws(() => attachmentReference({ id: 'nope', name: 'a' }), (e) => assertAttachmentError(e, 'invalid_attachment_id'));
  });
});

describe('image types', () => {
  const riff = (tag) => [...asciiBytes('RIFF'), 1, 2, 3, 4, ...asciiBytes(tag)];
  const cases = [
    ['PNG', PNG_HEAD, 'image/png'],
    ['JPEG', [0xff, 0xd8, 0xff, 0xe0], 'image/jpeg'],
    ['GIF87a', asciiBytes('GIF87a'), 'image/gif'],
    ['GIF89a', asciiBytes('GIF89a'), 'image/gif'],
    ['WebP', riff('WEBP'), 'image/webp'],
    ['GIF whose sixth byte is not "a"', asciiBytes('GIF89b'), null],
    ['GIF88a', asciiBytes('GIF88a'), null],
    ['RIFF that is not WEBP', riff('WAVE'), null],
    ['a PNG head cut short', PNG_HEAD.slice(0, 7), null],
    ['JPEG with two bytes only', [0xff, 0xd8], null],
    ['text', asciiBytes('hello world'), null],
    ['nothing', [], null],
  ];
  for (const [label, head, mime] of cases) {
    test(label, () => {
      const bytes = Uint8Array.from(head);
      if (mime) assert.equal(sniffImageMime(bytes), mime);
      else assert.throws(() => sniffImageMime(bytes), (e) => assertAttachmentError(e, 'unsupported_image', '支持 PNG、JPEG、WebP 或 GIF 图片'));
    });
  }
});

describe('creating records', () => {
  test('a new record has its fields in order, the sniffed type and a fresh v4 id', () => {
    const before = Date.now();
    const bytes = png(100);
    const record = createAttachmentRecord(bytes, 'image/png', 'C:\\a\\cat.png');
    assert.deepEqual(Object.keys(record), [
      'id', 'name', 'mime', 'byteLength', 'dataBase64', 'createdAt', 'encryptedEnvelope', 'encryptedFor', 'uploadedFor',
    ]);
    assert.match(record.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(record.name, 'cat.png');
    assert.equal(record.mime, 'image/png');
    assert.equal(record.byteLength, 100);
    assert.deepEqual(base64ToBytes(record.dataBase64), bytes);
    assert.ok(record.createdAt >= before && record.createdAt <= Date.now());
    assert.equal(record.encryptedEnvelope, null);
    assert.equal(record.encryptedFor, null);
    assert.equal(record.uploadedFor, null);
    assert.notEqual(createAttachmentRecord(bytes).id, record.id);
  });

  const declared = [
    ['no declared type', undefined, 'image/png'],
    ['an empty declared type', '', 'image/png'],
    ['application/octet-stream', 'application/octet-stream', 'image/png'],
    ['the matching type', 'image/png', 'image/png'],
    ['another image type', 'image/jpeg', 'invalid_image_type'],
    ['a type with parameters', 'image/png; x=1', 'invalid_image_type'],
  ];
  for (const [label, type, outcome] of declared) {
    test(`a PNG with ${label}`, () => {
      if (outcome.startsWith('image/')) assert.equal(createAttachmentRecord(png(), type, 'a', ID).mime, outcome);
      else assert.throws(() => createAttachmentRecord(png(), type, 'a', ID), (e) => assertAttachmentError(e, outcome, '图片格式与文件内容不一致'));
    });
  }

  test('sizes: exactly 8 MiB is accepted, one byte more and nothing are refused', () => {
    assert.equal(createAttachmentRecord(png(MAX), null, 'big', ID).byteLength, MAX);
    for (const bytes of [png(MAX + 1), new Uint8Array(0)]) {
      assert.throws(() => createAttachmentRecord(bytes, null, 'x', ID),
        (e) => assertAttachmentError(e, 'image_too_large', '每张图片需大于 0 字节且不超过 8 MB'));
    }
  });

  test('the id is checked and lower-cased; unsupported bytes are refused', () => {
    assert.equal(createAttachmentRecord(png(), null, 'a', ID.toUpperCase()).id, ID);
    assert.throws(() => createAttachmentRecord(png(), null, 'a', 'x'), (e) => assertAttachmentError(e, 'invalid_attachment_id'));
    assert.throws(() => createAttachmentRecord(encoder.encode('plain text'), null, 'a', ID), (e) => assertAttachmentError(e, 'unsupported_image'));
  });
});

// Seals an arbitrary plaintext the way an envelope is sealed, to reach the
// checks that run after decryption.
async function sealPlaintext(plaintext, id, keyText) {
  const key = await crypto.subtle.importKey('raw', vaultKeyBytes(keyText), { name: 'AES-GCM' }, false, ['encrypt']);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const sealed = new Uint8Array(await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: encoder.encode(ATTACHMENT_LABEL + id), tagLength: 128 }, key, plaintext,
  ));
  return Uint8Array.from([...asciiBytes('OVA1'), ...iv, ...sealed]);
}

function plaintextOf(metadataBytes, imageBytes, declaredLength = metadataBytes.length) {
  const out = new Uint8Array(4 + metadataBytes.length + imageBytes.length);
  new DataView(out.buffer).setUint32(0, declaredLength, false);
  out.set(metadataBytes, 4);
  out.set(imageBytes, 4 + metadataBytes.length);
  return out;
}

const metadataJson = (fields) => encoder.encode(JSON.stringify(fields));

describe('OVA1 envelope', () => {
  const key = generateVaultKey();

  test('the label is ASCII, ends in a colon and differs from every other label', () => {
    assert.match(ATTACHMENT_LABEL, /^[\x20-\x7e]+:$/);
    for (const other of [NOTE_LABEL, PURGE_LABEL, CONFLICT_COPY_LABEL, SNAPSHOT_MARKER]) assert.notEqual(ATTACHMENT_LABEL, other);
  });

  test('round trip keeps bytes, name, type and creation time; the layout is magic, IV, length, metadata, image, tag', async () => {
    const bytes = image([0xff, 0xd8, 0xff], 5000);
    const record = { ...createAttachmentRecord(bytes, 'image/jpeg', '猫 😀.jpg', ID), createdAt: 1_600_000_000_123 };
    const envelope = await encryptAttachment(record, key);
    assert.ok(envelope instanceof Uint8Array);
    assert.deepEqual([...envelope.subarray(0, 4)], asciiBytes('OVA1'));
    const metadata = metadataJson({ version: 1, name: '猫 😀.jpg', mime: 'image/jpeg', byteLength: 5000, createdAt: 1_600_000_000_123 });
    assert.equal(envelope.length, 16 + 4 + metadata.length + 5000 + 16);

    const opened = await decryptAttachment(envelope, ID.toUpperCase(), key);
    assert.deepEqual(opened, {
      id: ID,
      name: '猫 😀.jpg',
      mime: 'image/jpeg',
      byteLength: 5000,
      dataBase64: record.dataBase64,
      createdAt: 1_600_000_000_123,
      encryptedEnvelope: null,
      encryptedFor: null,
      uploadedFor: null,
    });
    // A fresh IV every time.
    const again = await encryptAttachment(record, key);
    assert.notDeepEqual(again.subarray(4, 16), envelope.subarray(4, 16));
  });

  test('the legacy key prefix opens what the current prefix sealed (same raw key)', async () => {
    const record = createAttachmentRecord(png(), null, 'a', ID);
    const envelope = await encryptAttachment(record, key);
    const legacy = `oxk1.${key.slice(5)}`;
    assert.equal((await decryptAttachment(envelope, ID, legacy)).dataBase64, record.dataBase64);
  });

  test('an envelope fetched under another id, or opened with another key, fails to decrypt', async () => {
    const envelope = await encryptAttachment(createAttachmentRecord(png(), null, 'a', ID), key);
    const attempts = [
      [envelope, OTHER_ID, key],
      [envelope, ID, generateVaultKey()],
      [envelope, ID, 'not a key'],
      [Uint8Array.from(envelope).map((b, i) => (i === envelope.length - 1 ? b ^ 1 : b)), ID, key],
    ];
    for (const [bytes, id, keyText] of attempts) {
      await assert.rejects(decryptAttachment(bytes, id, keyText),
        (e) => assertAttachmentError(e, 'attachment_decryption_failed', '图片解密失败，请确认加密密钥；本地图片保持不变'));
    }
  });

  test('malformed envelopes are refused before any decryption', async () => {
    const good = await encryptAttachment(createAttachmentRecord(png(), null, 'a', ID), key);
    const wrongMagic = Uint8Array.from(good);
    wrongMagic[3] = 0x32; // "OVA2"
    const cases = [
      good.subarray(0, 36),
      wrongMagic,
      new Uint8Array(ATTACHMENT_LIMITS.maxEnvelopeBytes + 1).fill(0x41),
      'T1ZBMQ==',
    ];
    for (const envelope of cases) {
      // An invalid key would fail decryption; these must fail earlier.
      await assert.rejects(decryptAttachment(envelope, ID, 'not a key'),
        (e) => assertAttachmentError(e, 'invalid_attachment_envelope', '云端图片不是有效的加密附件'));
    }
    await assert.rejects(decryptAttachment(good, 'bad id', key), (e) => assertAttachmentError(e, 'invalid_attachment_id'));
  });

  test('encrypting re-checks the record and the key', async () => {
    const record = createAttachmentRecord(png(), null, 'a', ID);
    await assert.rejects(encryptAttachment({ ...record, mime: 'image/gif' }, key), (e) => assertAttachmentError(e, 'invalid_image_type'));
    await assert.rejects(encryptAttachment({ ...record, id: 'x' }, key), (e) => assertAttachmentError(e, 'invalid_attachment_id'));
    await assert.rejects(encryptAttachment({ ...record, dataBase64: '%%' }, key), (e) => assertAttachmentError(e, 'invalid_attachment'));
    await assert.rejects(encryptAttachment(record, 'ovk1.short'), (e) => e.name === 'SyncEncryptionError' && e.code === 'invalid_key');
  });

  describe('metadata', () => {
    const img = png(40);
    const valid = { version: 1, name: 'n', mime: 'image/png', byteLength: 40, createdAt: 5 };
    const refused = [
      ['byteLength one less than the image', plaintextOf(metadataJson({ ...valid, byteLength: 39 }), img), 'invalid_attachment_metadata'],
      ['version 2', plaintextOf(metadataJson({ ...valid, version: 2 }), img), 'invalid_attachment_metadata'],
      ['version given as text', plaintextOf(metadataJson({ ...valid, version: '1' }), img), 'invalid_attachment_metadata'],
      ['length above 4,096', plaintextOf(metadataJson(valid), img, 4097), 'invalid_attachment_metadata'],
      ['length that leaves no image', plaintextOf(metadataJson(valid), new Uint8Array(0)), 'invalid_attachment_metadata'],
      ['not UTF-8', plaintextOf(Uint8Array.of(0x7b, 0xff, 0x7d), img), 'invalid_attachment_metadata'],
      ['not JSON', plaintextOf(encoder.encode('{version:1}'), img), 'invalid_attachment_metadata'],
      ['JSON null', plaintextOf(encoder.encode('null'), img), 'invalid_attachment_metadata'],
      ['a type that differs from the bytes', plaintextOf(metadataJson({ ...valid, mime: 'image/webp' }), img), 'invalid_image_type'],
      ['bytes of no image type', plaintextOf(metadataJson({ ...valid, byteLength: 3 }), encoder.encode('abc')), 'unsupported_image'],
    ];
    for (const [label, plaintext, code] of refused) {
      test(`refused: ${label}`, async () => {
        await assert.rejects(decryptAttachment(await sealPlaintext(plaintext, ID, key), ID, key), (e) => assertAttachmentError(e, code));
      });
    }

    const times = [
      ['a negative createdAt', -1, false],
      ['a fractional createdAt', 1.5, false],
      ['a createdAt above 2^53 - 1', 2 ** 53, false],
      ['a createdAt given as text', '5', false],
      ['createdAt 0', 0, true],
    ];
    for (const [label, createdAt, kept] of times) {
      test(`${label} ${kept ? 'is kept' : 'leaves the time of decryption'}`, async () => {
        const before = Date.now();
        const envelope = await sealPlaintext(plaintextOf(metadataJson({ ...valid, createdAt }), img), ID, key);
        const record = await decryptAttachment(envelope, ID, key);
        if (kept) assert.equal(record.createdAt, createdAt);
        else assert.ok(record.createdAt >= before && record.createdAt <= Date.now());
        assert.equal(record.name, 'n');
      });
    }
  });
});

describe('checking stored records', () => {
  const stored = { ...createAttachmentRecord(png(50), null, 'p.png', ID), createdAt: 7, uploadedFor: 'x|y' };

  test('a sound record comes back rebuilt with its bytes', () => {
    const checked = checkStoredAttachment(stored);
    assert.deepEqual(checked.bytes, png(50));
    assert.equal(checked.id, ID);
    assert.equal(checked.mime, 'image/png');
    assert.equal(checked.byteLength, 50);
    assert.equal(checked.uploadedFor, null);
    assert.equal(checkStoredAttachment(stored, ID.toUpperCase()).id, ID);
  });

  const notAvailable = '图片尚未保存到本机，请稍后重试';
  const outOfRange = '图片内容过大或不完整';
  const cases = [
    ['no record', null, ID, 'attachment_not_available', notAvailable],
    ['a record of another id', stored, OTHER_ID, 'attachment_not_available', notAvailable],
    ['byteLength one more than the bytes', { ...stored, byteLength: 51 }, ID, 'invalid_attachment_length', '图片内容不完整，未导出损坏文件'],
    ['byteLength 0', { ...stored, byteLength: 0 }, ID, 'invalid_attachment_length', outOfRange],
    ['byteLength above 8 MiB', { ...stored, byteLength: MAX + 1 }, ID, 'invalid_attachment_length', outOfRange],
    ['fractional byteLength', { ...stored, byteLength: 50.5 }, ID, 'invalid_attachment_length', outOfRange],
    ['Base64 that is not a text', { ...stored, dataBase64: null }, ID, 'invalid_attachment_length', outOfRange],
    // Refused by its length before the (undecodable) text is looked at.
    ['Base64 longer than the limit', { ...stored, dataBase64: '!'.repeat(ATTACHMENT_LIMITS.maxBase64Length + 1) }, ID, 'invalid_attachment_length', outOfRange],
    ['Base64 that does not decode', { ...stored, dataBase64: '!!!!' }, ID, 'invalid_attachment', '图片内容损坏'],
    ['a stored type that differs from the bytes', { ...stored, mime: 'image/jpeg' }, ID, 'invalid_image_type', undefined],
    ['an invalid expected id', stored, 'x', 'invalid_attachment_id', undefined],
  ];
  for (const [label, record, id, code, message] of cases) {
    test(`refused: ${label}`, () => {
      assert.throws(() => checkStoredAttachment(record, id), (e) => assertAttachmentError(e, code, message));
    });
  }
});

describe('adding image files and the display cache', () => {
  test('a picked file is stored in the clear; a pasted one gets the default name', async () => {
    const store = await openClientStore();
    const picked = await addImageFile(store, new File([png(70)], 'C:\\pics\\cat.png', { type: 'image/png' }));
    assert.equal(picked.name, 'cat.png');
    assert.deepEqual(await store.getAttachment(picked.id), picked);
    const pasted = await addImageFile(store, new File([png(10)], '', { type: '' }));
    assert.equal(pasted.name, '粘贴的图片.png');
    assert.equal(pasted.encryptedEnvelope, null);
    assert.deepEqual([...(await store.getAttachmentPresence([picked.id, pasted.id]))].sort(), [picked.id, pasted.id].sort());
  });

  test('oversized, missing, empty and mistyped files are refused and nothing is stored', async () => {
    const store = await openClientStore();
    for (const file of [new File([png(MAX + 1)], 'big.png'), null]) {
      await assert.rejects(addImageFile(store, file), (e) => {
        assert.equal(e.message, '每张图片不超过 8 MB');
        assert.equal(e.code, undefined);
        return true;
      });
    }
    await assert.rejects(addImageFile(store, new File([], 'empty.png')), (e) => assertAttachmentError(e, 'image_too_large'));
    await assert.rejects(addImageFile(store, new File([png()], 'a.gif', { type: 'image/gif' })), (e) => assertAttachmentError(e, 'invalid_image_type'));
  });

  test('descriptors are cached, point at the bytes, and are revoked on release', async () => {
    const store = await openClientStore();
    const record = await addImageFile(store, new File([png(33)], 'x.png', { type: 'image/png' }));
    assert.equal(await getDisplayImage(store, OTHER_ID), null);

    const [first, concurrent] = await Promise.all([getDisplayImage(store, record.id.toUpperCase()), getDisplayImage(store, record.id)]);
    assert.equal(first, concurrent, 'one descriptor per id even for overlapping calls');
    assert.ok(Object.isFrozen(first));
    assert.deepEqual(
      { id: first.id, name: first.name, mime: first.mime, byteLength: first.byteLength, dataBase64: first.dataBase64 },
      { id: record.id, name: 'x.png', mime: 'image/png', byteLength: 33, dataBase64: record.dataBase64 },
    );
    const blob = resolveObjectURL(first.url);
    assert.equal(blob.type, 'image/png');
    assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), png(33));
    assert.equal(await getDisplayImage(store, record.id), first);

    releaseDisplayImages();
    assert.equal(resolveObjectURL(first.url), undefined);
    const fresh = await getDisplayImage(store, record.id);
    assert.notEqual(fresh.url, first.url);
    releaseDisplayImages();
  });

  test('a damaged stored record is not displayed', async () => {
    const store = await openClientStore();
    const record = createAttachmentRecord(png(20), null, 'a', OTHER_ID);
    await store.putAttachment({ ...record, byteLength: 21 });
    await assert.rejects(getDisplayImage(store, OTHER_ID), (e) => assertAttachmentError(e, 'invalid_attachment_length'));
    await store.putAttachment(record);
    assert.equal((await getDisplayImage(store, OTHER_ID)).byteLength, 20);
    releaseDisplayImages();
  });
});
