// What the native benchmarks share: a clock, shell commands for the plain
// tools they are measured against, and the temporary folder a run works in.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace orvane::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `s` as one word for /bin/sh.
inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("failed: " + command.substr(0, 120));
}

// Runs `body` in a new folder under the temporary directory, removed
// afterwards whatever happens. A thrown error is printed as "bench/NAME: …";
// the answer is the process status (0, or 1 when the folder could not be
// made or `body` threw).
inline int in_temp_folder(const char* name,
                          const std::function<void(const std::filesystem::path&)>& body) {
  namespace fs = std::filesystem;
  std::string pattern =
      (fs::temp_directory_path() / (std::string("orvane-bench-") + name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  int status = 0;
  try {
    body(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench/%s: %s\n", name, e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}

}  // namespace orvane::bench
