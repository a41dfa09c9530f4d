// Start-up of the desktop program: registers what the start-up recipe
// (configure.h) names, and the test app's hooks, builds the application
// context on its own thread (8 MiB stack), then hands the main thread to the
// event loop. Start-up failures end the process with status 101.
#pragma once

namespace orvane::lib {

int run(int argc, char** argv);

}  // namespace orvane::lib
