// The one start-up recipe. The GTK app (lib.cpp), orvane-cmd, the
// benchmarks and the native tests all register the same things through it,
// in this order: the SQL facility with the client database's migrations,
// the link opener, the native command dispatcher holding every module's
// command table (commands.h), process control, and the drag hooks.
//
// A new module adds its plugin (if it has one) here and its command table
// in commands.cpp; what only the test app may do stays in lib.cpp.
#pragma once

#include <memory>

#include "common/status.h"
#include "shell/builder.h"
#include "shell/headless_app.h"

namespace orvane {

// Fails when the command tables give a name twice.
Status configure(shell::Builder& builder);

// The recipe on the host without a window, its plugins set up and ready
// for calls; a failure is the start-up failure's text.
Result<std::unique_ptr<shell::HeadlessApp>> headless_app(shell::AppPaths paths);

}  // namespace orvane
