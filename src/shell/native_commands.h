// The table of native commands: every feature adds its `native_…` commands
// here, so the app and orvane-cmd dispatch exactly the same set. A command
// whose feature is not built yet is absent and answers "Command … not found".
#pragma once

#include "shell/dispatcher.h"

namespace orvane::shell {

void register_native_commands(NativeCommandDispatcher& dispatcher);

}  // namespace orvane::shell
