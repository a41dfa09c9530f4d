// The link opener's address check: https on the service host, inside
// /downloads/ however the path is encoded.
#include <gtest/gtest.h>

#include <string>

#include "shell/grants.h"

namespace orvane::shell {
namespace {

// Passes two fixed lists of addresses to opener_allows with one service origin: the first must be
// allowed, the second refused. Host case, an explicit :443, a query, a fragment and ordinary
// percent escapes make no difference, while a dot-dot segment, an escaped separator, the bare
// folder or another scheme, host or user part does.
TEST(Opener, OnlyPathsThatStayInDownloadsAreOpened) {
  const std::string service = "https://orvane.app";
  for (const std::string url : {
           "https://orvane.app/downloads/Orvane-0.9.14-macOS-universal.dmg",
           "https://ORVANE.app:443/downloads/x.apk?from=app#top",
           "https://orvane.app/downloads/file%20name.exe",
           "https://orvane.app/downloads/%E4%B8%AD.dmg",
           "https://orvane.app/downloads/a/b..c",
       }) {
    EXPECT_TRUE(opener_allows(url, service)) << url;
  }
  // One round of decoding is not enough to judge these: %25252e becomes %252e, then %2e, then a
  // dot. By contrast a/b..c above passes, since its dots are not a segment of their own.
  for (const std::string url : {
           "https://orvane.app/downloads/..%2fx",
           "https://orvane.app/downloads/..%2Fx",
           "https://orvane.app/downloads/..%5cx",
           "https://orvane.app/downloads/a/..%2f..%2fx",
           "https://orvane.app/downloads/..%252fx",
           "https://orvane.app/downloads/%252e%252e%252fx",
           "https://orvane.app/downloads/%25252e%25252e%25252fx",
           "https://orvane.app/downloads/..%2f",
           "https://orvane.app/downloads/x%00.dmg",
           "https://orvane.app/downloads/%2e%2e/x",
           "https://orvane.app/downloads/../x",
           "https://orvane.app/downloads/",
           "https://orvane.app/downloads",
           "https://orvane.app/other/x",
           "http://orvane.app/downloads/x",
           "https://example.org/downloads/x",
           "https://user@orvane.app/downloads/x",
           "file:///downloads/x",
       }) {
    EXPECT_FALSE(opener_allows(url, service)) << url;
  }
}

}  // namespace
}  // namespace orvane::shell
