#pragma once

namespace orvane::shell::gtk {

// Injected at document start into the top frame of the app origin only.
extern const char kBridgeScript[];
// Added to the bridge when the link opener intercepts clicks.
extern const char kLinkOpenerScript[];
// Wraps a test file into an async function body run inside the page.
extern const char kTestHarnessPrefix[];
extern const char kTestHarnessSuffix[];

}  // namespace orvane::shell::gtk
