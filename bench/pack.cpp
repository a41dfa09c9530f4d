// Folder packing of a 1 GB folder of 1,000 files into a media file (plan,
// stored ZIP, flush, seal), beside `cat` of the same files into one file
// followed by `sync` on it, in one run, as a ratio of the two times
// (cat+sync / packing; 1.0 means packing is as fast as the plain copy).
//
// Usage: orvane-bench-pack [FILES [BYTES_PER_FILE]]   (default 1000 1000000)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "media/folder_transfer.h"
#include "media/media_store.h"
#include "lib/native_bench.h"

namespace {

namespace fs = std::filesystem;
using orvane::bench::Clock;
using orvane::bench::in_temp_folder;
using orvane::bench::run_shell;
using orvane::bench::seconds_since;
using orvane::bench::shell_quoted;

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 1000;
  const long bytes = argc > 2 ? std::atol(argv[2]) : 1'000'000;
  if (files < 1 || bytes < 1) {
    std::fprintf(stderr, "usage: %s [FILES [BYTES_PER_FILE]]\n", argv[0]);
    return 2;
  }
  return in_temp_folder("pack", [&](const fs::path& dir) {
    const fs::path folder = dir / "Folder";
    fs::create_directories(folder);
    // Incompressible data, so neither side gains from the file system.
    std::mt19937_64 random(42);
    std::string data(static_cast<std::size_t>(bytes), '\0');
    std::string list;
    for (long i = 0; i < files; ++i) {
      for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
        const std::uint64_t v = random();
        std::memcpy(data.data() + k, &v, 8);
      }
      const fs::path f = folder / ("file-" + std::to_string(i) + ".bin");
      std::ofstream(f, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      list += " " + shell_quoted(f.string());
    }
    // Both sides read from the page cache.
    run_shell("sync; cat" + list + " > /dev/null");

    const fs::path joined = dir / "joined.bin";
    auto start = Clock::now();
    run_shell("cat" + list + " > " + shell_quoted(joined.string()) + " && sync " + shell_quoted(joined.string()));
    const double plain = seconds_since(start);
    fs::remove(joined);
    run_shell("sync");

    auto store = orvane::media_store::MediaStore::open((dir / "native-media").string());
    if (!store) throw std::runtime_error(store.code());
    start = Clock::now();
    auto plan = orvane::folder_transfer::desktop::prepare(folder.string(), store->root());
    if (!plan) throw std::runtime_error(plan.code());
    auto packed = orvane::folder_transfer::desktop::import(*store, *plan);
    if (!packed) throw std::runtime_error(packed.code());
    const double pack = seconds_since(start);

    const double total_mb = static_cast<double>(files) * static_cast<double>(bytes) / 1e6;
    std::printf("%ld files, %.0f MB: pack %.2f s (%.0f MB/s) | cat+sync %.2f s (%.0f MB/s) | ratio %.2f\n",
                files, total_mb, pack, total_mb / pack, plain, total_mb / plain, plain / pack);
    std::printf("goal: ratio at least 0.8\n");
  });
}
