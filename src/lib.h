// Start-up of the desktop program: registers the shell facilities, the
// plugins and the command dispatcher in a fixed order, builds the application
// context on its own thread (8 MiB stack), then hands the main thread to the
// event loop. Start-up failures end the process with status 101.
#pragma once

namespace orvane::lib {

int run(int argc, char** argv);

}  // namespace orvane::lib
