/*
 * Converts between bytes and base64 text by passing bits through a small buffer: encoding takes in
 * 8 and gives out 6, decoding the reverse. The mode picks the last two characters of the alphabet
 * and whether padding is used.
 */
#include "common/base64.h"

namespace orvane::base64 {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c, Mode mode) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool url = mode == Mode::UrlUnpadded;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

// The byte 0xFB gives 62 from its top six bits; the two left over are shifted up to 48, so the
// text is "+w==" in Standard and "-w" in UrlUnpadded.
std::string encode(std::span<const std::uint8_t> bytes, Mode mode) {
  const std::string_view alphabet = mode == Mode::UrlUnpadded ? kUrl : kStandard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 0x3F];
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3F];
  if (mode == Mode::Standard) {
    while (out.size() % 4 != 0) out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Mode mode) {
  if (mode == Mode::Standard) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=", and only as the end of the last group.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
      ++padding;
    }
    text.remove_suffix(padding);
  }
  // A single character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c, mode);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // What remains are the spare bits: "+w==" leaves 0, but "+x==" leaves 1 and is refused.
  if (buffer != 0) return std::nullopt;
  return out;
}

}  // namespace orvane::base64
