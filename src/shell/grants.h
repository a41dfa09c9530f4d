// Which shell commands the page may call. Only what the web client uses is
// granted, only to the window "main", and only for pages of the app origin.
// The program's own native_ commands need no grant.
#pragma once

#include <string_view>

#include "shell/api.h"

namespace orvane::shell {

// The origin of the app's own pages.
inline constexpr char kAppOrigin[] = "orvane://localhost";

bool is_shell_command(std::string_view command);
// The window "main" showing a page of the app origin.
bool is_app_page(const Caller& caller);
// An app page calling a command on the list.
bool is_granted(std::string_view command, const Caller& caller);

// The link opener takes only https addresses on the service host under
// /downloads/.
bool opener_allows(std::string_view url, std::string_view service_url);

}  // namespace orvane::shell
