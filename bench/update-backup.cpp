// Times one bundle backup (snapshot, verified copy into the update store,
// second snapshot, record) of the bundle given, as the install makes it.
// Usage: orvane-bench-update-backup BUNDLE CACHE_DIR   (prints milliseconds)
#include <chrono>
#include <cstdio>

#include "update/bundle.h"
#include "update/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BUNDLE CACHE_DIR\n", argv[0]);
    return 2;
  }
  using namespace orvane::update_state;
  const auto start = std::chrono::steady_clock::now();
  auto store = Store::open(argv[2]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.code().c_str());
    return 1;
  }
  auto backup = prepare_backup(*store, argv[1]);
  if (!backup) {
    std::fprintf(stderr, "%s\n", backup.code().c_str());
    return 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", ms);
  return 0;
}
