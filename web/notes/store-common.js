// Small pieces shared by the client store's back ends and the sync records
// they keep.

// A plain Error carrying a `code` the page maps to its own text.
export function codedError(message, code) {
  const error = new Error(message);
  error.code = code;
  return error;
}

// Stored records use null and undefined alike for "absent".
export function isSet(value) {
  return value !== null && value !== undefined;
}

// The note list's order: pinned notes first, then the latest change first.
export function listOrder(a, b) {
  if (Boolean(a.pinned) !== Boolean(b.pinned)) return a.pinned ? -1 : 1;
  return (Number(b.updatedAt) || 0) - (Number(a.updatedAt) || 0);
}

// A synced note's merge base is usually its body: one string then serves
// both, so memory holds the text once.
export function shareSyncedBody(note) {
  if (note.syncedBody !== null && note.syncedBody === note.body) note.syncedBody = note.body;
  return note;
}
