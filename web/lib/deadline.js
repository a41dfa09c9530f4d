// One server exchange under a time limit. `run(signal, timedOut)` does the
// request; when the limit passes, the signal aborts and the race ends at once,
// even if a fetch ignores the signal. `failure(error, timedOut)` turns any
// error (the limit's included) into the caller's own.
export async function raceDeadline({ clock, ms, failure }, run) {
  const controller = new AbortController();
  let timedOut = false;
  let timer = null;
  const expiry = new Promise((_, reject) => {
    timer = clock.setTimeout(() => {
      timedOut = true;
      controller.abort();
      reject(new Error('time limit reached'));
    }, ms);
  });
  expiry.catch(() => {});
  const running = run(controller.signal, () => timedOut);
  try {
    return await Promise.race([running, expiry]);
  } catch (error) {
    throw failure(error, timedOut);
  } finally {
    clock.clearTimeout(timer);
    running.catch(() => {});
  }
}
