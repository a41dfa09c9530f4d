// The release identity record: magic "ORVANE_RELEASE_IDENTITY_V1\0", a 4-byte
// little-endian length, compact JSON with sorted keys describing the build and
// every embedded web file, and the SHA-256 of that JSON. It fills the ELF
// section "__ov_release" for release tooling; the program never reads it.
#pragma once

#include <cstddef>

namespace orvane::release_identity {

extern const unsigned char RELEASE_IDENTITY[];
extern const std::size_t RELEASE_IDENTITY_SIZE;

// Keeps the section linked in: an opaque use the optimiser cannot drop.
void keep_linked();

}  // namespace orvane::release_identity
