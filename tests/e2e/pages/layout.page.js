// The frame's computed layout at the window's size (given by the runner).
const expected = { 1180: { sidebar: 320 }, 780: { sidebar: 300 } }[window.innerWidth];

test('the frame is two columns: the list column and the editor', async () => {
  await waitFor(() => document.readyState === 'complete');
  await waitFor(() => getComputedStyle(document.querySelector('.app-shell')).display === 'grid');
  assert.ok(expected, `unexpected width ${window.innerWidth}`);
  const shell = document.querySelector('.app-shell');
  const columns = getComputedStyle(shell).gridTemplateColumns.split(' ').map(parseFloat);
  assert.equal(columns.length, 2, getComputedStyle(shell).gridTemplateColumns);
  assert.equal(columns[0], expected.sidebar);
  assert.equal(Math.round(columns[0] + columns[1]), Math.min(window.innerWidth, 1600));
  const sidebar = document.querySelector('.sidebar').getBoundingClientRect();
  const editor = document.querySelector('.editor-panel').getBoundingClientRect();
  assert.equal(Math.round(sidebar.width), expected.sidebar);
  assert.equal(Math.round(editor.left), Math.round(sidebar.right));
  assert.equal(Math.round(shell.getBoundingClientRect().height), window.innerHeight);
});

test('the stylesheet and fonts are applied', () => {
  const body = getComputedStyle(document.body);
  assert.ok(body.fontFamily.length > 0);
  assert.ok(document.styleSheets.length >= 1, 'stylesheet loaded');
  assert.equal(document.querySelector('#startup-error')?.hidden, true);
});
