// Real Chromium (the Debian package) for the tests that need a browser's
// layout or editing; those tests are skipped where it is not installed.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const CHROMIUM = '/usr/bin/chromium';
export const chromiumMissing = fs.existsSync(CHROMIUM) ? false : `Debian chromium is not installed at ${CHROMIUM}`;

const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'web');

/**
 * Headless Chromium without sandbox, GPU, QUIC or background traffic.
 * Playwright's own 30-second limits are switched off on the browser and on
 * every context and page it opens: on a loaded machine a step may take longer,
 * and the tests wait for conditions, not for the clock (ctest still caps a
 * whole run).
 */
export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    timeout: 0,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(0);
    context.setDefaultNavigationTimeout(0);
    return context;
  };
  // newPage opens a context of its own; its page takes the same defaults.
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (options) => {
    const page = await newPage(options);
    page.context().setDefaultTimeout(0);
    page.context().setDefaultNavigationTimeout(0);
    page.setDefaultTimeout(0);
    page.setDefaultNavigationTimeout(0);
    return page;
  };
  return browser;
}

/** The web folder served as in development. */
export async function serveWeb() {
  const { startServer } = await import('../../../scripts/serve-web.mjs');
  return startServer({ root: WEB_ROOT });
}
