// The self-update as the page drives it. The first run (the installed
// version) checks, downloads and installs the next release, then relaunches;
// the relaunched run (the next version, same test file) confirms it.
const shell = window.__ORVANE_SHELL__;
// The app's own update parts use the command too; while one of their
// actions holds it ("update_busy"), the call is tried again.
const update = async (request) => {
  for (let i = 0; ; i++) {
    try {
      return await shell.invoke('native_app_update', { request });
    } catch (error) {
      if (error !== 'update_busy' || i === 3000) throw error;
      await sleep(20);
    }
  }
};

test('update to the next release, or confirm it after the relaunch', async () => {
  const version = await shell.invoke('plugin:app|version');
  const status = await update({ action: 'status' });
  assert.equal(status.currentVersion, version);
  if (status.transaction.phase !== 'installed') {
    const check = await update({ action: 'check' });
    assert.equal(check.available, true, 'a release');
    const next = check.version;
    log(`run 1: ${version} -> ${next}`);
    const download = await update({ action: 'download', version: next });
    assert.equal(download.downloadReady, true);
    const install = await update({ action: 'install', version: next });
    assert.equal(install.installed, true);
    assert.equal(install.requiresRelaunch, true);
    // The process runs the new program from here; this run prints nothing more.
    await shell.invoke('plugin:process|restart');
    // Held by the window: a promise nothing refers to may be collected,
    // and the page test would end with it before the relaunch.
    window.orvaneTestRelaunch = new Promise(() => {});
    await window.orvaneTestRelaunch;
  }
  log(`run 2: ${version}`);
  const ack = await update({ action: 'ackReady' });
  assert.equal(ack.currentVersion, version);
  assert.equal(ack.transaction.phase, 'confirmed');
  assert.equal(ack.transaction.rollback, 'cleared');
  assert.equal(ack.launchReceipt.confirmedUpdate, true);
  assert.equal(ack.launchReceipt.targetVersion, version);
});
