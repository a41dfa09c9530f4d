// The native core's include check (scripts/check-native-includes.mjs) on a
// small tree laid out like src/: each case plants one include in one file
// and expects it refused or let through; the command line fails on a tree
// with a backward include and passes on one without.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { checkIncludes } from '../../scripts/check-native-includes.mjs';

const SCRIPT = fileURLToPath(new URL('../../scripts/check-native-includes.mjs', import.meta.url));

// Files of the tree; media/native_media.h names what media offers at its head.
const TREE = {
  'main.cpp': '#include "configure.h"\n#include "media/media_store.h"\n',
  'configure.h': '#pragma once\n',
  'common/file_io.h': '#pragma once\n#include <string>\n',
  'common/uuid.h': '#pragma once\n#include "file_io.h"\n',
  'platform/dialogs.h': '#pragma once\n#include "common/file_io.h"\n',
  'shell/api.h': '#pragma once\n#include "common/uuid.h"\n#include "platform/dialogs.h"\n#include <nlohmann/json.hpp>\n',
  'shell/gtk/host.cpp': '#include "shell/api.h"\n#include "../api.h"\n',
  'media/native_media.h': [
    '// What media/ offers the recorder and the transfer queues: the media store',
    '// (media_store.h) and the request readers (native_media_requests.h).',
    '#pragma once',
    '#include "media/media_store.h"',
    '// drop_ingest.h is not named in the opening comment.',
    '',
  ].join('\n'),
  'media/media_store.h': '#pragma once\n#include "common/file_io.h"\n',
  'media/native_media_requests.h': '#pragma once\n',
  'media/drop_ingest.h': '#pragma once\n',
  'notes/note_store.cpp': '#include "notes/note_store.h"\n#include "shell/api.h"\n',
  'notes/note_store.h': '#pragma once\n',
  'pairing/pairing_store.cpp': '#include "common/uuid.h"\n',
  'recording/recorder.h': '#pragma once\n#include "media/native_media.h"\n#include "media/media_store.h"\n',
  'transfers/queue.cpp': '#include "media/native_media_requests.h"\n',
  'update/store.cpp': '#include "update/store.h"\n',
  'update/store.h': '#pragma once\n',
};

function tree(t, extra = {}) {
  const root = mkdtempSync(join(tmpdir(), 'orvane-includes-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  for (const [path, text] of Object.entries({ ...TREE, ...extra })) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

test('the tree as laid out passes: floors, own files, media\'s declared interface, the top, outside headers', (t) => {
  assert.deepEqual(checkIncludes(tree(t)), []);
});

test('an include against the layout is reported with its file, line and why', (t) => {
  const cases = [
    ['common/file_io.h', '#include "platform/dialogs.h"', 'src/common/ includes only its own files'],
    ['common/uuid.h', '#include "shell/api.h"', 'src/common/ includes only its own files'],
    ['platform/dialogs.h', '#include "shell/api.h"', 'src/platform/ includes only src/common/ and its own files'],
    ['shell/api.h', '#include "notes/note_store.h"', 'src/shell/ includes only src/common/, src/platform/ and its own files'],
    ['shell/gtk/host.cpp', '#include "../../media/media_store.h"', 'src/shell/ includes only src/common/, src/platform/ and its own files'],
    ['media/media_store.h', '#include "recording/recorder.h"', 'src/media/ does not include another subsystem (src/recording/)'],
    ['pairing/pairing_store.cpp', '#include <notes/note_store.h>', 'src/pairing/ does not include another subsystem (src/notes/)'],
    ['notes/note_store.cpp', '#include "media/native_media.h"', 'src/notes/ does not include another subsystem (src/media/)'],
    ['transfers/queue.cpp', '#include "media/drop_ingest.h"', 'media/drop_ingest.h is not part of what media/native_media.h offers'],
    ['update/store.cpp', '#include "../configure.h"', 'src/update/ does not include the top of src/ (configure.h)'],
  ];
  for (const [file, include, reason] of cases) {
    const root = tree(t, { [file]: `${TREE[file]}\n  #  ${include.slice(1)}\n` });
    const found = checkIncludes(root);
    assert.equal(found.length, 1, `${file}: ${include}: ${JSON.stringify(found)}`);
    assert.equal(found[0].file, file);
    assert.equal(found[0].line, TREE[file].split('\n').length + 1);
    assert.equal(found[0].reason, reason, `${file}: ${include}`);
  }
});

test('the command fails on a backward include and passes without one', (t) => {
  const planted = tree(t, { 'common/file_io.h': '#pragma once\n#include "update/store.h"\n' });
  const refused = spawnSync(process.execPath, [SCRIPT, planted], { encoding: 'utf8' });
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /^src\/common\/file_io\.h:2: #include "update\/store\.h": src\/common\/ includes only its own files$/m);
  const passed = spawnSync(process.execPath, [SCRIPT, tree(t)], { encoding: 'utf8' });
  assert.equal(passed.status, 0, passed.stderr);
});
