// The note_store module's command table (note_store_commands.cpp), joined at
// start-up by commands.cpp.
#pragma once

#include "shell/dispatcher.h"

namespace orvane::note_store {

shell::CommandTable command_table();

}  // namespace orvane::note_store
