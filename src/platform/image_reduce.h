// Decoders for the images whose libvips loaders hold the whole picture in
// memory, decoded and more (interlaced PNG, GIF, HEIF, BMP): each hands its pixels, in whatever
// order the file stores them, to a box reducer that keeps only the averages
// of a grid a little above the photo size. What comes out is small enough
// for the rest of the conversion to handle as an ordinary image.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <string_view>

namespace orvane::platform::image {

// Answers as the converter does: 0 with `*out` set (a 16-bit RGB image,
// transparency already flattened on white, sides at least `target` where the
// source had them), 1 failed (damaged or not of this kind), 2 too large
// (a side of 0 or more than `max_pixels`).
std::int32_t reduce_interlaced_png(std::string_view bytes, int target, std::uint64_t max_pixels, VipsImage** out);
std::int32_t reduce_gif(std::string_view bytes, int target, std::uint64_t max_pixels, VipsImage** out);
std::int32_t reduce_heif(std::string_view bytes, int target, std::uint64_t max_pixels, VipsImage** out);
std::int32_t reduce_bmp(std::string_view bytes, int target, std::uint64_t max_pixels, VipsImage** out);

// True when `bytes` start as a Windows bitmap does.
bool looks_like_bmp(std::string_view bytes);

}  // namespace orvane::platform::image
