// The note list's order and the memory sharing of a synced note's texts,
// used by the client store's back ends.

// Pinned notes first, then the latest change first.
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
