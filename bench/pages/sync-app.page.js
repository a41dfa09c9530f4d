// One instance of the sync benchmark inside the real app (PARAMS.role "A"
// or "B"). A makes the notes, uploads them, later edits some; B downloads
// them, later receives the edits. The benchmark process says when each step
// may start through the mailbox (MAIL) and reads the figures posted there.
// In front of this file: MAIL, PARAMS, noteBody and benchRoad.
const {
  role, count, bytes, edits, rounds, config, seeded, editsAfterMs,
} = PARAMS;

async function post(box, value) {
  await fetch(`${MAIL}/${box}`, { method: 'POST', body: JSON.stringify({ value }) });
}

// Waits for the benchmark process (or the other instance) to post `box`.
function take(box) {
  return benchRoad.poll(async () => {
    const answer = await (await fetch(`${MAIL}/${box}`, { cache: 'no-store' })).json();
    if (Object.prototype.hasOwnProperty.call(answer, 'value')) return { value: answer.value };
    const failed = await (await fetch(`${MAIL}/failed`, { cache: 'no-store' })).json();
    if (Object.prototype.hasOwnProperty.call(failed, 'value')) throw new Error(`abandoned: ${failed.value}`);
    return null;
  }, `mail "${box}"`, { every: 100, capMs: 6 * 3600 * 1000 }).then((answer) => answer.value);
}

async function instanceA() {
  // Seeded: the notes were in the database before start-up.
  const made = seeded ? { ms: 0 } : await benchRoad.makeNotes(count, bytes, (done, ms) => post('A-progress', { done, ms }));
  await post('A-made', made);
  await take('go-up');
  const up = await benchRoad.firstSync(config, async () => (await benchRoad.counts()).pending === 0, 'an empty outbox');
  const problem = await benchRoad.checkAllSynced(count, bytes);
  if (problem !== '') throw new Error(`after the upload: ${problem}`);
  await benchRoad.holdAutomaticSync();
  await post('A-up', up);

  await take('go-edit');
  // Automatic syncing stays held off meanwhile: the settings are open.
  await new Promise((resolve) => { setTimeout(resolve, editsAfterMs); });
  // Each round: one run with nothing to do first (the automatic syncing that
  // it starts then waits its interval, while the typing below holds it off
  // in turn), then the edits, sent; the next round once B has them.
  for (let round = 1; round <= rounds; round += 1) {
    const idle = await benchRoad.syncNow(async () => (await benchRoad.counts()).pending === 0, 'a sync with nothing to do');
    const texts = await benchRoad.editNotes(edits, round);
    const editsUp = await benchRoad.syncNow(async () => (await benchRoad.counts()).pending === 0 && await benchRoad.holds(texts),
      'the edits to be sent');
    // Held off again while B takes the edits, as before the first round.
    await benchRoad.holdAutomaticSync();
    await post(`A-edits-up-${round}`, { ...editsUp, idleMs: idle.ms, texts });
    await take(`B-edits-down-${round}`);
  }
}

async function instanceB() {
  await take('go-down');
  const down = await benchRoad.firstSync(config, async () => (await benchRoad.counts()).notes === count, `${count} notes`);
  const problem = await benchRoad.checkAllSynced(count, bytes);
  if (problem !== '') throw new Error(`after the download: ${problem}`);
  await benchRoad.holdAutomaticSync();
  await post('B-down', down);

  for (let round = 1; round <= rounds; round += 1) {
    const { texts } = await take(`A-edits-up-${round}`);
    const editsDown = await benchRoad.syncNow(() => benchRoad.holds(texts), 'the edits to arrive');
    await benchRoad.holdAutomaticSync();
    await post(`B-edits-down-${round}`, editsDown);
  }
}

test(`instance ${role}`, async () => {
  try {
    await benchRoad.ready({ settingsOpenThemselves: true });
    await (role === 'A' ? instanceA() : instanceB());
    await take('done');
  } catch (error) {
    await post('failed', `${role}: ${error?.message ?? error}`);
    throw error;
  }
});
