// RecordingSourcesPanel: the recordings view's section for recordings that
// already exist on this machine (folders the user granted, read only, and
// on a Mac the Voice Memos). The native side lists, scans and fingerprints
// the files; this panel decides which fingerprints to submit and remembers,
// per source, server and vault, what was submitted or deliberately skipped,
// so a later scan submits only new recordings and never the same content
// twice. Source files are never modified here.

import { NativeBridge, TransferError } from '../shell/native-bridge.js';
import { Platform } from '../shell/platform.js';
import { TRANSFER_TEXTS, transferDestination, transferVaultId } from '../transfers/protocol.js';
import { SOURCE_TEXTS } from './texts.js';

export const SOURCE_BATCH = 20;
const ITEM_MAX_BYTES = 1_999_999_999;
const SKIPPED_NAMES_SHOWN = 5;
const META_PREFIX = 'recording-source-v1:';
const FINGERPRINT = /^[0-9a-f]{64}$/;

const fail = (text, code) => new TransferError(text, code);

const validFingerprint = (value) => typeof value === 'string' && FINGERPRINT.test(value);
const entriesOf = (state) => (Array.isArray(state?.entries) ? state.entries : []);

// The meta key of a source's scan state under the current server and vault.
export async function sourceStateKey(sourceId, config) {
  const destination = transferDestination(config?.serverUrl);
  if (typeof config?.serverToken !== 'string' || config.serverToken === '') {
    throw fail(TRANSFER_TEXTS.notConfiguredKey, 'transfer_not_configured');
  }
  const vaultId = await transferVaultId(config?.vaultKey);
  return META_PREFIX + JSON.stringify([sourceId, destination, vaultId]);
}

// Items of a scan not known to the state, first of each fingerprint only.
export function newCandidates(state, items) {
  const known = new Set(entriesOf(state).map((entry) => entry?.sha256));
  const seen = new Set();
  const candidates = [];
  for (const item of Array.isArray(items) ? items : []) {
    const sha = item?.sha256;
    if (!validFingerprint(sha)) continue;
    if (!Number.isSafeInteger(item.byteLength) || item.byteLength < 1 || item.byteLength > ITEM_MAX_BYTES) continue;
    if (known.has(sha) || seen.has(sha)) continue;
    seen.add(sha);
    candidates.push(item);
  }
  return { candidates, first: state?.initialized !== true };
}

// The state with `items` marked; a submission is never turned into a skip.
export function markItems(state, items, newState, at) {
  if (newState !== 'skipped' && newState !== 'submitted') throw fail(SOURCE_TEXTS.failed, 'invalid_scan_state');
  const entries = entriesOf(state).map((entry) => ({ ...entry }));
  const index = new Map(entries.map((entry, i) => [entry?.sha256, i]));
  for (const item of items) {
    if (!validFingerprint(item?.sha256)) throw fail(SOURCE_TEXTS.failed, 'invalid_recording_fingerprint');
    const position = index.get(item.sha256);
    if (position !== undefined && entries[position].state === 'submitted' && newState === 'skipped') continue;
    const entry = { sha256: item.sha256, state: newState, at };
    if (newState === 'submitted' && item.taskId !== undefined && item.taskId !== null) entry.taskId = item.taskId;
    if (position === undefined) {
      index.set(item.sha256, entries.length);
      entries.push(entry);
    } else {
      entries[position] = entry;
    }
  }
  return { version: 1, initialized: true, entries };
}

/**
 * Options: `configuration()`, `importCandidate(source, item, configuration)`
 * → {`saved`, `id`}, `report(error)`, `nativeMac`, `native` (the desktop
 * build), `callNative`, `readMeta(key, fallback)`, `writeMeta(key, value)`,
 * `document`, `confirm(text)` (the browser's confirmation), `now`.
 */
export function RecordingSourcesPanel(options = {}) {
  const {
    configuration,
    importCandidate,
    report = () => {},
    nativeMac = false,
    native = Platform.desktopBuild,
    callNative = NativeBridge,
    readMeta,
    writeMeta,
    document = globalThis.document,
    confirm = (text) => document.defaultView.confirm(text),
    now = () => Date.now(),
  } = options;
  const $ = (id) => document.getElementById(id);
  const section = $('recording-sources');
  const find = (className) => section?.querySelector(`.${className}`) ?? null;
  const list = find('recording-source-list');
  const statusLine = find('recording-source-status');
  const history = find('recording-source-history');
  const buttons = () => [
    $('scan-recordings'), $('connect-voice-memos'), $('add-recording-source'),
    ...(section ? section.querySelectorAll('.recording-source-list button, .recording-source-history button') : []),
  ].filter(Boolean);

  let busy = false;
  let initialized = false;

  function setStatus(text) {
    if (statusLine) statusLine.textContent = text;
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function setDisabled(flag) {
    for (const button of buttons()) button.disabled = flag;
  }

  // One action at a time; a failure keeps what was written before it.
  async function action(task) {
    if (busy) return undefined;
    busy = true;
    setDisabled(true);
    try {
      return await task();
    } catch (error) {
      report(error);
      setStatus(SOURCE_TEXTS.failed);
      return undefined;
    } finally {
      busy = false;
      setDisabled(false);
    }
  }

  async function listSources() {
    const sources = await callNative('native_recording_sources_list');
    const all = Array.isArray(sources) ? sources : [];
    if (!list) return all;
    list.replaceChildren();
    if (all.length === 0) list.append(el('p', 'recording-source-empty', SOURCE_TEXTS.empty));
    for (const source of all) {
      const row = el('div', 'recording-source-row');
      row.append(el('span', 'recording-source-name', source.name));
      const remove = el('button', 'utility-link', SOURCE_TEXTS.remove);
      remove.type = 'button';
      remove.addEventListener('click', () => {
        action(async () => {
          if (!confirm(SOURCE_TEXTS.removeConfirm)) return;
          await callNative('native_recording_sources_remove', { sourceId: source.sourceId });
          history?.replaceChildren();
          await listSources();
        });
      });
      row.append(remove);
      list.append(row);
    }
    return all;
  }

  async function submit(source, key, state, candidates, config) {
    const batch = candidates.slice(0, SOURCE_BATCH);
    let current = state;
    let submitted = 0;
    for (const [n, item] of batch.entries()) {
      setStatus(SOURCE_TEXTS.submitting(n + 1, batch.length));
      const answer = await importCandidate(source, item, config);
      if (answer?.saved !== true) throw fail(SOURCE_TEXTS.notSaved, 'recording_source_not_saved');
      current = markItems(current, [{ ...item, taskId: answer.id }], 'submitted', now());
      await writeMeta(key, current);
      submitted += 1;
    }
    return submitted;
  }

  function showChooser(source, key, state, candidates, config) {
    const group = el('section', 'recording-history-group');
    group.append(el('h4', '', SOURCE_TEXTS.historyHeading(source.name, candidates.length)));
    group.append(el('p', '', SOURCE_TEXTS.historyText));
    const choices = el('div', 'recording-history-choices');
    const boxes = candidates.map((item) => {
      const label = el('label');
      const box = el('input');
      box.type = 'checkbox';
      box.addEventListener('change', () => {
        if (box.checked && boxes.filter((other) => other.checked).length > SOURCE_BATCH) {
          box.checked = false;
          setStatus(SOURCE_TEXTS.chooseLimit);
        }
      });
      label.append(box, el('span', '', item.name));
      choices.append(label);
      return box;
    });
    group.append(choices);
    const chosenButton = el('button', 'utility-secondary', SOURCE_TEXTS.submitChosen);
    chosenButton.type = 'button';
    chosenButton.addEventListener('click', () => {
      action(async () => {
        const chosen = candidates.filter((_, i) => boxes[i].checked);
        if (chosen.length === 0) {
          setStatus(SOURCE_TEXTS.nothingChosen);
          return;
        }
        const stored = (await readMeta(key, state)) ?? state;
        const others = candidates.filter((_, i) => !boxes[i].checked);
        const marked = markItems(stored, others, 'skipped', now());
        await writeMeta(key, marked);
        const count = await submit(source, key, marked, chosen, config);
        group.remove();
        setStatus(SOURCE_TEXTS.chosenSaved(count));
      });
    });
    const skipButton = el('button', 'utility-link', SOURCE_TEXTS.skipAll);
    skipButton.type = 'button';
    skipButton.addEventListener('click', () => {
      action(async () => {
        const stored = (await readMeta(key, state)) ?? state;
        await writeMeta(key, markItems(stored, candidates, 'skipped', now()));
        group.remove();
        setStatus(SOURCE_TEXTS.allSkipped);
      });
    });
    group.append(chosenButton, skipButton);
    history?.append(group);
  }

  async function scan() {
    const config = await configuration();
    const sources = await listSources();
    history?.replaceChildren();
    if (sources.length === 0) {
      setStatus(nativeMac ? SOURCE_TEXTS.noSourceMac : SOURCE_TEXTS.noSource);
      return;
    }
    let found = 0;
    let submitted = 0;
    let unreadable = 0;
    const unreadableNames = [];
    let truncated = false;
    let chooser = false;
    for (const source of sources) {
      setStatus(SOURCE_TEXTS.checking(source.name));
      const result = await callNative('native_recording_sources_scan', { sourceId: source.sourceId });
      const key = await sourceStateKey(source.sourceId, config);
      const state = await readMeta(key, null);
      const { candidates, first } = newCandidates(state, result?.items);
      found += candidates.length;
      unreadable += Number.isSafeInteger(result?.skipped) ? result.skipped : 0;
      if (Array.isArray(result?.skippedNames)) {
        unreadableNames.push(...result.skippedNames.filter((name) => typeof name === 'string'));
      }
      if (result?.truncated === true) truncated = true;
      if (first && candidates.length > 0) {
        showChooser(source, key, state, candidates, config);
        chooser = true;
      } else if (first) {
        await writeMeta(key, markItems(state, [], 'skipped', now()));
      } else {
        submitted += await submit(source, key, state, candidates, config);
      }
    }
    let text;
    if (chooser) text = SOURCE_TEXTS.chooseHistory;
    else if (found > 0) text = SOURCE_TEXTS.found(found, submitted);
    else text = SOURCE_TEXTS.nothingNew;
    if (unreadable > 0) {
      text += SOURCE_TEXTS.skipped(unreadable);
      // Which entries, so that one odd file can be found and dealt with.
      const shown = unreadableNames.slice(0, SKIPPED_NAMES_SHOWN);
      if (shown.length > 0) text = `${text.slice(0, -1)}${SOURCE_TEXTS.skippedNames(shown, unreadable > shown.length)}。`;
    }
    if (truncated) text += SOURCE_TEXTS.truncated;
    setStatus(text);
  }

  async function addSource(kind) {
    const source = await callNative('native_recording_sources_add', { kind });
    if (!source) return;
    await listSources();
    await scan();
  }

  function install() {
    if (!section) return;
    section.hidden = !native;
    const voiceMemos = $('connect-voice-memos');
    if (voiceMemos) voiceMemos.hidden = !nativeMac;
    if (!native) return;
    $('scan-recordings')?.addEventListener('click', () => action(scan));
    $('add-recording-source')?.addEventListener('click', () => action(() => addSource('folder')));
    voiceMemos?.addEventListener('click', () => {
      if (nativeMac) action(() => addSource('voiceMemos'));
    });
  }

  install();

  return {
    isBusy: () => busy,
    async initialize() {
      if (!native || initialized) return;
      initialized = true;
      try {
        await listSources();
      } catch (error) {
        report(error);
      }
    },
  };
}
