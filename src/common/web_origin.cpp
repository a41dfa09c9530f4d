#include "common/web_origin.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii.h"

namespace orvane::web_origin {

namespace {

using ascii::hex_value;
using ascii::is_digit;
using ascii::is_hex;

// The URL standard's IPv6 parser for the text between the brackets. An
// embedded IPv4 part is refused: the serialiser writes it in hex, so such
// an address is never in normal form.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && p < s.size() && is_hex(s[p])) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(s[p]));
      ++p;
      ++length;
    }
    if (p < s.size()) {
      if (s[p] != ':') return std::nullopt;
      ++p;
      if (p == s.size()) return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces
// becomes "::".
std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    for (std::uint16_t v = address[i]; v != 0; v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece.empty() ? "0" : piece;
    if (i != 7) out += ':';
  }
  return out;
}

bool canonical_ipv6(std::string_view inner) {
  auto address = parse_ipv6(inner);
  return address && serialise_ipv6(*address) == inner;
}

// Characters that the URL standard never lets into a domain.
bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// The host parser's IPv4 test: a last label (after dropping one trailing
// empty one) made of digits, or "0x" and hex digits, makes the host an
// IPv4 address.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

// Four decimal parts from 0 to 255 without leading zeros: the serialised
// form of every IPv4 host.
bool canonical_ipv4(std::string_view host) {
  int parts = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part =
        host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) {
      return false;
    }
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The URL standard's domain-to-ASCII (UTS #46, non-transitional, bidi and
// joiner checks, no hyphen or length checks), as the web view uses it.
const UIDNA* idna() {
  static const UIDNA* const instance = [] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &error);
    return U_SUCCESS(error) ? made : nullptr;
  }();
  return instance;
}

constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// True when the host parser gives back exactly `host`. Non-ASCII never
// does (it comes out as Punycode), nor does anything the parser lowers,
// percent-decodes or rewrites as an IPv4 address.
bool canonical_domain(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || forbidden_in_domain(u)) return false;
  }
  const UIDNA* converter = idna();
  if (!converter) return false;
  // One byte more than the host: a longer result overflows and differs.
  std::string out(host.size() + 1, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode error = U_ZERO_ERROR;
  const int32_t length =
      uidna_nameToASCII_UTF8(converter, host.data(), static_cast<int32_t>(host.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &error);
  if (U_FAILURE(error) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
  if (std::string_view(out.data(), static_cast<std::size_t>(length)) != host) return false;
  return !ends_in_number(host) || canonical_ipv4(host);
}

// Decimal without leading zeros, at most 65535, and never the default 443,
// which the serialiser leaves out.
bool canonical_port(std::string_view port) {
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) {
    return false;
  }
  if (port.size() > 1 && port[0] == '0') return false;
  const int value = std::stoi(std::string(port));
  return value <= 65535 && value != 443;
}

}  // namespace

bool canonical_https_origin(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view rest = text.substr(kScheme.size());
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || !canonical_ipv6(rest.substr(1, close - 1))) {
      return false;
    }
    rest = rest.substr(close + 1);
  } else {
    // Outside brackets a colon is never part of a host.
    const std::size_t colon = rest.find(':');
    if (!canonical_domain(rest.substr(0, colon))) return false;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && canonical_port(rest.substr(1));
}

}  // namespace orvane::web_origin
