// One start of an instance in the kill -9 scenario; the app syncs by itself
// at start-up, being configured. PARAMS.step:
// - "hold": nothing to do but wait; the test kills the app meanwhile.
// - "finish": waits until the store holds PARAMS.notes notes and nothing is
//   left pending, and the status line says the text is synced.

const counts = async () => {
  const [row] = await sql('SELECT (SELECT COUNT(*) FROM notes) AS notes, (SELECT COUNT(*) FROM outbox) AS pending');
  return { notes: Number(row.notes), pending: Number(row.pending) };
};

if (PARAMS.step === 'hold') {
  step('the app syncs until it is killed', async () => {
    await mailWait('never');
  });
} else {
  step('the sync started at start-up finishes what the killed one left', async () => {
    let last = null;
    await waitLong(async () => {
      last = await counts();
      return last.notes === PARAMS.notes && last.pending === 0
        && $('sync-button').getAttribute('data-state') === 'synced';
    }, () => `${PARAMS.notes} notes, none pending, synced (now ${JSON.stringify(last)})`, 600000);
  });
}
