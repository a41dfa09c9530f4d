// The update controller's logic with a scripted transport and a clock moved
// by hand: checks (first one 10 s after start, retries, exhaustion), the
// automatic download, the countdown and install, waits and their reasons,
// postponing, stored intents and their failures, and decisions taken while
// a step waits.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  UpdateController, blockedReasonOf, compareVersions, createMacUpdateTransport, createManualUpdateTransport,
  createDownloadPageOpener, createUpdater, detectUpdatePlatform,
} from '../../../web/update/update-controller.js';
import { FakeClock } from '../notes/fake-clock.mjs';

const SAFE = Object.freeze({
  ready: true, recording: false, transferBusy: false, saving: false, syncing: false, importBusy: false, dialogOpen: false, recentInput: false, visible: true,
});

class TimerClock extends FakeClock {
  setInterval(callback, ms) {
    const id = this.nextId;
    this.nextId += 1;
    const arm = (from) => this.timers.set(id, {
      at: from + ms, id, callback: () => { arm(this.time); callback(); },
    });
    arm(this.time);
    return id;
  }

  clearInterval(id) {
    this.clearTimeout(id);
  }
}

// Lets promise chains run (no timers, no real time).
async function flush(turns = 30) {
  for (let i = 0; i < turns; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const RELEASE = Object.freeze({
  available: true, currentVersion: '1.2.2', version: '1.2.3', notes: '修复', downloadReady: false, pendingIntent: null,
});

// Every step recorded in `log`; `on.<step>` replaces a step's answer.
function fakeTransport() {
  const log = [];
  const on = {
    check: async () => ({ ...RELEASE }),
    download: async (progress) => {
      progress({ event: 'Started', downloaded: 0, total: 1024 });
      progress({ event: 'Progress', downloaded: 512, total: 1024 });
      progress({ event: 'Finished', downloaded: 1024, total: 1024 });
      return { downloadReady: true };
    },
    install: async () => ({ requiresRelaunch: true, requiresSystemConfirmation: false }),
    setIntent: async () => ({}),
    relaunch: async () => {},
  };
  const step = (name) => (...args) => {
    log.push([name, ...args]);
    return on[name](...args);
  };
  return {
    log,
    on,
    names: () => log.map(([name]) => name),
    check: step('check'),
    download: step('download'),
    install: step('install'),
    setIntent: step('setIntent'),
    relaunch: step('relaunch'),
  };
}

function harness({ autoUpdate = true, transport = fakeTransport(), platform = 'macos', supported = true } = {}) {
  const clock = new TimerClock();
  const states = [];
  const order = [];
  const world = {
    safety: { ...SAFE },
    online: true,
    safetyCalls: [],
    prepare: async () => () => order.push('release'),
  };
  transport.on.install = ((original) => async (...args) => {
    order.push('install');
    return original(...args);
  })(transport.on.install);
  transport.on.relaunch = ((original) => async (...args) => {
    order.push('relaunch');
    return original(...args);
  })(transport.on.relaunch);
  const controller = new UpdateController({
    supported,
    platform,
    transport,
    getSafetyState: (options) => {
      world.safetyCalls.push(options);
      if (typeof world.safety === 'function') return world.safety(options);
      return world.safety;
    },
    prepareRestart: (options) => {
      order.push(['prepare', options]);
      return world.prepare(options);
    },
    autoUpdate,
    onState: (state) => states.push(state),
    now: () => clock.now(),
    isOnline: () => world.online,
    timers: clock,
    console: { error: () => {} },
  });
  // The timers run from the start: a tick every second.
  controller.start();
  // Moves the clock a second at a time, letting each tick finish.
  async function seconds(count) {
    for (let i = 0; i < count; i += 1) {
      clock.advance(1000);
      await flush();
    }
  }
  return {
    clock, states, order, world, controller, transport, seconds,
  };
}

// A harness whose controller has found, downloaded and stored a release and
// counts down (automatic updates on, a safe moment).
async function counting(options) {
  const h = harness(options);
  await h.controller.check({ manual: true });
  await flush();
  assert.equal(h.controller.phase, 'countdown');
  return h;
}

describe('versions, platforms and reasons', () => {
  test('version comparison', () => {
    const cases = [
      ['1.2.3', '1.2.3', 0], ['v1.2.4', '1.2.3', 1], ['1.2', '1.2.0', 0], ['1.10.0', '1.9.9', 1],
      ['1.2.3-beta', '1.2.3', 0], ['V2', '1.99', 1], ['1.x.1', '1.0.1', 0], ['0.9.15', '0.9.14', 1], ['1.2.3', '', 1],
    ];
    for (const [a, b, expected] of cases) assert.equal(compareVersions(a, b), expected, `${a} vs ${b}`);
    assert.equal(compareVersions('1.2.3', '1.2.4'), -1);
  });

  test('the platform in the desktop and the browser build', () => {
    const cases = [
      [{ desktopBuild: true, userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64) Android' }, 'windows', false],
      [{ desktopBuild: true, userAgent: 'Mozilla/5.0 (Linux; android 14)' }, 'android', true],
      [{ desktopBuild: true, userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' }, 'macos', true],
      [{ desktopBuild: true, userAgent: 'Mozilla/5.0 (X11; Linux x86_64)', macDesktop: true }, 'macos', true],
      [{ desktopBuild: true, userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, 'unsupported', false],
      [{ desktopBuild: false, userAgent: 'Mozilla/5.0 (Macintosh)' }, 'web', false],
    ];
    for (const [environment, platform, supported] of cases) {
      assert.deepEqual(detectUpdatePlatform(environment), { platform, supported }, environment.userAgent);
    }
  });

  test('the first reason that holds, in order', () => {
    assert.equal(blockedReasonOf(null), 'not_ready');
    assert.equal(blockedReasonOf({ ...SAFE, ready: false, recording: true }), 'not_ready');
    const order = [['recording', 'recording'], ['transferBusy', 'transfer'], ['saving', 'saving'], ['syncing', 'syncing'],
      ['importBusy', 'importing'], ['dialogOpen', 'dialog'], ['recentInput', 'editing']];
    for (let i = 0; i < order.length; i += 1) {
      const safety = { ...SAFE };
      for (const [member] of order.slice(i)) safety[member] = true;
      assert.equal(blockedReasonOf(safety), order[i][1]);
    }
    assert.equal(blockedReasonOf({ ...SAFE, visible: false }), null);
  });
});

describe('checks', () => {
  test('the first check comes 10 s after start; no newer release gives "current"', async () => {
    const h = harness();
    h.transport.on.check = async () => ({ available: false, currentVersion: '1.2.2', version: '1.2.2' });
    h.controller.start();
    h.clock.advance(9_999);
    await flush();
    assert.deepEqual(h.transport.names(), []);
    h.clock.advance(1);
    await flush();
    assert.deepEqual(h.transport.names(), ['check']);
    const state = h.controller.getState();
    assert.equal(state.phase, 'current');
    assert.equal(state.version, '1.2.2');
    assert.equal(state.currentVersion, '1.2.2');
    assert.equal(state.available, false);
    // The 6-hour interval's first beat comes 10 s before the next allowed
    // check and is skipped; its second one checks.
    h.clock.advance(21_600_000);
    await flush();
    assert.equal(h.transport.names().filter((n) => n === 'check').length, 1);
    h.clock.advance(21_600_000);
    await flush();
    assert.equal(h.transport.names().filter((n) => n === 'check').length, 2);
  });

  test('an answer "available" with a version not newer is "current"', async () => {
    const h = harness();
    h.transport.on.check = async () => ({ ...RELEASE, version: '1.2.2' });
    await h.controller.check({ manual: true });
    assert.equal(h.controller.phase, 'current');
  });

  test('with automatic updates a release downloads at once; without, it stays "available"', async () => {
    const on = harness();
    on.world.safety = { ...SAFE, recentInput: true };
    await on.controller.check({ manual: true });
    assert.deepEqual(on.transport.names().slice(0, 2), ['check', 'download']);
    const progress = on.states.filter((s) => s.phase === 'downloading').map((s) => [s.downloaded, s.total]);
    assert.deepEqual(progress.at(-1), [1024, 1024]);
    assert.ok(progress.some(([d, t]) => d === 512 && t === 1024));
    assert.equal(on.controller.getState().downloadReady, true);

    const off = harness({ autoUpdate: false });
    const state = await off.controller.check({ manual: true });
    await off.seconds(5);
    assert.equal(state.phase, 'available');
    assert.equal(state.notes, '修复');
    assert.deepEqual(off.transport.names(), ['check']);
    assert.equal(off.controller.phase, 'available');
  });

  test('automatic checks wait for the next allowed time and the network; a running check is shared', async () => {
    const h = harness({ autoUpdate: false });
    h.transport.on.check = async () => ({ available: false, currentVersion: '1.0.0' });
    h.world.online = false;
    await h.controller.check();
    assert.deepEqual(h.transport.names(), []);
    h.world.online = true;
    const gate = deferred();
    h.transport.on.check = () => gate.promise;
    const first = h.controller.check();
    const second = h.controller.check({ manual: true });
    gate.resolve({ available: false, currentVersion: '1.0.0' });
    await Promise.all([first, second]);
    assert.deepEqual(h.transport.names(), ['check']);
    await h.controller.check();
    assert.deepEqual(h.transport.names(), ['check'], 'the next automatic check is 6 h away');
    await h.controller.check({ manual: true });
    assert.deepEqual(h.transport.names(), ['check', 'check']);
  });

  test('three failed checks stop the automatic retries; a manual check resets and checks', async () => {
    const h = harness();
    h.transport.on.check = async () => {
      throw new Error('版本服务暂时不可用（503）');
    };
    h.controller.start();
    await h.seconds(10);
    let state = h.controller.getState();
    assert.equal(state.phase, 'error');
    assert.equal(state.errorCode, 'check_failed');
    assert.equal(state.retryAttempts, 1);
    // The tick retries 15 min later, not before.
    await h.seconds(899);
    assert.equal(h.transport.names().length, 1);
    await h.seconds(1);
    assert.equal(h.transport.names().length, 2);
    await h.seconds(900);
    state = h.controller.getState();
    assert.equal(h.transport.names().length, 3);
    assert.equal(state.retryAttempts, 3);
    assert.equal(state.retryExhausted, true);
    await h.seconds(1800);
    await h.controller.check();
    assert.equal(h.transport.names().length, 3, 'no automatic check once exhausted');

    h.transport.on.check = async () => ({ available: false, currentVersion: '1.2.2' });
    state = await h.controller.check({ manual: true });
    assert.equal(h.transport.names().length, 4);
    assert.equal(state.phase, 'current');
    assert.equal(state.retryAttempts, 0);
    assert.equal(state.retryExhausted, false);
  });

  test('a failed download is retried by the tick with its own counter', async () => {
    const h = harness();
    let fail = true;
    const download = h.transport.on.download;
    h.transport.on.download = async (progress) => {
      if (fail) throw new Error('update_download_failed');
      return download(progress);
    };
    await h.controller.check({ manual: true });
    let state = h.controller.getState();
    assert.equal(state.errorCode, 'download_failed');
    assert.equal(state.retryAttempts, 1);
    fail = false;
    await h.seconds(900);
    state = h.controller.getState();
    assert.equal(state.downloadReady, true);
    assert.equal(state.retryAttempts, 0);
  });
});

describe('countdown and install', () => {
  test('a safe moment counts 15 down to 0, then prepares, installs and relaunches in order', async () => {
    const h = await counting();
    assert.deepEqual(h.transport.log.find(([name]) => name === 'setIntent'), ['setIntent', { version: '1.2.3', intent: 'automatic' }]);
    const state = h.controller.getState();
    assert.equal(state.countdownSeconds, 15);
    assert.equal(state.maintenanceRequested, true);
    assert.equal(state.installIntent, 'automatic');
    await h.seconds(14);
    assert.equal(h.controller.getState().countdownSeconds, 1);
    assert.deepEqual(h.order, []);
    await h.seconds(1);
    const counted = h.states.filter((s) => s.phase === 'countdown').map((s) => s.countdownSeconds);
    assert.deepEqual([...new Set(counted)], [15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1]);
    assert.deepEqual(h.order, [['prepare', { automatic: true, version: '1.2.3' }], 'install', 'relaunch', 'release']);
    assert.equal(h.controller.phase, 'restarting');
    assert.ok(h.world.safetyCalls.every((options) => options.automatic === true));
  });

  test('a recording holds the install back: "waiting", then "long_wait" after 30 s, then the countdown', async () => {
    const h = harness();
    h.world.safety = { ...SAFE, recording: true };
    await h.controller.check({ manual: true });
    let state = h.controller.getState();
    assert.equal(state.phase, 'waiting');
    assert.equal(state.blockedReason, 'recording');
    assert.equal(state.waitDiagnostic, null);
    assert.equal(state.maintenanceRequested, false);
    await h.seconds(29);
    assert.equal(h.controller.getState().waitDiagnostic, null);
    await h.seconds(1);
    state = h.controller.getState();
    assert.equal(state.waitDiagnostic, 'long_wait');
    assert.equal(state.waitedMs, 30_000);
    h.world.safety = { ...SAFE };
    await h.seconds(1);
    assert.equal(h.controller.phase, 'countdown');
    assert.equal(h.controller.getState().waitDiagnostic, null);
  });

  test('maintenance while waiting: a manual intent, or a quiet sync or import', async () => {
    const cases = [
      [{ syncing: true }, 'syncing', true],
      [{ syncing: true, recentInput: true }, 'syncing', true],
      [{ importBusy: true }, 'importing', true],
      [{ saving: true }, 'saving', false],
      [{ dialogOpen: true }, 'dialog', false],
    ];
    for (const [holds, reason, maintenance] of cases) {
      const h = harness();
      h.world.safety = { ...SAFE, ...holds };
      await h.controller.check({ manual: true });
      const state = h.controller.getState();
      assert.equal(state.blockedReason, reason, JSON.stringify(holds));
      // Recent input outranks sync and import for an automatic install.
      const expected = holds.recentInput ? false : maintenance;
      assert.equal(state.maintenanceRequested, expected, JSON.stringify(holds));
    }
    const manual = harness({ autoUpdate: false });
    manual.world.safety = { ...SAFE, saving: true };
    await manual.controller.check({ manual: true });
    await manual.controller.requestInstall();
    const state = manual.controller.getState();
    assert.equal(state.phase, 'waiting');
    assert.equal(state.installIntent, 'manual');
    assert.equal(state.maintenanceRequested, true);
  });

  test('the countdown turns into a wait when the moment becomes unsafe, and starts afresh after', async () => {
    const h = await counting();
    await h.seconds(5);
    h.world.safety = { ...SAFE, recentInput: true };
    await h.seconds(1);
    assert.equal(h.controller.getState().blockedReason, 'editing');
    h.world.safety = { ...SAFE };
    await h.seconds(1);
    assert.equal(h.controller.getState().countdownSeconds, 15);
  });

  test('a throwing safety provider holds the install back as "safety_unavailable"', async () => {
    const h = harness();
    h.world.safety = () => {
      throw new Error('broken');
    };
    await h.controller.check({ manual: true });
    assert.equal(h.controller.getState().blockedReason, 'safety_unavailable');
  });

  test('postponing the countdown: "postponed", the stored intent cleared, no countdown again; a manual request still installs', async () => {
    const h = await counting();
    await h.seconds(3);
    await h.controller.cancelPendingInstall();
    let state = h.controller.getState();
    assert.equal(state.phase, 'ready');
    assert.equal(state.blockedReason, 'postponed');
    assert.equal(state.installIntent, null);
    assert.equal(state.maintenanceRequested, false);
    assert.deepEqual(h.transport.log.at(-1), ['setIntent', { version: '1.2.3', intent: null }]);
    await h.seconds(60);
    assert.equal(h.controller.phase, 'ready');
    assert.deepEqual(h.order, []);

    state = await h.controller.requestInstall();
    assert.deepEqual(h.transport.log.filter(([n]) => n === 'setIntent').at(-1), ['setIntent', { version: '1.2.3', intent: 'manual' }]);
    assert.deepEqual(h.order, [['prepare', { automatic: false, version: '1.2.3' }], 'install', 'relaunch', 'release']);
    assert.equal(state.phase, 'restarting');
  });

  test('switching automatic updates off withdraws the automatic intent and clears the stored one', async () => {
    const h = await counting();
    h.controller.setAutomaticUpdates(false);
    await flush();
    const state = h.controller.getState();
    assert.equal(state.phase, 'ready');
    assert.equal(state.installIntent, null);
    assert.equal(state.autoUpdate, false);
    assert.deepEqual(h.transport.log.at(-1), ['setIntent', { version: '1.2.3', intent: null }]);
    await h.seconds(30);
    assert.deepEqual(h.order, []);
  });

  test('a failed relaunch leaves "restart-required"; the next request only relaunches', async () => {
    const h = harness({ autoUpdate: false });
    let relaunchFails = true;
    h.transport.on.relaunch = async () => {
      h.order.push('relaunch');
      if (relaunchFails) throw new Error('restart failed');
    };
    await h.controller.check({ manual: true });
    let state = await h.controller.requestInstall();
    assert.equal(state.phase, 'restart-required');
    assert.equal(state.errorCode, 'restart_failed');
    assert.deepEqual(h.order, [['prepare', { automatic: false, version: '1.2.3' }], 'install', 'relaunch', 'release']);
    // No check, no tick, no clearing of the stored intent (the install happened).
    await h.controller.check({ manual: true });
    await h.seconds(5);
    assert.equal(h.transport.names().filter((n) => n === 'check').length, 1);
    assert.ok(!h.transport.log.some(([n, a]) => n === 'setIntent' && a.intent === null));

    relaunchFails = false;
    h.order.length = 0;
    state = await h.controller.requestInstall();
    assert.deepEqual(h.order, [['prepare', { automatic: false, version: '1.2.3' }], 'relaunch', 'release']);
    assert.equal(state.phase, 'restarting');
  });

  test('a refused restart preparation gives "save_failed" and no automatic install of that version', async () => {
    for (const refusal of [
      async () => {
        throw new Error('本地保存或文件夹检查尚未完成，更新已暂缓');
      },
      async () => 'not a function',
    ]) {
      const h = await counting();
      h.world.prepare = refusal;
      await h.seconds(15);
      const state = h.controller.getState();
      assert.equal(state.phase, 'error');
      assert.equal(state.errorCode, 'save_failed');
      assert.equal(state.installIntent, null);
      assert.ok(!h.order.includes('install'));
      await flush();
      assert.deepEqual(h.transport.log.at(-1), ['setIntent', { version: '1.2.3', intent: null }]);
      await h.seconds(60);
      assert.equal(h.controller.phase, 'error');
      assert.ok(!h.order.includes('install'));
    }
  });

  test('a failed install gives "install_failed", releases the lock and clears the stored intent', async () => {
    const h = await counting();
    h.transport.on.install = async () => {
      h.order.push('install');
      throw new Error('update_install_failed');
    };
    await h.seconds(15);
    await flush();
    const state = h.controller.getState();
    assert.equal(state.phase, 'error');
    assert.equal(state.errorCode, 'install_failed');
    assert.deepEqual(h.order.slice(1), ['install', 'release']);
    assert.deepEqual(h.transport.log.at(-1), ['setIntent', { version: '1.2.3', intent: null }]);
  });

  test('unsafe at the second look: back to waiting, the lock released, nothing installed', async () => {
    const h = await counting();
    // A sync slips in while the restart is prepared.
    let prepared = false;
    h.world.prepare = async () => {
      prepared = true;
      return () => h.order.push('release');
    };
    h.world.safety = () => (prepared ? { ...SAFE, syncing: true } : { ...SAFE });
    await h.seconds(15);
    const state = h.controller.getState();
    assert.equal(state.phase, 'waiting');
    assert.equal(state.blockedReason, 'syncing');
    assert.deepEqual(h.order, [['prepare', { automatic: true, version: '1.2.3' }], 'release']);
  });
});

describe('stored intents and decisions during a wait', () => {
  test('after a restart a stored intent comes back, unless automatic updates are now off', async () => {
    const stored = { ...RELEASE, downloadReady: true, pendingIntent: 'automatic' };
    const on = harness();
    on.transport.on.check = async () => ({ ...stored });
    await on.controller.check({ manual: true });
    await flush();
    assert.equal(on.controller.phase, 'countdown');
    assert.ok(!on.transport.log.some(([n]) => n === 'setIntent' || n === 'download'), 'restored as stored, no download');

    const off = harness({ autoUpdate: false });
    off.transport.on.check = async () => ({ ...stored });
    const state = await off.controller.check({ manual: true });
    assert.deepEqual(off.transport.log.at(-1), ['setIntent', { version: '1.2.3', intent: null }]);
    assert.equal(state.phase, 'ready');
    assert.equal(state.installIntent, null);
    await off.seconds(30);
    assert.deepEqual(off.order, []);

    const manual = harness({ autoUpdate: false });
    manual.transport.on.check = async () => ({ ...stored, pendingIntent: 'manual' });
    await manual.controller.check({ manual: true });
    assert.deepEqual(manual.order, [['prepare', { automatic: false, version: '1.2.3' }], 'install', 'relaunch', 'release']);
  });

  test('a failed clearing suspends checks and ticks until cancelPendingInstall clears it', async () => {
    const h = await counting();
    h.transport.on.setIntent = async ({ intent }) => {
      if (intent === null) throw new Error('update_cache_invalid');
      return {};
    };
    await h.controller.cancelPendingInstall();
    let state = h.controller.getState();
    assert.equal(state.phase, 'error');
    assert.equal(state.errorCode, 'intent_clear_failed');
    assert.equal(state.pendingIntentUncertain, true);
    const steps = h.transport.log.length;
    await h.controller.check({ manual: true });
    await h.seconds(1000);
    assert.equal(h.transport.log.length, steps, 'no check, no tick');
    await h.controller.requestInstall({ automatic: true });
    assert.equal(h.transport.log.length, steps);

    h.transport.on.setIntent = async () => ({});
    state = await h.controller.cancelPendingInstall();
    assert.deepEqual(h.transport.log.at(-1), ['setIntent', { version: '1.2.3', intent: null }]);
    assert.equal(state.pendingIntentUncertain, false);
    assert.equal(state.phase, 'ready');
    assert.equal(state.blockedReason, 'postponed');
    const before = h.transport.log.length;
    await h.controller.check({ manual: true });
    assert.equal(h.transport.log[before][0], 'check', 'checks again');
  });

  test('a failed intent save gives "intent_save_failed" and no install', async () => {
    const h = harness({ autoUpdate: false });
    h.transport.on.setIntent = async () => {
      throw new Error('update_cache_invalid');
    };
    await h.controller.check({ manual: true });
    const state = await h.controller.requestInstall();
    assert.equal(state.phase, 'error');
    assert.equal(state.errorCode, 'intent_save_failed');
    assert.deepEqual(h.order, []);
  });

  test('the save line shows while a stored-intent save runs', async () => {
    const h = harness({ autoUpdate: false });
    await h.controller.check({ manual: true });
    const gate = deferred();
    h.transport.on.setIntent = () => gate.promise;
    const request = h.controller.requestInstall();
    await flush();
    assert.equal(h.controller.getState().intentSaving, true);
    gate.resolve({});
    await request;
    assert.equal(h.states.at(-1).intentSaving, false);
  });

  test('postponing while the intent is being stored: the countdown never starts', async () => {
    const h = harness();
    const gate = deferred();
    h.transport.on.setIntent = ({ intent }) => (intent === null ? Promise.resolve({}) : gate.promise);
    const checked = h.controller.check({ manual: true });
    await flush();
    assert.equal(h.controller.getState().intentSaving, true);
    const cancelled = h.controller.cancelPendingInstall();
    gate.resolve({});
    await Promise.all([checked, cancelled]);
    await h.seconds(20);
    const state = h.controller.getState();
    assert.equal(state.phase, 'ready');
    assert.equal(state.blockedReason, 'postponed');
    assert.ok(!h.states.some((s) => s.phase === 'countdown'));
    // The clearing runs after the save it follows.
    assert.deepEqual(h.transport.log.filter(([n]) => n === 'setIntent').map(([, a]) => a.intent), ['automatic', null]);
  });

  test('postponing while the restart is prepared: nothing is installed and the lock is released', async () => {
    const h = await counting();
    const gate = deferred();
    h.world.prepare = () => gate.promise;
    await h.seconds(15);
    assert.equal(h.controller.phase, 'preparing');
    await h.controller.cancelPendingInstall();
    gate.resolve(() => h.order.push('release'));
    await flush();
    assert.deepEqual(h.order, [['prepare', { automatic: true, version: '1.2.3' }], 'release']);
    assert.equal(h.controller.getState().blockedReason, 'postponed');
  });

  test('a preparation that fails after the user postponed is no failure of the update', async () => {
    const h = await counting();
    const gate = deferred();
    h.world.prepare = () => gate.promise;
    await h.seconds(15);
    await h.controller.cancelPendingInstall();
    gate.reject(new Error('本地保存或文件夹检查尚未完成，更新已暂缓'));
    await flush();
    const state = h.controller.getState();
    assert.equal(state.phase, 'ready');
    assert.equal(state.blockedReason, 'postponed');
    assert.equal(state.errorCode, null);
    assert.ok(!h.order.includes('install'));
  });

  test('switching automatic updates off while a tick reads the safety: no install', async () => {
    const h = await counting();
    await h.seconds(14);
    const gate = deferred();
    h.world.safety = () => gate.promise;
    await h.seconds(1);
    h.controller.setAutomaticUpdates(false);
    gate.resolve({ ...SAFE });
    await h.seconds(5);
    assert.deepEqual(h.order, []);
    assert.equal(h.controller.phase, 'ready');
  });

  test('the state reaches the listener as a copy on every change, and only on a change', async () => {
    const h = harness({ autoUpdate: false });
    h.controller.setAutomaticUpdates(false);
    assert.equal(h.states.length, 0);
    h.controller.setAutomaticUpdates(true);
    assert.equal(h.states.length, 1);
    h.states[0].phase = 'changed';
    assert.equal(h.controller.getState().phase, 'idle');
  });

  test('Android: the package goes to the system, which confirms the install', async () => {
    const h = harness({ platform: 'android' });
    assert.equal(h.clock.timers.size, 0, 'no timers on Android');
    const state = await h.controller.check({ manual: true });
    assert.equal(state.phase, 'available', 'no automatic download');
    const done = await h.controller.requestInstall();
    assert.equal(done.phase, 'system-confirmation');
    assert.deepEqual(h.transport.names(), ['check', 'install']);
    assert.deepEqual(h.order, ['install']);
  });

  test('unsupported: no checks, no timers, no installs', async () => {
    const h = harness({ supported: false, platform: 'web' });
    assert.equal(h.controller.phase, 'unsupported');
    h.controller.start();
    assert.equal(h.clock.timers.size, 0);
    await h.controller.check({ manual: true });
    await h.controller.requestInstall();
    assert.deepEqual(h.transport.log, []);
  });
});

describe('transports', () => {
  function macTransport({ enabled = true, answers = {} } = {}) {
    const sent = [];
    const messages = [];
    const transport = createMacUpdateTransport({
      enabled,
      call: async (request) => {
        sent.push(request);
        return answers[request.action]?.(request) ?? {};
      },
      callWithProgress: async (request, onMessage) => {
        sent.push(request);
        for (const message of messages) onMessage(message);
        return { downloadReady: true };
      },
      getVersion: async () => {
        sent.push('version');
        return '1.2.2';
      },
      relaunch: async () => sent.push('relaunch'),
    });
    return { transport, sent, messages };
  }

  test('the Mac transport remembers the announced version and counts the progress', async () => {
    const { transport, sent, messages } = macTransport({ answers: { check: () => ({ ...RELEASE }) } });
    await assert.rejects(transport.download(() => {}), { message: '请先检查更新' });
    await assert.rejects(transport.install(), { message: '请先检查更新' });
    const [a, b] = await Promise.all([transport.check(), transport.check()]);
    assert.equal(a, b);
    assert.deepEqual(sent, ['version', { action: 'check' }]);
    messages.push(
      { event: 'Started', data: { contentLength: 1024 } },
      { event: 'Progress', data: { chunkLength: 512 } },
      { event: 'Progress', data: {} },
      { event: 'Progress', data: { chunkLength: 512 } },
      { event: 'Finished', data: {} },
    );
    const seen = [];
    await transport.download((progress) => seen.push(progress));
    assert.deepEqual(sent.at(-1), { action: 'download', version: '1.2.3' });
    assert.deepEqual(seen, [
      { event: 'Started', downloaded: 0, total: 1024 },
      { event: 'Progress', downloaded: 512, total: 1024 },
      { event: 'Progress', downloaded: 512, total: 1024 },
      { event: 'Progress', downloaded: 1024, total: 1024 },
      { event: 'Finished', downloaded: 1024, total: 1024 },
    ]);
    assert.deepEqual(await transport.install(), { requiresSystemConfirmation: false, requiresRelaunch: true });
    assert.deepEqual(sent.at(-1), { action: 'install', version: '1.2.3' });
    await transport.setIntent({ version: '1.2.3', intent: null });
    assert.deepEqual(sent.at(-1), { action: 'setIntent', version: '1.2.3', intent: null });
    await transport.relaunch();
    assert.equal(sent.at(-1), 'relaunch');
  });

  test('outside the Mac desktop build every native step refuses', async () => {
    const { transport, sent } = macTransport({ enabled: false });
    for (const step of ['check', 'download', 'install', 'setIntent']) {
      await assert.rejects(transport[step]({}), { message: '此端不支持 Mac 自动更新' }, step);
    }
    await assert.rejects(transport.relaunch(), { message: '此端不支持更新后自动重启' });
    assert.deepEqual(sent, []);
    const updater = createUpdater({ enabled: false, call: async () => assert.fail('no call') });
    assert.equal(await updater.ackReady(), null);
    assert.equal(await updater.status(), null);
  });

  test('Windows and the browser build: no release, a reason, no in-app update', async () => {
    for (const [platform, reason] of [['windows', 'manual-download'], ['web', 'web']]) {
      const transport = createManualUpdateTransport({ platform, getVersion: async () => '1.2.2' });
      assert.deepEqual(await transport.check(), {
        available: false, currentVersion: '1.2.2', platform, reason,
      });
      await assert.rejects(transport.download(), { message: '此端不支持应用内更新，请从官方下载页面手动安装' });
      await assert.rejects(transport.install(), { message: '此端不支持应用内更新，请从官方下载页面手动安装' });
    }
    const opened = [];
    const windows = createDownloadPageOpener({ platform: 'windows', pageUrl: 'https://orvane.app', openUrl: async (url) => opened.push(url) });
    await windows();
    assert.deepEqual(opened, ['https://orvane.app']);
    const mac = createDownloadPageOpener({ platform: 'macos', pageUrl: 'https://orvane.app', openUrl: async () => assert.fail('no') });
    await assert.rejects(mac(), { message: '此入口仅供 Windows 客户端使用' });
  });
});
