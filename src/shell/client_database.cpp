/*
 * Supplies the client database's schema steps as SQL text and finds its open pool when a command
 * needs it. Steps 2 and 5 alter the notes table that step 1 creates, so ascending order matters.
 * The lookup opens nothing itself: it fails until a pool is registered under the URL.
 */
#include "shell/client_database.h"

namespace orvane::shell {

// SQLite's ADD COLUMN fails if the column exists, so steps 2 and 5 rely on each version being
// applied once. Their columns are nullable: older rows read NULL there.
std::vector<Migration> client_migrations() {
  // Every text begins and ends with a line break; the bytes are part of the
  // recorded checksum, so not a character of them may change.
  return {
      {1, "create_client_store", R"SQL(
CREATE TABLE IF NOT EXISTS notes (
    id TEXT PRIMARY KEY,
    body TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER,
    pinned INTEGER NOT NULL DEFAULT 0,
    server_revision INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS outbox (
    note_id TEXT PRIMARY KEY,
    operation_json TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL
);
)SQL",
       MigrationKind::Up},
      {2, "remember_last_synced_note_body", R"SQL(
ALTER TABLE notes ADD COLUMN synced_body TEXT;
)SQL",
       MigrationKind::Up},
      {3, "store_local_image_attachments", R"SQL(
CREATE TABLE IF NOT EXISTS attachments (
    id TEXT PRIMARY KEY,
    record_json TEXT NOT NULL
);
)SQL",
       MigrationKind::Up},
      {4, "store_transfer_records_and_chunk_handles", R"SQL(
CREATE TABLE IF NOT EXISTS transfer_records (id TEXT PRIMARY KEY, record_json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS transfer_chunks (
    transfer_id TEXT NOT NULL, chunk_index INTEGER NOT NULL, file_handle TEXT NOT NULL,
    PRIMARY KEY (transfer_id, chunk_index)
);
)SQL",
       MigrationKind::Up},
      {5, "persist_irreversible_note_purge_fences", R"SQL(
ALTER TABLE notes ADD COLUMN purged_at INTEGER;
)SQL",
       MigrationKind::Up},
  };
}

Result<std::shared_ptr<DbPool>> client_database(const AppHandle& app) {
  std::shared_ptr<DbInstances> instances = app.state<DbInstances>();
  // Missing DbInstances state and an unregistered URL both give a null pool, so a successful
  // result never holds null.
  std::shared_ptr<DbPool> pool = instances ? instances->get(kClientDatabaseUrl) : nullptr;
  if (!pool) return Result<std::shared_ptr<DbPool>>::Error(kClientDatabaseNotLoaded);
  return pool;
}

}  // namespace orvane::shell
