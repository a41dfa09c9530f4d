/*
 * Turns a request path into a status, headers and bytes from the asset provider. serve_asset
 * decodes the path, tries a short list of candidate names and takes the first that yields bytes,
 * asking PreparedAssets before the provider. A worker can fill PreparedAssets through prepare
 * while take hands files out; one mutex guards their shared state, and a condition variable lets
 * take wait for a file in progress. HTML answers also get the policy built by complete_csp.
 */
#include "shell/asset_server.h"

#include <algorithm>
#include <array>
#include <regex>

#include "common/ascii.h"

namespace orvane::shell {
namespace {

using ascii::hex_value;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Decodes once and then checks the result for "..", so "%2e%2e" is refused too, while "%252e"
// becomes the literal text "%2e".
std::optional<std::string> decode_request_path(std::string_view raw) {
  // Query and fragment never name a file.
  raw = raw.substr(0, std::min(raw.find('?'), raw.find('#')));
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" passes.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hex_value(raw[i + 1]);
      int lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0' || c == '\\') return std::nullopt;
    out.push_back(c);
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  std::size_t start = 0;
  // Only whole segments count, so "/a..b" passes. The <= also admits the empty segment after a
  // final slash; compare accepts a start equal to the size.
  while (start <= out.size()) {
    std::size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    if (out.compare(start, end - start, "..") == 0) return std::nullopt;
    start = end + 1;
  }
  return out;
}

std::string complete_csp(std::string_view csp, const std::vector<std::string>& script_hashes,
                         const std::vector<std::string>& style_hashes) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    std::string d = trim(csp.substr(start, end - start));
    if (!d.empty()) directives.push_back(std::move(d));
    start = end + 1;
  }
  // A directive matches on its name followed by a space or the end, so "script-src-elem" is not
  // taken for "script-src". With one hash H, "default-src 'none'; script-src blob:" becomes
  // "default-src 'none'; script-src blob: 'self' H".
  auto extend = [&directives](std::string_view name, const std::vector<std::string>& hashes,
                              bool add_when_missing) {
    auto it = std::find_if(directives.begin(), directives.end(), [&](const std::string& d) {
      return d == name || (d.size() > name.size() && d.compare(0, name.size(), name) == 0 &&
                           d[name.size()] == ' ');
    });
    if (it == directives.end()) {
      if (!add_when_missing) return;
      directives.emplace_back(name);
      it = directives.end() - 1;
    }
    if (it->find(" 'self'") == std::string::npos) *it += " 'self'";
    for (const auto& h : hashes) *it += " " + h;
  };
  // A script-src added here replaces the default-src fallback for scripts. Without style hashes
  // style-src is left alone, because creating it would override default-src for styles in the same
  // way.
  extend("script-src", script_hashes, true);
  if (!style_hashes.empty()) extend("style-src", style_hashes, true);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string mime_type_for(std::string_view path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(path, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

void PreparedAssets::prepare(const assets::AssetProvider& provider, const std::string& page) {
  {
    std::lock_guard lock(mutex_);
    // Raised before the page is read, so take waits until it is known which files are coming
    // instead of missing them.
    reading_page_ = true;
  }
  std::optional<std::string> markup = provider.get(page);
  std::vector<std::string> named;
  if (markup) {
    // Takes double-quoted paths with a single leading slash: "/app.js" matches, "//host/app.js"
    // and "/" do not.
    static const std::regex kReference(R"re(\b(?:src|href)="(/[^"/][^"]*)")re");
    for (std::sregex_iterator it(markup->begin(), markup->end(), kReference), end; it != end;
         ++it) {
      std::string path = (*it)[1];
      // The icon, for one, is named twice.
      if (path != page && provider.find(path) &&
          std::find(named.begin(), named.end(), path) == named.end()) {
        named.push_back(std::move(path));
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (markup) ready_[page] = std::move(*markup);
    // Changed under the same lock as the flag, so no waiter sees the page done but its files not
    // yet pending.
    pending_.insert(named.begin(), named.end());
    reading_page_ = false;
  }
  changed_.notify_all();
  for (const std::string& path : named) {
    std::optional<std::string> bytes = provider.get(path);
    {
      std::lock_guard lock(mutex_);
      // erase returns 0 once clear has run, and the bytes are then dropped. The path leaves
      // pending_ even when decompression failed, so a waiter wakes and gets nothing.
      if (pending_.erase(path) && bytes) ready_[path] = std::move(*bytes);
    }
    changed_.notify_all();
  }
}

std::optional<std::string> PreparedAssets::take(const std::string& path) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !reading_page_ && !pending_.contains(path); });
  auto it = ready_.find(path);
  if (it == ready_.end()) return std::nullopt;
  std::string bytes = std::move(it->second);
  ready_.erase(it);
  return bytes;
}

void PreparedAssets::clear() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  ready_.clear();
}

AssetResponse serve_asset(const assets::AssetProvider& provider, std::string_view raw_path,
                          std::string_view configured_csp, PreparedAssets* prepared) {
  AssetResponse response;
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  auto path = decode_request_path(raw_path);
  if (!path) {
    response.status = 400;
    response.mime = "text/plain";
    response.body = "bad request path";
    return response;
  }
  std::optional<std::string> body;
  std::string resolved;
  // An empty path or "/" is the page; "/x" may be "/x.html" or "/x/index.html".
  std::string base = *path == "/" ? std::string() : *path;
  if (ends_with(base, "/")) base.pop_back();
  // For "/notes/" this tries "/notes/", "/notes.html", "/notes/index.html", then "/index.html".
  // Bytes that fail to decompress count as missing, so the search goes on.
  for (const std::string& candidate :
       {*path, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (candidate == "/") continue;
    if (prepared) body = prepared->take(candidate);
    if (!body) body = provider.get(candidate);
    if (body) {
      resolved = candidate;
      break;
    }
  }
  if (!body) {
    response.status = 404;
    response.mime = "text/plain";
    response.body = "not found";
    return response;
  }
  response.resolved_path = resolved;
  // The type follows the file found, not the path asked for: "/notes" answered by "/notes.html" is
  // text/html.
  response.mime = mime_type_for(resolved);
  response.body = std::move(*body);
  if (ends_with(resolved, ".html")) {
    response.mime += ";charset=utf-8";
    response.headers.emplace_back("Content-Security-Policy",
                                  complete_csp(configured_csp, provider.csp_hashes(resolved)));
  } else if (response.mime.rfind("text/", 0) == 0 || response.mime == "application/json" ||
             response.mime == "application/manifest+json") {
    response.mime += ";charset=utf-8";
  }
  return response;
}

}  // namespace orvane::shell
