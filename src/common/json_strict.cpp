/*
 * Parses a text in two passes: json_scan first refuses anything malformed, then nlohmann's parser
 * builds the value while a callback refuses repeated keys and too deep nesting. The as_ functions
 * read integers out of the result, giving nullopt for other types and out-of-range values.
 */
#include "common/json_strict.h"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/json_scan.h"

namespace orvane::json_strict {

std::optional<OrderedJson> parse(std::string_view text, std::size_t max_depth) {
  // The scanner checks the text (UTF-8, grammar) without building anything,
  // so the parser below never sees a malformed or hostile text.
  if (!json_scan::valid(text)) return std::nullopt;
  std::vector<std::set<std::string>> keys;  // one set per open object
  bool refused = false;
  auto check = [&](int depth, nlohmann::detail::parse_event_t event, OrderedJson& parsed) {
    using E = nlohmann::detail::parse_event_t;
    switch (event) {
      case E::object_start:
        keys.emplace_back();
        [[fallthrough]];
      case E::array_start:
        // The outermost container has depth 0, so a max_depth of 1 allows [] but refuses [[]].
        if (static_cast<std::size_t>(depth) + 1 > max_depth) refused = true;
        break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key:
        if (keys.empty() || !keys.back().insert(parsed.get<std::string>()).second) refused = true;
        break;
      default:
        break;
    }
    // Returning false only drops the current part and the parser goes on, so `refused` records the
    // refusal for the whole text.
    return !refused;
  };
  OrderedJson value = OrderedJson::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (refused || value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> as_u64(const OrderedJson& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> as_u32(const OrderedJson& v) {
  auto u = as_u64(v);
  // 4294967296 is refused rather than cut down to 0.
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

std::optional<std::int64_t> as_i64(const OrderedJson& v) {
  // The unsigned case comes first because is_number_integer is true for unsigned values too;
  // 9223372036854775808 is refused here rather than wrapped to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace orvane::json_strict
