// Entry module of the web client (the app shell of the main window): builds
// the page from the real globals and starts it.

import { createApp } from './app.js';
import * as ClientStore from './notes/client-store.js';
import { invoke } from './shell/native/core.js';
import { Platform } from './shell/platform.js';

// The one clock of the page's timers.
const pageClock = Object.freeze({
  now: () => Date.now(),
  setTimeout: (callback, ms) => window.setTimeout(callback, ms),
  clearTimeout: (handle) => window.clearTimeout(handle),
  setInterval: (callback, ms) => window.setInterval(callback, ms),
  requestAnimationFrame: (callback) => window.requestAnimationFrame(callback),
});

createApp({
  window,
  document,
  store: ClientStore,
  clock: pageClock,
  invoke,
  platform: Platform,
}).start();
