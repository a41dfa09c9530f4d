// One desktop profile for the transfer tests: a real orvane-cmd host on its
// own folders, with the page's two ways into it as the transfer code gets
// them: the native bridge (failures as `TransferError`, codes looked up in
// the bridge's table) and the client database of the SQL facility.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';

import { startCmdShell } from '../lib/cmd-shell.mjs';
import { matchNativeError, TransferError } from '../../../web/shell/native-bridge.js';

export const CLIENT_DATABASE = 'sqlite:orvane-client.db';

export async function startProfile(options = {}) {
  const host = await startCmdShell(options);
  const db = await host.shell.invoke('plugin:sql|load', { db: CLIENT_DATABASE });
  const call = async (command, request) => {
    try {
      return await host.shell.invoke(command, request === undefined ? {} : { request });
    } catch (error) {
      const { code, text } = matchNativeError(error);
      const failure = new TransferError(text, code, 0);
      failure.raw = error;
      throw failure;
    }
  };
  const database = {
    execute: (query, values) => host.shell.invoke('plugin:sql|execute', { db, query, values: values ?? [] }),
    select: (query, values) => host.shell.invoke('plugin:sql|select', { db, query, values: values ?? [] }),
  };
  const mediaDir = join(host.dirs.data, 'native-media');
  // Handles of the media files present now (data file or record).
  const mediaHandles = () => {
    let names;
    try {
      names = readdirSync(mediaDir);
    } catch {
      return new Set();
    }
    return new Set(names.filter((n) => /^[0-9a-f-]{36}\.json$/.test(n)).map((n) => n.slice(0, 36)));
  };
  return { host, call, database, mediaDir, mediaHandles, stop: () => host.stop() };
}
