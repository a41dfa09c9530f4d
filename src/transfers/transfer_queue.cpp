/*
 * Keeps transfer records as one JSON file per id in a private folder and coordinates the threads
 * and processes that work on them. Queue methods check paths, read or replace whole files and take
 * file locks: queue.lock for steps on the records, one lock per transfer for its running task, and
 * worker.lock for the serving worker. A token string is moved to the credential storage before its
 * record is written. Live progress stays in memory and is merged into answers on request, while
 * Running tracks one worker per root and reruns it when a kick arrives during its work.
 */
#include "transfers/transfer_queue.h"

#include <fcntl.h>
#include <curl/curl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "common/file_io.h"
#include "common/json_strict.h"
#include "common/sha256.h"
#include "common/uuid.h"

namespace orvane::transfer_queue {
namespace {

constexpr Codes kUploadCodes{kUnsafePath, kStorageError, kInvalidState, "native_upload_queue_full"};
constexpr Codes kDownloadCodes{"native_download_unsafe_path", "native_download_storage_failed",
                               "native_download_invalid_state", "native_download_queue_full"};

Status error(const char* code) { return Status::Error(code); }

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Canonical media roots: equal byte for byte, or component by component.
bool same_components(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto sa = file_io::split_absolute(a);
  auto sb = file_io::split_absolute(b);
  return sa && sb && *sa == *sb;
}

Result<UniqueFd> open_private(const std::string& path, const char* storage_code) {
  if (auto st = no_link(path); !st) return st;
  auto fd = file_io::open_regular_at(AT_FDCWD, path, O_RDWR | O_CREAT, 0600);
  if (!fd) return Status::Error(storage_code);
  return std::move(*fd);
}

// Counts atomic_json attempts in this process, failed ones included; ChangeWatch compares it to
// notice writes made here.
std::atomic<std::uint64_t> g_writes{0};

// Guards the progress variables below, the clock included; the clock function runs with it held,
// so it must not call back into the progress functions.
std::mutex g_progress_mutex;
bool g_progress_used = false;
using ProgressKey = std::tuple<std::string, std::string, std::string, std::string>;
struct ProgressValue {
  std::uint64_t epoch;
  std::uint64_t loaded;
  std::uint64_t time;
};
std::map<ProgressKey, ProgressValue> g_progress;
std::function<std::uint64_t()> g_progress_clock;

std::uint64_t progress_now() { return g_progress_clock ? g_progress_clock() : now(); }

ProgressKey progress_key(const Json& record) {
  // The kind is read from the record's shape: a record without `downloadedChunks` counts as an
  // upload.
  bool download = record.is_object() && record.contains("downloadedChunks");
  return {str_at(record, "destination"), str_at(record, "vaultId"), str_at(record, "id"),
          download ? "download" : "upload"};
}

}  // namespace

const Codes& codes(Kind kind) { return kind == Kind::Upload ? kUploadCodes : kDownloadCodes; }
std::string_view kind_name(Kind kind) { return kind == Kind::Upload ? "upload" : "download"; }

// Accepts a missing path, so callers that need the file must check for it themselves. Otherwise
// refuses a symlink, any group or other permission bit (0600 & 077 is 0, 0640 & 077 is 040) and a
// regular file with a second hard link. The codes are those of the upload table for both kinds.
Status no_link(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return error(kStorageError);
  }
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) != 0) return error(kUnsafePath);
  if (S_ISREG(st.st_mode) && st.st_nlink != 1) return error(kUnsafePath);
  return Status::Ok();
}

Result<Json> read_json(const std::string& path) {
  if (auto st = no_link(path); !st) return st;
  auto opened = file_io::open_regular_at(AT_FDCWD, path, O_RDONLY);
  if (!opened) return error(kStorageError);
  UniqueFd fd = std::move(*opened);
  auto st = file_io::status(fd.get());
  if (!st) return error(kStorageError);
  if (static_cast<std::uint64_t>(st->st_size) > kMaxRecordBytes) return error(kInvalidState);
  // One byte beyond the limit is asked for, so a file that grew after the size check is noticed
  // instead of being cut.
  auto bytes = file_io::read_up_to(fd.get(), kMaxRecordBytes + 1);
  if (!bytes) return error(kStorageError);
  if (bytes->size() > kMaxRecordBytes) return error(kInvalidState);
  // The strict parser only decides whether the text is acceptable; the value comes from the second
  // parse, which reports failure as a discarded value because exceptions are off.
  if (!json_strict::parse(*bytes)) return error(kInvalidState);
  Json value = Json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return error(kInvalidState);
  return value;
}

// Replaces the file as a whole: the text goes to a new temporary file in the same folder, is
// synced and then renamed over the target, so a reader sees the old or the new content. An error
// from the folder sync comes after the rename and leaves the new content in place.
Status atomic_json(const std::string& path, const Json& value, bool flush_folder,
                   const std::function<Status()>& before_rename) {
  if (auto st = no_link(path); !st) return st;
  std::string text;
  try {
    text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (...) {
    return error(kStorageError);
  }
  if (text.size() > kMaxRecordBytes) return error(kInvalidState);
  std::string parent = parent_of(path);
  if (parent.empty()) return error(kUnsafePath);
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot counts only after the last slash, so a dotted folder name is not cut. `/q/a.json` gives
  // `/q/a.`, a new UUID and `.tmp`, a name that Queue::all skips.
  std::string stem = (dot != std::string::npos && dot > slash) ? path.substr(0, dot) : path;
  std::string temp = stem + "." + uuid::new_v4() + ".tmp";
  g_writes.fetch_add(1);
  Status result = [&]() -> Status {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return error(kStorageError);
    if (file_io::write_all(fd.get(), text) != 0) return error(kStorageError);
    if (file_io::full_sync(fd.get()) != 0) return error(kStorageError);
    if (::close(fd.release()) != 0) return error(kStorageError);
    // The last point at which the caller can stop the write: the new text is synced, the target
    // still has its old content.
    if (before_rename) {
      if (auto st = before_rename(); !st) return st;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return error(kStorageError);
    if (!flush_folder) return Status::Ok();
    // Syncing the folder makes the rename itself durable; the file's own sync covers its content.
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return error(kStorageError);
    if (file_io::full_sync(dir.get()) != 0) return error(kStorageError);
    return Status::Ok();
  }();
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0) ::unlink(temp.c_str());
  return result;
}

Result<Queue> Queue::open(const std::string& media_root, Kind kind, TokenStorage* tokens) {
  const Codes& c = transfer_queue::codes(kind);
  // Opening answers the queue's own codes.
  auto own = [&c](const Status& st) {
    return Status::Error(st.code() == kUnsafePath ? c.unsafe_path : c.storage);
  };
  if (auto st = no_link(media_root); !st) return own(st);
  struct stat st {};
  if (::lstat(media_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::Error(c.unsafe_path);
  char* real = ::realpath(media_root.c_str(), nullptr);
  if (!real) return Status::Error(c.storage);
  std::string canonical(real);
  std::free(real);
  // realpath resolves symlinks in parent folders too, which the lstat of the last component cannot
  // show; a root that resolves elsewhere is refused.
  if (!same_components(canonical, media_root)) return Status::Error(c.unsafe_path);
  std::string dir = media_root + (kind == Kind::Upload ? "/upload-queue" : "/download-queue");
  if (auto check = no_link(dir); !check) return own(check);
  if (::lstat(dir.c_str(), &st) != 0) {
    if (::mkdir(dir.c_str(), 0700) != 0) return Status::Error(c.storage);
  } else if (!S_ISDIR(st.st_mode)) {
    return Status::Error(c.unsafe_path);
  }
  return Queue(media_root, dir, kind, tokens);
}

// Waits for the lock, which is held while the returned descriptor stays open, so the caller must
// keep it for the whole step.
Result<UniqueFd> Queue::lock_queue() const {
  auto fd = open_private(dir_ + "/queue.lock", codes().storage);
  if (!fd) return fd;
  if (file_io::lock_exclusive(fd->get(), true) != 0) return Status::Error(codes().storage);
  return fd;
}

Result<std::string> Queue::path(std::string_view id) const {
  if (!uuid::is_canonical(id)) return Status::Error(kInvalidTransferId);
  return dir_ + "/" + std::string(id) + ".json";
}

Result<std::string> Queue::pin_path(std::string_view handle) const {
  if (!uuid::is_canonical(handle)) return Status::Error(kInvalidFileHandle);
  return root_ + "/" + std::string(handle) + ".upload-pin.json";
}

Result<Json> Queue::load(std::string_view id) const {
  auto p = path(id);
  if (!p) return p.status();
  return read_json(*p);
}

// Changes the caller's record: a token string moves to the credential storage and becomes `true`,
// and `updatedAt` is set. The token is put first, so no record says `true` on disk before its
// token is stored. A record whose `serverToken` is not a string needs no credential storage.
Status Queue::save(Json& record, bool flush_folder, const std::function<Status()>& before_rename) const {
  if (!record.is_object()) return error(kInvalidState);
  auto p = path(str_at(record, "id"));
  if (!p) return p.status();
  auto token = record.find("serverToken");
  if (token != record.end() && token->is_string()) {
    if (!tokens_) return error(kStorageError);
    if (auto st = tokens_->put(kind_, str_at(record, "id"), token->get<std::string>()); !st) {
      return Status::Error(codes().storage);
    }
    *token = true;
  }
  record["updatedAt"] = now();
  return atomic_json(*p, record, flush_folder, before_rename);
}

Result<Json> Queue::scope() const {
  std::string p = dir_ + "/scope.json";
  struct stat st {};
  // No scope file means that no scope has been set; the empty object matches no record in
  // scope_matches.
  if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return Json::object();
  return read_json(p);
}

// Lists the records by due time, then id; a missing `nextAttemptAt` counts as 0 and comes first.
// One unreadable record, or one whose id differs from its file name, fails the whole listing.
// `scope.json` is skipped because its stem is no UUID.
Result<std::vector<Json>> Queue::all() const {
  const Codes& c = codes();
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Status::Error(c.storage);
  auto reader = file_io::DirectoryReader::open(dir.get());
  if (!reader) return Status::Error(c.storage);
  std::vector<Json> records;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return Status::Error(c.storage);
    if (!*entry) break;
    std::string_view name = (*entry)->name;
    if (!ends_with(name, ".json")) continue;
    std::string_view stem = name.substr(0, name.size() - 5);
    if (!uuid::is_canonical(stem)) continue;
    auto record = read_json(dir_ + "/" + std::string(name));
    if (!record) return record.status();
    auto id = record->is_object() ? record->find("id") : Json::iterator{};
    if (!record->is_object() || id == record->end() || !id->is_string() || *id != stem) {
      return Status::Error(c.invalid_state);
    }
    if (records.size() == kMaxRecords) return Status::Error(c.queue_full);
    records.push_back(std::move(*record));
  }
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    auto na = num(a, "nextAttemptAt"), nb = num(b, "nextAttemptAt");
    if (na != nb) return na < nb;
    return str_at(a, "id") < str_at(b, "id");
  });
  return records;
}

// An empty optional means that someone else holds the lease, which is not an error.
Result<std::optional<Lease>> Queue::task_lease(std::string_view id) const {
  if (auto p = path(id); !p) return p.status();
  auto fd = open_private(dir_ + "/" + std::string(id) + ".active.lock", kStorageError);
  if (!fd) return fd.status();
  int rc = file_io::lock_exclusive(fd->get(), false);
  if (rc == 0) return std::optional<Lease>(Lease(std::move(*fd)));
  if (rc == EWOULDBLOCK) return std::optional<Lease>();
  return error(kStorageError);
}

// Tests by taking the lease: getting it proves that no task holds it. The lease is local to this
// call, so the answer describes that moment and reserves nothing.
Result<bool> Queue::transport_stopped(const Json& record) const {
  auto lease = task_lease(str_at(record, "id"));
  if (!lease) return lease.status();
  return lease->has_value();
}

Result<std::optional<UniqueFd>> Queue::worker_lock() const {
  const std::string lock_path = dir_ + "/worker.lock";
  if (auto st = no_link(lock_path); !st) return st;
  auto opened = file_io::open_regular_at(AT_FDCWD, lock_path, O_RDWR | O_CREAT, 0600);
  if (!opened) return error(codes().storage);
  UniqueFd fd = std::move(*opened);
  if (file_io::lock_exclusive(fd.get(), false) != 0) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(fd));
}

Result<std::vector<Json>> Queue::live_in_scope(const std::function<bool(const std::string&)>& live) const {
  return locked<std::vector<Json>>([&]() -> Result<std::vector<Json>> {
    auto current = scope();
    if (!current) return current.status();
    auto records = all();
    if (!records) return records.status();
    std::vector<Json> out;
    for (auto& r : *records) {
      if (live(str_at(r, "state")) && scope_matches(r, *current)) out.push_back(std::move(r));
    }
    return out;
  });
}

// Makes room for one new record and takes no lock itself. From kPruneFrom records on, acknowledged
// and prunable ones are removed, oldest `updatedAt` first, until kPruneKeep of them remain.
// Unacknowledged records are not pruned but have their own limit, kMaxUnacknowledged.
Status Queue::reserve_slot(const std::function<bool(const Json&)>& prunable,
                           const std::function<Status(const Json&)>& remove) const {
  auto records = all();
  if (!records) return records.status();
  if (records->size() >= kPruneFrom) {
    std::vector<const Json*> candidates;
    for (const auto& r : *records) {
      if (is_true(r, "acknowledged") && prunable(r)) candidates.push_back(&r);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Json* a, const Json* b) {
      return num(*a, "updatedAt") < num(*b, "updatedAt");
    });
    if (candidates.size() > kPruneKeep) {
      std::size_t drop = candidates.size() - kPruneKeep;
      for (std::size_t i = 0; i < drop; ++i) {
        if (auto st = remove(*candidates[i]); !st) return st;
      }
    }
    // Reassigning `records` invalidates the candidate pointers, so the reload must come after the
    // removal loop; the limits below then count what is really left.
    records = all();
    if (!records) return records.status();
    if (records->size() >= kMaxRecords) return Status::Error(codes().queue_full);
  }
  std::size_t open = std::count_if(records->begin(), records->end(),
                                   [](const Json& r) { return !is_true(r, "acknowledged"); });
  if (open >= kMaxUnacknowledged) return Status::Error(codes().queue_full);
  return Status::Ok();
}

// Accepts an https address, or http on a loopback host, whose path ends in `/api/transfers`,
// together with a vault id. With allow_clear, a request in which both fields are missing or null
// passes too.
Status validate_scope(const Json& request, bool allow_clear) {
  auto absent = [&](const char* key) {
    return !request.is_object() || !request.contains(key) || request[key].is_null();
  };
  if (allow_clear && absent("destination") && absent("vaultId")) return Status::Ok();
  std::string text = str_at(request, "destination");
  char* scheme = nullptr;
  char* user = nullptr;
  char* password = nullptr;
  char* host = nullptr;
  char* path = nullptr;
  char* query = nullptr;
  char* fragment = nullptr;
  gint port = -1;
  // The ENCODED flag keeps percent escapes as written, so the later search for `%` can find them.
  gboolean parsed = g_uri_split_with_user(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED),
                                          &scheme, &user, &password, nullptr, &host, &port, &path,
                                          &query, &fragment, nullptr);
  std::string s = scheme ? scheme : "", h = host ? host : "", p = path ? path : "";
  // Presence is judged by pointer, not content, so an empty user part counts as present too; this
  // must happen before the strings are freed.
  bool has_user = user != nullptr, has_password = password != nullptr;
  bool has_query = query != nullptr, has_fragment = fragment != nullptr;
  for (char* part : {scheme, user, password, host, path, query, fragment}) g_free(part);
  // The parser stops at a NUL byte, so text behind one would go unparsed; such input is refused
  // here.
  if (!parsed || text.empty() || memchr(text.data(), 0, text.size())) return error(kInvalidServer);
  if (text.size() > 2048) return error(kInvalidServer);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c < 0x20 || c == 0x7f) return error(kInvalidServer);
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return error(kInvalidServer);
    }
  }
  if (has_user || has_password || has_query || has_fragment) return error(kInvalidServer);
  if (!ends_with(p, "/api/transfers")) return error(kInvalidServer);
  if (p.find('%') != std::string::npos || text.find("..") != std::string::npos) return error(kInvalidServer);
  std::string scheme_lc = s, host_lc = h;
  for (auto* t : {&scheme_lc, &host_lc}) {
    for (auto& ch : *t) ch = static_cast<char>(g_ascii_tolower(ch));
  }
  if (host_lc.empty()) return error(kInvalidServer);
  bool loopback = host_lc == "localhost" || host_lc == "127.0.0.1" || host_lc == "::1" || host_lc == "[::1]";
  if (!(scheme_lc == "https" || (scheme_lc == "http" && loopback))) return error(kInvalidServer);
  const Json* vault = request.is_object() && request.contains("vaultId") ? &request["vaultId"] : nullptr;
  if (!vault || !vault->is_string()) return error(kInvalidVault);
  const auto& v = vault->get_ref<const std::string&>();
  // 29 characters are the 5 of `ovv1.` plus 24 letters, digits, `-` or `_`.
  if (v.size() != 29 || v.compare(0, 5, "ovv1.") != 0) return error(kInvalidVault);
  for (std::size_t i = 5; i < v.size(); ++i) {
    char c = v[i];
    if (!(g_ascii_isalnum(c) || c == '-' || c == '_')) return error(kInvalidVault);
  }
  return Status::Ok();
}

// Allows 1 to 4096 bytes, each from space (0x20) to `~` (0x7e), so line breaks, other control
// characters and non-ASCII text are refused.
Status validate_token(const Json& request) {
  if (!request.is_object() || !request.contains("serverToken") || !request["serverToken"].is_string()) {
    return error(kInvalidToken);
  }
  const auto& t = request["serverToken"].get_ref<const std::string&>();
  if (t.empty() || t.size() > 4096) return error(kInvalidToken);
  for (char c : t) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return error(kInvalidToken);
  }
  return Status::Ok();
}

// A scope without a destination matches nothing; without the null test, a record that lacks the
// same fields would compare equal to it.
bool scope_matches(const Json& record, const Json& scope) {
  auto member = [](const Json& o, const char* key) {
    return o.is_object() && o.contains(key) ? o[key] : Json(nullptr);
  };
  if (member(scope, "destination").is_null()) return false;
  return member(record, "destination") == member(scope, "destination") &&
         member(record, "vaultId") == member(scope, "vaultId");
}

std::string hash(std::string_view bytes) { return sha256_hex(bytes); }

std::uint64_t now() { return file_io::now_ms(); }

// Takes unsigned and non-negative signed integers; a missing key, a negative number, a fraction or
// another type gives 0, so callers cannot tell these from a stored 0.
std::uint64_t num(const Json& value, std::string_view key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_unsigned()) {
    if (it != value.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return 0;
  }
  return it->get<std::uint64_t>();
}

std::string str_at(const Json& value, std::string_view key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

bool is_true(const Json& value, std::string_view key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

Status require(bool condition, const char* code) { return condition ? Status::Ok() : error(code); }

std::uint64_t write_count() { return g_writes.load(); }

ChangeWatch::Stamp ChangeWatch::stamp(const std::string& path) {
  Stamp s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    s.missing = errno == 0 ? -1 : errno;
    return s;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.links = st.st_nlink;
  s.mode = st.st_mode;
  s.mtime_s = st.st_mtim.tv_sec;
  s.mtime_ns = st.st_mtim.tv_nsec;
  s.ctime_s = st.st_ctim.tv_sec;
  s.ctime_ns = st.st_ctim.tv_nsec;
  return s;
}

// The write count is taken here, and add ignores paths until then. Stamp each file before reading
// it, or a change in between goes unnoticed.
void ChangeWatch::arm() {
  armed_ = true;
  writes_ = write_count();
  files_.clear();
}

void ChangeWatch::add(const std::string& path) {
  if (armed_) files_.emplace_back(path, stamp(path));
}

// Both checks are needed: the counter catches writes through atomic_json in this process, the
// stamps catch changes by other processes. An unarmed watch counts as changed.
bool ChangeWatch::unchanged() const {
  if (!armed_ || write_count() != writes_) return false;
  for (const auto& [path, before] : files_) {
    if (!(stamp(path) == before)) return false;
  }
  return true;
}

// Keeps the last report per key, capped at the record's `total`: 120 loaded of 100 is kept as 100,
// and a record without a total gives 0.
void report_progress(const Json& record, std::uint64_t loaded) {
  std::lock_guard lock(g_progress_mutex);
  g_progress_used = true;
  std::uint64_t total = num(record, "total");
  g_progress[progress_key(record)] = {num(record, "epoch"), std::min(loaded, total), progress_now()};
}

// Adds the live figures only when they belong to the record's current epoch and are at most
// kProgressFreshMs old. A record in a state other than uploading or downloading drops its entry.
void merge_progress(const Json& record, Json& answer) {
  std::lock_guard lock(g_progress_mutex);
  if (!g_progress_used) return;
  auto key = progress_key(record);
  std::string state = str_at(record, "state");
  if (state != "uploading" && state != "downloading") {
    g_progress.erase(key);
    return;
  }
  auto it = g_progress.find(key);
  if (it == g_progress.end() || it->second.epoch != num(record, "epoch")) return;
  std::uint64_t at = progress_now();
  // Avoids unsigned wraparound when the clock was set back: a report made at 1000 and read at 900
  // gets age 0.
  std::uint64_t age = it->second.time > at ? 0 : at - it->second.time;
  if (age > kProgressFreshMs) return;
  answer["transferredLoaded"] = it->second.loaded;
  answer["progressUpdatedAt"] = it->second.time;
}

void set_progress_clock_for_testing(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(g_progress_mutex);
  g_progress_clock = std::move(clock);
}

// An entry means that a worker exists or is being started; its number counts the kicks since then.
// A kick during a run raises it, which makes finish refuse and work run once more.
Status Running::kick(const std::string& root, const std::function<Status()>& start) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Status::Ok();  // the next start picks the queue up
    auto it = entries_.find(root);
    if (it != entries_.end()) {
      ++it->second;
      return Status::Ok();
    }
    entries_.emplace(root, 0);
  }
  // Runs without the mutex, so that `start` may call spawn, which locks it. The entry made above
  // already keeps a second kick from starting another worker, and a failed start takes it back so
  // that a later kick can try again.
  Status started = start();
  if (!started) {
    std::lock_guard lock(mutex_);
    entries_.erase(root);
    ended_.notify_all();
  }
  return started;
}

std::optional<std::uint64_t> Running::generation(const std::string& root) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(root);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Compares and erases under one lock, so no kick is lost between the two: it either raised the
// number before and gives false here, or finds no entry and starts a new worker.
bool Running::finish(const std::string& root, std::uint64_t seen) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(root);
  if (it == entries_.end()) return true;
  if (it->second != seen) return false;
  entries_.erase(it);
  ended_.notify_all();
  return true;
}

void Running::work(const std::string& root, const std::function<Status(const std::string&)>& run) {
  for (;;) {
    // Must be read before the run: a kick during it turns 0 into 1, finish with 0 gives false, and
    // the loop runs again with 1.
    auto seen = generation(root);
    Status ran = run(root);
    if (!ran || stopping_) {
      finish(root, generation(root).value_or(0));
      return;
    }
    if (finish(root, seen.value_or(0))) return;
  }
}

bool Running::spawn(const std::string& root, std::function<Status(const std::string&)> run) {
  std::thread old;
  {
    // Made under the lock, so the new thread is stored before it can end
    // and a later spawn for the root finds it.
    std::lock_guard lock(mutex_);
    try {
      std::thread made([this, root, run = std::move(run)] { work(root, run); });
      old = std::exchange(threads_[root], std::move(made));
    } catch (...) {
      return false;
    }
  }
  // The previous worker of this root has already left `finish`.
  if (old.joinable()) old.join();
  return true;
}

// Setting stopping_ makes later kicks do nothing and lets workers end after their current run; the
// wait then lasts until entries_ is empty or the limit passes.
void Running::stop(std::chrono::milliseconds limit) {
  std::map<std::string, std::thread> threads;
  std::map<std::string, std::uint64_t> still;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ended_.wait_for(lock, limit, [&] { return entries_.empty(); });
    threads.swap(threads_);
    // A root absent from this copy has already been erased, so joining its thread is short; a root
    // still listed ran past the limit.
    still = entries_;
  }
  for (auto& [root, t] : threads) {
    if (!t.joinable()) continue;
    if (still.count(root)) {
      t.detach();  // past the limit: not worth hanging the exit for
    } else {
      t.join();
    }
  }
}

// Destroying a joinable std::thread ends the process, so threads that stop did not take are joined
// here, without a time limit.
Running::~Running() {
  for (auto& [root, t] : threads_) {
    if (t.joinable()) t.join();
  }
}

// Callers run this before using curl; call_once also makes simultaneous first callers wait until
// the global setup is done.
void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace orvane::transfer_queue
