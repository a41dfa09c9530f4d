// The program run from the build folder, not an installed bundle: the
// settings' update card says plainly that updates apply to an installed
// copy, with no error, no check button, no automatic-update switch and no
// help about automatic checks, never "checking" on the way, and no update is
// asked for, not when the settings open nor when the first automatic check
// is due. The card is left in view for the snapshot.
const $ = (id) => document.getElementById(id);
const text = (id) => $(id).textContent;
const NOT_INSTALLED = '应用内更新只适用于安装后的副本（./scripts/install）；当前运行的不是安装版，不会检查更新。';

test('the update card of a copy that is not installed', async () => {
  const statuses = [];
  new MutationObserver(() => statuses.push(text('update-status')))
    .observe($('update-status'), { childList: true, characterData: true, subtree: true });
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings, opened at start-up');
  await waitFor(() => text('update-status') === NOT_INSTALLED, 'the card saying updates need an installed copy');
  const version = await window.__ORVANE_SHELL__.invoke('plugin:app|version');
  assert.equal(text('current-version'), `v${version}`);
  assert.equal($('check-update').hidden, true);
  assert.equal(text('update-detail'), '只有安装后新版完成启动，才会确认升级成功。');
  // The first automatic check would come 10 s after the start.
  await sleep(11_000);
  assert.equal(text('update-status'), NOT_INSTALLED);
  assert.deepEqual(statuses.filter((status) => status.startsWith('更新暂未完成')), []);
  // Only the page's own reading line may come before the card's text.
  assert.deepEqual([...new Set(statuses)].filter((status) => status !== '正在读取更新设置…'), [NOT_INSTALLED]);
  assert.equal($('automatic-updates-row').hidden, true);
  assert.equal(document.querySelector('.update-help').hidden, true);
  $('update-status').scrollIntoView({ block: 'center' });
  await sleep(300);
});
