// One IndexedDB transaction as a promise.

/**
 * Runs `start(tx, step, answer)` in one transaction. `step(fn)` wraps a
 * request callback so that an error thrown by the caller's own checks aborts
 * the transaction and becomes the failure; `answer(value)` sets what the
 * promise resolves with once the transaction completes. `abortedText` is the
 * failure's text when the browser gives no error of its own.
 */
export function transact(db, names, mode, start, abortedText) {
  return new Promise((resolve, reject) => {
    let tx;
    try {
      tx = db.transaction(names, mode);
    } catch (error) {
      reject(error);
      return;
    }
    let own = null;
    let result;
    const step = (fn) => (...args) => {
      if (own) return undefined;
      try {
        return fn(...args);
      } catch (error) {
        own = error;
        try { tx.abort(); } catch { /* already finishing */ }
        return undefined;
      }
    };
    tx.oncomplete = () => resolve(result);
    tx.onerror = (event) => reject(own ?? event?.target?.error ?? tx.error ?? new Error(abortedText));
    tx.onabort = () => reject(own ?? tx.error ?? new Error(abortedText));
    step(() => start(tx, step, (value) => { result = value; }))();
  });
}
