#pragma once

#include <string>
#include <string_view>

namespace orvane::shell::gtk {

// Injected at document start into the top frame of the app origin only. It
// puts `token` in front of every message it posts; the shell answers only
// messages that carry it (kBridgeTokenLength hex digits).
inline constexpr std::size_t kBridgeTokenLength = 64;
std::string bridge_script(std::string_view token);
// Added to the bridge when the link opener intercepts clicks.
extern const char kLinkOpenerScript[];

}  // namespace orvane::shell::gtk
