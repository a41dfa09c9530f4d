// The web client's layout rules as the lint holds them: imports run one way,
// page state is changed by its owners only, native commands go through the
// bridge. Each case lints a line as if it stood in the named file.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';

const root = fileURLToPath(new URL('../../', import.meta.url));
const eslint = new ESLint({ cwd: root });

async function ruleIds(file, code) {
  const [result] = await eslint.lintText(code, { filePath: `${root}${file}` });
  return result.messages.map((message) => message.ruleId);
}

describe('layout rules', () => {
  const cases = [
    ['web/lib/values.js', "import '../shell/platform.js';\n", 'import-x/no-restricted-paths'],
    ['web/shell/feedback.js', "import '../notes/texts.js';\n", 'import-x/no-restricted-paths'],
    ['web/shell/feedback.js', "import '../recording/sources-panel.js';\n", 'import-x/no-restricted-paths'],
    ['web/notes/views/note-icons.js', "import '../../pairing/texts.js';\n", 'import-x/no-restricted-paths'],
    ['web/pairing/qr.js', "import '../app.js';\n", 'import-x/no-restricted-paths'],
    ['web/notes/views/note-menu.js', 'export function f(state) { state.activeId = null; }\n', 'orvane/state-owners'],
    ['web/shell/navigation.js', 'export function f(state) { state.view = "trash"; }\n', 'orvane/state-owners'],
    ['web/notes/sync/sync-driver.js', 'export function f(state) { state.trashSelected.clear(); }\n', 'orvane/state-owners'],
    ['web/notes/sync/merge.js', 'export function f(state) { state.configurationSaves += 1; }\n', 'orvane/state-owners'],
    [
      'web/notes/views/note-export.js',
      "import { invoke } from '../../shell/native/core.js';\nexport const call = invoke;\n",
      'no-restricted-imports',
    ],
  ];
  for (const [file, code, rule] of cases) {
    test(`${rule} in ${file}: ${code.trim().split('\n')[0]}`, async () => {
      assert.ok((await ruleIds(file, code)).includes(rule));
    });
  }

  const allowed = [
    ['web/pairing/qr.js', "import '../notes/texts.js';\n"],
    ['web/notes/views/note-icons.js', "import '../../shell/ui-state.js';\n"],
    ['web/notes/views/note-list.js', 'export function f(state) { state.view = "trash"; }\n'],
    ['web/shell/ui-state.js', 'export function f(state) { state.activeId = null; }\n'],
    ['web/notes/store/client-store.js', "import { isDesktopShell } from '../../shell/native/core.js';\nexport const d = isDesktopShell;\n"],
  ];
  for (const [file, code] of allowed) {
    test(`allowed in ${file}: ${code.trim().split('\n')[0]}`, async () => {
      assert.deepEqual(await ruleIds(file, code), []);
    });
  }
});
