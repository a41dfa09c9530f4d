// The page's handle on a database of the shell's SQL facility. Statements use
// positional parameters $1, $2, …; a failure rejects with the facility's text
// (SQLite's own message for a statement that fails).
import { invoke } from './core.js';

export class Database {
  constructor(path) {
    this.path = path;
  }

  // Opens the database; the first load in a process runs its migrations.
  static async load(path) {
    const loaded = await invoke('plugin:sql|load', { db: String(path) });
    return new Database(loaded);
  }

  // Resolves { rowsAffected, lastInsertId }.
  async execute(query, bindValues) {
    const result = await invoke('plugin:sql|execute', {
      db: this.path,
      query: String(query),
      values: bindValues ?? [],
    });
    return { rowsAffected: result.rowsAffected, lastInsertId: result.lastInsertId };
  }

  // Resolves the rows as objects keyed by column name or alias.
  async select(query, bindValues) {
    return invoke('plugin:sql|select', {
      db: this.path,
      query: String(query),
      values: bindValues ?? [],
    });
  }

  async close() {
    return invoke('plugin:sql|close', { db: this.path });
  }
}
