// The recordings console's share of the station's one-second tick: the
// recorder's status, the list of recordings when the status changed or now
// and then, the record of a finished recording, and recordings due for
// submission again.

export const LIST_MS = 5_000;

/**
 * Hooks of the console (recordings-console.js): `rec` (its state),
 * `controller` (the recorder), `clock`, `report(error)`, `status()`,
 * `isActive()`, `setCurrent(record)`, `listedRecordings()`, `renderList()`,
 * `refreshCurrentRecord()`, `renderControls()`, `resubmitDue()`.
 */
export function createRecordingPoll({
  rec, controller, clock, report, status, isActive, setCurrent, listedRecordings, renderList, refreshCurrentRecord,
  renderControls, resubmitDue,
}) {
  let lastList = -Infinity;
  // The current recording as the last status reading left it. While nothing
  // records, the recorder's status changes only through this page's own
  // operations, which set the current recording: the status is asked again
  // after one of them, or while a recording is under way, not every second.
  let readFor;

  return async function poll() {
    const before = rec.current;
    if (rec.operation === null && (readFor === undefined || isActive() || rec.current !== readFor)) {
      let current = await controller.status().catch((error) => {
        // The recorder says once that a recording ended unsaved (a full
        // disk); told nothing, the user would only see it vanish.
        if (isActive() && rec.statusFailed !== rec.current.recordingId) {
          rec.statusFailed = rec.current.recordingId;
          report(error);
        }
        return rec.current;
      });
      // A finished recording stays shown (as a draft or submitted) until another starts.
      if (current === null && ['completed', 'interrupted'].includes(status())) current = rec.current;
      if (current?.recordingId !== rec.current?.recordingId || current?.status !== rec.current?.status
        || current?.durationMs !== rec.current?.durationMs) setCurrent(current);
      readFor = rec.current;
    }
    if (before?.status !== rec.current?.status || clock.now() - lastList >= LIST_MS) {
      lastList = clock.now();
      const seen = JSON.stringify(rec.recordings.map((entry) => [entry?.recordingId, entry?.status]));
      await listedRecordings();
      if (JSON.stringify(rec.recordings.map((entry) => [entry?.recordingId, entry?.status])) !== seen) renderList();
    }
    // A finished recording's record moves on (submitted, staged) in jobs.
    if (['completed', 'interrupted'].includes(status())) {
      await refreshCurrentRecord().catch(() => {});
      renderControls();
    }
    await resubmitDue();
  };
}
