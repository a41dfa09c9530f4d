// Private folders: directories that this program creates are mode 0700.
#pragma once

#include <string>

#include "common/status.h"

namespace orvane {

// Creates `path` and any missing parents, each new one with mode 0700
// (whatever the umask). Existing directories keep their modes. Fails with
// "<path>: <system error>" when a component cannot be created or is not a
// directory.
Status create_private_dirs(const std::string& path);

}  // namespace orvane
