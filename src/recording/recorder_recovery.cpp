// Start-up recovery: what an earlier run of the app left unfinished. A
// manifest still "recording" or "paused" becomes "interrupted", its length
// and duration those of the audio in its file, whose header is made to say
// so; a cancelled recording loses its files but the tombstone; a photo
// capture cut short is cleared. A full disk may keep some of it from being
// written: that is tried again later, never given up, and the audio stays.
#include <string>

#include "platform/fragmented_mp4.h"
#include "recording/recorder.h"
#include "recording/recorder_internal.h"

namespace orvane::recorder {

using internal::canonical;
using internal::string_at;

// The audio of a recording that ended without its stop: the header is made
// to give the length of what was recorded (players show it), the recorded
// bytes stay. A file without the recorder's header plays nothing and stays
// as it is.
std::uint64_t Recorder::restate_duration(const std::string& id) const {
  auto full = path(id, "bin");
  if (!full) return 0;
  return platform::audio::restate_duration(*full).value_or(0);
}

Status Recorder::close_unfinished(Recording& r, const char* reason) const {
  const std::uint64_t audio_ms = restate_duration(r.recording_id);
  auto length = file_length(r.recording_id);
  if (!length) return length.status();
  r.status = "interrupted";
  r.ended_at = now();
  r.duration_ms = audio_ms;
  r.byte_length = *length;
  r.error = reason;
  r.checkpoint_at = now();
  return Status::Ok();
}

Status Recorder::recover() {
  Status first = Status::Ok();
  auto note = [&first](Status s) {
    if (!s && first) first = std::move(s);
  };
  auto manifests = ids("recording.json");
  if (!manifests) return manifests.status();
  for (const std::string& id : *manifests) {
    if (active_ && active_->recording_id == id) continue;
    auto gone = cancelled(id);
    if (!gone) {
      note(gone.status());
      continue;
    }
    if (*gone) {
      note(cleanup(id));
      continue;
    }
    auto r = load(id);
    if (!r) continue;
    if (r->status != "recording" && r->status != "paused") continue;
    if (Status s = close_unfinished(*r, kErrorStartupRecovery); !s) {
      note(std::move(s));
      continue;
    }
    r->capture_pending = 0;
    note(persist(*r));
  }
  auto markers = ids("capture.json");
  if (!markers) return first ? markers.status() : first;
  for (const std::string& photo_id : *markers) {
    auto marker = read(photo_id, "capture.json");
    if (!marker) continue;
    auto recording_id = string_at(*marker, "recordingId");
    if (string_at(*marker, "photoId") != photo_id || string_at(*marker, "source") != "album" ||
        !recording_id || !canonical(*recording_id)) {
      continue;
    }
    // A pick of this run is its own to finish.
    if (string_at(*marker, "session") == session_id()) continue;
    note(clear_photo_pending(photo_id));
  }
  return first;
}

void Recorder::owe_recovery(const std::string& code) {
  recovery_owed_ = code;
  untold_ = code;
}

void Recorder::retry_recovery() {
  if (!recover()) return;
  // Done before the user heard of it: nothing to tell any more.
  if (untold_ == recovery_owed_) untold_.reset();
  recovery_owed_.reset();
}

}  // namespace orvane::recorder
