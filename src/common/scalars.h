// Text as Unicode scalar values, for the rules that count or test
// characters (name cleaning and name checks) rather than bytes.
#pragma once

#include <string>
#include <string_view>

namespace orvane::scalars {

// The scalar values of `text`; every byte that starts no well-formed UTF-8
// sequence becomes U+FFFD, so any byte string can be cleaned.
std::u32string decode(std::string_view text);

// The UTF-8 form of `text` (scalar values only).
std::string encode(std::u32string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space at both ends.
std::u32string_view trim_white_space(std::u32string_view text);

}  // namespace orvane::scalars
