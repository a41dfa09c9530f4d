// Showing a note's file in the file manager. The page gives only the note
// id: the folder comes from the store's configuration, the note's liveness
// and its file from the client database, and the file is checked twice
// against the version the folder engine recorded before it is shown.
#include <sqlite3.h>

#include <memory>
#include <string>

#include "common/sqlite.h"
#include "common/utf8.h"
#include "markdown/markdown_store.h"
#include "platform/desktop.h"
#include "shell/client_database.h"
#include "shell/sql.h"

namespace orvane::markdown_store {

namespace {

// Leads from a note id to its file in the file manager in three stages. A first store job supplies
// the root id, the client database then confirms the note is live and yields the folder's index,
// and a second store job checks the mapped file and shows it. The store lock is free between the
// two jobs, so the second relies on nothing but the root id, path and version carried over, and
// verifies them against the disk again.
Status fail(std::string_view code) { return Status::Error(std::string(code)); }

constexpr std::size_t kMaxNoteIdBytes = 128;
constexpr std::size_t kMaxIndexBytes = 4194304;
constexpr std::size_t kMaxMappedPathBytes = 1024;
constexpr std::size_t kMaxMappedVersionBytes = 512;

constexpr char kNotMapped[] = "markdown_note_not_mapped";
constexpr char kLookupFailed[] = "markdown_note_lookup_failed";

// Runs `sql` with `value` bound; the first column of the first row (null
// when there is no row), or a failure.
Result<Json> first_value(sqlite3* db, const char* sql, const std::string& value) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return fail(kLookupFailed);
  // Takes ownership before the bind, so every return from here on finalizes the statement.
  sqlite::StatementPtr stmt(raw);
  // SQLITE_TRANSIENT makes SQLite take its own copy of the text. Parameters are numbered from 1.
  if (sqlite3_bind_text(raw, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return fail(kLookupFailed);
  }
  const int rc = sqlite3_step(raw);
  // No row and a NULL column give the same null, so callers cannot tell them apart.
  if (rc == SQLITE_DONE) return Json(nullptr);
  if (rc != SQLITE_ROW) return fail(kLookupFailed);
  switch (sqlite3_column_type(raw, 0)) {
    case SQLITE_NULL:
      return Json(nullptr);
    case SQLITE_INTEGER:
      return Json(static_cast<std::int64_t>(sqlite3_column_int64(raw, 0)));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      // Asked after sqlite3_column_text, which may convert the value; the length then fits the
      // converted text and counts any zero bytes inside it.
      const int size = sqlite3_column_bytes(raw, 0);
      std::string out(text ? text : "", static_cast<std::size_t>(size));
      if (!utf8::valid(out)) return fail(kLookupFailed);
      return Json(std::move(out));
    }
    default:
      return fail(kLookupFailed);
  }
}

Result<std::string> version_of(int dir, std::string_view name) {
  auto fd = open_document(dir, name);
  if (!fd) return fd.status();
  auto st = file_metadata(fd->get());
  if (!st) return st.status();
  return version(*st);
}

}  // namespace

bool valid_note_id(std::string_view note_id) {
  return !note_id.empty() && note_id.size() <= kMaxNoteIdBytes && note_id.find('\0') == std::string_view::npos &&
         utf8::valid(note_id);
}

// Apart from a bad note id, every failure gives the same code, whether the index is malformed or
// simply has no usable entry for the note.
Result<MappedFile> mapped_note_file(std::string_view index_json, std::string_view note_id) {
  if (!valid_note_id(note_id)) return fail("markdown_invalid_note");
  // Measured before parsing, so an index over 4 MiB costs no parse.
  if (index_json.size() > kMaxIndexBytes) return fail(kNotMapped);
  // With exceptions off, malformed text gives a discarded value, which the next line turns into a
  // code.
  const Json index = Json::parse(index_json, nullptr, /*allow_exceptions=*/false);
  if (index.is_discarded() || !index.is_object()) return fail(kNotMapped);
  auto version = index.find("version");
  // Only the integer 1 passes; 1.0, "1" and true are refused.
  if (version == index.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
    return fail(kNotMapped);
  }
  auto entries = index.find("entries");
  if (entries == index.end() || !entries->is_object()) return fail(kNotMapped);
  auto entry = entries->find(std::string(note_id));
  if (entry == entries->end() || !entry->is_object()) return fail(kNotMapped);
  // An absent key or exactly false lets the note through. Anything else, such as true, null or 0,
  // counts as trashed.
  if (auto trashed = entry->find("trashed"); trashed != entry->end() && *trashed != Json(false)) {
    return fail(kNotMapped);
  }
  // Here absent or null passes, and any other value, even 0, marks the file as missing.
  if (auto missing = entry->find("missingSince"); missing != entry->end() && !missing->is_null()) {
    return fail(kNotMapped);
  }
  auto path = entry->find("path");
  auto file_version = entry->find("version");
  if (path == entry->end() || !path->is_string() || file_version == entry->end() || !file_version->is_string()) {
    return fail(kNotMapped);
  }
  MappedFile out{path->get<std::string>(), file_version->get<std::string>()};
  // Only lengths are checked here; the path is tested against the folder later, when parent_for
  // walks it.
  if (out.path.empty() || out.path.size() > kMaxMappedPathBytes || out.version.empty() ||
      out.version.size() > kMaxMappedVersionBytes) {
    return fail(kNotMapped);
  }
  return out;
}

Result<Json> Store::with_reveal_target(std::string_view root_id, std::string_view path, std::string_view version,
                                       const std::function<Result<Json>(const std::string&)>& action) {
  std::string root_path;
  // Each round opens the folder, the parent and the file anew, so a replacement between the rounds
  // shows up as an error or a different version. The action runs only after both rounds match.
  for (int round = 0; round < 2; ++round) {
    auto root = verified_root(root_id, /*enabled_required=*/false);
    if (!root) return root.status();
    auto parent = parent_for(root->dir.get(), path, false);
    if (!parent) return parent.status();
    auto current = version_of(parent->dir.get(), parent->name);
    if (!current) return current.status();
    if (*current != version) return fail("markdown_changed");
    root_path = root->path;
  }
  // A root of "/" already ends in the separator; joining it like other folders would give
  // "//a.md".
  const std::string full = root_path == "/" ? "/" + std::string(path) : root_path + "/" + std::string(path);
  // Runs while the job still holds the store lock, so an action must not start another store job.
  return action(full);
}

Result<Json> reveal_note(shell::AppHandle& app, const std::string& note_id) {
  auto status = work(app, [](Store& s) { return s.status(); });
  if (!status) return status;
  auto root = status->find("rootId");
  if (root == status->end() || !root->is_string()) return fail("markdown_disabled");
  const std::string root_id = root->get<std::string>();

  auto pool = shell::client_database(app);
  if (!pool) return fail("markdown_note_database_not_loaded");
  // Checked before the id reaches SQL, which also keeps its length well within the int that the
  // bind takes.
  if (!valid_note_id(note_id)) return fail("markdown_invalid_note");

  std::string index_json;
  {
    // The lease lives only in this block, so the database connection is given back before the
    // second job waits for the store lock.
    auto lease = (*pool)->acquire();
    if (!lease) return fail(kLookupFailed);
    auto count = first_value(lease->get(),
                             "SELECT COUNT(*) FROM notes WHERE id=? AND deleted_at IS NULL AND purged_at IS NULL",
                             note_id);
    if (!count) return count;
    if (!count->is_number_integer()) return fail(kLookupFailed);
    // An unknown id and a deleted or purged note all count 0 and get the same answer.
    if (count->get<std::int64_t>() != 1) return fail("markdown_note_unavailable");
    // The key contains the root id, so an index recorded for another folder is not used.
    auto value = first_value(lease->get(), "SELECT value_json FROM meta WHERE key=?",
                             "markdownFileIndex:" + root_id);
    if (!value) return value;
    // No stored index means the note is not mapped, while a value of another type than text is a
    // lookup failure.
    if (value->is_null()) return fail(kNotMapped);
    if (!value->is_string()) return fail(kLookupFailed);
    index_json = value->get<std::string>();
  }
  auto mapped = mapped_note_file(index_json, note_id);
  if (!mapped) return mapped.status();

  // Root id and file are captured by value because the job runs on another pool. The recorded
  // version goes along, so a file changed since indexing is refused rather than shown.
  return work(app, [root_id, file = *mapped](Store& s) {
    return s.with_reveal_target(root_id, file.path, file.version, [](const std::string& full) -> Result<Json> {
      if (!platform::reveal_item(full)) return fail("markdown_reveal_failed");
      return Json{{"revealed", true}};
    });
  });
}

}  // namespace orvane::markdown_store
