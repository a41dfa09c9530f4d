// The system audio recorder on Linux: GStreamer records the default input
// (a microphone through PulseAudio or PipeWire's Pulse server, never an
// output monitor) as AAC, 16 kHz mono, 32 kbit/s, in a fragmented MPEG-4
// file written straight to our own descriptor of the audio file. Every
// finished one-second fragment is on disk, so a killed recording still
// plays up to its last second.
//
// These are the bodies of the recorder bridge's functions; the bridge runs
// them on the main loop's thread, except the waits (await_audio, settle),
// which run on the caller's. The state is guarded by its own mutex all the
// same, so shutdown() may come from any thread.
//
// There is no per-application microphone consent on Linux: permission is
// granted. Test builds may force other answers (TestHooks).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvane::platform::audio {

struct TestHooks {
  // "tone": a live test tone (audiotestsrc) instead of the sound server.
  std::string source;
  // "denied" (0), "undeclared" (2) or "unanswered" (no answer until
  // shutdown): the permission's answer; empty: granted.
  std::string microphone;
  // The permission wait in milliseconds; 0: the standard 120 s.
  std::uint64_t permission_wait_ms = 0;
  // Called on the thread that checks a stopped recording's file, first.
  std::function<void()> checking_file;
};

// ORVANE_TEST_AUDIO_SOURCE, ORVANE_TEST_MICROPHONE and
// ORVANE_TEST_PERMISSION_WAIT_MS.
TestHooks test_hooks_from_environment();
// Only the test app and orvane-cmd call this; the release app never does.
void enable_test_hooks(TestHooks hooks);

// How long the recorder waits for a permission answer.
std::chrono::milliseconds permission_wait();

// Calls `answer` once with 1 granted, 0 not granted, 2 no usage declared.
void request_permission(std::function<void(std::int32_t)> answer);

struct Snapshot {
  std::uint64_t elapsed_ms = 0;
  std::int32_t recording = 0;
  std::int32_t failed = 0;
};

// 0 recording, 1 not permitted, 2 no input device, 3 failed, 4 already running.
std::int32_t start(const char* path);
// After a start answered 0, on the caller's thread (never the loop's): waits
// until the first audio has reached the file, since a sound server may take
// a second or two to deliver it. 0 flowing; 3 failed or nothing came, and
// the recorder is dropped.
std::int32_t await_audio();
Snapshot snapshot();
// 0 paused; 1 none running or failed.
std::int32_t pause();
// 0 recording again; 1 none running, failed or refused.
std::int32_t resume();
// A stop in two halves, so that the loop never waits for the end of the
// stream nor for the check of a long file: end() takes the running recorder
// and asks for the end of its stream; settle(), on the caller's thread,
// waits for it and checks the file.
struct Ending {
  struct Impl;
  std::shared_ptr<Impl> impl;  // none when no recorder ran
};
Ending end();
// 0 stopped and the file decodes to at least one audio frame; 1 otherwise.
std::int32_t settle(Ending ending);

// The milliseconds of audio that decode from the MPEG-4 file at `path` (a
// cut-off fragmented file included); 0 when nothing decodes.
std::uint64_t decoded_ms(const std::string& path);

// As the process ends: a running recording is dropped as a kill would
// leave it (its finished fragments stay), and an unanswered permission
// request is answered 0.
void shutdown();

}  // namespace orvane::platform::audio
