// UTF-8 as the Unicode standard's table of well-formed byte sequences has
// it: no overlong forms, no surrogate halves, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::utf8 {

// True when every byte of `text` belongs to a well-formed sequence. Fast on
// long ASCII and CJK runs (note bodies).
bool valid(std::string_view text);

// Length of the well-formed sequence that starts at s[i] (i < n), or 0.
std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t i);

// `text` with every byte that starts no well-formed sequence replaced by
// U+FFFD.
std::string replace_invalid(const unsigned char* s, std::size_t n);

// Appends code point `cp` (at most U+10FFFF, no surrogate) as UTF-8.
void append(std::uint32_t cp, std::string& out);

}  // namespace orvane::utf8
