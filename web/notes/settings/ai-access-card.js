// The "AI / CLI 接入" card of the sync settings: copies the fixed authorisation
// command (no secret), or, after an explicit confirmation, the saved sync
// configuration as one compact JSON line. That line carries the token and
// the vault key, so it is copied only when saved, complete, well-formed,
// matching the form, and unchanged while the user confirmed. Nothing here
// stores, generates or changes a setting.

import { normalizeVaultKey } from '../note-crypto.js';
import { AI_ACCESS_TEXTS } from '../texts.js';

export { AI_ACCESS_TEXTS };

export const AI_AUTHORIZATION_COMMAND = 'orvane --profile ai config import-desktop';
export const MIN_TOKEN_LENGTH = 32;

function text(value) {
  return value === null || value === undefined ? '' : String(value).trim();
}

// The three members in this order, each as trimmed text.
function accessConfiguration(source) {
  return {
    serverUrl: text(source?.serverUrl),
    serverToken: text(source?.serverToken),
    vaultKey: text(source?.vaultKey),
  };
}

function isLoopbackHost(hostname) {
  const host = hostname.toLowerCase();
  return host === 'localhost' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

// Throws when the address does not parse (a failure, not a format refusal).
function wellFormed(config) {
  const url = new URL(config.serverUrl);
  const schemeAllowed = url.protocol === 'https:' || (url.protocol === 'http:' && isLoopbackHost(url.hostname));
  // An empty query or fragment ("…/?", "…#") serialises with its delimiter.
  const hasQueryOrFragment = url.search !== '' || url.hash !== '' || url.href.includes('?') || url.href.includes('#');
  return schemeAllowed
    && url.username === '' && url.password === ''
    && !hasQueryOrFragment
    && !/[\r\n]/.test(config.serverToken);
}

// A stop with its own status text, as opposed to a failure of a step.
class Refusal extends Error {
  constructor(status) {
    super(status);
    this.name = 'Refusal';
    this.status = status;
  }
}

/**
 * - `root`: the settings overlay (holds `#ai-access-status`, `#copy-ai-config`, `#copy-ai-command`
 *   and the paragraph `.ai-access-local`).
 * - `getConfig()`: the stored `serverUrl`, `serverToken`, `vaultKey` (may be a promise).
 * - `readDraft()`: the current values of the settings form's three fields.
 * - `clipboard`: an object with `writeText`; default the page's clipboard.
 * - `confirm(question)`: true or false (may be a promise); default the page's blocking prompt.
 */
export function AiAccessPanel({ root, getConfig, readDraft, clipboard, confirm } = {}) {
  const view = root?.ownerDocument?.defaultView ?? globalThis.window;
  const status = root?.querySelector('#ai-access-status') ?? null;
  const configButton = root?.querySelector('#copy-ai-config') ?? null;
  const commandButton = root?.querySelector('#copy-ai-command') ?? null;
  // The paragraph before the command names this computer as the platform does.
  const localIntro = root?.querySelector('.ai-access-local') ?? null;
  if (localIntro) localIntro.textContent = AI_ACCESS_TEXTS.localIntro;
  const writer = () => clipboard ?? view?.navigator?.clipboard;
  const ask = confirm ?? ((question) => view.confirm(question));
  let copying = false;

  function show(message) {
    if (status) status.textContent = message;
  }

  async function writeText(value) {
    await writer().writeText(value);
  }

  async function copyCommand() {
    try {
      await writeText(AI_AUTHORIZATION_COMMAND);
      show(AI_ACCESS_TEXTS.commandCopied);
    } catch {
      show(AI_ACCESS_TEXTS.commandFailed);
    }
  }

  async function readBoth() {
    const saved = accessConfiguration(await getConfig());
    const draft = accessConfiguration(readDraft());
    return { saved: JSON.stringify(saved), draft: JSON.stringify(draft), config: saved };
  }

  async function copyConfiguration() {
    const first = await readBoth();
    const { config } = first;
    if (config.serverUrl === '' || config.serverToken.length < MIN_TOKEN_LENGTH || config.vaultKey === '') {
      throw new Refusal(AI_ACCESS_TEXTS.incomplete);
    }
    if (first.saved !== first.draft) throw new Refusal(AI_ACCESS_TEXTS.unsavedDraft);
    if (!wellFormed(config)) throw new Refusal(AI_ACCESS_TEXTS.invalidFormat);
    normalizeVaultKey(config.vaultKey);
    if ((await ask(AI_ACCESS_TEXTS.question)) !== true) throw new Refusal(AI_ACCESS_TEXTS.declined);
    const second = await readBoth();
    if (second.saved !== first.saved || second.draft !== first.saved) throw new Refusal(AI_ACCESS_TEXTS.changed);
    await writeText(first.saved);
    show(AI_ACCESS_TEXTS.configCopied);
  }

  async function onConfigClick() {
    if (copying) return;
    copying = true;
    if (configButton) configButton.disabled = true;
    show('');
    try {
      await copyConfiguration();
    } catch (error) {
      show(error instanceof Refusal ? error.status : AI_ACCESS_TEXTS.configFailed);
    } finally {
      copying = false;
      if (configButton) configButton.disabled = false;
    }
  }

  commandButton?.addEventListener('click', () => {
    copyCommand();
  });
  configButton?.addEventListener('click', () => {
    onConfigClick();
  });
}
