// The recorder: every recording made on this machine, kept as plain files in
// the media folder next to the media store's files.
//
// Per recording id: `{id}.recording.json` (the manifest, rewritten at every
// change and every checkpoint), `{id}.bin` (the audio, written by the system
// audio recorder through the recorder bridge), `{id}.json` (its media file
// record, derived from the manifest) and, once cancelled, the tombstone
// `{id}.cancelled.json`, never removed. Meeting photos add, per photo id,
// `{photoId}.capture.json` (a pick in progress), the temporary
// `{photoId}.photo-source.tmp` and `{photoId}.photo-jpeg.tmp`, then
// `{photoId}.bin`, `{photoId}.json` and the photo manifest
// `{photoId}.photo.json`. Records are written atomically through
// `.recorder-{uuid}.tmp` and both flushes, so a crash leaves the old or the
// new version; the next start marks what was left "recording" or "paused"
// as "interrupted" and clears pending photo captures.
//
// No file is reached through a symbolic link: every entry is looked at and
// opened from the media folder's handle without following one, and checked
// on the open descriptor.
//
// One process owns the recorder: `.mac-recording.lock` is held with an
// exclusive advisory lock for the life of the process. Within it, the
// recorder sits behind one mutex (RecorderState), taken by every
// command step (work) and by the checkpoint thread every 5 seconds. The
// permission wait, the photo dialog and the photo conversion run without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "common/unique_fd.h"
#include "media/media_store.h"
#include "shell/api.h"

namespace orvane::recorder {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxRecordBytes = 16'384;
inline constexpr std::size_t kMaxListedEntries = 100'000;
inline constexpr std::uint64_t kCheckpointLimit = 1'999'934'463;
inline constexpr std::uint64_t kMaxAudioBytes = 1'999'999'999;
inline constexpr std::size_t kMaxPhotos = 20;
inline constexpr std::uint64_t kMaxPickedBytes = 25'165'824;
inline constexpr std::uint64_t kMaxPhotoBytes = 2'097'152;

inline constexpr char kLockName[] = ".mac-recording.lock";
inline constexpr char kCheckpointThreadName[] = "orvane-mac-reco";  // the system keeps 15 bytes
inline constexpr char kPhotoDialogTitle[] = "选择会议图片（仅使用这张图片，不读取整个相册）";

// The fixed explanations of a recording's abnormal end.
inline constexpr char kErrorStartupRecovery[] = "录音在退出或系统中断前未完成；本地文件已保留，可导出检查";
inline constexpr char kErrorListRecovery[] = "录音已结束但保存未确认；本地草稿已保留，可导出检查";
inline constexpr char kErrorDevice[] = "录音设备或系统中断；本地文件已保留，可导出检查";
inline constexpr char kErrorSizeLimit[] = "录音达到文件大小上限；已保留本地文件";
inline constexpr char kErrorCheckpoint[] = "录音恢复信息写盘失败；已结束并保留本地草稿";
inline constexpr char kErrorStart[] = "无法开始录音；本地草稿已保留";
inline constexpr char kErrorNeverStarted[] = "录音尚未开始；没有可播放音频";
inline constexpr char kErrorSealing[] = "录音封装未确认成功；本地文件已保留，可导出检查";
inline constexpr char kErrorEmptyOrLarge[] = "录音文件为空或超过限制；已保留本地草稿";
inline constexpr char kErrorFlush[] = "录音写盘未确认成功；已保留本地草稿";

// The manifest `{id}.recording.json`.
struct Recording {
  std::string recording_id;
  std::string handle;
  std::string name;
  std::string mime;
  std::string status;  // "recording", "paused", "completed", "interrupted"
  std::string started_at;
  std::optional<std::string> ended_at;
  std::uint64_t duration_ms = 0;
  std::uint64_t byte_length = 0;
  std::optional<std::string> error;
  std::uint64_t capture_pending = 0;
  std::string checkpoint_at;

  // The media file record of the audio.
  media_store::MediaFile media() const;
};

// The twelve keys in declared order (the file).
OrderedJson to_manifest(const Recording& r);
// The same keys sorted (every answer).
Json to_json(const Recording& r);
// Missing endedAt/error read as null, capturePending as 0, checkpointAt as "".
std::optional<Recording> parse_recording(std::string_view text);

// The current UTC time as RFC 3339 text with milliseconds and "Z".
std::string now();

class Recorder {
 public:
  Recorder(std::string root, UniqueFd root_fd, UniqueFd lock_fd);

  const std::string& root() const { return root_; }
  const std::string& session_id() const { return session_id_; }

  // The store.
  Result<std::string> path(const std::string& id, const std::string& extension) const;
  Result<OrderedJson> read(const std::string& id, const std::string& extension) const;
  Status save(const std::string& id, const std::string& extension, const OrderedJson& value) const;
  Status remove(const std::string& id, const std::string& extension) const;
  Result<std::vector<std::string>> ids(const std::string& extension) const;
  Result<bool> cancelled(const std::string& id) const;
  Result<std::uint64_t> pending(const std::string& id) const;
  Result<std::uint64_t> file_length(const std::string& id) const;
  Status validate_ownership(const std::string& id) const;
  Result<Recording> load(const std::string& id) const;
  Status persist(const Recording& r) const;

  // The life cycle; each call holds the recorder's mutex.
  Status reserve(const std::string& id);
  Result<Json> begin(const std::string& id, const std::optional<std::string>& permission_error);
  Result<Json> pause();
  Result<Json> resume();
  Result<Json> finish(const std::optional<std::string>& reason);
  Result<Json> cancel(const std::string& id);
  Result<Json> discard(const std::string& id);
  Status cleanup(const std::string& id);
  Result<Json> status();
  Result<Json> list();
  Result<std::optional<Recording>> snapshot();
  Status checkpoint();
  bool checkpoint_due() const { return active_.has_value() && native_active_; }
  // Runs one method other than "startRecording" by its name.
  Result<Json> dispatch(const std::string& method, const Json& request);

  // Meeting photos.
  Status prepare_photo(const std::string& recording_id, const std::string& photo_id);
  Result<Json> publish_photo(const std::string& recording_id, const std::string& photo_id);
  Status clear_photo_pending(const std::string& photo_id);
  Result<std::vector<OrderedJson>> photos(const std::string& recording_id) const;

  // Start-up recovery of manifests and photo captures (recorder_recovery.cpp):
  // every leftover is tried; the first failure is the answer.
  Status recover();
  // A recovery that failed at start-up (a full disk): the recorder opens all
  // the same, its first idle status tells the code, and each list tries the
  // recovery again until it succeeds.
  void owe_recovery(const std::string& code);

 private:
  // The entry name "{id}.{extension}" after path()'s checks.
  Result<std::string> entry(const std::string& id, const std::string& extension) const;
  // 1 exists (any type), 0 missing or not looked at.
  bool exists(const std::string& name) const;
  Result<std::string> read_text(const std::string& id, const std::string& extension) const;
  Status start_audio(const std::string& id);
  // Gives the audio file's header the length of the audio in it and answers
  // that length in milliseconds (0 when nothing in it plays).
  std::uint64_t restate_duration(const std::string& id) const;
  // A manifest left "recording" or "paused" by an earlier end: interrupted
  // with `reason`, its length and duration those of the audio in its file.
  Status close_unfinished(Recording& r, const char* reason) const;
  // The recovery again, in a running recorder: the active recording and this
  // session's photo captures are left alone.
  void retry_recovery();
  Result<Json> photo_discard(const std::string& recording_id, const Json& photo_id);

  std::string root_;
  UniqueFd root_fd_;
  UniqueFd lock_fd_;
  std::string session_id_;
  std::optional<Recording> active_;
  bool native_active_ = false;
  // A recording ended but its manifest could not be written (a full disk),
  // or the start-up recovery failed: the next idle status answers this code
  // once, as nothing else reaches the user.
  std::optional<std::string> untold_;
  std::optional<std::string> recovery_owed_;  // the code of the failed recovery
};

// The managed state: the process's one recorder behind its mutex.
struct RecorderState {
  explicit RecorderState(Recorder r) : recorder(std::move(r)) {}
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  Recorder recorder;
};

// Opens the recorder on the media folder: canonical path, the lock, the
// recovery, the checkpoint thread.
Result<std::shared_ptr<RecorderState>> init(const std::string& media_root);

// Runs `operation` on the blocking pool with the recorder locked.
Result<Json> work(shell::AppHandle& app, std::function<Result<Json>(Recorder&)> operation);
// Runs a recorder method by name; "startRecording" is the three-step start.
Result<Json> call(shell::AppHandle& app, const std::string& method, const Json& request);
// Nothing when the microphone may be used, else the permission's code.
Status permission();
// The whole photo pick of one recording.
Result<Json> pick_photo(shell::AppHandle& app, const std::string& recording_id);
// Copies the picked file into the media folder and converts it to the JPEG
// `{photoId}.photo-jpeg.tmp`.
Status compress_photo(const std::string& media_root, const std::string& photo_id,
                      const std::string& picked);

}  // namespace orvane::recorder
