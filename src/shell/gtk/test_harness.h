// Test builds only (orvane-test): wraps a --run-test file into an async
// function body run inside the page.
#pragma once

namespace orvane::shell::gtk {

extern const char kTestHarnessPrefix[];
extern const char kTestHarnessSuffix[];

}  // namespace orvane::shell::gtk
