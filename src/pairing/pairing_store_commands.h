// The pairing_store module's command table (pairing_store_commands.cpp), joined at
// start-up by commands.cpp.
#pragma once

#include "shell/dispatcher.h"

namespace orvane::pairing_store {

shell::CommandTable command_table();

}  // namespace orvane::pairing_store
