/*
 * Readies the application's folders and claims them for this process. lock_app_folders makes and
 * resolves each folder, takes a lock file inside it, data folder before config folder, and hands
 * the locks to the caller. application_id only derives a name from paths and takes no lock.
 */
#include "shell/app_instance.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/private_dir.h"
#include "common/sha256.h"

namespace orvane::shell {

namespace {

Result<std::string> canonical_folder(const std::string& path) {
  if (Status s = create_private_dirs(path); !s) return s;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Status::Error(path + ": " + std::strerror(errno));
  std::string out = resolved;
  ::free(resolved);
  return out;
}

}  // namespace

Result<std::vector<LockFile>> lock_app_folders(const AppPaths& paths) {
  std::vector<LockFile> held;
  std::vector<std::string> locked;
  for (const std::string* folder : {&paths.data_dir, &paths.config_dir}) {
    if (folder->empty()) continue;
    auto canonical = canonical_folder(*folder);
    if (!canonical) return canonical.status();
    if (std::find(locked.begin(), locked.end(), *canonical) != locked.end()) continue;
    auto lock = LockFile::acquire(*canonical + "/" + kInstanceLockName);
    if (!lock) {
      if (lock.code().rfind(kLockFileBusy, 0) == 0) {
        return Status::Error("app_folder_in_use: another Orvane process is using " + *canonical);
      }
      // Returning early destroys the locks already in held, so a failure on the config folder also
      // lets go of the data folder.
      return lock.status();
    }
    held.push_back(std::move(*lock));
    locked.push_back(*canonical);
  }
  return held;
}

std::string application_id(const std::string& identifier, const std::string& data_dir,
                           const std::string& default_data_dir) {
  if (data_dir == default_data_dir) return identifier;
  // The letter in ".d" keeps the last name element from starting with a digit, which bus names
  // forbid.
  return identifier + ".d" + sha256_hex(data_dir).substr(0, 16);
}

}  // namespace orvane::shell
