// Image files written byte by byte for the photo tests and benchmark: the
// encodings that libvips cannot write (crafted GIF streams, every kind of
// Windows bitmap).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane::photo_fixtures {

// A GIF of one frame in one colour, compressed as an encoder would: each
// code one pixel longer than the last, the table cleared when full.
inline std::string one_colour_gif(int width, int height) {
  auto le16 = [](int v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
  std::string gif = "GIF89a" + le16(width) + le16(height) + std::string("\x80\x00\x00", 3) +
                    std::string("\x00\x00\x00\xff\xff\xff", 6);
  gif += std::string("\x2c\x00\x00\x00\x00", 5) + le16(width) + le16(height) + std::string(1, '\0');
  gif += '\x02';  // the smallest code size: codes 4 (clear) and 5 (end) follow the colours
  std::string data;
  std::uint64_t bits = 0;
  int pending = 0, code_width = 3, next = 6;
  bool first = true;
  auto emit = [&](int code) {
    bits |= static_cast<std::uint64_t>(code) << pending;
    pending += code_width;
    for (; pending >= 8; pending -= 8, bits >>= 8) data += static_cast<char>(bits & 0xff);
  };
  emit(4);
  for (std::uint64_t left = static_cast<std::uint64_t>(width) * height; left > 0;) {
    if (next >= 4090) {
      emit(4);
      code_width = 3;
      next = 6;
      first = true;
    }
    const std::uint64_t run = first ? 1 : std::min<std::uint64_t>(left, next - 4);
    emit(run == 1 ? 0 : static_cast<int>(run) + 4);
    left -= run;
    if (!first && ++next == (1 << code_width) && code_width < 12) ++code_width;
    first = false;
  }
  emit(5);
  if (pending > 0) data += static_cast<char>(bits & 0xff);
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    gif += static_cast<char>(block.size());
    gif += block;
  }
  return gif + std::string("\x00\x3b", 2);
}
// A GIF whose every pixel is a literal code (the table cleared before it
// could grow a code longer than 9 bits), so any picture can be written:
// `index(x, y)` picks from `colours` (RGB triples), `transparent` is the
// see-through index or -1.
inline std::string literal_gif(int width, int height, bool interlaced, const std::vector<int>& colours,
                               int transparent, const std::function<int(int, int)>& index) {
  auto le16 = [](int v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
  std::string gif = "GIF89a" + le16(width) + le16(height) + std::string("\xf7\x00\x00", 3);
  for (int i = 0; i < 256 * 3; ++i) gif += static_cast<char>(i < static_cast<int>(colours.size()) ? colours[i] : 0);
  if (transparent >= 0) gif += std::string("\x21\xf9\x04\x01\x00\x00", 6) + static_cast<char>(transparent) + '\0';
  gif += std::string("\x2c\x00\x00\x00\x00", 5) + le16(width) + le16(height) + std::string(1, interlaced ? '\x40' : '\0');
  gif += '\x08';
  std::string data;
  std::uint64_t bits = 0;
  int pending = 0, since_clear = 0;
  auto emit = [&](int code) {
    bits |= static_cast<std::uint64_t>(code) << pending;
    for (pending += 9; pending >= 8; pending -= 8, bits >>= 8) data += static_cast<char>(bits & 0xff);
  };
  std::vector<int> rows;
  if (interlaced) {
    for (int start : {0, 4, 2, 1}) {
      for (int y = start; y < height; y += start == 0 || start == 4 ? 8 : start == 2 ? 4 : 2) rows.push_back(y);
    }
  } else {
    for (int y = 0; y < height; ++y) rows.push_back(y);
  }
  emit(256);
  for (int y : rows) {
    for (int x = 0; x < width; ++x) {
      if (since_clear == 250) emit(256), since_clear = 0;
      emit(index(x, y));
      ++since_clear;
    }
  }
  emit(257);
  if (pending > 0) data += static_cast<char>(bits & 0xff);
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    gif += static_cast<char>(block.size()) + block;
  }
  return gif + std::string("\x00\x3b", 2);
}
// A Windows bitmap of two halves, red on the left and blue on the right
// (the left half see-through where the format has alpha), in one of its
// encodings: `bits` per pixel, `compression` 0 plain, 1 RLE8, 2 RLE4,
// 3 bit fields; `header` 12 (the old core header), 40 or 108.
inline std::string bmp_halves(int width, int height, int bits, int compression, int header, bool top_down) {
  auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  auto left = [&](int x) { return x < width / 2; };
  std::string pixels;
  if (compression == 1 || compression == 2) {
    // Rows bottom up; runs of at most 254 pixels of index 0 then 1.
    for (int r = 0; r < height; ++r) {
      for (int half = 0; half < 2; ++half) {
        int count = half == 0 ? width / 2 : width - width / 2;
        while (count > 0) {
          const int run = std::min(count, 254);
          pixels += static_cast<char>(run);
          pixels += static_cast<char>(compression == 1 ? half : half * 0x11);
          count -= run;
        }
      }
      pixels += std::string("\x00\x00", 2);
    }
    pixels += std::string("\x00\x01", 2);
  } else {
    const std::size_t stride = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
    for (int r = 0; r < height; ++r) {
      std::string row(stride, '\0');
      for (int x = 0; x < width; ++x) {
        if (bits <= 8) {
          if (!left(x)) row[x * bits / 8] |= static_cast<char>(1 << (8 - bits - (x * bits) % 8));
        } else if (bits == 16) {  // 5-6-5
          const std::uint32_t v = left(x) ? 0xf800 : 0x001f;
          row.replace(x * 2, 2, le(v, 2));
        } else if (bits == 24) {
          row.replace(x * 3, 3, left(x) ? std::string("\x00\x00\xff", 3) : std::string("\xff\x00\x00", 3));
        } else {  // 32 bits: BGRA, the left half clear
          row.replace(x * 4, 4, left(x) ? std::string("\x00\x00\xff\x00", 4) : std::string("\xff\x00\x00\xff", 4));
        }
      }
      pixels += row;
    }
  }
  std::string info;
  if (header == 12) {
    info = le(12, 4) + le(width, 2) + le(height, 2) + le(1, 2) + le(bits, 2);
  } else {
    info = le(header, 4) + le(width, 4) + le(top_down ? -height : height, 4) + le(1, 2) + le(bits, 2) +
           le(compression, 4) + le(pixels.size(), 4) + le(2835, 4) + le(2835, 4) + le(bits <= 8 ? 2 : 0, 4) +
           le(0, 4);
    if (header == 108) {
      info += le(0xff0000, 4) + le(0xff00, 4) + le(0xff, 4) + le(0xff000000u, 4) + le(0x73524742, 4);
      info += std::string(header - info.size(), '\0');
    }
  }
  std::string masks;
  if (compression == 3 && header == 40) masks = le(0xf800, 4) + le(0x07e0, 4) + le(0x001f, 4);
  std::string palette;
  if (bits <= 8) {
    palette = header == 12 ? std::string("\x00\x00\xff\xff\x00\x00", 6) + std::string(((1 << bits) - 2) * 3, '\0')
                           : std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8);
  }
  const std::size_t offset = 14 + info.size() + masks.size() + palette.size();
  return "BM" + le(offset + pixels.size(), 4) + le(0, 4) + le(offset, 4) + info + masks + palette + pixels;
}

}  // namespace orvane::photo_fixtures
