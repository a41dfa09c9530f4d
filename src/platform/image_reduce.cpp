/*
 * Decodes a PNG, GIF, HEIF or BMP held in memory into a grid of averaged cells and hands it out as
 * a 16-bit RGB libvips image near the target size. Each reader takes the size from the file's
 * header, refuses it against the pixel limit, and then sizes one Reducer for the whole picture.
 * Decoded pixels go to Reducer::add() as short stretches of 16-bit RGBA, in whatever row order the
 * format stores them, and finish() turns the cells into the image. The order start(), add(),
 * finish() is fixed, as start() allocates the cells and finish() gives them away. Results are 0
 * for done, 1 for unreadable, and 2 for too large or no memory for the cells.
 */
#include "platform/image_reduce.h"

#include <gif_lib.h>
#include <glib.h>
#include <libheif/heif.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace orvane::platform::image {

namespace {

// Full scale of a 16-bit sample; it serves both as white and as the divisor that takes alpha back
// out of a product.
constexpr std::uint32_t kWhite = 65535;

// Averages of k x k cells of the source, every pixel flattened on white as
// it comes in. Cells no pixel reached stay white (a GIF frame smaller than
// its canvas, the pixels an RLE bitmap skips). With k = 1 the cells are the
// pixels themselves, kept in 16 bits; else sums in 32 bits, which hold any
// cell: a cell has at most max_pixels / target pixels.
class Reducer {
 public:
  // The cell side is rounded down, so a larger picture keeps at least `target` cells on its longer
  // side and fewer than twice as many. 6000 x 4000 at target 2000 gives k = 3 and a grid of 2000 x
  // 1334, the last row of cells being one pixel high; 3999 wide gives k = 1 and stays whole.
  // `target` must be above 0, as it is a divisor.
  Reducer(std::uint32_t width, std::uint32_t height, int target)
      : width_(width), height_(height),
        k_(std::max<std::uint32_t>(1, std::max(width, height) / static_cast<std::uint32_t>(target))),
        grid_w_((width + k_ - 1) / k_), grid_h_((height + k_ - 1) / k_) {}

  // False when the cells cannot be held.
  bool start() {
    // The product is taken in 64 bits, before it can wrap in 32.
    const std::uint64_t cells = static_cast<std::uint64_t>(grid_w_) * grid_h_ * 3;
    const std::uint64_t cell_size = k_ == 1 ? 2 : 4;
    // g_try_malloc returns null where g_malloc would end the process, so a picture too big for
    // memory becomes an ordinary refusal.
    data_ = static_cast<unsigned char*>(g_try_malloc(cells * cell_size));
    if (!data_) return false;
    if (k_ == 1) {
      std::fill_n(u16(), cells, static_cast<std::uint16_t>(kWhite));
      return true;
    }
    // Each sum starts as if all its pixels were white, and add() subtracts from it. Pixels that
    // never arrive therefore count as white without any record of which ones came.
    std::uint32_t* sums = u32();
    for (std::uint32_t cy = 0; cy < grid_h_; ++cy) {
      // Cells on the bottom and right edges may cover fewer pixels; finish() must work out the
      // same area again, or the edge averages would come out wrong.
      const std::uint32_t rows = std::min(k_, height_ - cy * k_);
      for (std::uint32_t cx = 0; cx < grid_w_; ++cx) {
        const std::uint64_t area = static_cast<std::uint64_t>(rows) * std::min(k_, width_ - cx * k_);
        // The largest area that passes is 65537 pixels, as 65537 * 65535 is exactly UINT32_MAX. A
        // full cell with k = 256 (65536 pixels) fits, one with k = 257 (66049) does not. The
        // destructor frees the cells after a refusal.
        if (area * kWhite > UINT32_MAX) return false;
        std::fill_n(sums + (static_cast<std::uint64_t>(cy) * grid_w_ + cx) * 3, 3,
                    static_cast<std::uint32_t>(area * kWhite));
      }
    }
    return true;
  }

  // Frees the cells unless finish() has passed them on and left null here, which g_free ignores.
  ~Reducer() { g_free(data_); }

  // `count` pixels of row `y` as 16-bit RGBA, the first at column `x`, the
  // next ones every `step` columns.
  void add(std::uint32_t y, std::uint32_t x, std::uint32_t step, std::uint32_t count, const std::uint16_t* rgba) {
    // Rows below the picture are dropped, so callers may pass a frame that reaches past its
    // canvas.
    if (y >= height_) return;
    const std::uint64_t row = static_cast<std::uint64_t>(y / k_) * grid_w_;
    // Columns only grow within a call, so the first one past the right edge ends it.
    for (std::uint32_t i = 0; i < count && x < width_; ++i, x += step, rgba += 4) {
      const std::uint32_t alpha = rgba[3];
      // With k = 3, the pixel at column 7 of row 4 falls in cell column 2 of cell row 1; the
      // factor 3 is for the interleaved channels.
      const std::uint64_t at = (row + x / k_) * 3;
      for (int c = 0; c < 3; ++c) {
        // How far below white the flattened sample is.
        const std::uint32_t below = static_cast<std::uint32_t>(
            (static_cast<std::uint64_t>(kWhite - rgba[c]) * alpha + kWhite / 2) / kWhite);
        // Black at alpha 32768 is 32768 below white and is stored as 32767; at alpha 0 nothing is
        // taken off, whatever the colour. With k = 1 a repeated pixel just overwrites, but in a
        // sum it would be subtracted twice and could wrap below zero, so a caller must send each
        // pixel at most once.
        if (k_ == 1) {
          u16()[at + c] = static_cast<std::uint16_t>(kWhite - below);
        } else {
          u32()[at + c] -= below;
        }
      }
    }
  }

  // The averages as a 16-bit RGB image that owns the cells.
  VipsImage* finish() {
    // Callers must have added all their pixels by now: the sums are overwritten here, and on
    // success the reducer is left without cells.
    const std::uint64_t cells = static_cast<std::uint64_t>(grid_w_) * grid_h_ * 3;
    if (k_ > 1) {
      // In place: the 16-bit average of cell i lands before the sum of i.
      for (std::uint32_t cy = 0; cy < grid_h_; ++cy) {
        const std::uint32_t rows = std::min(k_, height_ - cy * k_);
        for (std::uint32_t cx = 0; cx < grid_w_; ++cx) {
          const std::uint32_t area = rows * std::min(k_, width_ - cx * k_);
          const std::uint64_t at = (static_cast<std::uint64_t>(cy) * grid_w_ + cx) * 3;
          for (int c = 0; c < 3; ++c) {
            std::uint32_t sum;
            // Sample 5 is read from bytes 20 to 23 and written to bytes 10 and 11, so going
            // upwards no write reaches a sum still to be read. memcpy lets the same bytes serve as
            // both integer types without breaking the aliasing rules.
            std::memcpy(&sum, data_ + (at + c) * 4, 4);
            // Half the area is added to round to the nearest value, in 64 bits because a full sum
            // plus that half could pass 32. One black pixel in a white cell of 9 leaves 524280,
            // which gives 58253.
            const auto mean = static_cast<std::uint16_t>((static_cast<std::uint64_t>(sum) + area / 2) / area);
            std::memcpy(data_ + (at + c) * 2, &mean, 2);
          }
        }
      }
    }
    // libvips does not copy this memory; the image points at the cells, so they must live until it
    // is closed.
    VipsImage* image = vips_image_new_from_memory(data_, cells * 2, static_cast<int>(grid_w_),
                                                  static_cast<int>(grid_h_), 3, VIPS_FORMAT_USHORT);
    if (!image) return nullptr;
    // Marks full scale as 65535, so that later colour steps do not read the samples as 8-bit
    // values.
    image->Type = VIPS_INTERPRETATION_RGB16;
    // The cells are freed at "postclose", once the image has been shut down and nothing in it
    // reads them any more.
    g_signal_connect(image, "postclose", G_CALLBACK(+[](VipsImage*, gpointer data) { g_free(data); }), data_);
    // Ownership has moved to the image, and without this the destructor would free the cells under
    // it. When no image could be made, the early return above leaves them to the destructor.
    data_ = nullptr;
    return image;
  }

 private:
  std::uint16_t* u16() { return reinterpret_cast<std::uint16_t*>(data_); }
  std::uint32_t* u32() { return reinterpret_cast<std::uint32_t*>(data_); }

  std::uint32_t width_, height_, k_, grid_w_, grid_h_;
  unsigned char* data_ = nullptr;
};

// Compares by division, so that width * height cannot overflow. With a limit of 100, 30 x 3 passes
// (100 / 3 = 33) and 30 x 4 does not (100 / 4 = 25). The test for zero comes first and guards the
// divisor.
bool fits(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return width > 0 && height > 0 && height <= max_pixels && width <= max_pixels / height;
}

std::int32_t finish(Reducer& reducer, VipsImage** out) {
  *out = reducer.finish();
  return *out ? 0 : 1;
}

// --- interlaced PNG -----------------------------------------------------------------------

// What a PNG read holds; it lives in the caller's frame, so that libpng's
// jump back out of a damaged file leaves it whole for the clean-up.
struct PngRead {
  std::string_view bytes;
  // Stays at or below bytes.size(), so the subtraction in the read callback cannot wrap.
  std::size_t at = 0;
  std::jmp_buf fail;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // A pointer, as the size is known only after the header has been read. Like `row`, it is kept
  // here because longjmp runs no destructors for locals of read_png.
  std::unique_ptr<Reducer> reducer;
  std::vector<std::uint16_t> row;
  ~PngRead() {
    // The info struct may be missing if its creation failed, and libpng accepts null in its place.
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

std::int32_t read_png(PngRead& s, int target, std::uint64_t max_pixels, VipsImage** out) {
  // The error callback gets `s` back through the error pointer and jumps, since libpng requires
  // that it does not return. The second callback swallows warnings, so a file that is merely odd
  // is still read.
  s.png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &s,
      [](png_structp p, png_const_charp) { std::longjmp(static_cast<PngRead*>(png_get_error_ptr(p))->fail, 1); },
      [](png_structp, png_const_charp) {});
  if (!s.png) return 1;
  s.info = png_create_info_struct(s.png);
  if (!s.info) return 1;
  // libpng reports a damaged file by jumping back here.
  if (setjmp(s.fail) != 0) return 1;
  // Installed after setjmp, because from the first read on a short file calls png_error, which
  // needs a place to jump to.
  png_set_read_fn(s.png, &s, [](png_structp p, png_bytep data, png_size_t length) {
    auto* in = static_cast<PngRead*>(png_get_io_ptr(p));
    if (length > in->bytes.size() - in->at) png_error(p, "truncated");
    std::memcpy(data, in->bytes.data() + in->at, length);
    in->at += length;
  });
  png_read_info(s.png, s.info);
  const std::uint32_t width = png_get_image_width(s.png, s.info), height = png_get_image_height(s.png, s.info);
  if (!fits(width, height, max_pixels)) return 2;
  // Every kind of pixel as 16-bit RGBA in the machine's byte order.
  png_set_expand(s.png);
  // png_set_expand turns palettes into RGB, small greys into 8 bits and a transparent colour into
  // alpha; this call then widens 8-bit samples to 16.
  png_set_expand_16(s.png);
  png_set_gray_to_rgb(s.png);
  // Gives pictures without alpha an opaque one, so that each pixel has four samples.
  png_set_add_alpha(s.png, 0xffff, PNG_FILLER_AFTER);
  // PNG stores 16-bit samples with the high byte first.
  if (G_BYTE_ORDER == G_LITTLE_ENDIAN) png_set_swap(s.png);
  // The transformations must all be set before this call, which makes png_get_rowbytes report the
  // layout after them.
  png_read_update_info(s.png, s.info);
  // Four samples of two bytes make 8 bytes a pixel. libpng writes rows of this layout into a
  // buffer sized from `width`, so any other layout would not fit the code below.
  if (png_get_rowbytes(s.png, s.info) != static_cast<std::size_t>(width) * 8) return 1;
  s.reducer = std::make_unique<Reducer>(width, height, target);
  if (!s.reducer->start()) return 2;
  s.row.resize(static_cast<std::size_t>(width) * 4);
  // Without libpng's own interlace handling each pass comes as the small
  // image it is; its pixels go straight to their cells.
  const bool adam7 = png_get_interlace_type(s.png, s.info) == PNG_INTERLACE_ADAM7;
  const int passes = adam7 ? 7 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    // Adam7 pass 1 takes every 8th column from column 4: a picture 5 wide has one column in it, a
    // picture 4 wide has none.
    const std::uint32_t cols = adam7 ? PNG_PASS_COLS(width, pass) : width;
    const std::uint32_t rows = adam7 ? PNG_PASS_ROWS(height, pass) : height;
    // The file stores no rows for an empty pass, so asking for one would consume a row that
    // belongs to a later pass.
    if (cols == 0 || rows == 0) continue;
    for (std::uint32_t r = 0; r < rows; ++r) {
      png_read_row(s.png, reinterpret_cast<png_bytep>(s.row.data()), nullptr);
      if (adam7) {
        // Maps a row of the small image back to the full one: row 1 of pass 1 is row 8 of the
        // picture, and its pixels belong in columns 4, 12, 20 and so on.
        s.reducer->add(PNG_ROW_FROM_PASS_ROW(r, pass), PNG_PASS_START_COL(pass), 1u << PNG_PASS_COL_SHIFT(pass),
                       cols, s.row.data());
      } else {
        s.reducer->add(r, 0, 1, cols, s.row.data());
      }
    }
  }
  // Chunks after the pixel data are not read, as they add nothing to the cells.
  return finish(*s.reducer, out);
}

// --- GIF ------------------------------------------------------------------------------------

struct GifInput {
  std::string_view bytes;
  std::size_t at = 0;
};

struct GifCloser {
  // Lets unique_ptr close the decoder on every return of read_gif; an error while closing is
  // ignored.
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// Pixels converted a piece of a row at a time, so that a very wide row
// costs no more than the piece.
constexpr std::uint32_t kPiece = 4096;

std::int32_t read_gif(GifInput& input, int target, std::uint64_t max_pixels, VipsImage** out) {
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, [](GifFileType* g, GifByteType* data, int length) {
    auto* in = static_cast<GifInput*>(g->UserData);
    // At the end of the data this hands over what is left, perhaps nothing, and giflib reports the
    // short read as its own error. The PNG callback has to raise the error itself.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(0, length)), in->bytes.size() - in->at);
    std::memcpy(data, in->bytes.data() + in->at, n);
    in->at += n;
    return static_cast<int>(n);
  }, &error));
  if (!gif) return 1;
  // The first frame, drawn on the canvas (the logical screen).
  const std::uint32_t width = static_cast<std::uint32_t>(std::max(0, gif->SWidth));
  const std::uint32_t height = static_cast<std::uint32_t>(std::max(0, gif->SHeight));
  // The canvas counts here, not the frame, because the cells are allocated for the canvas. A
  // negative size has become 0 above and is refused too.
  if (!fits(width, height, max_pixels)) return 2;
  // This value is negative, so without a graphics control block no pixel index matches it.
  int transparent = NO_TRANSPARENT_COLOR;
  // Walks the records up to the first image, which is drawn and returned from inside the loop;
  // later frames are not read.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return 1;
    if (type == TERMINATE_RECORD_TYPE) return 1;  // no frame at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return 1;
      // The first byte of a block is its length and the content starts after it, hence block + 1
      // below. The control block comes before the frame it describes, so its transparent index has
      // to be remembered until then.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
      }
      // The remaining sub-blocks must be read through to the null that ends them, or the next
      // record type would be taken from the middle of the extension.
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return 1;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return 1;
    const GifImageDesc& frame = gif->Image;
    // A frame's own colour table takes precedence over the one for the whole file.
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!colours || frame.Width <= 0 || frame.Height <= 0) return 1;
    Reducer reducer(width, height, target);
    if (!reducer.start()) return 2;
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    std::vector<std::uint16_t> rgba(kPiece * 4);
    // Interlaced frames store every 8th row from 0, every 8th from 4,
    // every 4th from 2, then every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    // In an interlaced frame of 10 rows the stored order is 0, 8, then 4, then 2, 6, then 1, 3, 5,
    // 7, 9.
    const int passes = frame.Interlace ? 4 : 1;
    // A frame cut short keeps the rows it has, the rest left clear, as
    // browsers and libvips show it.
    bool cut = false, any = false;
    for (int pass = 0; pass < passes && !cut; ++pass) {
      const int first = frame.Interlace ? kStart[pass] : 0, step = frame.Interlace ? kStep[pass] : 1;
      for (int r = first; r < frame.Height; r += step) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
          // Leaves the row loop, and the flag then stops the pass loop as well.
          cut = true;
          break;
        }
        any = true;
        // `r` is a row of the frame; adding its top edge gives the row on the canvas.
        const std::int64_t y = static_cast<std::int64_t>(frame.Top) + r;
        for (int x0 = 0; x0 < frame.Width; x0 += static_cast<int>(kPiece)) {
          const int n = std::min(frame.Width - x0, static_cast<int>(kPiece));
          for (int i = 0; i < n; ++i) {
            const int index = line[static_cast<std::size_t>(x0 + i)];
            std::uint16_t* px = rgba.data() + i * 4;
            if (index == transparent) {
              // Alpha 0 leaves the cell white, so the colour written here has no effect.
              px[0] = px[1] = px[2] = px[3] = 0;
            } else if (index < colours->ColorCount) {
              const GifColorType& c = colours->Colors[index];
              // 257 stretches 8 bits over the whole 16-bit range: 0 stays 0 and 255 becomes 65535.
              px[0] = static_cast<std::uint16_t>(c.Red * 257);
              px[1] = static_cast<std::uint16_t>(c.Green * 257);
              px[2] = static_cast<std::uint16_t>(c.Blue * 257);
              px[3] = 0xffff;
            } else {
              // An index past the end of the colour table is drawn as opaque black instead of
              // failing the file.
              px[0] = px[1] = px[2] = 0;
              px[3] = 0xffff;
            }
          }
          reducer.add(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(frame.Left + x0), 1,
                      static_cast<std::uint32_t>(n), rgba.data());
        }
      }
    }
    // A file whose very first row cannot be decoded fails, rather than giving a blank white
    // picture.
    return any ? finish(reducer, out) : 1;
  }
}

// --- BMP ------------------------------------------------------------------------------------

std::uint32_t le32(std::string_view b, std::size_t at) {
  // Each byte passes through unsigned char, because a plain char may be signed and a byte of 0x80
  // or more would then set all the higher bits. The caller must have checked that four bytes exist
  // at `at`.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// One channel of a bit-field pixel, scaled to 16 bits.
struct Field {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;
  explicit Field(std::uint32_t m = 0) : mask(m) {
    // An empty mask means the channel is absent; the search below for its lowest set bit would not
    // end.
    if (!mask) return;
    while (!((mask >> shift) & 1)) ++shift;
    // The largest value the channel can hold, if the mask is one unbroken run of bits: 0x7c00
    // gives shift 10 and max 31.
    max = mask >> shift;
  }
  // `absent` is what a missing channel reads as: callers pass 0 for a colour and full scale for
  // alpha.
  std::uint16_t operator()(std::uint32_t pixel, std::uint16_t absent) const {
    if (!mask) return absent;
    // For max 31, the value 16 becomes 33825 and 31 becomes 65535. The product needs 64 bits,
    // since a mask may be up to 32 bits wide.
    return static_cast<std::uint16_t>((static_cast<std::uint64_t>((pixel & mask) >> shift) * 65535 + max / 2) / max);
  }
};

struct Bmp {
  // A view of the caller's bytes, which must outlive this object.
  std::string_view bytes;
  std::uint32_t width = 0, height = 0, bits = 0, compression = 0;
  bool top_down = false;
  // Lies within `bytes` once read_bmp_header has returned 0, so the row readers can subtract it
  // from the size.
  std::size_t pixels_at = 0;
  std::vector<std::array<std::uint16_t, 4>> palette;
  Field red, green, blue, alpha;

  // Row `r` as stored (the first is the bottom one unless top-down).
  std::uint32_t y_of(std::uint32_t r) const { return top_down ? r : height - 1 - r; }
  // Damaged files may hold an index beyond the palette; it reads as opaque black.
  std::array<std::uint16_t, 4> colour(std::uint32_t index) const {
    return index < palette.size() ? palette[index] : std::array<std::uint16_t, 4>{0, 0, 0, 0xffff};
  }
};

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

// Fills `bmp` and settles the format. After a result of 0 the size is within the limit, the depth
// suits the compression and the pixel data starts inside the file; whether enough of it follows is
// left to the row readers.
std::int32_t read_bmp_header(std::string_view b, std::uint64_t max_pixels, Bmp& bmp) {
  // 14 bytes of file header and the 12 of the smallest info header, which covers each fixed field
  // read before the larger headers are checked.
  if (b.size() < 26) return 1;
  bmp.bytes = b;
  const std::uint32_t offset = le32(b, 10), header = le32(b, 14);
  std::size_t palette_at = 14 + static_cast<std::size_t>(header);
  std::size_t entry = 4;
  // Signed and 64 bits wide, so that the most negative 32-bit height can still be negated.
  std::int64_t height = 0;
  std::uint32_t used = 0;
  // The oldest header has unsigned 16-bit sides, no compression field, and palette entries of
  // three bytes instead of four.
  if (header == 12) {
    bmp.width = le16(b, 18);
    height = le16(b, 20);
    bmp.bits = le16(b, 24);
    entry = 3;
  } else if (header >= 40 && header <= 124 && b.size() >= 14 + static_cast<std::size_t>(header)) {
    bmp.width = le32(b, 18);
    height = static_cast<std::int32_t>(le32(b, 22));
    bmp.bits = le16(b, 28);
    bmp.compression = le32(b, 30);
    used = le32(b, 46);
    if (static_cast<std::int32_t>(bmp.width) < 0) return 1;
    std::uint32_t masks[4] = {0, 0, 0, 0};
    const int mask_count = bmp.compression == kAlphaBitFields ? 4 : 3;
    if (bmp.compression == kBitFields || bmp.compression == kAlphaBitFields) {
      // In the header from its version 2 on, else right after it.
      const std::size_t at = header >= 52 ? 54 : palette_at;
      // Masks stored behind a 40-byte header push the palette back: three of them move it from
      // offset 54 to 66.
      if (header < 52) palette_at += 4 * static_cast<std::size_t>(mask_count);
      // Asks for 16 bytes even when there are three masks; with the longer headers this also
      // covers the alpha mask at offset 66.
      if (b.size() < at + 16) return 1;
      for (int i = 0; i < mask_count; ++i) masks[i] = le32(b, at + 4 * static_cast<std::size_t>(i));
      // Headers of this length have a field for alpha even when the compression names just three
      // masks.
      if (header >= 56) masks[3] = le32(b, 66);
      bmp.red = Field(masks[0]), bmp.green = Field(masks[1]), bmp.blue = Field(masks[2]);
      bmp.alpha = Field(masks[3]);
    }
  } else {
    return 1;
  }
  // 16 bits without masks means five bits for each colour, the top bit unused.
  if (bmp.compression == kRgb && bmp.bits == 16) {
    bmp.red = Field(0x7c00), bmp.green = Field(0x03e0), bmp.blue = Field(0x001f);
  } else if (bmp.compression == kRgb && bmp.bits > 16) {
    // Alpha keeps its empty mask, so the fourth byte of a plain 32-bit pixel is ignored and the
    // picture is opaque.
    bmp.red = Field(0xff0000), bmp.green = Field(0xff00), bmp.blue = Field(0xff);
  }
  // A negative height is how the format marks rows stored from the top down.
  bmp.top_down = height < 0;
  bmp.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
  if (!fits(bmp.width, bmp.height, max_pixels)) return 2;
  const bool indexed = bmp.bits == 1 || bmp.bits == 4 || bmp.bits == 8;
  // Past this switch the depth is 1, 4, 8, 16, 24 or 32, which the divisions in read_bmp_rows rely
  // on. Run-length data is accepted bottom-up only.
  switch (bmp.compression) {
    case kRgb: if (!indexed && bmp.bits != 16 && bmp.bits != 24 && bmp.bits != 32) return 1; break;
    case kRle8: if (bmp.bits != 8 || bmp.top_down) return 1; break;
    case kRle4: if (bmp.bits != 4 || bmp.top_down) return 1; break;
    case kBitFields:
    case kAlphaBitFields: if (bmp.bits != 16 && bmp.bits != 32) return 1; break;
    default: return 1;  // JPEG or PNG inside, or unknown
  }
  if (indexed) {
    // A count of 0 stands for the full table, and one that is too large is treated alike: at 4
    // bits, 0 and 300 both give 16 entries, while 5 gives 5.
    const std::uint32_t count = used && used <= (1u << bmp.bits) ? used : 1u << bmp.bits;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t at = palette_at + i * entry;
      // Stops where the file or the start of the pixel data cuts the table short; the entries left
      // out are then drawn black by colour(). Three bytes are enough, because the fourth is not
      // used.
      if (at + 3 > b.size() || at + 3 > offset) break;
      // Entries are stored blue, green, red.
      bmp.palette.push_back({static_cast<std::uint16_t>(static_cast<unsigned char>(b[at + 2]) * 257),
                             static_cast<std::uint16_t>(static_cast<unsigned char>(b[at + 1]) * 257),
                             static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) * 257), 0xffff});
    }
  }
  if (offset >= b.size()) return 1;
  bmp.pixels_at = offset;
  return 0;
}

std::int32_t read_bmp_rows(const Bmp& bmp, Reducer& reducer) {
  const std::string_view b = bmp.bytes;
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits fill 15 bytes and take up 16.
  const std::uint64_t stride = (static_cast<std::uint64_t>(bmp.width) * bmp.bits + 31) / 32 * 4;
  // All rows must be present, after which the loops below can index without further checks.
  if (stride * bmp.height > b.size() - bmp.pixels_at) return 1;
  std::vector<std::uint16_t> rgba(kPiece * 4);
  const auto* data = reinterpret_cast<const unsigned char*>(b.data() + bmp.pixels_at);
  for (std::uint32_t r = 0; r < bmp.height; ++r) {
    const unsigned char* row = data + stride * r;
    for (std::uint32_t x0 = 0; x0 < bmp.width; x0 += kPiece) {
      const std::uint32_t n = std::min(bmp.width - x0, kPiece);
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t x = x0 + i;
        std::array<std::uint16_t, 4> px;
        if (bmp.bits <= 8) {
          const std::uint32_t per_byte = 8 / bmp.bits;
          // The leftmost pixel sits in the highest bits. At 4 bits, pixel 3 is the low half of
          // byte 1; at 1 bit, pixel 10 is byte 1 shifted right by 5.
          const unsigned value = row[x / per_byte] >> ((per_byte - 1 - x % per_byte) * bmp.bits);
          px = bmp.colour(value & ((1u << bmp.bits) - 1));
        } else {
          const unsigned char* p = row + static_cast<std::size_t>(x) * (bmp.bits / 8);
          // Bytes are joined lowest first. The top byte is made unsigned before its shift, since
          // shifting it by 24 as an int could run into the sign bit.
          const std::uint32_t v = bmp.bits == 16 ? static_cast<std::uint32_t>(p[0] | p[1] << 8)
                                  : bmp.bits == 24
                                      ? static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16)
                                      : static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
                                            static_cast<std::uint32_t>(p[3]) << 24;
          px = {bmp.red(v, 0), bmp.green(v, 0), bmp.blue(v, 0), bmp.alpha(v, 0xffff)};
        }
        std::copy(px.begin(), px.end(), rgba.data() + i * 4);
      }
      reducer.add(bmp.y_of(r), x0, 1, n, rgba.data());
    }
  }
  return 0;
}

// Run-length coded rows, bottom up: runs of one index (or, in 4 bits, of
// two alternating ones), literal stretches padded to two bytes, and escapes
// for the end of a row, the end of the image and a jump.
std::int32_t read_bmp_rle(const Bmp& bmp, Reducer& reducer) {
  const std::string_view b = bmp.bytes;
  std::size_t at = bmp.pixels_at;
  // The drawing position, with `r` counted in stored rows. It only moves forward, so no pixel
  // reaches the reducer twice.
  std::uint32_t x = 0, r = 0;
  const bool four = bmp.bits == 4;
  auto put = [&](std::uint32_t index) {
    if (x < bmp.width && r < bmp.height) {
      const auto px = bmp.colour(index);
      reducer.add(bmp.y_of(r), x, 1, 1, px.data());
    }
    // The position advances even past the right edge, where pixels are dropped. A full row does
    // not end by itself; the end-of-row escape does that.
    ++x;
  };
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  while (r < bmp.height) {
    if (at + 2 > b.size()) return 1;
    const unsigned count = byte(at), value = byte(at + 1);
    at += 2;
    if (count > 0) {
      // In 4 bits the two halves of the byte take turns: a count of 5 with the value 0x3A draws 3,
      // A, 3, A, 3.
      for (unsigned i = 0; i < count; ++i) put(four ? (i % 2 ? value & 15 : value >> 4) : value);
      continue;
    }
    if (value == 0) {
      x = 0, ++r;
    } else if (value == 1) {
      // The rows not yet drawn keep their white.
      break;
    } else if (value == 2) {
      if (at + 2 > b.size()) return 1;
      // A jump moves right and, as rows run bottom up, towards the top of the picture. The pixels
      // it skips stay white.
      x += byte(at), r += byte(at + 1);
      at += 2;
    } else {
      // The count is in pixels: 5 pixels of 4 bits take 3 bytes, and the padding below moves on by
      // 4.
      const std::size_t length = four ? (value + 1) / 2 : value;
      if (at + length > b.size()) return 1;
      for (unsigned i = 0; i < value; ++i) put(four ? (i % 2 ? byte(at + i / 2) & 15 : byte(at + i / 2) >> 4) : byte(at + i));
      at += (length + 1) / 2 * 2;
    }
  }
  return 0;
}

// --- HEIF ---------------------------------------------------------------------------------

struct HeifFree {
  // The overload is chosen by the pointer's type, so one deleter serves all the libheif objects.
  void operator()(heif_context* c) const { heif_context_free(c); }
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
  void operator()(heif_image* i) const { heif_image_release(i); }
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
template <class T>
using HeifPtr = std::unique_ptr<T, HeifFree>;

// One decoded plane: its samples, stride and size, and how far below the
// image's size it is subsampled.
struct Plane {
  // Borrowed from the decoded image, which must stay alive as long as samples are read.
  const std::uint8_t* data = nullptr;
  int stride = 0, bits = 8, x_shift = 0, y_shift = 0;
  // Takes the stored sample that covers the pixel, without blending neighbours, so with a shift of
  // 1 each chroma sample serves two columns. Planes of more than 8 bits hold two bytes a sample.
  double sample(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* row = data + static_cast<std::size_t>(y >> y_shift) * static_cast<std::size_t>(stride);
    const std::uint32_t at = x >> x_shift;
    if (bits <= 8) return row[at];
    std::uint16_t v;
    std::memcpy(&v, row + at * 2, 2);
    return v;
  }
};

// Describes one channel and finds its subsampling from its size; `out` must be fresh, as the
// shifts count up from 0. With an image 101 wide and a chroma plane 51 wide, 100 >> 1 = 50 is
// inside the plane, so the shift is 1.
bool plane(const heif_image* image, heif_channel channel, std::uint32_t width, std::uint32_t height, Plane& out) {
  out.data = heif_image_get_plane_readonly(image, channel, &out.stride);
  if (!out.data) return false;
  out.bits = heif_image_get_bits_per_pixel_range(image, channel);
  const int w = heif_image_get_width(image, channel), h = heif_image_get_height(image, channel);
  if (w <= 0 || h <= 0 || out.bits < 1 || out.bits > 16) return false;
  while (out.x_shift < 2 && ((width - 1) >> out.x_shift) >= static_cast<std::uint32_t>(w)) ++out.x_shift;
  while (out.y_shift < 2 && ((height - 1) >> out.y_shift) >= static_cast<std::uint32_t>(h)) ++out.y_shift;
  // The shifts stop at 2, so this confirms that the last pixel really falls inside the plane;
  // sample() does no check of its own.
  return ((width - 1) >> out.x_shift) < static_cast<std::uint32_t>(w) &&
         ((height - 1) >> out.y_shift) < static_cast<std::uint32_t>(h);
}

// HEIF and AVIF through libheif, asked for luma and quarter-size chroma
// planes (a byte or two a sample, as phones store them) rather than for
// RGB, which holds the picture once more at twice the size. Each row is
// turned into RGB with the matrix the file names, as libheif would.
std::int32_t read_heif(std::string_view bytes, int target, std::uint64_t max_pixels, VipsImage** out) {
  // Declared first and therefore released last, after the handle and image obtained from it.
  HeifPtr<heif_context> context(heif_context_alloc());
  if (!context) return 1;
  // Tiles one after another on this thread: one tile decoder at a time.
  heif_context_set_max_decoding_threads(context.get(), 0);
  // The context reads straight from `bytes`, which must stay in place until it is freed.
  if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
      heif_error_Ok) {
    return 1;
  }
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok) return 1;
  HeifPtr<heif_image_handle> handle(raw_handle);
  // Checked before decoding, so that an oversized picture is refused before its planes are
  // allocated.
  if (!fits(static_cast<std::uint64_t>(std::max(0, heif_image_handle_get_width(handle.get()))),
            static_cast<std::uint64_t>(std::max(0, heif_image_handle_get_height(handle.get()))), max_pixels)) {
    return 2;
  }
  HeifPtr<heif_decoding_options> options(heif_decoding_options_alloc());
  heif_image* raw_image = nullptr;
  if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_YCbCr, heif_chroma_420, options.get())
          .code != heif_error_Ok) {
    return 1;
  }
  HeifPtr<heif_image> image(raw_image);
  // The size after the file's turns and crops.
  const int w = heif_image_get_primary_width(image.get()), h = heif_image_get_primary_height(image.get());
  // The loops run over the decoded image's own size, so that is held to the limit as well.
  if (!fits(static_cast<std::uint64_t>(std::max(0, w)), static_cast<std::uint64_t>(std::max(0, h)), max_pixels)) {
    return 2;
  }
  const auto width = static_cast<std::uint32_t>(w), height = static_cast<std::uint32_t>(h);
  const heif_colorspace space = heif_image_get_colorspace(image.get());
  Plane luma, cb, cr, alpha;
  // An alpha plane that cannot be used is treated as none, and the picture as opaque.
  const bool has_alpha = heif_image_has_channel(image.get(), heif_channel_Alpha) &&
                         plane(image.get(), heif_channel_Alpha, width, height, alpha);
  bool ok = plane(image.get(), heif_channel_Y, width, height, luma);
  // Greyscale files have luma alone; a colour image must have both chroma planes as well.
  if (space == heif_colorspace_YCbCr) {
    ok = ok && plane(image.get(), heif_channel_Cb, width, height, cb) &&
         plane(image.get(), heif_channel_Cr, width, height, cr);
  } else if (space != heif_colorspace_monochrome) {
    ok = false;
  }
  if (!ok) return 1;
  // The matrix and range of the file's colour description; without one,
  // libheif takes BT.601 at full range.
  double kr = 0.299, kb = 0.114;
  bool full_range = true, identity = false;
  heif_color_profile_nclx* nclx = nullptr;
  if (heif_image_handle_get_nclx_color_profile(handle.get(), &nclx).code == heif_error_Ok && nclx) {
    switch (nclx->matrix_coefficients) {
      // The planes then hold green, blue and red themselves, in the places of luma, Cb and Cr.
      case heif_matrix_coefficients_RGB_GBR: identity = true; break;
      case heif_matrix_coefficients_ITU_R_BT_709_5: kr = 0.2126, kb = 0.0722; break;
      case heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance: kr = 0.2627, kb = 0.0593; break;
      case heif_matrix_coefficients_SMPTE_240M: kr = 0.212, kb = 0.087; break;
      // Any other matrix keeps the BT.601 weights set above.
      default: break;
    }
    full_range = nclx->full_range_flag != 0;
    // The profile is allocated for the caller, who has to free it.
    heif_nclx_color_profile_free(nclx);
  }
  // The three weights add up to 1, so green follows from the other two.
  const double kg = 1 - kr - kb;
  Reducer reducer(width, height, target);
  if (!reducer.start()) return 2;
  std::vector<std::uint16_t> rgba(kPiece * 4);
  // Clamps before scaling, since rounding and the matrix can push a value slightly outside 0 to 1.
  auto unit = [](double v) { return static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); };
  // Brings a stored sample to 0..1 for luma and about -0.5..0.5 for chroma. In limited range at 8
  // bits luma runs from 16 to 235; at 10 bits the scale is 4, so 64 gives 0 and 940 gives 1.
  // Chroma 128 gives 0 and 240 gives 0.5.
  auto level = [&](const Plane& p, double v, bool chroma) {
    const double top = (1 << p.bits) - 1, scale = static_cast<double>(1 << p.bits) / 256;
    if (chroma) return full_range ? (v - (1 << (p.bits - 1))) / top : (v - 128 * scale) / (224 * scale);
    return full_range ? v / top : (v - 16 * scale) / (219 * scale);
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x0 = 0; x0 < width; x0 += kPiece) {
      const std::uint32_t n = std::min(width - x0, kPiece);
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t x = x0 + i;
        std::uint16_t* px = rgba.data() + i * 4;
        if (space == heif_colorspace_monochrome) {
          px[0] = px[1] = px[2] = unit(level(luma, luma.sample(x, y), false));
        } else {
          const double l = level(luma, luma.sample(x, y), false);
          const double b = level(cb, cb.sample(x, y), true), r = level(cr, cr.sample(x, y), true);
          if (identity) {
            // Adds back the half that level() took off, as these planes are colours and not
            // differences.
            px[0] = unit(r + 0.5), px[1] = unit(l), px[2] = unit(b + 0.5);
          } else {
            // Undoes the coding of chroma as a scaled difference from luma. With BT.601, l = 0.299
            // and r = 0.5 give 0.299 + 1.402 * 0.5 = 1, full red.
            const double red_value = l + 2 * (1 - kr) * r, blue_value = l + 2 * (1 - kb) * b;
            px[0] = unit(red_value);
            // Solves the luma sum for green, using red and blue before they are clamped, so that
            // clipping one colour does not shift another.
            px[1] = unit((l - kr * red_value - kb * blue_value) / kg);
            px[2] = unit(blue_value);
          }
        }
        // Alpha is scaled over all its bits even when the colours use the limited range.
        px[3] = has_alpha ? unit(alpha.sample(x, y) / ((1 << alpha.bits) - 1)) : 0xffff;
      }
      reducer.add(y, x0, 1, n, rgba.data());
    }
  }
  return finish(reducer, out);
}

}  // namespace

std::int32_t reduce_interlaced_png(std::string_view bytes, int target, std::uint64_t max_pixels, VipsImage** out) {
  // Destroyed after read_png has returned by whichever path, the jump included, and this releases
  // libpng's structs.
  PngRead read;
  read.bytes = bytes;
  return read_png(read, target, max_pixels, out);
}

std::int32_t reduce_gif(std::string_view bytes, int target, std::uint64_t max_pixels, VipsImage** out) {
  // The decoder keeps a pointer to this, so it has to outlive the one inside read_gif.
  GifInput input{bytes};
  return read_gif(input, target, max_pixels, out);
}

std::int32_t reduce_heif(std::string_view bytes, int target, std::uint64_t max_pixels, VipsImage** out) {
  return read_heif(bytes, target, max_pixels, out);
}

// Tests the signature and that the header's size field is there; read_bmp_header makes the real
// checks.
bool looks_like_bmp(std::string_view bytes) { return bytes.size() >= 18 && bytes.starts_with("BM"); }

std::int32_t reduce_bmp(std::string_view bytes, int target, std::uint64_t max_pixels, VipsImage** out) {
  Bmp bmp;
  if (const std::int32_t header = read_bmp_header(bytes, max_pixels, bmp); header != 0) return header;
  Reducer reducer(bmp.width, bmp.height, target);
  if (!reducer.start()) return 2;
  const std::int32_t read =
      bmp.compression == kRle8 || bmp.compression == kRle4 ? read_bmp_rle(bmp, reducer) : read_bmp_rows(bmp, reducer);
  // When reading fails, the partly filled cells are dropped with the reducer and `out` is left
  // untouched.
  return read == 0 ? finish(reducer, out) : read;
}

}  // namespace orvane::platform::image
