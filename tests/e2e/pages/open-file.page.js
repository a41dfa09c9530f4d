// Runs inside the real app's page, started with Markdown files to open: the
// files reach the page as tickets, and a ticket reads once.
const shell = window.__ORVANE_SHELL__;

test('the opened file is pending as a ticket and reads once', async () => {
  const tickets = await shell.invoke('native_markdown_open_peek');
  assert.equal(tickets.length, 1, JSON.stringify(tickets));
  assert.equal(tickets[0].displayName, 'opened note.md');
  assert.equal(tickets[0].expiresAt - tickets[0].createdAt, 120000);
  const read = await shell.invoke('native_markdown_open_read', { request: { ticketId: tickets[0].ticketId } });
  assert.equal(read.body, '# Opened\n\nfrom the file manager\n');
  assert.equal(read.displayName, 'opened note.md');
  assert.equal(read.managed, null);
  assert.equal(read.ticketId, tickets[0].ticketId);
  await assert.rejects(
    shell.invoke('native_markdown_open_read', { request: { ticketId: tickets[0].ticketId } }),
    'markdown_open_ticket_expired',
  );
  assert.deepEqual(await shell.invoke('native_markdown_open_peek'), []);
});
