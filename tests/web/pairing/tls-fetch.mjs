// A fetch that trusts one test certificate, for talking to the fake server
// over TLS. Node's own fetch takes an undici dispatcher; the bundled undici
// is not importable, so its Agent class is taken from the global dispatcher,
// which exists once fetch has run.

let Agent = null;

async function agentClass() {
  if (Agent) return Agent;
  await fetch('data:,');
  const dispatcher = globalThis[Symbol.for('undici.globalDispatcher.1')];
  if (!dispatcher) throw new Error('no undici dispatcher: this Node cannot trust a test certificate in-process');
  Agent = dispatcher.constructor;
  return Agent;
}

export async function trustingFetch(certPem) {
  const AgentClass = await agentClass();
  const dispatcher = new AgentClass({ connect: { ca: certPem } });
  const fetchImpl = (url, init = {}) => fetch(url, { ...init, dispatcher });
  fetchImpl.close = () => dispatcher.close();
  return fetchImpl;
}
