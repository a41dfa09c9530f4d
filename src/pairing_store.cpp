#include "pairing_store.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "note_store.h"

namespace orvane::pairing_store {

namespace {

constexpr std::array<std::string_view, 4> kMembers = {"sessionId", "serverUrl", "serverToken",
                                                      "vaultKey"};

// ---- base64url ----

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded URL-safe alphabet only; the spare bits of the last character
// must be zero.
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  if (buffer != 0) return std::nullopt;
  return out;
}

std::string encode_base64url(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 0x3F];
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

// ---- the origin ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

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

// ---- statements ----

// Written only while none of the three configuration rows holds a value
// other than null or "": a stored pairingImportId alone does not block.
constexpr std::string_view kConditionalWrite = R"SQL(
INSERT INTO meta (key, value_json)
  SELECT column1, column2
    FROM (VALUES ('serverUrl', $1), ('serverToken', $2), ('vaultKey', $3), ('pairingImportId', $4))
   WHERE NOT EXISTS (SELECT 1 FROM meta
                      WHERE key IN ('serverUrl', 'serverToken', 'vaultKey')
                        AND value_json NOT IN ('null', '""'))
  ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json
)SQL";

constexpr std::string_view kCountMatching = R"SQL(
SELECT count(*) AS matching FROM meta
 WHERE (key = 'serverUrl' AND value_json = $1)
    OR (key = 'serverToken' AND value_json = $2)
    OR (key = 'vaultKey' AND value_json = $3)
    OR (key = 'pairingImportId' AND value_json = $4)
)SQL";

}  // namespace

// ---- reading ----

Result<ImportRequest> read_import_request(const Json& v) {
  // Unknown members are refused, unlike the general record reader.
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      if (std::find(kMembers.begin(), kMembers.end(), key) == kMembers.end()) {
        return Result<ImportRequest>::Error("unknown field `" + key +
                                            "`, expected one of `sessionId`, `serverUrl`, "
                                            "`serverToken`, `vaultKey`");
      }
    }
  }
  ImportRequest out;
  shell::RecordReader r(v, "ImportRequest", kMembers.size());
  r.field(kMembers[0], out.session_id)
      .field(kMembers[1], out.server_url)
      .field(kMembers[2], out.server_token)
      .field(kMembers[3], out.vault_key);
  if (!r.ok()) return r.status();
  return out;
}

// ---- checks ----

bool valid_base64(std::string_view text) {
  if (text.size() != 43) return false;
  auto bytes = decode_base64url(text);
  return bytes && bytes->size() == 32 && encode_base64url(*bytes) == text;
}

bool canonical_https_origin(std::string_view text) {
  if (text.size() > kMaxServerUrlBytes) return false;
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

bool validate(const ImportRequest& r) {
  if (!canonical_https_origin(r.server_url)) return false;
  const std::string_view key = r.vault_key;
  const std::string_view prefix = key.substr(0, 5);
  if (prefix != "ovk1." && prefix != "oxk1.") return false;
  if (!valid_base64(key.substr(5))) return false;
  if (!valid_base64(r.session_id)) return false;
  const std::string& token = r.server_token;
  if (token.size() < kMinTokenBytes || token.size() > kMaxTokenBytes) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// ---- storing ----

Result<bool> import(shell::DbPool& pool, const ImportRequest& request) {
  if (!validate(request)) return Result<bool>::Error(kInvalidConfig);
  // The rows hold JSON strings, as the page's own meta writes do.
  Json values = Json::array();
  try {
    for (const std::string* text : {&request.server_url, &request.server_token,
                                    &request.vault_key, &request.session_id}) {
      values.push_back(Json(*text).dump());
    }
  } catch (const Json::exception&) {
    return Result<bool>::Error(kStorageFailed);
  }

  // BEGIN IMMEDIATE takes the write lock before the test reads, so a busy
  // database is waited for instead of failing on a stale snapshot.
  Result<std::int64_t> changed = pool.immediate_transaction<std::int64_t>(
      [&](sqlite3* db) -> Result<std::int64_t> {
        auto done = shell::execute_sql(db, kConditionalWrite, values);
        if (!done) return done.status();
        return done->rows_affected;
      });
  if (!changed) return Result<bool>::Error(kStorageFailed);
  if (*changed == 4) return true;

  // Nothing written: true only when this configuration from this session
  // is what is stored.
  auto lease = pool.acquire();
  if (!lease) return Result<bool>::Error(kStorageFailed);
  auto rows = shell::select_sql(lease->get(), kCountMatching, values);
  if (!rows || rows->size() != 1 || !(*rows)[0]["matching"].is_number_integer()) {
    return Result<bool>::Error(kStorageFailed);
  }
  return (*rows)[0]["matching"].get<std::int64_t>() == 4;
}

// ---- the command ----

void register_commands(shell::NativeCommandDispatcher& dispatcher) {
  dispatcher.add_request<ImportRequest>(
      kImportCommand, shell::CommandTraits{shell::RunOn::Task, ""}, read_import_request,
      [](const shell::CommandCall& call, ImportRequest request) -> Result<Json> {
        // The database is looked up before the values are examined.
        std::shared_ptr<shell::DbInstances> instances = call.app.state<shell::DbInstances>();
        auto pool = note_store::find_database(instances.get());
        if (!pool) return pool.status();
        Result<bool> answer = import(**pool, request);
        if (!answer) return answer.status();
        return Json(*answer);
      });
}

}  // namespace orvane::pairing_store
