// The self-update as a person does it in the settings, with real clicks.
// First run (the installed version): the settings, open at start-up, have
// found no release; automatic updates are switched off, the test publishes
// the next release, "检查更新" finds it ("更新到 v…"), and a second click
// installs it and relaunches. The relaunched run (the next version, same
// file) holds the update command while the app starts, then finds its
// version, the confirmation of the update and a check that waited its turn.
// `$`, `control`, `click` and `select` come from the preludes; PARAMS
// carries the address that publishes the release.
const shell = window.__ORVANE_SHELL__;
const text = (id) => $(id).textContent;

// A real click once the control has scrolled into the window.
async function press(element) {
  await waitFor(async () => {
    element.scrollIntoView({ block: 'center' });
    await sleep(100);
    const box = element.getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  }, 'the control in view');
  // Focusing the window brings its focused element into view: let that be this one.
  element.focus({ preventScroll: true });
  await click(element);
}

test('find, install and confirm the next release from the settings', async () => {
  const statuses = [];
  let checkingAt = null;
  new MutationObserver(() => {
    statuses.push(text('update-status'));
    if (checkingAt === null && text('update-status') === '正在检查新版本…') checkingAt = performance.now();
  }).observe($('update-status'), { childList: true, characterData: true, subtree: true });
  const version = await shell.invoke('plugin:app|version');
  const status = await shell.invoke('native_app_update', { request: { action: 'status' } });
  // The relaunched run is the one its transaction was aiming at.
  const relaunched = status.transaction.targetVersion === version;
  let held = null;
  if (relaunched) {
    // The update command is held while the app starts, as the launch
    // receipt holds it while it removes the backup: here by a check whose
    // answer the server holds back. The app's own calls meet "update_busy".
    await fetch(PARAMS.hold, { method: 'POST' });
    held = shell.invoke('native_app_update', { request: { action: 'check' } }).then(async (answer) => {
      await fetch(PARAMS.answer, { method: 'POST' });
      return { answer, at: performance.now() };
    });
  }
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings, opened at start-up');
  if (!relaunched) {
    log(`run 1: ${version}`);
    // The check on opening finds nothing.
    await waitFor(() => !$('check-update').disabled && /^(当前已经是最新版本。|更新暂未完成)/.test(text('update-status')),
      'the check on opening to end');
    assert.equal(text('update-status'), '当前已经是最新版本。');
    assert.equal(text('current-version'), `v${version}`);
    assert.equal(text('check-update'), '检查更新');
    assert.equal($('automatic-updates-row').hidden, false);
    // The Linux desktop calls itself 这台电脑, not a Mac.
    assert.equal(document.querySelector('.update-help').hidden, false);
    const help = document.querySelector('.update-help').textContent;
    assert.ok(help.startsWith('这台电脑启动后和每 6 小时自动检查；'), help);

    await press($('automatic-updates'));
    await waitFor(async () => (await select("SELECT value_json FROM meta WHERE key = 'automaticUpdates'"))[0]?.value_json === 'false',
      'automatic updates stored as off');
    assert.equal($('automatic-updates').checked, false);

    const published = await (await fetch(PARAMS.publish, { method: 'POST' })).text();
    assert.equal(published, 'published');
    await press($('check-update'));
    const next = await waitFor(() => /^更新到 v(\d+\.\d+\.\d+)$/.exec(text('check-update'))?.[1], 'the release on the button');
    // The release notes follow the version.
    assert.ok(text('update-status').startsWith(`发现 v${next}：`), text('update-status'));
    log(`found ${next}`);

    await press($('check-update'));
    // The process runs the new program from here; this run prints nothing more.
    // Held by the window: a promise nothing refers to may be collected,
    // and the page test would end with it before the relaunch.
    window.orvaneTestRelaunch = new Promise(() => {});
    await window.orvaneTestRelaunch;
  }
  log(`run 2: ${version}`);
  const hold = await held;
  assert.equal(hold.answer.available, false);
  await waitFor(() => text('current-version') === `v${version}`, 'the new version in the card');
  await waitFor(() => text('update-detail') === `已确认 v${version} 完成启动。`, 'the confirmation of the update');
  // The check on opening met the held command: it waited its turn and
  // found nothing newer; nothing showed failed.
  await waitFor(() => !$('check-update').disabled && /^(当前已经是最新版本。|更新暂未完成)/.test(text('update-status')),
    'the check on opening to end');
  assert.equal(text('update-status'), '当前已经是最新版本。');
  assert.ok(checkingAt !== null && checkingAt < hold.at, 'the check on opening began while the command was held');
  assert.deepEqual(statuses.filter((status) => status.startsWith('更新暂未完成')), []);
  assert.equal(text('check-update'), '检查更新');
  await press($('check-update'));
  await waitFor(() => text('update-status') === '当前已经是最新版本。', 'nothing newer');
});
