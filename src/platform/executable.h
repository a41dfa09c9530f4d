// Where this program runs from.
#pragma once

#include <string>

namespace orvane::platform {

// The canonical path of this program's executable, taken on the first call;
// start-up calls it early, before an install can move the file.
const std::string& executable_path();

}  // namespace orvane::platform
