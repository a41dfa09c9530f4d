// The media file store: private files of the web client in the media folder
// (`native-media` in the application data folder), each reached through an
// opaque handle (a canonical UUID).
//
// On disk, per handle: `{handle}.bin` (the data, mode 0600) and
// `{handle}.json` (its MediaFile record, mode 0600, replaced through
// `{handle}.json.tmp`). The root also holds `.cache-sessions.lock` (every
// running store keeps a shared flock on it) and `.cache-prune.lock`.
// Siblings written by others are honoured: `{handle}.recording.json` hands
// the handle to the recorder, `{handle}.upload-pin.json` keeps a chunk while
// an upload needs it, `{handle}.shared.json` keeps a cache file from pruning.
//
// A file is created (empty data, `complete` false), written in sequential
// pieces (each flushed before the answer, so an acknowledged piece survives a
// crash; a repeated piece is compared, not rewritten), then sealed by
// finish; after that it is only read, exported or discarded. Records are
// replaced by rename, so a reader sees the old or the new record.
//
// Callers: the native-media commands run every operation one at a time under
// one mutex on the blocking pool; folder packing and drop import work on a
// copy. Copies share the session lock, the session-usable flag and the
// protected cache handles, which carry their own locks. Errors are the
// codes below; failures of the system, the JSON reader or a lock are
// "native_file: <detail>".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json_strict.h"
#include "common/status.h"
#include "common/unique_fd.h"

namespace orvane::media_store {

using OrderedJson = nlohmann::ordered_json;

// Limits shared with the rest of the program.
inline constexpr std::uint64_t kMaxFileLength = 1'999'999'999;  // below 2,000,000,000
inline constexpr std::uint64_t kMaxPiece = 8'388'608;
inline constexpr std::size_t kMaxPieceBase64 = 11'184'812;
inline constexpr std::size_t kMaxRecordBytes = 16'384;
inline constexpr std::size_t kMaxNameChars = 180;
inline constexpr std::size_t kMaxMimeChars = 200;
inline constexpr std::uint64_t kCacheMinAgeMs = 86'400'000;
inline constexpr std::size_t kMaxReferencedHandles = 100'000;

inline constexpr char kFileTooLarge[] = "file_too_large: 文件必须小于 2 GB";
inline constexpr char kSymlinkHandle[] = "invalid_file_handle: symbolic links are not owned files";
inline constexpr char kUseRecordingDiscard[] = "use_recording_discard: 录音必须经完成状态检查后清理";
inline constexpr char kUnnamed[] = "未命名文件";

// A UUID written in canonical lower-case hyphenated form (any version).
bool valid_handle(std::string_view text);

// The display name rule: control characters (U+0000-U+001F, U+007F-U+009F),
// "/" and "\" dropped, the first 180 scalar values kept, not trimmed; only
// white space (or nothing) left gives "未命名文件".
std::string clean_name(std::string_view name);

enum class CachePurpose { Chunk, Download };
std::string_view purpose_text(CachePurpose purpose);

struct MediaFile {
  std::string handle;
  std::string name;
  std::string mime;
  std::uint64_t byte_length = 0;
  bool owned = true;
  bool complete = false;
  std::optional<CachePurpose> cache_purpose;
  std::optional<std::uint64_t> cache_created_at;
  std::optional<std::string> cache_session_id;
};

// Keys in declared order; absent cache keys are left out, never null.
OrderedJson to_json(const MediaFile& file);
// Reads a record: the six required keys, the optional cache keys (null
// reads as absent), unknown keys ignored; duplicates, another purpose or
// trailing text fail. The error is a detail for "native_file: ".
Result<MediaFile> parse_record(std::string_view text);

struct WriteResult {
  std::uint64_t byte_length = 0;
  std::uint64_t next_offset = 0;
};
OrderedJson to_json(const WriteResult& result);

struct ReadResult {
  std::string data_base64;
  std::uint64_t byte_length = 0;
  bool eof = false;
};
OrderedJson to_json(const ReadResult& result);

struct PruneResult {
  std::vector<std::string> pruned_handles;  // ascending
  std::uint64_t pruned_bytes = 0;
  std::uint64_t skipped = 0;
};
OrderedJson to_json(const PruneResult& result);

class MediaStore {
 public:
  // Creates the root (and missing parents, mode 0700), sets it to 0700,
  // canonicalises it, takes the shared session lock (waiting) and draws the
  // session id. "invalid_cache_session_lock" when the lock file is a link.
  static Result<MediaStore> open(const std::string& root);

  const std::string& root() const { return root_; }
  const std::string& session_id() const { return session_id_; }

  // The root joined with "{handle}.{extension}"; "invalid_file_handle" for a
  // handle that is not canonical, kSymlinkHandle when the entry is a link.
  Result<std::string> path(std::string_view handle, std::string_view extension) const;

  Result<MediaFile> create_with_purpose(std::string_view name, std::string_view mime,
                                        std::uint64_t byte_length,
                                        std::optional<CachePurpose> purpose);
  Result<WriteResult> write(std::string_view handle, std::uint64_t offset,
                            std::string_view data_base64);
  Result<ReadResult> read(std::string_view handle, std::uint64_t offset, std::uint64_t length);
  Result<MediaFile> finish(std::string_view handle);
  // The record; a cache file is protected from pruning for this run.
  Result<MediaFile> stat(std::string_view handle);
  // The record, checked, with no side effect.
  Result<MediaFile> metadata(std::string_view handle) const;
  // Replaces the record through its temporary file (not the folder flush).
  Status save(const MediaFile& file) const;
  // Copies a sealed file to a new file at `destination` (mode 0600, never
  // replacing anything). A destination this call created is removed again
  // when the copy fails.
  Status export_to(std::string_view handle, const std::string& destination);
  // Copies a regular file from outside into a new sealed file (no purpose).
  // Anything else (a FIFO, a device) is refused without blocking; a failure
  // after the media file was made discards it.
  Result<MediaFile> import(const std::string& source, std::string_view name,
                           std::string_view mime);
  // Removes both files; an unknown handle is not an error.
  Status discard(std::string_view handle);
  Status protect_cache(std::string_view handle);

  // Removes cache files of earlier runs that are at least a day old, not
  // referenced, not protected and without sibling markers; does nothing
  // (skipped 1) while another pass or another process holding a store runs.
  Result<PruneResult> prune_cache(const std::vector<std::string>& referenced_handles);
  // The pass itself; call only while the session lock is held exclusively.
  Result<PruneResult> prune_cache_exclusive(const std::vector<std::string>& referenced_handles,
                                            std::uint64_t now_ms);

  bool session_usable() const { return shared_->usable.load(); }
  // Fault point for tests: the next retake of the shared session lock fails
  // as if the system had refused it.
  void fail_next_session_relock_for_testing() { shared_->fail_next_relock = true; }

 private:
  struct Shared {
    std::mutex lock_mutex;  // the session lock file
    UniqueFd lock_fd;
    UniqueFd root_fd;
    std::atomic<bool> usable{true};
    std::atomic<bool> fail_next_relock{false};
    std::mutex protected_mutex;
    std::unordered_set<std::string> protected_handles;
  };

  int dir() const { return shared_->root_fd.get(); }
  // The entry name, with path()'s checks.
  Result<std::string> entry(std::string_view handle, std::string_view extension) const;
  Result<bool> sibling_exists(std::string_view handle, std::string_view extension) const;
  bool is_protected(const std::string& handle) const;
  bool eligible(const MediaFile& file, std::uint64_t now_ms) const;

  std::string root_;
  std::string session_id_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvane::media_store
