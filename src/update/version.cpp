/*
 * Parses three dot-separated decimal numbers in one pass into a tuple, whose lexicographic order
 * then decides whether a release is newer.
 */
#include "update/version.h"

#include <array>

namespace orvane::update_state {

Result<Version> version(std::string_view text) {
  if (text.size() > 64) return Result<Version>::Error(kVersionInvalid);
  std::array<std::uint64_t, 3> parts{};
  std::size_t part = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      // An empty part fails here, and a third dot is refused before part could index past the
      // array.
      if (digits == 0 || ++part > 2) return Result<Version>::Error(kVersionInvalid);
      digits = 0;
      continue;
    }
    if (c < '0' || c > '9') return Result<Version>::Error(kVersionInvalid);
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so a part never wraps: 1844674407370955161 still takes a 5 but
    // refuses a 6.
    if (parts[part] > (UINT64_MAX - d) / 10) return Result<Version>::Error(kVersionInvalid);
    parts[part] = parts[part] * 10 + d;
    ++digits;
  }
  if (part != 2 || digits == 0) return Result<Version>::Error(kVersionInvalid);
  return Version{parts[0], parts[1], parts[2]};
}

bool newer_version(std::string_view release, std::string_view current) {
  auto r = version(release);
  auto c = version(current);
  return r && c && *r > *c;
}

}  // namespace orvane::update_state
