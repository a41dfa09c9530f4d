/*
 * Converts between UTF-8 bytes and code points and trims the decoded form; decode repairs
 * malformed input, so encoding its result can differ from the original bytes.
 */
#include "common/scalars.h"

#include "common/utf8.h"

namespace orvane::scalars {

std::u32string decode(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::u32string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = utf8::sequence_length(s, n, i);
    if (len == 0) {
      // Stepping one byte lets the next be tried as a lead: E2 82 41 gives U+FFFD, U+FFFD, 'A'.
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? s[i] : len == 2 ? (s[i] & 0x1F) : len == 3 ? (s[i] & 0x0F) : (s[i] & 0x07);
    // C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) utf8::append(static_cast<std::uint32_t>(c), out);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The result still points into the caller's buffer.
std::u32string_view trim_white_space(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace orvane::scalars
