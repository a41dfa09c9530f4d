// SyncScheduler: when the web client syncs by itself. It keeps no timer; the
// app shell's one-second tick asks `due`, the sync driver asks
// `automaticDelay` and reports every run's result. All times are wall-clock
// milliseconds read through the given clock, so tests drive it.

import { systemClock } from '../../lib/clock.js';

export const SYNC_TIMING = Object.freeze({
  active: 4000,
  activeWindow: 60000,
  warm: 15000,
  warmWindow: 120000,
  idle: 60000,
  idleWindow: 300000,
  deepIdle: 300000,
  deepIdleWindow: 600000,
  dormant: 900000,
  hiddenMinimum: 60000,
  wakeCoalesce: 1000,
  retryBase: 5000,
});

const MAX_FAILURES = 20;

export class SyncScheduler {
  constructor({ clock = systemClock } = {}) {
    this.clock = clock;
    const now = clock.now();
    this.lastReading = now;
    this.lastActivityAt = now;
    this.lastChangeAt = now;
    this.lastAttemptAt = null;
    this.failures = 0;
    this.retryAt = 0;
    this.blocked = false;
    this.pending = false;
  }

  // A clock set back would otherwise stretch every idle time and back-off by
  // the jump; the recorded times move back with it.
  read() {
    const now = this.clock.now();
    if (now < this.lastReading) {
      const shift = now - this.lastReading;
      this.lastActivityAt += shift;
      this.lastChangeAt += shift;
      if (this.lastAttemptAt !== null) this.lastAttemptAt += shift;
      if (this.retryAt !== 0) this.retryAt += shift;
    }
    this.lastReading = now;
    return now;
  }

  idleTime(now) {
    return Math.max(0, now - Math.max(this.lastActivityAt, this.lastChangeAt));
  }

  interval(visible = true, now = this.read()) {
    const idle = this.idleTime(now);
    let interval;
    if (this.pending || idle < SYNC_TIMING.activeWindow) interval = SYNC_TIMING.active;
    else if (idle < SYNC_TIMING.warmWindow) interval = SYNC_TIMING.warm;
    else if (idle < SYNC_TIMING.idleWindow) interval = SYNC_TIMING.idle;
    else if (idle < SYNC_TIMING.deepIdleWindow) interval = SYNC_TIMING.deepIdle;
    else interval = SYNC_TIMING.dormant;
    if (!visible && !this.pending) interval = Math.max(interval, SYNC_TIMING.hiddenMinimum);
    return interval;
  }

  activity() {
    const now = this.read();
    const wasIdle = this.idleTime(now) >= SYNC_TIMING.activeWindow;
    this.lastActivityAt = now;
    return wasIdle;
  }

  changed() {
    this.lastChangeAt = this.read();
  }

  wake(resetTransient = false) {
    const now = this.read();
    this.lastActivityAt = now;
    if (resetTransient && !this.blocked) {
      this.failures = 0;
      this.retryAt = 0;
    }
    if (this.blocked) return false;
    return this.lastAttemptAt === null || now - this.lastAttemptAt >= SYNC_TIMING.wakeCoalesce;
  }

  resume() {
    this.blocked = false;
    this.failures = 0;
    this.retryAt = 0;
    this.lastActivityAt = this.read();
  }

  begin() {
    this.lastAttemptAt = this.read();
  }

  succeeded(totals) {
    const now = this.read();
    const work = ['pushed', 'pulled', 'merged', 'rebased', 'conflicts'].some((name) => (totals[name] ?? 0) > 0);
    this.pending = totals.hasMore === true || (totals.pending ?? 0) > (totals.blockedCount ?? 0);
    if (this.pending && !work && !totals.paused) {
      // Work left behind and nothing moved: no progress, so back off.
      this.failed(false);
      return;
    }
    this.blocked = false;
    this.failures = 0;
    this.retryAt = 0;
    if (work) this.lastChangeAt = now;
  }

  failed(permanent = false) {
    const now = this.read();
    this.failures = Math.min(MAX_FAILURES, this.failures + 1);
    this.blocked = Boolean(permanent);
    this.retryAt = now + Math.min(SYNC_TIMING.dormant, SYNC_TIMING.retryBase * 2 ** (this.failures - 1));
  }

  automaticDelay() {
    const now = this.read();
    if (this.blocked) return Infinity;
    return this.retryAt === 0 ? 0 : Math.max(0, this.retryAt - now);
  }

  due(visible = true) {
    const now = this.read();
    if (this.blocked) return false;
    if (this.failures > 0) return now >= this.retryAt;
    if (this.lastAttemptAt === null) return true;
    return now - this.lastAttemptAt >= this.interval(visible, now);
  }
}

// Whether automatic syncing may run at all. While the page is hidden only the
// Markdown folder feature keeps it going, so file changes still reach the server.
export function automaticSyncAllowed({
  online, ready, busy, visible, settingsOpen, imageOpen, nativeMarkdownEnabled,
}) {
  return Boolean(online) && Boolean(ready) && !busy
    && (Boolean(visible) || Boolean(nativeMarkdownEnabled))
    && !settingsOpen && !imageOpen;
}
