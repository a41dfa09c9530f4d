// The media file store on real folders under the temporary folder.
#include "media/media_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <cstring>
#include <fcntl.h>

#include "common/base64.h"
#include "common/uuid.h"
#include "../test_support.h"

namespace orvane::media_store {
namespace {

using orvane::test_support::FileSizeLimit;

namespace fs = std::filesystem;
using test_support::TempDir;

// Gives an empty string when the file cannot be opened, so a missing file looks like an empty one.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates an existing file, which lets tests swap a record or data file under the store. On a
// symlink it would write to the target.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Turns raw bytes into the standard base64 text that write() expects and read() returns.
std::string b64(std::string_view bytes) {
  return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                        base64::Mode::Standard);
}

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class MediaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "data" folder does not exist yet, so opening the store has to create the parent as well.
    root = tmp.path() / "data" / "native-media";
    auto opened = MediaStore::open(root.string());
    ASSERT_TRUE(opened.ok()) << opened.code();
    store = std::make_unique<MediaStore>(std::move(*opened));
  }

  // Returns the record as finish() gave it when sealing, and as creation gave it otherwise, so
  // `complete` matches the state on disk. The bytes go out as one piece and must not exceed
  // kMaxPiece.
  MediaFile make(std::string_view bytes, std::optional<CachePurpose> purpose = std::nullopt,
                 bool seal = true) {
    auto file = store->create_with_purpose("file.bin", "application/octet-stream", bytes.size(),
                                           purpose);
    EXPECT_TRUE(file.ok()) << file.code();
    // An empty piece is an error for write(), so an empty file goes straight from creation to
    // finish.
    if (!bytes.empty()) {
      auto written = store->write(file->handle, 0, b64(bytes));
      EXPECT_TRUE(written.ok()) << written.code();
    }
    if (!seal) return *file;
    auto finished = store->finish(file->handle);
    EXPECT_TRUE(finished.ok()) << finished.code();
    return *finished;
  }

  // Handles that have a record or data file in the root.
  std::set<std::string> handles_on_disk() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      // A canonical handle is 32 hex digits and 4 hyphens, 36 characters. Record, data and marker
      // files of one handle fold into one entry, and the lock files are left out.
      if (name.size() >= 36 && valid_handle(name.substr(0, 36))) out.insert(name.substr(0, 36));
    }
    return out;
  }

  TempDir tmp;
  fs::path root;
  std::unique_ptr<MediaStore> store;
};

TEST_F(MediaStoreTest, FoldersAndFilesArePrivate) {
  EXPECT_EQ(mode_of(root), 0700);
  EXPECT_EQ(mode_of(tmp.path() / "data"), 0700);
  EXPECT_EQ(mode_of(root / ".cache-sessions.lock"), 0600);
  MediaFile file = make("abc", CachePurpose::Download);
  EXPECT_EQ(mode_of(root / (file.handle + ".bin")), 0600);
  EXPECT_EQ(mode_of(root / (file.handle + ".json")), 0600);
  // A prune pass creates its lock file, so one has to run before the mode can be checked.
  ASSERT_TRUE(store->prune_cache({}).ok());
  EXPECT_EQ(mode_of(root / ".cache-prune.lock"), 0600);
  const fs::path out = tmp.path() / "exported.bin";
  ASSERT_TRUE(store->export_to(file.handle, out.string()).ok());
  EXPECT_EQ(mode_of(out), 0600);
  EXPECT_EQ(read_file(out), "abc");
  // root() is the resolved path, so the comparison holds even when the temporary folder is reached
  // through a link.
  EXPECT_EQ(store->root(), fs::canonical(root).string());
}

TEST_F(MediaStoreTest, ExistingRootIsMadePrivate) {
  const fs::path other = tmp.path() / "open";
  fs::create_directories(other);
  // Set explicitly because the mode given by create_directories depends on the umask.
  fs::permissions(other, fs::perms(0755));
  ASSERT_TRUE(MediaStore::open(other.string()).ok());
  EXPECT_EQ(mode_of(other), 0700);
}

TEST_F(MediaStoreTest, SessionLockThatIsALinkIsRefused) {
  const fs::path other = tmp.path() / "linked";
  fs::create_directories(other);
  // The target does not exist; the link itself is enough for open() to refuse the folder.
  fs::create_symlink(tmp.path() / "elsewhere", other / ".cache-sessions.lock");
  EXPECT_EQ(MediaStore::open(other.string()).code(), "invalid_cache_session_lock");
}

TEST_F(MediaStoreTest, WritePieces) {
  auto file = store->create_with_purpose("twenty", "text/plain", 20, std::nullopt);
  ASSERT_TRUE(file.ok());
  const std::string h = file->handle;
  const std::string data = "0123456789abcdefghij";
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::string piece;
    std::string code;  // empty: success
    std::uint64_t next = 0;
  };
  // The rows share one file and run in order. After the first, 10 bytes are written: 8 + 5 = 13
  // runs past them, 11 leaves a gap, and 10 + 11 = 21 passes the declared 20. A repeat that lies
  // inside the written part and matches it succeeds, so a caller may resend a piece. Refused rows
  // must leave the file as it was, or the last row would fail.
  const Case cases[] = {
      {"first ten", 0, data.substr(0, 10), "", 10},
      {"same piece again", 0, data.substr(0, 10), "", 10},
      {"changed byte", 0, "012345678X", "file_chunk_conflict"},
      {"ends beyond written", 8, data.substr(8, 5), "overlapping_file_write"},
      {"gap", 11, data.substr(11, 5), "non_sequential_file_write"},
      {"matching inside", 5, data.substr(5, 5), "", 10},
      {"one past the end", 10, data.substr(10, 10) + "k", "invalid_file_offset"},
      {"exactly to the end", 10, data.substr(10, 10), "", 20},
  };
  for (const Case& c : cases) {
    auto r = store->write(h, c.offset, b64(c.piece));
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.code();
      // The length is that of the piece sent, while the next offset is the end of the written
      // data. Resending bytes 5 to 9 therefore reports 5 and 10.
      EXPECT_EQ(r->byte_length, c.piece.size()) << c.what;
      EXPECT_EQ(r->next_offset, c.next) << c.what;
    } else {
      EXPECT_EQ(r.code(), c.code) << c.what;
    }
  }
  EXPECT_EQ(read_file(root / (h + ".bin")), data);
  EXPECT_EQ(to_json(WriteResult{3, 7}).dump(), R"({"byteLength":3,"nextOffset":7})");
  ASSERT_TRUE(store->finish(h).ok());
  // Sealing ends the tolerance for repeats: even the byte already stored at offset 0 is refused.
  EXPECT_EQ(store->write(h, 0, b64("0")).code(), "file_is_read_only");
}

TEST_F(MediaStoreTest, Base64OfAPiece) {
  struct Case {
    std::string text;
    std::string code;
  };
  // Decoding is strict: padding is required, spaces and newlines are refused, and so is the URL
  // alphabet. In "QR==" the second character is 17, whose low four bits are not zero although they
  // carry no data. The long text is one character over the limit, as 8 MiB encodes to 2,796,203
  // groups of 4, or 11,184,812.
  const Case cases[] = {
      {"QQ", "invalid_base64"},
      {"QR==", "invalid_base64"},  // spare bits set
      {"QQ= =", "invalid_base64"},
      {" QQ==", "invalid_base64"},
      {"QQ==\n", "invalid_base64"},
      {"Q-==", "invalid_base64"},
      {"", "invalid_chunk_size"},
      {std::string(11'184'813, 'A'), "invalid_chunk_size"},
      {"QQ==", ""},
  };
  auto file = store->create_with_purpose("one", "x", 1, std::nullopt);
  ASSERT_TRUE(file.ok());
  for (const Case& c : cases) {
    auto r = store->write(file->handle, 0, c.text);
    EXPECT_EQ(r.code(), c.code) << c.text.substr(0, 10);
  }
  // Only the last row may reach the file, where "QQ==" decodes to the single byte "A".
  EXPECT_EQ(read_file(root / (file->handle + ".bin")), "A");
  // 8 MiB is the largest piece; its text is within the text limit.
  auto big = store->create_with_purpose("big", "x", kMaxPiece + 1, std::nullopt);
  ASSERT_TRUE(big.ok());
  const std::string piece(kMaxPiece, 'z');
  EXPECT_TRUE(store->write(big->handle, 0, b64(piece)).ok());
  // One byte over 8 MiB is 8,388,609, which is divisible by 3 and encodes to the same 11,184,812
  // characters. The text limit lets it through, so the decoded length must be checked too.
  EXPECT_EQ(store->write(big->handle, kMaxPiece, b64(piece + "z")).code(), "invalid_chunk_size");
}

TEST_F(MediaStoreTest, EmptyFileAndReads) {
  auto empty = store->create_with_purpose("empty", "x", 0, std::nullopt);
  ASSERT_TRUE(empty.ok());
  // Reading needs a sealed file, even when there are no bytes left to wait for.
  EXPECT_EQ(store->read(empty->handle, 0, 1).code(), "file_not_complete");
  ASSERT_TRUE(store->finish(empty->handle).ok());
  auto r = store->read(empty->handle, 0, 1);
  ASSERT_TRUE(r.ok()) << r.code();
  EXPECT_EQ(to_json(*r).dump(), R"({"dataBase64":"","byteLength":0,"eof":true})");

  MediaFile file = make("hello world");
  struct Case {
    std::uint64_t offset, length;
    std::string code, data;
    bool eof;
  };
  // The file has 11 bytes. A length past the end is shortened, so 6 + 100 gives 5 bytes and eof.
  // Offset 11 is the end and gives an empty result, while 12 is an error. A length of zero or
  // above kMaxPiece is refused, not clamped.
  const Case cases[] = {
      {0, 5, "", "hello", false},  {6, 100, "", "world", true}, {11, 1, "", "", true},
      {12, 1, "invalid_file_offset", "", false}, {0, 0, "invalid_chunk_size", "", false},
      {0, kMaxPiece + 1, "invalid_chunk_size", "", false},
  };
  for (const Case& c : cases) {
    auto got = store->read(file.handle, c.offset, c.length);
    EXPECT_EQ(got.code(), c.code) << c.offset << "+" << c.length;
    if (got) {
      EXPECT_EQ(got->data_base64, b64(c.data));
      EXPECT_EQ(got->byte_length, c.data.size());
      EXPECT_EQ(got->eof, c.eof);
    }
  }
  // A data file that changed under the record.
  write_file(root / (file.handle + ".bin"), "hello");
  // The one byte asked for still exists, but the file's size is compared with the record before
  // anything is returned.
  EXPECT_EQ(store->read(file.handle, 0, 1).code(), "file_size_changed");
}

// Three bytes of a declared four cannot be sealed. Sealing twice is allowed and changes nothing in
// the record.
TEST_F(MediaStoreTest, FinishNeedsTheWholeLength) {
  MediaFile file = make("abc", std::nullopt, false);
  auto longer = store->create_with_purpose("n", "x", 4, std::nullopt);
  ASSERT_TRUE(longer.ok());
  ASSERT_TRUE(store->write(longer->handle, 0, b64("abc")).ok());
  EXPECT_EQ(store->finish(longer->handle).code(), "incomplete_file");
  auto done = store->finish(file.handle);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->complete);
  const std::string record = read_file(root / (file.handle + ".json"));
  // Finishing again rewrites the same record.
  ASSERT_TRUE(store->finish(file.handle).ok());
  EXPECT_EQ(read_file(root / (file.handle + ".json")), record);
}

TEST_F(MediaStoreTest, NameCleaning) {
  struct Case {
    std::string given, kept;
  };
  // Control characters and slashes are dropped, while outer spaces stay unless the whole name is
  // blank, which gives the fallback name. The limit is 180 characters, not bytes: after 179 n's
  // the first Chinese character still fits. A byte that is not valid UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"   ", "未命名文件"},
      {"", "未命名文件"},
      {" a/b ", " ab "},
      {"a\tb", "ab"},
      {"c:\\x\\y.txt", "c:xy.txt"},
      {"\x7f\xc2\x85z", "z"},
      {std::string(300, 'n'), std::string(180, 'n')},
      {"\xe3\x80\x80", "未命名文件"},  // ideographic space only
      {std::string(179, 'n') + "汉字", std::string(179, 'n') + "汉"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_name(c.given), c.kept) << c.given;
  auto file = store->create_with_purpose(" a/b ", std::string(250, 'm'), 1, std::nullopt);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->name, " ab ");
  // The media type has its own limit of 200 characters.
  EXPECT_EQ(file->mime, std::string(200, 'm'));
}

// The records are compared as exact text, so key order and the absence of spaces are part of the
// check. A file without a purpose omits the three cache keys instead of writing them as null.
TEST_F(MediaStoreTest, RecordKeysInOrderWithoutNulls) {
  MediaFile plain = make("x");
  MediaFile cached = make("y", CachePurpose::Chunk);
  const std::string plain_text = read_file(root / (plain.handle + ".json"));
  EXPECT_EQ(plain_text, R"({"handle":")" + plain.handle +
                            R"(","name":"file.bin","mime":"application/octet-stream","byteLength":1,"owned":true,"complete":true})");
  const std::string cached_text = read_file(root / (cached.handle + ".json"));
  EXPECT_EQ(cached_text,
            R"({"handle":")" + cached.handle +
                R"(","name":"file.bin","mime":"application/octet-stream","byteLength":1,"owned":true,"complete":true,"cachePurpose":"chunk","cacheCreatedAt":)" +
                std::to_string(*cached.cache_created_at) + R"(,"cacheSessionId":")" +
                store->session_id() + R"("})");
  EXPECT_EQ(plain_text.find("null"), std::string::npos);
  EXPECT_TRUE(uuid::is_canonical_v4(plain.handle));
  EXPECT_TRUE(uuid::is_canonical_v4(store->session_id()));
}

TEST_F(MediaStoreTest, RecordReading) {
  MediaFile file = make("x");
  const fs::path record = root / (file.handle + ".json");
  // Stops before the closing brace, so that each row can add keys or leave the object broken.
  const std::string head = R"({"handle":")" + file.handle +
                           R"(","name":"n","mime":"m","byteLength":1,"owned":true,"complete":true)";
  struct Case {
    std::string text;
    bool ok;
  };
  // Unknown keys are ignored and null cache keys read as absent. Duplicate keys, an unknown
  // purpose, a negative time, a missing required key and trailing text are each refused. The last
  // row is valid JSON that is only too long: 17,000 padding characters against 16,384 bytes.
  const Case cases[] = {
      {head + "}", true},
      {head + R"(,"cachePurpose":null,"cacheCreatedAt":null,"cacheSessionId":null})", true},
      {head + R"(,"extra":[1,2]})", true},
      {head + " \n", false},  // cut short
      {head + "} x", false},
      {head + R"(,"owned":true})", false},
      {head + R"(,"cachePurpose":"other"})", false},
      {head + R"(,"cacheCreatedAt":-1})", false},
      {R"({"handle":")" + file.handle + R"(","name":"n","mime":"m","byteLength":1,"owned":true})",
       false},
      {head + R"(,"pad":")" + std::string(17'000, 'p') + R"("})", false},  // over 16 KiB
  };
  for (const Case& c : cases) {
    write_file(record, c.text);
    auto got = store->stat(file.handle);
    EXPECT_EQ(got.ok(), c.ok) << c.text.substr(c.text.size() > 60 ? c.text.size() - 60 : 0);
    if (!c.ok) {
      // Only the prefix is compared, because the rest of the message differs with the cause.
      EXPECT_EQ(got.code().rfind("native_file: ", 0), 0u) << got.code();
    } else {
      EXPECT_FALSE(got->cache_purpose.has_value());
    }
  }
}

TEST_F(MediaStoreTest, RecordThatIsNotOwnedOrOfAnotherHandle) {
  MediaFile file = make("x");
  MediaFile other = make("y");
  const fs::path record = root / (file.handle + ".json");
  const std::string good = read_file(record);
  // These records parse, but their content is refused: not owned, naming another handle, or a
  // length one above the largest allowed 1,999,999,999.
  const std::string edits[] = {
      R"({"handle":")" + file.handle +
          R"(","name":"n","mime":"m","byteLength":1,"owned":false,"complete":true})",
      R"({"handle":")" + other.handle +
          R"(","name":"n","mime":"m","byteLength":1,"owned":true,"complete":true})",
      R"({"handle":")" + file.handle +
          R"(","name":"n","mime":"m","byteLength":2000000000,"owned":true,"complete":false})",
  };
  const fs::path out = tmp.path() / "out";
  for (const std::string& edit : edits) {
    write_file(record, edit);
    EXPECT_EQ(store->stat(file.handle).code(), "invalid_file_metadata");
    EXPECT_EQ(store->read(file.handle, 0, 1).code(), "invalid_file_metadata");
    EXPECT_EQ(store->write(file.handle, 0, b64("x")).code(), "invalid_file_metadata");
    EXPECT_EQ(store->finish(file.handle).code(), "invalid_file_metadata");
    EXPECT_EQ(store->export_to(file.handle, out.string()).code(), "invalid_file_metadata");
    // Discard refuses as well, so files are not removed on the word of a record that does not
    // match them.
    EXPECT_EQ(store->discard(file.handle).code(), "invalid_file_metadata");
  }
  // The record is checked before the destination is created.
  EXPECT_FALSE(fs::exists(out));
  // With the original text back the file works again, so the refused calls did not alter or remove
  // it.
  write_file(record, good);
  EXPECT_TRUE(store->stat(file.handle).ok());
}

TEST_F(MediaStoreTest, HandleMustBeCanonical) {
  MediaFile file = make("x");
  std::string upper = file.handle;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The fourth entry lacks its first hyphen. All of these are refused by the handle's spelling,
  // before any file is looked up, which also keeps "../x" from becoming a path outside the root.
  const std::string bad[] = {upper, "{" + file.handle + "}", "urn:uuid:" + file.handle,
                             file.handle.substr(0, 8) + file.handle.substr(9), "", "../x"};
  for (const std::string& h : bad) {
    EXPECT_EQ(store->stat(h).code(), "invalid_file_handle") << h;
    EXPECT_EQ(store->metadata(h).code(), "invalid_file_handle") << h;
    EXPECT_EQ(store->write(h, 0, b64("x")).code(), "invalid_file_handle") << h;
    EXPECT_EQ(store->read(h, 0, 1).code(), "invalid_file_handle") << h;
    EXPECT_EQ(store->finish(h).code(), "invalid_file_handle") << h;
    EXPECT_EQ(store->export_to(h, (tmp.path() / "o").string()).code(), "invalid_file_handle");
    EXPECT_EQ(store->discard(h).code(), "invalid_file_handle") << h;
    EXPECT_EQ(store->path(h, "bin").code(), "invalid_file_handle") << h;
  }
  EXPECT_FALSE(valid_handle(upper));
  // Any version is a handle as long as it is written canonically.
  EXPECT_TRUE(valid_handle("00000000-0000-1000-8000-000000000000"));
  auto p = store->path(file.handle, "bin");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, store->root() + "/" + file.handle + ".bin");
}

TEST_F(MediaStoreTest, SymlinkedSiblingsAreRefused) {
  const fs::path outside = tmp.path() / "outside";
  write_file(outside, "x");
  // The two marker names do not exist for a fresh file, and fs::remove does not treat that as an
  // error, so the loop body serves all four.
  for (const char* ext : {"bin", "json", "recording.json", "upload-pin.json"}) {
    MediaFile file = make("x");
    const fs::path sibling = root / (file.handle + "." + ext);
    fs::remove(sibling);
    fs::create_symlink(outside, sibling);
    EXPECT_EQ(store->path(file.handle, ext).code(), kSymlinkHandle) << ext;
    EXPECT_EQ(store->discard(file.handle).code(), kSymlinkHandle) << ext;
  }
  MediaFile file = make("x");
  // Here the record and data file are intact and only the marker is a link, which is still enough
  // to stop write and finish.
  fs::create_symlink(outside, root / (file.handle + ".recording.json"));
  EXPECT_EQ(store->write(file.handle, 0, b64("x")).code(), kSymlinkHandle);
  EXPECT_EQ(store->finish(file.handle).code(), kSymlinkHandle);
  // Nothing was written through the links, and refusing the discards did not touch their target.
  EXPECT_EQ(read_file(outside), "x");
}

TEST_F(MediaStoreTest, RecordingsAndPinsAreNotTheStoresToRemove) {
  // Left unsealed so that write and finish are refused for the recording marker and not because
  // the file is read-only.
  MediaFile recording = make("x", std::nullopt, false);
  write_file(root / (recording.handle + ".recording.json"), "{}");
  EXPECT_EQ(store->write(recording.handle, 0, b64("x")).code(),
            "recording_file_is_managed_by_recorder");
  EXPECT_EQ(store->finish(recording.handle).code(), "recording_file_is_managed_by_recorder");
  EXPECT_EQ(store->discard(recording.handle).code(), kUseRecordingDiscard);
  MediaFile pinned = make("x", CachePurpose::Chunk);
  // The pin is recognised by the file's presence; its content here is just an empty object.
  write_file(root / (pinned.handle + ".upload-pin.json"), "{}");
  EXPECT_EQ(store->discard(pinned.handle).code(), "native_upload_chunk_in_use");
  EXPECT_TRUE(fs::exists(root / (pinned.handle + ".bin")));
}

// Discard can be repeated: a handle with no files at all succeeds, both before anything existed
// and after a removal.
TEST_F(MediaStoreTest, Discard) {
  const std::string unknown = "0b7a8f7e-1c1d-4c3e-9f00-5a5a5a5a5a5a";
  EXPECT_TRUE(store->discard(unknown).ok());
  EXPECT_TRUE(store->discard(unknown).ok());
  MediaFile file = make("abc", CachePurpose::Download);
  ASSERT_TRUE(store->discard(file.handle).ok());
  EXPECT_TRUE(handles_on_disk().empty());
  EXPECT_TRUE(store->discard(file.handle).ok());
  // A data file without its record cannot be looked up, so it stays.
  write_file(root / (unknown + ".bin"), "z");
  // The missing record makes this an error, unlike a handle with no files at all.
  EXPECT_EQ(store->discard(unknown).code().rfind("native_file: ", 0), 0u);
  // A record whose data file is gone is removed.
  MediaFile half = make("abc");
  fs::remove(root / (half.handle + ".bin"));
  EXPECT_TRUE(store->discard(half.handle).ok());
  EXPECT_FALSE(fs::exists(root / (half.handle + ".json")));
}

TEST_F(MediaStoreTest, SizeLimit) {
  EXPECT_EQ(store->create_with_purpose("x", "y", 2'000'000'000, std::nullopt).code(), kFileTooLarge);
  // The length is refused before a record or data file is created.
  EXPECT_TRUE(handles_on_disk().empty());
  EXPECT_TRUE(store->create_with_purpose("x", "y", 1'999'999'999, std::nullopt).ok());
}

TEST_F(MediaStoreTest, ExportNeverReplaces) {
  MediaFile file = make("new bytes");
  const fs::path existing = tmp.path() / "existing.txt";
  write_file(existing, "keep me");
  auto failed = store->export_to(file.handle, existing.string());
  // The destination must be created new, so an existing path gives the system's EEXIST text and
  // keeps its bytes.
  EXPECT_EQ(failed.code(), std::string("native_file: ") + std::strerror(EEXIST));
  EXPECT_EQ(read_file(existing), "keep me");
  MediaFile open_file = make("abc", std::nullopt, false);
  const fs::path out = tmp.path() / "unsealed";
  EXPECT_EQ(store->export_to(open_file.handle, out.string()).code(), "file_not_complete");
  // An unsealed file is refused before the destination is created, so no empty file is left
  // behind.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(MediaStoreTest, FailedExportLeavesNoFile) {
  const std::string data(256 * 1024, 'd');
  auto file = store->create_with_purpose("big", "x", data.size(), std::nullopt);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(store->write(file->handle, 0, b64(data)).ok());
  ASSERT_TRUE(store->finish(file->handle).ok());
  const fs::path out = tmp.path() / "full-disk.bin";
  Status exported;
  {
    // The data is 256 KiB and the limit 64 KiB, so the copy fails part way with bytes already
    // written. The block ends the limit before the rest of the test runs.
    FileSizeLimit limit(64 * 1024);
    exported = store->export_to(file->handle, out.string());
  }
  EXPECT_EQ(exported.code(), std::string("native_file: ") + std::strerror(EFBIG));
  // The partly written destination has to be removed after the failure.
  EXPECT_FALSE(fs::exists(out));
  // A data file shorter than its record: the copy comes out short.
  const fs::path out2 = tmp.path() / "short.bin";
  // The record still says 256 KiB while the file has 10 bytes. The copy itself succeeds, and only
  // comparing the lengths shows the loss.
  fs::resize_file(root / (file->handle + ".bin"), 10);
  EXPECT_EQ(store->export_to(file->handle, out2.string()).code(), "file_size_changed");
  EXPECT_FALSE(fs::exists(out2));
}

TEST_F(MediaStoreTest, Import) {
  const fs::path source = tmp.path() / "picked.txt";
  write_file(source, "picked bytes");
  auto file = store->import(source.string(), "picked.txt", "text/plain");
  ASSERT_TRUE(file.ok()) << file.code();
  EXPECT_TRUE(file->complete);
  // An import returns a sealed file without a cache purpose, so it is not one that a prune pass
  // would remove.
  EXPECT_FALSE(file->cache_purpose.has_value());
  EXPECT_EQ(file->byte_length, 12u);
  EXPECT_EQ(read_file(root / (file->handle + ".bin")), "picked bytes");
  EXPECT_EQ(store->import((tmp.path() / "missing").string(), "m", "x").code(),
            std::string("native_file: ") + std::strerror(ENOENT));
}

TEST_F(MediaStoreTest, AFifoInPlaceOfAStoredFileIsRefusedAtOnce) {
  struct Case {
    const char* ext;
    std::function<orvane::Status(const std::string&)> call;
  };
  // These cover opening the record, the data file for a read, and the data file for an export. The
  // lambdas reduce the different result types to a plain status, and capture `tmp` by reference.
  const std::vector<Case> cases = {
      {"json", [&](const std::string& h) { return store->stat(h).status(); }},
      {"bin", [&](const std::string& h) { return store->read(h, 0, 3).status(); }},
      {"bin", [&](const std::string& h) { return store->export_to(h, (tmp.path() / h).string()); }},
  };
  for (const Case& c : cases) {
    const std::string handle = make("abc").handle;
    const fs::path path = root / (handle + "." + c.ext);
    fs::remove(path);
    // Opening a fifo for reading normally blocks until a writer appears, so a plain open in the
    // store would hang here.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    orvane::Status got = orvane::Status::Ok();
    EXPECT_TRUE(orvane::test_support::returns_despite_fifo(path, [&] { got = c.call(handle); }))
        << c.ext;
    // Only failure is required; the code differs with the call and is left open.
    EXPECT_FALSE(got.ok()) << c.ext;
  }
}

TEST_F(MediaStoreTest, ImportTakesRegularFilesOnlyAndReturnsAtOnce) {
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A fifo, a character device that never ends, and a folder: none is a regular file, and each
  // must give the same code.
  for (const std::string& source : {fifo.string(), std::string("/dev/zero"), tmp.path().string()}) {
    // Runs on its own thread so that the test can give up waiting.
    auto pending = std::async(std::launch::async, [&] { return store->import(source, "n", "x"); });
    // A blocking open would wait for a writer that never comes.
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      // Returning from here destroys the future, and a future from std::async waits for its
      // thread. Opening the write end just before lets a reader stuck on the fifo continue, so
      // that wait can end.
      FAIL() << source << " blocked";
    }
    EXPECT_EQ(pending.get().code(), "native_file: not a regular file") << source;
  }
  EXPECT_TRUE(handles_on_disk().empty());
}

TEST_F(MediaStoreTest, FailedImportLeavesNoMediaFile) {
  const fs::path source = tmp.path() / "large.bin";
  write_file(source, std::string(256 * 1024, 's'));
  // Declared outside the block to outlive the limit. The placeholder error would show up in the
  // comparison below if the import were never assigned.
  Result<MediaFile> imported = Result<MediaFile>::Error("not run");
  {
    FileSizeLimit limit(64 * 1024);
    imported = store->import(source.string(), "large.bin", "x");
  }
  EXPECT_EQ(imported.code(), std::string("native_file: ") + std::strerror(EFBIG));
  // Neither the record nor the partly copied data file may remain, as the caller gets no handle
  // with which to discard them.
  EXPECT_TRUE(handles_on_disk().empty());
}

}  // namespace
}  // namespace orvane::media_store
