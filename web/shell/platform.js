// Build and platform tests. They are evaluated once, when the page loads, and
// never change while it lives; every code path that differs between the
// desktop and the browser build, or between platforms, asks `Platform`.
//
// The desktop shell on Linux reports `platform: "linux"` and gets the feature
// set of the Mac desktop (Markdown folder, opening files, default app,
// updates), while its shortcut labels stay those of a non-Apple keyboard.

const APPLE_PLATFORM = /mac|iphone|ipad|ipod/i;

function text(value) {
  return typeof value === 'string' ? value : '';
}

/**
 * Reads the tests from a page environment: `shell` is the desktop shell's
 * bridge object (absent in the browser build), `navigator` the page's.
 */
export function detectPlatform({ shell = null, navigator = {} } = {}) {
  const desktopBuild = Boolean(shell);
  const linuxShell = desktopBuild && text(shell.platform) === 'linux';
  const platformText = text(navigator.platform);
  const userAgent = text(navigator.userAgent);
  let hintPlatform;
  try {
    hintPlatform = text(navigator.userAgentData?.platform);
  } catch {
    hintPlatform = '';
  }
  const applePlatform = !linuxShell && APPLE_PLATFORM.test(hintPlatform || platformText);
  return Object.freeze({
    desktopBuild,
    linuxShell,
    macDesktopMarkdown: desktopBuild && (linuxShell || /mac/i.test(platformText)),
    applePlatform,
    macDesktopUpdates: desktopBuild && (linuxShell || /macintosh|mac os x/i.test(userAgent)),
    androidShell: desktopBuild && userAgent.includes('Android'),
  });
}

// The symbol of the shortcut labels and the modifier name of the
// `aria-keyshortcuts` attributes.
export function shortcutKeys(platform) {
  return platform.applePlatform
    ? Object.freeze({ symbol: '⌘', modifier: 'Meta' })
    : Object.freeze({ symbol: 'Ctrl', modifier: 'Control' });
}

// Texts that name Finder, which a Linux desktop does not have: the Linux
// desktop shell says its file manager (文件管理器) instead, with the file
// manager's steps. The browser build and the Mac keep the Finder texts, and
// texts about a processing Mac are not of this kind. `linux` holds the Linux
// form of each such entry of `texts`.
export function withLinuxWording(texts, linux, platform = Platform) {
  return Object.freeze(platform.linuxShell ? { ...texts, ...linux } : { ...texts });
}

export const Platform = detectPlatform({
  shell: globalThis.__ORVANE_SHELL__ ?? null,
  navigator: globalThis.navigator ?? {},
});
