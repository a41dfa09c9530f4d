// A second process of the app on one media folder: runs one upload worker
// period on the media root given as its argument and prints its outcome.
#include <cstdio>

#include "transfers/native_upload.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: upload_worker MEDIA_ROOT\n");
    return 2;
  }
  auto ran = orvane::native_upload::run(argv[1]);
  std::printf("%s\n", ran.ok() ? "ok" : ran.code().c_str());
  return ran.ok() ? 0 : 1;
}
