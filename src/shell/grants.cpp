#include "shell/grants.h"

#include <array>
#include <string>

namespace orvane::shell {
namespace {

constexpr std::array<std::string_view, 9> kGranted{
    "plugin:sql|load",      "plugin:sql|execute",   "plugin:sql|select",
    "plugin:sql|close",     "plugin:app|version",   "plugin:event|listen",
    "plugin:event|unlisten", "plugin:process|restart", "plugin:opener|open_url",
};

// Lower-cases the host and strips a default port; nothing when the URL has
// no "scheme://host" form.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
  bool ok = false;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return parts;
  for (char c : url.substr(0, scheme_end)) {
    parts.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return parts;
  for (char c : authority) parts.host.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (parts.scheme == "https" && parts.host.size() > 4 &&
      parts.host.compare(parts.host.size() - 4, 4, ":443") == 0) {
    parts.host.resize(parts.host.size() - 4);
  }
  if (path_start != std::string_view::npos) {
    std::string_view tail = rest.substr(path_start);
    parts.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  }
  parts.ok = true;
  return parts;
}

}  // namespace

bool is_shell_command(std::string_view command) { return command.rfind("plugin:", 0) == 0; }

bool is_granted(std::string_view command, const Caller& caller) {
  if (caller.window_label != "main" || caller.origin != kAppOrigin) return false;
  for (auto granted : kGranted) {
    if (granted == command) return true;
  }
  return false;
}

bool opener_allows(std::string_view url, std::string_view service_url) {
  UrlParts target = split_url(url);
  UrlParts service = split_url(service_url);
  if (!target.ok || !service.ok || target.scheme != "https") return false;
  if (target.host != service.host) return false;
  if (target.path.rfind("/downloads/", 0) != 0) return false;
  // No dot segments, encoded or not, to climb out of /downloads/.
  for (std::string_view bad : {"/../", "/./", "%2e", "%2E", "\\"}) {
    if (target.path.find(bad) != std::string::npos) return false;
  }
  return target.path.size() > std::string_view("/downloads/").size() &&
         (target.path.size() < 3 || target.path.compare(target.path.size() - 3, 3, "/..") != 0);
}

}  // namespace orvane::shell
