#include "notes/note_store.h"

#include <array>
#include <utility>

#include <sqlite3.h>

#include "common/json_scan.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "common/sqlite.h"
#include "common/utf8.h"

namespace orvane::note_store {

namespace {

using shell::RecordReader;
using sqlite::Statement;

// ---- reading requests ----

std::optional<std::string> check_text(std::string_view key, std::string_view text) {
  if (utf8::valid(text)) return std::nullopt;
  return "invalid value: string with invalid UTF-8 in field `" + std::string(key) +
         "`, expected a UTF-8 string";
}

std::optional<std::string> check_maybe_text(std::string_view key,
                                            const std::optional<std::string>& text) {
  return text ? check_text(key, *text) : std::nullopt;
}

std::optional<std::string> check_note_texts(const Note& note) {
  if (auto e = check_text("id", note.id)) return e;
  if (auto e = check_text("body", note.body)) return e;
  return check_maybe_text("syncedBody", note.synced_body);
}

// ---- the members of an operation text ----

// The members of an operation text that the checks look at, read by the
// strict scanner: a note's body arrives twice per save (note and
// operation), and the operation's copy is compared in place.
enum Field : int { kOpId, kNoteId, kBody, kCreatedAt, kUpdatedAt, kDeletedAt, kPinned, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "opId", "noteId", "body", "createdAt", "updatedAt", "deletedAt", "pinned"};

using Member = json_scan::Member;

struct OperationMembers {
  std::array<Member, kFieldCount> fields;
  const Member& operator[](Field f) const { return fields[f]; }
};

// Texts that a member must equal; a member given a target that is a text
// of another value makes the whole scan fail (the caller refuses it either
// way), so a `Text` member with a target always equals it.
using Targets = std::array<std::optional<std::string_view>, kFieldCount>;

// The members, or none when the text is not exactly one JSON value or a
// targeted member is a text other than its target. A value that is not an
// object has every member missing.
std::optional<OperationMembers> scan_operation(std::string_view text, const Targets& targets) {
  std::array<json_scan::Wanted, kFieldCount> wanted;
  for (int f = 0; f < kFieldCount; ++f) wanted[f] = {kFieldNames[f], targets[f]};
  OperationMembers members;
  if (!json_scan::scan(text, wanted, members.fields)) return std::nullopt;
  return members;
}

bool integer_equals(const Member& m, std::int64_t expected) {
  return m.kind == Member::Kind::Integer && m.integer == expected;
}

// ---- statements ----

// The nine columns of a note row, in column order.
Statement& bind_note_columns(Statement& s, const Note& n) {
  return s.text(n.body)
      .integer(n.created_at)
      .integer(n.updated_at)
      .maybe_integer(n.deleted_at)
      .flag(n.pinned)
      .integer(n.server_revision)
      .maybe_text(n.synced_body)
      .maybe_integer(n.purged_at);
}

// BEGIN, the body, then COMMIT on true and ROLLBACK on false or failure.
// Deferred BEGIN: the first statement of both bodies is a write, so the
// write lock is taken (and waited for) before anything is read.
template <typename Body>
Result<bool> in_transaction(shell::DbPool& pool, Body body) {
  auto lease = pool.acquire();
  if (!lease) return Result<bool>::Error(storage_error(lease.code()));
  Result<bool> answer = sqlite::transaction<bool>(lease->get(), sqlite::Begin::Deferred, body,
                                                  [](bool wrote) { return wrote; });
  if (!answer) return Result<bool>::Error(storage_error(answer.code()));
  return answer;
}

constexpr std::string_view kUpsertNote = R"SQL(
INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
         ON CONFLICT(id) DO UPDATE SET body = excluded.body, created_at = excluded.created_at,
           updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, pinned = excluded.pinned,
           server_revision = excluded.server_revision, synced_body = excluded.synced_body,
           purged_at = excluded.purged_at WHERE notes.purged_at IS NULL
)SQL";

// Every column must equal the expected note (IS for the nullable ones, so
// NULL differs from any text, the empty one included), and the outbox must
// hold exactly the expected operation text, or nothing when none is expected.
constexpr std::string_view kCompareAndUpdateNote = R"SQL(
UPDATE notes SET body=?, created_at=?, updated_at=?, deleted_at=?, pinned=?, server_revision=?, synced_body=?, purged_at=?
             WHERE id=? AND body=? AND created_at=? AND updated_at=? AND deleted_at IS ? AND pinned=? AND server_revision=? AND synced_body IS ? AND purged_at IS ?
             AND ((? IS NULL AND NOT EXISTS (SELECT 1 FROM outbox WHERE note_id=?))
               OR EXISTS (SELECT 1 FROM outbox WHERE note_id=? AND operation_json=?))
)SQL";

constexpr std::string_view kInsertAbsentNote = R"SQL(
INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at)
             SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM notes WHERE id=?)
             AND ((? IS NULL AND NOT EXISTS (SELECT 1 FROM outbox WHERE note_id=?))
               OR EXISTS (SELECT 1 FROM outbox WHERE note_id=? AND operation_json=?))
             ON CONFLICT(id) DO NOTHING
)SQL";

Status invalid() { return Status::Error(kInvalidOperation); }

// The checks of a commit, all before the transaction.
Status check_commit(const SyncCommitRequest& r) {
  const Note& n = r.note;
  if (n.purged_at) {
    // A purge is written only as an empty, deleted, unpinned tombstone
    // that nothing is queued for.
    if (!n.body.empty() || (n.synced_body && !n.synced_body->empty()) || !n.deleted_at ||
        n.pinned || r.next_operation_json) {
      return invalid();
    }
  }
  if (n.id.empty()) return invalid();
  if (r.expected_note) {
    const Note& p = *r.expected_note;
    // A stored purge is never undone nor given another time.
    if (p.purged_at && n.purged_at != p.purged_at) return invalid();
    if (p.id != n.id) return invalid();
  }
  if (r.expected_operation_json) {
    Targets targets;
    targets[kNoteId] = n.id;
    auto members = scan_operation(*r.expected_operation_json, targets);
    if (!members || (*members)[kNoteId].kind != Member::Kind::Text) return invalid();
  }
  if (r.next_operation_json) return validate_operation(n, *r.next_operation_json);
  return Status::Ok();
}

}  // namespace

// ---- readers ----

namespace {

std::optional<std::string> read_note_fields(RecordReader& r, Note& out) {
  r.field("id", out.id)
      .field("body", out.body)
      .field("createdAt", out.created_at)
      .field("updatedAt", out.updated_at)
      .optional("deletedAt", out.deleted_at)
      .field("pinned", out.pinned)
      .optional("serverRevision", out.server_revision)
      .optional("syncedBody", out.synced_body)
      .optional("purgedAt", out.purged_at);
  if (!r.ok()) return r.status().code();
  return check_note_texts(out);
}

}  // namespace

std::optional<std::string> read_value(const Json& v, Note& out) {
  RecordReader r(v, "Note", 9);
  return read_note_fields(r, out);
}

std::optional<std::string> take_value(Json& v, Note& out) {
  RecordReader r = RecordReader::taking(v, "Note", 9);
  return read_note_fields(r, out);
}

Result<Note> read_note(const Json& v) {
  Note note;
  if (auto e = read_value(v, note)) return Result<Note>::Error(*e);
  return note;
}

namespace {

std::optional<std::string> read_plan(const Json& v, OperationPlan& out) {
  RecordReader r(v, "OperationPlan", 3);
  r.field("opId", out.op_id).field("baseRevision", out.base_revision).field("baseBodyIsSyncedBody", out.base_body_is_synced_body);
  if (!r.ok()) return r.status().code();
  return check_text("opId", out.op_id);
}

std::optional<std::string> check_digest(std::string_view key, const std::optional<std::string>& digest) {
  if (!digest) return std::nullopt;
  bool hex = digest->size() == 64;
  for (char c : *digest) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (hex) return std::nullopt;
  return "invalid value: field `" + std::string(key) + "`, expected 64 lower-case hexadecimal digits";
}

// The members only the compact form has, read from an object only.
std::optional<std::string> read_compact_members(Json& v, SaveRequest& out) {
  OperationPlan plan;
  if (auto e = read_plan(v["operation"], plan)) return e;
  out.operation = std::move(plan);
  RecordReader r(v, "SaveRequest", 3);
  r.optional("expectedOperationSha256", out.expected_operation_sha256)
      .optional("syncedBodySha256", out.synced_body_sha256);
  if (!r.ok()) return r.status().code();
  if (auto e = check_digest("expectedOperationSha256", out.expected_operation_sha256)) return e;
  if (auto e = check_digest("syncedBodySha256", out.synced_body_sha256)) return e;
  if (out.expected_operation_sha256 && out.expected_operation_json) {
    return std::string("invalid value: both `expectedOperationJson` and `expectedOperationSha256`, expected one");
  }
  if (out.synced_body_sha256 && out.note.synced_body) {
    return std::string("invalid value: both `syncedBody` and `syncedBodySha256`, expected one");
  }
  return std::nullopt;
}

}  // namespace

Result<SaveRequest> read_save_request(Json& v) {
  SaveRequest out;
  const bool compact = v.is_object() && v.contains("operation");
  // The body arrives twice (note and operation) and the expected operation
  // once more: taken, not copied.
  RecordReader r = RecordReader::taking(v, "SaveRequest", 3);
  r.field("note", out.note);
  if (!compact) r.field("operationJson", out.operation_json);
  r.optional("expectedOperationJson", out.expected_operation_json);
  if (!r.ok()) return r.status();
  if (auto e = check_text("operationJson", out.operation_json)) return Result<SaveRequest>::Error(*e);
  if (auto e = check_maybe_text("expectedOperationJson", out.expected_operation_json)) {
    return Result<SaveRequest>::Error(*e);
  }
  if (compact) {
    if (auto e = read_compact_members(v, out)) return Result<SaveRequest>::Error(*e);
  }
  return out;
}

Result<SyncCommitRequest> read_sync_commit_request(const Json& v) {
  SyncCommitRequest out;
  RecordReader r(v, "SyncCommitRequest", 4);
  r.field("note", out.note)
      .optional("expectedNote", out.expected_note)
      .optional("expectedOperationJson", out.expected_operation_json)
      .optional("nextOperationJson", out.next_operation_json);
  if (!r.ok()) return r.status();
  for (const auto& [key, text] :
       {std::pair{"expectedOperationJson", &out.expected_operation_json},
        std::pair{"nextOperationJson", &out.next_operation_json}}) {
    if (auto e = check_maybe_text(key, *text)) return Result<SyncCommitRequest>::Error(*e);
  }
  return out;
}

Result<SyncCommitBatch> read_sync_commit_batch(const Json& v) {
  Json commits;
  RecordReader r(v, "SyncCommitBatch", 1);
  r.field("commits", commits);
  if (!r.ok()) return r.status();
  if (!commits.is_array()) return Result<SyncCommitBatch>::Error(shell::invalid_type(commits, "a sequence"));
  if (commits.size() > kMaxCommitsPerCall) {
    return Result<SyncCommitBatch>::Error("invalid length " + std::to_string(commits.size()) +
                                          ", expected at most " +
                                          std::to_string(kMaxCommitsPerCall) + " commits");
  }
  SyncCommitBatch out;
  out.commits.reserve(commits.size());
  for (const Json& item : commits) {
    Result<SyncCommitRequest> one = read_sync_commit_request(item);
    if (!one) return one.status();
    out.commits.push_back(std::move(*one));
  }
  return out;
}

// ---- checks ----

Status validate_operation(const Note& note, std::string_view operation_json) {
  if (note.id.empty() || note.purged_at) return invalid();
  Targets targets;
  targets[kNoteId] = note.id;
  targets[kBody] = note.body;
  auto parsed = scan_operation(operation_json, targets);
  if (!parsed) return invalid();
  const OperationMembers& op = *parsed;
  if (op[kOpId].kind != Member::Kind::Text || op[kOpId].empty_text) return invalid();
  // A text member with a target equals it (see scan_operation).
  if (op[kNoteId].kind != Member::Kind::Text || op[kBody].kind != Member::Kind::Text) {
    return invalid();
  }
  if (!integer_equals(op[kCreatedAt], note.created_at)) return invalid();
  if (!integer_equals(op[kUpdatedAt], note.updated_at)) return invalid();
  const Member& deleted = op[kDeletedAt];
  const bool deleted_none = deleted.kind == Member::Kind::Missing || deleted.kind == Member::Kind::Null;
  if (note.deleted_at ? !integer_equals(deleted, *note.deleted_at) : !deleted_none) return invalid();
  if (op[kPinned].kind != Member::Kind::Boolean || op[kPinned].boolean != note.pinned) {
    return invalid();
  }
  return Status::Ok();
}

std::string storage_error(std::string_view) { return kStorageFailed; }

// ---- transactions ----

Result<bool> save_in_transaction(sqlite3* db, const SaveRequest& r) {
  const Note& n = r.note;
  // The compare-and-swap on the pending operation.
  Result<std::int64_t> changed = [&] {
    if (r.expected_operation_json) {
      Statement s(db, "UPDATE outbox SET operation_json = ? WHERE note_id = ? AND operation_json = ?");
      return s.text(r.operation_json).text(n.id).text(*r.expected_operation_json).run();
    }
    Statement s(db,
                "INSERT INTO outbox (note_id, operation_json) VALUES (?, ?) "
                "ON CONFLICT(note_id) DO NOTHING");
    return s.text(n.id).text(r.operation_json).run();
  }();
  if (!changed) return changed.status();
  if (*changed == 0) return false;

  // The note itself, unless the stored row is purged.
  Statement note(db, kUpsertNote);
  note.text(n.id);
  changed = bind_note_columns(note, n).run();
  if (!changed) return changed.status();
  return *changed == 1;
}

Result<bool> commit_sync_in_transaction(sqlite3* db, const SyncCommitRequest& r) {
  const Note& n = r.note;
  const std::optional<std::string>& e = r.expected_operation_json;
  Result<std::int64_t> changed = [&] {
    if (r.expected_note) {
      const Note& p = *r.expected_note;
      Statement s(db, kCompareAndUpdateNote);
      bind_note_columns(s, n).text(n.id);
      bind_note_columns(s, p);
      return s.maybe_text(e).text(n.id).text(n.id).maybe_text(e).run();
    }
    Statement s(db, kInsertAbsentNote);
    bind_note_columns(s.text(n.id), n).text(n.id);
    return s.maybe_text(e).text(n.id).text(n.id).maybe_text(e).run();
  }();
  if (!changed) return changed.status();
  if (*changed == 0) return false;

  if (r.next_operation_json) {
    Statement s(db,
                "INSERT INTO outbox (note_id, operation_json) VALUES (?, ?) "
                "ON CONFLICT(note_id) DO UPDATE SET operation_json=excluded.operation_json");
    changed = s.text(n.id).text(*r.next_operation_json).run();
  } else {
    Statement s(db, "DELETE FROM outbox WHERE note_id=?");
    changed = s.text(n.id).run();
  }
  if (!changed) return changed.status();
  return true;
}

std::string operation_text(const Note& n, const OperationPlan& plan) {
  using json_text::append_json_string;
  std::string out;
  out.reserve(n.body.size() + (plan.base_body_is_synced_body && n.synced_body ? n.synced_body->size() : 0) + 256);
  out += "{\"opId\":";
  append_json_string(out, plan.op_id);
  out += ",\"noteId\":";
  append_json_string(out, n.id);
  out += ",\"baseRevision\":" + std::to_string(plan.base_revision) + ",\"baseBody\":";
  if (plan.base_body_is_synced_body && n.synced_body) {
    append_json_string(out, *n.synced_body);
  } else {
    out += "null";
  }
  out += ",\"body\":";
  append_json_string(out, n.body);
  out += ",\"createdAt\":" + std::to_string(n.created_at) + ",\"updatedAt\":" + std::to_string(n.updated_at) +
         ",\"deletedAt\":" + (n.deleted_at ? std::to_string(*n.deleted_at) : std::string("null")) +
         ",\"pinned\":" + (n.pinned ? "true" : "false") + "}";
  return out;
}

namespace {

// The first column of the first row `s` gives, or none (no row, or NULL).
Result<std::optional<std::string>> first_text(sqlite3* db, std::string_view sql, std::string_view id) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return Result<std::optional<std::string>>::Error(sqlite3_errmsg(db));
  }
  sqlite::StatementPtr stmt(raw);
  if (sqlite3_bind_text64(raw, 1, id.data(), id.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return Result<std::optional<std::string>>::Error(sqlite3_errmsg(db));
  }
  const int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return Result<std::optional<std::string>>::Error(sqlite3_errmsg(db));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  if (!text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 0))));
}

// The compact save inside its transaction: the stored texts it names are
// read and checked first, then the same two writes as a save.
Result<CompactSaveAnswer> save_compact_in_transaction(sqlite3* db, const SaveRequest& r) {
  Note n = r.note;
  const CompactSaveAnswer refused;
  if (r.synced_body_sha256) {
    auto stored = first_text(db, "SELECT synced_body FROM notes WHERE id = ? AND purged_at IS NULL", n.id);
    if (!stored) return stored.status();
    if (!*stored || sha256_hex(**stored) != *r.synced_body_sha256) return refused;
    n.synced_body = std::move(**stored);
  }
  SaveRequest write;
  write.operation_json = operation_text(n, *r.operation);
  if (r.expected_operation_sha256) {
    auto stored = first_text(db, "SELECT operation_json FROM outbox WHERE note_id = ?", n.id);
    if (!stored) return stored.status();
    if (!*stored || sha256_hex(**stored) != *r.expected_operation_sha256) return refused;
    write.expected_operation_json = std::move(**stored);
  } else {
    write.expected_operation_json = r.expected_operation_json;
  }
  write.note = std::move(n);
  Result<bool> wrote = save_in_transaction(db, write);
  if (!wrote) return wrote.status();
  if (!*wrote) return refused;
  return CompactSaveAnswer{true, sha256_hex(write.operation_json)};
}

}  // namespace

Result<CompactSaveAnswer> save_compact(shell::DbPool& pool, const SaveRequest& request) {
  const Note& n = request.note;
  // What validate_operation checks of a given operation holds of a written
  // one by construction, but for these.
  if (n.id.empty() || n.purged_at || request.operation->op_id.empty()) return invalid();
  auto lease = pool.acquire();
  if (!lease) return Result<CompactSaveAnswer>::Error(storage_error(lease.code()));
  // The stored texts are read before anything is written: the write lock
  // is taken up front, so nothing changes them in between.
  Result<CompactSaveAnswer> answer = sqlite::transaction<CompactSaveAnswer>(
      lease->get(), sqlite::Begin::Immediate, [&](sqlite3* db) { return save_compact_in_transaction(db, request); },
      [](const CompactSaveAnswer& a) { return a.saved; });
  if (!answer) return Result<CompactSaveAnswer>::Error(storage_error(answer.code()));
  return answer;
}

Result<bool> save(shell::DbPool& pool, const SaveRequest& request) {
  // The expected text is not examined: it only has to match byte for byte.
  if (Status s = validate_operation(request.note, request.operation_json); !s) return s;
  return in_transaction(pool, [&](sqlite3* db) { return save_in_transaction(db, request); });
}

Result<bool> commit_sync(shell::DbPool& pool, const SyncCommitRequest& request) {
  if (Status s = check_commit(request); !s) return s;
  return in_transaction(pool, [&](sqlite3* db) { return commit_sync_in_transaction(db, request); });
}

Result<std::vector<bool>> commit_syncs(shell::DbPool& pool, const SyncCommitBatch& batch) {
  for (const SyncCommitRequest& request : batch.commits) {
    if (Status s = check_commit(request); !s) return s;
  }
  std::vector<bool> answers;
  if (batch.commits.empty()) return answers;
  auto lease = pool.acquire();
  if (!lease) return Result<std::vector<bool>>::Error(storage_error(lease.code()));
  // The write lock up front: the commits of one call are one writer. Each
  // commit runs in a savepoint that a false answer rolls back alone.
  Result<bool> done = sqlite::transaction<bool>(lease->get(), sqlite::Begin::Immediate, [&](sqlite3* db) -> Result<bool> {
    for (const SyncCommitRequest& request : batch.commits) {
      if (Status s = sqlite::exec(db, "SAVEPOINT one_commit"); !s) return s;
      Result<bool> answer = commit_sync_in_transaction(db, request);
      if (!answer) return answer.status();
      if (!*answer) {
        if (Status s = sqlite::exec(db, "ROLLBACK TO one_commit"); !s) return s;
      }
      if (Status s = sqlite::exec(db, "RELEASE one_commit"); !s) return s;
      answers.push_back(*answer);
    }
    return true;
  });
  if (!done) return Result<std::vector<bool>>::Error(storage_error(done.code()));
  return answers;
}

}  // namespace orvane::note_store
