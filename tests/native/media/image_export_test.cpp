// The image export check on media files of a real store.
#include "media/image_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "../test_support.h"

namespace orvane::image_export {
namespace {

namespace fs = std::filesystem;
using media_store::CachePurpose;
using media_store::MediaStore;
using test_support::TempDir;

// All eight signature bytes count: the Format test expects no result when the last one is cut off.
// On its own this is also the shortest PNG that Validate accepts.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);
const std::string kJpeg("\xff\xd8\xff\xe0", 4);
const std::string kGif = "GIF89a";
// The explicit length keeps the zero bytes. Without it the string would end after \x10 and hold 5
// bytes instead of 4 + 4 + 4 = 12.
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBP", 12);

// MediaStore::write takes its piece as standard base64 text, so raw bytes pass through here first.
std::string b64(std::string_view bytes) {
  return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                        base64::Mode::Standard);
}

// A file that cannot be opened reads as an empty string, with no failure reported.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ImageExport, Format) {
  struct Case {
    std::string head;
    std::string mime;  // empty: none
  };
  // Accepted heads sit beside near misses: PNG at 8 and 7 bytes, JPEG at 3 and 2, WebP at 12 and
  // 11. The WAVE row shows that RIFF alone is not enough.
  const Case cases[] = {
      {kPng, "image/png"},
      {kPng.substr(0, 7), ""},
      {kJpeg.substr(0, 3), "image/jpeg"},
      {"\xff\xd8", ""},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF88a", ""},
      {kWebp, "image/webp"},
      {kWebp.substr(0, 11), ""},
      {std::string("RIFF\0\0\0\0WAVE", 12), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto f = format(c.head);
    // An absent format is compared as an empty string. The message prints the head's length
    // because the bytes themselves are not readable text.
    EXPECT_EQ(f ? std::string(f->mime) : "", c.mime) << c.head.size();
  }
  EXPECT_EQ(format(kJpeg)->extension, "jpg");
  EXPECT_EQ(format(kWebp)->extension, "webp");
}

TEST(ImageExport, Name) {
  struct Case {
    std::string display, extension, name;
  };
  // The extension comes from the detected format, so a trailing one in the display name is
  // replaced. The stem loses separators and control characters, is cut to 160 characters, and is
  // trimmed of dots and spaces at the ends. Trimming also follows the cut: 159 x's plus " y" is
  // cut to 160, ends in a space, and comes out as 159.
  const Case cases[] = {
      {"holiday.final.JPG", "jpg", "holiday.final.jpg"},
      {".png", "png", "png.png"},
      {"a/b:c?.webp", "webp", "abc.webp"},
      {"...", "gif", "Orvane图片.gif"},
      {" . . ", "png", "Orvane图片.png"},
      {"", "png", "Orvane图片.png"},
      {"photo", "png", "photo.png"},
      {"  照片 2024 . jpeg ", "jpg", "照片 2024.jpg"},
      {"a<b>c\"d|e*f\\g\x01h\xc2\x9fi", "png", "abcdefghi.png"},
      {std::string(300, 'x'), "png", std::string(160, 'x') + ".png"},
      {std::string(159, 'x') + " y.png", "png", std::string(159, 'x') + ".png"},
      {"name..", "gif", "name.gif"},
  };
  for (const Case& c : cases) EXPECT_EQ(name(c.display, c.extension), c.name) << c.display;
}

class ImageExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = MediaStore::open((tmp.path() / "native-media").string());
    ASSERT_TRUE(opened.ok()) << opened.code();
    store = std::make_unique<MediaStore>(std::move(*opened));
  }
  // Goes through the store's normal create, write and finish steps, so the record and data file
  // agree until a test damages them. EXPECT is used because ASSERT cannot return from a function
  // with a result.
  std::string make(const std::string& name, const std::string& mime, const std::string& data,
                   std::optional<CachePurpose> purpose = CachePurpose::Download, bool seal = true) {
    auto file = store->create_with_purpose(name, mime, data.size(), purpose);
    EXPECT_TRUE(file.ok()) << file.code();
    // Each piece starts where the last one ended, since the store refuses gaps. Empty data skips
    // the loop and leaves a file of length zero.
    for (std::size_t at = 0; at < data.size(); at += media_store::kMaxPiece) {
      auto w = store->write(file->handle, at, b64(data.substr(at, media_store::kMaxPiece)));
      EXPECT_TRUE(w.ok()) << w.code();
    }
    if (seal) {
      EXPECT_TRUE(store->finish(file->handle).ok());
    }
    return file->handle;
  }
  fs::path bin(const std::string& handle) {
    return fs::path(store->root()) / (handle + ".bin");
  }

  TempDir tmp;
  std::unique_ptr<MediaStore> store;
};

TEST_F(ImageExportTest, Validate) {
  const std::string largest = kPng + std::string(kMaxImageBytes - kPng.size(), '\0');
  // The file is sealed first and its data removed afterwards, so the record still promises bytes
  // that are gone.
  const std::string missing_data = make("gone", "image/png", kPng);
  std::filesystem::remove(bin(missing_data));
  // The record says 10 bytes and the file is cut to 8. Those 8 are still a full PNG signature, so
  // the refusal must come from the size and not the format.
  const std::string resized = make("resized", "image/png", kPng + "zz");
  std::filesystem::resize_file(bin(resized), kPng.size());
  struct Case {
    const char* what;
    std::string handle;
    std::string code;  // empty: passes
    std::string name = "";
  };
  const Case cases[] = {
      {"largest png", make("Screenshot.png", "image/png", largest), "", "Screenshot.png"},
      {"one byte more", make("big.png", "image/png", largest + "x"), "image_save_invalid_size"},
      {"jpeg", make("holiday.final.JPG", "image/jpeg", kJpeg + "data"), "", "holiday.final.jpg"},
      {"gif", make("anim", "image/gif", kGif + "data"), "", "anim.gif"},
      {"webp", make("a/b:c?.webp", "image/webp", kWebp), "", "abc.webp"},
      {"dots only", make("...", "image/png", kPng), "", "Orvane图片.png"},
      {"long name", make(std::string(300, 'q'), "image/png", kPng), "",
       std::string(160, 'q') + ".png"},
      {"two bytes", make("tiny", "image/jpeg", "\xff\xd8"), "image_save_invalid_format"},
      {"gif declared png", make("g.png", "image/png", kGif + "x"), "image_save_invalid_format"},
      {"unknown bytes", make("t.png", "image/png", "not an image"), "image_save_invalid_format"},
      {"no purpose", make("p.png", "image/png", kPng, std::nullopt), "image_save_invalid_source"},
      {"chunk", make("c.png", "image/png", kPng, CachePurpose::Chunk), "image_save_invalid_source"},
      {"not sealed", make("u.png", "image/png", kPng, CachePurpose::Download, false),
       "image_save_invalid_source"},
      {"empty", make("e.png", "image/png", ""), "image_save_invalid_size"},
      {"data file gone", missing_data, "image_save_source_unavailable"},
      {"data file shorter", resized, "image_save_invalid_size"},
      {"upper-case handle", "0B7A8F7E-1C1D-4C3E-9F00-5A5A5A5A5A5A", "invalid_file_handle"},
  };
  for (const Case& c : cases) {
    const fs::path record = fs::path(store->root()) / (c.handle + ".json");
    // For the upper-case handle no record exists, so this and the later read both give an empty
    // string.
    const std::string before = read_file(record);
    auto got = validate(*store, c.handle);
    EXPECT_EQ(got.code(), c.code) << c.what;
    if (got) {
      EXPECT_EQ(got->name, c.name) << c.what;
      EXPECT_TRUE(got->complete);
      EXPECT_EQ(got->handle, c.handle);
    }
    EXPECT_EQ(read_file(record), before) << c.what << ": the record is not changed";
  }
}

TEST_F(ImageExportTest, LinkedDataFileAndMissingRecord) {
  const std::string linked = make("l.png", "image/png", kPng);
  std::filesystem::remove(bin(linked));
  // The link's target does not exist, so the expected code depends on the link itself being
  // noticed and not on what it leads to.
  std::filesystem::create_symlink(tmp.path() / "elsewhere.png", bin(linked));
  EXPECT_EQ(validate(*store, linked).code(), media_store::kSymlinkHandle);
  const std::string unknown = "0b7a8f7e-1c1d-4c3e-9f00-5a5a5a5a5a5a";
  // A result of 0 from rfind starting at 0 means the code begins with this prefix. What follows
  // the prefix is not checked.
  EXPECT_EQ(validate(*store, unknown).code().rfind("native_file: ", 0), 0u);
}

}  // namespace
}  // namespace orvane::image_export
