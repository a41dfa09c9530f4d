// The engine scenarios inside Chromium: the page's own fetch across origins
// (CORS preflights included) and its Web Crypto, against the fake server.
import { test, describe, before, after, beforeEach } from 'node:test';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeServer } from '../../fake-server/server.mjs';
import { startServer } from '../../../scripts/serve-web.mjs';
import { chromiumMissing, launchChromium } from '../lib/chromium.mjs';
import { SCENARIOS } from './engine-scenarios.mjs';

const TOKEN = 'transfer-engine-token';
// The repository root is served, so the page imports the scenarios and the
// web modules by the same relative paths as node does.
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

describe('transfer engine in Chromium', { skip: chromiumMissing }, () => {
  let server;
  let origin;
  let browser;
  let page;

  before(async () => {
    server = await startFakeServer({ token: TOKEN });
    origin = await startServer({ root: ROOT });
    browser = await launchChromium();
    page = await browser.newPage();
    await page.exposeFunction('fakeServerKnobs', (patch) => {
      Object.assign(server.knobs, patch);
    });
    await page.exposeFunction('fakeServerLog', () => server.log.filter((entry) => entry.method !== 'OPTIONS').map(({ method, path: p, query, status }) => ({
      method, path: p, query, status,
    })));
    await page.goto(`${origin.url}package.json`);
  });

  after(async () => {
    await browser?.close();
    await origin?.close();
    await server?.close();
  });

  beforeEach(() => {
    server.log.length = 0;
  });

  for (const name of Object.keys(SCENARIOS)) {
    test(name, async () => {
      const outcome = await page.evaluate(async ([scenario, serverUrl, token]) => {
        const { SCENARIOS: scenarios } = await import('/tests/web/transfers/engine-scenarios.mjs');
        const h = {
          serverUrl,
          token,
          setKnobs: (patch) => window.fakeServerKnobs(patch),
          log: () => window.fakeServerLog(),
        };
        try {
          await scenarios[scenario](h);
          return null;
        } catch (error) {
          return `${error?.name}: ${error?.message}\n${error?.stack ?? ''}`;
        }
      }, [name, server.url, TOKEN]);
      if (outcome !== null) throw new Error(outcome);
      // The page came from another origin than the server: CORS preflights ran.
      if (!server.log.some((entry) => entry.outcome === 'preflight')) throw new Error('no CORS preflight was seen');
    });
  }
});
