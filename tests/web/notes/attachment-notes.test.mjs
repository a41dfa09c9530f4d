// The notes that the image download reads: on the desktop path only those
// whose text may hold an image reference, and never fewer than every note
// that holds one; the download then finds the same images as from every note.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { cmdShellAvailable, installCmdShell } from '../lib/cmd-shell.mjs';
import { findAttachmentReferences } from '../../../web/notes/images/attachment-refs.js';
import { openFreshStore } from '../lib/fresh-store.mjs';

const ID = '0f8fad5b-d9cb-4fa1-a6f8-c1a5b1d0e8a1';

test('desktop path: every note with a reference, in the order of all notes, and the notes without none', {
  skip: cmdShellAvailable() ? false : 'build/orvane-cmd is not built',
}, async () => {
  const host = await installCmdShell();
  try {
    const store = await openFreshStore();
    const texts = [
      ['plain', 'no image here'],
      ['one', `before ![photo](attachment:${ID}) after`],
      ['upper', `![](ATTACHMENT:${ID.toUpperCase()})`],
      ['mixed', `![x](Attachment:${ID})\n中文`],
      ['near-miss', `![photo] (attachment:${ID}) and (attachment:${ID})`],
      ['broken', `![photo](attachment:not-an-id)`],
      ['empty', ''],
      ['percent', '100%](attachment_x'],
    ];
    let time = 1_700_000_000_000;
    for (const [id, body] of texts) {
      time += 1;
      await store.saveQueuedNote({ id, body, createdAt: time, updatedAt: time, deletedAt: null, pinned: false, serverRevision: 0, syncedBody: null });
    }
    const all = await store.getAllNotes();
    const narrowed = await store.getNotesMentioningAttachments();
    const withReference = all.filter((note) => findAttachmentReferences(note.body).length > 0).map((note) => note.id);
    assert.deepEqual(withReference, ['one', 'upper', 'mixed']);
    const narrowedIds = narrowed.map((note) => note.id);
    for (const id of withReference) assert.ok(narrowedIds.includes(id), id);
    assert.deepEqual(narrowedIds, all.map((note) => note.id).filter((id) => narrowedIds.includes(id)), 'in the order of all notes');
    for (const id of ['plain', 'near-miss', 'empty', 'percent']) assert.ok(!narrowedIds.includes(id), id);
    assert.deepEqual(narrowed, all.filter((note) => narrowedIds.includes(note.id)), 'the same note records');
  } finally {
    await host.stop();
  }
});
