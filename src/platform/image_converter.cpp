#include "platform/image_converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/image_reduce.h"

namespace orvane::platform::image {

namespace {

constexpr int kMaxSide = 2000;
constexpr std::uint64_t kMaxPixels = 100'000'000;
constexpr std::size_t kMaxJpegBytes = 2'097'152;
constexpr int kQualities[] = {88, 78, 65, 50};
constexpr std::uint64_t kMaxSourceBytes = 25'165'824;

bool vips_ready() {
  static const bool ready = [] {
    if (VIPS_INIT("orvane") != 0) return false;
    vips_block_untrusted_set(TRUE);
    // The program writes no log of its own: a damaged image is answered by
    // the result code, not by warnings on stderr.
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    // Every photo is read once: nothing to gain from keeping operations.
    vips_cache_set_max(0);
    // Each worker thread holds its own strips of every stage of the
    // pipeline, and at 10,000 pixels a row those strips are what a
    // conversion costs; one photo at a time needs no more than one.
    vips_concurrency_set(1);
    return true;
  }();
  return ready;
}

// Drops a reference when it goes out of scope.
struct ImageRef {
  VipsImage* image = nullptr;
  ~ImageRef() {
    if (image) g_object_unref(image);
  }
};

bool write_whole(const char* path, const void* data, std::size_t length) {
  const int fd = ::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const char* p = static_cast<const char*>(data);
  while (ok && length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

bool flag(VipsImage* image, const char* field) {
  int value = 0;
  return vips_image_get_typeof(image, field) != 0 &&
         vips_image_get_int(image, field, &value) == 0 && value != 0;
}

std::string_view loader_of(VipsImage* header) {
  const char* loader = nullptr;
  if (vips_image_get_typeof(header, VIPS_META_LOADER) == 0 ||
      vips_image_get_string(header, VIPS_META_LOADER, &loader) != 0 || !loader) {
    return {};
  }
  return loader;
}

// The formats the photo picker offers (BMP has its own reader). Other
// loaders that libvips trusts (its text matrix, for one) read the whole
// file into memory and are no photos.
bool photo_loader(std::string_view loader) {
  for (std::string_view name : {"jpegload", "pngload", "gifload", "tiffload", "webpload", "heifload"}) {
    if (loader.starts_with(name)) return true;
  }
  return false;
}

// Reads the image at a size close above the photo's: a JPEG decodes at an
// eighth, quarter or half of its size straight from its coefficients, and
// a WebP scales while it decodes. Everything else streams from the file at
// full size, top to bottom.
VipsImage* load_near_size(const std::string& bytes, std::string_view loader, std::uint64_t longest) {
  const double ratio = static_cast<double>(longest) / kMaxSide;
  if (loader.starts_with("jpegload") && ratio >= 2) {
    const int shrink = ratio >= 8 ? 8 : ratio >= 4 ? 4 : 2;
    return vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, "shrink",
                                      shrink, nullptr);
  }
  if (loader.starts_with("webpload") && ratio > 1) {
    return vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, "scale",
                                      1 / ratio, nullptr);
  }
  return vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
}

// The image as the photo: in sRGB, flattened on white, at most 2000 pixels
// a side, turned upright, decoded once into memory. Colour and transparency
// are handled per pixel as the rows stream by; only the scaled result is
// ever held whole.
VipsImage* to_photo(VipsImage* image) {
  ImageRef srgb, flat, cast, scaled, pixels;
  if (vips_colourspace(image, &srgb.image, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return nullptr;
  VipsImage* opaque = srgb.image;
  if (vips_image_hasalpha(srgb.image)) {
    const double white[] = {255, 255, 255};
    VipsArrayDouble* background = vips_array_double_new(white, 3);
    const int failed = vips_flatten(srgb.image, &flat.image, "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    if (failed != 0) return nullptr;
    opaque = flat.image;
  }
  if (vips_cast(opaque, &cast.image, VIPS_FORMAT_UCHAR, nullptr) != 0) return nullptr;
  VipsImage* sized = cast.image;
  const int longest = std::max(vips_image_get_width(sized), vips_image_get_height(sized));
  if (longest > kMaxSide) {
    if (vips_resize(sized, &scaled.image, static_cast<double>(kMaxSide) / longest, nullptr) != 0) return nullptr;
    sized = scaled.image;
  }
  pixels.image = vips_image_copy_memory(sized);
  if (!pixels.image) return nullptr;
  VipsImage* upright = nullptr;
  if (vips_autorot(pixels.image, &upright, nullptr) != 0) return nullptr;
  return upright;
}

// The whole file (at most the picked-file limit) is read into memory through
// our own descriptor: the path is never parsed for load options, a link is
// never followed, and libvips holds no descriptor of its own.
std::int32_t convert_bytes(const std::string& bytes, const char* output) {
  ImageRef source;
  if (looks_like_bmp(bytes)) {
    if (const std::int32_t read = reduce_bmp(bytes, kMaxSide, kMaxPixels, &source.image); read != 0) return read;
  } else {
    ImageRef header;
    header.image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                              VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!header.image) return 1;
    const std::uint64_t width = static_cast<std::uint64_t>(std::max(0, vips_image_get_width(header.image)));
    const std::uint64_t height = static_cast<std::uint64_t>(std::max(0, vips_image_get_height(header.image)));
    if (width == 0 || height == 0 || height > kMaxPixels || width > kMaxPixels / height) return 2;
    const std::string_view loader = loader_of(header.image);
    if (!photo_loader(loader)) return 1;
    // The libvips loaders of these hold the whole decoded picture (a GIF
    // frame on its full canvas, every pass of an interlaced PNG, a HEIF as
    // RGB beside its planes): they are read here in pieces instead.
    std::int32_t read = 0;
    if (loader.starts_with("heifload")) {
      read = reduce_heif(bytes, kMaxSide, kMaxPixels, &source.image);
    } else if (loader.starts_with("gifload")) {
      read = reduce_gif(bytes, kMaxSide, kMaxPixels, &source.image);
    } else if (loader.starts_with("pngload") && flag(header.image, "interlaced")) {
      read = reduce_interlaced_png(bytes, kMaxSide, kMaxPixels, &source.image);
      int orientation = 0;
      if (read == 0 && vips_image_get_typeof(header.image, VIPS_META_ORIENTATION) != 0 &&
          vips_image_get_int(header.image, VIPS_META_ORIENTATION, &orientation) == 0) {
        vips_image_set_int(source.image, VIPS_META_ORIENTATION, orientation);
      }
    } else {
      source.image = load_near_size(bytes, loader, std::max(width, height));
      read = source.image ? 0 : 1;
    }
    if (read != 0) return read;
  }
  ImageRef photo;
  photo.image = to_photo(source.image);
  if (!photo.image) return 1;

  for (int quality : kQualities) {
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_jpegsave_buffer(photo.image, &buffer, &length, "Q", quality, "strip", TRUE, nullptr) != 0) {
      vips_error_clear();
      continue;
    }
    if (length == 0 || length > kMaxJpegBytes) {
      g_free(buffer);
      continue;
    }
    const bool written = write_whole(output, buffer, length);
    g_free(buffer);
    return written ? 0 : 1;
  }
  return 2;
}

std::int32_t convert(const char* source, const char* output) {
  if (!vips_ready()) return 1;
  const int fd = ::open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 1;
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<std::uint64_t>(st.st_size) <= kMaxSourceBytes;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ok = done == bytes.size();
  }
  ::close(fd);
  return ok ? convert_bytes(bytes, output) : 1;
}

}  // namespace

std::int32_t convert_photo(const char* source, const char* output) {
  const std::int32_t result = convert(source, output);
  // libvips keeps error texts per thread; a pool thread converts many photos.
  vips_error_clear();
  vips_thread_shutdown();
  return result;
}

}  // namespace orvane::platform::image
