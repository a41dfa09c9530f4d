// How the app origin answers a request: the path is percent-decoded, looked
// up, tried with ".html" and "/index.html", and otherwise answered with the
// page, so every unknown path yields the page. HTML answers carry the policy
// completed with the script hashes; nothing else carries a policy.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

// The page and the files its markup names, decompressed on a worker while
// the web process starts: the main loop serves one request at a time, and
// decompressing the script there held back the stylesheet the first frame
// waits for. Each file is handed out once; `clear` drops what was not.
class PreparedAssets {
 public:
  // Decompresses `page`, then each "/..." path of its src and href
  // attributes that the provider holds.
  void prepare(const assets::AssetProvider& provider, const std::string& page);
  // The prepared bytes of `path`, waiting while they are being made;
  // nothing when they are not prepared (or were handed out already).
  std::optional<std::string> take(const std::string& path);
  void clear();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_page_ = false;
  std::set<std::string> pending_;
  std::map<std::string, std::string> ready_;
};

// `prepared`, when given, is asked first for each file.
AssetResponse serve_asset(const assets::AssetProvider& provider, std::string_view raw_path,
                          std::string_view configured_csp, PreparedAssets* prepared = nullptr);

}  // namespace orvane::shell
