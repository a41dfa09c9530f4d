// The recorder's two costs, each measured in one run:
//  - a checkpoint of the active recording in a media folder that holds
//    10,000 other files, beside the same checkpoint in a folder holding only
//    the recording, as a ratio (a checkpoint lists the folder for photo
//    captures, so it grows with the folder);
//  - the CPU time that recording costs per recorded minute (a live test tone
//    through the whole encoder chain to the file), beside the minute itself,
//    as the share of one core.
//
// Usage: orvane-bench-recorder [FILES [SECONDS]]   (default 10000 20)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/uuid.h"
#include "recording/recorder.h"
#include "platform/audio_recorder.h"
#include "platform/main_loop.h"
#include "recording/recording_bridge.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace rec = orvane::recorder;

double cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Seconds per checkpoint of a reserved recording in `folder`.
double checkpoint_seconds(const fs::path& folder, int rounds) {
  auto state = rec::init(folder.string());
  if (!state) throw std::runtime_error("init: " + state.code());
  std::lock_guard lock((*state)->mutex);
  rec::Recorder& r = (*state)->recorder;
  if (orvane::Status s = r.reserve(orvane::uuid::new_v4()); !s) throw std::runtime_error("reserve: " + s.code());
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (orvane::Status s = r.checkpoint(); !s) throw std::runtime_error("checkpoint: " + s.code());
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 10000;
  const long seconds = argc > 2 ? std::atol(argv[2]) : 20;
  if (files < 0 || seconds <= 0) {
    std::fprintf(stderr, "usage: %s [FILES [SECONDS]]\n", argv[0]);
    return 2;
  }
  char pattern[] = "/tmp/orvane-bench-recorder-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path base = pattern;
  try {
    const fs::path lone = base / "lone", crowded = base / "crowded";
    fs::create_directories(lone);
    fs::create_directories(crowded);
    for (long i = 0; i < files; ++i) {
      const std::string id = orvane::uuid::new_v4();
      std::ofstream(crowded / (id + (i % 2 ? ".json" : ".bin"))) << "x";
    }
    const int rounds = 50;
    const double alone = checkpoint_seconds(lone, rounds);
    const double beside = checkpoint_seconds(crowded, rounds);
    std::printf("checkpoint beside %ld files: %.2f ms | alone: %.2f ms | ratio %.1f\n", files, beside * 1000,
                alone * 1000, beside / alone);
    std::printf("goal: well inside the 5 s checkpoint period (under 100 ms)\n");

    orvane::platform::audio::TestHooks hooks;
    hooks.source = "tone";
    orvane::platform::audio::enable_test_hooks(hooks);
    orvane::platform::main_loop::LoopThread loop;
    const fs::path audio = base / "tone.bin";
    std::ofstream(audio).close();
    const double cpu_before = cpu_seconds();
    if (ov_recording_start(audio.c_str()) != 0) throw std::runtime_error("the recorder did not start");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const OvRecordingSnapshot snap = ov_recording_snapshot();
    const int stopped = ov_recording_stop();
    const double cpu = cpu_seconds() - cpu_before;
    if (stopped != 0 || snap.elapsed_ms == 0) throw std::runtime_error("the recording did not complete");
    const double per_minute = cpu * 60000.0 / static_cast<double>(snap.elapsed_ms);
    std::printf("recording: %.2f CPU s per recorded minute | a minute: 60 s | share of one core %.3f\n", per_minute,
                per_minute / 60.0);
    std::printf("goal: share under 0.05 (stop and its decode check included)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench/recorder: %s\n", e.what());
    fs::remove_all(base);
    return 1;
  }
  fs::remove_all(base);
  return 0;
}
