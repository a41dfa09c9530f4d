// Shell plugins that every host registers (see configure.h): the link
// opener (through GIO, so it works without a window) and process control.
#pragma once

#include <string>

#include "shell/api.h"

namespace orvane::shell {

// The link opener: opens allowed addresses in the system's default application.
Plugin opener_plugin(std::string service_url);
// Process control: restart (exit is not offered).
Plugin process_plugin();

}  // namespace orvane::shell
