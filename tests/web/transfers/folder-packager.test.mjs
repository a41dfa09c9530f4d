import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  FolderTransferError,
  collectDirectoryHandle,
  collectDrop,
  collectFileList,
  normalizeFolderPath,
  packFolder,
  snapshotDrop,
  validateFolderMetadata,
  validateFolderName,
} from '../../../web/transfers/folder-packager.js';
import { CMD_BINARY, cmdShellAvailable } from '../lib/cmd-shell.mjs';

function fails(code, text) {
  return (error) => {
    assert.ok(error instanceof FolderTransferError, `expected FolderTransferError, got ${error?.name}: ${error?.message}`);
    assert.equal(error.name, 'FolderTransferError');
    assert.equal(error.code, code);
    if (text !== undefined) assert.equal(error.message, text);
    return true;
  };
}

const fileOf = (path, bytes) => ({ path, byteLength: bytes.length, read: async (start, end) => bytes.slice(start, end) });
const dirOf = (path) => ({ path, directory: true });
const text = (value) => new TextEncoder().encode(value);

async function readAll(packed) {
  const out = new Uint8Array(packed.byteLength);
  for (let start = 0; start < packed.byteLength; start += 8_388_608) {
    const end = Math.min(start + 8_388_608, packed.byteLength);
    out.set(await packed.read(start, end), start);
  }
  return out;
}

// The entries of a stored archive, read from its central directory.
function centralEntries(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const end = bytes.length - 22;
  assert.equal(view.getUint32(end, true), 0x06054b50);
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const entries = [];
  for (let i = 0; i < count; i += 1) {
    assert.equal(view.getUint32(at, true), 0x02014b50);
    const nameLength = view.getUint16(at + 28, true);
    entries.push({
      at,
      path: new TextDecoder().decode(bytes.subarray(at + 46, at + 46 + nameLength)),
      crc: view.getUint32(at + 16, true),
      size: view.getUint32(at + 24, true),
      external: view.getUint32(at + 38, true),
      madeBy: view.getUint16(at + 4, true),
      local: view.getUint32(at + 42, true),
    });
    at += 46 + nameLength;
  }
  return entries;
}

describe('path and metadata rules', () => {
  test('normalizeFolderPath', () => {
    const good = [
      ['A/b.txt', {}, 'A/b.txt'],
      ['A/sub/', { directory: true }, 'A/sub/'],
      ['A/COM0', {}, 'A/COM0'],
      ['A/conx', {}, 'A/conx'],
      ['A/文件 1.md', {}, 'A/文件 1.md'],
      [`A/${'é'.repeat(120)}`, {}, `A/${'é'.repeat(120)}`],
    ];
    for (const [path, options, expected] of good) assert.equal(normalizeFolderPath(path, options), expected, path);
    const bad = ['', 'A//b', 'A/./b', 'A/../b', 'A\\b', 'A/b.', 'A/b ', 'A/a:b', 'A/a*b', 'A/a?b', 'A/a"b', 'A/a|b', 'A/a<b',
      'A/CON', 'A/con.txt', 'A/Lpt1', 'A/COM¹.log', 'A/clock$', 'A/CONIN$.x', 'A/nul', 'A/\u0001', 'A/\u200b', 'A/\ud800',
      'A/sub/', `A/${'é'.repeat(121)}`, `A/${'a'.repeat(241)}`, `${'a/'.repeat(512)}a`, 42];
    for (const path of bad) assert.throws(() => normalizeFolderPath(path), fails('invalid_folder_path', '文件夹路径不兼容，原文件没有修改'), String(path));
    assert.throws(() => normalizeFolderPath('A//', { directory: true }), fails('invalid_folder_path'));
    assert.equal(normalizeFolderPath(Array(32).fill('d').join('/')), Array(32).fill('d').join('/'));
    assert.throws(() => normalizeFolderPath(Array(33).fill('d').join('/')), fails('folder_depth_limit', '文件夹层级太深，最多支持 32 层'));
  });

  test('folder names and metadata', () => {
    assert.equal(validateFolderName('照'.repeat(80)), '照'.repeat(80));
    for (const name of ['照'.repeat(81), 'a'.repeat(121), 'a/b', 'CON', '']) assert.throws(() => validateFolderName(name), fails('invalid_folder_path'), name);
    const good = { version: 1, name: 'Fotos', entryCount: 3, fileCount: 2, directoryCount: 1 };
    const checked = validateFolderMetadata({ directoryCount: 1, fileCount: 2, entryCount: 3, name: 'Fotos', version: 1 });
    assert.deepEqual(Object.keys(checked), ['version', 'name', 'entryCount', 'fileCount', 'directoryCount']);
    assert.deepEqual(checked, good);
    assert.equal(validateFolderMetadata(null), null);
    assert.equal(validateFolderMetadata(undefined), null);
    const bad = [
      { ...good, version: 2 }, { ...good, extra: 1 }, { ...good, entryCount: 10_001, fileCount: 10_000 }, { ...good, directoryCount: 0, fileCount: 3 },
      { ...good, fileCount: 1 }, { ...good, name: 'a/b' }, { ...good, entryCount: 3.5 }, [good], 'x',
    ];
    for (const value of bad) assert.throws(() => validateFolderMetadata(value), fails('invalid_folder_metadata', '文件夹信息无效'), JSON.stringify(value));
  });
});

describe('packFolder', () => {
  test('a file list gains its parent folders, sorted; the archive reads back in any range', async () => {
    const events = [];
    const packed = await packFolder({ name: 'A', entries: [fileOf('A/b/c.txt', text('hello'))], onProgress: (event) => events.push(event) });
    assert.equal(packed.name, 'A.zip');
    assert.equal(packed.mime, 'application/zip');
    assert.deepEqual(packed.folder, { version: 1, name: 'A', entryCount: 3, fileCount: 1, directoryCount: 2 });
    const whole = await readAll(packed);
    const entries = centralEntries(whole);
    assert.deepEqual(entries.map((entry) => entry.path), ['A/', 'A/b/', 'A/b/c.txt']);
    assert.deepEqual(entries.map((entry) => entry.external), [16, 16, 0]);
    assert.equal(entries[2].crc, 0x3610a686); // CRC-32 of "hello"
    assert.equal(packed.byteLength, 22 + 3 * 76 + 2 * (2 + 4 + 9) + 5);
    const last = await packed.read(packed.byteLength - 1, packed.byteLength);
    assert.deepEqual([...last], [whole[whole.length - 1]]);
    for (const [start, end] of [[0, 0], [0, 31], [29, 120], [100, packed.byteLength]]) {
      assert.deepEqual([...(await packed.read(start, end))], [...whole.subarray(start, end)], `${start}..${end}`);
    }
    assert.deepEqual(events.map((event) => event.done), [false, false, true]);
    assert.deepEqual(events.at(-1), { phase: 'preparing_folder', loaded: 5, total: 5, entryCount: 3, done: true });
  });

  test('collisions and root rules', async () => {
    const cases = [
      [[fileOf('A/x', text('1')), fileOf('A/x/y', text('2'))], 'folder_path_collision', '文件与文件夹路径冲突，请调整后重试'],
      [[fileOf('A/x', text('1')), dirOf('A/x/')], 'folder_path_collision', '文件夹有大小写或 Unicode 重名路径，请调整后重试'],
      [[fileOf('A/a.txt', text('1')), fileOf('A/A.TXT', text('2'))], 'folder_path_collision', '文件夹有大小写或 Unicode 重名路径，请调整后重试'],
      [[fileOf('A/\u00e9', text('1')), fileOf('A/e\u0301', text('2'))], 'folder_path_collision', '文件夹有大小写或 Unicode 重名路径，请调整后重试'],
      [[fileOf('A/X/y', text('1')), dirOf('A/x/')], 'folder_path_collision', '文件与文件夹路径冲突，请调整后重试'],
      [[fileOf('B/x', text('1'))], 'folder_root_mismatch', '文件夹项目不属于所选根目录'],
      [[fileOf('A', text('1'))], 'folder_path_collision', '根目录必须是文件夹'],
      [[{ path: 'A/x', byteLength: -1, read: async () => new Uint8Array(0) }], 'invalid_folder_selection', '文件夹内文件无法读取'],
      [[{ path: 'A/x', byteLength: 1 }], 'invalid_folder_selection', '文件夹内文件无法读取'],
      [[{ path: 'A/x', byteLength: 1_999_999_999, read: async () => 0 }, { path: 'A/y', byteLength: 1, read: async () => 0 }], 'folder_size_limit', '文件夹合计必须小于 2 GB'],
      [[{ path: 'A/x', byteLength: 1_999_999_900, read: async () => 0 }], 'folder_size_limit', '打包后的文件夹必须小于 2 GB'],
      [Array.from({ length: 10_001 }, (_, i) => dirOf(`A/d${i}/`)), 'folder_entry_limit', '文件夹项目过多，最多支持 10000 项'],
      [Array.from({ length: 10_000 }, (_, i) => dirOf(`A/d${i}/`)), 'folder_entry_limit', '文件夹项目过多，最多支持 10000 项'],
    ];
    for (const [entries, code, message] of cases) {
      await assert.rejects(packFolder({ name: 'A', entries }), fails(code, message), entries.slice(0, 2).map((e) => e.path).join(','));
    }
    // Long paths: the path information is limited to 8 MiB.
    const deep = `A/${Array(30).fill('p'.repeat(30)).join('/')}`;
    const many = Array.from({ length: 4_600 }, (_, i) => dirOf(`${deep}${String(i).padStart(5, '0')}/`));
    await assert.rejects(packFolder({ name: 'A', entries: many }), fails('folder_metadata_limit', '文件夹路径信息过大，请分批中转'));
  });

  test('sources that change: short reads, failing reads, edits after packing; ranges; aborts', async () => {
    const big = new Uint8Array(8_388_608 + 500_000).map((_, i) => i & 0xff);
    const source = Uint8Array.from(big);
    const packed = await packFolder({ name: 'A', entries: [fileOf('A/big.bin', source), fileOf('A/small', text('abc'))] });
    await assert.rejects(packed.read(0, 8_388_609), fails('invalid_folder_range', '文件夹读取范围无效'));
    for (const [start, end] of [[-1, 2], [5, 4], [0, packed.byteLength + 1], [0.5, 2]]) {
      await assert.rejects(packed.read(start, end), fails('invalid_folder_range'));
    }
    const whole = await readAll(packed);
    const bigEntry = centralEntries(whole).find((entry) => entry.path === 'A/big.bin');
    const dataStart = bigEntry.local + 30 + 'A/big.bin'.length;
    assert.deepEqual([...whole.subarray(dataStart, dataStart + 8)], [...big.subarray(0, 8)]);
    // One byte in the second MiB of the file changes after packing.
    source[1_048_576 + 7] ^= 0xff;
    assert.deepEqual([...(await packed.read(dataStart, dataStart + 1_048_576))], [...big.subarray(0, 1_048_576)]);
    await assert.rejects(packed.read(dataStart + 1_048_576, dataStart + 1_048_580), fails('folder_source_changed', '文件在准备后发生变化，请重新选择文件夹'));

    const short = { path: 'A/s', byteLength: 10, read: async (start, end) => new Uint8Array(end - start - 1) };
    await assert.rejects(packFolder({ name: 'A', entries: [short] }), fails('folder_source_changed', '文件在准备期间发生变化，请重新选择'));
    const broken = { path: 'A/s', byteLength: 10, read: async () => { throw new Error('EIO'); } };
    await assert.rejects(packFolder({ name: 'A', entries: [broken] }), fails('folder_source_unavailable', '文件夹内文件暂时无法读取，请重新选择'));

    const controller = new AbortController();
    const reason = new DOMException('stopped', 'AbortError');
    const stopping = { path: 'A/s', byteLength: 3_000_000, read: async (start, end) => {
      controller.abort(reason);
      return new Uint8Array(end - start);
    } };
    await assert.rejects(packFolder({ name: 'A', entries: [stopping], signal: controller.signal }), (error) => error === reason);
    await assert.rejects(packed.read(0, 10, { signal: controller.signal }), (error) => error === reason);
  });

  test('the archive equals the native packer\'s for the same tree, but for version-made-by and external attributes', { skip: cmdShellAvailable() ? false : 'orvane-cmd is not built' }, async () => {
    const root = mkdtempSync(join(tmpdir(), 'orvane-pack-'));
    try {
      const tree = join(root, 'src', 'Tree');
      const files = {
        'a.txt': 'hello\n',
        'b/zero': '',
        'sub/c.bin': 'x'.repeat(3_000_000),
        'sub/deeper/d.md': '# d\n',
        'Z-upper.txt': 'upper',
      };
      for (const [path, content] of Object.entries(files)) {
        mkdirSync(join(tree, path, '..'), { recursive: true });
        writeFileSync(join(tree, path), content);
      }
      mkdirSync(join(tree, 'sub', 'empty'), { recursive: true });
      const dirs = { data: join(root, 'd'), config: join(root, 'c'), cache: join(root, 'x'), home: join(root, 'h') };
      for (const dir of Object.values(dirs)) mkdirSync(dir);
      const answer = JSON.parse(execFileSync(CMD_BINARY, ['--data', dirs.data, '--config', dirs.config, '--cache', dirs.cache, 'native_folder_pick'], {
        env: { ...process.env, HOME: dirs.home, ORVANE_TEST_DIALOG: tree }, stdio: ['ignore', 'pipe', 'ignore'],
      }).toString());
      const native = readFileSync(join(dirs.data, 'native-media', `${answer.handle}.bin`));

      const entries = [];
      const walk = (dir, path) => {
        entries.push(dirOf(`${path}/`));
        for (const name of readdirSync(dir)) {
          const full = join(dir, name);
          if (statSync(full).isDirectory()) walk(full, `${path}/${name}`);
          else entries.push(fileOf(`${path}/${name}`, new Uint8Array(readFileSync(full))));
        }
      };
      walk(tree, 'Tree');
      const packed = await packFolder({ name: 'Tree', entries: entries.reverse() });
      assert.deepEqual(packed.folder, answer.folder);
      assert.equal(packed.byteLength, native.length);
      const web = await readAll(packed);
      const mine = centralEntries(web);
      const theirs = centralEntries(new Uint8Array(native));
      assert.deepEqual(mine.map((entry) => entry.path), theirs.map((entry) => entry.path));
      assert.ok(mine.every((entry) => entry.madeBy === 20));
      const blank = (bytes, list) => {
        const copy = Uint8Array.from(bytes);
        for (const entry of list) copy.fill(0, entry.at + 4, entry.at + 6).fill(0, entry.at + 38, entry.at + 42);
        return copy;
      };
      const a = blank(web, mine);
      const b = blank(native, theirs);
      const first = a.findIndex((value, i) => value !== b[i]);
      assert.equal(first, -1, `archives differ first at byte ${first}`);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
});

describe('intake', () => {
  const file = (name, content, relative) => {
    const made = new File([content], name);
    if (relative) Object.defineProperty(made, 'webkitRelativePath', { value: relative });
    return made;
  };

  test('a folder input groups files by their root and packs them', async () => {
    const sources = await collectFileList([file('c.txt', 'see', 'A/b/c.txt'), file('d.txt', 'dee', 'B/d.txt'), file('e', '', 'A/e')]);
    assert.deepEqual(sources.map((source) => [source.kind, source.name, source.entries.map((entry) => entry.path)]), [
      ['folder', 'A', ['A/b/c.txt', 'A/e']],
      ['folder', 'B', ['B/d.txt']],
    ]);
    const packed = await packFolder({ name: 'A', entries: sources[0].entries });
    assert.deepEqual(centralEntries(await readAll(packed)).map((entry) => entry.path), ['A/', 'A/b/', 'A/b/c.txt', 'A/e']);
    assert.deepEqual(await collectFileList([]), []);
    await assert.rejects(collectFileList([file('c.txt', 'x', 'c.txt')]), fails('folder_selection_unavailable', '浏览器没有提供目录结构，请重新选择文件夹'));
    await assert.rejects(collectFileList([file('c.txt', 'x', 'A/CON')]), fails('invalid_folder_path'));
    await assert.rejects(collectFileList(Array.from({ length: 129 }, (_, i) => file('f', 'x', `R${i}/f`))), fails('folder_selection_limit', '一次最多拖入 128 个文件或文件夹'));
  });

  const dirHandle = (name, children) => ({ kind: 'directory', name, async *values() { yield* children; } });
  const fileHandle = (name, content) => ({ kind: 'file', name, getFile: async () => file(name, content) });

  test('directory handles are walked; cycles and bad names are refused', async () => {
    const tree = dirHandle('Top', [fileHandle('a.txt', 'aa'), dirHandle('sub', [fileHandle('b.txt', 'b')]), dirHandle('empty', [])]);
    const source = await collectDirectoryHandle(tree);
    assert.deepEqual(source.entries.map((entry) => [entry.path, entry.byteLength]), [
      ['Top/', 0], ['Top/a.txt', 2], ['Top/sub/', 0], ['Top/sub/b.txt', 1], ['Top/empty/', 0],
    ]);
    assert.deepEqual([...(await source.entries[1].read(0, 2))], [97, 97]);
    const packed = await packFolder({ name: source.name, entries: source.entries });
    assert.equal(packed.folder.directoryCount, 3);
    const loop = { kind: 'directory', name: 'Loop', async *values() { yield loop; } };
    await assert.rejects(collectDirectoryHandle(loop), fails('folder_selection_unavailable', '无法完整读取所选文件夹，请重新选择；原文件没有修改'));
    await assert.rejects(collectDirectoryHandle(dirHandle('Top', [fileHandle('a:b', 'x')])), fails('invalid_folder_path'));
    await assert.rejects(collectDirectoryHandle(fileHandle('x', '')), fails('folder_selection_unavailable'));
    const failingList = (error) => ({ kind: 'directory', name: 'R', values: () => ({ [Symbol.asyncIterator]: () => ({ next: () => Promise.reject(error) }) }) });
    const refusing = failingList(new DOMException('no', 'NotAllowedError'));
    await assert.rejects(collectDirectoryHandle(refusing), fails('folder_selection_unavailable'));
    const aborted = failingList(new DOMException('stop', 'AbortError'));
    await assert.rejects(collectDirectoryHandle(aborted), fails('folder_selection_cancelled'));
  });

  test('drops: handles first, then legacy entries, then plain files', async () => {
    const legacyFile = (name, content) => ({ isFile: true, isDirectory: false, name, fullPath: `/L/${name}`, file: (ok) => ok(file(name, content)) });
    const legacyDir = { isFile: false, isDirectory: true, name: 'L', fullPath: '/L', createReader: () => {
      let done = false;
      return { readEntries: (ok) => { ok(done ? [] : [legacyFile('x.txt', 'xx')]); done = true; } };
    } };
    const item = (handle, entry, plain) => ({
      kind: 'file',
      getAsFileSystemHandle: handle === undefined ? undefined : () => (handle instanceof Error ? Promise.reject(handle) : Promise.resolve(handle)),
      webkitGetAsEntry: () => entry,
      getAsFile: () => plain,
    });
    const snapshot = snapshotDrop({
      items: [
        item(dirHandle('H', [fileHandle('h.txt', 'h')]), null, null),
        item(fileHandle('one.txt', '1'), null, null),
        item(undefined, legacyDir, null),
        item(new Error('gone'), null, file('plain.txt', 'p')),
        { kind: 'string' },
      ],
      files: [],
    });
    assert.equal(snapshot.items.length, 4);
    const sources = await collectDrop(snapshot);
    assert.deepEqual(sources.map((source) => (source.kind === 'folder' ? `${source.name}:${source.entries.map((e) => e.path).join(',')}` : `file:${source.file.name}`)), [
      'H:H/,H/h.txt', 'file:one.txt', 'L:L/,L/x.txt', 'file:plain.txt',
    ]);
    const onlyFiles = await collectDrop(snapshotDrop({ items: [], files: [file('f1', 'a'), file('f2', 'b')] }));
    assert.deepEqual(onlyFiles.map((source) => source.file.name), ['f1', 'f2']);
    assert.throws(() => snapshotDrop({ items: Array.from({ length: 129 }, () => item(undefined, null, file('a', 'a'))), files: [] }), fails('folder_selection_limit', '一次最多拖入 128 个文件或文件夹'));
    assert.throws(() => snapshotDrop({ items: [], files: Array.from({ length: 129 }, () => file('a', 'a')) }), fails('folder_selection_limit'));
    await assert.rejects(collectDrop({ version: 2, items: [], files: [] }), fails('invalid_folder_selection'));
    await assert.rejects(collectDrop(snapshotDrop({ items: [item({ kind: 'other' }, null, file('p', 'p'))], files: [] })), fails('folder_selection_unavailable'));
  });
});
