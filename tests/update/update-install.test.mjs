// Install through native_app_update from a test bundle of orvane-cmd: the
// backup, the swap of the bundle, hostile archives refused with the bundle
// intact, the confirmation by the next version ("ackReady") and its clean-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { chmodSync, existsSync, linkSync, mkdirSync, readFileSync, readdirSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { startFakeServer } from '../fake-server/server.mjs';
import { publishRelease } from '../fake-server/updates.mjs';
import { BUILD_DIR, CURRENT_VERSION, cmdBundle, infoPlist, makeBundle, stdioHost, tempRoot, update } from './lib/bundle.mjs';

const NEXT = '0.9.15';
const NEXT_CMD = join(BUILD_DIR, 'orvane-cmd-next');

async function server(t) {
  const s = await startFakeServer({ tls: true });
  t.after(() => s.close());
  s.env = { ORVANE_TEST_UPDATE_HOST: `127.0.0.1:${s.port}`, ORVANE_TEST_TRUST_CERT: s.certPath };
  return s;
}

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

// Every path below `dir` with its content (files), target (links) or mode.
function tree(dir, rel = '') {
  const out = {};
  for (const name of readdirSync(join(dir, rel)).sort()) {
    const path = rel ? `${rel}/${name}` : name;
    const full = join(dir, path);
    const st = statSync(full, { throwIfNoEntry: false });
    const lst = execFileSync('stat', ['-c', '%F %a', full]).toString().trim();
    if (lst.startsWith('directory')) {
      out[path] = lst;
      Object.assign(out, tree(dir, path));
    } else if (lst.startsWith('symbolic link')) {
      out[path] = `link ${execFileSync('readlink', [full]).toString().trim()}`;
    } else {
      out[path] = `${lst} ${st ? readFileSync(full).toString('base64').length : 0} ${execFileSync('sha256sum', [full]).toString().slice(0, 16)}`;
    }
  }
  return out;
}

// A bundle tree of the next release in a fresh folder; `shape` may change it
// before it is packed. Answers the archive.
function archiveOf(t, shape = () => {}, { top = 'Orvane.app', extraNames = [] } = {}) {
  const root = tempRoot(t, 'orvane-next-');
  const app = makeBundle(root, { binary: NEXT_CMD, executable: 'orvane-cmd', version: NEXT, name: top });
  shape(app, root);
  return execFileSync('tar', ['-czf', '-', '-P', '-C', root, top, ...extraNames], { maxBuffer: 1 << 30 });
}

async function downloaded(t, s, archive) {
  const b = cmdBundle(t);
  publishRelease(s, { version: NEXT, archive });
  const answer = await update(b, { action: 'download', version: NEXT }, { env: s.env });
  assert.ok(answer.ok, answer.error);
  return b;
}

const leftovers = (dir) => readdirSync(dir).filter((n) => n.startsWith('.orvane-') || n.endsWith('.part'));

test('hostile or foreign archives are refused before the swap; the bundle stays as it was', async (t) => {
  const s = await server(t);
  const cases = [
    { name: 'a .. component', archive: () => archiveOf(t, (app, root) => writeFileSync(join(root, 'evil'), 'x'), { extraNames: ['Orvane.app/../evil'] }) },
    { name: 'an absolute path', archive: () => { const r = tempRoot(t); writeFileSync(join(r, 'abs'), 'x'); return archiveOf(t, () => {}, { extraNames: [join(r, 'abs')] }); } },
    { name: 'a hard link', archive: () => archiveOf(t, (app) => linkSync(join(app, 'Contents', 'Info.plist'), join(app, 'Contents', 'Resources', 'hard'))) },
    { name: 'a FIFO', archive: () => archiveOf(t, (app) => execFileSync('mkfifo', [join(app, 'Contents', 'Resources', 'pipe')])) },
    { name: 'a link out', archive: () => archiveOf(t, (app) => symlinkSync('../../../outside', join(app, 'Contents', 'Resources', 'out'))) },
    { name: 'an absolute link', archive: () => archiveOf(t, (app) => symlinkSync('/etc/passwd', join(app, 'Contents', 'Resources', 'abs'))) },
    { name: 'two top folders', archive: () => archiveOf(t, (app, root) => mkdirSync(join(root, 'Other.app')), { extraNames: ['Other.app'] }) },
    { name: 'a top folder not *.app', archive: () => archiveOf(t, () => {}, { top: 'Orvane' }) },
    { name: 'another identifier', archive: () => archiveOf(t, (app) => writeFileSync(join(app, 'Contents', 'Info.plist'), infoPlist({ identifier: 'org.example.other', version: NEXT, executable: 'orvane-cmd' }))) },
    { name: 'another version', archive: () => archiveOf(t, (app) => writeFileSync(join(app, 'Contents', 'Info.plist'), infoPlist({ version: '0.9.16', executable: 'orvane-cmd' }))) },
    { name: 'not an ELF', archive: () => archiveOf(t, (app) => writeFileSync(join(app, 'Contents', 'MacOS', 'orvane-cmd'), '#!/bin/sh\necho hi\n')) },
    { name: 'not a tar.gz', archive: () => Buffer.from('plain bytes') },
  ];
  for (const c of cases) {
    const b = await downloaded(t, s, c.archive());
    const before = tree(b.app);
    const answer = await update(b, { action: 'install', version: NEXT }, { env: s.env });
    assert.equal(answer.error, 'update_install_failed', c.name);
    assert.deepEqual(tree(b.app), before, c.name);
    const stored = readJson(join(b.store, 'transaction.json'));
    assert.equal(stored.rollback, 'original_intact', c.name);
    assert.equal(stored.phase, 'error', c.name);
    assert.equal(stored.lastErrorCode, 'update_install_failed', c.name);
    assert.deepEqual(leftovers(b.root), [], c.name);
    assert.ok(!existsSync(join(b.root, 'outside')) && !existsSync(join(b.root, 'evil-copy')), c.name);
  }
});

test('install swaps the bundle; the next version confirms it and retires the backup', async (t) => {
  const s = await server(t);
  const b = await downloaded(t, s, archiveOf(t));
  const old = tree(b.app);
  const answer = await update(b, { action: 'install', version: NEXT }, { env: s.env });
  assert.ok(answer.ok, answer.error);
  assert.deepEqual(answer.value, { installed: true, requiresRelaunch: true, requiresSystemConfirmation: false, transactionSavePending: false, version: NEXT });
  assert.match(readFileSync(join(b.app, 'Contents', 'Info.plist'), 'utf8'), new RegExp(`<string>${NEXT}</string>`));
  assert.deepEqual(readFileSync(b.binary), readFileSync(NEXT_CMD));
  assert.deepEqual(tree(join(b.store, 'rollback.app')), old);
  const backup = readJson(join(b.store, 'rollback.json'));
  assert.equal(backup.sourceApp, b.app);
  assert.deepEqual(Object.keys(backup), ['schema', 'sourceApp', 'parentDevice', 'parentInode', 'rootMode', 'entries', 'createdAt']);
  let stored = readJson(join(b.store, 'transaction.json'));
  assert.equal(stored.phase, 'installed');
  assert.equal(stored.attempts, 1);
  assert.equal(stored.rollback, 'available');
  assert.deepEqual(leftovers(b.root), []);

  // The relaunched program is the next version.
  const ack = await update(b, { action: 'ackReady' }, { env: s.env });
  assert.ok(ack.ok, ack.error);
  assert.equal(ack.value.currentVersion, NEXT);
  assert.equal(ack.value.transaction.phase, 'confirmed');
  assert.equal(ack.value.transaction.rollback, 'cleared');
  assert.equal(ack.value.launchReceipt.confirmedUpdate, true);
  assert.equal(ack.value.launchReceipt.targetVersion, NEXT);
  assert.equal(existsSync(join(b.store, 'rollback.app')), false);
  assert.equal(existsSync(join(b.store, 'rollback.json')), false);
  const launch = readFileSync(join(b.store, 'launch.json'), 'utf8');
  assert.deepEqual(Object.keys(JSON.parse(launch)), ['actualVersion', 'confirmedUpdate', 'executableSha256', 'processId', 'readyAt', 'schema', 'sessionId', 'targetVersion']);
  assert.match(launch, /^\{\n {2}"actualVersion": /);
  stored = readJson(join(b.store, 'transaction.json'));
  assert.equal(Object.keys(stored)[0], 'archiveSha256');
});

test('ackReady: an old version after an install is a restart not completed; a plain launch changes nothing', async (t) => {
  const b = cmdBundle(t);
  mkdirSync(b.store, { mode: 0o700 });
  const installed = { schema: 1, phase: 'installed', fromVersion: CURRENT_VERSION, targetVersion: NEXT, archiveSha256: null, pendingIntent: null, attempts: 1, lastErrorCode: null, lastErrorAt: null, updatedAt: 1, processId: 1, sessionId: 'earlier-run', rollback: 'available' };
  writeFileSync(join(b.store, 'transaction.json'), JSON.stringify(installed));
  const ack = await update(b, { action: 'ackReady' });
  assert.ok(ack.ok, ack.error);
  assert.equal(ack.value.transaction.phase, 'error');
  assert.equal(ack.value.lastErrorCode, 'update_restart_not_completed');
  assert.equal(ack.value.launchReceipt.confirmedUpdate, false);

  const plain = cmdBundle(t);
  const first = await update(plain, { action: 'ackReady' });
  assert.ok(first.ok, first.error);
  assert.equal(first.value.transaction.phase, 'idle');
  assert.equal(first.value.launchReceipt.targetVersion, null);
  assert.equal(first.value.launchReceipt.actualVersion, CURRENT_VERSION);
});

test('install twice in one run reuses it; a changed bundle then needs a restart; cancelCache is busy meanwhile', async (t) => {
  const s = await server(t);
  const b = await downloaded(t, s, archiveOf(t));
  const host = stdioHost(b, { env: s.env });
  t.after(() => host.close());
  const args = { request: { action: 'install', version: NEXT } };
  const first = await host.call('native_app_update', args);
  assert.ok(first.ok, first.error);
  const second = await host.call('native_app_update', args);
  assert.ok(second.ok, second.error);
  assert.equal(second.value.reusedInstall, true);
  assert.equal(second.value.transactionSavePending, false);
  const busy = await host.call('native_app_update', { request: { action: 'cancelCache', version: NEXT } });
  assert.equal(busy.error, 'update_busy');
  writeFileSync(join(b.app, 'Contents', 'Resources', 'readme.txt'), 'changed\n');
  const third = await host.call('native_app_update', args);
  assert.equal(third.error, 'update_restart_required');
  assert.equal(readJson(join(b.store, 'transaction.json')).lastErrorCode, 'update_restart_required');
});

test('a second install after a failed one reuses the backup; a changed bundle is refused', async (t) => {
  const s = await server(t);
  const b = await downloaded(t, s, archiveOf(t, (app) => writeFileSync(join(app, 'Contents', 'MacOS', 'orvane-cmd'), 'not elf')));
  assert.equal((await update(b, { action: 'install', version: NEXT }, { env: s.env })).error, 'update_install_failed');
  const backupInode = statSync(join(b.store, 'rollback.app', 'Contents', 'Info.plist')).ino;
  const good = archiveOf(t);
  publishRelease(s, { version: NEXT, archive: good });
  await update(b, { action: 'cancelCache', version: NEXT }, { env: s.env });
  assert.ok((await update(b, { action: 'download', version: NEXT }, { env: s.env })).ok);
  const answer = await update(b, { action: 'install', version: NEXT }, { env: s.env });
  assert.ok(answer.ok, answer.error);
  assert.equal(statSync(join(b.store, 'rollback.app', 'Contents', 'Info.plist')).ino, backupInode);
  assert.equal(readJson(join(b.store, 'transaction.json')).attempts, 2);

  // A bundle that changed after its backup was made.
  const c = await downloaded(t, s, archiveOf(t, (app) => writeFileSync(join(app, 'Contents', 'MacOS', 'orvane-cmd'), 'not elf')));
  assert.equal((await update(c, { action: 'install', version: NEXT }, { env: s.env })).error, 'update_install_failed');
  writeFileSync(join(c.app, 'Contents', 'Resources', 'readme.txt'), 'edited\n');
  assert.equal((await update(c, { action: 'install', version: NEXT }, { env: s.env })).error, 'update_rollback_pending');
});

test('a backup that fails midway leaves no copy behind', async (t) => {
  const s = await server(t);
  const b = await downloaded(t, s, archiveOf(t));
  // Files may grow to 64 KiB only: the copy of the program fails, while the
  // small records are still written.
  const answer = await update(b, { action: 'install', version: NEXT }, {
    env: s.env, prefix: ['bash', '-c', `trap '' XFSZ; ulimit -f 64; exec "$0" "$@"`],
  });
  assert.equal(answer.error, 'update_backup_failed');
  assert.deepEqual(readdirSync(b.store).filter((n) => n.includes('rollback')), []);
  assert.equal(readJson(join(b.store, 'transaction.json')).lastErrorCode, 'update_backup_failed');
  assert.equal(readFileSync(join(b.app, 'Contents', 'Info.plist'), 'utf8').includes(CURRENT_VERSION), true);
});

test('every file and folder of the new bundle reaches the disk before the swap', async (t) => {
  const s = await server(t);
  const b = await downloaded(t, s, archiveOf(t, (app) => {
    const deep = join(app, 'Contents', 'Resources', 'deep', 'er');
    mkdirSync(deep, { recursive: true });
    writeFileSync(join(deep, 'a.txt'), 'a\n');
    symlinkSync('../../readme.txt', join(deep, 'readme'));
  }));
  const log = join(b.root, 'strace.log');
  // LeakSanitizer cannot run under a tracer.
  const answer = await update(b, { action: 'install', version: NEXT }, {
    env: { ...s.env, ASAN_OPTIONS: 'detect_leaks=0' },
    prefix: ['strace', '-f', '-qq', '-y', '-e', 'trace=fsync,fdatasync,renameat2', '-o', log],
  });
  assert.ok(answer.ok, answer.error);
  const lines = readFileSync(log, 'utf8').split('\n');
  const swap = lines.findIndex((line) => /renameat2\(.*RENAME_EXCHANGE/.test(line));
  assert.ok(swap >= 0, 'the swap');
  const staged = /renameat2\([^,]*, "([^"]+)"/.exec(lines[swap])[1];
  const synced = (part) => new Set(part.map((line) => /f(?:data)?sync\(\d+<([^>]+)>/.exec(line)?.[1]).filter(Boolean));
  const before = synced(lines.slice(0, swap));
  // The bundle now in place is the one that was staged.
  const entries = Object.entries(tree(b.app)).filter(([, what]) => !what.startsWith('link')).map(([path]) => path);
  assert.ok(entries.includes('Contents/Resources/deep/er/a.txt'));
  for (const path of ['', ...entries]) {
    const full = path ? `${staged}/${path}` : staged;
    assert.ok(before.has(full), `${full} flushed before the swap`);
  }
  assert.ok(before.has(dirname(staged)), 'the staging folder flushed before the swap');
  assert.ok(synced(lines.slice(swap)).has(b.root), 'the swap itself flushed');
});

test('folders that an install cut short left beside the bundle go at the next install and the next start; nothing else does', async (t) => {
  const s = await server(t);
  // Left behind: one folder of our naming (with a read-only folder inside),
  // and names that only look like it, a link of our naming and a file.
  function leave(root) {
    const stale = join(root, `.orvane-install-${randomUUID()}`);
    mkdirSync(join(stale, 'Orvane.app', 'Contents', 'MacOS'), { recursive: true });
    writeFileSync(join(stale, 'Orvane.app', 'Contents', 'MacOS', 'orvane-cmd'), Buffer.alloc(1 << 20));
    chmodSync(join(stale, 'Orvane.app', 'Contents'), 0o500);
    const outside = join(root, 'outside');
    mkdirSync(outside);
    writeFileSync(join(outside, 'keep.txt'), 'keep\n');
    const kept = [
      `.orvane-install-${randomUUID().toUpperCase()}`,
      `.orvane-install-${randomUUID()}-old`,
      '.orvane-install-Ab12Cd',
      `orvane-install-${randomUUID()}`,
      // a UUID of another version than the random one the updater makes
      `.orvane-install-${randomUUID().replace(/^(.{14})./, (head) => `${head.slice(0, 14)}1`)}`,
    ];
    for (const name of kept) mkdirSync(join(root, name));
    const link = `.orvane-install-${randomUUID()}`;
    symlinkSync(outside, join(root, link));
    const file = `.orvane-install-${randomUUID()}`;
    writeFileSync(join(root, file), 'not a folder\n');
    return { stale, kept: [...kept, link, file, 'outside', 'Orvane.app'] };
  }
  const assertCleaned = (root, left, name) => {
    assert.equal(existsSync(left.stale), false, name);
    for (const kept of left.kept) assert.ok(readdirSync(root).includes(kept), `${name}: ${kept}`);
    assert.equal(readFileSync(join(root, 'outside', 'keep.txt'), 'utf8'), 'keep\n', name);
  };

  const installing = await downloaded(t, s, archiveOf(t));
  const atInstall = leave(installing.root);
  const answer = await update(installing, { action: 'install', version: NEXT }, { env: s.env });
  assert.ok(answer.ok, answer.error);
  assertCleaned(installing.root, atInstall, 'install');

  const starting = cmdBundle(t);
  const atStart = leave(starting.root);
  const host = stdioHost(starting);
  t.after(() => host.close());
  // The clean-up runs beside the start; the program goes on answering.
  assert.ok((await host.call('native_app_update', { request: { action: 'status' } })).ok);
  while (existsSync(atStart.stale)) await new Promise((resolve) => setTimeout(resolve, 50));
  await host.close();
  assertCleaned(starting.root, atStart, 'start');
});

// What a write or a backup copy cut short (the process killed) left in the
// store: the archive's `.archive.bin-….part` and the copy's
// `.rollback-….app.part`.
const storeParts = (store) => readdirSync(store).filter((n) => n.endsWith('.part')).sort();

test('what a download or a backup cut short left in the store goes before the next download, at the next start and before the next install', async (t) => {
  const s = await server(t);
  const archive = archiveOf(t);
  publishRelease(s, { version: NEXT, archive });
  const b = cmdBundle(t);
  const download = { action: 'download', version: NEXT };
  const killed = await update(b, download, { env: { ...s.env, ORVANE_TEST_CRASH_AT: 'update.write.archive.bin' } });
  assert.equal(killed.ok, false);
  const [part, ...more] = storeParts(b.store);
  assert.deepEqual(more, []);
  assert.match(part, /^\.archive\.bin-[0-9a-f-]{36}\.part$/);
  assert.equal(statSync(join(b.store, part)).size, archive.length);
  assert.equal(existsSync(join(b.store, 'archive.bin')), false);
  const answer = await update(b, download, { env: s.env });
  assert.ok(answer.ok, answer.error);
  assert.equal(answer.value.cached, false);
  assert.deepEqual(storeParts(b.store), []);

  const before = tree(b.app);
  const install = { action: 'install', version: NEXT };
  const cutBackup = async () => {
    const cut = await update(b, install, { env: { ...s.env, ORVANE_TEST_CRASH_AT: 'update.backup.copied' } });
    assert.equal(cut.ok, false);
    const [copy, ...others] = storeParts(b.store);
    assert.deepEqual(others, []);
    assert.match(copy, /^\.rollback-[0-9a-f-]{36}\.app\.part$/);
    assert.deepEqual(tree(join(b.store, copy)), before);
    assert.deepEqual(tree(b.app), before);
  };
  await cutBackup();
  const host = stdioHost(b);
  t.after(() => host.close());
  // The clean-up is done before the first command is answered.
  assert.ok((await host.call('native_app_update', { request: { action: 'status' } })).ok);
  assert.deepEqual(storeParts(b.store), []);
  await host.close();
  assert.equal(existsSync(join(b.store, 'archive.bin')), true, 'the verified download stays');

  await cutBackup();
  const installed = await update(b, install, { env: s.env });
  assert.ok(installed.ok, installed.error);
  assert.deepEqual(storeParts(b.store), []);
  assert.deepEqual(tree(join(b.store, 'rollback.app')), before);
});

test('while an update of another instance holds the store, what looks left behind stays: not at a start, not at a download', async (t) => {
  const s = await server(t);
  publishRelease(s, { version: NEXT, archive: archiveOf(t) });
  // The other instance: a download held by the server after its first piece.
  s.knobs.downloadStallMs = Infinity;
  const other = cmdBundle(t);
  const otherHost = stdioHost(other, { env: s.env });
  t.after(() => otherHost.close());
  const pending = otherHost.call('native_app_update', { request: { action: 'download', version: NEXT }, onEvent: { __orvaneChannel: 1 } });
  while (otherHost.messages.length === 0) await new Promise((resolve) => setTimeout(resolve, 20));
  // A file under the archive's temporary name, as that download will write it.
  const inUse = `.archive.bin-${randomUUID()}.part`;
  writeFileSync(join(other.store, inUse), 'being written');

  // This instance: its own bundle, data and config, the same cache folder.
  // Its start's clean-up of the store is done before its first answer.
  const b = cmdBundle(t);
  b.dirs.cache = other.dirs.cache;
  b.store = other.store;
  const host = stdioHost(b, { env: s.env });
  t.after(() => host.close());
  assert.ok((await host.call('native_app_update', { request: { action: 'status' } })).ok);
  assert.deepEqual(storeParts(b.store), [inUse]);
  const busy = await host.call('native_app_update', { request: { action: 'download', version: NEXT } });
  assert.equal(busy.error, 'update_busy');
  assert.deepEqual(storeParts(b.store), [inUse]);
  await host.close();

  // The other download ends; at this instance's next start the file goes.
  s.knobs.downloadStallMs = 0;
  await s.close();
  assert.equal((await pending).error, 'update_download_failed');
  await otherHost.close();
  const again = stdioHost(b);
  t.after(() => again.close());
  assert.ok((await again.call('native_app_update', { request: { action: 'status' } })).ok);
  assert.deepEqual(storeParts(b.store), []);
  await again.close();
});
