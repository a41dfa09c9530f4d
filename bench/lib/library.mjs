// A library of generated notes in a client database, as a finished first
// sync leaves it: each note with its server revision and its merge base,
// nothing pending; note `index` was changed `index` minutes ago, so the list
// shows them in index order.
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';

import { noteBody } from './note-body.mjs';

export const NOTE_BYTES = 2048;

const quote = (text) => `'${text.replaceAll("'", "''")}'`;

export function syncedNotesSql(count, bytes = NOTE_BYTES, now = Date.now()) {
  const rows = Array.from({ length: count }, (_, index) => {
    const body = quote(noteBody(index, bytes));
    const at = now - index * 60000;
    return `INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at)
      VALUES ('${randomUUID()}', ${body}, ${at}, ${at}, NULL, 0, 1, ${body}, NULL);`;
  });
  return `BEGIN;\n${rows.join('\n')}\nCOMMIT;\n`;
}

// Adds the notes to a client database that its migrations made already.
export function seedSyncedNotes(database, count, bytes = NOTE_BYTES) {
  const result = spawnSync('sqlite3', ['-bail', database], {
    input: syncedNotesSql(count, bytes), encoding: 'utf8', maxBuffer: 1 << 26,
  });
  if (result.status !== 0) throw new Error(`seeding failed: ${result.stderr}`);
}

export const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Adds `count` notes as the save path leaves new notes that were never
// synced: each row with its pending operation (base revision 0), made newest
// last as the page makes them.
export function seedPendingNotes(database, count, bytes = NOTE_BYTES) {
  const start = Date.now() - count;
  const rows = Array.from({ length: count }, (_, index) => {
    const id = randomUUID();
    const body = noteBody(index, bytes);
    const at = start + index;
    const operation = {
      opId: randomUUID(), noteId: id, baseRevision: 0, baseBody: null, body, createdAt: at, updatedAt: at, deletedAt: null, pinned: false,
    };
    return `INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at)
      VALUES ('${id}', ${quote(body)}, ${at}, ${at}, NULL, 0, 0, NULL, NULL);
      INSERT INTO outbox (note_id, operation_json) VALUES ('${id}', ${quote(JSON.stringify(operation))});`;
  });
  const result = spawnSync('sqlite3', ['-bail', database], {
    input: `BEGIN;\n${rows.join('\n')}\nCOMMIT;\n`, encoding: 'utf8', maxBuffer: 1 << 26,
  });
  if (result.status !== 0) throw new Error(`seeding failed: ${result.stderr}`);
}
