// The page's texts as the Linux desktop shell shows them: none names Finder.
// The shell's bridge object is in place before the page's modules load, as in
// the app (each test file runs in a process of its own).
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.__ORVANE_SHELL__ = { platform: 'linux' };
const { Platform } = await import('../../../web/shell/platform.js');
const notesTexts = await import('../../../web/notes/texts.js');
const markdownTexts = await import('../../../web/markdown/texts.js');

// Every text of a module's tables, with where it is.
function texts(module, name) {
  const found = [];
  const walk = (value, path) => {
    if (typeof value === 'string') found.push([path, value]);
    else if (typeof value === 'function' && value.length <= 1) walk(value(1), `${path}()`);
    else if (value && typeof value === 'object') for (const [key, inner] of Object.entries(value)) walk(inner, `${path}.${key}`);
  };
  for (const [key, value] of Object.entries(module)) walk(value, `${name}.${key}`);
  return found;
}

test('in the Linux desktop shell no text of the notes or the notes folder names Finder', () => {
  assert.equal(Platform.linuxShell, true);
  const all = [...texts(notesTexts, 'notes'), ...texts(markdownTexts, 'markdown')];
  assert.ok(all.length > 100, `${all.length} texts`);
  assert.deepEqual(all.filter(([, text]) => /Finder|显示简介|全部更改/.test(text)), []);
  assert.equal(notesTexts.MENU_ITEM_LABELS.reveal, '在文件管理器中显示');
  assert.equal(markdownTexts.MARKDOWN_ERROR_TEXTS.markdown_reveal_failed, '文件管理器暂时无法显示这份文件，请稍后再试。');
  assert.equal(markdownTexts.DEFAULT_APP_TEXTS.statusFailed, '也可在文件管理器中右键点 MD 文件，从「打开方式」中选择Orvane并设为默认应用。');
});
