// The keyboard with an empty list, real keys only: Tab past the page's last
// control and Shift+Tab before its first cycle inside the page, and what is
// typed after Ctrl+N reaches the new note. `$`, `control`, `tabbable` and
// `pageHoldsFocus` come from the preludes.

test('without a server the settings open first; Escape closes them', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
  assert.equal($('note-count').textContent, '0 篇');
});

test('Tab from where the closed settings left the focus stays in the page', async () => {
  await control('/key', { keys: ['Tab'] });
  await waitFor(pageHoldsFocus, 'a control of the page focused');
  assert.equal(document.activeElement, tabbable()[0]);
});

test('Tab past the last control goes to the first, Shift+Tab before the first to the last', async () => {
  const controls = tabbable();
  assert.ok(controls.length > 3, `${controls.length} controls`);
  controls[controls.length - 1].focus();
  await control('/key', { keys: ['Tab'] });
  await waitFor(() => document.activeElement === controls[0], 'the first control focused');
  await control('/key', { keys: ['shift+Tab'] });
  await waitFor(() => document.activeElement === controls[controls.length - 1], 'the last control focused');
  // Twice round the page and back, key by key.
  const round = Array(controls.length * 2 + 1).fill('Tab');
  await control('/key', { keys: round });
  await waitFor(() => document.activeElement === controls[0], 'the first control again');
  await control('/key', { keys: round.map(() => 'shift+Tab') });
  await waitFor(() => document.activeElement === controls[controls.length - 1], 'the last control again');
  assert.ok(pageHoldsFocus());
});

test('after the rounds Ctrl+N makes a note and what is typed reaches it', async () => {
  await control('/key', { keys: ['ctrl+n'] });
  await waitFor(() => document.activeElement === $('editor') && $('editor').value === '', 'the new note in the editor');
  await control('/type', { text: 'after the rounds' });
  await waitFor(() => $('editor').value === 'after the rounds', 'the typed text in the editor');
});
