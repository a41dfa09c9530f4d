// Real Chromium (the Debian package) for the tests that need a browser's
// layout or editing; those tests are skipped where it is not installed.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const CHROMIUM = '/usr/bin/chromium';
export const chromiumMissing = fs.existsSync(CHROMIUM) ? false : `Debian chromium is not installed at ${CHROMIUM}`;

const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'web');

// Playwright's own limit is 30 seconds, which a loaded machine overruns; the
// tests wait for conditions, and this cap only keeps a stuck step from
// hanging the run without saying where.
const STEP_CAP_MS = 300_000;

/**
 * Headless Chromium without sandbox, GPU, QUIC or background traffic; the
 * browser and every context and page it opens take the step cap above.
 * `args` adds switches (a fake microphone, say).
 */
export async function launchChromium({ args = [] } = {}) {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    timeout: STEP_CAP_MS,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', ...args],
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(STEP_CAP_MS);
    context.setDefaultNavigationTimeout(STEP_CAP_MS);
    return context;
  };
  // newPage opens a context of its own; its page takes the same defaults.
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (options) => {
    const page = await newPage(options);
    page.context().setDefaultTimeout(STEP_CAP_MS);
    page.context().setDefaultNavigationTimeout(STEP_CAP_MS);
    page.setDefaultTimeout(STEP_CAP_MS);
    page.setDefaultNavigationTimeout(STEP_CAP_MS);
    return page;
  };
  return browser;
}

/** The web folder served as in development. */
export async function serveWeb() {
  const { startServer } = await import('../../../scripts/serve-web.mjs');
  return startServer({ root: WEB_ROOT });
}
