// Serving rules of the app origin, checked against the real embedded table.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "shell/asset_server.h"
#include "shell/config.h"

namespace orvane::shell {
namespace {

// Built on the first call and then shared, so the tests all read one provider over the embedded
// table and stream pointers from `find` can be compared between calls.
const assets::AssetProvider& provider() {
  static assets::AssetProvider p(assets::embedded_table());
  return p;
}

// The built-in config is parsed on the first call only; each caller gets a copy of the cached
// policy text.
std::string configured_csp() {
  static std::string csp = parse_config(builtin_config_text())->csp;
  return csp;
}

// Names are compared exactly, case included, and the first match wins. An absent header and an
// empty one both give "", which is what the tests compare with to show that no policy was sent.
std::string header(const AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

// 32 digest bytes encode to 44 characters, the last one `=`. EVP_EncodeBlock also writes a closing
// NUL, which `n` leaves out, so 45 of the 64 bytes are used.
std::string base64_sha256(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, 32);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Eight characters of the name vary, so the script is found by pattern. The match must cover the
// whole path; with no match the result is empty, and callers assert against that before using it.
std::string main_script_path() {
  for (const auto& p : provider().paths()) {
    if (std::regex_match(p, std::regex("/assets/index-[A-Za-z0-9_-]{8}\\.release\\.js"))) return p;
  }
  return {};
}

std::string stylesheet_path() {
  for (const auto& p : provider().paths()) {
    if (std::regex_match(p, std::regex("/assets/index-[A-Za-z0-9_-]{8}\\.css"))) return p;
  }
  return {};
}

TEST(AssetServer, UnknownAndEmptyPathsServeThePageWithPolicy) {
  auto page = provider().get("/index.html");
  ASSERT_TRUE(page.has_value());
  // None of these is an error: an unknown path, even one that looks like a script, gets the page
  // with status 200. `%69` is an encoded `i`, so the last path names the page itself once decoded.
  for (std::string path : {"", "/", "/index.html", "/notes/123", "/missing.html", "/assets/nope.release.js",
                           "/index", "/?q=1", "/%69ndex.html"}) {
    SCOPED_TRACE(path);
    AssetResponse r = serve_asset(provider(), path, configured_csp());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.resolved_path, "/index.html");
    EXPECT_EQ(r.mime, "text/html;charset=utf-8");
    EXPECT_EQ(r.body, *page);
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_NE(header(r, "Content-Security-Policy").find("script-src 'self' 'sha256-"), std::string::npos);
  }
}

TEST(AssetServer, PolicyHasOneHashPerScriptFile) {
  AssetResponse r = serve_asset(provider(), "/", configured_csp());
  std::string csp = header(r, "Content-Security-Policy");
  // The configured directives stay in order; script-src comes last.
  EXPECT_EQ(csp.rfind(configured_csp(), 0), 0u) << csp;
  // Since script-src is last, the rest of the header is this one directive. If it were absent,
  // `substr` would throw on npos and the test would fail.
  std::string script_src = csp.substr(csp.find("script-src"));
  std::regex hash_re("'sha256-[A-Za-z0-9+/]{43}='");
  std::vector<std::string> hashes;
  for (std::sregex_iterator it(script_src.begin(), script_src.end(), hash_re), end; it != end; ++it) {
    // 53 is two quotes, the 7 characters of `sha256-` and 44 of base64.
    EXPECT_EQ(it->str().size(), 53u);
    hashes.push_back(it->str());
  }
  std::vector<std::string> expected;
  for (const auto& path : provider().paths()) {
    // The size check comes first because `size() - 3` is unsigned and would wrap on a shorter
    // path.
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0) {
      expected.push_back("'sha256-" + base64_sha256(*provider().get(path)) + "'");
    }
  }
  // Without a script in the table, two empty lists would compare equal and the test would prove
  // nothing.
  ASSERT_FALSE(expected.empty());
  // The order of hashes in the header is not part of the rule, so both lists are sorted. Comparing
  // them whole still catches a missing, extra or repeated hash.
  std::sort(hashes.begin(), hashes.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hashes, expected);
}

TEST(AssetServer, NonPageFilesCarryNoPolicyAndTheirOwnType) {
  struct Case {
    std::string path;
    std::string mime;
  } cases[] = {
      {stylesheet_path(), "text/css;charset=utf-8"},
      {main_script_path(), "text/javascript;charset=utf-8"},
      {"/manifest.webmanifest", "application/manifest+json;charset=utf-8"},
      {"/assets/orvane-icon-v3-512.png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty path is served as the page, so a failed lookup has to stop here, before it shows up
    // as a confusing type mismatch.
    ASSERT_FALSE(c.path.empty());
    AssetResponse r = serve_asset(provider(), c.path, configured_csp());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.resolved_path, c.path);
    EXPECT_EQ(r.mime, c.mime);
    EXPECT_EQ(header(r, "Content-Security-Policy"), "");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  }
}

TEST(AssetServer, ServedBytesEqualTheBuiltFiles) {
  for (const auto& path : provider().paths()) {
    if (path == "/index.html") continue;  // re-serialised when embedded
    SCOPED_TRACE(path);
    // Table paths start with a slash, so they append directly to the build directory. Binary mode
    // keeps the bytes unchanged for the comparison.
    std::ifstream in(std::string(ORVANE_DIST_DIR) + path, std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(serve_asset(provider(), path, configured_csp()).body, file.str());
  }
}

TEST(AssetServer, RefusesClimbingAndMalformedPaths) {
  // These get 400 and not the page fallback. `%2e%2e` decodes to `..`, `%zz` is not hex, `%4` is
  // cut short, `%00` is a NUL and `%5c` a backslash. The second path is refused although it would
  // lead back to an existing file.
  for (std::string path : {"/../etc/passwd", "/assets/../index.html", "/%2e%2e/secret", "/a/%2E%2E",
                           "/bad%zz", "/trunc%4", "/nul%00.js", "/back%5cslash"}) {
    SCOPED_TRACE(path);
    AssetResponse r = serve_asset(provider(), path, configured_csp());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(header(r, "Content-Security-Policy"), "");
  }
}

TEST(AssetServer, CompletesPolicyDirectives) {
  std::vector<std::string> h{"'sha256-a'", "'sha256-b'"};
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'"},
      {"script-src https://x; img-src data:", "script-src https://x 'self' 'sha256-a' 'sha256-b'; img-src data:"},
      {"script-src 'self'", "script-src 'self' 'sha256-a' 'sha256-b'"},
      {"script-src-elem x; default-src y", "script-src-elem x; default-src y; script-src 'self' 'sha256-a' 'sha256-b'"},
  };
  // A missing script-src is appended at the end; an existing one is extended where it stands, and
  // `'self'` is not repeated. script-src-elem is a different directive, so it does not count as
  // script-src.
  for (const auto& c : cases) EXPECT_EQ(complete_csp(c.in, h), c.out) << c.in;
  // No style hashes: style-src stays as configured.
  EXPECT_EQ(complete_csp("style-src 'unsafe-inline'", {}), "style-src 'unsafe-inline'; script-src 'self'");
}

TEST(AssetServer, BrokenStreamIsNotServed) {
  const unsigned char garbage[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(assets::brotli_decompress(garbage, sizeof(garbage), 5).has_value());
  // A valid stream whose length differs from the recorded size is refused too.
  const auto* entry = provider().find("/manifest.webmanifest");
  ASSERT_NE(entry, nullptr);
  // One byte off is enough for refusal. The next call passes the same stream with its true size,
  // so the length alone makes the difference.
  EXPECT_FALSE(assets::brotli_decompress(entry->stream, entry->stream_size, entry->size - 1).has_value());
  EXPECT_TRUE(assets::brotli_decompress(entry->stream, entry->stream_size, entry->size).has_value());
}

// The page and what its markup names are served from the prepared copies,
// each once, with the same bytes as a direct decompression; what the page
// does not name, a second request and anything after `clear` are
// decompressed on the request.
TEST(AssetServer, PreparedFilesAreTheSameBytesAndHandedOutOnce) {
  PreparedAssets prepared;
  prepared.prepare(provider(), "/index.html");
  const std::string script = main_script_path();
  const std::string sheet = stylesheet_path();
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(sheet.empty());
  std::string unnamed;
  for (const auto& p : provider().paths()) {
    if (p.rfind("/assets/jsQR-", 0) == 0) unnamed = p;
  }
  ASSERT_FALSE(unnamed.empty());
  // A file the page does not name was never prepared, so there is nothing to take even on the
  // first try.
  EXPECT_FALSE(prepared.take(unnamed).has_value());

  struct Case {
    std::string raw;
    std::string resolved;
  };
  for (const Case& c : {Case{"/", "/index.html"}, Case{script, script}}) {
    SCOPED_TRACE(c.raw);
    // This request uses up the prepared copy; the next one passes no prepared set and decompresses
    // directly, which gives the reference to compare with.
    AssetResponse served = serve_asset(provider(), c.raw, configured_csp(), &prepared);
    AssetResponse direct = serve_asset(provider(), c.raw, configured_csp());
    EXPECT_EQ(served.resolved_path, c.resolved);
    EXPECT_EQ(served.body, direct.body);
    EXPECT_EQ(served.headers, direct.headers);
    EXPECT_FALSE(prepared.take(c.resolved).has_value());  // handed out once
    // The copy is gone by now, so this covers the fallback: same set, same body, decompressed on
    // the request.
    EXPECT_EQ(serve_asset(provider(), c.raw, configured_csp(), &prepared).body, direct.body);
  }
  auto sheet_bytes = prepared.take(sheet);
  ASSERT_TRUE(sheet_bytes.has_value());
  EXPECT_EQ(*sheet_bytes, serve_asset(provider(), sheet, configured_csp()).body);
  std::string icon;
  for (const auto& p : provider().paths()) {
    if (std::regex_match(p, std::regex("/assets/orvane-icon-192-[A-Za-z0-9_-]{8}\\.png"))) icon = p;
  }
  ASSERT_FALSE(icon.empty());
  prepared.clear();
  // The icon has not been requested before, so the empty result comes from `clear` and not from an
  // earlier take.
  EXPECT_FALSE(prepared.take(icon).has_value());
  EXPECT_EQ(serve_asset(provider(), icon, configured_csp(), &prepared).body,
            serve_asset(provider(), icon, configured_csp()).body);
}

TEST(AssetServer, IdenticalFilesShareOneStream) {
  const auto* a = provider().find("/manifest.webmanifest");
  const assets::AssetEntry* b = nullptr;
  for (const auto& p : provider().paths()) {
    if (std::regex_match(p, std::regex("/assets/manifest-[A-Za-z0-9_-]{8}\\.webmanifest"))) b = provider().find(p);
  }
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Comparing pointers, not bytes, is what shows that both names refer to one stored stream.
  EXPECT_EQ(a->stream, b->stream);
}

}  // namespace
}  // namespace orvane::shell
