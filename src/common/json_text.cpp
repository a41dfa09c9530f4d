#include "common/json_text.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace orvane::json_text {

namespace {

// Marks the bytes of `w` that a JSON string cannot take as they are, or
// that need checking: >= 0x80, < 0x20, '"' and '\\'. The lowest marked
// byte is exact (later marks may be spurious), which is all the caller uses.
std::uint64_t care_marks(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (w & highs) | below_space | zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\'));
}

}  // namespace

void append_json_string(std::string& out, const unsigned char* s, std::size_t n) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII is skipped eight bytes at a time.
    if constexpr (std::endian::native == std::endian::little) {
      if (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        const std::uint64_t marks = care_marks(w);
        if (marks == 0) {
          i += 8;
          continue;
        }
        i += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      }
    }
    const unsigned char c = s[i];
    if (c >= 0x80) {
      const std::size_t len = utf8::sequence_length(s, n, i);
      if (len != 0) {
        i += len;
        continue;
      }
      out.append(reinterpret_cast<const char*>(s + run), i - run);
      out += "\xef\xbf\xbd";
      run = ++i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(s + run), i - run);
    const char* short_escape = nullptr;
    switch (c) {
      case '"':
        short_escape = "\\\"";
        break;
      case '\\':
        short_escape = "\\\\";
        break;
      case '\b':
        short_escape = "\\b";
        break;
      case '\f':
        short_escape = "\\f";
        break;
      case '\n':
        short_escape = "\\n";
        break;
      case '\r':
        short_escape = "\\r";
        break;
      case '\t':
        short_escape = "\\t";
        break;
    }
    if (short_escape) {
      out.append(short_escape, 2);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(escape, sizeof(escape));
    }
    run = ++i;
  }
  out.append(reinterpret_cast<const char*>(s + run), n - run);
  out.push_back('"');
}

void append_json_string(std::string& out, std::string_view s) {
  append_json_string(out, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace orvane::json_text
