#include <cstdio>
#include <cstring>

#include "shell/builder.h"

namespace orvane::shell {

bool parse_run_options(int& argc, char** argv, RunOptions& options) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
#ifdef ORVANE_TEST_BUILD
    if (arg == "--run-test" || arg == "--snapshot") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a file\n", argv[i]);
        return false;
      }
      (arg == "--run-test" ? options.run_test_file : options.snapshot_file) = argv[++i];
      continue;
    }
    if (arg == "--empty-page") {
      options.empty_page = true;
      continue;
    }
#endif
    argv[out++] = argv[i];
  }
  argc = out;
  argv[argc] = nullptr;
  return true;
}

}  // namespace orvane::shell
