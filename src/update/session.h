// This run of the program as the update records name it.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::update_state {

// One lower-case hyphenated UUID v4 per process, made on first use.
const std::string& session();
// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now();
std::uint32_t process_id();

}  // namespace orvane::update_state
