// Image envelopes of the fake sync server, kept per vault and attachment id.
import { HttpError } from './http-util.mjs';
import { checkVaultId } from './notes.mjs';

export const ATTACHMENT_ID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const MIN_ENVELOPE_BYTES = 37;
export const MAX_ENVELOPE_BYTES = 8_396_800;
const MAGIC = Buffer.from('OVA1', 'ascii');

function target(state, rawId, vaultHeader) {
  let id;
  try {
    id = decodeURIComponent(rawId);
  } catch {
    id = '';
  }
  if (!ATTACHMENT_ID_PATTERN.test(id)) throw new HttpError(400, 'invalid_attachment_id', 'Invalid attachment id');
  checkVaultId(vaultHeader);
  return { vault: state.vault(vaultHeader), id: id.toLowerCase() };
}

// GET /api/attachments/<id>: the bytes last stored, or 404 with an empty body.
export function handleGetAttachment(state, rawId, vaultHeader) {
  const { vault, id } = target(state, rawId, vaultHeader);
  const bytes = vault.attachments.get(id);
  if (!bytes) return { status: 404 };
  return { status: 200, bytes };
}

// PUT /api/attachments/<id>: stores (or replaces) an envelope.
export function handlePutAttachment(state, rawId, vaultHeader, bytes) {
  const { vault, id } = target(state, rawId, vaultHeader);
  if (bytes.length > MAX_ENVELOPE_BYTES) throw new HttpError(413, 'attachment_too_large', 'Envelope too large');
  if (bytes.length < MIN_ENVELOPE_BYTES || !bytes.subarray(0, 4).equals(MAGIC)) {
    throw new HttpError(400, 'invalid_attachment_envelope', 'Not an attachment envelope');
  }
  vault.attachments.set(id, Buffer.from(bytes));
  return { status: 204 };
}
