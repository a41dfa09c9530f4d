/*
 * Holds the two scripts a page is given to talk to the shell, and fills the token into the first.
 * That script defines a frozen window.__ORVANE_SHELL__, whose invoke writes a call as JSON, posts
 * it behind the token and settles a promise from the reply. Messages the other way enter through
 * __orvaneDeliver, which looks up the callback openChannel stored under that number and drops the
 * message once closeChannel has removed it. The link opener reads __ORVANE_SHELL__ once, as it
 * starts, and gives up without it, so it has to run after the bridge.
 */
#include "shell/gtk/bridge_script.h"

namespace orvane::shell::gtk {

namespace {

// Has to match the text in the script letter for letter, and the script may hold it only once:
// bridge_script replaces the first occurrence, so a second one would reach the page unfilled. For
// the same reason, keep it out of the script's own comments.
constexpr std::string_view kTokenPlaceholder = "@BRIDGE_TOKEN@";

// Every message starts with the token, which lives only in this closure:
// the handler is visible to every frame, the token only to the top one.
const char kBridgeScript[] = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvane;
  if (!handler || Object.prototype.hasOwnProperty.call(window, '__ORVANE_SHELL__')) return;
  const token = '@BRIDGE_TOKEN@';
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const keys = Object.keys;
  const isArray = Array.isArray;
  const tag = Object.prototype.toString;
  const boxed = ['[object Number]', '[object String]', '[object Boolean]', '[object BigInt]'];
  // JSON.stringify's text put together member by member (as web/lib/json.js
  // does for the page): the engine's own writer slows down tenfold once a
  // message holds more than a megabyte of text, as a long note's save does.
  const write = (holder, key, ancestors) => {
    let value = holder[key];
    if (value !== null && (typeof value === 'object' || typeof value === 'bigint') && typeof value.toJSON === 'function') {
      value = value.toJSON(key);
    }
    if (value === null || typeof value !== 'object' || boxed.includes(tag.call(value)) || ancestors.includes(value)) {
      return stringify(value);
    }
    ancestors.push(value);
    const parts = [];
    if (isArray(value)) {
      for (let index = 0; index < value.length; index++) parts.push(write(value, String(index), ancestors) ?? 'null');
    } else {
      for (const name of keys(value)) {
        const part = write(value, name, ancestors);
        if (part !== undefined) parts.push(stringify(name) + ':' + part);
      }
    }
    ancestors.pop();
    return isArray(value) ? '[' + parts.join(',') + ']' : '{' + parts.join(',') + '}';
  };
  const channels = new Map();
  let nextChannel = 1;
  const post = handler.postMessage.bind(handler);
  const invoke = (cmd, args) => {
    let message;
    try {
      const call = { cmd: String(cmd), args: args === undefined || args === null ? {} : args };
      message = token + write({ '': call }, '', []);
    } catch (error) {
      return Promise.reject(`invalid args for command ${cmd}: ${error && error.message}`);
    }
    // A result comes as its JSON text and a space, a failure as the text
    // of {"ok":false,"error":…}.
    return post(message).then((reply) => {
      if (reply.charCodeAt(reply.length - 1) === 32) return parse(reply);
      throw parse(reply).error;
    }, (error) => {
      throw String(error && error.message ? error.message : error);
    });
  };
  const openChannel = (onMessage) => {
    const id = nextChannel++;
    channels.set(id, onMessage);
    return id;
  };
  const closeChannel = (id) => { channels.delete(id); };
  Object.defineProperty(window, '__orvaneDeliver', {
    value: (id, message) => {
      const onMessage = channels.get(id);
      if (onMessage) onMessage(message);
    },
  });
  // The user's input from the document's start, before the page's own code
  // runs: when it last came (ms since the epoch, 0 for none) and how many
  // keys were pressed, which the shell compares with the keys it handed over.
  let inputAt = 0;
  let keyPresses = 0;
  const witness = (event) => {
    if (!event.isTrusted) return;
    if (event.type === 'keydown') keyPresses += 1;
    inputAt = Date.now();
  };
  for (const type of ['keydown', 'pointerdown', 'wheel']) {
    window.addEventListener(type, witness, { capture: true, passive: true });
  }
  const input = Object.freeze({ lastAt: () => inputAt, keyPresses: () => keyPresses });
  Object.defineProperty(window, '__ORVANE_SHELL__', {
    value: Object.freeze({ platform: 'linux', invoke, openChannel, closeChannel, input }),
    enumerable: false,
  });
})();
)JS";

}  // namespace

// Copies the constant script on each call, so the shared text stays unfilled and every caller can
// bring its own token. The token lands unescaped between single quotes in JavaScript, so it must
// hold no quote, backslash or line break; hex digits meet that. With the 14-character placeholder
// gone and 64 digits in its place, the result is 50 characters longer than the constant.
std::string bridge_script(std::string_view token) {
  std::string script = kBridgeScript;
  // If the placeholder were renamed in one place only, find would return npos and replace would
  // throw std::out_of_range, so no script leaves here with an unfilled token.
  script.replace(script.find(kTokenPlaceholder), kTokenPlaceholder.size(), token);
  return script;
}

// Hands links meant for a new window to the system's default application.
const char kLinkOpenerScript[] = R"JS((() => {
  'use strict';
  const shell = window.__ORVANE_SHELL__;
  if (!shell) return;
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    shell.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();
)JS";

}  // namespace orvane::shell::gtk
