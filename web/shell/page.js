// The page context the wings build from: the page's globals and services as
// given to `createApp`, and what every part shares: the element map, the
// page state, the start-up guard, the feedback line and toast, and `app`,
// the parts the wings provide, which hooks read when they are called.

import { createElementMap } from './element-map.js';
import { createFeedback } from './feedback.js';
import { createNativeBridge } from './native-bridge.js';
import { applyDownloadLinks, capturePairingLink, StartupGuard } from './startup.js';
import { createUiState } from './ui-state.js';

export function openPage({
  window, document, store, clock, invoke, shellInput = null, platform, confirmDialog, components, console,
}) {
  document.documentElement.dataset.build = platform.desktopBuild ? 'desktop' : 'browser';

  const pairingLink = capturePairingLink(window);
  applyDownloadLinks(document, platform.desktopBuild);

  const elements = createElementMap(document);
  const state = createUiState({ now: clock.now() });

  // Its listeners must be the first on the document.
  const startupGuard = new StartupGuard({ document, desktop: platform.desktopBuild });

  const isOnline = () => window.navigator.onLine !== false;
  const feedback = createFeedback({ state, elements, clock, isOnline });

  return {
    window,
    document,
    store,
    clock,
    platform,
    confirmDialog,
    components,
    console,
    // The one way to native commands (`call(command, request)`).
    native: createNativeBridge(invoke),
    // The raw command call, for the Markdown folder engine, which maps the
    // bare error codes to its own texts.
    invoke,
    // Input the shell saw before the page's listeners were there.
    shellInput,
    elements,
    state,
    startupGuard,
    feedback,
    pairingLink,
    isOnline,
    isDialogOpen: (element) => element?.open === true,
    app: {
      state, elements, startupGuard, feedback,
    },
  };
}
