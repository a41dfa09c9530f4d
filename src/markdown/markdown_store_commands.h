// The markdown_store module's command table (markdown_store_commands.cpp),
// joined at start-up by commands.cpp.
#pragma once

#include "shell/dispatcher.h"

namespace orvane::markdown_store {

shell::CommandTable command_table();

}  // namespace orvane::markdown_store
