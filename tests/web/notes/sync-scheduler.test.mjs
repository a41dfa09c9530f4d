import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { SyncScheduler, SYNC_TIMING, automaticSyncAllowed } from '../../../web/notes/sync/sync-scheduler.js';
import { FakeClock } from './fake-clock.mjs';

const SECOND = 1000;
const MINUTE = 60 * SECOND;

function setup() {
  const clock = new FakeClock();
  const scheduler = new SyncScheduler({ clock });
  return { clock, scheduler };
}

const idleTotals = { pushed: 0, pulled: 0, merged: 0, rebased: 0, conflicts: 0, pending: 0, blockedCount: 0, hasMore: false };

describe('interval of automatic syncing', () => {
  test('grows with the idle time and is at least a minute while hidden', () => {
    const cases = [
      { idle: 0, visible: 4000, hidden: 60000 },
      { idle: 59 * SECOND, visible: 4000, hidden: 60000 },
      { idle: 90 * SECOND, visible: 15000, hidden: 60000 },
      { idle: 4 * MINUTE, visible: 60000, hidden: 60000 },
      { idle: 8 * MINUTE, visible: 300000, hidden: 300000 },
      { idle: 20 * MINUTE, visible: 900000, hidden: 900000 },
    ];
    for (const { idle, visible, hidden } of cases) {
      const { clock, scheduler } = setup();
      clock.advance(idle);
      assert.equal(scheduler.interval(true), visible, `visible after ${idle} ms`);
      assert.equal(scheduler.interval(false), hidden, `hidden after ${idle} ms`);
    }
  });

  test('window edges belong to the longer interval', () => {
    const cases = [
      [SYNC_TIMING.activeWindow, SYNC_TIMING.warm],
      [SYNC_TIMING.warmWindow, SYNC_TIMING.idle],
      [SYNC_TIMING.idleWindow, SYNC_TIMING.deepIdle],
      [SYNC_TIMING.deepIdleWindow, SYNC_TIMING.dormant],
    ];
    for (const [idle, interval] of cases) {
      const { clock, scheduler } = setup();
      clock.advance(idle - 1);
      assert.notEqual(scheduler.interval(true), interval);
      clock.advance(1);
      assert.equal(scheduler.interval(true), interval);
    }
  });

  test('left-over work keeps the short interval, even hidden and idle', () => {
    const { clock, scheduler } = setup();
    clock.advance(20 * MINUTE);
    scheduler.succeeded({ ...idleTotals, pulled: 3, hasMore: true });
    assert.equal(scheduler.interval(true), 4000);
    assert.equal(scheduler.interval(false), 4000);
  });

  test('activity and changes both end idleness', () => {
    const { clock, scheduler } = setup();
    clock.advance(10 * MINUTE);
    scheduler.changed();
    assert.equal(scheduler.interval(true), 4000);
    clock.advance(3 * MINUTE);
    assert.equal(scheduler.interval(true), 60000);
    scheduler.activity();
    assert.equal(scheduler.interval(true), 4000);
  });
});

describe('due', () => {
  test('due at once, then one interval after each attempt', () => {
    const { clock, scheduler } = setup();
    assert.equal(scheduler.due(), true);
    scheduler.begin();
    clock.advance(3999);
    assert.equal(scheduler.due(), false);
    clock.advance(1);
    assert.equal(scheduler.due(), true);
    scheduler.begin();
    clock.advance(4000);
    assert.equal(scheduler.due(false), false, 'hidden page waits a minute');
    clock.advance(56000);
    assert.equal(scheduler.due(false), true);
  });

  test('after failures only the back-off decides', () => {
    const { clock, scheduler } = setup();
    scheduler.begin();
    scheduler.failed();
    scheduler.failed();
    scheduler.failed();
    clock.advance(19999);
    assert.equal(scheduler.due(), false);
    assert.equal(scheduler.automaticDelay(), 1);
    clock.advance(1);
    assert.equal(scheduler.due(), true);
    assert.equal(scheduler.automaticDelay(), 0);
  });
});

describe('back-off', () => {
  test('doubles from 5 s and stays at 900 s', () => {
    const { scheduler } = setup();
    const expected = [5, 10, 20, 40, 80, 160, 320, 640, 900, 900, 900, 900].map((s) => s * SECOND);
    for (const delay of expected) {
      scheduler.failed();
      assert.equal(scheduler.automaticDelay(), delay);
    }
    for (let i = 0; i < 20; i += 1) scheduler.failed();
    assert.equal(scheduler.failures, 20);
    assert.equal(scheduler.automaticDelay(), 900 * SECOND);
  });

  test('a permanent failure blocks until resume; a transient one lifts the block', () => {
    const { clock, scheduler } = setup();
    scheduler.failed(true);
    clock.advance(60 * MINUTE);
    assert.equal(scheduler.due(), false);
    assert.equal(scheduler.automaticDelay(), Infinity);
    assert.equal(scheduler.wake(true), false);
    assert.equal(scheduler.automaticDelay(), Infinity, 'a wake-up does not lift the block');
    scheduler.resume();
    assert.equal(scheduler.automaticDelay(), 0);
    assert.equal(scheduler.due(), true);

    scheduler.failed(true);
    scheduler.failed(false);
    assert.equal(scheduler.automaticDelay(), 10 * SECOND);
  });

  test('a success clears failures and the block', () => {
    const { scheduler } = setup();
    scheduler.failed(true);
    scheduler.succeeded({ ...idleTotals, pushed: 1 });
    assert.equal(scheduler.automaticDelay(), 0);
    assert.equal(scheduler.failures, 0);
  });
});

describe('run results', () => {
  test('pending work without progress counts as a failure unless paused', () => {
    const cases = [
      { totals: { ...idleTotals, pending: 2 }, failures: 1 },
      { totals: { ...idleTotals, hasMore: true }, failures: 1 },
      { totals: { ...idleTotals, pending: 2, paused: true }, failures: 0 },
      { totals: { ...idleTotals, pending: 2, pushed: 1 }, failures: 0 },
      { totals: { ...idleTotals, pending: 2, blockedCount: 2 }, failures: 0 },
      { totals: { ...idleTotals }, failures: 0 },
    ];
    for (const { totals, failures } of cases) {
      const { scheduler } = setup();
      scheduler.succeeded(totals);
      assert.equal(scheduler.failures, failures, JSON.stringify(totals));
      assert.equal(scheduler.automaticDelay(), failures ? 5000 : 0);
    }
  });

  test('work done counts as a change of notes', () => {
    for (const name of ['pushed', 'pulled', 'merged', 'rebased', 'conflicts']) {
      const { clock, scheduler } = setup();
      clock.advance(20 * MINUTE);
      scheduler.succeeded({ ...idleTotals, [name]: 1 });
      assert.equal(scheduler.interval(true), 4000, name);
    }
    const { clock, scheduler } = setup();
    clock.advance(20 * MINUTE);
    scheduler.succeeded(idleTotals);
    assert.equal(scheduler.interval(true), 900000);
  });
});

describe('activity and wake-ups', () => {
  test('activity answers whether the user had been idle for a minute', () => {
    const { clock, scheduler } = setup();
    clock.advance(59999);
    assert.equal(scheduler.activity(), false);
    clock.advance(60000);
    assert.equal(scheduler.activity(), true);
    assert.equal(scheduler.activity(), false);
  });

  test('a wake-up within a second of an attempt does not sync again', () => {
    const { clock, scheduler } = setup();
    assert.equal(scheduler.wake(), true, 'no attempt yet');
    scheduler.begin();
    clock.advance(500);
    assert.equal(scheduler.wake(), false);
    clock.advance(500);
    assert.equal(scheduler.wake(), true);
  });

  test('a wake-up with resetTransient clears the back-off', () => {
    const { scheduler } = setup();
    scheduler.failed();
    scheduler.failed();
    assert.equal(scheduler.wake(false), true);
    assert.equal(scheduler.automaticDelay(), 10000);
    assert.equal(scheduler.wake(true), true);
    assert.equal(scheduler.automaticDelay(), 0);
    assert.equal(scheduler.failures, 0);
  });
});

test('setting the clock back keeps idle time and remaining back-off', () => {
  const { clock, scheduler } = setup();
  clock.advance(90 * SECOND);
  scheduler.begin();
  scheduler.failed();
  scheduler.failed();
  clock.advance(3000);
  assert.equal(scheduler.automaticDelay(), 7000);
  clock.set(clock.now() - 60 * MINUTE);
  assert.equal(scheduler.automaticDelay(), 7000);
  assert.equal(scheduler.due(), false);
  clock.advance(7000);
  assert.equal(scheduler.due(), true);
  scheduler.resume();
  clock.advance(90 * SECOND);
  assert.equal(scheduler.interval(true), 15000, 'the tick reads the clock before the jump');
  clock.set(clock.now() - 60 * MINUTE);
  assert.equal(scheduler.interval(true), 15000, 'idle time of 90 s survives the jump');
  scheduler.begin();
  clock.set(clock.now() - 60 * MINUTE);
  assert.equal(scheduler.wake(), false, 'the attempt moved back too');
});

test('automatic sync gate', () => {
  const open = {
    online: true, ready: true, busy: false, visible: true, settingsOpen: false, imageOpen: false, nativeMarkdownEnabled: false,
  };
  assert.equal(automaticSyncAllowed(open), true);
  const cases = [
    [{ online: false }, false],
    [{ ready: false }, false],
    [{ busy: true }, false],
    [{ visible: false }, false],
    [{ visible: false, nativeMarkdownEnabled: true }, true],
    [{ settingsOpen: true }, false],
    [{ imageOpen: true }, false],
    [{ imageOpen: true, nativeMarkdownEnabled: true }, false],
  ];
  for (const [change, allowed] of cases) {
    assert.equal(automaticSyncAllowed({ ...open, ...change }), allowed, JSON.stringify(change));
  }
});
