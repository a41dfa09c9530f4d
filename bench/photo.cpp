// The memory that converting a meeting photo takes, for every format the
// picker offers at the largest size a photo may have (100,000,000 pixels)
// and for a phone's 24-megapixel progressive JPEG. Each image is converted
// in a child process of its own; its peak resident memory above that of a
// child converting a tiny photo (idle) is printed beside its bound, as a
// ratio measured in one run. The bound is 300 MB, or, for a JPEG stored in
// several scans, 1.2 times the coefficients its decoder must hold whole
// (two bytes for each of the 64 coefficients of every block of every
// component), where that is more.
//
// Usage: orvane-bench-photo [NAME...]   (default: every image)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/native/photo_fixtures.h"
#include "lib/native_bench.h"
#include "platform/image_converter.h"

namespace {

namespace fs = std::filesystem;

constexpr double kMB = 1e6;
constexpr double kBound = 300 * kMB;

// A smooth picture of `bands` samples of `format`: cheap to compress, so
// that the largest sizes stay under the picked-file limit.
VipsImage* gradient(int width, int height, int bands, VipsBandFormat format, VipsInterpretation type) {
  VipsImage *xyz = nullptr, *x = nullptr, *y = nullptr, *sum = nullptr, *level = nullptr, *joined = nullptr,
            *scaled = nullptr, *out = nullptr;
  vips_xyz(&xyz, width, height, nullptr);
  vips_extract_band(xyz, &x, 0, nullptr);
  vips_extract_band(xyz, &y, 1, nullptr);
  vips_add(x, y, &sum, nullptr);
  vips_linear1(sum, &level, 255.0 / (width + height), 0, nullptr);
  std::vector<VipsImage*> copies(static_cast<std::size_t>(bands), level);
  vips_bandjoin(copies.data(), &joined, bands, nullptr);
  VipsImage* rounded = nullptr;
  vips_round(joined, &rounded, VIPS_OPERATION_ROUND_RINT, nullptr);
  const double factor = format == VIPS_FORMAT_USHORT ? 256 : format == VIPS_FORMAT_FLOAT ? 1 / 255.0 : 1;
  vips_linear1(rounded, &scaled, factor, 0, nullptr);
  vips_cast(scaled, &out, format, nullptr);
  out->Type = type;
  for (VipsImage* i : {xyz, x, y, sum, level, joined, rounded, scaled}) g_object_unref(i);
  return out;
}

// The bytes a JPEG decoder holds for the coefficients of the whole image
// when the file is stored in more than one scan: every component's blocks,
// rounded up to whole units, 64 coefficients of 2 bytes each. 0 for a
// single-scan file, which is decoded a row of blocks at a time.
double coefficient_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), {});
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (byte(at) != 0xff) return 0;
    const unsigned marker = byte(at + 1);
    const std::size_t length = byte(at + 2) << 8 | byte(at + 3);
    const bool progressive = marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      if (!progressive) return 0;
      const double height = byte(at + 5) << 8 | byte(at + 6), width = byte(at + 7) << 8 | byte(at + 8);
      const int count = byte(at + 9);
      int hmax = 1, vmax = 1;
      for (int c = 0; c < count; ++c) {
        hmax = std::max(hmax, byte(at + 11 + 3 * c) >> 4);
        vmax = std::max(vmax, byte(at + 11 + 3 * c) & 15);
      }
      double total = 0;
      for (int c = 0; c < count; ++c) {
        const int h = byte(at + 11 + 3 * c) >> 4, v = byte(at + 11 + 3 * c) & 15;
        const double across = std::ceil(std::ceil(width * h / hmax) / 8), down = std::ceil(std::ceil(height * v / vmax) / 8);
        total += std::ceil(across / h) * h * std::ceil(down / v) * v * 128;
      }
      return total;
    }
    at += 2 + length;
  }
  return 0;
}

struct Run {
  int result = -1;
  double peak = 0;  // bytes
};

// Starts the conversions. A child's peak memory counts the memory of the
// process it was forked from (the pages it starts with), so children are
// forked from this small process, made before the images are, never from
// the benchmark itself. It reads "SOURCE OUTPUT" lines, converts each in a
// child of its own (this program again, asked to convert one image), and
// answers "RESULT PEAK_KIB".
class Spawner {
 public:
  explicit Spawner(const char* self) {
    int ask[2], answer[2];
    if (::pipe(ask) != 0 || ::pipe(answer) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(answer[0]);
      FILE* in = ::fdopen(ask[0], "r");
      char source[4096], output[4096];
      while (std::fscanf(in, "%4095s %4095s", source, output) == 2) {
        const pid_t child = ::fork();
        if (child == 0) {
          ::execl(self, self, "--convert", source, output, static_cast<char*>(nullptr));
          ::_exit(127);
        }
        int status = 0;
        struct rusage usage {};
        ::wait4(child, &status, 0, &usage);
        const std::string line = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
                                 std::to_string(usage.ru_maxrss) + "\n";
        if (::write(answer[1], line.data(), line.size()) < 0) break;
      }
      ::_exit(0);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    to_ = ::fdopen(ask[1], "w");
    from_ = ::fdopen(answer[0], "r");
  }
  ~Spawner() {
    std::fclose(to_);
    std::fclose(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  // Paths hold no spaces: they are made under the temporary folder.
  Run convert(const fs::path& source, const fs::path& output) {
    std::ofstream(output).close();
    std::fprintf(to_, "%s %s\n", source.c_str(), output.c_str());
    std::fflush(to_);
    Run run;
    long kib = 0;
    if (std::fscanf(from_, "%d %ld", &run.result, &kib) != 2) throw std::runtime_error("the spawner stopped");
    run.peak = static_cast<double>(kib) * 1024;
    return run;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct Image {
  std::string name;
  std::function<void(const fs::path&)> make;
};

void save(VipsImage* image, const fs::path& path, const std::string& options) {
  const int failed = vips_image_write_to_file(image, (path.string() + options).c_str(), nullptr);
  g_object_unref(image);
  if (failed) throw std::runtime_error("cannot write " + path.filename().string() + ": " + vips_error_buffer());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--convert") == 0) {
    return orvane::platform::image::convert_photo(argv[2], argv[3]);
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  Spawner spawner(self.c_str());
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const std::vector<std::string> only(argv + 1, argv + argc);
  const int side = 10000;  // 100,000,000 pixels
  const auto rgb = [&](VipsBandFormat f, VipsInterpretation t, int bands = 3) { return gradient(side, side, bands, f, t); };
  const std::vector<Image> images = {
      {"jpeg-baseline.jpg", [&](const fs::path& p) { save(rgb(VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), p, "[Q=85]"); }},
      {"jpeg-phone-24mp-progressive.jpg",
       [&](const fs::path& p) {
         save(gradient(6000, 4000, 3, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), p, "[Q=85,interlace]");
       }},
      {"jpeg-progressive-420.jpg",
       [&](const fs::path& p) { save(rgb(VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), p, "[Q=85,interlace]"); }},
      {"jpeg-progressive-444.jpg",
       [&](const fs::path& p) {
         save(rgb(VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), p, "[Q=85,interlace,subsample-mode=off]");
       }},
      {"jpeg-progressive-cmyk.jpg",
       [&](const fs::path& p) { save(rgb(VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_CMYK, 4), p, "[Q=85,interlace]"); }},
      {"png-8bit.png", [&](const fs::path& p) { save(rgb(VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), p, "[compression=9]"); }},
      {"png-16bit-alpha.png",
       [&](const fs::path& p) { save(rgb(VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16, 4), p, "[compression=9]"); }},
      {"png-16bit-alpha-interlaced.png",
       [&](const fs::path& p) {
         save(rgb(VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16, 4), p, "[compression=9,interlace]");
       }},
      {"png-palette.png",
       [&](const fs::path& p) { save(rgb(VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), p, "[compression=9,palette]"); }},
      {"tiff-16bit-strips.tif",
       [&](const fs::path& p) { save(rgb(VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16), p, "[compression=deflate]"); }},
      {"tiff-16bit-tiles.tif",
       [&](const fs::path& p) {
         save(rgb(VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16), p, "[compression=deflate,tile]");
       }},
      {"tiff-float.tif",
       [&](const fs::path& p) {
         save(rgb(VIPS_FORMAT_FLOAT, VIPS_INTERPRETATION_scRGB), p, "[compression=deflate,predictor=float]");
       }},
      {"webp.webp", [&](const fs::path& p) { save(rgb(VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), p, "[Q=50]"); }},
      {"gif.gif", [&](const fs::path& p) { save(rgb(VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), p, ""); }},
      {"gif-one-colour.gif", [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << orvane::photo_fixtures::one_colour_gif(side, side); }},
      {"bmp-rle8.bmp", [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << orvane::photo_fixtures::bmp_halves(side, side, 8, 1, 40, false); }},
      {"heif.heic", [&](const fs::path& p) { save(rgb(VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), p, "[Q=50]"); }},
      {"heif-48mp.heic",
       [&](const fs::path& p) {
         save(gradient(8064, 6048, 3, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), p, "[Q=50]");
       }},
  };
  return orvane::bench::in_temp_folder("photo", [&](const fs::path& dir) {
    const fs::path tiny = dir / "tiny.jpg", out = dir / "out.jpg";
    save(gradient(40, 20, 3, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), tiny, "");
    const Run idle = spawner.convert(tiny, out);
    if (idle.result != 0) throw std::runtime_error("the tiny photo was not converted");
    std::printf("idle: %.0f MB peak; each figure is the peak above it\n", idle.peak / kMB);
    bool all_within = true;
    for (const Image& image : images) {
      if (!only.empty() && std::find(only.begin(), only.end(), image.name) == only.end()) continue;
      const fs::path file = dir / image.name;
      image.make(file);
      const double need = coefficient_bytes(file);
      const double bound = std::max(kBound, 1.2 * need);
      const Run run = spawner.convert(file, out);
      const double above = run.peak - idle.peak;
      all_within = all_within && run.result == 0 && above <= bound;
      std::printf("%-34s %5.1f MB file | %5.0f MB above idle | bound %4.0f MB%s | ratio %.2f%s\n", image.name.c_str(),
                  static_cast<double>(fs::file_size(file)) / kMB, above / kMB, bound / kMB,
                  1.2 * need > kBound ? " (1.2 x coefficients)" : "", above / bound,
                  run.result == 0 ? "" : (" | NOT CONVERTED: " + std::to_string(run.result)).c_str());
      fs::remove(file);
    }
    std::printf("goal: every ratio at most 1.00, every image converted%s\n", all_within ? " (met)" : " (NOT met)");
  });
}
