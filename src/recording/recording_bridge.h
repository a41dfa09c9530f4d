// The recorder bridge: plain functions with plain arguments and 32-bit
// results between the recorder (worker threads) and the system audio
// recorder and image converter (src/platform/).
//
// Audio calls run on the main loop's thread: a caller on any other thread
// blocks until the loop has run the call. The waits for the first audio
// of a start and for the end of a stop, and the stop's check of the file,
// run on the calling thread, so the loop (the window) never waits for them. Once the loop has ended
// (or where none runs) a call answers at once without running: start 3, pause, resume and stop 1,
// the snapshot all zero. Nothing that runs on the loop may wait for the recorder's mutex, whose
// holders call these functions. The permission request never blocks: its answer comes through the
// callback, which owns the context. The photo conversion runs on the
// calling thread, never on the loop.
#pragma once

#include <cstdint>

extern "C" {

typedef void (*ov_permission_callback)(void* context, std::int32_t result);

struct OvRecordingSnapshot {
  std::uint64_t elapsed_ms;
  std::int32_t recording;
  std::int32_t failed;
};

// Answers later through `callback`: 1 granted, 0 not granted, 2 no usage
// declared.
void ov_recording_permission(ov_permission_callback callback, void* context);
// 0 recording, 1 microphone not granted, 2 no input device, 3 failed, 4 a
// recorder already runs.
std::int32_t ov_recording_start(const char* path);
// Elapsed milliseconds, recording 1 while recording (not paused), failed 1
// after a failure or when none runs.
OvRecordingSnapshot ov_recording_snapshot(void);
// 0 paused; 1 none or failed.
std::int32_t ov_recording_pause(void);
// 0 recording again; 1 none, failed or refused.
std::int32_t ov_recording_resume(void);
// 0 stopped and the file holds readable audio; 1 otherwise (also when none ran).
std::int32_t ov_recording_stop(void);
// 0 written, 1 failed, 2 too large.
std::int32_t ov_recording_photo(const char* source, const char* output);

}
