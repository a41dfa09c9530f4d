// The recordings view of the transfer station in the desktop build: a jsdom
// page of web/index.html with the station wired as the transfers wing wires
// it, over a real orvane-cmd host (the recorder with a test tone, meeting
// photos through the scripted dialog, the native upload queue) and the fake
// server. A recording is started from the page, gets a photo, is stopped and
// arrives on the server as a recording bundle; an unconfigured stop leaves a
// draft; the 21st photo is refused; the same audio imported twice is
// uploaded once.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { JSDOM } from 'jsdom';

import { cmdShellAvailable } from '../lib/cmd-shell.mjs';
import { installDialogMethods } from '../lib/jsdom-page.mjs';
import { startFakeServer } from '../../fake-server/server.mjs';
import { startProfile } from './desktop-profile.mjs';
import { generateVaultKey } from '../../../web/notes/note-crypto.js';
import { pageClock } from '../../../web/lib/clock.js';
import { decryptChunk, openMetadata, transferVaultId } from '../../../web/transfers/protocol.js';
import { NativeDownloadController } from '../../../web/transfers/native-download.js';
import { NativeUploadController } from '../../../web/transfers/native-upload.js';
import { TransferStore } from '../../../web/transfers/transfer-store.js';
import { UtilityDialog } from '../../../web/transfers/utility-dialog.js';
import { NATIVE_FALLBACK_TEXT } from '../../../web/shell/native-bridge.js';
import { clockText, createRecordingsConsole } from '../../../web/recording/recordings-console.js';
import { isAudioFile } from '../../../web/recording/recording-submission.js';
import { CONSOLE_TEXTS } from '../../../web/recording/texts.js';
import { pngBytes } from '../lib/fixtures.mjs';
import { smallMediaDisk } from '../lib/small-disk.mjs';
import { pollUntil } from '../lib/wait.mjs';

const SKIP = cmdShellAvailable() ? false : 'build/orvane-cmd is not built';
const TOKEN = 'recording-token';
const PAGE_HTML = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');

let server;
let root;
before(async () => {
  server = await startFakeServer({ token: TOKEN });
  root = mkdtempSync(join(tmpdir(), 'orvane-recordings-console-'));
});
after(async () => {
  await server.close();
  rmSync(root, { recursive: true, force: true });
});

const waitFor = (check, what) => pollUntil(check, what, { capMs: 120_000, everyMs: 50 });

// The station of one desktop profile in a page. `dialog`: what the scripted
// native dialogs answer.
// `prepare(dirs)`: runs on the profile's folders before the host starts.
async function openStation({ dialog = 'cancel', configured = true, env = {}, prepare } = {}) {
  const profile = await startProfile({
    env: { ORVANE_TEST_AUDIO_SOURCE: 'tone', ORVANE_TEST_DIALOG: dialog, ...env }, prepare,
  });
  const dom = new JSDOM(PAGE_HTML, { url: 'https://orvane.test/', pretendToBeVisual: true });
  const { window } = dom;
  installDialogMethods(window);
  // jsdom has no object URLs.
  let urls = 0;
  window.URL.createObjectURL = () => {
    urls += 1;
    return `blob:https://orvane.test/${urls}`;
  };
  window.URL.revokeObjectURL = () => {};
  const { document } = window;
  const call = profile.call;
  const store = TransferStore({ desktop: true, database: profile.database, call });
  const s = {
    profile, window, document, store, toasts: [], confirms: [], answer: true,
    config: configured
      ? { serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() }
      : { serverUrl: '', serverToken: '', vaultKey: '' },
  };
  s.station = UtilityDialog({
    window,
    document,
    clock: pageClock(window),
    desktop: true,
    call,
    store,
    uploads: NativeUploadController({ store, call }),
    downloads: NativeDownloadController({ store, call }),
    listen: async () => {},
    getConfig: async () => ({ ...s.config }),
    showToast: (text) => s.toasts.push(text),
    confirm: async (options) => {
      s.confirms.push(options);
      return s.answer;
    },
    fetchImpl: (...args) => globalThis.fetch(...args),
    // The meta table of the client database, as the notes store keeps it.
    readMeta: async (key, fallback) => {
      const rows = await profile.database.select('SELECT value_json AS v FROM meta WHERE key = $1', [key]);
      return rows.length ? JSON.parse(rows[0].v) : fallback;
    },
    writeMeta: (key, value) => profile.database.execute(
      'INSERT INTO meta (key, value_json) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json',
      [key, JSON.stringify(value)],
    ),
    createRecordingsConsole,
  });
  // Every text the status line shows (a refresh may replace one at once).
  s.statuses = [];
  new window.MutationObserver(() => s.statuses.push(document.getElementById('utility-status').textContent))
    .observe(document.getElementById('utility-status'), { childList: true, characterData: true, subtree: true });
  s.station.install();
  await s.station.initialize();
  s.$ = (id) => document.getElementById(id);
  s.state = () => s.$('recording-console').dataset.recordingState;
  s.calls = (command) => profile.host.calls.filter((entry) => entry.cmd === command);
  // A user clicks a button once it is enabled (it is disabled while the
  // recorder works).
  s.click = async (id) => {
    await waitFor(() => !s.$(id).disabled && !s.$(id).hidden, `${id} enabled`);
    s.$(id).click();
  };
  s.recordingState = async () => (await call('native_recording_status'))?.durationMs ?? 0;
  s.stop = async () => {
    window.close();
    await profile.stop();
  };
  return s;
}

// The transfers of a vault on the fake server.
async function serverItems(vaultKey) {
  const vault = server.transfers.vault(await transferVaultId(vaultKey));
  return [...vault.values()];
}

// The plain bytes of a server transfer, chunk by chunk.
async function serverBytes(record, vaultKey) {
  const vaultId = await transferVaultId(vaultKey);
  const parts = [];
  for (let index = 0; index < record.item.chunkCount; index += 1) {
    parts.push(await decryptChunk(record.item, index, server.transfers.readChunk(vaultId, record.item.id, index), vaultKey));
  }
  return Buffer.concat(parts.map((part) => Buffer.from(part)));
}

// Records a second or so of tone from the page's own buttons.
async function recordTone(s) {
  await s.click('open-recordings');
  await waitFor(() => s.state() === 'recording', 'the recording to start');
  await waitFor(async () => (await s.recordingState()) >= 1500, 'some tone');
}

describe('recordings console helpers', () => {
  test('time and audio file tests', () => {
    const times = [[0, '00:00'], [65_999, '01:05'], [6_000_000, '100:00'], [-5, '00:00'], [Number.NaN, '00:00']];
    for (const [ms, text] of times) assert.equal(clockText(ms), text, String(ms));
    const files = [
      [{ name: 'a.M4A', mime: 'application/octet-stream' }, true],
      [{ name: 'voice', type: 'audio/x-whatever' }, true],
      [{ name: 'talk.amr' }, true],
      [{ name: 'talk.txt', mime: 'text/plain' }, false],
      [{ name: 'm4a' }, false],
    ];
    for (const [file, audio] of files) assert.equal(isAudioFile(file), audio, JSON.stringify(file));
  });
});

describe('recordings console on the real recorder and queues', { skip: SKIP }, () => {
  test('start, add a photo, stop: the bundle reaches the server and the card shows its processing', async () => {
    const photoPath = join(root, 'whiteboard.png');
    writeFileSync(photoPath, pngBytes(64, 48));
    const s = await openStation({ dialog: photoPath });
    try {
      assert.equal(s.$('recording-state').textContent, CONSOLE_TEXTS.stateIdle);
      assert.equal(s.$('recording-notice').textContent, CONSOLE_TEXTS.notice);
      await recordTone(s);
      assert.equal(s.station.isOpen(), true, 'the entry opens the recordings view');
      assert.equal(s.$('recording-state').textContent, CONSOLE_TEXTS.stateRecording);
      assert.equal(s.$('recording-stop').hidden, false);
      assert.equal(s.$('recording-photo').hidden, true, 'no camera button on the desktop');
      assert.match(s.$('record-entry-label').textContent, /^暂停 \d\d:\d\d$/);
      const dock = s.$('recording-dock');
      // A status refresh still in flight on a loaded machine shows its own line for a moment.
      await waitFor(() => s.$('recording-dock-status').textContent === '正在录音', 'the dock saying it records');
      assert.equal(dock.hidden, true, 'hidden under the station dialog');
      assert.equal(s.station.getUpdateSafety().recording, true);
      await assert.rejects(s.station.pauseForUpdate(), { code: 'app_update_pending' });

      await s.click('recording-album');
      await waitFor(() => s.$('recording-photos').querySelectorAll('figure').length === 1, 'the photo card');
      assert.match(s.$('recording-photos').textContent, /添加时点/);
      const cardButton = s.$('recording-photos').querySelector('figure button');
      assert.match(cardButton.getAttribute('aria-label'), /^查看 00:0\d 的材料照片$/);
      cardButton.click();
      const viewer = s.document.querySelector('dialog.recording-photo-viewer');
      assert.equal(viewer.open, true);
      assert.equal(viewer.querySelector('img').alt, '录音材料照片预览');
      [...viewer.querySelectorAll('button')].find((button) => button.textContent === '关闭预览').click();
      assert.equal(s.document.querySelector('dialog.recording-photo-viewer'), null);

      await s.click('recording-pause');
      await waitFor(() => s.state() === 'paused', 'the pause');
      assert.equal(s.$('recording-state').textContent, CONSOLE_TEXTS.statePaused);
      await s.click('recording-pause');
      await waitFor(() => s.state() === 'recording', 'the resume');

      await s.click('recording-stop');
      await waitFor(() => s.toasts.includes(CONSOLE_TEXTS.stoppedSubmitted), 'the automatic submission');
      const items = await waitFor(async () => {
        const listed = await serverItems(s.config.vaultKey);
        return listed.length === 1 && listed[0].item.status === 'ready' ? listed : null;
      }, 'the upload on the server');
      const [stored] = items;
      assert.equal(stored.item.kind, 'recording');
      assert.equal(typeof stored.item.endedAt, 'number');
      assert.match(stored.descriptor?.dedupToken ?? stored.item.dedupToken ?? '', /^ovrd1\./);

      const metadata = await openMetadata(stored.item, stored.item.encryptedMetadata, s.config.vaultKey);
      assert.equal(metadata.mime, 'application/vnd.orvane.recording-bundle');
      assert.match(metadata.name, /^录音 .*\.ovr$/);
      const bundle = await serverBytes(stored, s.config.vaultKey);
      assert.equal(bundle.subarray(0, 4).toString('ascii'), 'OVR1');
      const manifestLength = bundle.readUInt32BE(4);
      const manifest = JSON.parse(bundle.subarray(8, 8 + manifestLength).toString('utf8'));
      assert.equal(manifest.version, 1);
      assert.equal(manifest.audio.mime, 'audio/mp4');
      assert.equal(manifest.photos.length, 1);
      assert.equal(manifest.photos[0].mime, 'image/jpeg');
      const audioAt = 8 + manifestLength;
      assert.equal(bundle.subarray(audioAt + 4, audioAt + 8).toString('ascii'), 'ftyp');
      const photoAt = audioAt + manifest.audio.byteLength;
      assert.deepEqual([...bundle.subarray(photoAt, photoAt + 3)], [0xff, 0xd8, 0xff]);
      assert.equal(bundle.length, photoAt + manifest.photos[0].byteLength);

      const id = stored.item.id;
      const local = await s.store.getTransfer(id);
      assert.equal(local.sourceRecordingId, id);
      assert.equal(local.photoCount, 1);
      await s.station.refreshList({ manual: true });
      await waitFor(async () => (await s.store.getTransfer(id))?.localState === 'uploaded', 'the upload acknowledged');
      await s.station.refreshList({ manual: true });
      const card = s.document.querySelector(`#transfer-list [data-transfer-id="${id}"]`);
      assert.match(card.textContent, /等待 Mac 处理/);
      assert.equal(s.station.getUpdateSafety().recording, false);
    } finally {
      await s.stop();
    }
  });

  test('an unconfigured stop leaves a local draft; adopting it asks before binding it to the scope', async () => {
    const s = await openStation({ configured: false });
    try {
      await recordTone(s);
      const id = (await s.profile.call('native_recording_status')).recordingId;
      const started = await s.store.getTransfer(id);
      assert.equal(started.localState, 'capturing');
      assert.equal(started.vaultId, null);
      await s.click('recording-stop');
      await waitFor(() => s.toasts.includes(CONSOLE_TEXTS.stoppedDraft), 'the draft toast');
      const draft = await s.store.getTransfer(id);
      assert.equal(draft.localState, 'draft');
      assert.equal(draft.submitRequested, false);
      assert.deepEqual(await s.profile.call('native_upload_list'), []);
      await waitFor(() => s.$('recording-state').textContent === CONSOLE_TEXTS.stateDraft, 'the draft state');
      assert.equal(s.$('recording-submit').hidden, false);

      s.config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() };
      await s.station.configurationChanged();
      s.answer = false;
      await s.click('recording-submit');
      await waitFor(() => s.confirms.length === 1, 'the question');
      assert.equal(s.confirms[0].message, CONSOLE_TEXTS.bindConfirm);
      await new Promise((resolve) => setTimeout(resolve, 200));
      assert.equal((await s.store.getTransfer(id)).vaultId, null, 'refused: still unbound');
      assert.deepEqual(await serverItems(s.config.vaultKey), []);

      s.answer = true;
      await s.click('recording-submit');
      await waitFor(async () => (await serverItems(s.config.vaultKey))[0]?.item.status === 'ready', 'the upload');
      const [stored] = await serverItems(s.config.vaultKey);
      assert.equal(stored.item.id, id);
      const metadata = await openMetadata(stored.item, stored.item.encryptedMetadata, s.config.vaultKey);
      assert.equal(metadata.mime, 'audio/mp4', 'without photos the bare audio');
    } finally {
      await s.stop();
    }
  });

  test('the tick asks the recorder for its status while a recording is under way, and no more once nothing records', async () => {
    const s = await openStation({ configured: false });
    try {
      // The tick peeks for drops every third second: those count the ticks.
      const peeks = () => s.calls('native_drop_peek').length;
      const statuses = () => s.calls('native_recording_status').length;
      const ticks = async (count) => {
        const from = peeks();
        await waitFor(() => peeks() >= from + Math.ceil(count / 3), `${count} ticks`);
      };
      await ticks(3);
      const idle = statuses();
      await ticks(9);
      assert.equal(statuses(), idle, 'no status asked on the ticks of an idle recorder');

      await recordTone(s);
      const recording = statuses();
      await ticks(6);
      assert.ok(statuses() >= recording + 4, `asked on every tick while recording (${statuses() - recording} in six)`);

      await s.click('recording-stop');
      await waitFor(() => s.state() === 'completed', 'the recording to end');
      await ticks(3);
      const stopped = statuses();
      await ticks(9);
      assert.equal(statuses(), stopped, 'none once the recording ended');
      assert.equal(s.state(), 'completed');
    } finally {
      await s.stop();
    }
  });

  test('the 21st photo is refused before any dialog opens', async () => {
    const photoPath = join(root, 'page.png');
    writeFileSync(photoPath, pngBytes(16, 16));
    const s = await openStation({ dialog: photoPath });
    try {
      await recordTone(s);
      const { recordingId } = await s.profile.call('native_recording_status');
      for (let i = 0; i < 20; i += 1) await s.profile.call('native_recording_photo_pick', { recordingId });
      const picks = s.calls('native_recording_photo_pick').length;
      await s.click('recording-album');
      await waitFor(() => s.toasts.includes(CONSOLE_TEXTS.photoLimit), 'the limit toast');
      assert.equal(s.calls('native_recording_photo_pick').length, picks);
      assert.equal((await s.profile.call('native_recording_photos', { recordingId })).length, 20);
      s.answer = true;
      await s.click('recording-cancel');
      await waitFor(() => s.toasts.includes(CONSOLE_TEXTS.abandoned), 'the abandon');
      assert.equal((await s.store.getTransfer(recordingId)).localState, 'cancelled');
      assert.equal(await s.profile.call('native_recording_status'), null);
    } finally {
      await s.stop();
    }
  });

  test('the same audio imported twice is uploaded once', async () => {
    const audioPath = join(root, '会议 2025-01-02.m4a');
    writeFileSync(audioPath, Buffer.concat([Buffer.from('\0\0\0\x18ftypM4A '), Buffer.alloc(40_000, 7)]));
    const s = await openStation({ dialog: audioPath });
    try {
      s.station.openView('recording');
      await s.click('import-recording');
      await waitFor(async () => (await serverItems(s.config.vaultKey))[0]?.item.status === 'ready', 'the first upload');
      const handles = s.profile.mediaHandles().size;
      await s.click('import-recording');
      await waitFor(() => s.statuses.includes(CONSOLE_TEXTS.duplicateLocal), 'the duplicate status');
      assert.equal((await serverItems(s.config.vaultKey)).length, 1);
      const records = (await s.store.listTransfers()).filter((record) => record.kind === 'recording');
      assert.equal(records.length, 1);
      assert.equal(s.calls('native_file_pick').length, 2);
      await waitFor(() => s.profile.mediaHandles().size <= handles, 'the second copy discarded');
    } finally {
      await s.stop();
    }
  });

  test('an uploaded recording: cancel its processing, keep it, delete it', async () => {
    const audioPath = join(root, 'interview.m4a');
    writeFileSync(audioPath, Buffer.concat([Buffer.from('\0\0\0\x18ftypM4A '), Buffer.alloc(30_000, 9)]));
    const s = await openStation({ dialog: audioPath });
    try {
      s.station.openView('recording');
      await s.click('import-recording');
      const [stored] = await waitFor(async () => {
        const items = await serverItems(s.config.vaultKey);
        return items[0]?.item.status === 'ready' ? items : null;
      }, 'the upload');
      const id = stored.item.id;
      const card = () => s.document.querySelector(`#transfer-list [data-transfer-id="${id}"]`);
      const button = (action) => card()?.querySelector(`[data-action="${action}"]`);
      await waitFor(async () => {
        await s.station.refreshList({ manual: true });
        return button('cancel-processing');
      }, 'the processing buttons');
      assert.match(card().textContent, /等待 Mac 处理/);
      assert.equal(button('delete').textContent, '删除录音');

      button('cancel-processing').click();
      await waitFor(() => s.toasts.includes(CONSOLE_TEXTS.cancelled), 'the cancel');
      assert.equal(s.confirms.at(-1).message, CONSOLE_TEXTS.cancelMessage);
      assert.equal(stored.item.controlState, 'cancelled');
      assert.equal((await s.store.getTransfer(id)).pendingControl ?? null, null, 'the control is settled');

      await waitFor(() => button('keep')?.textContent === CONSOLE_TEXTS.keepOn, 'the keep button');
      button('keep').click();
      await waitFor(() => stored.item.keep === true, 'kept on the server');
      await waitFor(() => button('keep')?.textContent === CONSOLE_TEXTS.keepOff, 'the keep button turned');

      button('delete').click();
      await waitFor(() => s.toasts.includes(CONSOLE_TEXTS.recordingDeleted), () => `the deletion (${s.toasts.join(' / ')})`);
      assert.equal(s.confirms.at(-1).message, CONSOLE_TEXTS.recordingDeleteMessage);
      assert.equal(stored.item.status, 'deleted');
    } finally {
      await s.stop();
    }
  });

  test('a submission cut short by a restart is taken up again by the tick', async () => {
    const s = await openStation({ configured: false });
    try {
      await recordTone(s);
      const id = (await s.profile.call('native_recording_status')).recordingId;
      await s.click('recording-stop');
      await waitFor(() => s.toasts.includes(CONSOLE_TEXTS.stoppedDraft), 'the draft');
      s.config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() };
      await s.station.configurationChanged();
      // As a submission leaves the record when the app ends before staging.
      const vaultId = await transferVaultId(s.config.vaultKey);
      await s.store.patchTransfer(id, {
        localState: 'capturing', submitRequested: true, vaultId, destination: `${server.url}/api/transfers`,
      });
      await waitFor(async () => (await serverItems(s.config.vaultKey))[0]?.item.status === 'ready', 'the upload from the tick');
      assert.equal((await serverItems(s.config.vaultKey))[0].item.id, id);
    } finally {
      await s.stop();
    }
  });

  test('a full disk ends the recording: the user is told, the audio and the list stay', async (t) => {
    // The media folder on a file system of its own, 2 MiB, filled while recording.
    const disk = smallMediaDisk('2m');
    const s = await openStation({ configured: false, prepare: (dirs) => disk.prepare(dirs) });
    try {
      if (disk.path === null) {
        t.skip('mounting a small file system needs root');
        return;
      }
      await recordTone(s);
      const id = (await s.profile.call('native_recording_status')).recordingId;
      disk.fill();
      await waitFor(() => s.toasts.includes(NATIVE_FALLBACK_TEXT), 'the failure said');
      assert.ok(s.statuses.includes(NATIVE_FALLBACK_TEXT), 'in the status line too');
      assert.equal(s.toasts.filter((text) => text === NATIVE_FALLBACK_TEXT).length, 1);
      await waitFor(() => s.state() !== 'recording', 'the recording ended');
      const listed = await s.profile.call('native_recording_list');
      assert.deepEqual(listed.map((r) => [r.recordingId, r.status]), [[id, 'interrupted']]);
      assert.ok(listed[0].byteLength > 4000, String(listed[0].byteLength));
    } finally {
      disk.unmount();
      await s.stop();
    }
  });

  test('a recorder that cannot set its store right at start-up (full disk): the station opens, says why, shows the recording', async (t) => {
    // The media folder on a full file system of its own, holding a recording
    // that an earlier run left "recording".
    const disk = smallMediaDisk('1m');
    const id = crypto.randomUUID();
    const s = await openStation({
      configured: false,
      prepare: (dirs) => {
        disk.prepare(dirs);
        if (disk.path === null) return; // Not root: skipped below.
        const dir = disk.path;
        const name = '录音 2026-01-02T03-04-05.678Z.m4a';
        writeFileSync(join(dir, `${id}.recording.json`), JSON.stringify({
          recordingId: id, handle: id, name, mime: 'audio/mp4', status: 'recording',
          startedAt: '2026-01-02T03:04:05.678Z', endedAt: null, durationMs: 130, byteLength: 0, error: null,
          capturePending: 0, checkpointAt: '2026-01-02T03:04:05.678Z',
        }));
        writeFileSync(join(dir, `${id}.bin`), Buffer.alloc(3000, 7));
        writeFileSync(join(dir, `${id}.json`), JSON.stringify({
          handle: id, name, mime: 'audio/mp4', byteLength: 0, owned: true, complete: false,
        }));
        disk.fill();
      },
    });
    try {
      if (disk.path === null) {
        t.skip('mounting a small file system needs root');
        return;
      }
      // Said once as a toast, and kept on the recording view's problem line.
      const problem = () => s.document.querySelector('#recording-console .recording-problem')?.textContent;
      await waitFor(() => s.toasts.includes(NATIVE_FALLBACK_TEXT), 'the problem said');
      assert.ok(s.statuses.includes(NATIVE_FALLBACK_TEXT), 'in the status line too');
      assert.equal(problem(), NATIVE_FALLBACK_TEXT);
      await s.station.refreshList({ manual: true });
      assert.equal(problem(), NATIVE_FALLBACK_TEXT, 'still there after a refresh');
      // The recording is there, as the recorder lists it; nothing on disk changed.
      s.station.openView('recording');
      const card = await waitFor(() => s.document.querySelector(`#transfer-list [data-transfer-id="${id}"]`),
        'the recording\'s card');
      assert.match(card.textContent, /录音曾中断，原文件已保留/);
      const listed = await s.profile.call('native_recording_list');
      assert.deepEqual(listed.map((r) => [r.recordingId, r.status]), [[id, 'interrupted']]);
      assert.equal(JSON.parse(readFileSync(join(disk.path, `${id}.recording.json`), 'utf8')).status, 'recording');

      // Room again: the recording is set right on disk, and once a recording
      // runs the problem line is gone.
      rmSync(join(disk.path, 'filler'));
      await waitFor(() => JSON.parse(readFileSync(join(disk.path, `${id}.recording.json`), 'utf8')).status === 'interrupted',
        'the manifest recovered');
      await recordTone(s);
      await waitFor(() => problem() === '', 'the problem line cleared');
    } finally {
      disk.unmount();
      await s.stop();
    }
  });

  // What the controls show in each state: the state line, the entry's text
  // and label, and which buttons are shown.
  function controls(s) {
    const shown = (id) => !s.$(id).hidden;
    return {
      state: s.$('recording-state').textContent,
      entry: s.$('record-entry-label').textContent,
      label: s.$('open-recordings').getAttribute('aria-label'),
      shown: ['recording-submit', 'recording-pause', 'recording-stop', 'recording-cancel', 'recording-album',
        'record-entry-stop'].filter(shown).map((id) => id.replace(/^record(ing)?-/, '')),
    };
  }

  test('the controls through the states of a recording', async () => {
    const expected = {
      idle: { state: '首页点一次开始录音，也可导入已有音频', entry: '开始录音', label: '开始录音', shown: [] },
      recording: {
        state: '正在录音，随时添加材料', entry: /^暂停 00:0\d$/, label: '暂停录音', shown: ['pause', 'stop', 'cancel', 'album', 'entry-stop'],
      },
      paused: {
        state: '已暂停，可以继续或删除录音', entry: /^继续 00:0\d$/, label: '继续录音', shown: ['pause', 'stop', 'cancel', 'album', 'entry-stop'],
      },
      draft: { state: '已保存在本机，可整理或删除', entry: '开始录音', label: '开始录音', shown: ['submit', 'album'] },
      submitted: { state: '录音已结束，后台上传和整理状态见下方', entry: '开始录音', label: '开始录音', shown: [] },
    };
    const check = (s, name) => {
      const seen = controls(s);
      const want = expected[name];
      assert.equal(seen.state, want.state, name);
      if (want.entry instanceof RegExp) assert.match(seen.entry, want.entry, name);
      else assert.equal(seen.entry, want.entry, name);
      assert.equal(seen.label, want.label, name);
      assert.deepEqual(seen.shown, want.shown, name);
    };
    const s = await openStation({ configured: false });
    try {
      check(s, 'idle');
      await recordTone(s);
      await waitFor(() => !s.$('recording-pause').disabled, 'the controls');
      check(s, 'recording');
      assert.equal(s.$('recording-pause').title, '暂停录音');
      await s.click('recording-pause');
      await waitFor(() => s.state() === 'paused' && !s.$('recording-pause').disabled, 'the pause');
      check(s, 'paused');
      assert.equal(s.$('recording-pause').title, '继续录音');
      assert.equal(s.$('recording-dock-toggle').textContent, '继续');
      await s.click('recording-stop');
      await waitFor(() => s.toasts.includes(CONSOLE_TEXTS.stoppedDraft), 'the draft');
      await waitFor(() => !s.$('recording-submit').disabled, 'the draft controls');
      check(s, 'draft');
      // Unconfigured, the draft is listed as the recorder's own entry.
      const card = await waitFor(() => s.document.querySelector('#transfer-list [data-transfer-id]'), 'the draft card');
      assert.match(card.textContent, /本机草稿，等待你确认/);
      assert.match(card.textContent, /仅在本机，尚未上传或产生 AI 费用/);
      assert.deepEqual([...card.querySelectorAll('button')].map((b) => b.textContent),
        ['上传并整理', '从相册添加材料', '查看材料照片', '导出本机录音']);

      s.config = { serverUrl: server.url, serverToken: TOKEN, vaultKey: generateVaultKey() };
      await s.station.configurationChanged();
      await s.click('recording-submit');
      await waitFor(async () => (await serverItems(s.config.vaultKey))[0]?.item.status === 'ready', 'the upload');
      await waitFor(() => s.$('recording-state').textContent === expected.submitted.state, 'the submitted state');
      check(s, 'submitted');
    } finally {
      await s.stop();
    }
  });

  test('while the microphone permission is asked the controls say so; an unanswered request ends the start', async () => {
    const s = await openStation({ env: { ORVANE_TEST_MICROPHONE: 'unanswered', ORVANE_TEST_PERMISSION_WAIT_MS: '3000' } });
    try {
      s.$('open-recordings').click();
      await waitFor(() => s.state() === 'starting', 'the start');
      assert.deepEqual(controls(s), {
        state: '等待录音权限，可随时放弃', entry: '正在启动…', label: '正在启动录音', shown: ['pause', 'stop', 'cancel'],
      });
      assert.equal(s.$('open-recordings').disabled, true);
      assert.equal(s.$('recording-dock-status').textContent, '正在启动录音，等待麦克风授权');
      await waitFor(() => s.state() !== 'starting', 'the end of the start');
      assert.notEqual(s.state(), 'recording');
      // The controls are drawn after the state they show.
      await waitFor(() => !s.$('open-recordings').disabled, 'the entry button enabled again');
      assert.equal(s.station.getUpdateSafety().recording, false);
    } finally {
      await s.stop();
    }
  });

  test('a start for an id that already has a record counts as done and starts nothing', async () => {
    const s = await openStation();
    try {
      const id = crypto.randomUUID();
      await s.store.putTransfer({ id, kind: 'recording', localState: 'draft', createdAt: 1, metadata: { name: 'x', durationMs: 0 } });
      const result = await s.station.recordings.recordingOperation('start', { recordingId: id, shortcutRequestId: crypto.randomUUID() });
      assert.equal(result.handled, true);
      assert.equal(s.calls('native_recording_start').length, 0);
      assert.equal(await s.profile.call('native_recording_status'), null);
    } finally {
      await s.stop();
    }
  });

  test('a recording chosen in the sources panel is imported and uploaded once', async () => {
    const folder = join(root, 'voice');
    mkdirSync(folder);
    const then = new Date(Date.now() - 120_000);
    for (const [name, fill] of [['a.m4a', 1], ['b.m4a', 2]]) {
      writeFileSync(join(folder, name), Buffer.concat([Buffer.from('\0\0\0\x18ftypM4A '), Buffer.alloc(20_000, fill)]));
      utimesSync(join(folder, name), then, then);
    }
    const s = await openStation({ dialog: folder });
    try {
      s.station.openView('recording');
      await s.click('add-recording-source');
      const status = () => s.document.querySelector('.recording-source-status').textContent;
      await waitFor(() => status() === '首次扫描：请在下方选择历史录音。', () => `the chooser (${status()})`);
      const [first] = s.document.querySelectorAll('.recording-history-choices input');
      const chosenName = first.closest('label').textContent;
      first.checked = true;
      s.document.querySelector('.recording-history-group button').click();
      await waitFor(() => status().startsWith('已保存 1 份整理任务'), () => `the submission (${status()})`);
      const [stored] = await waitFor(async () => {
        const items = await serverItems(s.config.vaultKey);
        return items[0]?.item.status === 'ready' ? items : null;
      }, 'the upload');
      assert.equal(stored.item.kind, 'recording');
      const metadata = await openMetadata(stored.item, stored.item.encryptedMetadata, s.config.vaultKey);
      assert.equal(metadata.name, chosenName);
      s.document.getElementById('scan-recordings').click();
      await waitFor(() => status() === '没有新的录音，不会重复生成笔记。', () => `the second scan (${status()})`);
      assert.equal((await serverItems(s.config.vaultKey)).length, 1);
    } finally {
      await s.stop();
    }
  });
});
