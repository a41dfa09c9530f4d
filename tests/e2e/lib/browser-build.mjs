// The browser build's acceptance runs in Debian Chromium: where the built
// dist/ is, why a run is skipped, and the steps a user takes in every one.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir } from './app.mjs';
import { CHROMIUM } from '../../web/lib/chromium.mjs';

export const DIST = join(buildDir, 'dist');
export const skip = !existsSync(CHROMIUM) ? `no Chromium at ${CHROMIUM}`
  : !existsSync(join(DIST, 'index.html')) ? `no browser build at ${DIST}` : false;

// A new tab of `context` on the app, once start-up has listed the notes;
// `page.errors` collects the page's uncaught errors, `page.response` is the
// answer to the navigation.
export async function openApp(context, origin) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => { page.errors.push(String(error)); });
  page.response = await page.goto(origin);
  await page.waitForFunction(() => document.documentElement.dataset.build === 'browser'
    && document.getElementById('note-count').textContent !== '');
  return page;
}

// Stores a sync configuration through the settings form, as a user would.
export async function saveSettings(page, { serverUrl, serverToken, vaultKey }) {
  await page.click('#settings-button');
  await page.waitForSelector('#settings-overlay:not([hidden])');
  await page.fill('#server-url', serverUrl);
  await page.fill('#server-token', serverToken);
  await page.fill('#vault-key', vaultKey);
  await page.click('#save-settings');
  await page.waitForSelector('#settings-overlay', { state: 'hidden' });
}
