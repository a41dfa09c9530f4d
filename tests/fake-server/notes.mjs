// Note state of the fake sync server: vaults, notes with per-note revisions,
// a per-vault change sequence (the cursor), accepted operation ids, and the
// sync and purge handlers.
import { HttpError, isPlainObject, isNonEmptyString, isSafeInt } from './http-util.mjs';

export const VAULT_ID_PATTERN = /^ovv1\.[A-Za-z0-9_-]{24}$/;
export const MAX_OPERATIONS = 500;
export const MAX_WIRE_BODY = 1_500_000;

export const DEFAULT_CAPABILITIES = Object.freeze({ protocolVersion: 1, permanentDelete: true, maxNotes: 8 });

export function createVault() {
  return {
    seq: 0, // change sequence of the vault; the sync cursor is a value of it
    notes: new Map(), // note id -> stored note (remote-note members plus seq)
    acceptedOps: new Map(), // opId -> { noteId, revision }
    attachments: new Map(), // attachment id -> Buffer (envelope bytes)
  };
}

// The remote-note form the protocol sends, members in protocol order.
export function remoteNote(stored) {
  const note = {
    id: stored.id,
    body: stored.body,
    createdAt: stored.createdAt,
    updatedAt: stored.updatedAt,
    deletedAt: stored.deletedAt,
    pinned: stored.pinned,
    revision: stored.revision,
    deviceId: stored.deviceId,
    opId: stored.opId,
  };
  if (stored.purgedAt != null) {
    note.purgedAt = stored.purgedAt;
    note.purgeProof = stored.purgeProof;
  }
  return note;
}

export function createState() {
  const vaults = new Map();
  const state = {
    vaults,
    vault(vaultId) {
      let vault = vaults.get(vaultId);
      if (!vault) {
        vault = createVault();
        vaults.set(vaultId, vault);
      }
      return vault;
    },
    // Writes a note as another device would (next revision, next sequence),
    // without any protocol checks, so tests can seed any server content.
    putNote(vaultId, note) {
      const vault = state.vault(vaultId);
      const previous = vault.notes.get(note.id);
      return remoteNote(writeNote(vault, {
        id: note.id,
        body: note.body,
        createdAt: note.createdAt ?? 0,
        updatedAt: note.updatedAt ?? 0,
        deletedAt: note.deletedAt ?? null,
        pinned: note.pinned ?? false,
        revision: note.revision ?? (previous ? previous.revision + 1 : 1),
        deviceId: note.deviceId ?? 'seeded-device',
        opId: note.opId ?? `seeded-${vault.seq + 1}`,
        purgedAt: note.purgedAt ?? null,
        purgeProof: note.purgeProof ?? null,
      }));
    },
    getNote(vaultId, noteId) {
      const stored = vaults.get(vaultId)?.notes.get(noteId);
      return stored ? remoteNote(stored) : null;
    },
    // The vault's notes in change order.
    notes(vaultId) {
      const vault = vaults.get(vaultId);
      if (!vault) return [];
      return [...vault.notes.values()].sort((a, b) => a.seq - b.seq).map(remoteNote);
    },
    reset() {
      vaults.clear();
    },
    // A copy of every vault (change sequence, notes, accepted operation ids,
    // attachments) as a backup would hold it; `restore` puts such a copy back
    // in place of the current state, as a server restored from a backup.
    backup() {
      return new Map([...vaults].map(([id, vault]) => [id, copyVault(vault)]));
    },
    restore(backup) {
      vaults.clear();
      for (const [id, vault] of backup) vaults.set(id, copyVault(vault));
    },
  };
  return state;
}

function copyVault(vault) {
  return {
    seq: vault.seq,
    notes: new Map([...vault.notes].map(([id, note]) => [id, { ...note }])),
    acceptedOps: new Map([...vault.acceptedOps].map(([id, entry]) => [id, { ...entry }])),
    attachments: new Map([...vault.attachments].map(([id, bytes]) => [id, Buffer.from(bytes)])),
  };
}

function writeNote(vault, note) {
  vault.seq += 1;
  const stored = { ...note, seq: vault.seq };
  vault.notes.set(note.id, stored);
  return stored;
}

function isWireOperation(op) {
  return isPlainObject(op)
    && isNonEmptyString(op.opId)
    && isNonEmptyString(op.noteId)
    && isSafeInt(op.baseRevision) && op.baseRevision >= 0
    && typeof op.body === 'string' && op.body.startsWith('ov1.')
    && isSafeInt(op.createdAt) && op.createdAt >= 0
    && isSafeInt(op.updatedAt) && op.updatedAt >= 0
    && (op.deletedAt === null || (isSafeInt(op.deletedAt) && op.deletedAt >= 0))
    && typeof op.pinned === 'boolean';
}

export function checkVaultId(vaultId) {
  if (typeof vaultId !== 'string' || !VAULT_ID_PATTERN.test(vaultId)) {
    throw new HttpError(400, 'invalid_vault_id', 'Invalid vault id');
  }
}

function checkProtocolHead(body) {
  if (!isPlainObject(body)) throw new HttpError(400, 'invalid_request', 'Request body must be a JSON object');
  if (body.protocolVersion !== 1) throw new HttpError(400, 'unsupported_protocol', 'Unsupported protocol version');
  checkVaultId(body.vaultId);
  if (!isNonEmptyString(body.deviceId)) throw new HttpError(400, 'invalid_request', 'Missing device id');
}

// POST /api/sync
export function handleSync(state, body, { pageSize }) {
  checkProtocolHead(body);
  const cursor = body.cursor;
  if (!isSafeInt(cursor) || cursor < 0) throw new HttpError(400, 'invalid_cursor', 'Invalid cursor');
  const operations = body.operations ?? [];
  if (!Array.isArray(operations)) throw new HttpError(400, 'invalid_request', 'Operations must be a list');
  if (operations.length > MAX_OPERATIONS) throw new HttpError(400, 'too_many_operations', 'Too many operations');
  for (const op of operations) {
    if (!isWireOperation(op)) throw new HttpError(400, 'invalid_operation', 'Invalid operation');
    if (op.body.length > MAX_WIRE_BODY) throw new HttpError(413, 'payload_too_large', 'Note body too large');
  }

  const vault = state.vault(body.vaultId);
  const accepted = new Set();
  const conflicts = [];
  for (const op of operations) {
    if (vault.acceptedOps.has(op.opId)) {
      // A re-sent operation that was applied before: accept it again, no new revision.
      accepted.add(op.opId);
      continue;
    }
    const current = vault.notes.get(op.noteId);
    const currentRevision = current ? current.revision : 0;
    if ((current && current.purgedAt != null) || op.baseRevision !== currentRevision) {
      const entry = { clientOperation: op };
      if (current) entry.serverNote = remoteNote(current);
      conflicts.push(entry);
      continue;
    }
    const stored = writeNote(vault, {
      id: op.noteId,
      body: op.body,
      createdAt: op.createdAt,
      updatedAt: op.updatedAt,
      deletedAt: op.deletedAt,
      pinned: op.pinned,
      revision: currentRevision + 1,
      deviceId: body.deviceId,
      opId: op.opId,
      purgedAt: null,
      purgeProof: null,
    });
    vault.acceptedOps.set(op.opId, { noteId: op.noteId, revision: stored.revision });
    accepted.add(op.opId);
  }

  // Every note changed after the cursor, this device's own writes included.
  const pending = [...vault.notes.values()].filter((n) => n.seq > cursor).sort((a, b) => a.seq - b.seq);
  const limit = Math.max(1, Math.floor(pageSize) || 1);
  const page = pending.slice(0, limit);
  return {
    acceptedOpIds: [...accepted],
    changes: page.map(remoteNote),
    conflicts,
    cursor: page.length ? page[page.length - 1].seq : cursor,
    hasMore: pending.length > page.length,
  };
}

// GET /api/notes/capabilities
export function handleCapabilities(capabilities) {
  if (!capabilities) throw new HttpError(404, 'not_found', 'Not found');
  return capabilities;
}

function isPurgeItem(item) {
  return isPlainObject(item)
    && isNonEmptyString(item.id)
    && isNonEmptyString(item.opId)
    && isSafeInt(item.expectedRevision) && item.expectedRevision >= 1
    && isSafeInt(item.expectedDeletedAt) && item.expectedDeletedAt >= 1
    && typeof item.emptyBody === 'string' && item.emptyBody.startsWith('ov1.') && item.emptyBody.length <= 256
    && typeof item.purgeProof === 'string' && item.purgeProof.startsWith('ovp1.') && item.purgeProof.length <= 4096;
}

// A receipt as a faulty or hostile server might send it: the stored note is
// right, the answer is not. `revisionOffset` is added to the revision,
// `body` replaces the body.
export function forgeReceipt(receipt, forge) {
  const forged = { ...receipt };
  if (isSafeInt(forge.revisionOffset)) forged.revision += forge.revisionOffset;
  if (typeof forge.body === 'string') forged.body = forge.body;
  return forged;
}

// POST /api/notes/purge. All items are checked before any is applied. The
// proof cannot be opened here (no key); it is stored and handed back.
export function handlePurge(state, body, { capabilities, now, knobs = {} }) {
  if (!capabilities) throw new HttpError(404, 'not_found', 'Not found');
  checkProtocolHead(body);
  if (!isNonEmptyString(body.requestId)) throw new HttpError(400, 'invalid_request', 'Missing request id');
  if (body.confirmDelete !== true) throw new HttpError(400, 'invalid_request', 'Deletion not confirmed');
  const maxNotes = capabilities.maxNotes ?? 8;
  const items = body.notes;
  if (!Array.isArray(items) || items.length < 1 || items.length > maxNotes) {
    throw new HttpError(400, 'invalid_request', 'Wrong number of notes');
  }
  const ids = new Set();
  for (const item of items) {
    if (!isPurgeItem(item) || ids.has(item.id)) throw new HttpError(400, 'invalid_request', 'Invalid purge item');
    ids.add(item.id);
  }

  const vault = state.vault(body.vaultId);
  for (const item of items) {
    const stored = vault.notes.get(item.id);
    const repeat = stored && stored.purgedAt != null && stored.opId === item.opId;
    if (repeat) continue;
    if (!stored || stored.purgedAt != null
        || stored.revision !== item.expectedRevision
        || stored.deletedAt !== item.expectedDeletedAt) {
      throw new HttpError(409, 'purge_changed', 'Note changed on the server');
    }
  }

  const purgedAt = Math.max(1, now());
  const receipts = items.map((item) => {
    const stored = vault.notes.get(item.id);
    if (stored.purgedAt != null) return remoteNote(stored); // same opId again: same receipt
    const written = writeNote(vault, {
      id: item.id,
      body: item.emptyBody,
      createdAt: stored.createdAt,
      updatedAt: purgedAt,
      deletedAt: item.expectedDeletedAt,
      pinned: false,
      revision: item.expectedRevision + 1,
      deviceId: body.deviceId,
      opId: item.opId,
      purgedAt,
      purgeProof: item.purgeProof,
    });
    vault.acceptedOps.set(item.opId, { noteId: item.id, revision: written.revision });
    return remoteNote(written);
  });
  const forge = knobs.forgePurgeReceipt;
  if (isPlainObject(forge)) {
    knobs.forgePurgeReceipt = null;
    return { protocolVersion: 1, notes: receipts.map((receipt) => forgeReceipt(receipt, forge)) };
  }
  return { protocolVersion: 1, notes: receipts };
}
