// note_store: the only writers of the `notes` and `outbox` tables of the
// client database ("sqlite:orvane-client.db"), behind two native commands.
//
//   native_save_queued_note  {note, operationJson, expectedOperationJson?}
//                            or, compact, {note, operation, expectedOperationSha256?,
//                                          syncedBodySha256?} -> {saved, operationSha256}
//   native_commit_note_sync  {note, expectedNote?, expectedOperationJson?,
//                             nextOperationJson?}
//
// Both are compare-and-swap writes: each names the state it expects (the
// pending operation text, and for a commit also the stored note row), runs
// in one transaction on the SQL facility's pool for that database, and
// answers true when it wrote or false when the stored state differed, in
// which case nothing of the call remains. So no reader ever sees a note
// without its outbox step or the reverse, and the page retries on false.
//
// Invariants kept here:
//  - every pending operation written describes its note (`validate_operation`);
//  - a purged note is never written by a save (the upsert skips a stored
//    purged row, and the save answers false so the page can re-read it), and
//    a commit writes one only as an empty, deleted, unpinned tombstone with
//    no pending operation and never with another `purgedAt`.
//
// A third command commits many sync results in one call and one transaction:
//
//   native_commit_note_syncs {commits: [SyncCommitRequest, ...]} -> [true|false, ...]
//
// Each commit is the compare-and-swap of `native_commit_note_sync`, run in
// order inside its own savepoint, so a commit whose expected state is gone
// leaves nothing and the others stand; the answer lists each commit's
// true/false and is given only once the whole transaction is committed. Any
// failed check or database failure fails the whole call and writes nothing.
//
// Calls run as tasks on the async pool (note_store_commands.cpp); the module
// keeps no state. Failures are the codes below, and the client database's
// `local_note_database_not_loaded`; the database's own error text is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "shell/request_reader.h"
#include "shell/sql.h"

struct sqlite3;

namespace orvane::note_store {

using Json = nlohmann::json;

inline constexpr const char* kInvalidOperation = "invalid_local_note_operation";
inline constexpr const char* kStorageFailed = "local_note_storage_failed";

inline constexpr const char* kSaveCommand = "native_save_queued_note";
inline constexpr const char* kCommitCommand = "native_commit_note_sync";
inline constexpr const char* kCommitManyCommand = "native_commit_note_syncs";
// The most commits one call of kCommitManyCommand takes.
inline constexpr std::size_t kMaxCommitsPerCall = 1000;

// A note as the page sends it. Optional members: null or absent is none,
// except `serverRevision`, which may be absent (0) but not null.
struct Note {
  std::string id;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;
  bool pinned = false;
  std::int64_t server_revision = 0;
  std::optional<std::string> synced_body;
  std::optional<std::int64_t> purged_at;
};

// The compact form of a save, for long notes: texts the database holds
// already are named by their SHA-256 (64 lower-case hexadecimal digits)
// instead of being sent again, and the pending operation is written here
// from the note.
struct OperationPlan {
  std::string op_id;
  std::int64_t base_revision = 0;
  bool base_body_is_synced_body = false;  // else the operation has no merge base
};

struct SaveRequest {
  Note note;
  std::string operation_json;                          // unless `operation`
  std::optional<OperationPlan> operation;              // compact: the operation to write
  std::optional<std::string> expected_operation_json;  // none: no pending operation read
  // Compact: the stored pending operation's digest, in place of its text.
  std::optional<std::string> expected_operation_sha256;
  // Compact: the note keeps the stored merge base, which must have this
  // digest (the request's note carries no `syncedBody`).
  std::optional<std::string> synced_body_sha256;
};

// The answer to a compact save: whether it wrote and the digest of the
// pending operation it wrote (empty when it did not).
struct CompactSaveAnswer {
  bool saved = false;
  std::string operation_sha256;
};

struct SyncCommitRequest {
  Note note;
  std::optional<Note> expected_note;  // none: no row with this id may exist
  std::optional<std::string> expected_operation_json;  // none: no pending operation may exist
  std::optional<std::string> next_operation_json;      // none: remove the pending operation
};

struct SyncCommitBatch {
  std::vector<SyncCommitRequest> commits;
};

// Strict readers, from a JSON object (by key) or array (by position; 9, 3
// and 4 members). Integers must be written without fraction or exponent and
// fit in 64 bits; every text must be valid UTF-8. The failure is the reason
// that the dispatcher puts into its "invalid args `request` …" text. The
// readers taking a `Json&` move its texts out instead of copying them.
std::optional<std::string> read_value(const Json& v, Note& out);
std::optional<std::string> take_value(Json& v, Note& out);
Result<Note> read_note(const Json& v);
Result<SaveRequest> read_save_request(Json& v);
Result<SyncCommitRequest> read_sync_commit_request(const Json& v);
// {commits: [...]} (or [[...]]), each read as above, at most kMaxCommitsPerCall.
Result<SyncCommitBatch> read_sync_commit_batch(const Json& v);

// Ok when `operation_json` is one JSON object that describes `note` (opId,
// noteId, body, createdAt, updatedAt, deletedAt, pinned) and the note is not
// purged; else `invalid_local_note_operation`.
Status validate_operation(const Note& note, std::string_view operation_json);

// Every database failure becomes `local_note_storage_failed`.
std::string storage_error(std::string_view database_error);

// The compact form's operation text, as the page's JSON.stringify writes
// the outbox operation: members in the order of the outbox record.
std::string operation_text(const Note& note, const OperationPlan& plan);

// Checks, then one transaction: true, false, or an error code.
Result<bool> save(shell::DbPool& pool, const SaveRequest& request);
// The same for a compact request.
Result<CompactSaveAnswer> save_compact(shell::DbPool& pool, const SaveRequest& request);
Result<bool> commit_sync(shell::DbPool& pool, const SyncCommitRequest& request);
// Every commit checked, then one transaction: each commit's answer in order,
// or an error code and nothing written.
Result<std::vector<bool>> commit_syncs(shell::DbPool& pool, const SyncCommitBatch& batch);

// The statements of one call inside an open transaction: true, false, or
// the database's error text. The caller ends the transaction.
Result<bool> save_in_transaction(sqlite3* db, const SaveRequest& request);
Result<bool> commit_sync_in_transaction(sqlite3* db, const SyncCommitRequest& request);

}  // namespace orvane::note_store
