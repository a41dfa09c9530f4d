// Sync commits made while another is under way go to the store together:
// one native call or one IndexedDB transaction for many instead of one each.
// Every commit is still its own compare-and-swap with its own answer. A
// group that failed wrote nothing; its commits are then made one by one, so
// each gets the answer or failure it would have had alone.
//
// `many(requests)` answers a list of true/false, one per request in order;
// `one(request)` answers true/false. `limit`: requests per group.
// `gather`: a commit while none is under way waits for the commits made in
// the same run of the page's code (a microtask) and goes with them; without
// it, it goes at once, so that a store's own transaction order follows the
// order of the calls.
export function createCommitQueue({ many, one, limit, gather = false }) {
  const waiting = [];
  let draining = false;

  async function send(group) {
    if (group.length > 1) {
      let answers = null;
      try {
        answers = await many(group.map((entry) => entry.request));
      } catch {
        answers = null;
      }
      if (Array.isArray(answers) && answers.length === group.length) {
        group.forEach((entry, index) => entry.resolve(answers[index]));
        return;
      }
    }
    for (const entry of group) {
      try {
        entry.resolve(await one(entry.request));
      } catch (error) {
        entry.reject(error);
      }
    }
  }

  async function drain() {
    while (waiting.length > 0) await send(waiting.splice(0, limit));
    draining = false;
  }

  return (request) => new Promise((resolve, reject) => {
    waiting.push({ request, resolve, reject });
    if (draining) return;
    // Those made while one is under way wait for it and then go together.
    draining = true;
    if (gather) queueMicrotask(drain);
    else drain();
  });
}
