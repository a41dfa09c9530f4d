#include "platform/image_converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

namespace orvane::platform::image {

namespace {

constexpr int kMaxSide = 2000;
constexpr std::uint64_t kMaxPixels = 100'000'000;
constexpr std::size_t kMaxJpegBytes = 2'097'152;
constexpr int kQualities[] = {88, 78, 65, 50};
constexpr std::uint64_t kMaxSourceBytes = 25'165'824;
// Loaders that cannot read an image in pieces (interlaced PNG, GIF, the
// coefficients of a progressive JPEG, HEIF and most others) hold all of it
// in memory first: such images are refused above this size, so that a small
// crafted file cannot take gigabytes.
constexpr std::uint64_t kWholeDecodeBytes = 96ull << 20;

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

// The bytes a loader holds at once when it must decode the whole image
// before any of it can be scaled; 0 when it reads the image in pieces.
std::uint64_t whole_decode_bytes(VipsImage* header, std::uint64_t pixels) {
  const char* loader = nullptr;
  if (vips_image_get_typeof(header, VIPS_META_LOADER) == 0 ||
      vips_image_get_string(header, VIPS_META_LOADER, &loader) != 0 || !loader) {
    loader = "";
  }
  const std::string_view name(loader);
  const std::uint64_t bands = static_cast<std::uint64_t>(std::max(1, vips_image_get_bands(header)));
  const std::uint64_t sample =
      std::max<std::uint64_t>(1, vips_format_sizeof(vips_image_get_format(header)));
  if (name.starts_with("jpegload")) return flag(header, "jpeg-multiscan") ? pixels * bands * 2 : 0;
  if (name.starts_with("pngload")) return flag(header, "interlaced") ? pixels * bands * sample : 0;
  if (name.starts_with("tiffload")) return 0;
  // GIF frames are drawn on an RGBA canvas of the full size.
  if (name.starts_with("gifload")) return pixels * 4;
  return pixels * std::max<std::uint64_t>(bands, 4) * sample;
}

// The whole file (at most the picked-file limit) is read into memory through
// our own descriptor: the path is never parsed for load options, a link is
// never followed, and libvips holds no descriptor of its own.
std::int32_t convert_bytes(const std::string& bytes, const char* output) {
  ImageRef header;
  header.image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                            VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!header.image) return 1;
  const std::uint64_t width = static_cast<std::uint64_t>(std::max(0, vips_image_get_width(header.image)));
  const std::uint64_t height = static_cast<std::uint64_t>(std::max(0, vips_image_get_height(header.image)));
  if (width == 0 || height == 0 || height > kMaxPixels || width > kMaxPixels / height) return 2;
  if (whole_decode_bytes(header.image, width * height) > kWholeDecodeBytes) return 2;

  ImageRef thumb;
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumb.image, kMaxSide,
                            "height", kMaxSide, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    return 1;
  }
  ImageRef srgb;
  if (vips_colourspace(thumb.image, &srgb.image, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return 1;
  VipsImage* opaque_source = srgb.image;
  ImageRef flat;
  if (vips_image_hasalpha(srgb.image)) {
    const double white[] = {255, 255, 255};
    VipsArrayDouble* background = vips_array_double_new(white, 3);
    const int failed = vips_flatten(srgb.image, &flat.image, "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    if (failed != 0) return 1;
    opaque_source = flat.image;
  }
  ImageRef cast;
  if (vips_cast(opaque_source, &cast.image, VIPS_FORMAT_UCHAR, nullptr) != 0) return 1;
  // Decoded once into memory (at most 2000 x 2000 pixels): the source is
  // read sequentially, and each quality tried encodes it again.
  ImageRef pixels;
  pixels.image = vips_image_copy_memory(cast.image);
  if (!pixels.image) return 1;

  for (int quality : kQualities) {
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_jpegsave_buffer(pixels.image, &buffer, &length, "Q", quality, "strip", TRUE, nullptr) != 0) {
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
