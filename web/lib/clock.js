// Clocks: wall-clock milliseconds and the timers, always reached through a
// clock object that parts take as a parameter, so tests drive their own.

// Real time, for parts used outside a page as well.
export const systemClock = Object.freeze({
  now: () => Date.now(),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle),
});

// The one clock of a page's timers, over its window.
export function pageClock(window) {
  return Object.freeze({
    now: () => Date.now(),
    setTimeout: (callback, ms) => window.setTimeout(callback, ms),
    clearTimeout: (handle) => window.clearTimeout(handle),
    setInterval: (callback, ms) => window.setInterval(callback, ms),
    requestAnimationFrame: (callback) => window.requestAnimationFrame(callback),
  });
}
