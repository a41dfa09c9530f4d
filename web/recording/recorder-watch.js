// How the recordings view follows the recorder: its first look when the
// station starts, and the station tick's polls of the recorder's status
// (while a recording is under way or after an operation of the page's) and,
// when that changed or now and then, of its list of recordings. What the
// recorder reports without a recording going on (its store could not be set
// right at start-up, a full disk) is told once and stays on the recording
// view's problem line until a recording runs; a failure while recording is
// told once per recording.

import { TransferError } from '../transfers/protocol.js';

const LIST_MS = 5_000;
const RUNNING = ['starting', 'recording', 'paused'];

/**
 * `d`: the station's helpers (`report`, `renderList`); `controller`: the
 * recorder; `rec`: the view's state (`current`, `operation`, `recordings`,
 * `statusFailed`); `isActive()`, `status()`: the view's reading of
 * `rec.current`; `setCurrent(record)`, `refreshCurrentRecord()`,
 * `renderControls()`, `resubmitDue()`: the view's own steps.
 */
export function createRecorderWatch({
  d, controller, rec, clock, isActive, status, setCurrent, refreshCurrentRecord, renderControls, resubmitDue,
}) {
  // The problem line under the recording view's timer, made when first needed.
  function problemLine(make) {
    const view = d.ctx.$('recording-console');
    let line = view?.querySelector('.recording-problem') ?? null;
    if (!line && make && view) {
      line = d.ctx.document.createElement('p');
      line.className = 'recording-problem';
      line.setAttribute('role', 'alert');
      const timer = d.ctx.$('recording-timer');
      if (timer?.parentElement === view) timer.after(line);
      else view.prepend(line);
    }
    return line;
  }
  function showProblem(error) {
    if (!(error instanceof TransferError)) return;
    const line = problemLine(true);
    if (line) line.textContent = error.message;
  }
  function clearProblemIfRunning(record) {
    const line = problemLine(false);
    if (line && RUNNING.includes(record?.status)) line.textContent = '';
  }

  async function listedRecordings() {
    const entries = await controller.list().catch(() => null);
    if (Array.isArray(entries)) rec.recordings = entries;
    return rec.recordings;
  }

  // The current recording as the last status reading left it. While nothing
  // records, the recorder's status changes only through this page's own
  // operations, which set the current recording: the tick asks again after
  // one of them, or while a recording is under way, not every second (a
  // problem it told stays shown until a recording runs).
  let readFor;

  async function initialize() {
    setCurrent(await controller.status().catch((error) => {
      d.report(error);
      showProblem(error);
      return null;
    }));
    readFor = rec.current;
    await listedRecordings();
    await refreshCurrentRecord().catch(() => {});
    renderControls();
  }

  let lastList = -Infinity;
  async function poll() {
    const before = rec.current;
    if (rec.operation === null && (readFor === undefined || isActive() || rec.current !== readFor)) {
      let current = await controller.status().catch((error) => {
        // The recorder says once that a recording ended unsaved (a full
        // disk); told nothing, the user would only see it vanish.
        if (isActive() && rec.statusFailed !== rec.current.recordingId) {
          rec.statusFailed = rec.current.recordingId;
          d.report(error);
        } else if (!isActive()) {
          showProblem(error);
        }
        return rec.current;
      });
      clearProblemIfRunning(current);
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
      if (JSON.stringify(rec.recordings.map((entry) => [entry?.recordingId, entry?.status])) !== seen) d.renderList();
    }
    // A finished recording's record moves on (submitted, staged) in jobs.
    if (['completed', 'interrupted'].includes(status())) {
      await refreshCurrentRecord().catch(() => {});
      renderControls();
    }
    await resubmitDue();
  }

  return { listedRecordings, initialize, poll };
}
