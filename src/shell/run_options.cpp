#include <cstdio>
#include <cstring>

#include "shell/builder.h"

namespace orvane::shell {

// Without the test hooks (the app a user runs) every argument is left for
// GTK, which refuses the test options as unknown.
bool parse_run_options(int& argc, char** argv, [[maybe_unused]] RunOptions& options) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
#ifdef ORVANE_TEST_BUILD
    std::string_view arg = argv[i];
    if (arg == "--run-test" || arg == "--snapshot") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a file\n", argv[i]);
        return false;
      }
      (arg == "--run-test" ? options.run_test_file : options.snapshot_file) = argv[++i];
      continue;
    }
    if (arg == "--window-size") {
      if (i + 1 >= argc || std::sscanf(argv[i + 1], "%dx%d", &options.window_width, &options.window_height) != 2 ||
          options.window_width <= 0 || options.window_height <= 0) {
        std::fprintf(stderr, "--window-size needs WIDTHxHEIGHT\n");
        return false;
      }
      ++i;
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
