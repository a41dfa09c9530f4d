// One desktop device for the station's page tests: a real orvane-cmd host
// (desktop-profile.mjs), the page wired by the app over it in jsdom, and the
// station of that page, open.
import assert from 'node:assert/strict';

import { TransferStore } from '../../../web/transfers/transfer-store.js';
import { buildShell, createComponents, loadPage, openStore } from '../shell/shell-page.mjs';
import { startProfile } from './desktop-profile.mjs';

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `env` goes to the host (ORVANE_TEST_DIALOG, ...), `prepare(dirs)` runs on
// its folders before it starts. `shares`, when set, is what the host's
// shared-file list answers (this platform's own list is always empty).
export async function openDevice(server, config, env, { prepare } = {}) {
  const profile = await startProfile({ env, prepare });
  const device = { profile, shares: null };
  // `afterInvoke`, when set, sees each answer of the page's own commands before the page does.
  const invoke = async (command, args) => {
    if (command === 'native_file_shared_list' && device.shares) return device.shares;
    const answer = await profile.host.shell.invoke(command, args);
    await device.afterInvoke?.(command, args);
    return answer;
  };
  const call = async (command, request) => {
    if (command === 'native_file_shared_list' && device.shares) return device.shares;
    return profile.call(command, request);
  };
  const { store } = await openStore();
  await store.setMeta('serverUrl', config.serverUrl);
  await store.setMeta('serverToken', config.serverToken);
  await store.setMeta('vaultKey', config.vaultKey);
  const transferStore = TransferStore({ desktop: true, database: profile.database, call });
  const components = createComponents({
    utilityDialog: undefined,
    transferStore,
    transferFetch: (...args) => globalThis.fetch(...args),
    listenNative: async () => () => {},
  });
  const page = loadPage({ url: 'https://orvane.test/' });
  const shell = buildShell(page, { store, components, invoke });
  shell.clock.set(Date.now());
  await shell.start();
  assert.equal(shell.state.ready, true);
  const { document } = page;
  // Every text the status line showed, since later refreshes replace it.
  const statuses = [];
  new page.window.MutationObserver(() => statuses.push(document.getElementById('utility-status').textContent))
    .observe(document.getElementById('utility-status'), { childList: true, characterData: true, subtree: true });
  Object.assign(device, {
    statuses,
    shell,
    document,
    transferStore,
    toasts: shell.seen.toasts,
    station: shell.app.utilityDialog,
    cardOf: (id) => document.querySelector(`#transfer-list [data-transfer-id="${id}"]`),
    cards: () => [...document.querySelectorAll('#transfer-list [data-transfer-id]')],
    button: (id, action) => document.querySelector(`#transfer-list [data-transfer-id="${id}"] [data-action="${action}"]`),
    status: () => document.getElementById('utility-status').textContent,
    // Lets the page's clock run a tick at a time (real time in between for
    // the host and the server) until `check` holds.
    async until(check, what, ticks = 3000) {
      for (let i = 0; i < ticks; i += 1) {
        const value = await check();
        if (value) return value;
        shell.clock.advance(1000);
        await pause(40);
      }
      throw new Error(`gave up waiting for ${what} (status: ${device.status()}; cards: ${device.cards().map((c) => c.textContent).join(' / ')})`);
    },
  });
  document.getElementById('open-transfers').click();
  assert.equal(device.station.isOpen(), true);
  return device;
}
