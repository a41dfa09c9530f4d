// The page's side of the desktop shell's command bridge. The shell injects a
// frozen `window.__ORVANE_SHELL__` before any page script runs; its presence
// is what makes this a desktop build.

function shell() {
  const value = globalThis.__ORVANE_SHELL__;
  if (!value) throw new Error('desktop shell bridge is not available');
  return value;
}

export function isDesktopShell() {
  return Boolean(globalThis.__ORVANE_SHELL__);
}

// What the shell saw of the user's input since the document began, before
// any page script ran: `lastAt()` (ms since the epoch, 0 for none) and
// `keyPresses()`. Null in the browser build.
export function shellInput() {
  return globalThis.__ORVANE_SHELL__?.input ?? null;
}

export function shellPlatform() {
  return globalThis.__ORVANE_SHELL__?.platform ?? '';
}

// Calls a command by name. Resolves with its JSON result; rejects with the
// bare error text (an error code, or one of the shell's own texts).
export function invoke(cmd, args = {}) {
  return shell().invoke(String(cmd), args ?? {});
}

// A stream of messages from a native command back to the page, delivered in
// the order they were sent. Pass it inside the arguments of `invoke`.
export class Channel {
  #id;
  onmessage = () => {};

  constructor(onmessage) {
    if (typeof onmessage === 'function') this.onmessage = onmessage;
    this.#id = shell().openChannel((message) => this.onmessage(message));
  }

  get id() {
    return this.#id;
  }

  toJSON() {
    return { __orvaneChannel: this.#id };
  }
}
