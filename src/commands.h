// The program's native commands (`native_…`). Each module keeps its own
// table in <module>_commands.cpp: one row per command with its name, where
// it runs, the code it answers from a window other than "main" (if it is
// main-window only) and the adapter that reads its request and calls the
// module. Start-up joins the tables here.
//
// A new module: write <module>_commands.h and .cpp beside its store (the
// store itself never sees the dispatcher) and add its table to the list in
// commands.cpp.
#pragma once

#include <vector>

#include "common/status.h"
#include "shell/dispatcher.h"

namespace orvane {

// Every module's table, in start-up order.
std::vector<shell::CommandTable> native_command_tables();

// Adds every table to `dispatcher`. A name given twice (in one table or in
// two) fails the start: "native command <name> is registered twice".
Status register_native_commands(shell::NativeCommandDispatcher& dispatcher);

}  // namespace orvane
