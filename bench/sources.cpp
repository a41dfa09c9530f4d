// A first scan of a recording source of 2,000 files (1 GiB in all), which
// hashes every file, beside `sha256sum` of the same files, in one run, as a
// ratio of the two times (sha256sum / scan; 1.0 means the scan hashes as
// fast as the plain tool). Then a rescan of the unchanged folder, which
// reads no file again.
//
// Usage: orvane-bench-sources [FILES [BYTES_PER_FILE]]   (default 2000 536871)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "media/media_store.h"
#include "recording/recording_sources.h"
#include "lib/native_bench.h"

namespace {

namespace fs = std::filesystem;
using orvane::bench::Clock;
using orvane::bench::in_temp_folder;
using orvane::bench::run_shell;
using orvane::bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 2000;
  const long bytes = argc > 2 ? std::atol(argv[2]) : 536'871;  // 2,000 of them make 1 GiB
  if (files < 1 || bytes < 1) {
    std::fprintf(stderr, "usage: %s [FILES [BYTES_PER_FILE]]\n", argv[0]);
    return 2;
  }
  return in_temp_folder("sources", [&](const fs::path& temp) {
    const fs::path dir = fs::canonical(temp);
    const fs::path folder = dir / "Recordings";
    fs::create_directories(folder);
    std::mt19937_64 random(42);
    std::string data(static_cast<std::size_t>(bytes), '\0');
    // Settled files: a scan leaves files changed in the last 30 s for later.
    const struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    for (long i = 0; i < files; ++i) {
      for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
        const std::uint64_t v = random();
        std::memcpy(data.data() + k, &v, 8);
      }
      const fs::path f = folder / ("memo-" + std::to_string(i) + ".m4a");
      std::ofstream(f, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      ::utimensat(AT_FDCWD, f.c_str(), old, 0);
    }
    // Both sides read from the page cache.
    const std::string quoted = "'" + folder.string() + "'";
    run_shell("cat " + quoted + "/*.m4a > /dev/null");

    auto start = Clock::now();
    run_shell("sha256sum " + quoted + "/*.m4a > /dev/null");
    const double plain = seconds_since(start);

    auto store = orvane::media_store::MediaStore::open((dir / "native-media").string());
    if (!store) throw std::runtime_error(store.code());
    auto source = orvane::recording_sources::add(*store, folder.string(), "folder");
    if (!source) throw std::runtime_error(source.code());
    start = Clock::now();
    auto first = orvane::recording_sources::scan(*store, source->source_id);
    const double scan = seconds_since(start);
    if (!first) throw std::runtime_error(first.code());
    if (first->items.size() != static_cast<std::size_t>(files)) throw std::runtime_error("not every file listed");
    start = Clock::now();
    auto again = orvane::recording_sources::scan(*store, source->source_id);
    const double rescan = seconds_since(start);
    if (!again) throw std::runtime_error(again.code());

    const double total_mb = static_cast<double>(files) * static_cast<double>(bytes) / 1e6;
    std::printf("%ld files, %.0f MB: first scan %.2f s (%.0f MB/s) | sha256sum %.2f s (%.0f MB/s) | ratio %.2f\n",
                files, total_mb, scan, total_mb / scan, plain, total_mb / plain, plain / scan);
    std::printf("goal: ratio at least 0.8\n");
    std::printf("rescan unchanged: %.3f s | goal: under 1 s\n", rescan);
  });
}
