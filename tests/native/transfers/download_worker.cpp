// A second process of the app on one media folder: runs one download worker
// period on the media root given as its argument and prints its outcome.
// ORVANE_TEST_CRASH_AT / ORVANE_TEST_FAIL_AT name a point of the worker's
// steps where it dies or fails.
#include <cstdio>

#include "common/test_points.h"
#include "transfers/native_download.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: download_worker MEDIA_ROOT\n");
    return 2;
  }
  orvane::test_points::install_from_environment();
  auto ran = orvane::native_download::run(argv[1]);
  std::printf("%s\n", ran.ok() ? "ok" : ran.code().c_str());
  return ran.ok() ? 0 : 1;
}
