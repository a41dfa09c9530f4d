// Folder packing on real trees under the temporary folder; archives are
// checked with unzip and Python's zipfile.
#include "media/folder_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "media/drop_ingest.h"
#include "../test_support.h"

namespace orvane::folder_transfer {
namespace {

using orvane::test_support::FileSizeLimit;

namespace fs = std::filesystem;
using desktop::prepare;
using media_store::MediaStore;
using test_support::TempDir;

// The stream is flushed and closed when the function returns, so the next step sees the file at
// its full length. Binary mode keeps the bytes as given, which the size and CRC checks below
// depend on.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened reads as an empty string rather than throwing, so the comparison in
// the calling test is what fails.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Output and exit status of a shell command.
std::pair<std::string, int> run(const std::string& command) {
  // popen captures standard output alone, so callers add "2>&1" when they want a tool's error text
  // in the failure message.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit status and gives -1, the same as one that could not be
  // started. Callers therefore need to compare with 0 only.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. The Python script below holds single quotes of
// its own and relies on this.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gives each test a fresh temporary tree with two separate branches: the store under
// data/native-media, where results land, and src, where the trees to be packed are built. Keeping
// them apart matters because a folder that contains the store is refused as a root.
class FolderTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media = tmp.path() / "data" / "native-media";
    auto opened = MediaStore::open(media.string());
    // A fatal check, since the next line dereferences the opened store.
    ASSERT_TRUE(opened.ok()) << opened.code();
    store = std::make_unique<MediaStore>(std::move(*opened));
    src = tmp.path() / "src";
    fs::create_directories(src);
  }

  // Runs both steps, planning and then importing. A plan that fails returns its own status, so a
  // code seen by a test may come from either step.
  Result<TransferSourceFile> pack(const fs::path& path) {
    auto plan = prepare(path.string(), store->root());
    if (!plan) return plan.status();
    return desktop::import(*store, *plan);
  }
  // Plans without importing. An accepted path gives the empty string, which is why the tables
  // below use "" for success.
  std::string prepare_code(const fs::path& path) {
    return prepare(path.string(), store->root()).code();
  }
  // Counts what the store holds on disk. One finished transfer counts as two, its .json and its
  // .bin, so zero means that a refused or failed import left neither behind.
  std::size_t media_files() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(media)) {
      if (e.path().extension() == ".json" || e.path().extension() == ".bin") ++n;
    }
    return n;
  }
  fs::path data_of(const TransferSourceFile& f) { return media / (f.file.handle + ".bin"); }

  // Members are destroyed in reverse order, so the store goes before the temporary directory that
  // holds its files. Keep tmp first.
  TempDir tmp;
  fs::path media, src;
  std::unique_ptr<MediaStore> store;
};

// The rules for one name inside an archive path. Reserved device names are matched without regard
// to case and on the part before the first dot, so "aux.tar.gz" fails while "console" and "con_"
// pass.
TEST(FolderNames, ValidateComponent) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The length limit counts bytes: 240 pass and 241 fail. COM and LPT are reserved with one digit
  // from 1 to 9, superscript digits included, so COM0 and COM10 pass. Some literals are split, as
  // in "\x8b" "b", because a hex escape would otherwise take the following b as another digit.
  const Case cases[] = {
      {"report.txt", true},      {".DS_Store", true},       {"COM0", true},
      {"LPT10", true},           {"console", true},         {"con_", true},
      {"汉字 notes", true},      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false}, {"", false},          {".", false},
      {"..", false},             {"a.", false},             {"a ", false},
      {"con.txt", false},        {"CON", false},            {"Lpt3", false},
      {"LPT1", false},           {"com\xc2\xb9.log", false}, {"com\xc2\xb2", false},
      {"aux.tar.gz", false},     {"nul", false},            {"conin$", false},
      {"CONOUT$.x", false},      {"clock$", false},         {"a\xe2\x80\x8b" "b", false},
      {"a\xe2\x80\x8f" "b", false}, {"a\tb", false},        {"a\xc2\x85" "b", false},
      {"a:b", false},            {"a*b", false},            {"a?b", false},
      {"a\"b", false},           {"a<b", false},            {"a>b", false},
      {"a|b", false},            {"a\\b", false},           {"a/b", false},
      {"bad\xff", false},        {"COM10", true},           {"com1x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_component(c.name).ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(validate_component(c.name).code(), "folder_invalid_path") << c.name;
    }
  }
}

// Two paths collide when either key matches. The pair is needed because the two case mappings do
// not merge the same names.
TEST(FolderNames, CollisionKeys) {
  EXPECT_EQ(desktop::collision_keys("A/Notes/"), desktop::collision_keys("A/notes"));
  // The same letter as one code point and as e plus a combining accent: the key is built from a
  // normal form, not from the raw bytes.
  EXPECT_EQ(desktop::collision_keys("A/\xc3\xa9").first,
            desktop::collision_keys("A/e\xcc\x81").first);
  // Uppercasing turns the sharp s into SS, so the upper key is the one tested for this pair.
  EXPECT_EQ(desktop::collision_keys("A/Stra\xc3\x9f" "e").second,
            desktop::collision_keys("A/STRASSE").second);
  EXPECT_NE(desktop::collision_keys("A/a").first, desktop::collision_keys("A/b").first);
  // The prefixes keep the two kinds of key apart, so a lower key cannot equal an upper key even
  // for a path without letters.
  EXPECT_EQ(desktop::collision_keys("A/x").first, "lower:a/x");
  EXPECT_EQ(desktop::collision_keys("A/x").second, "upper:A/X");
}

// The fields are version, name, entries, files and directories. Entries must equal files plus
// directories, so 3, 2, 1 passes and 3, 1, 1 fails.
TEST(FolderNames, MetadataValidate) {
  struct Case {
    FolderMetadata m;
    std::string code;
  };
  // The root is itself a directory, so a count of zero directories is refused even when the sum is
  // right, as in 2, 2, 0. The name may have at most 120 bytes here, and a reserved name gets the
  // path code instead of the metadata code.
  const Case cases[] = {
      {{1, "A", 1, 0, 1}, ""},
      {{1, "A", 3, 2, 1}, ""},
      {{2, "A", 1, 0, 1}, "folder_invalid_metadata"},
      {{1, "A", 0, 0, 0}, "folder_invalid_metadata"},
      {{1, "A", 10'001, 10'000, 1}, "folder_invalid_metadata"},
      {{1, "A", 2, 2, 0}, "folder_invalid_metadata"},
      {{1, "A", 3, 1, 1}, "folder_invalid_metadata"},
      {{1, std::string(121, 'n'), 1, 0, 1}, "folder_invalid_metadata"},
      {{1, "con", 1, 0, 1}, "folder_invalid_path"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.m.validate().code(), c.code) << c.m.name;
}

TEST_F(FolderTransferTest, EmptyFolder) {
  fs::create_directory(src / "A");
  auto packed = pack(src / "A");
  ASSERT_TRUE(packed.ok()) << packed.code();
  // The end record takes 22 bytes, and an entry takes 76 bytes of headers plus its name twice. For
  // "A/" that is 22 + 76 + 2 * 2 = 102.
  EXPECT_EQ(packed->file.byte_length, 102u);
  EXPECT_EQ(fs::file_size(data_of(*packed)), 102u);
  EXPECT_EQ(packed->file.name, "A.zip");
  EXPECT_EQ(packed->file.mime, "application/zip");
  EXPECT_TRUE(packed->file.complete);
  EXPECT_EQ(packed->file.cache_purpose, media_store::CachePurpose::Download);
  EXPECT_EQ(packed->file.cache_session_id, store->session_id());
  const std::string json = to_json(*packed).dump();
  // This compares a run of the serialized text, so it fixes the order of the keys as well as their
  // values. The empty folder counts itself: one entry, no files, one directory.
  EXPECT_NE(json.find(R"("cacheSessionId":")" + store->session_id() +
                      R"(","folder":{"version":1,"name":"A","entryCount":1,"fileCount":0,"directoryCount":1}})"),
            std::string::npos)
      << json;
  const std::string zip = read_file(data_of(*packed));
  // A local file header has 30 fixed bytes before the name. The trailing slash is what marks the
  // entry as a directory.
  EXPECT_EQ(zip.substr(30, 2), "A/");
}

// Two independent readers check the archive: unzip tests its structure and checksums, and zipfile
// lists each entry's fields for an exact comparison.
TEST_F(FolderTransferTest, ArchiveReadsBackWithUnzipAndZipfile) {
  const fs::path root = src / "Photos";
  fs::create_directories(root / "2024" / "empty");
  // Long enough to be copied in several pieces, so the CRC has to be carried from one piece to the
  // next.
  write_file(root / "2024" / "a.jpg", std::string(300'000, 'j'));
  write_file(root / "a b", "space");
  write_file(root / ".DS_Store", "hidden");
  write_file(root / "汉字.txt", "中文内容");
  write_file(root / "zero", "");
  // The listing below still expects mode 644 for this file, which shows that the source's
  // permissions do not reach the archive.
  fs::permissions(root / "zero", fs::perms(0600));
  auto packed = pack(root);
  ASSERT_TRUE(packed.ok()) << packed.code();
  const fs::path zip = data_of(*packed);
  // Five files and three directories: the root, 2024 and 2024/empty.
  EXPECT_EQ(packed->folder->entry_count, 8u);
  EXPECT_EQ(packed->folder->file_count, 5u);
  EXPECT_EQ(packed->folder->directory_count, 3u);

  auto [tested, tested_status] = run("unzip -t " + quote(zip.string()) + " 2>&1");
  EXPECT_EQ(tested_status, 0) << tested;
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;

  // testzip returns the name of the first damaged entry, or None. The upper 16 bits of
  // external_attr hold the Unix mode, which is printed in octal.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print('%s|%d|%08x|%o|%d|%d|%s' % (i.filename, i.file_size, i.CRC, i.external_attr >> 16,"
      " i.flag_bits, i.compress_type, i.date_time))\n";
  auto [listed, listed_status] =
      run("python3 -c " + quote(script) + " " + quote(zip.string()) + " 2>&1");
  // Fatal, because a traceback in place of the listing would only make the comparison below hard
  // to read.
  ASSERT_EQ(listed_status, 0) << listed;
  // Builds the line that the script should print. Flag 2048 is bit 11, marking the name as UTF-8;
  // method 0 is stored without compression; the date is the earliest a zip entry can hold. With
  // mode and time fixed, the archive does not vary with the source's metadata.
  auto line = [](const std::string& name, const std::string& data, bool dir) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08lx",
                  ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    return name + "|" + std::to_string(data.size()) + "|" + (dir ? "00000000" : crc) + "|" +
           (dir ? "40755" : "100644") + "|2048|0|(1980, 1, 1, 0, 0, 0)\n";
  };
  // Bytewise order of the archive paths: "a b" before the folder "2024/"
  // is not the case here ("2" < "a"), but ".DS_Store" comes first.
  const std::string expected =
      line("Photos/", "", true) + line("Photos/.DS_Store", "hidden", false) +
      line("Photos/2024/", "", true) + line("Photos/2024/a.jpg", std::string(300'000, 'j'), false) +
      line("Photos/2024/empty/", "", true) + line("Photos/a b", "space", false) +
      line("Photos/zero", "", false) + line("Photos/汉字.txt", "中文内容", false);
  EXPECT_EQ(listed, expected);
}

// A single file is stored as it is, under its own name and with no archive around it. The absent
// folder value is what tells the two kinds of transfer apart.
TEST_F(FolderTransferTest, SingleFile) {
  write_file(src / "notes.md", "# hi");
  auto packed = pack(src / "notes.md");
  ASSERT_TRUE(packed.ok()) << packed.code();
  EXPECT_EQ(packed->file.name, "notes.md");
  EXPECT_EQ(packed->file.mime, "application/octet-stream");
  EXPECT_FALSE(packed->folder.has_value());
  // The word is searched for in the whole JSON text, so the file name used here must not contain
  // it.
  EXPECT_EQ(to_json(*packed).dump().find("folder"), std::string::npos);
  EXPECT_EQ(read_file(data_of(*packed)), "# hi");
  EXPECT_EQ(packed->file.cache_purpose, media_store::CachePurpose::Download);
}

// Each case builds a small tree with one fault and expects planning to refuse it with the given
// code. The names are legal on the local file system, so the refusal has to come from the planner.
TEST_F(FolderTransferTest, TreesThatAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> build;
    std::string code;
  };
  auto file = [](const fs::path& p, std::string_view bytes = "x") { write_file(p, bytes); };
  const Case cases[] = {
      {"case-only difference",
       [&](const fs::path& r) { file(r / "Report.txt"); file(r / "report.TXT"); },
       "folder_path_collision"},
      {"normal forms",
       [&](const fs::path& r) { file(r / "\xc3\xa9"); file(r / "e\xcc\x81"); },
       "folder_path_collision"},
      {"file beside a folder",
       [&](const fs::path& r) { file(r / "x"); fs::create_directory(r / "X"); },
       "folder_path_collision"},
      {"link inside",
       [&](const fs::path& r) { fs::create_symlink("/etc/hostname", r / "link"); },
       "folder_symlink_rejected"},
      {"linked folder inside",
       [&](const fs::path& r) { fs::create_directory_symlink("/tmp", r / "dir"); },
       "folder_symlink_rejected"},
      {"FIFO inside", [&](const fs::path& r) { ::mkfifo((r / "pipe").c_str(), 0600); },
       "folder_special_file_rejected"},
      {"reserved name", [&](const fs::path& r) { file(r / "con.txt"); }, "folder_invalid_path"},
      {"trailing dot", [&](const fs::path& r) { file(r / "a."); }, "folder_invalid_path"},
      {"trailing space", [&](const fs::path& r) { fs::create_directory(r / "d "); },
       "folder_invalid_path"},
      {"format character", [&](const fs::path& r) { file(r / "a\xe2\x80\x8e" "b"); },
       "folder_invalid_path"},
      {"name not UTF-8", [&](const fs::path& r) { file(r / "bad\xff"); }, "folder_invalid_path"},
      {"241-byte name", [&](const fs::path& r) { file(r / std::string(241, 'n')); },
       "folder_invalid_path"},
      {"archive path over 1024 bytes",
       [&](const fs::path& r) {
         fs::path p = r;
         // Each name is within the 240-byte limit, so the length of the whole path is what fails:
         // six times 201 bytes with slashes is 1206, over 1024. Five levels would come to 1005 and
         // still fit with the short root name.
         for (int i = 0; i < 6; ++i) p /= std::string(200, 'd');
         fs::create_directories(p);
       },
       "folder_invalid_path"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A root of its own for each case keeps one case's names from colliding with another's.
    const fs::path root = src / ("case" + std::to_string(n++));
    fs::create_directories(root);
    c.build(root);
    // Planning runs on another thread because opening a FIFO for reading can block until a writer
    // appears, which would hang the whole test run.
    auto pending = std::async(std::launch::async, [&] { return prepare_code(root); });
    // A future from std::async waits for its task when destroyed, so failing here without first
    // releasing the reader would hang as well. Opening the write end lets a blocked reader go on,
    // and O_NONBLOCK keeps this open from blocking in turn.
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ::close(::open((root / "pipe").c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << c.what << " blocked";
    }
    EXPECT_EQ(pending.get(), c.code) << c.what;
  }
  // Planning alone must leave nothing in the store.
  EXPECT_EQ(media_files(), 0u);
}

// The accepted side of the naming rules, taken through a real import: near misses of reserved
// names, a hidden file and a name of exactly 240 bytes. Five short names and the long one make six
// files.
TEST_F(FolderTransferTest, NamesThatArePacked) {
  const fs::path root = src / "Names";
  fs::create_directories(root);
  for (const char* name : {"COM0", "LPT10", "console", "con_", ".hidden"}) write_file(root / name, name);
  write_file(root / std::string(240, 'f'), "long");
  auto packed = pack(root);
  ASSERT_TRUE(packed.ok()) << packed.code();
  EXPECT_EQ(packed->folder->file_count, 6u);
}

// Checks on the path the user picked, as opposed to the names found below it. Links are refused
// anywhere along the path, so "linked/inner" fails although "inner" itself is a real folder.
TEST_F(FolderTransferTest, PickedPaths) {
  write_file(src / "file", "x");
  fs::create_directories(src / "real" / "inner");
  fs::create_directory_symlink(src / "real", src / "linked");
  ::mkfifo((src / "fifo").c_str(), 0600);
  // A root name may have 120 bytes, half the limit of the names inside. One byte more gives the
  // root code, not the path code.
  const fs::path long_root = src / std::string(121, 'r');
  fs::create_directories(long_root);
  const fs::path ok_root = src / std::string(120, 'r');
  fs::create_directories(ok_root);
  write_file(ok_root / std::string(240, 'f'), "x");
  // A folder inside the store may be picked. The store itself and the folders above it may not,
  // since the archive would then be written into the tree being read.
  fs::create_directories(media / "inside");
  // A file's own name is taken as it is; a folder's heads its archive's paths.
  for (const char* name : {"trailing dot.", "trailing space ", "con.txt", "a:b?"}) write_file(src / name, "x");
  // The same trailing dot that passes for a file is refused here.
  fs::create_directories(src / "folder.");
  struct Case {
    std::string path;
    std::string code;
  };
  const Case cases[] = {
      {"relative/path", "folder_invalid_path"},
      {(src / ".." / "src").string(), "folder_invalid_path"},
      {"/", "folder_invalid_path"},
      {(src / "missing").string(), "folder_source_unavailable"},
      {(src / "linked").string(), "folder_symlink_rejected"},
      {(src / "linked" / "inner").string(), "folder_symlink_rejected"},
      {(src / "file" / "below").string(), "folder_source_unavailable"},
      {(src / "fifo").string(), "folder_special_file_rejected"},
      {"/dev/null", "folder_special_file_rejected"},
      {long_root.string(), "folder_invalid_root"},
      {ok_root.string(), ""},
      {media.string(), "folder_invalid_root"},
      {(tmp.path() / "data").string(), "folder_invalid_root"},
      {tmp.path().string(), "folder_invalid_root"},
      {(media / "inside").string(), ""},
      {(src / "real").string(), ""},
      {(src / "file").string(), ""},
      {(src / "trailing dot.").string(), ""},
      {(src / "trailing space ").string(), ""},
      {(src / "con.txt").string(), ""},
      {(src / "a:b?").string(), ""},
      {(src / "folder.").string(), "folder_invalid_path"},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare_code(c.path), c.code) << c.path;
  // Scanning takes folders alone. A regular file, which prepare accepts, gets its own code when
  // passed to scan directly.
  EXPECT_EQ(desktop::scan((src / "file").string(), "file").code(), "folder_required");
}

// The root is level 0 and the deepest "d" is level 31, the last one allowed.
TEST_F(FolderTransferTest, DepthLimit) {
  const fs::path root = src / "Deep";
  fs::path p = root;
  for (int i = 1; i <= 31; ++i) p /= "d";
  fs::create_directories(p);
  write_file(p / "f31", "x");  // at level 32: refused
  EXPECT_EQ(prepare_code(root), "folder_depth_limit");
  // With the file gone the same tree passes, which shows that the file's level was the cause and
  // not the depth of the folders.
  fs::remove(p / "f31");
  auto packed = pack(root);
  ASSERT_TRUE(packed.ok()) << packed.code();
  // The 31 nested folders and the root.
  EXPECT_EQ(packed->folder->directory_count, 32u);
}

TEST_F(FolderTransferTest, EntryLimit) {
  const fs::path root = src / "Many";
  fs::create_directories(root / "sub");
  // The files are empty so that the count is the only limit in play.
  for (int i = 0; i < 9'998; ++i) write_file(root / "sub" / std::to_string(i), "");
  auto packed = pack(root);  // 9,998 files, "sub" and the root: 10,000
  ASSERT_TRUE(packed.ok()) << packed.code();
  EXPECT_EQ(packed->folder->entry_count, 10'000u);
  auto [tested, status] = run("unzip -tq " + quote(data_of(*packed).string()) + " 2>&1");
  EXPECT_EQ(status, 0) << tested;
  // The 10,001st entry, so planning refuses the tree before any archive is started.
  write_file(root / "sub" / "one-more", "");
  EXPECT_EQ(prepare_code(root), "folder_entry_limit");
  // More than 10,000 names in one directory stops the listing itself.
  write_file(root / "sub" / "two-more", "");
  EXPECT_EQ(prepare_code(root / "sub"), "folder_entry_limit");
}

// The total must stay below 2,000,000,000 bytes: 1,999,999,999 passes and one more is refused. For
// a single file the total is its size; for a folder it is the size of the finished archive,
// headers included.
TEST_F(FolderTransferTest, SizeLimit) {
  const fs::path big = src / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, 1'999'999'999);  // sparse: nothing is read
  auto plan = prepare(big.string(), store->root());
  ASSERT_TRUE(plan.ok()) << plan.code();
  EXPECT_EQ(plan->estimate, 1'999'999'999u);
  fs::resize_file(big, 2'000'000'000);
  EXPECT_EQ(prepare_code(big), "folder_size_limit");
  fs::create_directories(src / "Folder");
  const fs::path inner = src / "Folder" / "f";
  { std::ofstream(inner, std::ios::binary); }
  // 22 + (76 + 2 * len("Folder/")) + (76 + 2 * len("Folder/f") + size) = 2,000,000,000
  fs::resize_file(inner, 2'000'000'000 - 22 - (76 + 14) - (76 + 16));
  EXPECT_EQ(prepare_code(src / "Folder"), "folder_size_limit");
  // The overhead is 22 + 90 + 92 = 204 bytes, so the file here has 1,999,999,795 bytes and the
  // archive comes out one byte under the limit.
  fs::resize_file(inner, 2'000'000'000 - 22 - (76 + 14) - (76 + 16) - 1);
  auto folder = prepare((src / "Folder").string(), store->root());
  ASSERT_TRUE(folder.ok()) << folder.code();
  EXPECT_EQ(folder->estimate, 1'999'999'999u);
}

// The plan records the source as it was, and import must refuse it once anything differs. Each
// case plans an intact tree, changes it and then imports.
TEST_F(FolderTransferTest, ChangesBetweenPlanAndPacking) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"appended", [](const fs::path& r) { std::ofstream(r / "f", std::ios::app) << "more"; }},
      {"shrunk", [](const fs::path& r) { fs::resize_file(r / "f", 2); }},
      {"added", [](const fs::path& r) { write_file(r / "new", "n"); }},
      {"removed", [](const fs::path& r) { fs::remove(r / "f"); }},
      {"swapped", [](const fs::path& r) {
         // The new "f" has the same name, length and bytes as the planned one but is another file,
         // and the old one remains as an extra entry.
         fs::rename(r / "f", r / "old");
         write_file(r / "f", "contents");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = src / ("tree" + std::to_string(n++));
    fs::create_directories(root);
    write_file(root / "f", "contents");
    auto plan = prepare(root.string(), store->root());
    ASSERT_TRUE(plan.ok()) << plan.code();
    c.change(root);
    EXPECT_EQ(desktop::import(*store, *plan).code(), "folder_source_changed") << c.what;
    // Checked in each round, so leftovers are reported against the case that made them.
    EXPECT_EQ(media_files(), 0u) << c.what;
  }
  // A single file takes the path without an archive and has to notice the change too.
  write_file(src / "single", "contents");
  auto plan = prepare((src / "single").string(), store->root());
  ASSERT_TRUE(plan.ok());
  std::ofstream(src / "single", std::ios::app) << "more";
  EXPECT_EQ(desktop::import(*store, *plan).code(), "folder_source_changed");
  EXPECT_EQ(media_files(), 0u);
}

TEST_F(FolderTransferTest, CopyNoticesGrowthAndShrinking) {
  const fs::path f = src / "f";
  write_file(f, "0123456789");
  const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Takes ownership of the descriptor, so it is closed on each way out, including a fatal check.
  // The raw fd stays in use below while this lives.
  UniqueFd held(fd);
  auto snap = desktop::snapshot(fd);
  ASSERT_TRUE(snap.ok());
  struct Case {
    std::uint64_t planned;
    std::string code;
  };
  // A file read as shorter or longer than planned changed under the copy.
  const Case cases[] = {{10, ""}, {12, "folder_source_changed"}, {8, "folder_source_changed"}};
  for (const Case& c : cases) {
    // The copy starts at the descriptor's current offset, which the previous round has moved.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    std::string copied;
    Status s = desktop::copy_exact(fd, c.planned, *snap, [&](std::string_view b) {
      copied += b;
      return Status::Ok();
    });
    EXPECT_EQ(s.code(), c.code) << c.planned;
  }
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  // Now the planned 11 bytes match what can be read, but the snapshot was taken at 10. The count
  // alone would pass, so the comparison with the snapshot has to catch it.
  std::ofstream(f, std::ios::app) << "x";
  EXPECT_EQ(desktop::copy_exact(fd, 11, *snap, [](std::string_view) { return Status::Ok(); }).code(),
            "folder_source_changed");
}

TEST_F(FolderTransferTest, ShrinkWhilePackingLeavesNothing) {
  // A second thread cuts the file once the archive has started.
  const fs::path root = src / "Shrink";
  fs::create_directories(root);
  const fs::path f = root / "big";
  // At 64 MiB the copy lasts long enough for the other thread to see the output and cut the source
  // while reading is still going on.
  write_file(f, std::string(64 * 1024 * 1024, 'b'));
  auto plan = prepare(root.string(), store->root());
  ASSERT_TRUE(plan.ok());
  // Lets the thread finish if import returns before any .bin with content has been seen; without
  // it the join below could wait forever.
  std::atomic<bool> done{false};
  // Between here and the join there must be no fatal check: returning early would destroy a
  // running std::thread, which ends the process.
  std::thread cutter([&] {
    for (;;) {
      if (done) return;
      for (const auto& e : fs::directory_iterator(media)) {
        // The overload with an error code does not throw if the file vanishes after being listed.
        // An exception leaving this thread would end the process.
        std::error_code ec;
        // A non-empty .bin shows that writing has begun, so the cut falls after the plan and after
        // the start of the archive.
        if (e.path().extension() == ".bin" && fs::file_size(e.path(), ec) > 0) {
          fs::resize_file(f, 1024);
          return;
        }
      }
    }
  });
  auto packed = desktop::import(*store, *plan);
  done = true;
  cutter.join();
  EXPECT_EQ(packed.code(), "folder_source_changed");
  EXPECT_EQ(media_files(), 0u);
}

// The callback gets the bytes copied so far and the total, and returning false stops the import.
// The total counts file contents without zip headers, so the folder gives 300,000 + 50,000 =
// 350,000.
TEST_F(FolderTransferTest, ProgressCountsTheCopiedBytesAndCanStopThePacking) {
  const fs::path root = src / "Counted";
  fs::create_directories(root / "inner");
  write_file(root / "a", std::string(300'000, 'a'));
  write_file(root / "inner" / "b", std::string(50'000, 'b'));
  struct Case {
    const char* what;
    bool folder;
    std::uint64_t stop_after;  // bytes; 0 never stops
    const char* code;          // empty: packed
  };
  // The stops sit on exact report points. 131,072 falls inside "a", and 300,000 is its last byte,
  // before "inner/b" begins. A change of the copy's piece size that skips 131,072 would break the
  // check on the last report.
  const Case cases[] = {
      {"a folder packed whole", true, 0, ""},
      {"a folder stopped in its first file", true, 131'072, "folder_cancelled"},
      {"a folder stopped as its first file ends", true, 300'000, "folder_cancelled"},
      {"a single file stopped", false, 131'072, "folder_cancelled"},
  };
  for (const Case& c : cases) {
    auto plan = prepare((c.folder ? root : root / "a").string(), store->root());
    ASSERT_TRUE(plan.ok()) << c.what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    auto packed = desktop::import(*store, *plan, [&](std::uint64_t copied, std::uint64_t total) {
      told.emplace_back(copied, total);
      // Continues while the count is below the stop, so the first report to reach it is also the
      // one that ends the copy.
      return c.stop_after == 0 || copied < c.stop_after;
    });
    ASSERT_FALSE(told.empty()) << c.what;
    const std::uint64_t total = c.folder ? 350'000 : 300'000;
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].second, total) << c.what;
      if (i > 0) {
        // Equal counts in a row are allowed; going back is not.
        EXPECT_GE(told[i].first, told[i - 1].first) << c.what;
      }
    }
    if (*c.code == '\0') {
      ASSERT_TRUE(packed.ok()) << c.what << ": " << packed.code();
      EXPECT_EQ(told.back().first, total) << c.what;
      // Removes the successful result so that the count of zero below holds for this case as well.
      ASSERT_TRUE(store->discard(packed->file.handle).ok());
    } else {
      EXPECT_EQ(packed.code(), c.code) << c.what;
      // Nothing may be reported after the callback has said stop, so the last report is the
      // stopping one.
      EXPECT_EQ(told.back().first, c.stop_after) << c.what;
    }
    EXPECT_EQ(media_files(), 0u) << c.what;
  }
}

// Several dropped paths go through in one call, and the results come back in the order of the
// paths. The file stays plain and the folder becomes an archive.
TEST_F(FolderTransferTest, DropImport) {
  write_file(src / "one.txt", "1");
  fs::create_directories(src / "Two");
  write_file(src / "Two" / "t", "2");
  auto made = drop_ingest::import(*store, {(src / "one.txt").string(), (src / "Two").string()});
  ASSERT_TRUE(made.ok()) << made.code();
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ((*made)[0].file.name, "one.txt");
  EXPECT_FALSE((*made)[0].folder.has_value());
  EXPECT_EQ((*made)[1].file.name, "Two.zip");
  EXPECT_EQ((*made)[1].folder->entry_count, 2u);
  // Two transfers with two files each. The count must stay at four after the failing call below,
  // so that call neither adds files nor removes earlier results.
  EXPECT_EQ(media_files(), 4u);
  // A path that cannot be planned: nothing is written.
  EXPECT_EQ(drop_ingest::import(*store, {(src / "one.txt").string(), (src / "gone").string()}).code(),
            "folder_source_unavailable");
  EXPECT_EQ(media_files(), 4u);
}

// A dropped file whose name ends in a dot (as other systems cannot store)
// arrives under that name beside the folder dropped with it.
TEST_F(FolderTransferTest, DropImportTakesAFileNameEndingInADot) {
  write_file(src / "trailing dot.", "dotted");
  fs::create_directories(src / "Album");
  write_file(src / "Album" / "a.txt", "a");
  auto made = drop_ingest::import(*store, {(src / "trailing dot.").string(), (src / "Album").string()});
  ASSERT_TRUE(made.ok()) << made.code();
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ((*made)[0].file.name, "trailing dot.");
  EXPECT_EQ(read_file(data_of((*made)[0])), "dotted");
  EXPECT_EQ((*made)[1].file.name, "Album.zip");
}

// The limits hold for one drop as a whole, so two folders that each pass alone can be refused
// together.
TEST_F(FolderTransferTest, DropImportLimitsTogether) {
  for (const char* name : {"A", "B"}) {
    fs::create_directories(src / name);
    const fs::path f = src / name / "f";
    { std::ofstream(f, std::ios::binary); }
    // The headers add 22 + 80 + 82 = 184 bytes, so each archive plans at 1,000,000,084 bytes and
    // the two together exceed 2,000,000,000.
    fs::resize_file(f, 1'000'000'000 - 100);  // each plans below the limit on its own
  }
  ASSERT_TRUE(prepare((src / "A").string(), store->root()).ok());
  EXPECT_EQ(drop_ingest::import(*store, {(src / "A").string(), (src / "B").string()}).code(),
            "folder_size_limit");
  EXPECT_EQ(media_files(), 0u);
  fs::create_directories(src / "C");
  fs::create_directories(src / "D");
  // With its root each folder has 5,001 entries, and together they make 10,002, over the limit of
  // 10,000.
  for (int i = 0; i < 5'000; ++i) {
    write_file(src / "C" / std::to_string(i), "");
    write_file(src / "D" / std::to_string(i), "");
  }
  // 5,001 entries each.
  EXPECT_EQ(drop_ingest::import(*store, {(src / "C").string(), (src / "D").string()}).code(),
            "folder_entry_limit");
  EXPECT_EQ(media_files(), 0u);
}

// An import that fails midway must also take back the transfers it had already finished. The first
// file fits under the size limit, so there is something to discard when the second fails.
TEST_F(FolderTransferTest, DropImportDiscardsWhatItMadeWhenOneFails) {
  write_file(src / "first", "small");
  write_file(src / "second", std::string(256 * 1024, 's'));
  write_file(src / "third", "small");
  // Declared outside the block, with an error to start from, so that the result can be checked
  // after the limit has ended.
  Result<std::vector<TransferSourceFile>> made = Status::Error("not run");
  {
    // Set after the sources are written, since the 256 KiB file would itself exceed 64 KiB.
    FileSizeLimit limit(64 * 1024);  // the second copy runs out of room
    made = drop_ingest::import(
        *store, {(src / "first").string(), (src / "second").string(), (src / "third").string()});
  }
  EXPECT_EQ(made.code(), "folder_source_unavailable");
  EXPECT_EQ(media_files(), 0u);
}

}  // namespace
}  // namespace orvane::folder_transfer
