// The running application bundle and its backup.
//
// A bundle is `Name.app/Contents/{MacOS/<executable>, Info.plist, ...}`.
// Before the updater replaces it, `prepare_backup` makes a verified copy,
// `rollback.app`, in the update store with its record `rollback.json`; a
// failed replacement is undone by `restore_backup`; a confirmed update
// retires the copy with `cleanup_backup`. Every step compares *snapshots*:
// the sorted list of every file, link and folder below the top folder with
// size, SHA-256 and permission bits. A copy is trusted only when its own
// snapshot equals its source's, and nothing is deleted unless it is exactly
// what was recorded. A copy that a failed backup or restore made is removed
// by that same call.
//
// All of it runs in the update command's task while it holds the store's
// lease.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "update/records.h"
#include "update/store.h"

namespace orvane::update_state {

inline constexpr char kAppPathInvalid[] = "update_app_path_invalid";
inline constexpr char kBackupFailed[] = "update_backup_failed";
inline constexpr char kBackupChanged[] = "update_backup_changed";
inline constexpr char kRollbackPending[] = "update_rollback_pending";
inline constexpr char kRollbackCleanupPending[] = "update_rollback_cleanup_pending";
inline constexpr char kRollbackRequired[] = "update_rollback_required";
// Snapshot limits: entries, bytes of a relative path, bytes of all files.
inline constexpr std::size_t kMaxEntries = 2048;
inline constexpr std::size_t kMaxPathBytes = 2048;
inline constexpr std::uint64_t kMaxBundleBytes = 536870912;

using Snapshot = std::vector<BundleEntry>;

// The canonical path of the bundle of `executable` (a canonical path), when
// it is Name.app/Contents/MacOS/<file> and its Info.plist names `identifier`.
Result<std::string> running_app(const std::string& executable, std::string_view identifier);

// The identifier and short version text that an Info.plist names; empty
// when absent. Plain text search, as the bundle check does.
std::string plist_value(std::string_view plist, std::string_view key);

Result<Snapshot> bundle_snapshot_inner(const std::string& top, bool link_test_off);

// SHA-256 (hex) and length of a file that must not change while it is read.
Result<std::pair<std::string, std::uint64_t>> file_digest(const std::string& path);

Status copy_bundle(const std::string& source, const std::string& destination, const Snapshot& snapshot,
                   std::uint32_t top_mode);
Status rename_exclusive(const std::string& from, const std::string& to);

Result<Backup> prepare_backup(const Store& store, const std::string& app_path);
// "restored" or "original_intact".
Result<std::string> restore_backup(const Store& store, const Backup& record);
Status cleanup_backup(const Store& store);
Status retire_confirmed_backup(const Store& store, std::string_view current_version,
                               const std::string& app_path, const std::string& executable);

// Removes a tree this program made, never following a link (folders made
// writable first so read-only ones do not stop it). Failures are ignored.
void remove_own_tree(const std::string& path);

// Removes what a write or a backup copy, cut short by the end of its
// process, left in the store: files of this user named as `write` names its
// temporary files, and folders of this user named ".rollback-{uuid}.app.part"
// as `prepare_backup` names its copy; never through a link, nothing else.
// `lease` is the caller's: while it is held no update call of any process is
// writing either. Failures are ignored.
void remove_leftovers(const Store& store, const Lease& lease);
// Whether the store holds any such names (looked at without the lease).
bool has_leftovers(const Store& store);

}  // namespace orvane::update_state
