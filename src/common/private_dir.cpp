#include "common/private_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace orvane {

namespace {

Status fail(const std::string& path, int error) {
  return Status::Error(path + ": " + std::strerror(error));
}

}  // namespace

Status create_private_dirs(const std::string& path) {
  if (path.empty()) return Status::Error("empty directory path");
  // Walk the components from the root so every missing one gets 0700.
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0700) == 0) {
      // The umask can only clear bits, but make the mode exact anyway.
      if (::chmod(part.c_str(), 0700) != 0) return fail(part, errno);
      continue;
    }
    if (errno != EEXIST) return fail(part, errno);
    struct stat st {};
    if (::stat(part.c_str(), &st) != 0) return fail(part, errno);
    if (!S_ISDIR(st.st_mode)) return fail(part, ENOTDIR);
  }
  return Status::Ok();
}

}  // namespace orvane
