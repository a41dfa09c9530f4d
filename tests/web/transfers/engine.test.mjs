// The engine scenarios under node, against the fake server in this process.
import { test, before, after, beforeEach } from 'node:test';

import { startFakeServer } from '../../fake-server/server.mjs';
import { SCENARIOS } from './engine-scenarios.mjs';

const TOKEN = 'transfer-engine-token';
let server;

before(async () => {
  server = await startFakeServer({ token: TOKEN });
});

after(async () => {
  await server.close();
});

beforeEach(() => {
  server.log.length = 0;
});

const harness = () => ({
  serverUrl: server.url,
  token: TOKEN,
  setKnobs: async (patch) => {
    Object.assign(server.knobs, patch);
  },
  log: async () => server.log.filter((entry) => entry.method !== 'OPTIONS').map(({ method, path, query, status }) => ({ method, path, query, status })),
});

for (const [name, scenario] of Object.entries(SCENARIOS)) {
  test(name, () => scenario(harness()));
}
