// A clock that tests move by hand: `now`, `setTimeout` and `clearTimeout` as
// the web modules take them. `advance` runs every timer that falls due, in
// time order, at its own time.

export class FakeClock {
  constructor(start = 1_700_000_000_000) {
    this.time = start;
    this.timers = new Map();
    this.nextId = 1;
  }

  now() {
    return this.time;
  }

  setTimeout(callback, ms = 0) {
    const id = this.nextId;
    this.nextId += 1;
    this.timers.set(id, { at: this.time + Math.max(0, Number(ms) || 0), callback, id });
    return id;
  }

  clearTimeout(id) {
    this.timers.delete(id);
  }

  // Sets the wall clock without running timers (a clock set back or forward).
  set(time) {
    this.time = time;
  }

  pendingDelays() {
    return [...this.timers.values()].map((timer) => timer.at - this.time).sort((a, b) => a - b);
  }

  advance(ms) {
    const end = this.time + ms;
    for (;;) {
      let next = null;
      for (const timer of this.timers.values()) {
        if (timer.at <= end && (next === null || timer.at < next.at || (timer.at === next.at && timer.id < next.id))) {
          next = timer;
        }
      }
      if (next === null) break;
      this.timers.delete(next.id);
      this.time = Math.max(this.time, next.at);
      next.callback();
    }
    this.time = end;
  }
}

// Lets promise chains and I/O callbacks run until `done` holds; a bound on
// event-loop turns (not time) keeps a broken expectation from hanging.
// Past the quick turns it also lets real time pass, so socket and disk I/O
// can finish on a loaded machine.
export async function settle(done = () => false, turns = 2000) {
  for (let i = 0; i < turns; i += 1) {
    if (done()) return;
    await new Promise((resolve) => setImmediate(resolve));
  }
  for (let i = 0; i < 3000; i += 1) {
    if (done()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  if (!done()) throw new Error('state did not settle');
}
