// Acceptance of the browser build in Debian Chromium: the built dist/ served
// on 127.0.0.1, a fake sync server beside it, and two browser profiles as two
// devices. Notes are read back from each profile's IndexedDB and page.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from '../../scripts/serve-web.mjs';
import { startFakeServer } from '../fake-server/server.mjs';
import { decryptNoteBody, deriveVaultId } from '../../web/notes/note-crypto.js';
import { launchChromium } from '../web/lib/chromium.mjs';
import { DIST, openApp, saveSettings, skip } from './lib/browser-build.mjs';
import { newToken, newVaultKey } from './lib/accept.mjs';


// Everything the client keeps in IndexedDB, read inside the page.
function readDatabase(page) {
  return page.evaluate(() => new Promise((resolve, reject) => {
    const open = indexedDB.open('orvane-client', 2);
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const tx = db.transaction(['notes', 'outbox', 'meta'], 'readonly');
      const out = {};
      for (const name of ['notes', 'outbox', 'meta']) {
        const request = tx.objectStore(name).getAll();
        request.onsuccess = () => { out[name] = request.result; };
      }
      tx.oncomplete = () => {
        db.close();
        out.meta = Object.fromEntries(out.meta.map((entry) => [entry.key, entry.value]));
        resolve(out);
      };
      tx.onerror = () => reject(tx.error);
    };
  }));
}

// Polls the profile's database (and presses the sync button while no run
// shows) until `predicate` accepts it; bounded so a hung run says what it waited for.
async function syncUntil(page, predicate, what, ms = 90000) {
  const end = Date.now() + ms;
  for (;;) {
    const data = await readDatabase(page);
    const value = predicate(data);
    if (value) return value;
    if (Date.now() > end) {
      const status = await page.evaluate(() => document.getElementById('sync-label').textContent);
      throw new Error(`gave up waiting for ${what}; status: ${status}; ${JSON.stringify(data.notes)}`);
    }
    await page.evaluate(() => {
      const button = document.getElementById('sync-button');
      if (button.getAttribute('data-state') !== 'syncing' && !button.disabled) button.click();
    });
    await page.waitForTimeout(1500);
  }
}

async function waitForDatabase(page, predicate, what) {
  const end = Date.now() + 30000;
  for (;;) {
    const data = await readDatabase(page);
    const value = predicate(data);
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}: ${JSON.stringify(data.notes)}`);
    await page.waitForTimeout(100);
  }
}

const row = (page, id) => page.locator(`#notes-list .note-row[data-note-id="${id}"]`);

describe('the browser build in Chromium', { skip }, () => {
  let browser;
  let origin;
  let server;
  let first;
  let second;
  let page;
  let noteId;
  const config = { serverToken: newToken(), vaultKey: newVaultKey() };
  let vaultId;

  before(async () => {
    browser = await launchChromium();
    origin = await startServer({ root: DIST });
    server = await startFakeServer({ token: config.serverToken });
    config.serverUrl = server.url;
    vaultId = await deriveVaultId(config.vaultKey);
    first = await browser.newContext();
    second = await browser.newContext();
  });

  after(async () => {
    await browser?.close();
    await origin?.close();
    await server?.close();
  });

  test('a note is created with the keyboard, edited, and kept in IndexedDB across a reload', async () => {
    page = await openApp(first, origin.url);
    await page.click('#new-note');
    await page.waitForFunction(() => document.getElementById('note-count').textContent === '1 篇');
    await page.click('#editor');
    await page.keyboard.type('Shopping list');
    await page.keyboard.press('Enter');
    await page.keyboard.type('eggs');
    const created = await waitForDatabase(page, (db) => db.notes.find((n) => n.body === 'Shopping list\neggs'), 'the new note');
    noteId = created.id;
    assert.equal(created.deletedAt, null);
    assert.deepEqual((await readDatabase(page)).outbox.map((op) => op.noteId), [noteId]);

    await page.keyboard.press('End');
    await page.keyboard.type(' and ham');
    await waitForDatabase(page, (db) => db.notes.find((n) => n.id === noteId && n.body === 'Shopping list\neggs and ham'), 'the edit');

    await page.reload();
    await row(page, noteId).waitFor();
    assert.equal((await row(page, noteId).locator('.note-title').textContent()).trim(), 'Shopping list');
    await row(page, noteId).locator('.note-card').click();
    await page.waitForFunction(() => !document.getElementById('editor-view').hidden);
    if (await page.locator('#edit-mode').isVisible()) await page.click('#edit-mode');
    assert.equal(await page.inputValue('#editor'), 'Shopping list\neggs and ham');
    assert.deepEqual(page.errors, []);
  });

  test('after the settings are stored the note syncs, encrypted, and another profile receives it', async () => {
    await saveSettings(page, config);
    const synced = await syncUntil(page, (db) => {
      const note = db.notes.find((n) => n.id === noteId);
      return note?.serverRevision === 1 && db.outbox.length === 0 ? note : null;
    }, 'the first sync');
    assert.equal(synced.syncedBody, 'Shopping list\neggs and ham');
    const remote = server.state.getNote(vaultId, noteId);
    assert.match(remote.body, /^ov1\./);
    assert.equal(await decryptNoteBody(remote.body, noteId, config.vaultKey), 'Shopping list\neggs and ham');
    assert.equal(server.log.find((entry) => entry.path === '/api/sync')?.origin, origin.url.replace(/\/$/, ''));

    // The other profile: fresh IndexedDB, same configuration.
    const other = await openApp(second, origin.url);
    assert.deepEqual((await readDatabase(other)).notes, []);
    await saveSettings(other, config);
    await syncUntil(other, (db) => db.notes.find((n) => n.id === noteId && n.serverRevision === 1), 'the note on the other profile');
    await row(other, noteId).waitFor();
    await row(other, noteId).locator('.note-card').click();
    if (await other.locator('#edit-mode').isVisible()) await other.click('#edit-mode');
    assert.equal(await other.inputValue('#editor'), 'Shopping list\neggs and ham');

    // An edit there comes back to the first profile.
    await other.click('#editor');
    await other.keyboard.press('Control+End');
    await other.keyboard.press('Enter');
    await other.keyboard.type('coffee');
    await syncUntil(other, (db) => db.notes.find((n) => n.id === noteId && n.serverRevision === 2) && db.outbox.length === 0,
      'the edit to be synced');
    const back = await syncUntil(page, (db) => db.notes.find((n) => n.id === noteId && n.serverRevision === 2), 'the edit');
    assert.equal(back.body, 'Shopping list\neggs and ham\ncoffee');
    await page.waitForFunction(() => document.getElementById('editor').value === 'Shopping list\neggs and ham\ncoffee');
    assert.deepEqual(other.errors, []);
    await other.close();
  });

  test('with the site down and the browser offline, the service worker starts the app and the notes are there', async () => {
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
    const url = origin.url;
    await origin.close();
    await first.setOffline(true);
    await page.close();

    page = await openApp(first, url);
    assert.equal(page.response.fromServiceWorker(), true, 'the page came from the service worker');
    await row(page, noteId).waitFor();
    assert.equal(await page.evaluate(() => navigator.onLine), false);
    assert.equal(await page.textContent('#sync-label'), '离线，已保存本机');
    await row(page, noteId).locator('.note-card').click();
    if (await page.locator('#edit-mode').isVisible()) await page.click('#edit-mode');
    assert.equal(await page.inputValue('#editor'), 'Shopping list\neggs and ham\ncoffee');

    // An offline edit is kept and sent once the network is back.
    await page.click('#editor');
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' (decaf)');
    await waitForDatabase(page, (db) => db.notes.find((n) => n.body.endsWith('(decaf)')), 'the offline edit');
    await first.setOffline(false);
    await syncUntil(page, (db) => db.notes.find((n) => n.id === noteId && n.serverRevision === 3) && db.outbox.length === 0,
      'the offline edit to be synced');
    const remote = server.state.getNote(vaultId, noteId);
    assert.equal(await decryptNoteBody(remote.body, noteId, config.vaultKey), 'Shopping list\neggs and ham\ncoffee (decaf)');
    assert.deepEqual(page.errors, []);
  });
});
