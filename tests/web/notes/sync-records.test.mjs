import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  encryptNoteBody,
  createPurgeProof,
  generateVaultKey,
  SyncEncryptionError,
} from '../../../web/notes/note-crypto.js';
import {
  TRY_LIMIT,
  COMMIT_LOST,
  SyncLocalCommitError,
  wellFormedText,
  operationText,
  sameOperation,
  noteMatchesOperation,
  makeOutboxOperation,
  noteSnapshot,
  noteFromOperation,
  rebaseOnRemote,
  decodeRemoteNote,
  decryptOperation,
  checkPurgeCommit,
  readNoteState,
  commitNoteState,
  retryLocalCommit,
  applyRemotePurge,
  acknowledgeOperation,
  checkPurgeReceipt,
  applyPurgeReceipt,
} from '../../../web/notes/sync/sync-records.js';

const KEY = generateVaultKey();
const OTHER_KEY = generateVaultKey();
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const LOCAL_COMMIT_TEXT = '本地笔记正在变化，同步确认已暂缓；正文、待同步队列和游标均已保留';
const PURGE_STATE_TEXT = '彻底删除状态无效，未修改本机笔记或待同步队列';

// Test fixture, not production code: an in-memory stand-in for the client
// store's sync surface. Its commit has the store's compare-and-swap rules:
// notes are compared by their snapshot text, operations by their JSON text,
// a mismatch writes nothing and answers false. Hooks let a test change the
// stored state between the reads and the commit of the code under test.
class MemoryStore {
  constructor({ notes = [], operations = [] } = {}) {
    this.notes = new Map(notes.map((n) => [n.id, JSON.stringify(noteSnapshot(n))]));
    this.outbox = new Map(operations.map((o) => [o.noteId, JSON.stringify(o)]));
    this.scrubbed = [];
    this.writes = 0;
    this.commitCalls = 0;
    this.opReads = 0;
    this.onOperationRead = null;
    this.onCommit = null;
  }

  async getNote(id) {
    const text = this.notes.get(id);
    return text === undefined ? undefined : JSON.parse(text);
  }

  async getOutboxOperation(id) {
    this.opReads += 1;
    if (this.onOperationRead) await this.onOperationRead(this, id);
    const text = this.outbox.get(id);
    return text === undefined ? undefined : JSON.parse(text);
  }

  async commitNoteSync(args) {
    this.commitCalls += 1;
    for (const name of ['expectedNote', 'expectedOperation', 'nextOperation']) {
      if (!(name in args)) throw new TypeError('A sync commit requires explicit note and outbox snapshots');
    }
    const note = noteSnapshot(args.note);
    const expectedNote = noteSnapshot(args.expectedNote);
    checkPurgeCommit({ note, expectedNote, nextOperation: args.nextOperation });
    if ((expectedNote && expectedNote.id !== note.id)
      || (args.expectedOperation && args.expectedOperation.noteId !== note.id)
      || (args.nextOperation && args.nextOperation.noteId !== note.id)) {
      throw new TypeError('Sync commit identities differ');
    }
    const next = operationText(args.nextOperation);
    if (next !== null) {
      const parsed = JSON.parse(next);
      if (!parsed.opId || !noteMatchesOperation(note, parsed)) {
        throw new TypeError('A pending operation must describe the committed note');
      }
    }
    if (this.onCommit) await this.onCommit(this, args);
    const storedNote = this.notes.get(note.id) ?? null;
    const storedOperation = this.outbox.get(note.id) ?? null;
    if (storedNote !== (expectedNote ? JSON.stringify(expectedNote) : null) || storedOperation !== operationText(args.expectedOperation)) {
      return false;
    }
    this.notes.set(note.id, JSON.stringify(note));
    if (next === null) this.outbox.delete(note.id);
    else this.outbox.set(note.id, next);
    this.writes += 1;
    return true;
  }

  async scrubPurgedNoteCaches(id) {
    this.scrubbed.push(id);
  }

  // What a local save does: write the note and a fresh pending operation.
  save(note) {
    const pendingText = this.outbox.get(note.id);
    const op = makeOutboxOperation(note, pendingText ? JSON.parse(pendingText) : null);
    this.notes.set(note.id, JSON.stringify(noteSnapshot(note)));
    this.outbox.set(note.id, JSON.stringify(op));
    return op;
  }

  state() {
    return { notes: new Map(this.notes), outbox: new Map(this.outbox) };
  }
}

function note(overrides = {}) {
  return {
    id: 'n1',
    body: 'hello',
    createdAt: 1000,
    updatedAt: 2000,
    deletedAt: null,
    pinned: false,
    serverRevision: 3,
    syncedBody: 'hell',
    ...overrides,
  };
}

function operation(overrides = {}) {
  return {
    opId: '11111111-1111-4111-8111-111111111111',
    noteId: 'n1',
    baseRevision: 3,
    baseBody: 'hell',
    body: 'hello',
    createdAt: 1000,
    updatedAt: 2000,
    deletedAt: null,
    pinned: false,
    ...overrides,
  };
}

async function remoteNote(overrides = {}, { body = 'remote text', key = KEY } = {}) {
  const id = overrides.id ?? 'n1';
  return {
    id,
    body: await encryptNoteBody(body, id, key),
    createdAt: 1000,
    updatedAt: 5000,
    deletedAt: null,
    pinned: false,
    revision: 9,
    deviceId: 'device-b',
    opId: 'op-remote',
    ...overrides,
  };
}

// A purge receipt whose proof matches it, unless `proof` overrides proof members.
async function receipt({ id = 'n1', revision = 8, deletedAt = 4000, purgedAt = 6000, opId = 'op-purge', key = KEY, proof = {}, fields = {} } = {}) {
  const emptyBody = await encryptNoteBody('', id, key);
  const purgeProof = await createPurgeProof({
    action: 'purge',
    id,
    opId,
    expectedRevision: revision - 1,
    expectedDeletedAt: deletedAt,
    emptyBody,
    ...proof,
  }, key);
  return {
    id,
    body: emptyBody,
    createdAt: 1000,
    updatedAt: 6000,
    deletedAt,
    pinned: false,
    revision,
    deviceId: 'device-b',
    opId,
    purgedAt,
    purgeProof,
    ...fields,
  };
}

async function rejectsCode(promise, code, message) {
  await assert.rejects(promise, (error) => {
    assert.equal(error.code, code, `${error.name}: ${error.message}`);
    if (message !== undefined) assert.equal(error.message, message);
    return true;
  });
}

function withLabel(label, fn) {
  return fn().catch((error) => {
    error.message = `${label}: ${error.message}`;
    throw error;
  });
}

describe('well-formed text', () => {
  test('lone surrogates become U+FFFD; pairs stay', () => {
    const cases = [
      ['', ''],
      ['plain 中文', 'plain 中文'],
      ['😀', '😀'],
      ['a\ud800b', 'a\ufffdb'],
      ['a\udc00b', 'a\ufffdb'],
      ['\udc00\ud800', '\ufffd\ufffd'],
      ['end\ud83d', 'end\ufffd'],
      ['\ude00start', '\ufffdstart'],
      ['\ud83d\ud83d\ude00', '\ufffd😀'],
      ['😀\ude00', '😀\ufffd'],
    ];
    for (const [input, output] of cases) {
      assert.equal(wellFormedText(input), output, JSON.stringify(input));
      assert.equal(new TextDecoder().decode(new TextEncoder().encode(output)), output);
    }
    assert.equal(wellFormedText(null), null);
  });

  test('the replacement is the one of the pattern, for texts of any mix of surrogates', () => {
    const lone = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
    const units = ['a', '中', '\ud800', '\udbff', '\udc00', '\udfff', '\ud83d', '\ude00', '\n'];
    let seed = 7;
    const next = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed;
    };
    for (let round = 0; round < 2000; round += 1) {
      const text = Array.from({ length: next() % 12 }, () => units[next() % units.length]).join('');
      assert.equal(wellFormedText(text), text.replace(lone, '\ufffd'), JSON.stringify(text));
    }
  });

  test('operations and snapshots carry only well-formed text', () => {
    const broken = note({ body: 'x\ud800y', syncedBody: '\udfffz' });
    const op = makeOutboxOperation(broken, null);
    assert.equal(op.body, 'x\ufffdy');
    assert.equal(op.baseBody, '\ufffdz');
    const kept = makeOutboxOperation(note({ serverRevision: 3 }), operation({ baseRevision: 3, baseBody: 'b\udbff' }));
    assert.equal(kept.baseBody, 'b\ufffd');
    const snapshot = noteSnapshot(broken);
    assert.equal(snapshot.body, 'x\ufffdy');
    assert.equal(snapshot.syncedBody, '\ufffdz');
    // The operation describes the note once both are in their outgoing form.
    assert.equal(noteMatchesOperation(snapshot, op), true);
  });
});

describe('outbox operations', () => {
  test('the base of the pending operation is kept only while it is not older than the note', () => {
    const cases = [
      ['no pending, never synced', note({ serverRevision: 0, syncedBody: null }), null, 0, null],
      ['no pending, revision absent', note({ serverRevision: undefined, syncedBody: undefined }), null, 0, null],
      ['no pending, synced', note({ serverRevision: 3, syncedBody: 's3' }), null, 3, 's3'],
      ['pending on the same revision', note({ serverRevision: 5, syncedBody: 's5' }), operation({ baseRevision: 5, baseBody: 'p5' }), 5, 'p5'],
      ['pending on an older revision', note({ serverRevision: 6, syncedBody: 's6' }), operation({ baseRevision: 5, baseBody: 'p5' }), 6, 's6'],
      ['pending newer than the note', note({ serverRevision: 5, syncedBody: 's5' }), operation({ baseRevision: 7, baseBody: 'p7' }), 7, 'p7'],
      ['pending without base body', note({ serverRevision: 5, syncedBody: 's5' }), operation({ baseRevision: 5, baseBody: null }), 5, 's5'],
      ['pending without base body, note without one', note({ serverRevision: 0, syncedBody: null }), operation({ baseRevision: 0, baseBody: null }), 0, null],
    ];
    for (const [label, n, pending, baseRevision, baseBody] of cases) {
      const op = makeOutboxOperation(n, pending);
      assert.equal(op.baseRevision, baseRevision, label);
      assert.equal(op.baseBody, baseBody, label);
    }
  });

  test('an operation copies the note, in the fixed member order, with a new UUID v4', () => {
    const n = note({ body: 'b', createdAt: 10, updatedAt: 20, deletedAt: 30, pinned: 1, extra: 'ignored' });
    const a = makeOutboxOperation(n, null);
    const b = makeOutboxOperation(n, a);
    assert.deepEqual(Object.keys(a), ['opId', 'noteId', 'baseRevision', 'baseBody', 'body', 'createdAt', 'updatedAt', 'deletedAt', 'pinned']);
    assert.match(a.opId, UUID_V4);
    assert.notEqual(a.opId, b.opId);
    assert.deepEqual({ ...a, opId: 'x' }, {
      opId: 'x', noteId: 'n1', baseRevision: 3, baseBody: 'hell', body: 'b', createdAt: 10, updatedAt: 20, deletedAt: 30, pinned: true,
    });
    const undeleted = makeOutboxOperation(note({ deletedAt: undefined, pinned: undefined }), null);
    assert.equal(undeleted.deletedAt, null);
    assert.equal(undeleted.pinned, false);
  });

  test('a purged note gets no operation', () => {
    for (const purgedAt of [1, 6000]) {
      assert.throws(() => makeOutboxOperation(note({ purgedAt, body: '' }), null), (error) => {
        assert.equal(error.code, 'note_purged');
        assert.equal(error.message, '这篇笔记已彻底删除，不能恢复或再次同步');
        return true;
      });
    }
    assert.doesNotThrow(() => makeOutboxOperation(note({ purgedAt: null }), null));
  });

  test('operation equality follows the JSON text, member order included', () => {
    const a = operation();
    const reordered = Object.fromEntries(Object.entries(a).reverse());
    assert.equal(sameOperation(a, { ...a }), true);
    assert.equal(sameOperation(a, reordered), false);
    assert.equal(sameOperation(a, operation({ pinned: true })), false);
    assert.equal(sameOperation(null, undefined), true);
    assert.equal(sameOperation(a, null), false);
  });

  test('a note matches an operation on body, times, deletion and pin', () => {
    const op = operation({ deletedAt: null, pinned: true });
    const cases = [
      [note({ pinned: true }), true],
      [note({ pinned: 1, deletedAt: undefined }), true],
      [note({ pinned: true, body: 'other' }), false],
      [note({ pinned: true, createdAt: 1 }), false],
      [note({ pinned: true, updatedAt: 1 }), false],
      [note({ pinned: true, deletedAt: 5 }), false],
      [note({ pinned: false }), false],
      [note({ pinned: true, serverRevision: 99, syncedBody: 'x' }), true],
    ];
    for (const [n, expected] of cases) assert.equal(noteMatchesOperation(n, op), expected, JSON.stringify(n));
  });
});

describe('note records', () => {
  test('snapshots normalise members and order', () => {
    const cases = [
      [null, null],
      [undefined, null],
      [
        { extra: 1, syncedBody: 's', pinned: 1, id: 'a', body: 'b', createdAt: 1, updatedAt: 2, deletedAt: 3, serverRevision: 4, purgedAt: 5 },
        { id: 'a', body: 'b', createdAt: 1, updatedAt: 2, deletedAt: 3, pinned: true, serverRevision: 4, syncedBody: 's', purgedAt: 5 },
      ],
      [
        { id: 'a', body: '', createdAt: 1, updatedAt: 2 },
        { id: 'a', body: '', createdAt: 1, updatedAt: 2, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null },
      ],
      [
        { id: 'a', body: '', createdAt: 1, updatedAt: 2, deletedAt: null, pinned: false, serverRevision: null, syncedBody: null, purgedAt: null },
        { id: 'a', body: '', createdAt: 1, updatedAt: 2, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null },
      ],
    ];
    for (const [input, expected] of cases) {
      const snapshot = noteSnapshot(input);
      assert.equal(JSON.stringify(snapshot), JSON.stringify(expected));
    }
  });

  test('a note stands in for its missing record from its operation', () => {
    const op = operation({ baseRevision: 4, baseBody: null, deletedAt: undefined, pinned: 0 });
    assert.deepEqual(noteFromOperation(op), {
      id: 'n1', body: 'hello', createdAt: 1000, updatedAt: 2000, deletedAt: null, pinned: false, serverRevision: 4, syncedBody: null,
    });
  });

  test('rebasing keeps the local note on the remote revision', () => {
    const local = note({ pinned: true });
    const remote = { id: 'n1', body: 'remote', serverRevision: 12 };
    assert.deepEqual(rebaseOnRemote(local, remote), { ...local, serverRevision: 12, syncedBody: 'remote' });
    assert.deepEqual(rebaseOnRemote(local, remote, 'merged'), { ...local, body: 'merged', serverRevision: 12, syncedBody: 'remote' });
  });
});

describe('remote notes', () => {
  test('a remote note decodes into a local record with its source', async () => {
    const remote = await remoteNote({ pinned: true, deletedAt: 4500 });
    const decoded = await decodeRemoteNote(remote, KEY);
    assert.deepEqual(Object.keys(decoded), ['id', 'body', 'createdAt', 'updatedAt', 'deletedAt', 'pinned', 'serverRevision', 'syncedBody', 'sourceDeviceId', 'sourceOpId']);
    assert.deepEqual(decoded, {
      id: 'n1', body: 'remote text', createdAt: 1000, updatedAt: 5000, deletedAt: 4500, pinned: true,
      serverRevision: 9, syncedBody: 'remote text', sourceDeviceId: 'device-b', sourceOpId: 'op-remote',
    });
    const bare = await remoteNote({ deletedAt: undefined, deviceId: undefined, opId: undefined, purgedAt: null });
    const decodedBare = await decodeRemoteNote(bare, KEY);
    assert.equal(decodedBare.deletedAt, null);
    assert.equal(decodedBare.sourceDeviceId, null);
    assert.equal(decodedBare.sourceOpId, null);
    assert.equal('purgedAt' in decodedBare, false);
  });

  test('malformed fields outside the envelope are refused', async () => {
    const good = await remoteNote();
    const cases = [
      ['not an object', null],
      ['an array', [good]],
      ['id missing', { ...good, id: undefined }],
      ['id empty', { ...good, id: '' }],
      ['id a number', { ...good, id: 7 }],
      ['id with a lone surrogate', { ...good, id: 'n\ud800' }],
      ['createdAt a text', { ...good, createdAt: '1000' }],
      ['createdAt fractional', { ...good, createdAt: 1.5 }],
      ['createdAt negative', { ...good, createdAt: -1 }],
      ['updatedAt missing', { ...good, updatedAt: undefined }],
      ['updatedAt beyond safe integers', { ...good, updatedAt: 2 ** 53 }],
      ['deletedAt a text', { ...good, deletedAt: 'yesterday' }],
      ['deletedAt true', { ...good, deletedAt: true }],
      ['pinned a number', { ...good, pinned: 1 }],
      ['pinned a text', { ...good, pinned: 'false' }],
      ['pinned missing', { ...good, pinned: undefined }],
      ['revision missing', { ...good, revision: undefined }],
      ['revision zero', { ...good, revision: 0 }],
      ['revision a text', { ...good, revision: '9' }],
      ['revision fractional', { ...good, revision: 9.5 }],
      ['deviceId an object', { ...good, deviceId: {} }],
      ['opId a number', { ...good, opId: 5 }],
    ];
    for (const [label, remote] of cases) {
      await withLabel(label, () => rejectsCode(decodeRemoteNote(remote, KEY), 'unencrypted_remote_data'));
    }
  });

  test('the body must open for the note id that the remote note names', async () => {
    const forOther = await remoteNote({ id: 'n2' });
    await rejectsCode(decodeRemoteNote({ ...forOther, id: 'n1' }, KEY), 'decryption_failed');
    await rejectsCode(decodeRemoteNote(await remoteNote(), OTHER_KEY), 'decryption_failed');
    await rejectsCode(decodeRemoteNote({ ...(await remoteNote()), body: 'plain' }, KEY), 'unencrypted_remote_data');
  });

  test('a wire operation decrypts for its own note id', async () => {
    const wire = { opId: 'o', noteId: 'n5', baseRevision: 2, body: await encryptNoteBody('plain', 'n5', KEY), createdAt: 1, updatedAt: 2, deletedAt: null, pinned: false };
    assert.deepEqual(await decryptOperation(wire, KEY), { ...wire, body: 'plain' });
    await rejectsCode(decryptOperation({ ...wire, noteId: 'n6' }, KEY), 'decryption_failed');
  });
});

describe('purge receipts', () => {
  test('a matching receipt decodes with purgedAt and writes nothing', async () => {
    const store = new MemoryStore({ notes: [note({ deletedAt: 4000 })] });
    const before = store.state();
    const decoded = await checkPurgeReceipt(await receipt(), KEY);
    assert.equal(decoded.purgedAt, 6000);
    assert.equal(decoded.body, '');
    assert.equal(decoded.serverRevision, 8);
    assert.deepEqual(store.state(), before);
  });

  test('receipts that do not match are refused and leave the note as it was', async () => {
    const MAX = 2 ** 53 - 1;
    const otherEmpty = await encryptNoteBody('', 'n1', KEY);
    const nonEmpty = await encryptNoteBody('left over', 'n1', KEY);
    const cases = [
      ['body not empty', { fields: { body: nonEmpty } }, 'invalid_purge_receipt', '彻底删除回执无法校验，未清理本地笔记'],
      ['pinned', { fields: { pinned: true } }, 'invalid_purge_receipt'],
      ['not deleted', { fields: { deletedAt: null } }, 'invalid_purge_receipt'],
      ['deleted at 0', { fields: { deletedAt: 0 } }, 'invalid_purge_receipt'],
      ['purgedAt 0', { purgedAt: 0 }, 'invalid_purge_receipt'],
      ['purgedAt fractional', { purgedAt: 1.5 }, 'invalid_purge_receipt'],
      ['purgedAt a text', { purgedAt: '6000' }, 'invalid_purge_receipt'],
      ['purgedAt too large', { purgedAt: MAX + 1 }, 'invalid_purge_receipt'],
      ['proof names another opId', { proof: { opId: 'op-other' } }, 'invalid_purge_proof', '彻底删除授权与回执不一致，未清理本地笔记'],
      ['proof revision not revision - 1', { proof: { expectedRevision: 8 } }, 'invalid_purge_proof', '彻底删除授权与回执不一致，未清理本地笔记'],
      ['proof deletion time differs', { proof: { expectedDeletedAt: 3999 } }, 'invalid_purge_proof'],
      ['proof names another empty envelope', { proof: { emptyBody: otherEmpty } }, 'invalid_purge_proof'],
      ['proof missing', { fields: { purgeProof: undefined } }, 'invalid_purge_proof', '彻底删除授权凭证无法校验，未清理本地笔记'],
      ['proof made with another key', { fields: { purgeProof: (await receipt({ key: OTHER_KEY })).purgeProof } }, 'invalid_purge_proof'],
      ['proof of another note', { fields: { purgeProof: (await receipt({ id: 'n2' })).purgeProof } }, 'invalid_purge_proof'],
    ];
    for (const [label, options, code, message] of cases) {
      const store = new MemoryStore({ notes: [note({ deletedAt: 4000 })], operations: [operation({ deletedAt: 4000 })] });
      const before = store.state();
      const remote = await receipt(options);
      await withLabel(label, async () => {
        await assert.rejects(applyPurgeReceipt(store, remote, KEY), (error) => {
          assert.ok(error instanceof SyncEncryptionError, label);
          assert.equal(error.code, code, label);
          if (message) assert.equal(error.message, message, label);
          return true;
        });
        assert.deepEqual(store.state(), before, label);
        assert.deepEqual(store.scrubbed, [], label);
      });
    }
  });

  test('a remote note without purgedAt is not a receipt', async () => {
    for (const purgedAt of [undefined, null]) {
      const store = new MemoryStore({ notes: [note()] });
      const before = store.state();
      const remote = await remoteNote({ purgedAt });
      await rejectsCode(checkPurgeReceipt(remote, KEY), 'invalid_purge_receipt', '彻底删除回执缺失，未清理本地笔记');
      await rejectsCode(applyPurgeReceipt(store, remote, KEY), 'invalid_purge_receipt', '彻底删除回执缺失，未清理本地笔记');
      assert.deepEqual(store.state(), before);
    }
  });
});

describe('purge commit check', () => {
  const tombstone = { id: 'n1', body: '', createdAt: 1, updatedAt: 2, deletedAt: 3, pinned: false, serverRevision: 8, syncedBody: '', purgedAt: 10 };
  const cases = [
    ['valid tombstone', { note: tombstone, expectedNote: note(), nextOperation: null }, true],
    ['tombstone with null merge base', { note: { ...tombstone, syncedBody: null }, expectedNote: null, nextOperation: null }, true],
    ['same tombstone again', { note: tombstone, expectedNote: tombstone, nextOperation: null }, true],
    ['live note', { note: note(), expectedNote: note(), nextOperation: operation() }, true],
    ['purgedAt 0', { note: { ...tombstone, purgedAt: 0 }, expectedNote: null, nextOperation: null }, false],
    ['purgedAt fractional', { note: { ...tombstone, purgedAt: 1.5 }, expectedNote: null, nextOperation: null }, false],
    ['body left', { note: { ...tombstone, body: 'x' }, expectedNote: null, nextOperation: null }, false],
    ['merge base left', { note: { ...tombstone, syncedBody: 'x' }, expectedNote: null, nextOperation: null }, false],
    ['not deleted', { note: { ...tombstone, deletedAt: null }, expectedNote: null, nextOperation: null }, false],
    ['deleted at 0', { note: { ...tombstone, deletedAt: 0 }, expectedNote: null, nextOperation: null }, false],
    ['pinned', { note: { ...tombstone, pinned: true }, expectedNote: null, nextOperation: null }, false],
    ['with a pending operation', { note: tombstone, expectedNote: null, nextOperation: operation() }, false],
    ['purge undone', { note: note(), expectedNote: tombstone, nextOperation: null }, false],
    ['purge given another time', { note: { ...tombstone, purgedAt: 11 }, expectedNote: tombstone, nextOperation: null }, false],
  ];
  test('a purged note is written only as the same empty, deleted, unpinned tombstone', () => {
    for (const [label, args, accepted] of cases) {
      if (accepted) {
        assert.doesNotThrow(() => checkPurgeCommit(args), label);
      } else {
        assert.throws(() => checkPurgeCommit(args), (error) => {
          assert.equal(error.code, 'invalid_local_note_operation', label);
          assert.equal(error.message, PURGE_STATE_TEXT, label);
          return true;
        }, label);
      }
    }
  });
});

describe('local state and commits', () => {
  test('reading gives copies of a note and the operation that belongs to it', async () => {
    const store = new MemoryStore({ notes: [note()], operations: [operation()] });
    const state = await readNoteState(store, 'n1');
    assert.deepEqual(state, { local: noteSnapshot(note()), pending: operation() });
    state.local.body = 'changed';
    assert.equal((await store.getNote('n1')).body, 'hello');
    assert.deepEqual(await readNoteState(store, 'missing'), { local: null, pending: null });
  });

  test('reading retries while a save replaces the operation between the two reads', async () => {
    const cases = [
      ['settles after one change', 1, true],
      ['settles after three changes', 3, true],
      ['never settles', Infinity, false],
    ];
    for (const [label, changes, settles] of cases) {
      const store = new MemoryStore({ notes: [note()], operations: [operation()] });
      let made = 0;
      store.onOperationRead = (s) => {
        // Each attempt reads the operation twice: change it before the second read.
        if (s.opReads % 2 === 0 && made < changes) {
          made += 1;
          s.save({ ...note(), body: `edit ${made}`, updatedAt: 2000 + made });
        }
      };
      if (settles) {
        const state = await readNoteState(store, 'n1');
        assert.equal(state.local.body, `edit ${changes}`, label);
        assert.equal(state.pending.body, `edit ${changes}`, label);
      } else {
        await assert.rejects(readNoteState(store, 'n1'), (error) => {
          assert.ok(error instanceof SyncLocalCommitError);
          assert.equal(error.code, 'sync_local_conflict');
          assert.equal(error.message, LOCAL_COMMIT_TEXT);
          return true;
        }, label);
        assert.equal(store.opReads, 2 * TRY_LIMIT, label);
      }
    }
  });

  test('a commit passes explicit nulls and answers only a true write as written', async () => {
    const calls = [];
    const answers = [true, false, 1, 'true'];
    for (const answer of answers) {
      const adapter = { commitNoteSync: async (args) => { calls.push(args); return answer; } };
      assert.equal(await commitNoteState(adapter, note()), answer === true);
    }
    assert.deepEqual(calls[0], { note: note(), expectedNote: null, expectedOperation: null, nextOperation: null });
    assert.deepEqual(Object.keys(calls[0]), ['note', 'expectedNote', 'expectedOperation', 'nextOperation']);
  });

  test('a store without an atomic commit cannot take sync results', async () => {
    const adapter = { getNote: async () => note(), getOutboxOperation: async () => operation() };
    for (const run of [
      () => commitNoteState(adapter, note(), null, null, null),
      () => acknowledgeOperation(adapter, operation({ body: 'older' })),
      () => applyRemotePurge(adapter, { id: 'n1', purgedAt: 5, deletedAt: 4, createdAt: 1, updatedAt: 5, serverRevision: 8 }),
    ]) {
      await assert.rejects(run(), (error) => {
        assert.ok(error instanceof SyncLocalCommitError);
        assert.equal(error.name, 'SyncLocalCommitError');
        assert.equal(error.code, 'sync_atomic_adapter_required');
        assert.equal(error.message, LOCAL_COMMIT_TEXT);
        return true;
      });
    }
  });

  test('the retry pattern ends after four lost commits', async () => {
    const cases = [
      ['first attempt wins', [], 1, 'done'],
      ['wins on the fourth attempt', [COMMIT_LOST, COMMIT_LOST, COMMIT_LOST], 4, 'done'],
      ['an early answer without a commit', [null], 1, null],
      ['four losses', [COMMIT_LOST, COMMIT_LOST, COMMIT_LOST, COMMIT_LOST], 4, SyncLocalCommitError],
    ];
    for (const [label, answers, attempts, outcome] of cases) {
      const seen = [];
      const run = retryLocalCommit(async (index) => {
        seen.push(index);
        return index < answers.length ? answers[index] : 'done';
      });
      if (outcome === SyncLocalCommitError) {
        await assert.rejects(run, (error) => error instanceof SyncLocalCommitError && error.code === 'sync_local_conflict', label);
      } else {
        assert.equal(await run, outcome, label);
      }
      assert.deepEqual(seen, [...Array(attempts).keys()], label);
    }
  });
});

describe('remote purge', () => {
  const purge = { id: 'n1', body: '', createdAt: 1000, updatedAt: 6000, deletedAt: 4000, pinned: false, serverRevision: 8, syncedBody: '', sourceDeviceId: 'd', sourceOpId: 'o', purgedAt: 6000 };
  const tombstone = { id: 'n1', body: '', createdAt: 1000, updatedAt: 6000, deletedAt: 4000, pinned: false, serverRevision: 8, syncedBody: '', purgedAt: 6000 };

  test('the note becomes a tombstone and its pending operation is dropped', async () => {
    const cases = [
      ['note with a pending edit', [note({ pinned: true })], [operation({ pinned: true })]],
      ['note without a pending operation', [note({ deletedAt: 3000 })], []],
      ['only a pending operation', [], [operation()]],
      ['nothing local', [], []],
      ['purged earlier with a merge base left', [{ ...tombstone, syncedBody: 'x', purgedAt: 6000 }], []],
    ];
    for (const [label, notes, operations] of cases) {
      const store = new MemoryStore({ notes, operations });
      assert.equal(await applyRemotePurge(store, purge), 'purged', label);
      assert.equal(store.notes.get('n1'), JSON.stringify(tombstone), label);
      assert.equal(store.outbox.has('n1'), false, label);
      assert.deepEqual(store.scrubbed, ['n1'], label);
    }
  });

  test('an existing tombstone at least as recent is left alone and scrubbed again', async () => {
    for (const purgedAt of [6000, 7000]) {
      const store = new MemoryStore({ notes: [{ ...tombstone, purgedAt }] });
      assert.equal(await applyRemotePurge(store, purge), null);
      assert.equal(await applyRemotePurge(store, purge), null);
      assert.equal(store.writes, 0);
      assert.equal(store.commitCalls, 0);
      assert.deepEqual(store.scrubbed, ['n1', 'n1']);
    }
    const store = new MemoryStore({ notes: [{ ...tombstone, syncedBody: null }] });
    assert.equal(await applyRemotePurge(store, purge), null);
  });

  test('a local purge older than the receipt is never given another time', async () => {
    const store = new MemoryStore({ notes: [{ ...tombstone, purgedAt: 5000 }] });
    const before = store.state();
    await rejectsCode(applyRemotePurge(store, purge), 'invalid_local_note_operation', PURGE_STATE_TEXT);
    assert.deepEqual(store.state(), before);
    assert.deepEqual(store.scrubbed, []);
  });

  test('the same receipt applied twice writes once', async () => {
    const store = new MemoryStore({ notes: [note({ deletedAt: 4000 })], operations: [operation({ deletedAt: 4000 })] });
    const remote = await receipt({ revision: 8, deletedAt: 4000, purgedAt: 6000 });
    assert.equal(await applyPurgeReceipt(store, remote, KEY), 'purged');
    assert.equal(await applyPurgeReceipt(store, remote, KEY), null);
    assert.equal(store.writes, 1);
    assert.deepEqual(store.scrubbed, ['n1', 'n1']);
    assert.equal(store.notes.get('n1'), JSON.stringify(tombstone));
  });

  test('saves racing the purge make it retry; four lost races leave the note', async () => {
    for (const [races, outcome] of [[1, 'purged'], [3, 'purged'], [4, 'error']]) {
      const store = new MemoryStore({ notes: [note({ deletedAt: 4000 })], operations: [operation({ deletedAt: 4000 })] });
      let raced = 0;
      store.onCommit = (s) => {
        if (raced < races) {
          raced += 1;
          s.save(note({ deletedAt: 4000, body: `race ${raced}` }));
        }
      };
      if (outcome === 'purged') {
        assert.equal(await applyRemotePurge(store, purge), 'purged');
        assert.equal(store.notes.get('n1'), JSON.stringify(tombstone));
        assert.equal(store.outbox.has('n1'), false);
      } else {
        store.onCommit = (s) => { raced += 1; s.save(note({ deletedAt: 4000, body: `race ${raced}` })); };
        await rejectsCode(applyRemotePurge(store, purge), 'sync_local_conflict', LOCAL_COMMIT_TEXT);
        assert.equal(store.commitCalls, TRY_LIMIT);
        assert.equal(JSON.parse(store.notes.get('n1')).purgedAt, undefined);
        assert.equal(store.writes, 0);
        assert.deepEqual(store.scrubbed, []);
      }
    }
  });
});

describe('acknowledgement', () => {
  test('an accepted operation leaves the outbox only while it is still the pending one', async () => {
    const sent = operation();
    const edited = note({ body: 'edited later', updatedAt: 3000 });
    const cases = [
      ['unchanged since sending', [note()], [sent], 'removed'],
      ['note missing, operation pending', [], [sent], 'removed'],
      ['newer save pending', [edited], [operation({ opId: '22222222-2222-4222-8222-222222222222', body: 'edited later', updatedAt: 3000 })], 'untouched'],
      ['nothing pending', [note()], [], 'untouched'],
      ['note purged', [{ id: 'n1', body: '', createdAt: 1, updatedAt: 2, deletedAt: 3, pinned: false, serverRevision: 8, syncedBody: '', purgedAt: 9 }], [], 'untouched'],
      ['same opId but the note changed', [edited], [sent], 'requeued'],
      ['same opId, other operation text', [note()], [operation({ baseBody: 'other base' })], 'requeued'],
    ];
    for (const [label, notes, operations, outcome] of cases) {
      const store = new MemoryStore({ notes, operations });
      const before = store.state();
      const storedNoteBefore = store.notes.get('n1');
      await acknowledgeOperation(store, sent);
      if (outcome === 'untouched') {
        assert.deepEqual(store.state(), before, label);
        assert.equal(store.commitCalls, 0, label);
      } else if (outcome === 'removed') {
        assert.equal(store.outbox.has('n1'), false, label);
        assert.equal(store.notes.get('n1'), JSON.stringify(noteSnapshot(notes[0] ?? noteFromOperation(sent))), label);
      } else {
        const next = JSON.parse(store.outbox.get('n1'));
        const pending = operations[0];
        assert.notEqual(next.opId, sent.opId, label);
        assert.match(next.opId, UUID_V4, label);
        assert.equal(next.baseRevision, pending.baseRevision, label);
        assert.equal(next.baseBody, pending.baseBody, label);
        assert.equal(next.body, JSON.parse(storedNoteBefore).body, label);
        assert.equal(store.notes.get('n1'), storedNoteBefore, label);
      }
    }
  });

  test('revision and merge base are not advanced by an acknowledgement', async () => {
    const store = new MemoryStore({ notes: [note({ serverRevision: 3, syncedBody: 'hell' })], operations: [operation()] });
    await acknowledgeOperation(store, operation());
    const stored = JSON.parse(store.notes.get('n1'));
    assert.equal(stored.serverRevision, 3);
    assert.equal(stored.syncedBody, 'hell');
  });

  test('a save between reading and committing is kept', async () => {
    const store = new MemoryStore({ notes: [note()], operations: [operation()] });
    store.onCommit = (s) => {
      s.onCommit = null;
      s.save(note({ body: 'typing', updatedAt: 2500 }));
    };
    await acknowledgeOperation(store, operation());
    // The save replaced the sent operation: the retry finds nothing left to acknowledge.
    const pending = JSON.parse(store.outbox.get('n1'));
    assert.equal(pending.body, 'typing');
    assert.notEqual(pending.opId, operation().opId);
    assert.equal(JSON.parse(store.notes.get('n1')).body, 'typing');
    assert.equal(store.commitCalls, 1);
    assert.equal(store.writes, 0);
  });

  test('four lost commits end with SyncLocalCommitError and nothing written', async () => {
    const store = new MemoryStore({ notes: [note()], operations: [operation()] });
    let round = 0;
    // Each race rewrites the pending operation under the same opId, so every
    // attempt still has something to acknowledge and loses again.
    store.onCommit = (s) => {
      round += 1;
      s.outbox.set('n1', JSON.stringify(operation({ baseBody: `base ${round}` })));
    };
    const before = JSON.stringify([...store.notes]);
    await rejectsCode(acknowledgeOperation(store, operation()), 'sync_local_conflict', LOCAL_COMMIT_TEXT);
    assert.equal(store.commitCalls, TRY_LIMIT);
    assert.equal(store.writes, 0);
    assert.equal(JSON.stringify([...store.notes]), before);
    assert.equal(JSON.parse(store.outbox.get('n1')).baseBody, `base ${TRY_LIMIT}`);
  });
});
