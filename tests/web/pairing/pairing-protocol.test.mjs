import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, createHmac, randomBytes } from 'node:crypto';

import {
  PAIRING_ERROR_TEXTS,
  PAIRING_LABELS,
  PAIRING_TTL_MS,
  PairingError,
  checkDeviceName,
  createPairingJoin,
  createPairingOffer,
  decodePairingBase64,
  formatPairingCode,
  normalizePairingServer,
  openPairingConfig,
  ownerPairingConfig,
  pairingBase64,
  pairingErrorText,
  pairingId,
  pairingJoinAuth,
  pairingJoinAuthHash,
  pairingLink,
  parsePairingCode,
  readPairingInput,
  sealPairingConfig,
  validatePairingConfig,
  validatePairingId,
  validatePairingOffer,
  verifyPairingJoin,
  verifyPairingOffer,
} from '../../../web/pairing/pairing-protocol.js';
import { normalizeVaultKey } from '../../../web/notes/note-crypto.js';

const SERVER = 'https://sync.example.com';
const NOW = 1_700_000_000_000;
const TOKEN = `tok_${'A1b2'.repeat(10)}`;
const KEY = `ovk1.${Buffer.alloc(32, 7).toString('base64url')}`;
const CONFIG = Object.freeze({ serverUrl: SERVER, serverToken: TOKEN, vaultKey: KEY });
const CODE_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const TEXT_OPEN = '配对校验失败，原笔记和配置没有改变。';
const TEXT_HTTPS = '设备配对只支持正式 HTTPS 同步服务。';
const TEXT_INCOMPLETE = '请填写完整的一次性连接码。';

function isPairingError(code, message) {
  return (error) => {
    assert.ok(error instanceof PairingError, `expected PairingError, got ${error?.name}: ${error?.message}`);
    assert.equal(error.name, 'PairingError');
    assert.equal(error.code, code);
    if (message !== undefined) assert.equal(error.message, message);
    return true;
  };
}

// Crockford base32 of the secret computed another way: the 128 bits as one
// number, shifted left by two, read as 26 base-32 digits.
function referenceCode(bytes) {
  let n = BigInt(`0x${Buffer.from(bytes).toString('hex')}`) << 2n;
  let digits = '';
  for (let i = 0; i < 26; i += 1) {
    digits = CODE_ALPHABET[Number(n & 31n)] + digits;
    n >>= 5n;
  }
  return `OVC1-${digits.match(/.{1,4}/g).join('-')}`;
}

// The last base64url character with one spare bit set: same bytes, other text.
function withSpareBit(text) {
  const last = text.at(-1);
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  return text.slice(0, -1) + alphabet[alphabet.indexOf(last) + 1];
}

const json = (value) => Buffer.from(JSON.stringify(value), 'utf8');
const hmac = (secret, input) => createHmac('sha256', secret).update(json(input)).digest('base64url');

function offerInput(o) {
  return [PAIRING_LABELS.label, PAIRING_LABELS.offerWord, o.protocolVersion, o.id, o.createdAt, o.expiresAt,
    o.serverUrl, o.deviceName, o.publicKey, o.nonce];
}

function joinInput(o, j) {
  return [PAIRING_LABELS.label, PAIRING_LABELS.joinWord, ...offerInput(o), o.mac,
    j.protocolVersion, j.id, j.deviceName, j.publicKey, j.nonce];
}

async function session({ now = NOW, serverUrl = SERVER } = {}) {
  const owner = await createPairingOffer({ serverUrl, deviceName: 'Mac', now });
  const receiver = await createPairingJoin({ code: owner.code, offer: owner.offer, deviceName: '安卓手机', serverUrl, now });
  return { owner, receiver };
}

// The envelope key derived by the test itself from the receiver's side, so
// the test can seal any plaintext the way a conforming owner would.
async function testSeal(receiver, plaintextBytes) {
  const { subtle } = globalThis.crypto;
  const ownerPublic = await subtle.importKey('raw', Buffer.from(receiver.offer.publicKey, 'base64url'),
    { name: 'ECDH', namedCurve: 'P-256' }, true, []);
  const shared = await subtle.deriveBits({ name: 'ECDH', public: ownerPublic }, receiver.privateKey, 256);
  const material = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  const binding = [...joinInput(receiver.offer, receiver.join), receiver.join.mac];
  const key = await subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: receiver.secret, info: json(binding) },
    material, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  const iv = randomBytes(12);
  const out = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: json(binding), tagLength: 128 }, key, plaintextBytes);
  return { protocolVersion: 1, nonce: iv.toString('base64url'), ciphertext: Buffer.from(out).toString('base64url') };
}

// ---------------------------------------------------------------- code

describe('pairing code', () => {
  test('fixed byte inputs give the expected codes', () => {
    const cases = [
      [new Uint8Array(16), 'OVC1-0000-0000-0000-0000-0000-0000-00'],
      [new Uint8Array(16).fill(0xff), 'OVC1-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZW'],
      [Uint8Array.from({ length: 16 }, (_, i) => i), referenceCode(Uint8Array.from({ length: 16 }, (_, i) => i))],
    ];
    for (const [bytes, code] of cases) {
      assert.equal(formatPairingCode(bytes), code);
      assert.equal(code.length, 37);
      assert.deepEqual(parsePairingCode(code), bytes);
    }
  });

  test('random secrets match the reference encoding, end in a zero-padded character and parse back', () => {
    for (let i = 0; i < 64; i += 1) {
      const bytes = new Uint8Array(randomBytes(16));
      const code = formatPairingCode(bytes);
      assert.equal(code, referenceCode(bytes));
      assert.match(code, /^OVC1-([0-9A-HJKMNP-TV-Z]{4}-){6}[0-9A-HJKMNP-TV-Z][048CGMRW]$/);
      assert.deepEqual(parsePairingCode(code), bytes);
    }
  });

  test('only 16-byte arrays are formatted', () => {
    for (const bad of [new Uint8Array(15), new Uint8Array(17), Array(16).fill(0), 'x'.repeat(16), null]) {
      assert.throws(() => formatPairingCode(bad), isPairingError('pairing_invalid'));
    }
  });

  test('lower case, spaces, line breaks and missing hyphens are accepted', () => {
    const bytes = new Uint8Array(randomBytes(16));
    const code = formatPairingCode(bytes);
    const bare = code.replaceAll('-', '');
    for (const input of [
      code.toLowerCase(),
      code.replaceAll('-', ' '),
      code.replaceAll('-', '\n'),
      code.replaceAll('-', ' - '),
      bare,
      `  ${bare.toLowerCase()}\r\n`,
      `ovc1-${bare.slice(4).match(/.{1,2}/g).join('\t')}`,
    ]) {
      assert.deepEqual(parsePairingCode(input), bytes, JSON.stringify(input));
    }
  });

  test('wrong last characters, look-alike letters, other prefixes and long texts are refused', () => {
    const code = formatPairingCode(new Uint8Array(16));
    const cases = [
      // Spare bits set: still 26 alphabet characters.
      ...['1', '2', '3', 'Z', 'X'].map((last) => [code.slice(0, -1) + last, undefined]),
      ...['I', 'L', 'O', 'U', 'i', 'l', 'o', 'u'].map((ch) => [`${code.slice(0, 5)}${ch}${code.slice(6)}`, TEXT_INCOMPLETE]),
      [code.replace('OVC1', 'OVC2'), TEXT_INCOMPLETE],
      [code.slice(0, -1), TEXT_INCOMPLETE],
      [`${code}0`, TEXT_INCOMPLETE],
      [`${code}${' '.repeat(128 - code.length)}`, undefined], // 128 characters: still accepted
      [`${code}${' '.repeat(129 - code.length)}`, TEXT_INCOMPLETE],
      [code.replace('-', '_'), TEXT_INCOMPLETE],
      [code.replace('0', '０'), TEXT_INCOMPLETE],
      ['', TEXT_INCOMPLETE],
      [null, TEXT_INCOMPLETE],
    ];
    for (const [input, message] of cases) {
      if (typeof input === 'string' && input.length === 128) {
        assert.deepEqual(parsePairingCode(input), new Uint8Array(16));
        continue;
      }
      assert.throws(() => parsePairingCode(input), isPairingError('pairing_invalid', message), JSON.stringify(input));
    }
  });
});

// ---------------------------------------------------------------- server address, link and input

describe('server address', () => {
  test('normalisation gives the bare origin', () => {
    for (const [input, expected] of [
      ['https://Sync.Example.COM', 'https://sync.example.com'],
      ['https://sync.example.com/', 'https://sync.example.com'],
      ['https://sync.example.com:443/', 'https://sync.example.com'],
      ['https://sync.example.com:8443', 'https://sync.example.com:8443'],
      ['https://sync.example.com/?', 'https://sync.example.com'],
      ['https://sync.example.com/#', 'https://sync.example.com'],
      ['https://127.0.0.1:4443', 'https://127.0.0.1:4443'],
      ['https://[::1]:4443/', 'https://[::1]:4443'],
    ]) {
      assert.equal(normalizePairingServer(input), expected, input);
    }
  });

  test('paths, http, credentials, queries and fragments are refused, with a text saying pairing needs https', () => {
    for (const input of [
      'http://sync.example.com', 'http://127.0.0.1:8080', 'https://sync.example.com/api', 'https://sync.example.com//',
      'https://user@sync.example.com', 'https://user:pw@sync.example.com', 'https://:pw@sync.example.com',
      'https://sync.example.com/?a=1', 'https://sync.example.com/#x', 'ftp://sync.example.com', 'sync.example.com', '',
    ]) {
      assert.throws(() => normalizePairingServer(input), (error) => isPairingError('pairing_invalid', TEXT_HTTPS)(error)
        && pairingErrorText(error) === TEXT_HTTPS, input);
    }
    for (const input of [`https://${'a'.repeat(510)}.com`, undefined, 42]) {
      assert.throws(() => normalizePairingServer(input), isPairingError('pairing_invalid', PAIRING_ERROR_TEXTS.pairing_invalid));
    }
  });
});

describe('link and pasted input', () => {
  const bytes = Uint8Array.from({ length: 16 }, (_, i) => 200 - i);
  const code = formatPairingCode(bytes);

  test('the link is the normalised origin, "/#pair=" and the formatted code', () => {
    assert.equal(pairingLink('https://Sync.Example.com:443/', code.toLowerCase().replaceAll('-', '')),
      `${SERVER}/#pair=${code}`);
  });

  test('codes and links are read; a link names its own server', () => {
    const link = pairingLink('https://other.example.org:8443', code);
    const cases = [
      [code.toLowerCase(), 'https://SYNC.example.com/', { serverUrl: SERVER, code }],
      [`  ${link}\n`, '', { serverUrl: 'https://other.example.org:8443', code }],
      [link, 'https://other.example.org:8443/', { serverUrl: 'https://other.example.org:8443', code }],
      [link.replace('https://', 'HTTPS://').replace('#pair=OVC1', '#pair=ovc1'), undefined,
        { serverUrl: 'https://other.example.org:8443', code }],
    ];
    for (const [text, server, expected] of cases) {
      assert.deepEqual(readPairingInput(text, server), expected, text);
    }
  });

  test('a link to another server than the chosen one is a server mismatch', () => {
    assert.throws(() => readPairingInput(pairingLink('https://other.example.org', code), SERVER),
      isPairingError('pairing_server_mismatch', '二维码与所选同步服务不一致。'));
  });

  test('malformed links and inputs are refused', () => {
    const link = pairingLink(SERVER, code);
    const cases = [
      [link.replace('/#', '/x#'), 'pairing_invalid'],
      [link.replace('/#', '/?a=1#'), 'pairing_invalid'],
      [link.replace('https://', 'https://u:p@'), 'pairing_invalid'],
      [link.replace('#pair=', '#code='), 'pairing_invalid'],
      [link.replace('#pair=OVC1-', '#pair=OVC1-!'), 'pairing_invalid'],
      [`${SERVER}/#pair=OVC1-`, 'pairing_invalid'],
      [link.slice(0, -1), 'pairing_invalid'],
      [`${code}${' '.repeat(1025 - code.length)}`, 'pairing_invalid'],
      [42, 'pairing_invalid'],
    ];
    for (const [text, codeName] of cases) {
      assert.throws(() => readPairingInput(text, SERVER), isPairingError(codeName), String(text));
    }
    // A plain code is read against the chosen server, which is checked first.
    assert.throws(() => readPairingInput('not a code', 'http://sync.example.com'), isPairingError('pairing_invalid', TEXT_HTTPS));
    assert.throws(() => readPairingInput(code, ''), isPairingError('pairing_invalid', TEXT_HTTPS));
  });
});

// ---------------------------------------------------------------- names, ids, MACs

describe('device names', () => {
  test('names of 1 to 64 code units without outer space or control characters', () => {
    for (const name of ['Mac', '安卓手机', 'Windows 电脑', 'x'.repeat(64), 'a b']) assert.equal(checkDeviceName(name), name);
    for (const name of ['', ' ', ' Mac', 'Mac ', 'Mac\n', '\u00a0Mac', '\ufeffMac', 'Mac\u2028', 'x'.repeat(65),
      'a\u0000b', 'a\u001fb', 'a\u007fb', 'a\u202ab', 'a\u202eb', 'a\u2066b', 'a\u2069b', 42, null]) {
      assert.throws(() => checkDeviceName(name), isPairingError('pairing_invalid'), JSON.stringify(name));
    }
  });
});

describe('session id and join authorisation', () => {
  test('the fixed labels are ASCII and the three role words differ', () => {
    for (const text of Object.values(PAIRING_LABELS)) assert.match(text, /^[\x20-\x7e]+$/);
    const words = [PAIRING_LABELS.offerWord, PAIRING_LABELS.joinWord, PAIRING_LABELS.joinAuthWord];
    assert.equal(new Set(words).size, 3);
  });

  test('the id, joinAuth and its hash match their definitions', async () => {
    const secret = new Uint8Array(randomBytes(16));
    const id = await pairingId(secret);
    const expectedId = createHash('sha256')
      .update(Buffer.from(PAIRING_LABELS.label + PAIRING_LABELS.locatorSuffix, 'utf8')).update(secret).digest('base64url');
    assert.equal(id, expectedId);
    assert.equal(id.length, 43);
    assert.equal(validatePairingId(id), id);

    const joinAuth = await pairingJoinAuth(secret);
    assert.equal(joinAuth, hmac(secret, [PAIRING_LABELS.label, PAIRING_LABELS.joinAuthWord, id]));
    assert.equal(await pairingJoinAuthHash(secret),
      createHash('sha256').update(Buffer.from(joinAuth, 'base64url')).digest('base64url'));
    assert.notEqual(await pairingId(new Uint8Array(randomBytes(16))), id);
  });

  test('secrets of the wrong size are refused', async () => {
    for (const fn of [pairingId, pairingJoinAuth, pairingJoinAuthHash]) {
      await assert.rejects(fn(new Uint8Array(15)), isPairingError('pairing_invalid'));
      await assert.rejects(fn([...new Uint8Array(16)]), isPairingError('pairing_invalid'));
    }
  });

  test('only canonical base64url of 32 bytes is a session id', () => {
    const id = Buffer.alloc(32, 0x5a).toString('base64url');
    for (const bad of [id.slice(1), `${id}A`, `${id}=`, withSpareBit(id), `${id.slice(0, -1)}+`, ` ${id.slice(1)}`, 42]) {
      assert.throws(() => validatePairingId(bad), isPairingError('pairing_invalid'), String(bad));
    }
  });

  test('decodePairingBase64 checks length, alphabet and the spare bits', () => {
    assert.deepEqual([...decodePairingBase64('AAE', 2)], [0, 1]);
    assert.deepEqual([...decodePairingBase64('AAEC', 1, 3)], [0, 1, 2]);
    for (const [text, min, max] of [['AAF', 2, 2], ['AAE=', 2, 2], ['AAEC', 2, 2], ['A', 1, 1], ['', 0, 1], ['AA E', 2, 3]]) {
      assert.throws(() => decodePairingBase64(text, min, max), isPairingError('pairing_invalid'), text);
    }
    assert.equal(pairingBase64(new Uint8Array([0xfb, 0xff])), '-_8');
  });
});

// ---------------------------------------------------------------- offer

describe('offer', () => {
  test('a new offer has its members in order, the server clock and a MAC over the offer input', async () => {
    const owner = await createPairingOffer({ serverUrl: 'https://SYNC.example.com:443/', deviceName: 'Mac', now: NOW });
    const { offer } = owner;
    assert.deepEqual(Object.keys(offer),
      ['protocolVersion', 'id', 'createdAt', 'expiresAt', 'serverUrl', 'deviceName', 'publicKey', 'nonce', 'mac']);
    assert.equal(offer.protocolVersion, 1);
    assert.equal(offer.id, await pairingId(owner.secret));
    assert.equal(offer.createdAt, NOW);
    assert.equal(offer.expiresAt, NOW + PAIRING_TTL_MS);
    assert.equal(offer.serverUrl, SERVER);
    assert.equal(Buffer.from(offer.publicKey, 'base64url')[0], 0x04);
    assert.equal(Buffer.from(offer.publicKey, 'base64url').length, 65);
    assert.equal(Buffer.from(offer.nonce, 'base64url').length, 32);
    assert.equal(offer.mac, hmac(owner.secret, offerInput(offer)));
    assert.equal(owner.role, 'owner');
    assert.equal(owner.code, formatPairingCode(owner.secret));
    assert.equal(owner.privateKey.extractable, false);
    assert.deepEqual(owner.privateKey.usages, ['deriveBits']);
    assert.deepEqual(await verifyPairingOffer(offer, owner.secret, { serverUrl: SERVER, now: NOW }), offer);
  });

  test('bad server or device name stops the offer', async () => {
    await assert.rejects(createPairingOffer({ serverUrl: 'http://sync.example.com', deviceName: 'Mac', now: NOW }),
      isPairingError('pairing_invalid', TEXT_HTTPS));
    await assert.rejects(createPairingOffer({ serverUrl: SERVER, deviceName: 'Mac\u202e', now: NOW }),
      isPairingError('pairing_invalid'));
  });

  test('validation of members, clock and server, in order', async () => {
    const { offer } = await createPairingOffer({ serverUrl: SERVER, deviceName: 'Mac', now: NOW });
    const cases = [
      ['expiresAt one more than the TTL', { expiresAt: offer.expiresAt + 1 }, {}, 'pairing_invalid'],
      ['createdAt 60001 ms ahead of the clock', {}, { now: NOW - 60001 }, 'pairing_invalid'],
      ['expiry reached', {}, { now: offer.expiresAt }, 'pairing_expired'],
      ['expiry passed', {}, { now: offer.expiresAt + 5 }, 'pairing_expired'],
      ['protocol version 2', { protocolVersion: 2 }, {}, 'pairing_invalid'],
      ['createdAt not an integer', { createdAt: NOW + 0.5, expiresAt: NOW + 0.5 + PAIRING_TTL_MS }, {}, 'pairing_invalid'],
      ['createdAt as text', { createdAt: String(NOW) }, {}, 'pairing_invalid'],
      ['an extra member', { extra: 1 }, {}, 'pairing_invalid'],
      ['a short id', { id: offer.id.slice(1) }, {}, 'pairing_invalid'],
      ['a nonce with spare bits', { nonce: withSpareBit(offer.nonce) }, {}, 'pairing_invalid'],
      ['a 64-byte public key', { publicKey: Buffer.alloc(64, 4).toString('base64url') }, {}, 'pairing_invalid'],
      ['a device name with U+202E', { deviceName: 'Mac\u202e' }, {}, 'pairing_invalid'],
      ['a server that is not normalised', { serverUrl: 'https://SYNC.example.com' }, {}, 'pairing_server_mismatch'],
      ['an http server', { serverUrl: 'http://sync.example.com' }, {}, 'pairing_invalid'],
      ['another chosen server', {}, { serverUrl: 'https://other.example.com' }, 'pairing_server_mismatch'],
    ];
    for (const [name, change, options, code] of cases) {
      const bad = { ...offer, ...change };
      assert.throws(() => validatePairingOffer(bad, { now: NOW, ...options }), isPairingError(code), name);
    }
    const missing = { ...offer };
    delete missing.nonce;
    assert.throws(() => validatePairingOffer(missing, { now: NOW }), isPairingError('pairing_invalid'));
    for (const notObject of [null, [offer], 'offer']) {
      assert.throws(() => validatePairingOffer(notObject, { now: NOW }), isPairingError('pairing_invalid'));
    }
    // The edges that still pass.
    assert.equal(validatePairingOffer(offer, { now: NOW - 60000, serverUrl: 'https://sync.example.com:443/' }), offer);
    assert.equal(validatePairingOffer(offer, { now: offer.expiresAt - 1 }), offer);
  });

  test('verification needs the secret of the code, a curve point and an intact MAC', async () => {
    const owner = await createPairingOffer({ serverUrl: SERVER, deviceName: 'Mac', now: NOW });
    const other = new Uint8Array(randomBytes(16));
    await assert.rejects(verifyPairingOffer(owner.offer, other, { now: NOW }), isPairingError('pairing_auth_failed'));
    const renamed = { ...owner.offer, deviceName: 'Evil Mac' };
    await assert.rejects(verifyPairingOffer(renamed, owner.secret, { now: NOW }),
      isPairingError('pairing_auth_failed', PAIRING_ERROR_TEXTS.pairing_auth_failed));
    const offCurve = { ...owner.offer, publicKey: Buffer.concat([Buffer.from([4]), Buffer.alloc(64, 0xff)]).toString('base64url') };
    await assert.rejects(verifyPairingOffer(offCurve, owner.secret, { now: NOW }), isPairingError('pairing_invalid'));
    const compressedTag = Buffer.from(owner.offer.publicKey, 'base64url');
    compressedTag[0] = 0x03;
    await assert.rejects(verifyPairingOffer({ ...owner.offer, publicKey: compressedTag.toString('base64url') }, owner.secret,
      { now: NOW }), isPairingError('pairing_invalid'));
  });
});

// ---------------------------------------------------------------- join

describe('join', () => {
  test('a receiver joins with its own key and nonce, and the owner verifies the join', async () => {
    const { owner, receiver } = await session();
    const { join } = receiver;
    assert.deepEqual(Object.keys(join), ['protocolVersion', 'id', 'deviceName', 'publicKey', 'nonce', 'mac']);
    assert.equal(join.id, owner.offer.id);
    assert.notEqual(join.publicKey, owner.offer.publicKey);
    assert.equal(join.mac, hmac(owner.secret, joinInput(owner.offer, join)));
    assert.equal(joinInput(owner.offer, join).length, 18);
    assert.equal(receiver.role, 'receiver');
    assert.deepEqual(receiver.secret, owner.secret);
    assert.deepEqual(receiver.offer, owner.offer);
    assert.notEqual(receiver.offer, owner.offer);
    assert.equal(Buffer.from(receiver.receiverToken, 'base64url').length, 32);
    assert.equal(receiver.privateKey.extractable, false);
    assert.equal(await verifyPairingJoin(owner, join, { now: NOW + 1000 }), join);
  });

  test('the receiver refuses an offer made with another secret, for another server or expired', async () => {
    const owner = await createPairingOffer({ serverUrl: SERVER, deviceName: 'Mac', now: NOW });
    const base = { code: owner.code, offer: owner.offer, deviceName: 'Phone', serverUrl: SERVER, now: NOW };
    const otherCode = formatPairingCode(new Uint8Array(randomBytes(16)));
    const cases = [
      [{ code: otherCode }, 'pairing_auth_failed'],
      [{ serverUrl: 'https://other.example.com' }, 'pairing_server_mismatch'],
      [{ now: owner.offer.expiresAt }, 'pairing_expired'],
      [{ deviceName: ' Phone' }, 'pairing_invalid'],
      [{ code: 'OVC1-nonsense' }, 'pairing_invalid'],
    ];
    for (const [change, code] of cases) {
      await assert.rejects(createPairingJoin({ ...base, ...change }), isPairingError(code), JSON.stringify(change));
    }
  });

  test('swapped, copied, renamed or tampered joins fail with their codes', async () => {
    const { owner, receiver } = await session();
    const { join } = receiver;
    const other = await session();
    const fresh = (await createPairingOffer({ serverUrl: SERVER, deviceName: 'x', now: NOW })).offer;
    const cases = [
      // The server puts in its own key: it cannot make the MAC without the secret.
      ['a swapped public key', { ...join, publicKey: fresh.publicKey }, 'pairing_auth_failed'],
      ['a join of another session', other.receiver.join, 'pairing_invalid'],
      ['the join of another session under this id', { ...other.receiver.join, id: join.id }, 'pairing_auth_failed'],
      ['a tampered MAC', { ...join, mac: hmac(randomBytes(16), joinInput(owner.offer, join)) }, 'pairing_auth_failed'],
      ['the offer public key reused', { ...join, publicKey: owner.offer.publicKey }, 'pairing_invalid'],
      ['the offer nonce reused', { ...join, nonce: owner.offer.nonce }, 'pairing_invalid'],
      ['a bidirectional control in the name', { ...join, deviceName: 'Phone\u202e' }, 'pairing_invalid'],
      ['an extra member', { ...join, extra: true }, 'pairing_invalid'],
      ['protocol version 2', { ...join, protocolVersion: 2 }, 'pairing_invalid'],
      ['a short nonce', { ...join, nonce: join.nonce.slice(2) }, 'pairing_invalid'],
    ];
    for (const [name, bad, code] of cases) {
      await assert.rejects(verifyPairingJoin(owner, bad, { now: NOW }), isPairingError(code), name);
    }
    await assert.rejects(verifyPairingJoin(owner, join, { now: owner.offer.expiresAt }), isPairingError('pairing_expired'));
    await assert.rejects(verifyPairingJoin(receiver, join, { now: NOW }), isPairingError('pairing_invalid'));
    await assert.rejects(verifyPairingJoin(null, join, { now: NOW }), isPairingError('pairing_invalid'));
  });
});

// ---------------------------------------------------------------- envelope

describe('envelope', () => {
  test('seal and open round trip, with the envelope in its fixed form', async () => {
    const { owner, receiver } = await session();
    const envelope = await sealPairingConfig(owner, receiver.join, CONFIG, { now: NOW });
    assert.deepEqual(Object.keys(envelope), ['protocolVersion', 'nonce', 'ciphertext']);
    assert.equal(envelope.protocolVersion, 1);
    assert.equal(Buffer.from(envelope.nonce, 'base64url').length, 12);
    assert.equal(Buffer.from(envelope.ciphertext, 'base64url').length, JSON.stringify(CONFIG).length + 16);
    const opened = await openPairingConfig(receiver, envelope, { now: NOW + 1 });
    assert.deepEqual(opened, CONFIG);
    assert.deepEqual(Object.keys(opened), ['serverUrl', 'serverToken', 'vaultKey']);
  });

  test('the key is ECDH, then HKDF salted with the secret and bound to the whole exchange', async () => {
    const { receiver } = await session();
    // Sealed by the test's own derivation: the module must open it.
    const plaintext = json(CONFIG);
    assert.deepEqual(await openPairingConfig(receiver, await testSeal(receiver, plaintext), { now: NOW }), CONFIG);
  });

  test('a changed byte, another join or another receiver fails with pairing_auth_failed', async () => {
    const { owner, receiver } = await session();
    const second = await createPairingJoin({ code: owner.code, offer: owner.offer, deviceName: 'Tablet', serverUrl: SERVER, now: NOW });
    const envelope = await sealPairingConfig(owner, receiver.join, CONFIG, { now: NOW });
    const flip = (text, at) => {
      const bytes = Buffer.from(text, 'base64url');
      bytes[at < 0 ? bytes.length + at : at] ^= 1;
      return bytes.toString('base64url');
    };
    const forSecond = await sealPairingConfig(owner, second.join, CONFIG, { now: NOW });
    const cases = [
      ['a changed ciphertext byte', receiver, { ...envelope, ciphertext: flip(envelope.ciphertext, 3) }],
      ['a changed tag byte', receiver, { ...envelope, ciphertext: flip(envelope.ciphertext, -1) }],
      ['a changed nonce byte', receiver, { ...envelope, nonce: flip(envelope.nonce, 0) }],
      ['sealed for another join', receiver, forSecond],
      ['opened by another receiver', second, envelope],
      ['a receiver whose join was changed', { ...receiver, join: { ...receiver.join, deviceName: 'Other' } }, envelope],
    ];
    for (const [name, state, env] of cases) {
      await assert.rejects(openPairingConfig(state, env, { now: NOW }), isPairingError('pairing_auth_failed'), name);
    }
    await assert.rejects(openPairingConfig(receiver, { ...envelope, ciphertext: flip(envelope.ciphertext, 3) }, { now: NOW }),
      isPairingError('pairing_auth_failed', TEXT_OPEN));
  });

  test('plaintext over 4096 bytes or that is not a complete configuration fails with pairing_auth_failed', async () => {
    const { receiver } = await session();
    const padded = (size) => {
      const text = JSON.stringify(CONFIG);
      return Buffer.from(`${text.slice(0, -1)}${' '.repeat(size - text.length)}}`);
    };
    assert.equal(padded(4096).length, 4096);
    assert.deepEqual(await openPairingConfig(receiver, await testSeal(receiver, padded(4096)), { now: NOW }), CONFIG);
    const bad = [
      padded(4097),
      json({ serverUrl: SERVER, serverToken: TOKEN }),
      json({ ...CONFIG, extra: 1 }),
      json({ ...CONFIG, serverUrl: 'https://other.example.com' }),
      Buffer.from([0xff, 0xfe, 0x7b, 0x7d]),
      Buffer.from('not json'),
    ];
    for (const plaintext of bad) {
      await assert.rejects(openPairingConfig(receiver, await testSeal(receiver, plaintext), { now: NOW }),
        isPairingError('pairing_auth_failed', TEXT_OPEN));
    }
  });

  test('malformed envelopes and wrong states are pairing_invalid', async () => {
    const { owner, receiver } = await session();
    const envelope = await sealPairingConfig(owner, receiver.join, CONFIG, { now: NOW });
    const cases = [
      { ...envelope, extra: 1 },
      { ...envelope, protocolVersion: 2 },
      { ...envelope, nonce: Buffer.alloc(11).toString('base64url') },
      { ...envelope, ciphertext: Buffer.alloc(15).toString('base64url') },
      { ...envelope, ciphertext: Buffer.alloc(12289).toString('base64url') },
      { ...envelope, ciphertext: `${envelope.ciphertext}=` },
      null,
    ];
    for (const bad of cases) {
      await assert.rejects(openPairingConfig(receiver, bad, { now: NOW }), isPairingError('pairing_invalid'));
    }
    await assert.rejects(openPairingConfig(owner, envelope, { now: NOW }), isPairingError('pairing_invalid'));
    await assert.rejects(openPairingConfig(receiver, envelope, { now: owner.offer.expiresAt }), isPairingError('pairing_expired'));
  });

  test('the owner seals only a valid configuration of the offer server for a verified join', async () => {
    const { owner, receiver } = await session();
    await assert.rejects(sealPairingConfig(owner, receiver.join, { ...CONFIG, serverToken: 'short' }, { now: NOW }),
      isPairingError('pairing_invalid_config'));
    await assert.rejects(sealPairingConfig(owner, receiver.join, { ...CONFIG, serverUrl: 'https://other.example.com' }, { now: NOW }),
      isPairingError('pairing_invalid_config'));
    await assert.rejects(sealPairingConfig(owner, { ...receiver.join, deviceName: 'X' }, CONFIG, { now: NOW }),
      isPairingError('pairing_auth_failed'));
  });
});

// ---------------------------------------------------------------- configuration

describe('configuration check', () => {
  test('a valid configuration comes back as a fresh object in member order', () => {
    for (const vaultKey of [KEY, `oxk1.${KEY.slice(5)}`]) {
      const config = { vaultKey, serverToken: TOKEN, serverUrl: SERVER };
      const result = validatePairingConfig(config, 'https://SYNC.example.com/');
      assert.deepEqual(Object.keys(result), ['serverUrl', 'serverToken', 'vaultKey']);
      assert.deepEqual(result, { serverUrl: SERVER, serverToken: TOKEN, vaultKey });
      assert.notEqual(result, config);
    }
    assert.equal(validatePairingConfig({ ...CONFIG, serverToken: '!'.repeat(32) }, SERVER).serverToken.length, 32);
    assert.equal(validatePairingConfig({ ...CONFIG, serverToken: '~'.repeat(512) }, SERVER).serverToken.length, 512);
  });

  test('every broken rule is pairing_invalid_config', () => {
    const rest = KEY.slice(5);
    const cases = [
      ['an extra member', { ...CONFIG, deviceId: 'x' }],
      ['a missing key', { serverUrl: SERVER, serverToken: TOKEN }],
      ['a trailing slash', { ...CONFIG, serverUrl: `${SERVER}/` }],
      ['an upper-case host', { ...CONFIG, serverUrl: 'https://SYNC.example.com' }],
      ['an http server', { ...CONFIG, serverUrl: 'http://sync.example.com' }],
      ['a token of 31 characters', { ...CONFIG, serverToken: 'x'.repeat(31) }],
      ['a token of 513 characters', { ...CONFIG, serverToken: 'x'.repeat(513) }],
      ['a token with a space', { ...CONFIG, serverToken: `${TOKEN} x` }],
      ['a token with a non-ASCII character', { ...CONFIG, serverToken: `${TOKEN}é` }],
      ['an upper-case key prefix', { ...CONFIG, vaultKey: `OVK1.${rest}` }],
      ['a key of 42 characters', { ...CONFIG, vaultKey: `ovk1.${rest.slice(1)}` }],
      ['a key of 44 characters', { ...CONFIG, vaultKey: `ovk1.${rest}A` }],
      ['a padded key', { ...CONFIG, vaultKey: `${KEY}=` }],
      ['a key with white space', { ...CONFIG, vaultKey: ` ${KEY}` }],
      ['a key with non-zero spare bits', { ...CONFIG, vaultKey: withSpareBit(KEY) }],
      ['not an object', null],
    ];
    for (const [name, config] of cases) {
      assert.throws(() => validatePairingConfig(config, SERVER),
        isPairingError('pairing_invalid_config', '原设备的同步配置不完整，未更换任何配置。'), name);
    }
    assert.throws(() => validatePairingConfig(CONFIG, 'https://other.example.com'), isPairingError('pairing_invalid_config'));
    assert.throws(() => validatePairingConfig(CONFIG, 'not a url'), isPairingError('pairing_invalid_config'));
  });

  test('an owner key with non-zero spare bits is refused before pairing starts', () => {
    // The notes' key check takes such a key; the native import would refuse it.
    const spare = withSpareBit(KEY);
    assert.equal(normalizeVaultKey(spare), spare);
    let failure;
    assert.throws(() => ownerPairingConfig({ serverUrl: SERVER, serverToken: TOKEN, vaultKey: spare }),
      (error) => { failure = error; return isPairingError('pairing_invalid_config')(error); });
    assert.equal(pairingErrorText(failure), PAIRING_ERROR_TEXTS.pairing_invalid_config);
  });

  test('the owner check normalises the stored address and compares it with the captured one', () => {
    const stored = { serverUrl: 'https://Sync.Example.com/', serverToken: TOKEN, vaultKey: KEY };
    assert.deepEqual(ownerPairingConfig(stored), CONFIG);
    assert.deepEqual(ownerPairingConfig(stored, SERVER), CONFIG);
    assert.throws(() => ownerPairingConfig(stored, 'https://other.example.com'), isPairingError('pairing_invalid_config'));
    assert.throws(() => ownerPairingConfig({ ...stored, serverUrl: 'http://127.0.0.1:8080' }), isPairingError('pairing_invalid', TEXT_HTTPS));
    assert.throws(() => ownerPairingConfig({ ...stored, serverUrl: `${SERVER}/api` }), isPairingError('pairing_invalid'));
    assert.throws(() => ownerPairingConfig({ ...stored, serverToken: '' }), isPairingError('pairing_invalid_config'));
  });
});

// ---------------------------------------------------------------- errors

describe('errors', () => {
  test('PairingError defaults and the text table', () => {
    const error = new PairingError();
    assert.equal(error.name, 'PairingError');
    assert.equal(error.code, 'pairing_invalid');
    assert.equal(error.message, '连接信息无效，请重新配对。');
    assert.ok(error instanceof Error);
    assert.ok(Object.isFrozen(PAIRING_ERROR_TEXTS));
    assert.equal(Object.keys(PAIRING_ERROR_TEXTS).length, 15);
    for (const [code, text] of Object.entries(PAIRING_ERROR_TEXTS)) {
      assert.equal(pairingErrorText(new PairingError(code, 'other message')), text);
      assert.equal(pairingErrorText({ code }), text);
    }
  });

  test('anything without a table code gets the network text', () => {
    const network = '连接暂未完成，请重试；原笔记和已连接设备没有改变。';
    for (const value of [new Error('x'), new TypeError('fetch failed'), { code: 'unknown_code' }, { code: 'toString' },
      { code: 42 }, null, undefined, 'pairing_expired']) {
      assert.equal(pairingErrorText(value), network);
    }
  });
});
