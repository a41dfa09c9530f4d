#include "shell/gtk/bridge_script.h"

namespace orvane::shell::gtk {

namespace {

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
  const channels = new Map();
  let nextChannel = 1;
  const post = handler.postMessage.bind(handler);
  const invoke = (cmd, args) => {
    let message;
    try {
      message = token + stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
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
  Object.defineProperty(window, '__ORVANE_SHELL__', {
    value: Object.freeze({ platform: 'linux', invoke, openChannel, closeChannel }),
    enumerable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script = kBridgeScript;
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

const char kTestHarnessPrefix[] = R"JS(
const __tests = [];
const __log = [];
const test = (name, fn) => { __tests.push([String(name), fn]); };
const log = (...parts) => { __log.push(parts.map(String).join(' ')); };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const assert = {
  ok(value, message) { if (!value) throw new Error(message || `expected a true value, got ${value}`); },
  equal(actual, expected, message) {
    if (!Object.is(actual, expected)) throw new Error(`${message ? message + ': ' : ''}expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  },
  deepEqual(actual, expected, message) {
    const canonical = (v) => Array.isArray(v) ? v.map(canonical)
      : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, canonical(v[k])])) : v;
    const a = JSON.stringify(canonical(actual)), b = JSON.stringify(canonical(expected));
    if (a !== b) throw new Error(`${message ? message + ': ' : ''}expected ${b}, got ${a}`);
  },
  async rejects(promise, expected, message) {
    try { await promise; } catch (error) {
      if (expected !== undefined && !Object.is(error, expected)) {
        throw new Error(`${message ? message + ': ' : ''}rejected with ${JSON.stringify(String(error))}, expected ${JSON.stringify(expected)}`);
      }
      return error;
    }
    throw new Error(`${message ? message + ': ' : ''}expected a rejection`);
  },
};
// Gives up only so that a broken page ends the run instead of hanging it.
const waitFor = async (predicate, what = 'condition') => {
  for (let i = 0; i < 3000; i++) {
    const value = await predicate();
    if (value) return value;
    await sleep(20);
  }
  throw new Error(`gave up waiting for ${what}`);
};
)JS";

const char kTestHarnessSuffix[] = R"JS(
;let __passed = 0, __failed = 0;
for (const [name, fn] of __tests) {
  try { await fn(); __passed++; __log.push(`ok - ${name}`); }
  catch (error) { __failed++; __log.push(`not ok - ${name}: ${error && error.message ? error.message : error}`); }
}
return JSON.stringify({ passed: __passed, failed: __failed, log: __log });
)JS";

}  // namespace orvane::shell::gtk
