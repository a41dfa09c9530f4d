// The plugin "native-media": the web client's only road to the media folder.
// What media/ offers the recorder and the transfer queues: the media store
// (media_store.h), the store behind one mutex (MediaState) with its two work
// functions, the request readers (native_media_requests.h) and `plain`
// (native_media_commands.h). The plugin itself is put together in
// configure.cpp, as its setup also opens the recorder and its exit stops the
// transfer workers.
//
// Commands reach the store only through the two work functions, which run
// the disk work on the blocking pool:
//  - file_work holds the mutex for the whole operation;
//  - source_work holds it only to copy the store, then runs on the copy,
//    so packing a folder does not stall other file work.
// An operation that ends abnormally (throws) while holding the mutex marks
// it broken for the rest of the process: every later call answers
// "native_file_lock_failed" without running.
#pragma once

#include <functional>
#include <mutex>

#include "common/status.h"
#include "media/media_store.h"
#include "shell/api.h"

namespace orvane::native_media {

using Json = shell::Json;

inline constexpr char kPluginName[] = "native-media";
inline constexpr char kMediaFolderName[] = "native-media";

inline constexpr char kFileLockFailed[] = "native_file_lock_failed";
inline constexpr char kSourceUnavailable[] = "folder_source_unavailable";
// The shell's text for a blocking job that ended without a result.
inline constexpr char kJobFailed[] = "native_command_failed";

struct MediaState {
  explicit MediaState(media_store::MediaStore s) : store(std::move(s)) {}
  std::mutex mutex;
  bool broken = false;  // guarded by mutex
  media_store::MediaStore store;
};

using FileOperation = std::function<Result<Json>(media_store::MediaStore&)>;
using SourceOperation = std::function<Result<Json>(media_store::MediaStore)>;

// Runs `operation` on the blocking pool with the store locked throughout.
Result<Json> file_work(shell::AppHandle& app, FileOperation operation);
// Copies the store under the lock, then runs `operation` on the copy without it.
Result<Json> source_work(shell::AppHandle& app, SourceOperation operation);

}  // namespace orvane::native_media
