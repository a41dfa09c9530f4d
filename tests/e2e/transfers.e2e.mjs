// Acceptance of the transfer station in the real app: a file picked in the
// native dialog reaches the fake server through the native upload queue,
// is listed in the station, and a delete removes it from the server; and
// the same between two instances, with a dropped folder, a pause and a
// resume, a download and a save.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { passedAll, runScenario, runTogether, startDriver } from './lib/accept.mjs';
import { downloadTransfer, listServerTransfers } from '../../web/transfers/transfer-client.js';
import { bytesOf } from '../web/lib/fixtures.mjs';

const CHUNK = 8_388_608;

// Polls `check` until it answers something; ends early when the pages ended.
async function waitUntil(check, what, running, capMs = 180_000) {
  let ended = false;
  running.then(() => { ended = true; }, () => { ended = true; });
  const end = Date.now() + capMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (ended) throw new Error(`the pages ended before ${what}`);
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

let driver;
before(async () => { driver = await startDriver(); });
after(() => driver?.close());

test('a picked file is sent, listed and deleted', async () => {
  await runScenario(driver, ['A'], async ({ server, vaultId, instances: [a] }) => {
    const name = 'report.bin';
    const source = join(a.dirs.home, name);
    const bytes = Buffer.alloc(300_000);
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 7) % 253;
    writeFileSync(source, bytes);
    const run = await a.run('accept-transfer-send.page.js', { name }, { env: { ORVANE_TEST_DIALOG: source } });
    passedAll(assert, run, 2);
    const id = run.stdout.match(/^transferId (\S+)$/m)?.[1];
    assert.ok(id, run.stdout);
    const item = server.transfers.item(vaultId, id).item;
    assert.equal(item.byteLength, bytes.length);
    assert.equal(item.status, 'deleted');
    assert.deepEqual(readFileSync(source), bytes, 'the source file is unchanged');
  });
});

// A picked folder's packing is the station's current job: its stage and
// share show, held half way by the test app, and 取消整理 stops it, leaving
// neither a transfer nor a packed archive behind.
test('a picked folder shows its packing and 取消整理 cancels it', async () => {
  await runScenario(driver, ['A'], async ({ server, vaultId, instances: [a] }) => {
    const folder = join(a.dirs.home, 'big');
    mkdirSync(join(folder, 'inner'), { recursive: true });
    writeFileSync(join(folder, 'a.bin'), bytesOf(6_000_000, 3));
    writeFileSync(join(folder, 'inner', 'b.bin'), bytesOf(4_000_000, 4));
    const run = await a.run('accept-transfer-pack-cancel.page.js', {}, {
      env: { ORVANE_TEST_DIALOG: folder, ORVANE_TEST_FAIL_AT: 'folder_pick.half_way' },
    });
    passedAll(assert, run, 1);
    assert.match(run.stdout, /^packing 整理文件夹 · \d+% · [\d.]+ MB \/ 10\.0 MB$/m);
    assert.equal(server.transfers.vault(vaultId)?.size ?? 0, 0, 'nothing reached the server');
    const left = readdirSync(join(a.dirs.data, 'app.orvane.desktop', 'native-media'))
      .filter((name) => /\.(json|bin)$/.test(name));
    assert.deepEqual(left, [], 'the half-packed archive was discarded');
  });
});

// Over a slow link the bars of an upload and of its download move with the
// bytes, never back, and name the time left; the download's save onto the
// picked file's own name is asked again with a free name, then refused and
// said. A dropped file whose name ends in a dot is sent beside a folder.
test('a paced upload and download: bars that move forward with the bytes', async () => {
  await runScenario(driver, ['A'], async ({ server, instances: [a] }) => {
    const name = 'paced.bin';
    const source = join(a.dirs.home, name);
    const data = bytesOf(3 * CHUNK + 7_000, 23);
    writeFileSync(source, data);
    const dottedName = 'trailing dot.';
    writeFileSync(join(a.dirs.home, dottedName), 'dotted\n');
    const folder = join(a.dirs.home, 'album');
    mkdirSync(folder);
    writeFileSync(join(folder, 'a.txt'), 'a\n');
    server.knobs.pace = { path: /\/chunks\/\d+$/, bytesPerSecond: 2_000_000 };
    // Straight to the server: the relay in front of it would take in whole
    // chunks at once, which the sender then counts as sent.
    a.seed({ serverUrl: server.url });
    const run = await a.run('accept-transfer-paced.page.js', {
      chunks: 4, dotted: join(a.dirs.home, dottedName), dottedName, folder, folderName: 'album',
    }, { env: { ORVANE_TEST_DIALOG: source } });
    passedAll(assert, run, 3);
    const asked = run.stderr.split('\n').filter((line) => line.startsWith('dialog: '))
      .map((line) => JSON.parse(line.slice('dialog: '.length))).filter((dialog) => dialog.name !== null);
    assert.deepEqual(asked.map((dialog) => [dialog.title, dialog.name, dialog.folder]), [
      ['导出文件（请选择新文件名）', name, null],
      ['这个文件名已被占用，未覆盖原有文件；请换一个新文件名', 'paced (2).bin', a.dirs.home],
    ]);
    assert.deepEqual(readFileSync(source), data, 'the picked file is not overwritten');
  });
});

// The station between two instances: a folder dropped on A arrives on the
// server as a ZIP of its tree; a file picked on A shows its progress while
// the server holds its second chunk, is paused and resumed without sending
// its confirmed chunk again; B downloads it and saves it byte for byte, then
// downloads the folder with its station closed at once and is refused the
// save onto the same name; A deletes the file and it leaves the server's list.
test('two instances: a dropped folder, a paused and resumed file, its download and its deletion', async () => {
  await runScenario(driver, ['A', 'B'], async ({ server, serverUrl, token, vaultKey, vaultId, instances: [a, b] }) => {
    const config = { serverUrl, serverToken: token, vaultKey };
    const folder = join(a.dirs.home, 'project');
    const tree = {
      'a.txt': Buffer.from('first file\n'),
      'sub/b.bin': bytesOf(70_000, 5),
      'sub/deeper/c.txt': Buffer.from('deep inside\n'),
    };
    for (const [path, bytes] of Object.entries(tree)) {
      mkdirSync(join(folder, dirname(path)), { recursive: true });
      writeFileSync(join(folder, path), bytes);
    }
    mkdirSync(join(folder, 'empty'));
    const fileName = 'measurements.bin';
    const source = join(a.dirs.home, fileName);
    const data = bytesOf(2 * CHUNK + 5_000, 9);
    writeFileSync(source, data);

    // The server holds every second chunk until the file's upload was paused.
    server.knobs.stallMs = Infinity;
    server.knobs.stallPath = /\/chunks\/1$/;
    const isChunk = (entry, id, index) => entry.path === `/api/transfers/${id}/chunks/${index}`;
    let fileId = null;
    const [sent] = await runTogether(driver, [a.run('accept-transfer-drop.page.js', {
      folder, folderName: 'project', folderLine: '3 个文件 · 4 个文件夹 · ZIP 保留目录结构', fileName,
    }, { env: { ORVANE_TEST_DIALOG: source } })], async (running) => {
      const held = await waitUntil(() => server.log.find((entry) => entry.method === 'PUT' && entry.outcome === 'stalled'
        && /\/chunks\/1$/.test(entry.path)), 'the held chunk', running);
      fileId = held.path.split('/')[3];
      driver.mail.set('held', true);
      await driver.waitMail(['paused'], running);
      assert.equal(driver.mail.get('paused'), fileId);
      server.knobs.stallMs = 0;
      server.knobs.stallPath = null;
      server.cutStalls();
      driver.mail.set('unheld', true);
    });
    passedAll(assert, sent, 2);
    assert.equal(sent.stdout.match(/^fileId (\S+)$/m)?.[1], fileId, sent.stdout);
    const folderId = sent.stdout.match(/^folderId (\S+)$/m)?.[1];
    assert.ok(folderId, sent.stdout);
    // The drop reached both drag hooks; it is still one transfer.
    assert.deepEqual([...server.transfers.vault(vaultId).keys()].sort(), [fileId, folderId].sort());

    // The folder: one ZIP holding the tree as it was, empty folder included.
    const zipped = [];
    const item = await downloadTransfer({
      id: folderId, config, fetchImpl: fetch, writeChunk: (bytes) => { zipped.push(Buffer.from(bytes)); },
    });
    assert.equal(item.metadata.name, 'project.zip');
    assert.equal(item.metadata.mime, 'application/zip');
    assert.deepEqual(item.metadata.folder, { version: 1, name: 'project', entryCount: 7, fileCount: 3, directoryCount: 4 });
    const zipPath = join(a.dirs.home, 'received.zip');
    writeFileSync(zipPath, Buffer.concat(zipped));
    const entries = execFileSync('unzip', ['-Z1', zipPath], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();
    assert.deepEqual(entries, ['project/', 'project/a.txt', 'project/empty/', 'project/sub/', 'project/sub/b.bin',
      'project/sub/deeper/', 'project/sub/deeper/c.txt']);
    for (const [path, bytes] of Object.entries(tree)) {
      assert.deepEqual(execFileSync('unzip', ['-p', zipPath, `project/${path}`]), bytes, path);
    }

    // The file: its confirmed first chunk went out once; the held one again after the resume.
    const puts = (index) => server.log.filter((entry) => entry.method === 'PUT' && isChunk(entry, fileId, index));
    assert.equal(puts(0).length, 1, 'the confirmed chunk was not sent again');
    assert.deepEqual(puts(1).map((entry) => entry.outcome).filter((o) => o === 'answered'), ['answered']);
    assert.equal(puts(2).length, 1);
    assert.equal(server.transfers.item(vaultId, fileId).item.status, 'ready');
    assert.deepEqual(readFileSync(source), data, 'the source file is unchanged');

    const savePath = join(b.dirs.home, 'saved.bin');
    const received = await b.run('accept-transfer-receive.page.js', { fileId, fileName }, { env: { ORVANE_TEST_DIALOG: savePath } });
    passedAll(assert, received, 1);
    assert.ok(readFileSync(savePath).equals(data), 'the saved file is byte-identical');
    // The folder, downloaded with the station closed at once, is still verified;
    // its save onto the same name is refused and leaves the saved file alone.
    server.knobs.stallMs = 2_000;
    server.knobs.stallPath = new RegExp(`/${folderId}/chunks/`);
    const closed = await b.run('accept-transfer-receive-closed.page.js', { folderId }, { env: { ORVANE_TEST_DIALOG: savePath } });
    server.knobs.stallMs = 0;
    server.knobs.stallPath = null;
    passedAll(assert, closed, 1);
    assert.ok(readFileSync(savePath).equals(data), 'the saved file is not overwritten');

    const deleted = await a.run('accept-transfer-delete.page.js', { id: fileId });
    passedAll(assert, deleted, 1);
    assert.equal(server.transfers.item(vaultId, fileId).item.status, 'deleted');
    // The server still names it, as deleted: only the folder is left to download.
    const listed = await listServerTransfers({ config, fetchImpl: fetch });
    assert.equal(listed.find((entry) => entry.id === fileId)?.status, 'deleted');
    assert.deepEqual(listed.filter((entry) => entry.status === 'ready').map((entry) => entry.id), [folderId],
      'only the folder is left on the server');
    assert.ok(readFileSync(savePath).equals(data), 'the saved copy stays');
  });
});
