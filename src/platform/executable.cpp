/*
 * Resolves /proc/self/exe once and keeps the result until the process ends, empty when it cannot
 * be resolved.
 */
#include "platform/executable.h"

#include <stdlib.h>

namespace orvane::platform {

const std::string& executable_path() {
  static const std::string path = [] {
    char* resolved = ::realpath("/proc/self/exe", nullptr);
    std::string out = resolved ? resolved : "";
    ::free(resolved);
    return out;
  }();
  return path;
}

}  // namespace orvane::platform
