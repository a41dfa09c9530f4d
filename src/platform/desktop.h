// Desktop integration: handing a folder to the user's file manager.
#pragma once

#include <functional>
#include <string>

#include "common/status.h"

namespace orvane::platform {

// Asks the desktop (GIO's default handler for the folder's file: URI) to
// open `path`, without waiting for the program it starts. Fails with
// "desktop_open_failed: <reason>".
Status open_folder(const std::string& path);

// Replaces what open_folder does, for tests; an empty function restores
// the desktop's handler.
void set_folder_opener(std::function<Status(const std::string&)> opener);

}  // namespace orvane::platform
