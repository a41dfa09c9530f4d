// Files opened from the desktop and the default-app panel in the whole page
// (jsdom, the entry module's wiring, the real client store): the Markdown
// commands are the real ones of the command host (orvane-cmd,
// tests/web/lib/cmd-shell.mjs), the default application is looked up and
// set by GIO on the host's own temporary XDG folders.

import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import {
  buildShell, createComponents, loadPage, openStore, settle,
} from '../shell/shell-page.mjs';
import { CMD_BINARY, cmdShellAvailable, startCmdShell } from '../lib/cmd-shell.mjs';
import { DEFAULT_APP_TEXTS, OPEN_TEXTS } from '../../../web/markdown/texts.js';
import { OPEN_POLL_MS } from '../../../web/markdown/open-handler.js';

const SKIP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';
const IDENTIFIER = process.env.ORVANE_IDENTIFIER ?? 'app.orvane.desktop';

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

// A host whose GIO sees only its own XDG folders.
async function startHost({ window: label } = {}) {
  const xdg = mkdtempSync(join(tmpdir(), 'orvane-open-xdg-'));
  cleanups.push(() => rmSync(xdg, { recursive: true, force: true }));
  const env = {
    XDG_DATA_HOME: join(xdg, 'data'),
    XDG_CONFIG_HOME: join(xdg, 'config'),
    XDG_DATA_DIRS: join(xdg, 'sys-data'),
    XDG_CONFIG_DIRS: join(xdg, 'sys-config'),
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true });
  const host = await startCmdShell({ window: label, env });
  cleanups.push(() => host.stop());
  return { host, env };
}

async function startPage({ host, components = {} }) {
  const { store } = await openStore();
  const stand = createComponents();
  delete stand.markdownOpenHandler;
  delete stand.refreshDefaultAppStatus;
  const shell = buildShell(loadPage(), {
    store,
    components: { ...stand, ...components },
    invoke: (command, args) => (command.startsWith('native_markdown_')
      ? host.shell.invoke(command, args)
      : Promise.reject(`Command ${command} not found`)),
  });
  shell.clock.set(Date.now());
  await shell.start();
  return { shell, store, byId: (id) => shell.document.getElementById(id) };
}

// Moves the page's clock a poll at a time (a sync or a save the clock
// starts holds the handler back meanwhile) until `shown` holds; each poll's
// calls to the host get real time to come back.
async function pollUntil(shell, shown) {
  for (let polls = 0; polls < 200 && !shown(); polls += 1) {
    shell.clock.advance(OPEN_POLL_MS);
    await new Promise((resolve) => setTimeout(resolve, 25));
    await shell.idle();
  }
  assert.ok(shown(), 'shown after the polls');
}

function outsideFile(host, name, text) {
  const folder = join(host.root, 'elsewhere');
  mkdirSync(folder, { recursive: true });
  const path = join(folder, name);
  writeFileSync(path, text);
  return pathToFileURL(path).href;
}

describe('opened files in the page', { skip: SKIP }, () => {
  test('a file handed over before the start is imported and shown; the settings hold a later one back; typing puts one off', async () => {
    const { host } = await startHost();
    await host.open([outsideFile(host, 'first.md', 'From the desktop\nline two')]);
    const { shell, store } = await startPage({ host });
    const { state, elements, seen } = shell;

    await settle(() => elements.editor.value === 'From the desktop\nline two');
    const imported = state.notes.find((note) => note.body === 'From the desktop\nline two');
    assert.match(imported.id, /^md-open-[0-9a-f]{64}$/);
    assert.equal(state.activeId, imported.id);
    assert.equal((await store.getNote(imported.id)).body, 'From the desktop\nline two');
    assert.ok(seen.toasts.includes(OPEN_TEXTS.imported));
    assert.equal(state.creatingNote, false);
    await shell.idle();

    // The settings are open: a second file waits for them to close.
    await shell.settings.openSettings();
    await host.open([outsideFile(host, 'second.md', 'Second file')]);
    shell.clock.advance(OPEN_POLL_MS * 2);
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal((await host.direct('native_markdown_open_peek')).length, 1);
    shell.settings.closeSettingsOverlay();
    await pollUntil(shell, () => elements.editor.value === 'Second file');
    await shell.idle();

    // Typed into right as the file was read: it waits, and counts as import
    // work for the update safety, until the input has paused.
    host.setIntercept((command) => {
      if (command !== 'native_markdown_open_read') return;
      elements.editor.value = 'Second file, edited';
      elements.editor.dispatchEvent(new shell.window.InputEvent('input', { bubbles: true, inputType: 'insertText' }));
    });
    await host.open([outsideFile(host, 'third.md', 'Third file')]);
    await pollUntil(shell, () => host.calls.filter((call) => call.cmd === 'native_markdown_open_read').length === 3);
    // What follows the read's answer takes no more than a few turns.
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(shell.app.markdownOpenHandler.busy, true);
    assert.equal(shell.app.updateSafety.getSafetyState().importBusy, true);
    assert.equal(elements.editor.value, 'Second file, edited');
    host.setIntercept(null);
    await pollUntil(shell, () => elements.editor.value === 'Third file');
    await shell.idle();
    assert.equal(shell.app.markdownOpenHandler.busy, false);
    assert.equal(shell.app.updateSafety.getSafetyState().importBusy, false);
    assert.equal(state.notes.filter((note) => note.id.startsWith('md-open-')).length, 3);
    assert.equal((await store.getAllNotes()).find((note) => note.body.startsWith('Second file')).body, 'Second file, edited');
  });
});

describe('opened files in the page, continued', { skip: SKIP }, () => {
  test('a file opened while the trash and a search are shown opens in the notes view with the search cleared', async () => {
    const { host } = await startHost();
    const { shell } = await startPage({ host });
    const { state, elements } = shell;
    // Without a server address the settings open once; the handler waits while they are.
    shell.clock.advance(400);
    await settle(() => shell.settings.shown);
    shell.settings.closeSettingsOverlay();
    await shell.idle();
    await shell.app.list.switchView('trash');
    elements.search.value = 'nothing matches';
    elements.search.dispatchEvent(new shell.window.Event('input', { bubbles: true }));
    assert.equal(state.search, 'nothing matches');
    await host.open([outsideFile(host, 'while-trash.md', 'Opened from the trash view')]);
    await pollUntil(shell, () => elements.editor.value === 'Opened from the trash view');
    assert.equal(state.view, 'notes');
    assert.equal(state.search, '');
    assert.equal(elements.search.value, '');
    assert.ok(shell.app.list.listedNotes().some((note) => note.id === state.activeId));
  });
});

// The desktop entry of an installed copy whose program is `program` (this
// command host by default, which stands in for the app).
function installEntry(env, program = realpathSync(CMD_BINARY)) {
  mkdirSync(join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
  writeFileSync(
    join(env.XDG_DATA_HOME, 'applications', `${IDENTIFIER}.desktop`),
    `[Desktop Entry]\nType=Application\nName=Orvane\nExec="${program}" %U\nMimeType=text/markdown;\n`,
  );
}

describe('default application panel', { skip: SKIP }, () => {
  test('a copy that is not installed offers no button and says why', async () => {
    for (const program of [null, '/bin/true']) {
      const { env, host } = await startHost();
      if (program) installEntry(env, program);
      const { byId } = await startPage({ host });
      const line = byId('markdown-default-status');
      await settle(() => line.textContent === DEFAULT_APP_TEXTS.notInstalled);
      assert.equal(byId('markdown-default-handler').hidden, true, String(program));
      assert.equal(existsSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list')), false);
    }
  });

  test('not the default: the button offers it; a set the system does not take says so', async () => {
    const { host, env } = await startHost();
    installEntry(env);
    const { shell, byId } = await startPage({ host });
    const button = byId('markdown-default-handler');
    const line = byId('markdown-default-status');
    await settle(() => button.hidden === false);
    assert.equal(button.textContent, DEFAULT_APP_TEXTS.makeDefaultButton);
    assert.equal(button.disabled, false);
    assert.equal(line.textContent, DEFAULT_APP_TEXTS.notDefault);

    // The desktop entry is gone by the time of the click: the set is refused.
    rmSync(join(env.XDG_DATA_HOME, 'applications', `${IDENTIFIER}.desktop`));
    button.click();
    assert.equal(button.disabled, true);
    assert.equal(line.textContent, DEFAULT_APP_TEXTS.setting);
    assert.equal(shell.state.configurationSaves, 1);
    await settle(() => line.textContent === DEFAULT_APP_TEXTS.setFailed);
    assert.equal(button.disabled, false);
    assert.equal(shell.state.configurationSaves, 0);
    assert.equal(existsSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list')), false);
  });

  test('with the installed entry the button makes the app the default, then shows it as done', async () => {
    const { host, env } = await startHost();
    installEntry(env);
    const { shell, byId } = await startPage({ host });
    const button = byId('markdown-default-handler');
    const line = byId('markdown-default-status');
    await settle(() => button.hidden === false);
    button.click();
    await settle(() => line.textContent === DEFAULT_APP_TEXTS.isDefault);
    assert.equal(button.textContent, DEFAULT_APP_TEXTS.isDefaultButton);
    assert.equal(button.disabled, true);
    assert.ok(shell.seen.toasts.includes(DEFAULT_APP_TEXTS.setDone));
    assert.equal(shell.state.configurationSaves, 0);
    const list = readFileSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list'), 'utf8');
    assert.match(list, new RegExp(`text/markdown=${IDENTIFIER.replaceAll('.', '\\.')}\\.desktop`));
    assert.doesNotMatch(list, /text\/plain/);

    // The next start reads it as the default at once.
    const again = await startPage({ host });
    await settle(() => again.byId('markdown-default-status').textContent === DEFAULT_APP_TEXTS.isDefault);
    assert.equal(again.byId('markdown-default-handler').disabled, true);
    assert.equal(again.byId('markdown-default-handler').hidden, false);
  });

  test('a status that cannot be read leaves the button as it is and points to the file manager', async () => {
    const { host } = await startHost({ window: 'other' });
    const { byId } = await startPage({ host });
    await settle(() => byId('markdown-default-status').textContent === DEFAULT_APP_TEXTS.statusFailed);
    assert.equal(byId('markdown-default-handler').hidden, true);
  });

  test('the button is ignored while an update locks the page or a folder configuration runs', async () => {
    const { host, env } = await startHost();
    installEntry(env);
    const { shell, byId } = await startPage({ host });
    const button = byId('markdown-default-handler');
    await settle(() => button.hidden === false);
    const before = host.calls.length;
    for (const field of ['updateLocked', 'markdownConfiguring']) {
      shell.state[field] = true;
      button.click();
      await new Promise((resolve) => setTimeout(resolve, 20));
      assert.equal(host.calls.length, before, field);
      assert.equal(byId('markdown-default-status').textContent, DEFAULT_APP_TEXTS.notDefault, field);
      shell.state[field] = false;
    }
  });
});
