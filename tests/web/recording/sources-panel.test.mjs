// The recording sources panel over the real recording-source commands of an
// orvane-cmd host (folders added through the scripted dialog, real scans and
// imports) with its scan state in the host's client database. The station's
// `importCandidate` is played by a small stand-in that imports the item
// through the real command and answers a new task id.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { JSDOM } from 'jsdom';

import { cmdShellAvailable } from '../lib/cmd-shell.mjs';
import { pollUntil } from '../lib/wait.mjs';
import { startProfile } from '../transfers/desktop-profile.mjs';
import { generateVaultKey } from '../../../web/notes/note-crypto.js';
import {
  RecordingSourcesPanel, markItems, newCandidates, sourceStateKey,
} from '../../../web/recording/sources-panel.js';
import { SOURCE_TEXTS } from '../../../web/recording/texts.js';

const SKIP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';
const INDEX_HTML = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');
const SECTION = INDEX_HTML.match(/<section id="recording-sources"[\s\S]*?<\/section>/)[0];
const SHA = (n) => n.toString(16).padStart(64, '0');

let root;
before(() => {
  root = mkdtempSync(join(tmpdir(), 'orvane-sources-panel-'));
});
after(() => rmSync(root, { recursive: true, force: true }));

let folderCount = 0;
function newFolder() {
  folderCount += 1;
  const dir = join(root, `recordings-${folderCount}`);
  mkdirSync(dir);
  return dir;
}

// A recording file old enough for a scan to take it.
function putRecording(dir, name, content) {
  const path = join(dir, name);
  writeFileSync(path, content);
  const then = new Date(Date.now() - 120_000);
  utimesSync(path, then, then);
}

const waitFor = (check, what) => pollUntil(check, what, { capMs: 60_000, everyMs: 20 });

async function openPanel({ folder = 'cancel', config: given } = {}) {
  const profile = await startProfile({ env: { ORVANE_TEST_DIALOG: folder } });
  const dom = new JSDOM(`<!doctype html><body>${SECTION}</body>`);
  const { document } = dom.window;
  const config = given ?? { serverUrl: 'http://127.0.0.1:9', serverToken: 'token', vaultKey: generateVaultKey() };
  const imported = [];
  const reports = [];
  const confirms = [];
  const readMeta = async (key, fallback) => {
    const rows = await profile.database.select('SELECT value_json AS v FROM meta WHERE key = $1', [key]);
    return rows.length ? JSON.parse(rows[0].v) : fallback;
  };
  const writeMeta = (key, value) => profile.database.execute(
    'INSERT INTO meta (key, value_json) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json',
    [key, JSON.stringify(value)],
  );
  const p = {
    profile, document, config, imported, reports, confirms, readMeta, writeMeta, answerConfirm: true,
  };
  p.panel = RecordingSourcesPanel({
    document,
    native: true,
    nativeMac: false,
    callNative: profile.call,
    configuration: async () => ({ ...p.config }),
    importCandidate: async (source, item) => {
      const media = await profile.call('native_recording_sources_import', { sourceId: source.sourceId, itemId: item.itemId });
      imported.push({ source: source.sourceId, item, media });
      return { saved: true, id: crypto.randomUUID() };
    },
    report: (error) => reports.push(error),
    readMeta,
    writeMeta,
    confirm: (text) => {
      confirms.push(text);
      return p.answerConfirm;
    },
  });
  p.status = () => document.querySelector('.recording-source-status').textContent;
  p.history = () => document.querySelector('.recording-source-history');
  p.click = async (target) => {
    const button = typeof target === 'string' ? document.getElementById(target) : target;
    button.click();
    await waitFor(() => !p.panel.isBusy(), 'the panel action');
  };
  p.scans = () => profile.host.calls.filter((entry) => entry.cmd === 'native_recording_sources_scan').length;
  p.state = async (sourceId) => readMeta(await sourceStateKey(sourceId, p.config), null);
  p.sources = () => profile.call('native_recording_sources_list');
  p.stop = () => profile.stop();
  return p;
}

describe('scan state helpers', () => {
  test('candidates: the first of a fingerprint wins, known and invalid items are not candidates', () => {
    const state = { version: 1, initialized: true, entries: [{ sha256: SHA(1), state: 'skipped', at: 1 }] };
    const items = [
      { itemId: 'a', sha256: SHA(1), byteLength: 10 },
      { itemId: 'b', sha256: SHA(2), byteLength: 10 },
      { itemId: 'c', sha256: SHA(2), byteLength: 11 },
      { itemId: 'd', sha256: SHA(0xab).toUpperCase(), byteLength: 10 },
      { itemId: 'e', sha256: SHA(4), byteLength: 0 },
      { itemId: 'f', sha256: SHA(5), byteLength: 2_000_000_000 },
      { itemId: 'g', sha256: SHA(6), byteLength: 1_999_999_999 },
    ];
    const { candidates, first } = newCandidates(state, items);
    assert.deepEqual(candidates.map((item) => item.itemId), ['b', 'g']);
    assert.equal(first, false);
    assert.equal(newCandidates(null, []).first, true);
    assert.equal(newCandidates({ version: 1, initialized: false, entries: [] }, []).first, true);
  });

  test('marking: a submitted entry stays submitted when skipped; new entries are appended', () => {
    const cases = [
      // [existing entry, new state, expected entry]
      [{ sha256: SHA(1), state: 'submitted', at: 5, taskId: 't1' }, 'skipped', { sha256: SHA(1), state: 'submitted', at: 5, taskId: 't1' }],
      [{ sha256: SHA(1), state: 'skipped', at: 5 }, 'submitted', { sha256: SHA(1), state: 'submitted', at: 9, taskId: 'x' }],
      [{ sha256: SHA(1), state: 'skipped', at: 5 }, 'skipped', { sha256: SHA(1), state: 'skipped', at: 9 }],
      [null, 'skipped', { sha256: SHA(1), state: 'skipped', at: 9 }],
    ];
    for (const [entry, newState, expected] of cases) {
      const state = { version: 1, initialized: false, entries: entry ? [entry, { sha256: SHA(7), state: 'skipped', at: 1 }] : [] };
      const marked = markItems(state, [{ sha256: SHA(1), taskId: 'x' }], newState, 9);
      assert.equal(marked.initialized, true);
      assert.deepEqual(marked.entries[0], expected);
      if (entry) assert.equal(marked.entries[1].sha256, SHA(7));
    }
    assert.throws(() => markItems(null, [], 'done', 1), { code: 'invalid_scan_state' });
    assert.throws(() => markItems(null, [{ sha256: 'xyz' }], 'skipped', 1), { code: 'invalid_recording_fingerprint' });
  });
});

describe('recording sources panel on the real commands', { skip: SKIP }, () => {
  test('first scan: the chooser; a later scan of 25 new files submits 20, the next the rest', async () => {
    const folder = newFolder();
    for (let i = 0; i < 3; i += 1) putRecording(folder, `old-${i}.m4a`, `old recording ${i}`);
    putRecording(folder, 'old-copy.m4a', 'old recording 0');
    const p = await openPanel({ folder });
    try {
      await p.panel.initialize();
      assert.equal(p.document.querySelector('.recording-source-list').textContent, SOURCE_TEXTS.empty);
      await p.click('add-recording-source');
      assert.deepEqual(p.reports, []);
      const [source] = await p.sources();
      assert.match(p.document.querySelector('.recording-source-list').textContent, /移除来源/);
      assert.equal(p.status(), '首次扫描：请在下方选择历史录音。');
      const group = p.history().querySelector('.recording-history-group');
      assert.equal(group.querySelector('h4').textContent, `${source.name} · 首次发现 3 份录音`);
      const boxes = [...group.querySelectorAll('input[type=checkbox]')];
      assert.equal(boxes.length, 3, 'the copy with the same content is one candidate');
      assert.equal(p.imported.length, 0, 'a first scan submits nothing by itself');

      const [submitChosen] = group.querySelectorAll('button');
      await p.click(submitChosen);
      assert.equal(p.status(), SOURCE_TEXTS.nothingChosen);
      boxes[1].checked = true;
      boxes[1].dispatchEvent(new p.document.defaultView.Event('change'));
      await p.click(submitChosen);
      assert.equal(p.status(), '已保存 1 份整理任务，以后点击只检查新增。已有相同内容会复用原任务。');
      assert.equal(p.history().children.length, 0);
      assert.equal(p.imported.length, 1);
      const state = await p.state(source.sourceId);
      assert.deepEqual(state.entries.map((entry) => entry.state).sort(), ['skipped', 'skipped', 'submitted']);
      assert.equal(state.initialized, true);

      await p.click('scan-recordings');
      assert.equal(p.status(), '没有新的录音，不会重复生成笔记。');
      assert.equal(p.imported.length, 1);

      for (let i = 0; i < 25; i += 1) putRecording(folder, `new-${String(i).padStart(2, '0')}.m4a`, `new recording ${i}`);
      await p.click('scan-recordings');
      assert.equal(p.status(), '发现 25 份新增，已保存 20 份任务，其余下次点击继续。');
      assert.equal(p.imported.length, 21);
      await p.click('scan-recordings');
      assert.equal(p.status(), '发现 5 份新增，已保存 5 份任务。');
      assert.equal(p.imported.length, 26);
      const names = new Set(p.imported.map((entry) => entry.item.sha256));
      assert.equal(names.size, 26, 'no content submitted twice');
      await p.click('scan-recordings');
      assert.equal(p.status(), '没有新的录音，不会重复生成笔记。');
    } finally {
      await p.stop();
    }
  });

  test('skipping everything keeps earlier submissions; another vault shows the chooser again', async () => {
    const folder = newFolder();
    putRecording(folder, 'a.m4a', 'alpha');
    putRecording(folder, 'b.m4a', 'beta');
    const p = await openPanel({ folder });
    try {
      await p.click('add-recording-source');
      const [source] = await p.sources();
      const group = p.history().querySelector('.recording-history-group');
      const [, skipAll] = group.querySelectorAll('button');
      await p.click(skipAll);
      assert.equal(p.status(), SOURCE_TEXTS.allSkipped);
      assert.equal(p.imported.length, 0);
      const skippedState = await p.state(source.sourceId);
      assert.deepEqual(skippedState.entries.map((entry) => entry.state), ['skipped', 'skipped']);

      const firstVault = p.config.vaultKey;
      p.config = { ...p.config, vaultKey: generateVaultKey() };
      await p.click('scan-recordings');
      assert.equal(p.status(), '首次扫描：请在下方选择历史录音。');
      const boxes = [...p.history().querySelectorAll('input[type=checkbox]')];
      assert.equal(boxes.length, 2);
      boxes[0].checked = true;
      await p.click(p.history().querySelector('button'));
      assert.equal(p.imported.length, 1);
      const [submittedEntry] = (await p.state(source.sourceId)).entries.filter((entry) => entry.state === 'submitted');
      assert.match(submittedEntry.taskId, /^[0-9a-f-]{36}$/);

      // Marking the submitted one skipped (as a chooser would) leaves it submitted.
      const key = await sourceStateKey(source.sourceId, p.config);
      const again = markItems(await p.readMeta(key, null), [{ sha256: submittedEntry.sha256 }], 'skipped', 1);
      assert.deepEqual(again.entries.find((entry) => entry.sha256 === submittedEntry.sha256), submittedEntry);

      // The first vault's state is untouched.
      p.config = { ...p.config, vaultKey: firstVault };
      assert.deepEqual(await p.state(source.sourceId), skippedState);
    } finally {
      await p.stop();
    }
  });

  test('an empty source is settled at once; its next new file is submitted without a chooser', async () => {
    const folder = newFolder();
    const p = await openPanel({ folder });
    try {
      await p.click('add-recording-source');
      assert.equal(p.status(), '没有新的录音，不会重复生成笔记。');
      const [source] = await p.sources();
      assert.deepEqual(await p.state(source.sourceId), { version: 1, initialized: true, entries: [] });
      putRecording(folder, 'fresh.m4a', 'fresh');
      await p.click('scan-recordings');
      assert.equal(p.status(), '发现 1 份新增，已保存 1 份任务。');
      assert.equal(p.history().children.length, 0);
      assert.equal(p.imported.length, 1);
    } finally {
      await p.stop();
    }
  });

  test('an entry the scan passes over is named in the status', async () => {
    const folder = newFolder();
    const p = await openPanel({ folder });
    try {
      await p.click('add-recording-source');
      putRecording(folder, 'kept.m4a', 'kept');
      // A name that is not UTF-8 cannot be indexed: skipped, named with its
      // invalid bytes replaced.
      const odd = Buffer.concat([Buffer.from(`${folder}/`), Buffer.from([0xff]), Buffer.from(' talk.m4a')]);
      writeFileSync(odd, 'odd');
      const then = new Date(Date.now() - 120_000);
      utimesSync(odd, then, then);
      await p.click('scan-recordings');
      assert.equal(p.status(), '发现 1 份新增，已保存 1 份任务。 1 项仍在写入或不可读取，未处理（\uFFFD talk.m4a）。');
      assert.equal(p.imported.length, 1);
      assert.equal(p.imported[0].item.name, 'kept.m4a');
    } finally {
      await p.stop();
    }
  });

  test('a cancelled folder dialog scans nothing; without sources the scan asks for one', async () => {
    const p = await openPanel({ folder: 'cancel' });
    try {
      await p.click('add-recording-source');
      assert.equal(p.scans(), 0);
      assert.equal(p.status(), '');
      assert.deepEqual(await p.sources(), []);
      await p.click('scan-recordings');
      assert.equal(p.status(), '请选择录音文件夹。');
      assert.equal(p.scans(), 0);
      assert.equal(p.document.getElementById('connect-voice-memos').hidden, true);
    } finally {
      await p.stop();
    }
  });

  test('a failed import stops the action and keeps what was submitted before it', async () => {
    const folder = newFolder();
    const p = await openPanel({ folder });
    try {
      await p.click('add-recording-source');
      const [source] = await p.sources();
      for (let i = 0; i < 3; i += 1) putRecording(folder, `n${i}.m4a`, `content ${i}`);
      await p.click('scan-recordings');
      assert.equal(p.imported.length, 3);
      for (let i = 3; i < 6; i += 1) putRecording(folder, `n${i}.m4a`, `content ${i}`);
      // The second submission of this scan is refused by the station.
      const original = p.profile.call;
      let calls = 0;
      p.profile.call = async (command, request) => {
        if (command === 'native_recording_sources_import') {
          calls += 1;
          if (calls === 2) throw Object.assign(new Error('no'), { code: 'recording_source_unavailable' });
        }
        return original(command, request);
      };
      await p.click('scan-recordings');
      assert.equal(p.status(), SOURCE_TEXTS.failed);
      assert.equal(p.reports.length, 1);
      p.profile.call = original;
      const state = await p.state(source.sourceId);
      assert.equal(state.entries.filter((entry) => entry.state === 'submitted').length, 4);
      await p.click('scan-recordings');
      assert.equal(p.status(), '发现 2 份新增，已保存 2 份任务。');

      // Removing asks first; refused, the source stays.
      p.answerConfirm = false;
      await p.click(p.document.querySelector('.recording-source-row button'));
      assert.deepEqual(p.confirms, [SOURCE_TEXTS.removeConfirm]);
      assert.equal((await p.sources()).length, 1);
      p.answerConfirm = true;
      await p.click(p.document.querySelector('.recording-source-row button'));
      assert.deepEqual(await p.sources(), []);
      assert.equal(p.document.querySelector('.recording-source-list').textContent, SOURCE_TEXTS.empty);
    } finally {
      await p.stop();
    }
  });
});
