// The Markdown notes folder store: the native half that mirrors notes as
// `.md` files in a folder the user chose.
//
// On disk it keeps, in the application data folder, the private folder
// `markdown` with `store.lock` (the cross-process lock of store jobs),
// `config.json` (which folder is bound, under which root id, whether
// mirroring is on) and the rename receipts `rename-<sha256>.json`. Inside
// the bound notes folder it keeps the private hidden folder `.orvane` with
// `recovery` (a copy of every content it replaced, moved or trashed, and
// content another program slipped in during a write) and `trash`.
//
// What it promises after a crash at any moment: every document name holds
// either its old or its new content; replaced content is in
// `.orvane/recovery` before it is replaced; nothing is ever deleted from the
// notes folder (displaced content may remain in `.orvane-write-*.tmp` next
// to its document); `config.json` is the old or the new record.
//
// It never follows a symbolic link and never hands a whole path to the
// system: every file is reached from an open directory handle, one name at a
// time, and a document is accepted only as a regular file with one link.
//
// Calling sequence: a command body (an async task) calls work() with a job;
// the job runs on the blocking pool holding the process-wide MarkdownState
// mutex and the exclusive flock on `store.lock`, with a Store opened for it
// alone, and its answer (a JSON value or a "markdown_" code) is the
// command's answer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "common/unique_fd.h"
#include "shell/api.h"

namespace orvane::markdown_store {

using Json = nlohmann::json;

inline constexpr char kPluginName[] = "native-markdown";

// Limits.
inline constexpr std::size_t kMaxDocumentBytes = 2097152;
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxPathParts = 13;
inline constexpr std::size_t kMaxPartBytes = 255;
inline constexpr std::size_t kMaxListedNameBytes = 1023;
inline constexpr std::size_t kExactSearchLimit = 50000;
inline constexpr std::size_t kMaxConfigBytes = 32768;
inline constexpr std::size_t kMaxReceiptBytes = 16384;
inline constexpr std::size_t kScanVisitLimit = 50000;
// Recovery copies: the sets kept per document, the folder's cap (both held
// by every job that adds a copy), the age past which a displaced copy that
// alone holds its content goes, and how often a scan reads the folder
// afresh to prune by age.
inline constexpr std::size_t kRecoverySetsKept = 10;
inline constexpr std::uint64_t kRecoveryCapBytes = 256ULL * 1024 * 1024;
inline constexpr std::uint64_t kDisplacedKeepMs = 90ULL * 24 * 3600 * 1000;
inline constexpr std::uint64_t kRecoveryPruneEveryMs = 10ULL * 60 * 1000;
inline constexpr std::size_t kScanFileLimit = 10000;
// Skipped entries a scan names; past this many it only counts them.
inline constexpr std::size_t kScanNamedSkipLimit = 256;
inline constexpr int kScanMaxDepth = 12;

// ---- Link-safe primitives -------------------------------------------------
// Each takes open handles and names and answers a result or a "markdown_"
// code; none keeps state.

// "markdown_permission_denied" for EACCES, else `fallback`.
std::string directory_error(int error, std::string_view fallback);
// The child directory `name` of `dir`; with `create`, made 0700 first.
Result<UniqueFd> directory_at(int dir, std::string_view name, bool create);
// directory_at with create, accepted only when owned by the effective user
// and without group or other permission bits.
Result<UniqueFd> private_directory(int dir, std::string_view name);
// The absolute directory `path`, walked from "/"; with `create`, every
// missing component is made 0700.
Result<UniqueFd> absolute_directory_create(std::string_view path, bool create);
// The parts of a relative document path, or "markdown_invalid_path".
Result<std::vector<std::string>> relative_parts(std::string_view path);

struct Parent {
  UniqueFd dir;
  std::string name;  // the file name: the path's last part
};
// The folder holding the document at `path` under `root`, walked without
// following links (with `create`, missing folders are made 0700).
Result<Parent> parent_for(int root, std::string_view path, bool create);

// Status of an open document: a regular file, one link, at most 2 MiB.
Result<struct stat> file_metadata(int fd);
// The document `name` of `dir` opened read-only (never a link).
Result<UniqueFd> open_document(int dir, std::string_view name);
std::string version(const struct stat& st);
std::string digest(std::string_view bytes);

// One stable read of a document.
struct Snapshot {
  std::string body;
  std::string hash;
  std::string version;
};
// Reads `name` in `dir` and checks that it did not change while it was
// read, nor was replaced under its name (a second open sees the same file).
Result<Snapshot> snapshot(int dir, std::string_view name);
// {body, hash, path, version} with the caller's path.
Result<Json> snapshot_value(const Snapshot& snapshot, std::string_view path);

// `name` created exclusively (0600) in `dir` with `bytes`, flushed.
Result<UniqueFd> create_file(int dir, std::string_view name, std::string_view bytes);
// Renames (source dir, name) to (target dir, name), replacing or
// exclusively, then flushes the target folder.
Status publish(int source_dir, std::string_view source, int target_dir, std::string_view target,
               bool replace);
Result<bool> same_directory(int a, int b);
// Whether `dir` lists an entry spelt exactly `name` (bytes, no folding).
Result<bool> exact_child_exists(int dir, std::string_view name);
// True for 64 characters of 0-9 and a-f.
bool valid_hash(std::string_view text);

// ---- Configuration and jobs -----------------------------------------------

struct Config {
  std::uint32_t schema = 1;
  bool enabled = false;
  std::optional<std::string> directory;
  std::optional<std::string> root_id;
  std::optional<std::uint64_t> device;
  std::optional<std::uint64_t> inode;
};

// Parses `config.json` bytes: an object (keys in any order, unknown keys
// ignored, none twice) or an array of the six values in order.
std::optional<Config> parse_config(std::string_view text);
// Compact JSON, the six keys in declaration order.
Result<std::string> serialize_config(const Config& config);

// The bound notes folder, verified.
struct Root {
  std::string path;
  UniqueFd dir;
};

// A rename receipt: proof that a rename request was (being) carried out.
struct RenameReceipt {
  std::string root_id;
  std::string path;
  std::string new_path;
  std::string hash;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanos = 0;
  std::optional<std::string> final_version;

  // The receipt describes the open file `st` and the snapshot of it.
  bool matches_snapshot(const struct stat& st, const Snapshot& snapshot) const;
};
std::optional<RenameReceipt> parse_rename_receipt(std::string_view text);
Result<std::string> serialize_rename_receipt(const RenameReceipt& receipt);

// One store job's view of the store folder; the lock on `store.lock` is
// held while it lives.
class Store {
 public:
  static Result<Store> open(const std::string& data_dir);

  Result<Config> load();
  Status save(const Config& config);
  Result<Json> status();
  static Json status_value(const Config& config);
  Result<Json> disable();
  Result<Json> enable(const std::string& folder, bool create);
  Result<Json> enable_current(const std::string& default_folder);
  Result<Json> enable_default(const std::string& default_folder);
  Result<Root> verified_root(std::string_view root_id, bool enabled_required);
  Result<std::string> open_directory();

  Result<Json> read(std::string_view root_id, std::string_view path,
                    const std::optional<std::string>& expected_version);
  Result<Json> write(std::string_view root_id, std::string_view path, std::string_view body,
                     const std::optional<std::string>& expected_hash);
  // {complete, files, rootId, skipped, skippedPaths}: `skippedPaths` names
  // the entries skipped one by one (links, pipes, folders too deep,
  // documents it may not take), sorted; a skip it cannot name (a listing
  // failure, a limit) is only counted. With `known_listing` (the `listing`
  // of an earlier answer, or "" for none) the answer carries its own
  // `listing`, and leaves `files` out with `unchanged` when that equals
  // `known_listing`.
  Result<Json> scan(std::string_view root_id, const std::optional<std::string>& known_listing = std::nullopt);
  Result<Json> rename(std::string_view root_id, std::string_view path,
                      std::string_view expected_hash, std::string_view new_path);
  Result<Json> trash(std::string_view root_id, std::string_view path,
                     std::string_view expected_hash);

  // A file the desktop asked the app to open, at the absolute `path`: read
  // without following links in its folders, at most 2,000,000 bytes,
  // checked twice against its canonical location; {body, displayName, hash,
  // managed, sourceId, version}, `managed` naming the bound folder's
  // document when it lies inside it. Writes nothing.
  Result<Json> read_opened_document(const std::string& path);

  // Checks, twice, that the document `path` of the bound folder `root_id`
  // (enabled or paused) still has `version`, then runs `action` with its
  // absolute path.
  Result<Json> with_reveal_target(std::string_view root_id, std::string_view path,
                                  std::string_view version,
                                  const std::function<Result<Json>(const std::string&)>& action);

  // The recovery folder and the name of the copy made in it.
  struct Archived {
    UniqueFd recovery;
    std::string name;
  };
  Result<Archived> archive(int root, std::string_view path, const Snapshot& snapshot);

  // A copy in the recovery folder, as its bounds see it.
  struct RecoveryCopy {
    std::string stem;
    std::uint64_t ms = 0;
    bool displaced = false;
    std::uint64_t bytes = 0;  // the copy and its record
    // A recovery copy's content hash; a displaced copy's, the hash it was to replace.
    std::string hash;
    std::string path;
    // A displaced copy whose content is not what the write expected to
    // replace (or could not be read back): no other copy holds it.
    bool unique = false;
  };

  // Bounds the recovery folder of the bound folder `root_id`, read afresh:
  // per document the newest kRecoverySetsKept sets stay, unique displaced
  // copies stay until kDisplacedKeepMs old, then the oldest sets go while
  // the folder holds more than `cap_bytes`; the newest set of every
  // document and every unique copy always stay.
  Status prune_recovery(std::string_view root_id, std::uint64_t cap_bytes);
  // The same with kRecoveryCapBytes, at most once per kRecoveryPruneEveryMs per folder.
  void prune_recovery_now_and_then(std::string_view root_id);
  // The cap this job's copies hold the recovery folder to (kRecoveryCapBytes unless set).
  void set_recovery_cap(std::uint64_t bytes) { recovery_cap_ = bytes; }
  Result<Snapshot> preserve_displaced(int folder, std::string_view name, int recovery,
                                      std::string_view path, const Snapshot& expected);

  static std::string rename_receipt_name(std::string_view root_id, std::string_view path,
                                         std::string_view new_path, std::string_view expected_hash);
  Result<std::optional<RenameReceipt>> read_rename_receipt(std::string_view name);
  Status save_rename_receipt(std::string_view name, const RenameReceipt& receipt);

  int folder() const { return folder_.get(); }

 private:
  Store(UniqueFd folder, UniqueFd lock) : folder_(std::move(folder)), lock_(std::move(lock)) {}
  // The recovery folder's version, taken before a copy is added to it.
  static std::string recovery_version(int recovery);
  // After `made` was added to the folder (whose version was `before`): the
  // folder back within its bounds, except the document's newest set and
  // unique copies.
  void keep_recovery_bounded(int recovery, const std::string& before, RecoveryCopy made);
  Status rename_parents_unchanged(std::string_view root_id, std::string_view path,
                                  std::string_view new_path, int old_parent, int new_parent);
  Result<Json> retry_rename(std::string_view root_id, std::string_view path,
                            std::string_view expected_hash, std::string_view new_path,
                            const std::optional<RenameReceipt>& receipt, int old_parent,
                            const Parent& target);

  UniqueFd folder_;
  UniqueFd lock_;
  std::uint64_t recovery_cap_ = kRecoveryCapBytes;
};

// The process-wide store mutex, registered by the plugin's setup. A job
// that ends abnormally (throws) while holding it poisons it.
struct MarkdownState {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
};

using Job = std::function<Result<Json>(Store&)>;

// Runs `job` on the blocking pool as one store job and waits for it:
// "markdown_lock_failed" once the state is poisoned, "markdown_worker_failed"
// when the job ends abnormally (which poisons the state).
Result<Json> work(shell::AppHandle& app, Job job);

// The file a note is mirrored to, from the folder engine's index record
// (the JSON text of `markdownFileIndex:<rootId>`): (path, version), or
// "markdown_invalid_note" / "markdown_note_not_mapped".
struct MappedFile {
  std::string path;
  std::string version;
};
Result<MappedFile> mapped_note_file(std::string_view index_json, std::string_view note_id);
// 1 to 128 bytes of UTF-8 without a zero byte.
bool valid_note_id(std::string_view note_id);

// native_markdown_reveal_note: shows the note's file in the file manager.
Result<Json> reveal_note(shell::AppHandle& app, const std::string& note_id);

// The plugin "native-markdown": its setup registers MarkdownState.
shell::Plugin init();

// native_markdown_config with one of its eight actions.
Result<Json> config_command(shell::AppHandle& app, const std::string& action);

}  // namespace orvane::markdown_store
