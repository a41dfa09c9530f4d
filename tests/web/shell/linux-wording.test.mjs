// The page's texts as the Linux desktop shell shows them: none names Finder,
// and none calls this computer a Mac (the processing Mac behind the server
// keeps its name). The shell's bridge object is in place before the page's
// modules load, as in the app (each test file runs in a process of its own).
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.__ORVANE_SHELL__ = { platform: 'linux' };
const { Platform } = await import('../../../web/shell/platform.js');
const notesTexts = await import('../../../web/notes/texts.js');
const markdownTexts = await import('../../../web/markdown/texts.js');
const updateTexts = await import('../../../web/update/texts.js');
const recordingTexts = await import('../../../web/recording/texts.js');
const pairingTexts = await import('../../../web/pairing/texts.js');
const shellTexts = await import('../../../web/shell/texts.js');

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

// Texts about the processing Mac (the host behind the server), and the
// transport's refusal outside the Mac path, which the Linux shell never takes.
const NOT_THIS_COMPUTER = [/Mac mini/g, /Mac 处理/g, /Mac 在线后会领取任务/g, /此端不支持 Mac 自动更新/g];

test('in the Linux desktop shell no text calls this computer a Mac', () => {
  const all = [
    ...texts(notesTexts, 'notes'), ...texts(markdownTexts, 'markdown'), ...texts(updateTexts, 'update'),
    ...texts(recordingTexts, 'recording'), ...texts(pairingTexts, 'pairing'), ...texts(shellTexts, 'shell'),
  ];
  assert.ok(all.length > 300, `${all.length} texts`);
  const thisComputer = all.filter(([, text]) => /Mac/.test(NOT_THIS_COMPUTER.reduce((left, pattern) => left.replace(pattern, ''), text)));
  // The pairing dialog's name for a device that reports a Mac platform, and
  // the sources panel's line with Voice Memos, which the Linux shell lacks.
  assert.deepEqual(thisComputer, [
    ['recording.SOURCE_TEXTS.noSourceMac', '请选择录音文件夹，或连接 Mac 语音备忘录。'],
    ['pairing.DEVICE_NAMES.mac', 'Mac'],
  ]);
  assert.equal(updateTexts.UPDATE_STATUS_TEXTS.idle, '这台电脑会自动检查新版本。');
  assert.match(updateTexts.UPDATE_CARD_TEXTS.help, /^这台电脑启动后和每 6 小时自动检查；/);
  assert.equal(notesTexts.AI_ACCESS_TEXTS.commandCopied, '已复制本机授权命令，不包含密钥。仅在你信任的电脑上运行。');
  assert.match(notesTexts.AI_ACCESS_TEXTS.localIntro, /^在这台电脑上推荐运行以下授权命令/);
  assert.match(recordingTexts.CONSOLE_TEXTS.notice, /Mac mini 处理主机在线时自动整理并加入笔记。.*应用退出或这台电脑睡眠时不能继续录音。$/);
});
