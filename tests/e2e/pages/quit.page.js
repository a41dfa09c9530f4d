// Registers a slow quit hook that writes a row; the runner then closes the
// window and reads the database after the process has ended.
const shell = window.__ORVANE_SHELL__;
const db = 'sqlite:orvane-client.db';

test('a quit hook is installed', async () => {
  await shell.invoke('plugin:sql|load', { db });
  window.__orvaneBeforeQuit = async () => {
    await sleep(800);
    await shell.invoke('plugin:sql|execute', {
      db, query: 'INSERT OR REPLACE INTO meta (key, value_json) VALUES ($1, $2)', values: ['quitProbe', '"flushed"'],
    });
  };
  assert.equal(typeof window.__orvaneBeforeQuit, 'function');
});
