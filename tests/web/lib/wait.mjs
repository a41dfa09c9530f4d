// Waiting on real processes and servers from node: `check` is asked again
// every `everyMs` until it answers something truthy, which is given back.
// The cap only keeps a broken run from hanging; `what` (a text, or a
// function giving one at the time of failure) names the wait.
export async function pollUntil(check, what, { capMs, everyMs }) {
  const end = Date.now() + capMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}
