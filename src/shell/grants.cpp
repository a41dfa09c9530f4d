#include "shell/grants.h"

#include <array>
#include <string>
#include <vector>

#include "common/ascii.h"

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

bool is_app_page(const Caller& caller) {
  return caller.window_label == "main" && caller.origin == kAppOrigin;
}

bool is_granted(std::string_view command, const Caller& caller) {
  if (!is_app_page(caller)) return false;
  for (auto granted : kGranted) {
    if (granted == command) return true;
  }
  return false;
}

namespace {

constexpr auto hex_digit = ascii::hex_value;

// One round of percent-decoding; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Removes "." and ".." segments, taking "\\" for "/" as some servers do.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = slashed;
  bool trailing_slash = false;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    trailing_slash = slash != std::string_view::npos && rest.empty();
    if (segment == ".") {
      trailing_slash = true;
    } else if (segment == "..") {
      if (segments.size() > 1) segments.pop_back();  // never above the root
      trailing_slash = true;
    } else {
      segments.push_back(segment);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  if (trailing_slash) out.push_back('/');
  return out;
}

constexpr std::string_view kDownloads = "/downloads/";

// The path lies in /downloads/ and names something there.
bool inside_downloads(std::string_view path) {
  return path.size() > kDownloads.size() && path.substr(0, kDownloads.size()) == kDownloads;
}

}  // namespace

bool opener_allows(std::string_view url, std::string_view service_url) {
  UrlParts target = split_url(url);
  UrlParts service = split_url(service_url);
  if (!target.ok || !service.ok || target.scheme != "https") return false;
  if (target.host != service.host) return false;
  if (!inside_downloads(target.path)) return false;
  // No dot segments, encoded or not, to climb out of /downloads/.
  for (std::string_view bad : {"/../", "/./", "%2e", "%2E", "\\"}) {
    if (target.path.find(bad) != std::string::npos) return false;
  }
  if (target.path.size() >= 3 && target.path.compare(target.path.size() - 3, 3, "/..") == 0) {
    return false;
  }
  // A server may decode the path (more than once) and then resolve what it
  // finds: "..%2f" is a step up there. Every decoding must stay inside.
  std::string path = target.path;
  for (int round = 0; round < 4; ++round) {
    if (path.find('\0') != std::string::npos) return false;
    if (!inside_downloads(remove_dot_segments(path))) return false;
    std::string decoded = percent_decode(path);
    if (decoded == path) return true;
    path = std::move(decoded);
  }
  return false;  // still encoded after four rounds: nothing real looks like that
}

}  // namespace orvane::shell
