#pragma once

#include <string>

#include "shell/api.h"

namespace orvane::shell {

// The link opener: opens allowed addresses in the system's default application.
Plugin opener_plugin(std::string service_url);
// Process control: restart (exit is not offered).
Plugin process_plugin();

}  // namespace orvane::shell
