// The test build (orvane-test) only: a few native_test_ commands that
// exercise the bridge (echo, events, channels) in front of the real dispatcher,
// and one that plays a file drag over the main window through the shell's two
// drag hooks (`native_test_drag`).
#pragma once

#include <memory>

#include "shell/api.h"

namespace orvane::shell {

std::shared_ptr<CommandHandler> with_test_commands(std::shared_ptr<CommandHandler> next,
                                                   DragHook window_drag = nullptr,
                                                   DragHook webview_drag = nullptr);

}  // namespace orvane::shell
