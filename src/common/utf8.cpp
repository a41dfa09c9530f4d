#include "common/utf8.h"

#include <bit>
#include <cstring>

namespace orvane::utf8 {

// Each lead byte fixes the length and the range of the byte after it.
bool valid(std::string_view s) {
  constexpr bool kLittleEndian = std::endian::native == std::endian::little;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto tail = [p](std::size_t at) { return (p[at] & 0xC0) == 0x80; };
  while (i < n) {
    // Note text is mostly ASCII; skip it 16 bytes at a time, then up to the
    // first byte that is not.
    while (i + 16 <= n) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if ((a | b) & 0x8080808080808080ULL) break;
      i += 16;
    }
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (const std::uint64_t high = word & 0x8080808080808080ULL) {
        if constexpr (kLittleEndian) i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
        break;
      }
      i += 8;
    }
    // Byte by byte up to the next ASCII byte, so a run of CJK text does not
    // go back to the word loops after every character.
    for (;;) {
      if constexpr (kLittleEndian) {
        // Two three-byte characters at a time whose leads (E1-EC, EE-EF)
        // allow any continuation bytes: most CJK text.
        while (i + 8 <= n) {
          std::uint64_t w;
          std::memcpy(&w, p + i, 8);
          if ((w & 0x0000C0C0F0C0C0F0ULL) != 0x00008080E08080E0ULL) break;
          const unsigned first = w & 0x0F, second = (w >> 24) & 0x0F;
          if (first == 0x0 || first == 0xD || second == 0x0 || second == 0xD) break;
          i += 6;
        }
      }
      if (i >= n) return true;
      const unsigned char c = p[i];
      if (c < 0x80) {
        ++i;
        break;
      }
      if (c >= 0xE1 && c <= 0xEC) {
        if (n - i < 3 || !tail(i + 1) || !tail(i + 2)) return false;
        i += 3;
      } else if (c >= 0xC2 && c <= 0xDF) {
        if (n - i < 2 || !tail(i + 1)) return false;
        i += 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        if (n - i < 3 || !tail(i + 1) || !tail(i + 2)) return false;
        const unsigned char d = p[i + 1];
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F)) return false;
        i += 3;
      } else if (c >= 0xF0 && c <= 0xF4) {
        if (n - i < 4 || !tail(i + 1) || !tail(i + 2) || !tail(i + 3)) return false;
        const unsigned char d = p[i + 1];
        if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) return false;
        i += 4;
      } else {
        return false;
      }
    }
  }
  return true;
}

std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3f);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
    return 0;
  }
  return len;
}

std::string replace_invalid(const unsigned char* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = sequence_length(s, n, i);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(s + i), len);
      i += len;
    }
  }
  return out;
}

void append(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace orvane::utf8
