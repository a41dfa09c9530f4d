// The page's styles name macOS fonts (the system face, then the Chinese
// one); none is installed on Linux, and the web process pays for every name
// it cannot find, for each size and weight, before its first frame. A small
// fontconfig file maps those names to the fonts that show in their place
// anyway (so nothing drawn changes), includes the system configuration, and
// then drops from each lookup the family names no installed font carries.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform::font_aliases {

// The configuration: the aliases, then the system's own `system_config`,
// then, for each name in `absent`, a rule that drops it from a lookup's
// family list unless it is the name asked for.
std::string config_text(std::string_view system_config, const std::vector<std::string>& absent = {});

// The family names that `system_config` adds to a lookup of one of the
// page's fonts or of a generic family (with the page's language and
// without) that no installed font carries, each as often as one lookup
// holds it. The web process compares every name of a lookup's list with
// every font, for each size and weight it draws (over a hundred names, of
// which a few are installed); a name no font carries never decides which
// font is taken, so dropping it changes no choice. Empty when the
// configuration cannot be loaded.
std::vector<std::string> absent_families(std::string_view system_config);

// Writes `<dir>/fonts.conf` (when its text differs; the folder is made 0700)
// and points FONTCONFIG_FILE at it, for this process and the WebKit
// processes it starts. Call it before GTK or fontconfig starts. Returns the
// folder, which the web process's sandbox must be given; nullopt when the
// environment already names a configuration of its own (left as it is) or
// the file cannot be written (fonts are then looked up as before).
std::optional<std::string> install(const std::string& dir);

// The page's font stacks restated for the web view as a user style sheet,
// each name with an alias replaced by its stand-in and repeats dropped:
// the fonts drawn stay the same, but the web process looks up two families
// for Chinese text instead of four (each lookup runs the whole system
// configuration, for every size and weight). Meant only where `install`
// succeeded; the user sheet's important declarations win over the page's.
std::string stylesheet();

// `stack` (a CSS font-family list) with the aliased names replaced.
std::string resolved_stack(std::string_view stack);

// A launch context for programs handed a file or address: without the
// configuration set by `install`, so they see the user's own. Never null.
GAppLaunchContext* launch_context();

}  // namespace orvane::platform::font_aliases
