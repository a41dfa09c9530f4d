import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, runPageTest, repoRoot } from './lib/app.mjs';

// The media page making the saves named, in that order.
function mediaPage(dirs, saves) {
  const file = join(dirs.home, `media-${saves.join('-')}.page.js`);
  writeFileSync(file, `const PARAMS = ${JSON.stringify({ saves })};\n`
    + readFileSync(join(repoRoot, 'tests/e2e/pages/media.page.js'), 'utf8'));
  return file;
}
const logged = (stdout, name) => stdout.match(new RegExp(`^${name} (.+)$`, 'm'))?.[1];
const dialogs = (stderr) => stderr.split('\n').filter((l) => l.startsWith('dialog: ')).map((l) => JSON.parse(l.slice(8)));

test('the note export and the image save of the running app write the file the save dialog chose', async () => {
  const dirs = freshHome();
  try {
    const out = join(dirs.home, 'out');
    mkdirSync(out);
    const page = mediaPage(dirs, ['export', 'image']);
    // First the dialog answers the note's name: the export writes it, and the
    // image save after it finds the name taken, asks once more with a free
    // name in that folder and, the same name chosen again, leaves the file alone.
    const first = await runPageTest(page, { dirs, env: { ORVANE_TEST_DIALOG: join(out, 'note.md') } });
    assert.equal(first.failed, 0, first.stdout + first.stderr);
    assert.equal(logged(first.stdout, 'export'), '{"saved":true}', first.stdout);
    assert.equal(logged(first.stdout, 'image'), 'image_save_failed', first.stdout);
    assert.equal(readFileSync(join(out, 'note.md'), 'utf8'), '# Notes\n');
    assert.equal(statSync(join(out, 'note.md')).mode & 0o777, 0o600);
    assert.deepEqual(dialogs(first.stderr).map((d) => [d.title, d.name, d.folder]), [
      ['导出文件（请选择新文件名）', 'Meeting notes.md', null],
      ['保存图片（请选择新文件名）', '截图 1.png', null],
      ['这个文件名已被占用，未覆盖原有文件；请换一个新文件名', 'note (2).md', out],
    ]);

    const second = await runPageTest(mediaPage(dirs, ['image']), { dirs, env: { ORVANE_TEST_DIALOG: join(out, 'shot.png') } });
    assert.equal(second.failed, 0, second.stdout + second.stderr);
    assert.equal(logged(second.stdout, 'image'), '{"destination":"file","saved":true}', second.stdout);
    assert.deepEqual([...readFileSync(join(out, 'shot.png'))], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4, 5, 6]);
    assert.deepEqual(readdirSync(out).sort(), ['note.md', 'shot.png']);

    // An export onto a taken name fails and leaves the file alone.
    const third = await runPageTest(page, { dirs, env: { ORVANE_TEST_DIALOG: join(out, 'shot.png') } });
    assert.match(logged(third.stdout, 'export'), /^native_file: /, third.stdout);
    assert.equal(readFileSync(join(out, 'shot.png')).length, 14);

    const cancelled = await runPageTest(page, { dirs, env: { ORVANE_TEST_DIALOG: 'cancel' } });
    assert.equal(logged(cancelled.stdout, 'export'), '{"saved":false}', cancelled.stdout);
    assert.equal(logged(cancelled.stdout, 'image'), '{"destination":"file","saved":false}', cancelled.stdout);
    // Every media file was discarded again; only the store's and the
    // recorder's locks stay. The prune lock is there once the transfer
    // station's start-up prune has run, which may come after the page's test.
    const left = readdirSync(join(dirs.data, 'app.orvane.desktop', 'native-media'))
      .filter((name) => name !== '.cache-prune.lock').sort();
    assert.deepEqual(left, ['.cache-sessions.lock', '.mac-recording.lock']);
  } finally {
    dirs.remove();
  }
});
