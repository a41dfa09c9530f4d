/*
 * Supplies the JavaScript placed before and after a test file, which together form the body of an
 * async function. The prefix defines the helpers; calls to test() only collect functions in
 * __tests, and the suffix runs them one after another once the whole file has been evaluated. The
 * page hands back one JSON string with the counts and the log.
 */
#include "shell/gtk/test_harness.h"

namespace orvane::shell::gtk {

// equal compares with Object.is, so NaN equals NaN but 0 and -0 differ. deepEqual sorts keys
// first, so {b:1,a:2} matches {a:2,b:1}. waitFor tries 3000 times with 20 ms pauses, at least a
// minute.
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

// The leading semicolon ends a last statement the test file left open. A throwing test is counted
// and logged, and the next one still runs.
const char kTestHarnessSuffix[] = R"JS(
;let __passed = 0, __failed = 0;
for (const [name, fn] of __tests) {
  try { await fn(); __passed++; __log.push(`ok - ${name}`); }
  catch (error) { __failed++; __log.push(`not ok - ${name}: ${error && error.message ? error.message : error}`); }
}
return JSON.stringify({ passed: __passed, failed: __failed, log: __log });
)JS";

}  // namespace orvane::shell::gtk
