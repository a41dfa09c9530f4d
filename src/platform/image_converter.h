// The system image converter on Linux: libvips turns a picked image into a
// JPEG of at most 2000 pixels on its longest side, its orientation applied,
// transparency flattened on white, its metadata stripped, at the first of
// the qualities 88, 78, 65, 50 that gives at most 2 MiB.
//
// Only the picker's formats are read (JPEG, PNG, GIF, TIFF, WebP, HEIF, BMP);
// loaders that libvips marks untrusted are blocked before the first image is
// read. Every image within the pixel limit is converted without holding it
// whole: decoded near the photo size, streamed in rows, or reduced as it is
// read; only a JPEG stored in several scans needs its coefficients at once.
#pragma once

#include <cstdint>

namespace orvane::platform::image {

// 0 written, 1 failed (not an image, unreadable, encoder or write failure),
// 2 too large (a side of 0, more than 100,000,000 pixels, or no quality
// fits). `output` is an existing file that is replaced in place.
std::int32_t convert_photo(const char* source, const char* output);

}  // namespace orvane::platform::image
