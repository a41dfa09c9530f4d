// Folder packing: one picked or dropped file or folder becomes one media
// file that the transfer station uploads like any other. A folder becomes a
// stored ZIP archive named after it with ".zip"; a file is copied unchanged.
//
// The archive is exactly the tree the user saw, or nothing: the walk goes
// from directory handle to directory handle without following links,
// refuses names other systems cannot store, plans the exact archive length
// before writing (the media file is created with it), and compares the
// identity (Snapshot) of every file and directory before, during and after
// reading. Any change gives "folder_source_changed" and the new media file
// is discarded. Nothing is written into or removed from the picked tree.
//
// Calling order: prepare, then import with the same plan, on the blocking
// pool with a copy of the media store (never under the store's mutex).
// Failures are bare codes; the underlying system error is dropped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"
#include "common/unique_fd.h"
#include "media/media_store.h"

namespace orvane::folder_transfer {

using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxNameBytes = 240;
inline constexpr std::size_t kMaxRootNameChars = 120;
inline constexpr std::size_t kMaxDepth = 31;
inline constexpr std::size_t kMaxArchivePathBytes = 1024;
inline constexpr std::uint64_t kMaxEntries = 10'000;
inline constexpr std::uint64_t kMaxEstimate = 1'999'999'999;
inline constexpr std::size_t kCopyPiece = 131'072;

struct FolderMetadata {
  std::uint8_t version = 1;
  std::string name;
  std::uint64_t entry_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t directory_count = 0;
  Status validate() const;
};
OrderedJson to_json(const FolderMetadata& metadata);

// A media file record, followed by `folder` for a packed folder only.
struct TransferSourceFile {
  media_store::MediaFile file;
  std::optional<FolderMetadata> folder;
};
OrderedJson to_json(const TransferSourceFile& source);

// The name rules of every component: 1 to 240 bytes of UTF-8, not "." or
// "..", not ending in a space or ".", no Cc/Cf character, no C0/C1 control,
// none of " * / : < > ? \ |, and no reserved device name (CON, PRN, AUX,
// NUL, CONIN$, CONOUT$, CLOCK$, COM1-9, LPT1-9, COM/LPT with ¹²³) before
// the first ".". "folder_invalid_path" otherwise.
Status validate_component(std::string_view name);

namespace desktop {

// Identity of an opened file or directory; equal only when all fields are.
struct Snapshot {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t modified_s = 0, modified_ns = 0;
  std::int64_t changed_s = 0, changed_ns = 0;
  bool operator==(const Snapshot&) const = default;
};

// An opened path: its ancestors' handles (kept open while it lives) and its
// own.
struct Opened {
  std::vector<UniqueFd> ancestors;
  std::string path;
  UniqueFd fd;
};

struct Entry {
  Snapshot snapshot;
  std::vector<std::string> components;  // below the picked root; empty for it
  std::string archive_path;             // "Root/a/b", directories end with "/"
  bool directory = false;
};

struct SourcePlan {
  std::string path;
  std::string name;
  std::vector<Entry> entries;  // sorted by archive path bytes
  std::uint64_t estimate = 0;  // the archive length, or the file size
  bool directory = false;
};

// Told the bytes of files copied so far and their sum while a plan is
// imported; answering false stops it with "folder_cancelled" and the new
// media file is discarded.
using Progress = std::function<bool(std::uint64_t copied, std::uint64_t total)>;

Result<SourcePlan> prepare(const std::string& path, const std::string& media_root);
Result<TransferSourceFile> import(media_store::MediaStore store, const SourcePlan& plan,
                                  const Progress& progress = {});

Result<std::vector<Entry>> scan(const std::string& path, const std::string& root_name);
Status verify_tree(const SourcePlan& plan);
Status visit(const Opened& root, const std::string& root_name,
             const std::vector<std::string>& components, std::vector<Entry>& entries,
             std::set<std::string>& keys);
// "lower:" and "upper:" keys: trailing "/" removed, NFC, case-mapped, NFC.
std::pair<std::string, std::string> collision_keys(std::string_view archive_path);
// True for a directory, false for a regular file; links and special files
// are refused.
Result<bool> regular_or_directory(mode_t mode);
Result<Snapshot> snapshot(int fd);

// Copies exactly `size` bytes of `from` to `out` in 128 KiB pieces, then
// proves the file neither grew nor shrank nor changed (`expected`).
Status copy_exact(int from, std::uint64_t size, const Snapshot& expected,
                  const std::function<Status(std::string_view)>& out);

namespace platform {
Result<UniqueFd> open_at(int dir, std::string_view name, bool directory);
Result<Opened> absolute(const std::string& path);
Result<Opened> relative(const Opened& root, const std::vector<std::string>& components);
Result<std::vector<std::string>> children(int dir);
}  // namespace platform

}  // namespace desktop

}  // namespace orvane::folder_transfer
