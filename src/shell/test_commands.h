// The test build (orvane-test) only: a few native_test_ commands that
// exercise the bridge (echo, events, channels) in front of the real dispatcher.
#pragma once

#include <memory>

#include "shell/api.h"

namespace orvane::shell {

std::shared_ptr<CommandHandler> with_test_commands(std::shared_ptr<CommandHandler> next);

}  // namespace orvane::shell
