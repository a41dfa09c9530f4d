#include "recording/recording_bridge.h"

#include <functional>

#include "platform/audio_recorder.h"
#include "platform/image_converter.h"
#include "platform/main_loop.h"

namespace ml = orvane::platform::main_loop;
namespace audio = orvane::platform::audio;

extern "C" {

void ov_recording_permission(ov_permission_callback callback, void* context) {
  // No prompt to show on Linux: the answer needs no loop and never waits.
  audio::request_permission([callback, context](std::int32_t result) { callback(context, result); });
}

std::int32_t ov_recording_start(const char* path) {
  const std::int32_t started = ml::run_sync<std::int32_t>([path] { return audio::start(path); }, 3);
  // "Recording" only once the sound reaches the file.
  return started == 0 ? audio::await_audio() : started;
}

OvRecordingSnapshot ov_recording_snapshot(void) {
  const audio::Snapshot s = ml::run_sync<audio::Snapshot>([] { return audio::snapshot(); }, audio::Snapshot{});
  return OvRecordingSnapshot{s.elapsed_ms, s.recording, s.failed};
}

std::int32_t ov_recording_pause(void) {
  return ml::run_sync<std::int32_t>([] { return audio::pause(); }, 1);
}

std::int32_t ov_recording_resume(void) {
  return ml::run_sync<std::int32_t>([] { return audio::resume(); }, 1);
}

std::int32_t ov_recording_stop(void) {
  // The end of the stream and the check of the file (seconds for a long
  // recording) are waited for here, not on the loop.
  return audio::settle(ml::run_sync<audio::Ending>([] { return audio::end(); }, audio::Ending{}));
}

std::int32_t ov_recording_photo(const char* source, const char* output) {
  return orvane::platform::image::convert_photo(source, output);
}

}
