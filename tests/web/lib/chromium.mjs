// Real Chromium (the Debian package) for the tests that need a browser's
// layout or editing; those tests are skipped where it is not installed.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const CHROMIUM = '/usr/bin/chromium';
export const chromiumMissing = fs.existsSync(CHROMIUM) ? false : `Debian chromium is not installed at ${CHROMIUM}`;

const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'web');

/** Headless Chromium without sandbox, GPU, QUIC or background traffic. */
export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/** The web folder served as in development. */
export async function serveWeb() {
  const { startServer } = await import('../../../scripts/serve-web.mjs');
  return startServer({ root: WEB_ROOT });
}
