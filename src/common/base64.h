// Base64 (RFC 4648) in the two forms the program meets, named by mode.
// Decoding is strict: only the mode's alphabet, its padding rule, and spare
// bits of the last character zero, so every byte string has exactly one
// accepted text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::base64 {

enum class Mode {
  Standard,     // "+/" alphabet, padded with "=" to a multiple of four characters
  UrlUnpadded,  // "-_" alphabet (URL and file-name safe), never padded
};

std::string encode(std::span<const std::uint8_t> bytes, Mode mode);
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Mode mode);

}  // namespace orvane::base64
