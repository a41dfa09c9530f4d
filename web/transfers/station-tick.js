// UtilityTick, the transfer station's one-second tick: drop peeks, the
// recorder's status, deletions to resume, the automatic refresh, upload
// admission and download continuation. It shares the station's context
// (utility-dialog.js builds it and starts the timer).

import { workLevel } from './services.js';

export const TICK_MS = 1_000;
export const PEEK_MS = 3_000;
export const NATIVE_UPLOAD_ACTIVE = ['queued', 'uploading', 'waiting_network'];
export const NATIVE_DOWNLOAD_ACTIVE = ['queued', 'downloading', 'waiting_network', 'verifying'];

/**
 * - `ctx`: the station's context (records, poller, queues, clocks, hooks).
 * - `clock`, `desktop`; `isOpen()`, `busy()`, `blockedByUpdate()`.
 * - `reload()`, `renderList()`, `refreshList(options)`.
 * - `actions` (`peekDrops`, `admitDue`, `continueDownloads`), `recordings` (`poll`).
 */
export function createStationTick({
  ctx, clock, desktop, isOpen, busy, blockedByUpdate, reload, renderList, refreshList, actions, recordings,
}) {
  // The automatic refresh reloads the records and draws the list before it
  // asks the poller. With the dialog closed, no record in this scope and no
  // work of the station's own, nothing it reads can change but through the
  // station itself (which reloads after every job and event): the refresh
  // then waits until the poller is due instead of reading every second, and
  // without a sync configuration (no scope) until one is stored.
  function refreshNeeded() {
    if (isOpen() || ctx.records.length > 0 || busy() || ctx.lastRefreshStart === 0) return true;
    if (ctx.scope === null) return false;
    return ctx.poller.due({
      visible: ctx.visible(), online: ctx.online(), open: false, work: workLevel(ctx.records, { localBusy: false }),
    });
  }

  return async function tick() {
    if (!ctx.ready || blockedByUpdate() || ctx.ticking || !ctx.visible()) return;
    ctx.ticking = true;
    try {
      const now = clock.now();
      if (desktop && now - ctx.lastPeekAt >= PEEK_MS) {
        ctx.lastPeekAt = now;
        actions.peekDrops().catch(() => {});
      }
      await ctx.deletes.resumeDue().catch(() => {});
      if (ctx.lastRefreshStart === 0) ctx.poller.wake();
      if (refreshNeeded()) refreshList({ automatic: true }).catch(() => {});
      if (isOpen()) {
        const active = ctx.records.some((record) => NATIVE_UPLOAD_ACTIVE.includes(record.nativeState)
          || NATIVE_DOWNLOAD_ACTIVE.includes(record.downloadState));
        if ((active || busy()) && now - ctx.lastActiveReload >= TICK_MS) {
          ctx.lastActiveReload = now;
          await reload();
          renderList();
        }
      }
      if (ctx.online() && now >= ctx.nextAdmissionAt && ctx.scope !== null) {
        ctx.nextAdmissionAt = now + TICK_MS;
        await actions.admitDue();
      }
      if (desktop) await actions.continueDownloads();
      await recordings.poll().catch(() => {});
    } finally {
      ctx.ticking = false;
    }
  };
}
