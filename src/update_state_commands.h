// The self-update's command table: `native_app_update`.
#pragma once

#include "shell/dispatcher.h"

namespace orvane::update_state {

shell::CommandTable command_table();

}  // namespace orvane::update_state
