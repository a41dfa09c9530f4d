// Image export check: before an image is saved to the user's disk, proves
// that a media file is a sealed `download` cache file of 1 to 8 MiB whose
// first bytes are a PNG, JPEG, GIF or WebP matching its declared media type,
// and derives the name to offer in the save dialog. Reads at most 12 bytes
// and changes nothing on disk. Runs under the media store's mutex; the
// export itself is the store's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "media/media_store.h"

namespace orvane::image_export {

inline constexpr std::uint64_t kMaxImageBytes = 8'388'608;
inline constexpr std::size_t kMaxStemChars = 160;
inline constexpr char kDefaultStem[] = "Orvane图片";

struct Format {
  std::string_view mime;
  std::string_view extension;
};

// The type the first bytes (up to 12) show, or none.
std::optional<Format> format(std::string_view head);

// The export file name: the display name cleaned and stripped of its old
// extension, then "." and `extension`.
std::string name(std::string_view display_name, std::string_view extension);

// The handle's record with `name` replaced by the export name.
Result<media_store::MediaFile> validate(media_store::MediaStore& store, std::string_view handle);

}  // namespace orvane::image_export
