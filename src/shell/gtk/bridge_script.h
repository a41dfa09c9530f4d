#pragma once

namespace orvane::shell::gtk {

// Injected at document start into the top frame of the app origin only.
extern const char kBridgeScript[];
// Added to the bridge when the link opener intercepts clicks.
extern const char kLinkOpenerScript[];

}  // namespace orvane::shell::gtk
