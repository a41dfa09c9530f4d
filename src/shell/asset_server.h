// How the app origin answers a request: the path is percent-decoded, looked
// up, tried with ".html" and "/index.html", and otherwise answered with the
// page, so every unknown path yields the page. HTML answers carry the policy
// completed with the script hashes; nothing else carries a policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.h"

namespace orvane::shell {

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::string resolved_path;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Percent-decodes a request path. Nothing for malformed escapes, NUL bytes,
// backslashes or a ".." segment.
std::optional<std::string> decode_request_path(std::string_view raw);

// The policy with `script-src` added or given 'self', followed by the hashes;
// `style-src` likewise only when there are style hashes.
std::string complete_csp(std::string_view csp, const std::vector<std::string>& script_hashes,
                         const std::vector<std::string>& style_hashes = {});

std::string mime_type_for(std::string_view path);

AssetResponse serve_asset(const assets::AssetProvider& provider, std::string_view raw_path,
                          std::string_view configured_csp);

}  // namespace orvane::shell
