// The page's styles name macOS fonts (the system face, then the Chinese
// one); none is installed on Linux, and the web process pays for every name
// it cannot find, for each size and weight, before its first frame. A small
// fontconfig file maps those names to the fonts that show in their place
// anyway (so nothing drawn changes) and includes the system configuration.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform::font_aliases {

// The configuration: the aliases, then the system's own `system_config`.
std::string config_text(std::string_view system_config);

// Writes `<dir>/fonts.conf` (when its text differs; the folder is made 0700)
// and points FONTCONFIG_FILE at it, for this process and the WebKit
// processes it starts. Call it before GTK or fontconfig starts. Returns the
// folder, which the web process's sandbox must be given; nullopt when the
// environment already names a configuration of its own (left as it is) or
// the file cannot be written (fonts are then looked up as before).
std::optional<std::string> install(const std::string& dir);

// A launch context for programs handed a file or address: without the
// configuration set by `install`, so they see the user's own. Never null.
GAppLaunchContext* launch_context();

}  // namespace orvane::platform::font_aliases
