// The store that both background transfer queues (uploads and downloads)
// share: one small JSON record per transfer in a queue folder of the media
// root, read and written by the commands, the queue's worker thread and any
// other process of the app on the same media root.
//
// Folder `<media root>/upload-queue` or `download-queue` (mode 0700) holds
// `{id}.json` records, `scope.json`, `queue.lock` (held around every
// read-modify-write), `worker.lock` (one worker per queue across processes)
// and, for uploads, `{id}.active.lock` (the lease of the worker sending that
// transfer). Pins `{handle}.upload-pin.json` sit beside the media files and
// keep chunk files from cache pruning.
//
// Every write replaces a whole file (temporary file, flush, rename, flush of
// the folder); every path is refused when it is a link, is open to group or
// others, or is a file with several links. The shared helpers always answer
// the upload codes; opening and listing answer the codes of their queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "common/unique_fd.h"

namespace orvane::transfer_queue {

// Records are generic maps written with sorted keys.
using Json = nlohmann::json;

inline constexpr std::size_t kMaxRecordBytes = 300'000;
inline constexpr std::size_t kMaxRecords = 2000;
inline constexpr std::size_t kPruneFrom = 1900;
inline constexpr std::size_t kPruneKeep = 1000;
inline constexpr std::size_t kMaxUnacknowledged = 100;
inline constexpr std::uint64_t kProgressFreshMs = 1500;

inline constexpr char kUnsafePath[] = "native_upload_unsafe_path";
inline constexpr char kStorageError[] = "native_upload_storage_error";
inline constexpr char kInvalidState[] = "native_upload_invalid_state";
inline constexpr char kInvalidTransferId[] = "invalid_transfer_id";
inline constexpr char kInvalidFileHandle[] = "invalid_file_handle";
inline constexpr char kInvalidServer[] = "invalid_transfer_server";
inline constexpr char kInvalidVault[] = "invalid_transfer_vault";
inline constexpr char kInvalidToken[] = "invalid_transfer_token";

enum class Kind { Upload, Download };

// The codes a queue answers for its own opening and listing.
struct Codes {
  const char* unsafe_path;
  const char* storage;
  const char* invalid_state;
  const char* queue_full;
};
const Codes& codes(Kind kind);
// "upload" or "download": the credential storage's name for the queue.
std::string_view kind_name(Kind kind);

// Where a record's access token lives (never in its record file).
class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  virtual Status put(Kind kind, std::string_view id, std::string_view token) = 0;
  virtual Result<std::string> get(Kind kind, std::string_view id) = 0;
  // Removing an absent token succeeds.
  virtual Status remove(Kind kind, std::string_view id) = 0;
};

// A held per-transfer lease; released when dropped.
class Lease {
 public:
  explicit Lease(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

class Queue {
 public:
  // Opens (creating when needed) the queue folder of the canonical media root.
  static Result<Queue> open(const std::string& media_root, Kind kind, TokenStorage* tokens);

  Kind kind() const { return kind_; }
  const std::string& root() const { return root_; }
  const std::string& dir() const { return dir_; }
  const Codes& codes() const { return transfer_queue::codes(kind_); }
  TokenStorage* tokens() const { return tokens_; }

  // Runs `step` while `queue.lock` is held.
  template <typename T>
  Result<T> locked(const std::function<Result<T>()>& step) const {
    auto lock = lock_queue();
    if (!lock) return lock.status();
    return step();
  }
  Status locked_status(const std::function<Status()>& step) const {
    auto lock = lock_queue();
    if (!lock) return lock.status();
    return step();
  }

  Result<std::string> path(std::string_view id) const;
  Result<Json> load(std::string_view id) const;
  // Sets `updatedAt`, moves a token held as text into the credential
  // storage, and writes the record atomically (see atomic_json for
  // `flush_folder`).
  Status save(Json& record, bool flush_folder = true, const std::function<Status()>& before_rename = {}) const;
  Result<Json> scope() const;
  Result<std::vector<Json>> all() const;
  // The lease, nullopt when another holder has it.
  Result<std::optional<Lease>> task_lease(std::string_view id) const;
  Result<bool> transport_stopped(const Json& record) const;
  // The queue's one worker lock (`worker.lock`), taken without waiting:
  // nullopt when it cannot be taken (another worker, of this process or
  // another, holds it).
  Result<std::optional<UniqueFd>> worker_lock() const;
  // The records in a state `live` accepts that the current scope covers,
  // read under the queue lock.
  Result<std::vector<Json>> live_in_scope(const std::function<bool(const std::string&)>& live) const;
  Result<std::string> pin_path(std::string_view handle) const;

  // Makes room for one new record (inside a locked step). `prunable` adds the
  // queue's own conditions to "acknowledged and terminal"; `remove` deletes
  // one pruned record with everything it owns.
  Status reserve_slot(const std::function<bool(const Json&)>& prunable,
                      const std::function<Status(const Json&)>& remove) const;

 private:
  Queue(std::string root, std::string dir, Kind kind, TokenStorage* tokens)
      : root_(std::move(root)), dir_(std::move(dir)), kind_(kind), tokens_(tokens) {}
  Result<UniqueFd> lock_queue() const;

  std::string root_;
  std::string dir_;
  Kind kind_;
  TokenStorage* tokens_;
};

// Shared helpers (upload codes whichever queue calls them).
Status no_link(const std::string& path);
Result<Json> read_json(const std::string& path);
// Replaces the file whole: temporary file, flush, rename, flush of the
// folder. Without `flush_folder` a reader still never sees a partial file,
// but a crash may bring back the previous version: only for writes whose
// previous version serves as well after a restart (progress the server
// also knows). `before_rename` runs once the temporary file is flushed and
// before it replaces the target; its failure ends the write with nothing
// replaced (for a write that must not land before another one).
Status atomic_json(const std::string& path, const Json& value, bool flush_folder = true,
                   const std::function<Status()>& before_rename = {});
Status validate_scope(const Json& request, bool allow_clear);
Status validate_token(const Json& request);
bool scope_matches(const Json& record, const Json& scope);
std::string hash(std::string_view bytes);
std::uint64_t now();
std::uint64_t num(const Json& value, std::string_view key);
std::string str_at(const Json& value, std::string_view key);
bool is_true(const Json& value, std::string_view key);
Status require(bool condition, const char* code);

// Writes of queue files by this process (every atomic_json), so that a
// worker notices a command of its own process without reading anything.
std::uint64_t write_count();

// A cheap stand-in for repeating a worker's live check while a chunk is in
// flight: the file status of what the check read (the record, `scope.json`,
// a recording's manifest) and this process's write count, taken when the
// check passed. Every writer replaces a whole file, so a change by any
// process shows as another inode, size or change time, and a change by this
// process also as another write count; then the full check runs again.
class ChangeWatch {
 public:
  // Starts a new set; call inside the locked step, before the files are read.
  void arm();
  // Adds a file, before it is read.
  void add(const std::string& path);
  void disarm() { armed_ = false; }
  // True only when armed and nothing watched changed since.
  bool unchanged() const;

 private:
  struct Stamp {
    int missing = 0;  // errno of a failed lstat, 0 when it exists
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    nlink_t links = 0;
    mode_t mode = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp(const std::string& path);
  bool armed_ = false;
  std::uint64_t writes_ = 0;
  std::vector<std::pair<std::string, Stamp>> files_;
};

// Byte progress of the chunk in flight, shared by both queues.
void report_progress(const Json& record, std::uint64_t loaded);
void merge_progress(const Json& record, Json& answer);
// For tests: the progress clock.
void set_progress_clock_for_testing(std::function<std::uint64_t()> clock);

// One worker thread per media root and queue module. `kick` raises the
// generation of a running worker or inserts the root and calls `start`;
// when `start` fails the entry is removed again and its status answered.
class Running {
 public:
  Status kick(const std::string& root, const std::function<Status()>& start);
  std::optional<std::uint64_t> generation(const std::string& root);
  // The worker, before it ends: false (and the entry stays) when the
  // generation moved since `seen`, so it must rescan.
  bool finish(const std::string& root, std::uint64_t seen);
  // Called by `start`: runs `work(root, run)` on a new thread kept until
  // the next spawn for `root` or `stop` joins it; false when no thread
  // could be made.
  bool spawn(const std::string& root, std::function<Status(const std::string&)> run);
  // The body of a worker thread: runs `run` until no kick came during it.
  void work(const std::string& root, const std::function<Status(const std::string&)>& run);
  // As the process ends: no worker starts any more, and the call waits up to
  // `limit` for the running ones, which see `stopping` and leave their
  // records as they are for the next start. Their threads are joined, so
  // their thread-local state (TLS libraries keep some) is gone before exit.
  void stop(std::chrono::milliseconds limit);
  ~Running();
  bool stopping() const { return stopping_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::atomic<bool> stopping_{false};
  std::map<std::string, std::uint64_t> entries_;
  std::map<std::string, std::thread> threads_;
};

// libcurl's global set-up, once per process.
void curl_ready();

}  // namespace orvane::transfer_queue
