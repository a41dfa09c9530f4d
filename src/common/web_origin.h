// Web origins as the URL standard serialises them.
#pragma once

#include <string_view>

namespace orvane::web_origin {

// True when `text` is an https origin exactly as the URL parser serialises
// it: "https://", the host in normal form (a domain after UTS #46
// domain-to-ASCII, an IPv4 address, or a bracketed IPv6 address), and
// ":port" only for a port other than 443; no user, path, query or fragment.
bool canonical_https_origin(std::string_view text);

}  // namespace orvane::web_origin
