// Simulated devices for sync tests: each has its own client store (the
// browser path over its own fake IndexedDB factory), its own device id and
// the sync configuration of one vault on the fake server.
//
// The client store chooses and holds its back end per module instance, so
// each device imports its own instance (a distinct module URL) and opens its
// IndexedDB connection while `globalThis.indexedDB` is its own factory; the
// connection then stays with that device. A second tab of a device
// (`openTab`) is another instance over the same factory: one database, one
// device id, as two tabs of the browser build.

import { IDBFactory } from 'fake-indexeddb';
import { createSyncOnce, runSyncPass } from '../../../web/notes/sync/sync-pass.js';
import { openFreshStore } from '../lib/fresh-store.mjs';

let instances = 0;

export async function openClientStore(factory = new IDBFactory()) {
  // Counted here too: a device's default name follows the stores opened.
  instances += 1;
  return openFreshStore(factory);
}

// A device over `store` under `deviceId`.
function deviceOver({ name, store, factory, deviceId }) {
  const adapter = { ...store, fetch: (...args) => globalThis.fetch(...args) };
  let clock = 1_700_000_000_000;
  return {
    name,
    store,
    factory,
    adapter,
    deviceId,
    syncOnce: createSyncOnce(adapter),
    // `options`: those of runSyncPass (a `clock`).
    pass(options) {
      return runSyncPass(deviceId, adapter, options);
    },
    // A note as the editor makes it; times advance so every edit is distinct.
    async save(id, body, extra = {}) {
      const existing = await store.getNote(id);
      clock += 1;
      const note = {
        id,
        body,
        createdAt: existing?.createdAt ?? clock,
        updatedAt: clock,
        deletedAt: null,
        pinned: false,
        serverRevision: existing?.serverRevision ?? 0,
        syncedBody: existing?.syncedBody ?? null,
        ...(existing ? { deletedAt: existing.deletedAt, pinned: existing.pinned } : {}),
        ...extra,
      };
      await store.saveQueuedNote(note);
      return note;
    },
  };
}

export async function createDevice({ server, token, vaultKey, name = `device-${instances + 1}` }) {
  const factory = new IDBFactory();
  const store = await openClientStore(factory);
  const deviceId = globalThis.crypto.randomUUID();
  await store.setMeta('deviceId', deviceId);
  await store.setMeta('serverUrl', server.url);
  await store.setMeta('serverToken', token);
  await store.setMeta('vaultKey', vaultKey);
  return deviceOver({ name, store, factory, deviceId });
}

// Another page of the same installation: the device's database and id.
export async function openTab(device, name = `${device.name}, second tab`) {
  const store = await openClientStore(device.factory);
  return deviceOver({ name, store, factory: device.factory, deviceId: device.deviceId });
}

export function syncRequests(server) {
  return server.log.filter((entry) => entry.path === '/api/sync');
}
