// Release versions as the update endpoint announces them: exactly
// MAJOR.MINOR.PATCH in decimal digits (leading zeros allowed), no prefix, no
// pre-release or build suffix.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "common/status.h"

namespace orvane::update_state {

using Version = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

inline constexpr char kVersionInvalid[] = "update_version_invalid";

// (major, minor, patch), or "update_version_invalid". Texts over 64 bytes
// are refused.
Result<Version> version(std::string_view text);

// True when `release` is a valid version strictly newer than a valid
// `current`; false for anything else, malformed texts included.
bool newer_version(std::string_view release, std::string_view current);

}  // namespace orvane::update_state
