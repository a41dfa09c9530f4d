// The self-update's command table (`native_app_update`) and its start-up
// clean-up.
#pragma once

#include "shell/dispatcher.h"

namespace orvane::update_state {

shell::CommandTable command_table();

// At start, on the blocking pool: the folders that an update's install,
// cut short, left beside the bundle go.
shell::Plugin staging_cleanup_plugin();

}  // namespace orvane::update_state
