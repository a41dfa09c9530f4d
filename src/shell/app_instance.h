// One Orvane process per set of application folders: two processes on the
// same folders would each overwrite what the other stored.
#pragma once

#include <string>
#include <vector>

#include "common/lock_file.h"
#include "common/status.h"
#include "shell/api.h"

namespace orvane::shell {

// The lock file kept in the data folder and in the config folder.
inline constexpr char kInstanceLockName[] = "instance.lock";

// Takes the instance lock in the data folder and in the config folder (where
// the client database lives), creating missing folders with mode 0700; empty
// paths are skipped, a folder given twice is locked once. The locks last as
// long as the returned holders. Fails with
// "app_folder_in_use: another Orvane process is using <folder>" while another
// process holds one of them, else with the folder's or lock file's error.
Result<std::vector<LockFile>> lock_app_folders(const AppPaths& paths);

// The application's name on the session bus: `identifier` for the default
// data folder, else `identifier` + ".d" + the first 16 hexadecimal digits of
// the SHA-256 of the canonical data folder, so that instances on other
// folders (tests, a second profile) never meet on one bus. Both paths are
// compared as given: pass canonical ones.
std::string application_id(const std::string& identifier, const std::string& data_dir,
                           const std::string& default_data_dir);

}  // namespace orvane::shell
