// Strict JSON reading for records stored on disk: RFC 8259 text (UTF-8, one
// value, no comments), no object anywhere naming a key twice, and integers
// only where they are written as integers (no fraction, no exponent, in
// range). A record that breaks a rule is refused as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::json_strict {

using OrderedJson = nlohmann::ordered_json;

// The parsed value, or nullopt when the text is not one strict JSON value
// or nests deeper than `max_depth` arrays and objects.
std::optional<OrderedJson> parse(std::string_view text, std::size_t max_depth = 64);

// A JSON integer in [0, 2^64 - 1].
std::optional<std::uint64_t> as_u64(const OrderedJson& v);
// A JSON integer in [0, 2^32 - 1].
std::optional<std::uint32_t> as_u32(const OrderedJson& v);
// A JSON integer in [-2^63, 2^63 - 1].
std::optional<std::int64_t> as_i64(const OrderedJson& v);

}  // namespace orvane::json_strict
