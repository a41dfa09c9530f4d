// The transfer scope of a native queue as one queue controller keeps it: the
// scope last accepted by the queue's set-scope command in this page, and a
// chain on which scope changes run one after the other. Every operation of a
// controller first waits for that chain and refuses to act when the applied
// scope is not the configuration's.

import { transferDestination, transferVaultId } from './protocol.js';

const filled = (value) => typeof value === 'string' && value !== '';

// {destination, vaultId} of a configuration; both null while it is incomplete.
export async function scopeOf(config) {
  if (!filled(config?.serverUrl) || !filled(config?.serverToken) || !filled(config?.vaultKey)) {
    return { destination: null, vaultId: null };
  }
  return { destination: transferDestination(config.serverUrl), vaultId: await transferVaultId(config.vaultKey) };
}

const scopeText = (scope) => JSON.stringify({ destination: scope.destination, vaultId: scope.vaultId });

export function sameScope(a, b) {
  return a !== null && typeof a === 'object' && b !== null && typeof b === 'object'
    && a.destination === b.destination && a.vaultId === b.vaultId;
}

// `command`: the queue's set-scope command.
export function scopeKeeper(call, command) {
  let applied = null;
  let chain = Promise.resolve();

  const setScope = (config) => {
    const step = chain.then(async () => {
      const scope = await scopeOf(config);
      const text = scopeText(scope);
      if (text !== applied) {
        await call(command, scope);
        applied = text;
      }
      return scope;
    });
    chain = step.catch(() => {});
    return step;
  };

  return {
    setScope,
    settled: () => chain,
    applied: () => applied,
    matches: (scope) => applied === scopeText(scope),
    // The configuration's scope, once it is the applied one; else `mismatch(scope)` is thrown.
    async require(config, mismatch) {
      await chain;
      const scope = await scopeOf(config);
      await chain;
      if (applied === null) await setScope(config);
      await chain;
      if (applied !== scopeText(scope)) throw mismatch(scope);
      return scope;
    },
  };
}

// Chains keyed by a name: calls of one key run one after the other, a failure
// does not stop the next, and a drained chain is forgotten.
export function keyedChains() {
  const chains = new Map();
  return {
    run(key, job) {
      const previous = chains.get(key) ?? Promise.resolve();
      const step = previous.then(job);
      const tail = step.catch(() => {});
      chains.set(key, tail);
      tail.then(() => {
        if (chains.get(key) === tail) chains.delete(key);
      });
      return step;
    },
    settled: (key) => chains.get(key) ?? Promise.resolve(),
  };
}

export const ERROR_PATTERN = /^[a-z][a-z0-9_]{0,63}$/;
export const PROGRESS_FRESH_MS = 10_000;
