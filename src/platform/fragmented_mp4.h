// The header of the recorder's fragmented MPEG-4 files (one AAC track, a
// fragment a second). A recording cut off by a kill or a full disk keeps
// its finished fragments and, of the last one, the samples whose bytes
// reached the disk, which players play; but its header still gives the
// length known when it was written (nothing, or less).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::platform::audio {

// Writes the length of the audio whose bytes are all in the file (every
// sample of every fragment, the cut-off last one included) into the
// header's duration fields, in place: no other byte of the file changes.
// Answers those milliseconds, or none when the file is not such a file.
std::optional<std::uint64_t> restate_duration(const std::string& path);

}  // namespace orvane::platform::audio
