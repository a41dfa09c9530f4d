// UUIDs in the one form the program writes and accepts: lower-case,
// hyphenated, 36 characters.
#pragma once

#include <string>
#include <string_view>

namespace orvane::uuid {

// A fresh random (version 4) UUID, lower-case with hyphens.
std::string new_v4();

// `text` is a UUID written in the canonical form (any version).
bool is_canonical(std::string_view text);

// `text` is a version-4 (random, RFC 4122 variant) UUID in canonical form.
bool is_canonical_v4(std::string_view text);

}  // namespace orvane::uuid
