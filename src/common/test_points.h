// Named points in crash-safe sequences where a test can stop the process or
// make a step fail, to check what each interruption leaves on disk.
//
// Nothing happens at a point unless a hook is installed: the release app
// installs none. orvane-cmd and the test app install the environment's
// (install_from_environment); native tests install their own.
#pragma once

#include <functional>
#include <string_view>

namespace orvane::test_points {

// Called at every point with its name; true makes the step fail there.
using Hook = std::function<bool(std::string_view point)>;

// Replaces the hook (an empty one removes it). Not for use while points run.
void install(Hook hook);

// True when the installed hook asks this step to fail.
bool reached(std::string_view point);

// ORVANE_TEST_CRASH_AT=<point>: the process kills itself (SIGKILL, as a
// power cut or forced quit would end it) when it reaches that point.
// ORVANE_TEST_FAIL_AT=<point>: the step at that point fails.
void install_from_environment();

}  // namespace orvane::test_points
