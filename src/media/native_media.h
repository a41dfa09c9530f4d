// The plugin "native-media": the web client's only road to the media folder.
//
// Its setup runs once before the event loop: it opens the media store on
// `native-media` in the application data folder, opens the recorder on it
// (its lock, the recovery of unfinished recordings and photo captures, the
// checkpoint thread), then registers RecorderState, MediaState (the
// store behind one mutex) and DropState (the empty drag-and-drop registry)
// and installs the drop intake. A failure ends the start.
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

shell::Plugin init();

}  // namespace orvane::native_media
