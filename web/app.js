// The wiring of the main window's page. `createApp` opens the page context
// (shell/page.js: element map and state, start-up guard, feedback) and joins
// the wings in the start-up order; each builds its parts and adds them to
// `app`, through which hooks reach one another when called. Then every wing
// installs its controls, the page listeners go in last, and `start()` runs
// the start-up. A new subsystem adds its wing to `WINGS`.
//
// Everything the page depends on comes in as a parameter, so the entry
// module passes the real globals and the jsdom test pages their own.

import { markdownWing } from './markdown/wing.js';
import { notesWing } from './notes/wing.js';
import { pairingWing } from './pairing/wing.js';
import { createRecordingsConsole } from './recording/recordings-console.js';
import { recordingWing } from './recording/wing.js';
import { createConfirmDialog } from './shell/confirm-dialog.js';
import { openPage } from './shell/page.js';
import { shellWing } from './shell/wing.js';
import { transfersWing } from './transfers/wing.js';
import { updateWing } from './update/wing.js';

// In start-up order. The shell comes last: its page listeners follow every
// other part's, and it reaches the features' parts by name.
// The station's recordings view comes from the recording code, which uses
// the transfer code: it is handed in here, not imported by the station.
const stationWing = (page) => transfersWing(page, { createRecordingsConsole });
const WINGS = [notesWing, pairingWing, markdownWing, stationWing, recordingWing, updateWing, shellWing];

/**
 * - `window`, `document`: the page's.
 * - `store`: the client store module (`notes/store/client-store.js`).
 * - `clock`: `now`, `setTimeout`, `clearTimeout`, `setInterval`, `requestAnimationFrame`.
 * - `invoke(command, args)`: the desktop shell's command call.
 * - `shellInput`: the desktop shell's record of input the page's own
 *   listeners were too late for (`lastAt()`, `keyPresses()`), or null.
 * - `platform`: the build and platform tests (`detectPlatform`).
 * - `confirmDialog`: the page's one confirm dialog; one on `document` by default.
 * - `components`: the recording shortcut bridge
 *   (`recordingShortcutBridge`), the transfer station (`utilityDialog`), the
 *   update parts (`updateController`, `updater`, `updateView`), the Markdown
 *   folder engine (`markdownVault`),
 *   the opened-file handler (`markdownOpenHandler`), the default-app status
 *   reader (`refreshDefaultAppStatus`) and the `pairingDialog` (`open`,
 *   `isOpen`, `errorText`); each one not given is the page's own.
 * - `console`: where failures are logged.
 *
 * Returns the page's parts (`app`). Hooks reach them (`feedback`,
 * `settingsOverlay`, `trash`, `gallery`, `displayImages`, `driver`,
 * `noteActions`, …) on every call, so a test page can record what they are asked.
 */
export function createApp({
  window,
  document,
  store,
  clock,
  invoke,
  shellInput = null,
  platform,
  confirmDialog = createConfirmDialog({ document, window }),
  components = {},
  console = globalThis.console,
}) {
  const page = openPage({
    window, document, store, clock, invoke, shellInput, platform, confirmDialog, components, console,
  });
  const wings = WINGS.map((wing) => {
    const built = wing(page);
    Object.assign(page.app, built.provides);
    return built;
  });
  for (const wing of wings) wing.install?.();
  for (const wing of wings) wing.listen?.();
  return page.app;
}
