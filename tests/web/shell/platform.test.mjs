import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { detectPlatform, shortcutKeys, withLinuxWording } from '../../../web/shell/platform.js';
import { MENU_ITEM_LABELS } from '../../../web/notes/texts.js';
import { DEFAULT_APP_TEXTS, MARKDOWN_ERROR_TEXTS } from '../../../web/markdown/texts.js';

const UA = {
  mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
  linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15',
  android: 'Mozilla/5.0 (Linux; Android 14; PHB110) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36',
  iphone: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15',
  windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0',
};

describe('build and platform tests', () => {
  const cases = [
    {
      name: 'desktop shell on Linux: the Mac feature set, Ctrl labels',
      env: { shell: { platform: 'linux' }, navigator: { platform: 'Linux x86_64', userAgent: UA.linux } },
      expect: { desktopBuild: true, macDesktopMarkdown: true, applePlatform: false, macDesktopUpdates: true, androidShell: false },
    },
    {
      name: 'desktop shell on Linux whose engine claims a Mac still labels Ctrl',
      env: { shell: { platform: 'linux' }, navigator: { platform: 'MacIntel', userAgent: UA.mac } },
      expect: { desktopBuild: true, macDesktopMarkdown: true, applePlatform: false, macDesktopUpdates: true, androidShell: false },
    },
    {
      name: 'desktop shell on a Mac',
      env: { shell: { platform: 'macos' }, navigator: { platform: 'MacIntel', userAgent: UA.mac } },
      expect: { desktopBuild: true, macDesktopMarkdown: true, applePlatform: true, macDesktopUpdates: true, androidShell: false },
    },
    {
      name: 'browser on a Mac: no Markdown features without the shell bridge',
      env: { navigator: { platform: 'MacIntel', userAgent: UA.mac } },
      expect: { desktopBuild: false, macDesktopMarkdown: false, applePlatform: true, macDesktopUpdates: false, androidShell: false },
    },
    {
      name: 'browser on Linux',
      env: { navigator: { platform: 'Linux x86_64', userAgent: UA.linux } },
      expect: { desktopBuild: false, macDesktopMarkdown: false, applePlatform: false, macDesktopUpdates: false, androidShell: false },
    },
    {
      name: 'Android shell',
      env: { shell: { platform: 'android' }, navigator: { platform: 'Linux armv8l', userAgent: UA.android } },
      expect: { desktopBuild: true, macDesktopMarkdown: false, applePlatform: false, macDesktopUpdates: false, androidShell: true },
    },
    {
      name: 'browser on an iPhone',
      env: { navigator: { platform: 'iPhone', userAgent: UA.iphone } },
      expect: { desktopBuild: false, macDesktopMarkdown: false, applePlatform: true, macDesktopUpdates: false, androidShell: false },
    },
    {
      name: 'client hints take precedence over the platform string',
      env: { navigator: { platform: 'MacIntel', userAgent: UA.windows, userAgentData: { platform: 'Windows' } } },
      expect: { desktopBuild: false, macDesktopMarkdown: false, applePlatform: false, macDesktopUpdates: false, androidShell: false },
    },
    {
      name: 'empty client hints fall back to the platform string',
      env: { navigator: { platform: 'macintel', userAgent: UA.mac, userAgentData: { platform: '' } } },
      expect: { desktopBuild: false, macDesktopMarkdown: false, applePlatform: true, macDesktopUpdates: false, androidShell: false },
    },
    {
      name: 'unreadable client hints count as absent',
      env: {
        navigator: {
          platform: 'iPad',
          userAgent: UA.iphone,
          get userAgentData() {
            throw new Error('denied');
          },
        },
      },
      expect: { desktopBuild: false, macDesktopMarkdown: false, applePlatform: true, macDesktopUpdates: false, androidShell: false },
    },
    {
      name: 'no navigator at all',
      env: {},
      expect: { desktopBuild: false, macDesktopMarkdown: false, applePlatform: false, macDesktopUpdates: false, androidShell: false },
    },
  ];

  test('each environment', () => {
    for (const { name, env, expect } of cases) {
      const platform = detectPlatform(env);
      const { linuxShell, ...tests } = platform;
      assert.deepEqual(tests, expect, name);
      assert.equal(linuxShell, env.shell?.platform === 'linux', name);
      assert.ok(Object.isFrozen(platform), name);
    }
  });

  test('shortcut labels: the command symbol only on Apple platforms', () => {
    assert.deepEqual({ ...shortcutKeys({ applePlatform: true }) }, { symbol: '⌘', modifier: 'Meta' });
    assert.deepEqual({ ...shortcutKeys({ applePlatform: false }) }, { symbol: 'Ctrl', modifier: 'Control' });
  });

  test('texts naming Finder: the Linux desktop shell takes their Linux form, every other build keeps them', () => {
    const texts = { reveal: '在 Finder 中显示', open: '打开笔记' };
    const linux = { reveal: '在文件管理器中显示' };
    const cases = [
      [{ shell: { platform: 'linux' }, navigator: { platform: 'Linux x86_64', userAgent: UA.linux } }, linux.reveal],
      [{ shell: { platform: 'macos' }, navigator: { platform: 'MacIntel', userAgent: UA.mac } }, texts.reveal],
      [{ navigator: { platform: 'Linux x86_64', userAgent: UA.linux } }, texts.reveal],
      [{ navigator: { platform: 'MacIntel', userAgent: UA.mac } }, texts.reveal],
    ];
    for (const [env, reveal] of cases) {
      const worded = withLinuxWording(texts, linux, detectPlatform(env));
      assert.deepEqual(worded, { reveal, open: '打开笔记' }, JSON.stringify(env));
      assert.ok(Object.isFrozen(worded));
    }
  });

  test('this page has no desktop shell: the Finder texts stay as they are', () => {
    assert.equal(MENU_ITEM_LABELS.reveal, '在 Finder 中显示');
    assert.equal(MARKDOWN_ERROR_TEXTS.markdown_reveal_failed, 'Finder 暂时无法显示这份文件，请稍后再试。');
    assert.equal(DEFAULT_APP_TEXTS.statusFailed, '也可在 Finder 的 MD 文件「显示简介 → 打开方式」中选择Orvane并点「全部更改」。');
    assert.equal(DEFAULT_APP_TEXTS.setFailed, '未能确认系统默认应用已更改。可在 Finder 的 MD 文件「显示简介 → 打开方式」中选择Orvane并点「全部更改」。');
  });
});
