// Registers a slow quit hook that writes a row; the runner then closes the
// window and reads the database after the process has ended.
const shell = window.__ORVANE_SHELL__;
const db = 'sqlite:orvane-client.db';

test('a quit hook is installed', async () => {
  await shell.invoke('plugin:sql|load', { db });
  // The app's module installs its own hook while it loads; replace it only
  // after that, or the app's hook would win the race.
  await waitFor(() => typeof window.__orvaneBeforeQuit === 'function', "the app's quit hook");
  window.__orvaneBeforeQuit = async () => {
    await sleep(800);
    await shell.invoke('plugin:sql|execute', {
      db, query: 'INSERT OR REPLACE INTO meta (key, value_json) VALUES ($1, $2)', values: ['quitProbe', '"flushed"'],
    });
  };
  assert.equal(typeof window.__orvaneBeforeQuit, 'function');
});
