import { IDBFactory } from 'fake-indexeddb';

const STORE_URL = new URL('../../../web/notes/store/client-store.js', import.meta.url).href;
let instances = 0;

/**
 * A new instance of the client store module (browser path) whose connection
 * is opened now on `factory` and stays with it; a second call with the same
 * factory is the same database after a restart of the page.
 */
export async function openFreshStore(factory = new IDBFactory()) {
  instances += 1;
  const store = await import(`${STORE_URL}?instance=${instances}`);
  const previous = globalThis.indexedDB;
  globalThis.indexedDB = factory;
  try {
    await store.getMeta('deviceId');
  } finally {
    globalThis.indexedDB = previous;
  }
  return store;
}
