// The update state store: one private folder `app-update-v1` in the
// application cache directory that carries the self-update across runs and
// across the relaunch of an install.
//
// On disk: `operation.lock` (the cross-process lease, never removed),
// `transaction.json`, `cache.json` + `archive.bin` (the verified download),
// `launch.json` (the launch receipt), `rollback.json` + `rollback.app` (the
// bundle backup). Every file is reached from the open folder handle, one
// name at a time, never through a symbolic link; every write goes to a
// `.{name}-{uuid}.part` file that is flushed and renamed over the name, then
// the folder is flushed: after a crash a reader finds the old or the new
// content, never a mixture. Reads are bounded and accept only a regular
// file with exactly one link.
//
// A write or a backup copy cut short by the end of its process leaves its
// temporary name behind (up to 256 MiB for the archive, 512 MiB for the
// backup); those go at the next start and before the next download or
// install, under the lease (bundle.h, `remove_leftovers`).
//
// The update command opens a fresh Store per call, takes the lease for every
// action but "status", and drops the Lease before the Store. All of it runs
// in the command's task; nothing here is shared between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "common/unique_fd.h"
#include "update/records.h"

namespace orvane::update_state {

inline constexpr char kBusy[] = "update_busy";
inline constexpr char kStoreFolder[] = "app-update-v1";
// `safe_file` reads at most this much.
inline constexpr std::size_t kSafeFileLimit = 1048576;

// The release as the updater announced it, as far as the store compares it.
struct AnnouncedRelease {
  std::string version;
  std::string url;
  std::string signature;
};

// The held lock on `operation.lock`; released (failures ignored) and closed
// when dropped.
class Lease {
 public:
  explicit Lease(UniqueFd fd) : fd_(std::move(fd)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = default;
  ~Lease();

 private:
  UniqueFd fd_;
};

struct ValidCache {
  Cache record;
  std::string archive;
};

class Store {
 public:
  // Creates or checks the folder in `cache_dir` (an absolute path).
  static Result<Store> open(const std::string& cache_dir);

  // The name opened relative to the folder (flags | O_NOFOLLOW | O_NONBLOCK
  // | O_CLOEXEC, mode 0600); nothing when it does not exist.
  Result<std::optional<UniqueFd>> file(std::string_view name, int flags) const;
  // A regular file with exactly one link; never fails.
  bool regular(std::string_view name) const;
  Result<Lease> lease() const;
  // Only "transaction.json", "cache.json", "archive.bin", "launch.json",
  // "rollback.json".
  Status write(std::string_view name, std::string_view bytes) const;
  Status write_json(std::string_view name, const Transaction& record) const;
  Status write_json(std::string_view name, const Cache& record) const;
  Result<std::optional<Launch>> launch() const;
  Result<std::optional<Backup>> backup() const;
  // The stored transaction, or a fresh one while none is stored.
  Result<Transaction> transaction() const;
  // The verified download for `release` checked with `public_key`; nothing
  // when none is usable (stale or absent), an error when it is damaged.
  Result<std::optional<ValidCache>> valid_cache(const AnnouncedRelease& release,
                                                std::string_view public_key) const;
  // Fails unless the folder path still names the folder this store holds.
  Status unchanged_root() const;
  Result<nlohmann::json> status(std::string_view current_version) const;
  // Removes a name from the folder (unlinkat); errno or 0.
  int remove(std::string_view name, bool directory = false) const;

  const std::string& root() const { return root_; }
  int dir() const { return dir_.get(); }

 private:
  Store(std::string root, UniqueFd dir) : root_(std::move(root)), dir_(std::move(dir)) {}
  std::string root_;
  UniqueFd dir_;
};

// Whether `name` is the temporary name of a `write`: ".{name}-{uuid}.part"
// for one of the five writable names and a UUID v4 as `write` makes it.
bool write_part_name(std::string_view name);

// The bytes of an open file (always closed): a regular file with exactly one
// link and at most `limit` bytes, else "update_cache_invalid".
Result<std::string> read_file(UniqueFd fd, std::size_t limit);
// A file by absolute path (final component not followed), at most 1 MiB.
Result<std::string> safe_file(const std::string& path);

}  // namespace orvane::update_state
