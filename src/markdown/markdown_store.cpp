/*
 * Stores Markdown documents under one chosen root folder and reads, writes, trashes, lists and
 * renames them, guarded by content hash and file version. Jobs go through work(), which opens a
 * Store holding the exclusive lock on store.lock. Document operations then have verified_root()
 * match the bound folder by device and inode, and walk to the document from its handle. Changes to
 * an existing document run in one order: snapshot, recovery copy, recheck, atomic rename, snapshot
 * again. Text another program saved in between ends up in the recovery folder. Failures travel as
 * the fixed code strings below.
 */
#include "markdown/markdown_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "common/file_io.h"
#include "common/json_strict.h"
#include "common/sha256.h"
#include "common/test_points.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "shell/task_pool.h"

namespace orvane::markdown_store {

namespace {

namespace fio = file_io;
using OrderedJson = nlohmann::ordered_json;

constexpr char kChanged[] = "markdown_changed";
// Reported once content has been moved and does not match what was expected, or could not be
// confirmed. The text concerned is then in the recovery or trash folder.
constexpr char kChangedRecoverable[] = "markdown_changed_recoverable";
constexpr char kConfigInvalid[] = "markdown_config_invalid";
constexpr char kConfigUnavailable[] = "markdown_config_unavailable";
constexpr char kConflict[] = "markdown_conflict";
constexpr char kDirectoryUnavailable[] = "markdown_directory_unavailable";
constexpr char kDisabled[] = "markdown_disabled";
constexpr char kFileTooLarge[] = "markdown_file_too_large";
constexpr char kInvalidAction[] = "markdown_invalid_action";
constexpr char kInvalidDirectory[] = "markdown_invalid_directory";
constexpr char kInvalidHash[] = "markdown_invalid_hash";
constexpr char kInvalidPath[] = "markdown_invalid_path";
constexpr char kInvalidUtf8[] = "markdown_invalid_utf8";
constexpr char kLockFailed[] = "markdown_lock_failed";
// write(), rename() and the target check in rename() branch on this exact code, so open_document()
// must keep it for a plain absent file and nothing else.
constexpr char kMissing[] = "markdown_missing";
constexpr char kOpenFailed[] = "markdown_open_failed";
constexpr char kPermissionDenied[] = "markdown_permission_denied";
constexpr char kPrivateDirectoryRequired[] = "markdown_private_directory_required";
// Reported when the swap or move has happened but a later step (flush, moving the displaced file,
// its record) has not. The caller cannot take it as "nothing changed".
constexpr char kRecoveryPending[] = "markdown_recovery_pending";
constexpr char kReceiptInvalid[] = "markdown_rename_receipt_invalid";
constexpr char kRootChanged[] = "markdown_root_changed";
constexpr char kUnavailable[] = "markdown_unavailable";
constexpr char kUnsafeDirectory[] = "markdown_unsafe_directory";
constexpr char kUnsafeFile[] = "markdown_unsafe_file";
constexpr char kWorkerFailed[] = "markdown_worker_failed";

constexpr char kHiddenFolder[] = ".orvane";
constexpr char kRecoveryFolder[] = "recovery";
constexpr char kTrashFolder[] = "trash";
constexpr char kStoreFolder[] = "markdown";
constexpr char kLockName[] = "store.lock";
constexpr char kConfigName[] = "config.json";
constexpr char kChooseTitle[] = "选择Orvane本地 Markdown 笔记目录";
constexpr char kDefaultFolderName[] = "Orvane";

Status fail(std::string_view code) { return Status::Error(std::string(code)); }

// Letter case is ignored, so "a.MD" passes. A bare ".md" passes too; relative_parts() refuses that
// one for its leading dot.
bool ends_with_md(std::string_view name) {
  if (name.size() < 3) return false;
  const std::string_view tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

// The components of an absolute folder path; "." and empty ones dropped.
Result<std::vector<std::string>> absolute_names(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(kInvalidDirectory);
  if (fio::has_nul(path)) return fail(kInvalidPath);
  auto names = fio::split_absolute(path);
  if (!names) return fail(kInvalidDirectory);
  // The path is later written into the JSON config and into answers, and JSON text has to be valid
  // UTF-8.
  for (const std::string& name : *names) {
    if (!utf8::valid(name)) return fail(kInvalidDirectory);
  }
  return *names;
}

// Joins the first `count` names. With {"home", "notes"}, a count of 1 gives "/home" and a count of
// 0 gives "/"; enable() uses size - 1 to get the parent folder.
std::string join_absolute(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + names[i];
  return out.empty() ? "/" : out;
}

// A second descriptor for the same folder, so that parent_for() can close its own while it walks
// and the caller's stays open. It is closed on exec, as a plain dup() would not be.
Result<UniqueFd> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(kUnavailable);
  return UniqueFd(copy);
}

// The leading milliseconds carry the copy's age in its name, which the recovery bounds read back;
// the uuid keeps two copies of the same millisecond apart.
std::string stem_now() { return std::to_string(fio::now_ms()) + "-" + uuid::new_v4(); }

// Reads the digits up to the first other character: "1700-<uuid>-displaced" gives 1700, and a stem
// without leading digits gives 0. This must agree with the time the recovery folder's reader takes
// from the same name.
std::uint64_t ms_of_stem(const std::string& stem) {
  std::uint64_t ms = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') break;
    ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return ms;
}

// dump() throws on a string that is not valid UTF-8, for example a file name taken from outside.
// The exception is turned into a status here so that it does not reach work(), where it would stop
// all later jobs.
Result<std::string> dump_compact(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return fail(kUnavailable);
  }
}

// The same for ordered values, whose keys are written in the order they were inserted.
Result<std::string> dump_compact(const OrderedJson& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return fail(kUnavailable);
  }
}

// Listing with the store's rules on names.
class Listing {
 public:
  static Result<Listing> open(int dir) {
    auto reader = fio::DirectoryReader::open(dir);
    if (!reader) return fail(kUnavailable);
    return Listing(std::move(*reader));
  }
  // Gives the next entry, or an empty optional at the end. A single name that is too long, not
  // read in full or not UTF-8 fails the listing as a whole: exact_child_exists() then answers with
  // an error and a scan stops in that folder.
  Result<std::optional<fio::DirectoryReader::Entry>> next() {
    auto entry = reader_.next();
    if (!entry) return fail(kUnavailable);
    if (entry->has_value()) {
      const auto& e = **entry;
      if (e.listed_length > kMaxListedNameBytes || e.listed_length != e.name.size() ||
          !utf8::valid(e.name)) {
        return fail(kInvalidPath);
      }
    }
    return std::move(*entry);
  }

 private:
  explicit Listing(fio::DirectoryReader reader) : reader_(std::move(reader)) {}
  fio::DirectoryReader reader_;
};

Json result_object(const Snapshot& snapshot, std::string_view path) {
  return Json{{"hash", snapshot.hash}, {"path", std::string(path)}, {"version", snapshot.version}};
}

}  // namespace

// ---- Primitives -------------------------------------------------------------

std::string directory_error(int error, std::string_view fallback) {
  // Only EACCES has a code of its own, because the user can act on it; every other error becomes
  // the caller's fallback.
  return error == EACCES ? kPermissionDenied : std::string(fallback);
}

// With `create`, makes the folder if it is absent and then opens it in either case. The 0700 mode
// applies to a new folder only; one that exists keeps its mode.
Result<UniqueFd> directory_at(int dir, std::string_view name, bool create) {
  if (create) {
    if (fio::has_nul(name)) return fail(kInvalidPath);
    const int made = fio::make_directory_at(dir, name, 0700);
    // EEXIST is the usual case, not a failure. The open below decides whether what stands there
    // can be used.
    if (made != 0 && made != EEXIST) return fail(directory_error(made, kUnavailable));
  }
  auto fd = fio::open_directory_at(dir, name);
  if (!fd) return fail(directory_error(fd.error(), kUnsafeDirectory));
  return std::move(*fd);
}

// Opens or makes a folder that only this user may enter. The check is made on the opened handle,
// not on the name, so the folder that was checked is the one that is returned.
Result<UniqueFd> private_directory(int dir, std::string_view name) {
  auto fd = directory_at(dir, name, true);
  if (!fd) return fd;
  auto st = fio::status(fd->get());
  if (!st) return fail(kUnavailable);
  // 0077 covers the group and other bits: 0700 passes, while 0750 leaves 0050 and is refused. The
  // owner must be the effective user, since another owner could change the mode again.
  if ((st->st_mode & 0077) != 0 || st->st_uid != ::geteuid()) return fail(kPrivateDirectoryRequired);
  return fd;
}

// Walks from "/" one name at a time, each opened relative to the handle before it. With `create`,
// every absent folder on the way is made; without it, an absent one is an error.
Result<UniqueFd> absolute_directory_create(std::string_view path, bool create) {
  auto names = absolute_names(path);
  if (!names) return names.status();
  auto root = fio::open_root();
  if (!root) return fail(directory_error(root.error(), kUnavailable));
  UniqueFd current = std::move(*root);
  for (const std::string& name : *names) {
    auto next = directory_at(current.get(), name, create);
    if (!next) return next;
    // The assignment closes the previous folder, so the walk holds few handles however deep the
    // path is.
    current = std::move(*next);
  }
  return current;
}

// Splits a document path relative to the root and is the one gate for such paths: "notes/a.md"
// gives {"notes", "a.md"}. Reading, writing, trashing and renaming go through it, and a scan lists
// only what it accepts.
Result<std::vector<std::string>> relative_parts(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return fail(kInvalidPath);
  if (path.find('\\') != std::string_view::npos || fio::has_nul(path)) return fail(kInvalidPath);
  if (path.front() == '/') return fail(kInvalidPath);
  if (!ends_with_md(path)) return fail(kInvalidPath);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    const std::string_view part =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // An empty part refuses "a//b.md" and "a/". The leading dot refuses "." and ".." as well as
    // hidden names, so no document path can climb out of the root or reach the recovery and trash
    // folders in ".orvane".
    if (part.empty() || part.size() > kMaxPartBytes || part.front() == '.') return fail(kInvalidPath);
    parts.emplace_back(part);
    // Checked inside the loop, so a path of exactly kMaxPathParts passes and a longer one stops at
    // the first part too many.
    if (parts.size() > kMaxPathParts) return fail(kInvalidPath);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

// Opens the folder a document stands in and returns it with the document's own name: for
// "a/b/c.md" it opens a, then b, and returns b with "c.md". Later steps work on this handle, so
// they stay in the same folder even if its path changes.
Result<Parent> parent_for(int root, std::string_view path, bool create) {
  auto parts = relative_parts(path);
  if (!parts) return parts.status();
  auto current = duplicate(root);
  if (!current) return current.status();
  UniqueFd dir = std::move(*current);
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    auto next = directory_at(dir.get(), (*parts)[i], create);
    if (!next) return next.status();
    dir = std::move(*next);
  }
  return Parent{std::move(dir), parts->back()};
}

Result<struct stat> file_metadata(int fd) {
  auto st = fio::status(fd);
  if (!st) return fail(kUnavailable);
  // A file with a second hard link is refused: its content can be changed or reached under a name
  // this store does not see.
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return fail(kUnsafeFile);
  // A file of exactly kMaxDocumentBytes is accepted; one byte more is not.
  if (static_cast<std::uint64_t>(st->st_size) > kMaxDocumentBytes) return fail(kFileTooLarge);
  return *st;
}

Result<UniqueFd> open_document(int dir, std::string_view name) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. Both are then refused by file_metadata() as not regular
  // files.
  auto fd = fio::open_at(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // Every failure except absence becomes kUnsafeFile, so a file that may not be read is not
  // mistaken for one that can be created.
  if (!fd) return fail(fd.error() == ENOENT ? kMissing : kUnsafeFile);
  auto st = file_metadata(fd->get());
  if (!st) return st.status();
  return std::move(*fd);
}

std::string version(const struct stat& st) { return fio::version_string(st); }

std::string digest(std::string_view bytes) { return sha256_hex(bytes); }

// Lower-case hex only. Hashes are compared as text, so another spelling of the same digest would
// show up as a conflict; it is refused early with a clearer code.
bool valid_hash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads a document together with a version that is known to belong to that body. The version is
// taken before the read, after it, and once more through a fresh open by name; a difference gives
// kChanged and no body.
Result<Snapshot> snapshot(int dir, std::string_view name) {
  auto fd = open_document(dir, name);
  if (!fd) return fd.status();
  auto first = file_metadata(fd->get());
  if (!first) return first.status();
  const std::string v1 = version(*first);
  // One byte more than allowed is asked for. A file that grew after the size check then shows up
  // as too large instead of being cut off silently.
  auto body = fio::read_up_to(fd->get(), kMaxDocumentBytes + 1);
  if (!body) return fail(kUnavailable);
  if (body->size() > kMaxDocumentBytes) return fail(kFileTooLarge);
  auto again = file_metadata(fd->get());
  if (!again) return again.status();
  // Catches a program that wrote into this same file during the read, which could have left a body
  // of half old and half new text.
  if (version(*again) != v1) return fail(kChanged);
  test_points::reached("markdown.snapshot.read");
  // A second open sees a file put in place under the name meanwhile.
  auto reopened = open_document(dir, name);
  if (!reopened) return reopened.status();
  auto third = file_metadata(reopened->get());
  if (!third) return third.status();
  // The first handle goes on showing the old file after a save that replaces it by rename, so only
  // this comparison notices such a save.
  if (version(*third) != v1) return fail(kChanged);
  if (!utf8::valid(*body)) return fail(kInvalidUtf8);
  Snapshot out;
  out.hash = digest(*body);
  out.body = std::move(*body);
  out.version = v1;
  return out;
}

Result<Json> snapshot_value(const Snapshot& snapshot, std::string_view path) {
  if (!utf8::valid(snapshot.body)) return fail(kInvalidUtf8);
  return Json{{"body", snapshot.body},
              {"hash", snapshot.hash},
              {"path", std::string(path)},
              {"version", snapshot.version}};
}

// Creates a private file and fails if the name is taken. The handle is returned so that the caller
// decides when it is closed.
Result<UniqueFd> create_file(int dir, std::string_view name, std::string_view bytes) {
  auto fd = fio::create_exclusive(dir, name, bytes, 0600);
  if (!fd) return fail(kUnavailable);
  return std::move(*fd);
}

// Moves a finished file to its final name in one step. Without `replace`, a name already taken
// gives kConflict and the file there is left as it was.
Status publish(int source_dir, std::string_view source, int target_dir, std::string_view target,
               bool replace) {
  if (fio::has_nul(source) || fio::has_nul(target)) return fail(kInvalidPath);
  const int moved = replace ? fio::rename_replace(source_dir, source, target_dir, target)
                            : fio::rename_noreplace(source_dir, source, target_dir, target);
  if (moved == EEXIST) return fail(kConflict);
  // EINVAL: a file system without exclusive renames; never fall back.
  if (moved != 0) return fail(kUnavailable);
  // The flush makes the new name durable. It fails after the move has been made, so kUnavailable
  // from here does not mean the file is still at its source. The source folder is not flushed;
  // rename() and preserve_displaced() do that themselves.
  if (fio::full_sync(target_dir) != 0) return fail(kUnavailable);
  return Status::Ok();
}

Result<bool> same_directory(int a, int b) {
  auto same = fio::same_directory(a, b);
  if (!same) return fail(kUnavailable);
  return *same;
}

// Looks for the name byte for byte among the listed entries. On a file system that ignores case,
// opening "note.md" also finds "Note.md", and only the listing tells which spelling exists.
Result<bool> exact_child_exists(int dir, std::string_view name) {
  // A new open of "." has its own read position. A duplicated handle would share it with `dir`,
  // and the listing could start in the middle.
  auto self = fio::open_at(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!self) return fail(kUnavailable);
  auto listing = Listing::open(self->get());
  if (!listing) return listing.status();
  std::size_t misses = 0;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return entry.status();
    if (!entry->has_value()) return false;
    if ((*entry)->name == name) return true;
    // Giving up is an error, not `false`: the caller would take `false` as proof that the name is
    // absent.
    if (++misses >= kExactSearchLimit) return fail(kUnavailable);
  }
}

// ---- Configuration ------------------------------------------------------------

std::optional<Config> parse_config(std::string_view text) {
  // Accepts the config as an object or as an array of its six values. An empty optional stands for
  // any fault in the text, and load() reports all of them as one code.
  auto parsed = json_strict::parse(text);
  if (!parsed) return std::nullopt;
  Config config;
  bool have_schema = false, have_enabled = false;
  // Takes one field. A wrong type refuses the whole config, null clears an optional field, and an
  // unknown key is passed over.
  auto take = [&](const std::string& key, const OrderedJson& v) -> bool {
    if (key == "schema") {
      auto s = json_strict::as_u32(v);
      if (!s) return false;
      config.schema = *s;
      have_schema = true;
    } else if (key == "enabled") {
      if (!v.is_boolean()) return false;
      config.enabled = v.get<bool>();
      have_enabled = true;
    } else if (key == "directory" || key == "rootId") {
      auto& slot = key == "directory" ? config.directory : config.root_id;
      if (v.is_null()) {
        slot.reset();
      } else if (v.is_string()) {
        slot = v.get<std::string>();
      } else {
        return false;
      }
    } else if (key == "device" || key == "inode") {
      auto& slot = key == "device" ? config.device : config.inode;
      if (v.is_null()) {
        slot.reset();
      } else if (auto n = json_strict::as_u64(v)) {
        slot = *n;
      } else {
        return false;
      }
    }
    return true;
  };
  if (parsed->is_object()) {
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!take(it.key(), it.value())) return std::nullopt;
    }
  } else if (parsed->is_array() && parsed->size() == 6) {
    // The order of these names is the format of the array form, so it cannot change: [1, true,
    // null, null, null, null] is schema 1, enabled, with no folder bound.
    static const char* const kKeys[] = {"schema", "enabled", "directory", "rootId", "device", "inode"};
    for (std::size_t i = 0; i < 6; ++i) {
      if (!take(kKeys[i], (*parsed)[i])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Only these two are required. A missing directory, rootId, device or inode leaves its field
  // empty, the same as null.
  if (!have_schema || !have_enabled) return std::nullopt;
  return config;
}

// All six keys are written, with null for an empty field, in a fixed order.
Result<std::string> serialize_config(const Config& config) {
  OrderedJson out = OrderedJson::object();
  out["schema"] = config.schema;
  out["enabled"] = config.enabled;
  out["directory"] = config.directory ? OrderedJson(*config.directory) : OrderedJson(nullptr);
  out["rootId"] = config.root_id ? OrderedJson(*config.root_id) : OrderedJson(nullptr);
  out["device"] = config.device ? OrderedJson(*config.device) : OrderedJson(nullptr);
  out["inode"] = config.inode ? OrderedJson(*config.inode) : OrderedJson(nullptr);
  return dump_compact(out);
}

// Opens the store's own folder and takes the lock, which lasts as long as the returned Store keeps
// the handle open. Jobs of other processes that use the same data folder wait here.
Result<Store> Store::open(const std::string& data_dir) {
  auto data = absolute_directory_create(data_dir, true);
  if (!data) return data.status();
  auto folder = private_directory(data->get(), kStoreFolder);
  if (!folder) return folder.status();
  // O_NONBLOCK: a FIFO planted as the lock file must not hang every job.
  auto lock = fio::open_at(folder->get(), kLockName, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0600);
  // The lock file stays in place between jobs, so the exclusive create succeeds only the first
  // time and this plain open is the usual way.
  if (!lock && lock.error() == EEXIST) lock = fio::open_at(folder->get(), kLockName, O_WRONLY | O_NONBLOCK);
  if (!lock) return fail(kUnavailable);
  auto st = fio::status(lock->get());
  if (!st) return fail(kUnavailable);
  // O_NONBLOCK only prevents the wait; this is where a pipe or a linked file under the lock's name
  // is refused.
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return fail(kUnsafeFile);
  if (fio::lock_exclusive(lock->get(), /*wait=*/true) != 0) return fail(kLockFailed);
  return Store(std::move(*folder), std::move(*lock));
}

// Reads the config. An absent file is a fresh start and gives the default Config; a file that
// cannot be read or parsed is an error, so it is not overwritten as if it had been absent.
Result<Config> Store::load() {
  auto fd = fio::open_at(folder_.get(), kConfigName, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error() == ENOENT) return Config{};
    return fail(kConfigUnavailable);
  }
  auto st = file_metadata(fd->get());
  if (!st) return st.status();
  if (static_cast<std::uint64_t>(st->st_size) > kMaxConfigBytes) return fail(kConfigInvalid);
  auto bytes = fio::read_up_to(fd->get(), kMaxConfigBytes + 1);
  if (!bytes) return fail(kUnavailable);
  if (bytes->size() > kMaxConfigBytes) return fail(kConfigInvalid);
  auto config = parse_config(*bytes);
  // A schema other than 1 is refused here. As enable() and disable() load before they save, a
  // config in an unknown format is left as it is.
  if (!config || config->schema != 1) return fail(kConfigInvalid);
  return *config;
}

// Writes the text to a temporary file and renames it over config.json, so an interruption leaves
// either the old or the new config whole.
Status Store::save(const Config& config) {
  auto bytes = serialize_config(config);
  if (!bytes) return bytes.status();
  const std::string temporary = "config." + uuid::new_v4() + ".tmp";
  auto made = create_file(folder_.get(), temporary, *bytes);
  if (!made) return made.status();
  made->reset();
  if (Status published = publish(folder_.get(), temporary, folder_.get(), kConfigName, true); !published) {
    fio::remove_at(folder_.get(), temporary);
    return published;
  }
  return Status::Ok();
}

// The answer given to callers. Device and inode are left out, as they serve only verified_root().
Json Store::status_value(const Config& config) {
  return Json{{"directory", config.directory ? Json(*config.directory) : Json(nullptr)},
              {"enabled", config.enabled},
              {"rootId", config.root_id ? Json(*config.root_id) : Json(nullptr)},
              {"supported", true}};
}

Result<Json> Store::status() {
  auto config = load();
  if (!config) return config.status();
  return status_value(*config);
}

Result<Json> Store::disable() {
  auto config = load();
  if (!config) return config.status();
  // Only the flag changes. The folder and its root id stay, so enabling the same folder again
  // keeps the id.
  config->enabled = false;
  if (Status saved = save(*config); !saved) return saved;
  return status_value(*config);
}

// Opens the bound folder and confirms that it is still the one the caller means. Operations call
// it again before they change or answer something, because the lock holds off other jobs but not a
// user who moves the folder.
Result<Root> Store::verified_root(std::string_view root_id, bool enabled_required) {
  auto config = load();
  if (!config) return config.status();
  // The caller's root id must be the current one. A request made for a folder bound earlier fails
  // here and is not applied to the new one.
  if ((enabled_required && !config->enabled) || !config->root_id || *config->root_id != root_id) {
    return fail(kRootChanged);
  }
  if (!config->directory) return fail(kConfigInvalid);
  // Nothing is created: if the folder is gone, for instance on a drive that is not mounted, an
  // empty one must not take its place.
  auto dir = absolute_directory_create(*config->directory, false);
  if (!dir) return dir.status();
  auto st = fio::status(dir->get());
  if (!st) return fail(kUnavailable);
  // The path alone does not prove identity. A different folder put at the same path has another
  // device or inode number and is refused.
  if (!config->device || !config->inode || *config->device != static_cast<std::uint64_t>(st->st_dev) ||
      *config->inode != static_cast<std::uint64_t>(st->st_ino)) {
    return fail(kRootChanged);
  }
  return Root{*config->directory, std::move(*dir)};
}

Result<std::string> Store::open_directory() {
  auto config = load();
  if (!config) return config.status();
  if (!config->root_id) return fail(kDisabled);
  // `false` lets the user open the folder while the notes are disabled; only a config that was
  // never bound gives kDisabled.
  auto root = verified_root(*config->root_id, false);
  if (!root) return root.status();
  if (!utf8::valid(root->path)) return fail(kInvalidDirectory);
  return root->path;
}

// Binds a folder as the root. The folder is opened, made ready and probed first and the config is
// saved last, so a folder that fails a step leaves the old binding in force.
Result<Json> Store::enable(const std::string& folder, bool create) {
  auto names = absolute_names(folder);
  if (!names) return names.status();
  // "/" has no names left after splitting and cannot be bound.
  if (names->empty()) return fail(kInvalidDirectory);
  // Only the last folder of the path may be created. Its parent is opened without `create`, so a
  // mistyped path does not grow a whole chain of folders.
  if (create) {
    auto parent = absolute_directory_create(join_absolute(*names, names->size() - 1), false);
    if (!parent) return parent.status();
    auto made = directory_at(parent->get(), names->back(), true);
    if (!made) return made.status();
  }
  auto dir = absolute_directory_create(folder, false);
  if (!dir) return dir.status();
  auto st = fio::status(dir->get());
  if (!st) return fail(kUnavailable);
  const std::uint64_t device = st->st_dev, inode = st->st_ino;
  if (auto hidden = private_directory(dir->get(), kHiddenFolder); !hidden) return hidden.status();

  // The write probe: the folder must take a new private file and its flush.
  const std::string probe = ".orvane-probe-" + uuid::new_v4() + ".tmp";
  {
    auto fd = fio::open_at(dir->get(), probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return fail(directory_error(fd.error(), kUnavailable));
    // The result is kept and not returned at once, so that the probe file is removed even when its
    // flush failed.
    const int flushed = fio::full_sync(fd->get());
    fd->reset();
    const int removed = fio::remove_at(dir->get(), probe);
    if (removed != 0) return fail(directory_error(removed, kUnavailable));
    if (flushed != 0) return fail(directory_error(flushed, kUnavailable));
    if (int e = fio::full_sync(dir->get()); e != 0) return fail(directory_error(e, kUnavailable));
  }

  auto config = load();
  if (!config) return config.status();
  // Binding the same folder again keeps its root id, and callers that hold it can go on. Paths are
  // compared by their parts, so "/a/b/" equals "/a/b". If the path, device or inode differs, a new
  // id is made and the old one stops working.
  const bool same_binding = config->directory && config->root_id && config->device && config->inode &&
                            fio::split_absolute(*config->directory) == fio::split_absolute(folder) &&
                            *config->device == device && *config->inode == inode;
  Config next;
  next.schema = 1;
  next.enabled = true;
  next.directory = folder;
  next.root_id = same_binding ? *config->root_id : uuid::new_v4();
  next.device = device;
  next.inode = inode;
  if (Status saved = save(next); !saved) return saved;
  return status_value(next);
}

Result<Json> Store::enable_current(const std::string& default_folder) {
  auto config = load();
  if (!config) return config.status();
  // A folder chosen earlier is enabled again but not created; only the default folder may be made
  // anew.
  if (config->directory) return enable(*config->directory, false);
  return enable(default_folder, true);
}

Result<Json> Store::enable_default(const std::string& default_folder) {
  auto config = load();
  if (!config) return config.status();
  // Any folder already bound is left alone, even a disabled one, so this call cannot undo the
  // user's choice.
  if (config->directory) return status_value(*config);
  // A root id without a folder contradicts itself. Binding the default over it would hide the
  // damage.
  if (config->root_id) return fail(kConfigInvalid);
  return enable(default_folder, true);
}

// ---- Read and write -------------------------------------------------------------

Result<Json> Store::read(std::string_view root_id, std::string_view path,
                         const std::optional<std::string>& expected_version) {
  auto root = verified_root(root_id, true);
  if (!root) return root.status();
  auto parent = parent_for(root->dir.get(), path, false);
  if (!parent) return parent.status();
  auto snap = snapshot(parent->dir.get(), parent->name);
  if (!snap) return snap.status();
  // Lets a caller that has a version from a scan insist on exactly that file state.
  if (expected_version && *expected_version != snap->version) return fail(kChanged);
  // The folder may have been replaced during the read; the body would then come from a folder that
  // is no longer the root.
  if (auto again = verified_root(root_id, true); !again) return again.status();
  return snapshot_value(*snap, path);
}

// Creates or replaces a document. No expected hash means "this is new", and a hash means "replace
// exactly this content"; a mismatch either way is kConflict. For example, a document with hash A
// and a request that expects B is left untouched.
Result<Json> Store::write(std::string_view root_id, std::string_view path, std::string_view body,
                          const std::optional<std::string>& expected_hash) {
  if (body.size() > kMaxDocumentBytes) return fail(kFileTooLarge);
  if (expected_hash && !valid_hash(*expected_hash)) return fail(kInvalidHash);
  auto root = verified_root(root_id, true);
  if (!root) return root.status();
  auto parent = parent_for(root->dir.get(), path, true);
  if (!parent) return parent.status();
  const int folder = parent->dir.get();
  const std::string& name = parent->name;

  auto first = snapshot(folder, name);
  // Absence is the start of a create. Other failures stop here, as a document that cannot be read
  // cannot be archived either.
  if (!first && first.code() != kMissing) return first.status();
  const bool exists = first.ok();
  UniqueFd recovery;
  if (exists) {
    if (!expected_hash || *expected_hash != first->hash) return fail(kConflict);
    // The same text again succeeds without a write: the version stays and no recovery copy is
    // made.
    if (first->body == body) return snapshot_value(*first, path);
    // The old text is in the recovery folder before anything in the document's folder is touched.
    // Its handle is kept for the displaced file later.
    auto archived = archive(root->dir.get(), path, *first);
    if (!archived) return archived.status();
    recovery = std::move(archived->recovery);
    if (test_points::reached("markdown.write.archived")) return fail(kUnavailable);
  } else if (expected_hash) {
    return fail(kConflict);
  }
  root->dir.reset();

  // The temporary file stands in the document's own folder, because a rename works only within one
  // file system. The leading dot keeps it out of scans.
  const std::string temporary = ".orvane-write-" + uuid::new_v4() + ".tmp";
  {
    auto made = create_file(folder, temporary, body);
    if (!made) return made.status();
  }
  // Until the swap the temporary file holds only our body: any failure
  // removes it. After the swap it holds displaced content and stays.
  fio::TempFileGuard guard(folder, temporary);
  if (test_points::reached("markdown.write.temporary_written")) return fail(kUnavailable);

  if (auto again = verified_root(root_id, true); !again) return again.status();
  if (!exists) {
    // A document that appeared under the name meanwhile gives kConflict, and the guard removes the
    // temporary file.
    if (Status published = publish(folder, temporary, folder, name, false); !published) return published;
    guard.commit();
  } else {
    // Looks again, as making the copy took time. The version is compared as well as the hash, so a
    // save of identical text counts as a change too.
    auto second = snapshot(folder, name);
    if (!second) return second.status();
    if (second->version != first->version || second->hash != first->hash) return fail(kConflict);
    if (test_points::reached("markdown.write.before_swap")) return fail(kUnavailable);
    // Exchanging, not replacing, covers the moment after the last check. Say first had hash A,
    // another program saves B, and our text is C: after the call C has the name and B the
    // temporary name. B then goes to the recovery folder, and the hash check below reports
    // kChangedRecoverable.
    const int swapped = fio::rename_exchange(folder, temporary, folder, name);
    // The document was removed in the meantime. Nothing was exchanged, so the guard may still
    // delete our file.
    if (swapped == ENOENT) return fail(kConflict);
    if (swapped != 0) return fail(kUnavailable);
    // Must come directly after the exchange: the temporary name now holds the other text, and any
    // early return before this line would delete it.
    guard.commit();
    if (test_points::reached("markdown.write.swapped")) return fail(kRecoveryPending);
    if (fio::full_sync(folder) != 0) return fail(kRecoveryPending);
    auto displaced = preserve_displaced(folder, temporary, recovery.get(), path, *first);
    if (!displaced) return displaced.status();
    if (test_points::reached("markdown.write.displaced_moved")) return fail(kRecoveryPending);
    if (displaced->hash != first->hash) return fail(kChangedRecoverable);
  }
  // Reads the result back from disk, which also yields the new version for the answer. Another
  // save right after ours shows as a different hash.
  auto last = snapshot(folder, name);
  if (!last) return last.status();
  if (last->hash != digest(body)) return fail(kChanged);
  return snapshot_value(*last, path);
}

// ---- Recovery and trash -----------------------------------------------------------

Result<Store::Archived> Store::archive(int root, std::string_view path, const Snapshot& snapshot) {
  // Writes the document's current text and a record about it into the recovery folder. Both files
  // are flushed before this returns, since the caller goes on to change the original.
  auto hidden = private_directory(root, kHiddenFolder);
  if (!hidden) return hidden.status();
  auto recovery = private_directory(hidden->get(), kRecoveryFolder);
  if (!recovery) return recovery.status();
  // Must be read before the files below are added: keep_recovery_bounded() compares it with the
  // version in its book to see whether anything else changed the folder.
  const std::string before = recovery_version(recovery->get());
  const std::string stem = stem_now();
  // The copy comes before its record. An interruption between the two leaves text without a
  // record, which the bounds leave in place.
  if (auto copy = create_file(recovery->get(), stem + ".md", snapshot.body); !copy) return copy.status();
  auto record = dump_compact(Json{{"createdAt", fio::now_ms()},
                                  {"hash", snapshot.hash},
                                  {"path", std::string(path)},
                                  {"version", snapshot.version}});
  if (!record) return record.status();
  if (auto made = create_file(recovery->get(), stem + ".json", *record); !made) return made.status();
  if (fio::full_sync(recovery->get()) != 0) return fail(kUnavailable);
  RecoveryCopy made;
  made.stem = stem;
  made.ms = ms_of_stem(stem);
  // Body and record together, the same sum the folder's reader forms, so the running total agrees
  // with a fresh count.
  made.bytes = snapshot.body.size() + record->size();
  made.hash = snapshot.hash;
  made.path = std::string(path);
  keep_recovery_bounded(recovery->get(), before, std::move(made));
  return Archived{std::move(*recovery), stem + ".md"};
}

// Moves the file the exchange left under the temporary name into the recovery folder and records
// what it is. Returns its snapshot so that write() can compare it with the text it meant to
// replace.
Result<Snapshot> Store::preserve_displaced(int folder, std::string_view name, int recovery,
                                           std::string_view path, const Snapshot& expected) {
  const std::string before = recovery_version(recovery);
  const std::string stem = stem_now() + "-displaced";
  if (test_points::reached("markdown.displaced.move")) return fail(kRecoveryPending);
  if (Status moved = publish(folder, name, recovery, stem + ".md", false); !moved) {
    return fail(kRecoveryPending);
  }
  // A failure here does not stop the work: the file has already been moved. The record then has a
  // null hash and version, and the error code under "validation".
  auto copy = snapshot(recovery, stem + ".md");
  auto record = dump_compact(Json{{"createdAt", fio::now_ms()},
                                  {"displaced", true},
                                  {"expectedHash", expected.hash},
                                  {"expectedVersion", expected.version},
                                  {"hash", copy ? Json(copy->hash) : Json(nullptr)},
                                  {"path", std::string(path)},
                                  {"validation", copy ? Json(nullptr) : Json(copy.code())},
                                  {"version", copy ? Json(copy->version) : Json(nullptr)}});
  if (!record) return record.status();
  if (auto made = create_file(recovery, stem + ".json", *record); !made) return fail(kRecoveryPending);
  // Both folders are flushed, as the move added a name to one and took it from the other.
  if (fio::full_sync(recovery) != 0 || fio::full_sync(folder) != 0) return fail(kRecoveryPending);
  RecoveryCopy made;
  made.stem = stem;
  made.ms = ms_of_stem(stem);
  made.displaced = true;
  // The size comes from a status read because the snapshot may have failed, for example on text
  // that is not UTF-8.
  auto moved = fio::status_at(recovery, stem + ".md");
  made.bytes = (moved ? static_cast<std::uint64_t>(moved->st_size) : 0) + record->size();
  // The hash of the replaced text, not of this file. The recovery bounds use it to pair this copy
  // with the one archive() made, and the folder's reader takes it from "expectedHash".
  made.hash = expected.hash;
  made.path = std::string(path);
  // In a plain write the displaced text equals the archived one, so it is not unique and goes with
  // its set. When it differs or could not be read, it may be the only copy, and only its age
  // removes it.
  made.unique = !copy || copy->hash != expected.hash;
  keep_recovery_bounded(recovery, before, std::move(made));
  if (!copy) return fail(kChangedRecoverable);
  return std::move(*copy);
}

// Moves a document to the trash folder, provided it still has the expected hash. A recovery copy
// is made as well, so the text does not depend on the move alone.
Result<Json> Store::trash(std::string_view root_id, std::string_view path,
                          std::string_view expected_hash) {
  if (!valid_hash(expected_hash)) return fail(kInvalidHash);
  auto root = verified_root(root_id, true);
  if (!root) return root.status();
  auto parent = parent_for(root->dir.get(), path, false);
  if (!parent) return parent.status();
  auto first = snapshot(parent->dir.get(), parent->name);
  if (!first) return first.status();
  if (first->hash != expected_hash) return fail(kConflict);
  if (auto archived = archive(root->dir.get(), path, *first); !archived) return archived.status();
  auto hidden = private_directory(root->dir.get(), kHiddenFolder);
  if (!hidden) return hidden.status();
  auto bin = private_directory(hidden->get(), kTrashFolder);
  if (!bin) return bin.status();
  const std::string stem = stem_now();
  auto record = dump_compact(Json{{"createdAt", fio::now_ms()},
                                  {"hash", first->hash},
                                  {"path", std::string(path)},
                                  {"version", first->version}});
  if (!record) return record.status();
  // The record is written and flushed before the move, so a trashed document has its original path
  // on disk from the start. An interruption before the move leaves a record with no document
  // beside it.
  if (auto made = create_file(bin->get(), stem + ".json", *record); !made) return made.status();
  if (fio::full_sync(bin->get()) != 0) return fail(kUnavailable);
  if (auto again = verified_root(root_id, true); !again) return again.status();
  auto second = snapshot(parent->dir.get(), parent->name);
  if (!second) return second.status();
  if (second->hash != first->hash || second->version != first->version) return fail(kConflict);
  if (Status moved = publish(parent->dir.get(), parent->name, bin->get(), stem + ".md", false); !moved) {
    return moved;
  }
  // Reads what was really moved. A save between the last check and the move shows here as another
  // hash; the newer text is then in the trash.
  auto trashed = snapshot(bin->get(), stem + ".md");
  if (!trashed) return trashed.status();
  if (trashed->hash != first->hash) return fail(kChangedRecoverable);
  return Json{{"archivePath", ".orvane/trash/" + stem + ".md"},
              {"hash", trashed->hash},
              {"path", std::string(path)}};
}

// ---- Scan -----------------------------------------------------------------------------

namespace {

// A listed document; made into JSON once, after the sort.
struct ScannedFile {
  std::uint64_t modified_at = 0;
  std::string path;
  std::uint64_t size = 0;
  std::string version;
};

// One walk of the tree with its results. The limits on visits and files count for the whole walk,
// not for each folder.
struct Scan {
  std::vector<ScannedFile> files;
  // Paths of the entries skipped one by one (a link, a pipe, a folder too
  // deep, a document it may not take): the caller knows something stands
  // there. A skip that names nothing (a listing failure, a limit) leaves
  // the list shorter than the count.
  std::vector<std::string> skipped_paths;
  std::uint64_t skipped = 0;
  std::uint64_t visited = 0;
  // Turns false with the first skip of any kind. While it is false, a path missing from the list
  // is no proof that the document is gone.
  bool complete = true;

  void skip() {
    ++skipped;
    complete = false;
  }

  // The count goes on after the list of names is full, so skipped can be larger than the list.
  void skip(const std::string& path) {
    skip();
    if (skipped_paths.size() < kScanNamedSkipLimit) skipped_paths.push_back(path);
  }

  // File time in milliseconds: 12 seconds and 345678901 nanoseconds give 12345. Times before 1970
  // have their seconds set to 0, and a value too large stops at the maximum instead of wrapping
  // round.
  static std::uint64_t modified_ms(const struct stat& st) {
    const std::uint64_t seconds = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    const std::uint64_t millis =
        st.st_mtim.tv_nsec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000 : 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (seconds > kMax / 1000) return kMax;
    const std::uint64_t whole = seconds * 1000;
    return whole > kMax - millis ? kMax : whole + millis;
  }

  // Walks a folder depth first. The root has depth 0, and `prefix` is the path from the root, with
  // "/" between names.
  void visit(int dir, const std::string& prefix, int depth) {
    auto listing = Listing::open(dir);
    if (!listing) return skip();
    for (;;) {
      auto entry = listing->next();
      // Ends this folder only; the caller's loop goes on with the next entry of the folder above.
      if (!entry) return skip();
      if (!entry->has_value()) return;
      const fio::DirectoryReader::Entry& e = **entry;
      if (e.name == "." || e.name == "..") continue;
      ++visited;
      // Once a limit is reached, each folder still open further up stops at its next entry as
      // well, so the skip count can rise by more than one.
      if (visited > kScanVisitLimit || files.size() >= kScanFileLimit) return skip();
      // Left out without a skip: these are not documents by the store's rules, so the scan still
      // counts as complete.
      if (e.name.front() == '.' || e.name == "恢复目录") continue;
      const std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
      // Links are not followed, whatever they point to. They are named even without the .md
      // ending, as a link may stand for a folder of documents.
      if (e.type == DT_LNK) {
        skip(path);
        continue;
      }
      const bool document = ends_with_md(e.name);
      // Decides what is worth opening. Some file systems list no type (DT_UNKNOWN), and only an
      // open tells a folder from a file there. Other regular files are passed over without a skip.
      const bool open = e.type == DT_DIR || e.type == DT_UNKNOWN || (document && e.type == DT_REG);
      if (!open) {
        if (document) skip(path);
        continue;
      }
      // Most entries are documents the listing calls regular files: one
      // status read by name tells what opening them would, at a third of the
      // system calls. Anything else, and a file its mode keeps from us, is
      // opened as before so that it fails or is skipped the same way.
      if (document && e.type == DT_REG) {
        auto st = fio::status_at(dir, e.name);
        if (st && S_ISREG(st->st_mode) && mode_lets_us_read(*st)) {
          take_document(path, *st);
          continue;
        }
      }
      // O_NONBLOCK and O_NOCTTY: a pipe or a terminal cannot stall the walk.
      auto child = fio::open_at(dir, e.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      if (!child) {
        skip(path);
        continue;
      }
      auto st = fio::status(child->get());
      if (!st) {
        skip(path);
        continue;
      }
      if (S_ISDIR(st->st_mode)) {
        // A folder at depth kScanMaxDepth is still listed, but the folders in it are skipped by
        // name.
        if (depth >= kScanMaxDepth) {
          skip(path);
        } else {
          // The child's handle stays open during its whole walk, so the depth limit also bounds
          // how many handles are open at once.
          visit(child->get(), path, depth + 1);
        }
      } else if (document) {
        take_document(path, *st);
      }
    }
  }

  // Applies the rules of file_metadata() and relative_parts() in advance, so that a listed path is
  // one read() accepts. A name with a backslash, for instance, is skipped here.
  void take_document(const std::string& path, const struct stat& st) {
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && static_cast<std::uint64_t>(st.st_size) <= kMaxDocumentBytes &&
        relative_parts(path).ok()) {
      files.push_back(ScannedFile{modified_ms(st), path, static_cast<std::uint64_t>(st.st_size), version(st)});
    } else {
      skip(path);
    }
  }

  // Whether the file's mode lets this process open it for reading (no ACL
  // is consulted; the superuser reads anything).
  static bool mode_lets_us_read(const struct stat& st) {
    // User and groups are asked for once and kept for the life of the process, as this runs for
    // nearly every document.
    static const uid_t uid = ::geteuid();
    static const std::vector<gid_t> groups = [] {
      // The effective group is added by hand because getgroups() need not include it.
      std::vector<gid_t> ids(1, ::getegid());
      const int count = ::getgroups(0, nullptr);
      if (count > 0) {
        std::vector<gid_t> more(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, more.data());
        if (got > 0) ids.insert(ids.end(), more.begin(), more.begin() + got);
      }
      return ids;
    }();
    if (uid == 0) return true;
    // The first class that fits decides alone, as in the kernel: an owner whose file has mode 0044
    // may not read it although everyone else may. A `false` here only sends the file to the slower
    // way of opening it.
    if (st.st_uid == uid) return (st.st_mode & S_IRUSR) != 0;
    if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) return (st.st_mode & S_IRGRP) != 0;
    return (st.st_mode & S_IROTH) != 0;
  }
};

// Everything a scan answers, as one digest: equal digests, equal answers.
std::string listing_digest(std::string_view root_id, const Scan& walk) {
  // Both lists must already be sorted, or the order in which folders are listed would change the
  // digest. Paths cannot contain a NUL, so one after each path keeps neighbouring fields from
  // running together.
  std::string text;
  text.reserve(64 + walk.files.size() * 96);
  text.append(root_id).push_back('\0');
  text += walk.complete ? '1' : '0';
  text += std::to_string(walk.skipped);
  text.push_back('\n');
  for (const std::string& path : walk.skipped_paths) text.append(path).push_back('\0');
  text.push_back('\n');
  for (const ScannedFile& file : walk.files) {
    text.append(file.path).push_back('\0');
    text.append(file.version).push_back('\0');
    text += std::to_string(file.size);
    text.push_back(':');
    text += std::to_string(file.modified_at);
    text.push_back('\n');
  }
  return sha256_hex(text);
}

}  // namespace

// Walks the root and answers with its documents sorted by path. With a known listing it adds the
// digest of this one, and leaves the files out if the two are equal.
Result<Json> Store::scan(std::string_view root_id, const std::optional<std::string>& known_listing) {
  auto root = verified_root(root_id, true);
  if (!root) return root.status();
  Scan walk;
  walk.visit(root->dir.get(), "", 0);
  root->dir.reset();
  test_points::reached("markdown.scan.walked");
  // If the root was replaced during the walk, the collected paths belong to another folder and are
  // thrown away.
  if (auto again = verified_root(root_id, true); !again) return again.status();
  // Off the typing path: the full pass's scan, now and then, bounds the recovery copies.
  prune_recovery_now_and_then(root_id);
  // Folder order depends on the file system; sorting gives equal trees equal answers and equal
  // digests.
  std::stable_sort(walk.files.begin(), walk.files.end(),
                   [](const ScannedFile& a, const ScannedFile& b) { return a.path < b.path; });
  std::sort(walk.skipped_paths.begin(), walk.skipped_paths.end());
  Json answer{{"complete", walk.complete},
              {"rootId", std::string(root_id)},
              {"skipped", walk.skipped},
              {"skippedPaths", walk.skipped_paths}};
  if (known_listing) {
    // A caller that holds the listing it was last given is told that it
    // still stands instead of being sent all of it again.
    const std::string listing = listing_digest(root_id, walk);
    answer["listing"] = listing;
    if (listing == *known_listing) {
      answer["unchanged"] = true;
      return answer;
    }
  }
  Json files = Json::array();
  files.get_ref<Json::array_t&>().reserve(walk.files.size());
  for (ScannedFile& file : walk.files) {
    // Path and version are moved out, not copied. The digest above had to be taken first, as
    // walk.files is left without them.
    files.push_back(Json{{"modifiedAt", file.modified_at},
                         {"path", std::move(file.path)},
                         {"size", file.size},
                         {"version", std::move(file.version)}});
  }
  answer["files"] = std::move(files);
  return answer;
}

// ---- Rename -----------------------------------------------------------------------------

bool RenameReceipt::matches_snapshot(const struct stat& st, const Snapshot& snap) const {
  // Checks that a status and a snapshot both describe the file the receipt was made for. Device
  // and inode show it is the same file; size, time and hash show it was not edited since.
  if (device != static_cast<std::uint64_t>(st.st_dev) || inode != static_cast<std::uint64_t>(st.st_ino) ||
      size != static_cast<std::uint64_t>(st.st_size) || modified_seconds != st.st_mtim.tv_sec ||
      modified_nanos != st.st_mtim.tv_nsec || hash != snap.hash) {
    return false;
  }
  // Fields the receipt does not hold, such as the change time a rename may alter, are taken from
  // the status. The version formed from it ties the snapshot to this same status.
  struct stat formed = st;
  formed.st_dev = static_cast<dev_t>(device);
  formed.st_ino = static_cast<ino_t>(inode);
  formed.st_size = static_cast<off_t>(size);
  formed.st_mtim.tv_sec = modified_seconds;
  formed.st_mtim.tv_nsec = modified_nanos;
  return version(formed) == snap.version;
}

std::optional<RenameReceipt> parse_rename_receipt(std::string_view text) {
  auto parsed = json_strict::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  RenameReceipt r;
  // One bit for each of the ten required keys, 1 to 512, which add up to 1023. finalVersion has no
  // bit, as it is empty until the move is confirmed.
  unsigned seen = 0;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string& key = it.key();
    const OrderedJson& v = it.value();
    auto text_into = [&](std::string& out) {
      if (!v.is_string()) return false;
      out = v.get<std::string>();
      return true;
    };
    // Stays false for an unknown key, which refuses the receipt; parse_config() is more lenient.
    bool ok = false;
    if (key == "schema") {
      auto s = json_strict::as_u32(v);
      ok = s && *s == 1;
      seen |= 1;
    } else if (key == "rootId") {
      ok = text_into(r.root_id), seen |= 2;
    } else if (key == "path") {
      ok = text_into(r.path), seen |= 4;
    } else if (key == "newPath") {
      ok = text_into(r.new_path), seen |= 8;
    } else if (key == "hash") {
      ok = text_into(r.hash), seen |= 16;
    } else if (key == "device" || key == "inode" || key == "size") {
      auto n = json_strict::as_u64(v);
      ok = n.has_value();
      if (ok) (key == "device" ? r.device : key == "inode" ? r.inode : r.size) = *n;
      seen |= key == "device" ? 32 : key == "inode" ? 64 : 128;
    } else if (key == "modifiedSeconds" || key == "modifiedNanos") {
      auto n = json_strict::as_i64(v);
      ok = n.has_value();
      if (ok) (key == "modifiedSeconds" ? r.modified_seconds : r.modified_nanos) = *n;
      seen |= key == "modifiedSeconds" ? 256 : 512;
    } else if (key == "finalVersion") {
      if (v.is_null()) {
        ok = true;
      } else if (v.is_string()) {
        r.final_version = v.get<std::string>();
        ok = true;
      }
    }
    if (!ok) return std::nullopt;
  }
  if (seen != 1023) return std::nullopt;
  return r;
}

Result<std::string> serialize_rename_receipt(const RenameReceipt& r) {
  OrderedJson out = OrderedJson::object();
  out["schema"] = 1;
  out["rootId"] = r.root_id;
  out["path"] = r.path;
  out["newPath"] = r.new_path;
  out["hash"] = r.hash;
  out["device"] = r.device;
  out["inode"] = r.inode;
  out["size"] = r.size;
  out["modifiedSeconds"] = r.modified_seconds;
  out["modifiedNanos"] = r.modified_nanos;
  out["finalVersion"] = r.final_version ? OrderedJson(*r.final_version) : OrderedJson(nullptr);
  return dump_compact(out);
}

std::string Store::rename_receipt_name(std::string_view root_id, std::string_view path,
                                       std::string_view new_path, std::string_view expected_hash) {
  // The name follows from the request alone, so the same request made again finds its receipt. The
  // JSON array keeps the fields apart: ("a", "bc") and ("ab", "c") give different names. Invalid
  // UTF-8 is replaced so that dump() does not throw.
  const Json key = Json::array({std::string(root_id), std::string(path), std::string(new_path),
                                std::string(expected_hash)});
  return "rename-" + digest(key.dump(-1, ' ', false, Json::error_handler_t::replace)) + ".json";
}

Result<std::optional<RenameReceipt>> Store::read_rename_receipt(std::string_view name) {
  auto fd = fio::open_at(folder_.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    // No receipt is a valid answer and differs from an error: it means that no such rename has got
    // as far as saving one.
    if (fd.error() == ENOENT) return std::optional<RenameReceipt>();
    return fail(kReceiptInvalid);
  }
  auto st = file_metadata(fd->get());
  if (!st) return st.status();
  if (static_cast<std::uint64_t>(st->st_size) > kMaxReceiptBytes) return fail(kReceiptInvalid);
  auto bytes = fio::read_up_to(fd->get(), kMaxReceiptBytes + 1);
  if (!bytes) return fail(kUnavailable);
  if (bytes->size() > kMaxReceiptBytes) return fail(kReceiptInvalid);
  auto receipt = parse_rename_receipt(*bytes);
  if (!receipt) return fail(kReceiptInvalid);
  return std::optional<RenameReceipt>(std::move(*receipt));
}

// Replaces an existing receipt in one step. rename() saves twice under one name, first without and
// then with the final version.
Status Store::save_rename_receipt(std::string_view name, const RenameReceipt& receipt) {
  auto bytes = serialize_rename_receipt(receipt);
  if (!bytes) return bytes.status();
  const std::string temporary = "rename-" + uuid::new_v4() + ".tmp";
  auto made = create_file(folder_.get(), temporary, *bytes);
  if (!made) return made.status();
  made->reset();
  if (Status published = publish(folder_.get(), temporary, folder_.get(), name, true); !published) {
    fio::remove_at(folder_.get(), temporary);
    return published;
  }
  return Status::Ok();
}

// Walks both paths again from the root and compares the folders reached with the handles in use. A
// handle follows its folder when that is moved, so without this a document could be moved to a
// place its path no longer names.
Status Store::rename_parents_unchanged(std::string_view root_id, std::string_view path,
                                       std::string_view new_path, int old_parent, int new_parent) {
  auto root = verified_root(root_id, true);
  if (!root) return root.status();
  auto old_again = parent_for(root->dir.get(), path, false);
  auto new_again = parent_for(root->dir.get(), new_path, false);
  if (!old_again || !new_again) return fail(kRootChanged);
  auto same_old = same_directory(old_again->dir.get(), old_parent);
  auto same_new = same_directory(new_again->dir.get(), new_parent);
  if (!same_old || !same_new) return fail(kRootChanged);
  if (!*same_old || !*same_new) return fail(kRootChanged);
  return Status::Ok();
}

// Moves a document without overwriting another, and can be repeated after an interruption. The
// receipt saved before the move lets a second call with the same arguments recognise the moved
// file and answer as the first would have.
Result<Json> Store::rename(std::string_view root_id, std::string_view path,
                           std::string_view expected_hash, std::string_view new_path) {
  if (!valid_hash(expected_hash)) return fail(kInvalidHash);
  // retry_rename() uses the parts of `path` without a check of its own and relies on this one.
  if (!relative_parts(path) || !relative_parts(new_path)) return fail(kInvalidPath);
  auto root = verified_root(root_id, true);
  if (!root) return root.status();
  auto source = parent_for(root->dir.get(), path, false);
  if (!source) return source.status();
  // The target folder must already exist; a rename makes no folders.
  auto target = parent_for(root->dir.get(), new_path, false);
  if (!target) return target.status();

  const std::string receipt_name = rename_receipt_name(root_id, path, new_path, expected_hash);
  auto receipt = read_rename_receipt(receipt_name);
  if (!receipt) return receipt.status();
  // The receipt's name is only a digest of the request, so the fields inside are compared too
  // before it is believed.
  if (*receipt && ((*receipt)->root_id != root_id || (*receipt)->path != path ||
                   (*receipt)->new_path != new_path || (*receipt)->hash != expected_hash)) {
    return fail(kReceiptInvalid);
  }
  const bool same_path = path == new_path;
  // An absent source can mean that an earlier call moved it and its answer was lost. With equal
  // paths nothing could have been moved, so it is simply missing.
  auto gone = [&]() -> Result<Json> {
    if (same_path) return fail(kMissing);
    return retry_rename(root_id, path, expected_hash, new_path, *receipt, source->dir.get(), *target);
  };

  auto first = snapshot(source->dir.get(), source->name);
  if (!first) {
    if (first.code() == kMissing) return gone();
    return first.status();
  }
  auto listed = exact_child_exists(source->dir.get(), source->name);
  if (!listed) return listed.status();
  // After "a.md" became "A.md" on a file system that ignores case, the old name still opens. The
  // listing shows that this spelling is gone, and the call is treated as a retry.
  if (!*listed) return gone();
  if (first->hash != expected_hash) return fail(kConflict);
  // Nothing to move, but the hash has been checked, so the answer is as good as that of a real
  // rename.
  if (same_path) return result_object(*first, new_path);

  auto document = open_document(source->dir.get(), source->name);
  if (!document) return document.status();
  auto identity = file_metadata(document->get());
  if (!identity) return identity.status();
  // The receipt's numbers come from this second open; the equal version proves that they belong to
  // the text in `first`.
  if (version(*identity) != first->version) return fail(kConflict);
  document->reset();

  auto existing = open_document(target->dir.get(), target->name);
  if (existing) {
    auto st = fio::status(existing->get());
    // The target may open only if it is the source itself, as when "a.md" is renamed to "A.md" and
    // case is ignored. Hard links are refused, so an equal device and inode cannot be a second
    // name.
    if (!st || st->st_dev != identity->st_dev || st->st_ino != identity->st_ino) return fail(kConflict);
  } else if (existing.code() != kMissing) {
    return fail(kConflict);
  }
  existing = Status::Error(kMissing);  // closes the target handle

  if (auto archived = archive(root->dir.get(), path, *first); !archived) return archived.status();
  root->dir.reset();
  if (test_points::reached("markdown.rename.archived")) return fail(kUnavailable);

  RenameReceipt record;
  record.root_id = std::string(root_id);
  record.path = std::string(path);
  record.new_path = std::string(new_path);
  record.hash = first->hash;
  record.device = identity->st_dev;
  record.inode = identity->st_ino;
  record.size = static_cast<std::uint64_t>(identity->st_size);
  record.modified_seconds = identity->st_mtim.tv_sec;
  record.modified_nanos = identity->st_mtim.tv_nsec;
  // Saved before the move: if the process ends right after the move, this is the only trace of
  // which file now stands at the new name.
  if (Status saved = save_rename_receipt(receipt_name, record); !saved) return saved;
  if (test_points::reached("markdown.rename.receipt_saved")) return fail(kUnavailable);

  if (Status same = rename_parents_unchanged(root_id, path, new_path, source->dir.get(), target->dir.get());
      !same) {
    return same;
  }
  auto second = snapshot(source->dir.get(), source->name);
  if (!second) return second.status();
  // The last check before the move. The text must still be the one in the recovery copy and in the
  // receipt.
  if (second->hash != first->hash || second->version != first->version) return fail(kConflict);
  if (Status moved = publish(source->dir.get(), source->name, target->dir.get(), target->name, false);
      !moved) {
    return moved;
  }
  if (test_points::reached("markdown.rename.moved")) return fail(kRecoveryPending);
  // publish() flushed the target folder; this makes the disappearance of the old name durable too.
  if (fio::full_sync(source->dir.get()) != 0) return fail(kRecoveryPending);

  // Any doubt about what now stands at the new name is reported as
  // recoverable: the recovery copy holds the content that was moved.
  if (!rename_parents_unchanged(root_id, path, new_path, source->dir.get(), target->dir.get())) {
    return fail(kChangedRecoverable);
  }
  auto moved = snapshot(target->dir.get(), target->name);
  if (!moved) return fail(kChangedRecoverable);
  auto moved_fd = open_document(target->dir.get(), target->name);
  if (!moved_fd) return fail(kChangedRecoverable);
  auto moved_st = file_metadata(moved_fd->get());
  if (!moved_st || !record.matches_snapshot(*moved_st, *moved) || moved->hash != first->hash) {
    return fail(kChangedRecoverable);
  }
  auto listed_new = exact_child_exists(target->dir.get(), target->name);
  if (!listed_new || !*listed_new) return fail(kChangedRecoverable);

  // From here on a retry demands exactly this version. If the save fails, the document has still
  // been moved, and the same call made again ends in retry_rename().
  record.final_version = moved->version;
  if (Status saved = save_rename_receipt(receipt_name, record); !saved) return saved;
  if (test_points::reached("markdown.rename.confirmed")) return fail(kUnavailable);
  return result_object(*moved, new_path);
}

// Finishes a rename whose source is gone. Nothing is moved here: it proves that the target is the
// file from the receipt, completes the flushes and the receipt, and gives the usual answer.
Result<Json> Store::retry_rename(std::string_view root_id, std::string_view path,
                                 std::string_view expected_hash, std::string_view new_path,
                                 const std::optional<RenameReceipt>& receipt, int old_parent,
                                 const Parent& target) {
  if (!receipt) return fail(kMissing);
  auto snap = snapshot(target.dir.get(), target.name);
  if (!snap) return snap.status();
  auto fd = open_document(target.dir.get(), target.name);
  if (!fd) return fd.status();
  auto st = file_metadata(fd->get());
  if (!st) return st.status();
  // An edit after the move changes size, time or hash and is a conflict, as the caller's hash no
  // longer describes the file. The final version counts only if the first call got as far as
  // saving it.
  if (!receipt->matches_snapshot(*st, *snap) || snap->hash != expected_hash ||
      (receipt->final_version && *receipt->final_version != snap->version)) {
    return fail(kConflict);
  }
  auto listed_new = exact_child_exists(target.dir.get(), target.name);
  if (!listed_new) return listed_new.status();
  if (!*listed_new) return fail(kConflict);
  if (Status same = rename_parents_unchanged(root_id, path, new_path, old_parent, target.dir.get()); !same) {
    return same;
  }
  auto parts = relative_parts(path);
  auto listed_old = exact_child_exists(old_parent, parts->back());
  if (!listed_old) return listed_old.status();
  // The old spelling is back in the folder, so another file has taken the name and the rename is
  // not complete as asked.
  if (*listed_old) return fail(kConflict);
  // The first call may have ended between the move and these flushes, so both are done again.
  if (fio::full_sync(old_parent) != 0 || fio::full_sync(target.dir.get()) != 0) return fail(kUnavailable);
  RenameReceipt confirmed = *receipt;
  confirmed.final_version = snap->version;
  if (Status saved = save_rename_receipt(rename_receipt_name(root_id, path, new_path, expected_hash), confirmed);
      !saved) {
    return saved;
  }
  return result_object(*snap, new_path);
}

// ---- Jobs, plugin and configuration command -----------------------------------

Result<Json> work(shell::AppHandle& app, Job job) {
  // Runs one job on the blocking pool and waits for its result. It must not be called from inside
  // a job: the inner one would wait for the mutex that the outer one holds.
  std::shared_ptr<MarkdownState> state = app.state<MarkdownState>();
  if (!state) return fail(kLockFailed);
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  std::future<Result<Json>> done = answer->get_future();
  app.blocking_pool().post([&app, state, answer, job = std::move(job)] {
    // Keeps the jobs of this process one after another; the lock file taken in Store::open() does
    // the same between processes.
    std::unique_lock lock(state->mutex);
    if (state->poisoned) {
      answer->set_value(fail(kLockFailed));
      return;
    }
    Result<Json> result = fail(kWorkerFailed);
    try {
      // The store (its folder handle and the lock on store.lock) is closed
      // before the mutex is unlocked and the answer is given.
      result = [&]() -> Result<Json> {
        const std::string data_dir = app.paths().data_dir;
        if (data_dir.empty()) return fail(kConfigUnavailable);
        auto store = Store::open(data_dir);
        if (!store) return store.status();
        return job(*store);
      }();
    } catch (...) {
      // A job that ends abnormally leaves the store's state in doubt: no
      // later job of this process runs.
      state->poisoned = true;
      result = fail(kWorkerFailed);
    }
    // Unlocked before the answer is given, so a caller that wakes up and starts its next job does
    // not find the mutex still held by this one.
    lock.unlock();
    answer->set_value(std::move(result));
  });
  try {
    return done.get();
  } catch (const std::exception&) {
    return fail(kWorkerFailed);  // the pool dropped the job
  }
}

shell::Plugin init() {
  shell::Plugin plugin;
  plugin.name = kPluginName;
  plugin.setup = [](shell::AppHandle& app) {
    // work() refuses every job with kLockFailed until this state is registered.
    app.manage(std::make_shared<MarkdownState>());
    return Status::Ok();
  };
  return plugin;
}

Result<Json> config_command(shell::AppHandle& app, const std::string& action) {
  static const char* const kActions[] = {"status",          "disable",       "choose",
                                         "open",            "use-default",   "enable-current",
                                         "enable-default",  "initialize-default"};
  // Checked against the full list first, so the last return below can only be reached by a known
  // action.
  if (std::find_if(std::begin(kActions), std::end(kActions),
                   [&](const char* a) { return action == a; }) == std::end(kActions)) {
    return fail(kInvalidAction);
  }
  if (action == "status") return work(app, [](Store& s) { return s.status(); });
  if (action == "disable") return work(app, [](Store& s) { return s.disable(); });
  if (action == "choose") {
    // No job runs and no lock is held while the user decides.
    platform::DialogAnswer picked = app.dialogs().pick_folder(kChooseTitle);
    if (!picked) return fail(kUnavailable);
    // The user closed the dialog without choosing. That is no error: the current status is the
    // answer.
    if (!picked->has_value()) return work(app, [](Store& s) { return s.status(); });
    std::string folder = **picked;
    // A linked folder (or home) is bound as the real path it stands for, as
    // the walk from "/" never follows links.
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
      // realpath() allocated this string, so it is copied and then freed. If it fails, the path
      // stays as picked and enable() judges it.
      folder = real;
      std::free(real);
    }
    return work(app, [folder](Store& s) { return s.enable(folder, false); });
  }
  if (action == "open") {
    // The job only verifies the folder and returns its path. The desktop is asked to open it after
    // the job has ended, so a slow file manager holds no lock.
    auto path = work(app, [](Store& s) -> Result<Json> {
      auto p = s.open_directory();
      if (!p) return p.status();
      return Json(*p);
    });
    if (!path) return path;
    if (!platform::open_folder(path->get<std::string>())) return fail(kOpenFailed);
    return work(app, [](Store& s) { return s.status(); });
  }
  // Looked at only now, so a system without a documents folder can still use the actions above.
  const std::string& documents = app.paths().documents_dir;
  if (documents.empty()) return fail(kDirectoryUnavailable);
  const std::string default_folder = documents + "/" + kDefaultFolderName;
  if (action == "use-default") {
    // Binds the default folder even if another one is bound; the two actions below respect an
    // existing choice.
    return work(app, [default_folder](Store& s) { return s.enable(default_folder, true); });
  }
  if (action == "enable-current") {
    return work(app, [default_folder](Store& s) { return s.enable_current(default_folder); });
  }
  // Reached by both "enable-default" and "initialize-default".
  return work(app, [default_folder](Store& s) { return s.enable_default(default_folder); });
}

}  // namespace orvane::markdown_store
