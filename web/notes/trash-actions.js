// Permanent deletion: the client of `/api/notes/capabilities` and
// `/api/notes/purge` (`NotePurgeClient`), and the trash actions built on it.
//
// Nothing local changes until every receipt of a batch has been opened with
// the vault key and matches what was asked; then each receipt is applied on
// its own with a compare-and-swap commit. The stored configuration is checked
// again around every request and before each receipt, so a receipt of one
// server or vault is never written into another's notes.

import {
  createPurgeProof,
  deriveVaultId,
  encryptNoteBody,
  normalizeVaultKey,
} from './note-crypto.js';
import { applyPurgeReceipt, checkPurgeReceipt, noteSnapshot } from './sync-records.js';
import { systemClock } from '../lib/clock.js';
import { raceDeadline } from '../lib/deadline.js';
import { ConfirmDialog } from '../shell/confirm-dialog.js';
import { isPlainObject, isSet } from '../lib/values.js';

export const PURGE_LIMITS = Object.freeze({
  maxBatch: 50,
  maxNotes: 8,
  timeoutMs: 15_000,
  capabilityFreshMs: 30_000,
});

const PROTOCOL_VERSION = 1;

export const PURGE_ERROR_TEXTS = Object.freeze({
  purge_unsupported: '同步服务尚不支持彻底删除，请先升级服务；笔记未删除',
  purge_changed: '所选笔记已变化或被恢复，未执行这批彻底删除，请刷新后重新选择',
  purge_pending_sync: '所选笔记还没有完成同步，请同步后再彻底删除',
  purge_not_configured: '请先配置同步，再彻底删除笔记',
  purge_scope_changed: '同步连接配置已变化，删除回执未写入其他空间',
  purge_invalid_response: '删除回执无法校验，稍后同步确认；没有按错误回执清理本机',
  purge_failed: '彻底删除未完成，原数据仍保留，请稍后重试',
  purge_timeout: '删除响应超时，请同步确认状态后重试，不要重新创建同编号笔记',
  purge_unauthorized: '同步登录已失效，请检查连接配置后重试；未按此响应清理本机笔记',
  purge_forbidden: '同步服务拒绝删除权限，请检查连接配置；未按此响应清理本机笔记',
  purge_rate_limited: '同步服务暂时限流，请稍后重试；未按此响应清理本机笔记',
  purge_service_unavailable: '同步服务暂时不可用，请稍后重试；未按此响应清理本机笔记',
  purge_network: '暂时连接不到同步服务，请检查网络后重试；未按此响应清理本机笔记',
});

export function purgeErrorText(code) {
  return Object.hasOwn(PURGE_ERROR_TEXTS, code) ? PURGE_ERROR_TEXTS[code] : PURGE_ERROR_TEXTS.purge_failed;
}

export class NotePurgeError extends Error {
  constructor(code) {
    super(purgeErrorText(code));
    this.name = 'NotePurgeError';
    this.code = code;
  }
}

const STATUS_CODES = new Map([
  [401, 'purge_unauthorized'],
  [403, 'purge_forbidden'],
  [404, 'purge_unsupported'],
  [429, 'purge_rate_limited'],
]);

function isAbort(error) {
  return error?.name === 'AbortError';
}

export function parsePurgeCapabilities(reply) {
  const valid = isPlainObject(reply)
    && Number.isInteger(reply.protocolVersion) && reply.protocolVersion >= 1
    && typeof reply.permanentDelete === 'boolean';
  if (!valid) throw new NotePurgeError('purge_invalid_response');
  const maxNotes = Number.isInteger(reply.maxNotes) && reply.maxNotes >= 1 && reply.maxNotes <= PURGE_LIMITS.maxNotes
    ? reply.maxNotes
    : PURGE_LIMITS.maxNotes;
  return {
    permanentDelete: reply.protocolVersion === PROTOCOL_VERSION && reply.permanentDelete === true,
    maxNotes,
  };
}

function isNative(adapter) {
  return typeof adapter.isNativeDatabase === 'function' && adapter.isNativeDatabase() === true;
}

export async function resolvePurgeTarget(adapter) {
  const [serverUrl, serverToken, vaultKeyText] = await Promise.all([
    adapter.getMeta('serverUrl', ''),
    adapter.getMeta('serverToken', ''),
    adapter.getMeta('vaultKey', ''),
  ]);
  const address = String(serverUrl ?? '').trim().replace(/\/+$/, '');
  if (!vaultKeyText || (isNative(adapter) && address === '')) throw new NotePurgeError('purge_not_configured');
  const vaultKey = normalizeVaultKey(vaultKeyText);
  return {
    serverUrl: address,
    serverToken: serverToken ?? '',
    vaultKey,
    vaultId: await deriveVaultId(vaultKey),
  };
}

export async function assertPurgeScope(adapter, target) {
  let now;
  try {
    now = await resolvePurgeTarget(adapter);
  } catch {
    throw new NotePurgeError('purge_scope_changed');
  }
  if (now.serverUrl !== target.serverUrl || now.vaultId !== target.vaultId || now.serverToken !== target.serverToken) {
    throw new NotePurgeError('purge_scope_changed');
  }
}

function statusCode(status, reply) {
  if (STATUS_CODES.has(status)) return STATUS_CODES.get(status);
  if (status >= 500) return 'purge_service_unavailable';
  const code = isPlainObject(reply) ? reply.code : undefined;
  return typeof code === 'string' && Object.hasOwn(PURGE_ERROR_TEXTS, code) ? code : 'purge_failed';
}

// One request under the 15 s limit; the timer's failure wins even if a fetch
// ignores the abort signal.
export async function purgeRequest(adapter, target, path, body, { clock = systemClock } = {}) {
  const headers = {};
  const init = {
    method: 'GET',
    headers,
    credentials: 'omit',
    cache: 'no-store',
    redirect: 'error',
  };
  if (body !== undefined) {
    init.method = 'POST';
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (target.serverToken) headers.Authorization = `Bearer ${target.serverToken}`;
  const failure = (error, timedOut) => {
    if (error instanceof NotePurgeError) return error;
    return new NotePurgeError(timedOut || isAbort(error) ? 'purge_timeout' : 'purge_network');
  };
  return raceDeadline({ clock, ms: PURGE_LIMITS.timeoutMs, failure }, async (signal, timedOut) => {
    const response = await adapter.fetch(`${target.serverUrl}/api/notes/${path}`, { ...init, signal });
    let reply;
    try {
      reply = JSON.parse(await response.text());
    } catch (error) {
      if (timedOut() || isAbort(error)) throw error;
      reply = undefined;
    }
    await assertPurgeScope(adapter, target);
    if (!response.ok) throw new NotePurgeError(statusCode(response.status, reply));
    if (!isPlainObject(reply)) throw new NotePurgeError('purge_invalid_response');
    return reply;
  });
}

export async function getPurgeCapabilities(adapter, { clock = systemClock } = {}) {
  const target = await resolvePurgeTarget(adapter);
  return parsePurgeCapabilities(await purgeRequest(adapter, target, 'capabilities', undefined, { clock }));
}

function snapshotText(note) {
  return JSON.stringify(noteSnapshot(note));
}

async function purgeItem(adapter, copy, vaultKey) {
  const stored = await adapter.getNote(copy.id);
  if (!stored || !isSet(stored.deletedAt) || isSet(stored.purgedAt) || snapshotText(stored) !== snapshotText(copy)) {
    throw new NotePurgeError('purge_changed');
  }
  const pending = await adapter.getOutboxOperation(copy.id);
  const revision = Number(stored.serverRevision ?? 0);
  if (revision === 0 || isSet(pending)) throw new NotePurgeError('purge_pending_sync');
  const item = {
    id: stored.id,
    opId: globalThis.crypto.randomUUID(),
    expectedRevision: revision,
    expectedDeletedAt: stored.deletedAt,
    emptyBody: await encryptNoteBody('', stored.id, vaultKey),
  };
  item.purgeProof = await createPurgeProof({ action: 'purge', ...item }, vaultKey);
  return item;
}

function checkReplyShape(reply, sentIds) {
  const receipts = reply.notes;
  const ok = reply.protocolVersion === PROTOCOL_VERSION
    && Array.isArray(receipts)
    && receipts.length === sentIds.size
    && receipts.every((receipt) => isPlainObject(receipt) && sentIds.has(receipt.id))
    && new Set(receipts.map((receipt) => receipt.id)).size === receipts.length;
  if (!ok) throw new NotePurgeError('purge_invalid_response');
  return receipts;
}

export async function purgeNotes(adapter, { notes, deviceId, confirmDelete = false, clock = systemClock } = {}) {
  const ids = Array.isArray(notes) ? notes.map((note) => note?.id) : [];
  const wellFormed = confirmDelete === true
    && ids.length >= 1 && ids.length <= PURGE_LIMITS.maxBatch
    && ids.every((id) => typeof id === 'string' && id !== '')
    && new Set(ids).size === ids.length;
  if (!wellFormed) throw new NotePurgeError('purge_changed');

  const target = await resolvePurgeTarget(adapter);
  const capabilities = parsePurgeCapabilities(await purgeRequest(adapter, target, 'capabilities', undefined, { clock }));
  if (!capabilities.permanentDelete) throw new NotePurgeError('purge_unsupported');
  if (notes.length > capabilities.maxNotes) throw new NotePurgeError('purge_changed');

  const items = [];
  for (const note of notes) items.push(await purgeItem(adapter, note, target.vaultKey));

  await assertPurgeScope(adapter, target);
  const reply = await purgeRequest(adapter, target, 'purge', {
    protocolVersion: PROTOCOL_VERSION,
    vaultId: target.vaultId,
    deviceId,
    requestId: globalThis.crypto.randomUUID(),
    confirmDelete: true,
    notes: items,
  }, { clock });
  await assertPurgeScope(adapter, target);

  const receipts = checkReplyShape(reply, new Set(ids));
  for (const receipt of receipts) await checkPurgeReceipt(receipt, target.vaultKey);
  for (const receipt of receipts) {
    await assertPurgeScope(adapter, target);
    await applyPurgeReceipt(adapter, receipt, target.vaultKey);
  }
  return { purged: receipts.length, ids: receipts.map((receipt) => receipt.id) };
}

export const NotePurgeClient = Object.freeze({
  resolvePurgeTarget,
  assertPurgeScope,
  purgeRequest,
  getPurgeCapabilities,
  parsePurgeCapabilities,
  purgeNotes,
});

// --- trash actions -------------------------------------------------------

export const TRASH_TEXTS = Object.freeze({
  offline: '当前离线；移到最近删除仍可本机保存。联网后会重新连接，再确认彻底删除。',
  checking: '正在确认彻底删除能力…',
  offered: '彻底删除无法恢复，不会删除外部 Markdown 原件或笔记图片。',
  notOffered: '同步服务尚不支持彻底删除；仍可恢复笔记，请升级服务后再删除。',
  unreachable: '暂时无法连接同步服务。可点重新连接；本机笔记仍保留，未彻底删除。',
  needCapability: '请联网并确认同步服务支持彻底删除后再操作。',
  selectionChanged: '所选笔记已变化，请刷新后重新选择，未彻底删除。',
  stateChanged: '连接或应用状态已变化，未彻底删除，请重新确认。',
  stateChangedRest: '连接或应用状态已变化，剩余未删除，请重新确认。',
  receiptUnconfirmed: '删除回执暂未确认，请同步后检查；未确认的原稿仍保留。',
  confirmLabel: '彻底删除',
});

export function purgeConfirmTitle(count) {
  return `彻底删除 ${count} 篇笔记？`;
}

export function purgeConfirmMessage(count) {
  return `彻底删除所选 ${count} 篇笔记？这将清除Orvane中的正文、回收站副本和云端历史，其他设备同步后也无法恢复。外部 Markdown 原件、笔记图片和另存文件不受影响。此操作无法撤销。`;
}

export function purgedText(count) {
  return `已彻底删除 ${count} 篇笔记，无法恢复。`;
}

export function restoredText(count) {
  return `已恢复 ${count} 篇笔记，等待同步。`;
}

function fingerprint(note) {
  return JSON.stringify([note.id, note.body, note.createdAt, note.updatedAt, note.deletedAt, Boolean(note.pinned)]);
}

function inTrash(note) {
  return Boolean(note) && isSet(note.deletedAt) && !isSet(note.purgedAt);
}

const noop = () => {};

/**
 * The trash actions over the page's `UiState`.
 * - `store`: the `ClientStore` namespace; `fetch`: the page's fetch.
 * - `driver`: the save queue and sync run (`waitForLocalSaves`,
 *   `requestSync`, `reportLocalSaveFailure`).
 * - `confirm`: `confirmAction(options)` and `cancel()` (the confirm dialog).
 * - `ui`: `showToast`, `setTrashMessage`, `renderNoteList`,
 *   `renderEditor({ preserveCaret })`, `isOnline`, `listedNotes`,
 *   `toggleTrash(id, { fromBatch })`, `markdownScheduleFull`.
 */
export function createTrashActions({
  state,
  store,
  fetch = (...args) => globalThis.fetch(...args),
  driver,
  confirm = ConfirmDialog,
  clock = systemClock,
  ui = {},
}) {
  const hooks = {
    showToast: noop,
    setTrashMessage: noop,
    renderNoteList: noop,
    renderEditor: noop,
    isOnline: () => true,
    listedNotes: () => state.notes.filter((note) => (state.view === 'trash' ? inTrash(note) : !isSet(note.deletedAt) && !isSet(note.purgedAt))),
    toggleTrash: async () => {},
    markdownScheduleFull: noop,
    ...ui,
  };
  const adapter = { ...store, fetch };

  function rerender() {
    hooks.renderNoteList();
    hooks.renderEditor({ preserveCaret: true });
  }

  function resetPurgeCapability() {
    state.purgeCapabilityGeneration += 1;
    state.purgeCapability = null;
    state.purgeCapabilityCheckedAt = 0;
    state.purgeCapabilityRequest = null;
    confirm.cancel();
  }

  function refreshPurgeCapability({ force = false } = {}) {
    if (state.startupFailed || state.updateLocked || state.configurationSaves > 0 || state.view !== 'trash') {
      return Promise.resolve();
    }
    if (state.purgeCapabilityRequest) return state.purgeCapabilityRequest;
    const now = clock.now();
    const age = now - state.purgeCapabilityCheckedAt;
    // A clock set back makes the last check stale rather than fresh for ever.
    if (!force && state.purgeCapabilityCheckedAt > 0 && age >= 0 && age < PURGE_LIMITS.capabilityFreshMs) {
      return Promise.resolve();
    }
    state.purgeCapabilityCheckedAt = now;
    if (!hooks.isOnline()) {
      state.purgeCapability = false;
      hooks.setTrashMessage(TRASH_TEXTS.offline);
      rerender();
      return Promise.resolve();
    }
    const generation = state.purgeCapabilityGeneration;
    state.purgeCapability = null;
    hooks.setTrashMessage(TRASH_TEXTS.checking);
    rerender();
    const holder = {};
    holder.check = (async () => {
      try {
        const { permanentDelete } = await getPurgeCapabilities(adapter, { clock });
        if (generation !== state.purgeCapabilityGeneration) return;
        state.purgeCapability = permanentDelete;
        hooks.setTrashMessage(permanentDelete ? TRASH_TEXTS.offered : TRASH_TEXTS.notOffered);
      } catch (error) {
        if (generation !== state.purgeCapabilityGeneration) return;
        state.purgeCapability = false;
        hooks.setTrashMessage(error instanceof NotePurgeError ? error.message : TRASH_TEXTS.unreachable);
      } finally {
        if (state.purgeCapabilityRequest === holder.check) state.purgeCapabilityRequest = null;
        if (generation === state.purgeCapabilityGeneration) rerender();
      }
    })();
    state.purgeCapabilityRequest = holder.check;
    return holder.check;
  }

  async function restoreSelectedNotes() {
    if (state.trashBusy || state.trashSelected.size === 0) return;
    state.trashBusy = true;
    hooks.renderNoteList();
    try {
      let restored = 0;
      for (const id of [...state.trashSelected]) {
        if (!inTrash(state.notes.find((note) => note.id === id))) continue;
        await hooks.toggleTrash(id, { fromBatch: true });
        restored += 1;
      }
      state.trashSelected.clear();
      hooks.showToast(restoredText(restored));
    } catch {
      driver.reportLocalSaveFailure();
    } finally {
      state.trashBusy = false;
      hooks.renderNoteList();
      hooks.renderEditor({ preserveCaret: true });
    }
  }

  async function reloadNotes() {
    try {
      state.notes = await store.getAllNotes();
    } catch {
      driver.reportLocalSaveFailure();
    }
    const listed = hooks.listedNotes();
    if (!listed.some((note) => note.id === state.activeId)) state.activeId = listed[0]?.id ?? null;
  }

  async function purgeSelectedNotes(ids) {
    const wanted = [...new Set((Array.isArray(ids) ? ids : []).filter((id) => typeof id === 'string' && id !== ''))];
    if (state.trashBusy || wanted.length === 0) return;
    if (!hooks.isOnline() || state.purgeCapability !== true) {
      hooks.showToast(TRASH_TEXTS.needCapability);
      return;
    }
    state.trashBusy = true;
    rerender();
    let count = 0;
    try {
      const generation = state.purgeCapabilityGeneration;
      const stateHolds = () => generation === state.purgeCapabilityGeneration
        && !state.updateLocked && state.configurationSaves === 0 && hooks.isOnline();
      const lookUp = () => wanted.map((id) => state.notes.find((note) => note.id === id));

      let notes = lookUp();
      if (!notes.every(inTrash)) {
        hooks.showToast(TRASH_TEXTS.selectionChanged);
        return;
      }
      const prints = notes.map(fingerprint);
      const confirmed = await confirm.confirmAction({
        title: purgeConfirmTitle(notes.length),
        message: purgeConfirmMessage(notes.length),
        confirmLabel: TRASH_TEXTS.confirmLabel,
        danger: true,
      });
      if (!confirmed) return;
      if (!stateHolds()) {
        hooks.showToast(TRASH_TEXTS.stateChanged);
        return;
      }

      // The notes must be synced (a server revision, no pending edit) and
      // fingerprinted after the sync's own merge.
      await driver.waitForLocalSaves();
      if (state.syncPromise) await state.syncPromise;
      await driver.requestSync({ quiet: true, force: true, retry: true });
      if (!stateHolds()) {
        hooks.showToast(TRASH_TEXTS.stateChanged);
        return;
      }
      notes = lookUp();
      if (!notes.every((note, index) => inTrash(note) && fingerprint(note) === prints[index])) {
        hooks.showToast(TRASH_TEXTS.selectionChanged);
        return;
      }

      const { maxNotes } = await getPurgeCapabilities(adapter, { clock });
      for (let start = 0; start < notes.length; start += maxNotes) {
        if (!stateHolds()) {
          hooks.showToast((count > 0 ? `已删除 ${count} 篇，` : '') + TRASH_TEXTS.stateChangedRest);
          return;
        }
        const result = await purgeNotes(adapter, {
          notes: notes.slice(start, start + maxNotes),
          deviceId: state.deviceId,
          confirmDelete: true,
          clock,
        });
        count += result.purged;
        for (const id of result.ids) state.trashSelected.delete(id);
      }
      hooks.showToast(purgedText(count));
    } catch (error) {
      const text = error instanceof NotePurgeError ? error.message : TRASH_TEXTS.receiptUnconfirmed;
      hooks.showToast((count > 0 ? `已删除 ${count} 篇，剩余未删除。` : '') + text);
    } finally {
      await reloadNotes();
      state.trashBusy = false;
      rerender();
      hooks.markdownScheduleFull();
    }
  }

  return { resetPurgeCapability, refreshPurgeCapability, restoreSelectedNotes, purgeSelectedNotes };
}
