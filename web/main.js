// Entry module of the web client (the app shell of the main window): builds
// the page from the real globals and starts it.

import { createApp } from './app.js';
import { pageClock } from './lib/clock.js';
import * as ClientStore from './notes/store/client-store.js';
import { invoke, shellInput } from './shell/native/core.js';
import { Platform } from './shell/platform.js';

createApp({
  window,
  document,
  store: ClientStore,
  clock: pageClock(window),
  invoke,
  shellInput: shellInput(),
  platform: Platform,
}).start();
