// The self-update's command table (`native_app_update`) and its start-up
// clean-up.
#pragma once

#include "shell/dispatcher.h"

namespace orvane::update_state {

shell::CommandTable command_table();

// At start: what a download or a backup, cut short, left in the update
// store goes (unless an update call of another instance is at work there),
// before any command runs; then, on the blocking pool, the folders that an
// install, cut short, left beside the bundle.
shell::Plugin staging_cleanup_plugin();

}  // namespace orvane::update_state
