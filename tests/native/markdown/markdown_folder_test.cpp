// The Markdown store's folder scan, rename with receipts and trash, through
// the commands of the headless app on temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "common/sha256.h"
#include "common/test_points.h"
#include "markdown/markdown_store.h"
#include "../markdown_store_test_support.h"

namespace orvane::markdown_store {
namespace {

namespace fs = std::filesystem;
using namespace markdown_test;

// Runs the store's scan, rename and trash commands on a notes folder bound afresh in SetUp, then
// compares the answers with what is on disk. The helpers fill in the root id and return a Result,
// so a test can check a refusal by its code. Scan tests pin down what is listed, skipped or
// limited; rename and trash tests also look at the recovery copies inside the notes folder. Rename
// receipts are read from the store's own directory.
class MarkdownFolderTest : public MarkdownStoreTest {
 protected:
  void SetUp() override {
    // Binding comes first, because the request helpers below send the root id it returns.
    id = bind_default();
    folder = documents() / "Orvane";
  }
  Result<Json> scan() { return call("native_markdown_scan", {{"rootId", id}}); }
  // Keeps the order of the answer, so comparing the result with a vector checks the sorting too.
  std::vector<std::string> scanned_paths(const Json& answer) {
    std::vector<std::string> paths;
    for (const Json& f : answer["files"]) paths.push_back(f["path"]);
    return paths;
  }
  Result<Json> rename(const std::string& path, const std::string& hash, const std::string& new_path) {
    return call("native_markdown_rename", {{"rootId", id}, {"path", path}, {"expectedHash", hash}, {"newPath", new_path}});
  }
  Result<Json> trash(const std::string& path, const std::string& hash) {
    return call("native_markdown_trash", {{"rootId", id}, {"path", path}, {"expectedHash", hash}});
  }
  std::set<std::string> recovery() { return names_in(folder / ".orvane" / "recovery"); }
  // Rename receipts share the store's directory with its other files, so they are picked out by
  // their name prefix.
  std::set<std::string> receipts() {
    std::set<std::string> out;
    for (const std::string& n : names_in(store_dir())) {
      if (n.starts_with("rename-")) out.insert(n);
    }
    return out;
  }

  std::string id;
  fs::path folder;
};

// ---- Scan ---------------------------------------------------------------------------

TEST_F(MarkdownFolderTest, EmptyFolder) {
  auto answer = scan();
  ASSERT_TRUE(answer.ok()) << answer.code();
  EXPECT_EQ(answer->dump(), R"({"complete":true,"files":[],"rootId":")" + id + R"(","skipped":0,"skippedPaths":[]})");
}

// A skip of one entry names it; a skip that cannot (a name that is not
// UTF-8 ends its folder's listing) is only counted.
TEST_F(MarkdownFolderTest, WhatIsListedIgnoredAndSkipped) {
  // The callback fills the emptied folder, and the other fields hold the expected answer. "listed"
  // is in answer order. "skipped" can be larger than the number of "named" paths, as in the last
  // row, where one skip has no path to report.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> listed;
    std::uint64_t skipped;
    std::vector<std::string> named;
  };
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside / "dir");
  write_file(outside / "doc.md", "x");
  const Case cases[] = {
      {"hidden and ignored folders",
       [](const fs::path& f) {
         // Ignored is not the same as skipped: hidden entries and the folder 恢复目录 are left out
         // without being counted, so the scan still reports itself complete.
         fs::create_directories(f / ".git");
         write_file(f / ".git" / "in.md", "x");
         fs::create_directories(f / "恢复目录");
         write_file(f / "恢复目录" / "in.md", "x");
         write_file(f / ".hidden.md", "x");
       },
       {},
       0,
       {}},
      {"links", [&](const fs::path& f) {
         // Links are not followed, even when the target is an ordinary document. Each one counts
         // as a skip and is named, the link to a folder included.
         fs::create_symlink(outside / "doc.md", f / "a.md");
         fs::create_symlink(outside / "dir", f / "folder");
       }, {}, 2, {"a.md", "folder"}},
      {"letter case and other files",
       [](const fs::path& f) {
         // The extension matches in any letter case. A file of another type is ignored without
         // making the scan incomplete.
         write_file(f / "Notes.MD", "x");
         write_file(f / "readme.txt", "x");
       },
       {"Notes.MD"},
       0,
       {}},
      {"hard link, pipe, size",
       [&](const fs::path& f) {
         // After the next line one.md has two hard links and is skipped for that, although its
         // second name lies outside the notes folder.
         write_file(f / "one.md", "x");
         fs::create_hard_link(f / "one.md", outside / "second-link");
         ::mkfifo((f / "pipe.md").c_str(), 0600);
         // One byte over the limit is skipped, while a file of exactly the limit is still listed.
         write_file(f / "big.md", std::string(kMaxDocumentBytes + 1, 'b'));
         write_file(f / "max.md", std::string(kMaxDocumentBytes, 'b'));
       },
       {"max.md"},
       3,
       {"big.md", "one.md", "pipe.md"}},
      {"depth",
       [](const fs::path& f) {
         fs::path deep = f;
         // Builds twelve nested folders, the deepest level whose documents are listed. The
         // thirteenth is skipped as a folder, so it gives one skip under its own path and
         // deeper.md is not counted separately.
         for (int i = 0; i < 12; ++i) deep /= "d";
         fs::create_directories(deep / "d");
         write_file(deep / "deep.md", "x");
         write_file(deep / "d" / "deeper.md", "x");
       },
       {"d/d/d/d/d/d/d/d/d/d/d/d/deep.md"},
       1,
       {"d/d/d/d/d/d/d/d/d/d/d/d/d"}},
      {"order",
       [](const fs::path& f) {
         // Paths sort by their bytes, not by language rules or folder by folder: "B" (0x42) comes
         // before "a" (0x61), "a.md" before "a/b.md" because "." (0x2E) is below "/" (0x2F), and
         // "é" starts with 0xC3, after all of ASCII.
         fs::create_directories(f / "a");
         write_file(f / "a" / "b.md", "x");
         write_file(f / "a.md", "x");
         write_file(f / "B.md", "x");
         write_file(f / "é.md", "x");
       },
       {"B.md", "a.md", "a/b.md", "é.md"},
       0,
       {}},
      {"a name that is not UTF-8 ends its folder's listing",
       [](const fs::path& f) {
         // good.md sits beside the bad folder and must still be listed: the unreadable name stops
         // the listing of its own folder, not the whole scan.
         fs::create_directories(f / "bad");
         write_file(f / "bad" / "bad\xff.md", "x");
         write_file(f / "good.md", "x");
       },
       {"good.md"},
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row made but keeps the store's own folder, so all rows run under
    // the one binding made in SetUp.
    for (const std::string& n : names_in(folder)) {
      if (n != ".orvane") fs::remove_all(folder / n);
    }
    c.make(folder);
    auto answer = scan();
    ASSERT_TRUE(answer.ok()) << answer.code();
    EXPECT_EQ(scanned_paths(*answer), c.listed);
    EXPECT_EQ((*answer)["skipped"], c.skipped);
    EXPECT_EQ((*answer)["complete"], c.skipped == 0);
    EXPECT_EQ((*answer)["skippedPaths"].get<std::vector<std::string>>(), c.named);
  }
}

TEST_F(MarkdownFolderTest, EntriesDescribeTheFile) {
  write_file(folder / "n.md", "12345");
  // A modification time before 1970 counts its seconds as zero.
  write_file(folder / "old.md", "x");
  // The access time is left alone and the modification time becomes -5 s plus 0.5 s, that is 4.5
  // seconds before 1970. With the seconds counted as zero, the half second remains, which gives
  // the 500 checked below.
  struct timespec times[2] = {{0, UTIME_OMIT}, {-5, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "old.md").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  auto answer = scan();
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ((*answer)["files"].size(), 2u);
  // "n.md" sorts before "old.md", so it is the first entry.
  const Json& n = (*answer)["files"][0];
  struct stat st {};
  ASSERT_EQ(::stat((folder / "n.md").c_str(), &st), 0);
  // The time is in whole milliseconds: 12 s and 345678901 ns would give 12345. The version joins
  // device, inode, size, modification time and change time with colons, so it can differ even when
  // the size and content are the same.
  EXPECT_EQ(n.dump(), R"({"modifiedAt":)" + std::to_string(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000) +
                          R"(,"path":"n.md","size":5,"version":")" +
                          std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":5:" +
                          std::to_string(st.st_mtim.tv_sec) + ":" + std::to_string(st.st_mtim.tv_nsec) + ":" +
                          std::to_string(st.st_ctim.tv_sec) + ":" + std::to_string(st.st_ctim.tv_nsec) + R"("})");
  EXPECT_EQ((*answer)["files"][1]["modifiedAt"], 500);
  // The scanned version is what a read expects.
  auto read = call("native_markdown_read", {{"rootId", id}, {"path", "n.md"}, {"expectedVersion", n["version"]}});
  EXPECT_EQ((*read)["body"], "12345");
}

TEST_F(MarkdownFolderTest, AListingTheCallerHoldsIsNotSentAgain) {
  write_file(folder / "a.md", "one");
  write_file(folder / "b.md", "two");
  // Sends back a listing value from an earlier answer. Passing the field at all is what makes the
  // answer carry a listing value.
  auto scan_knowing = [&](const Json& known) {
    return call("native_markdown_scan", {{"rootId", id}, {"knownListing", known}});
  };
  auto first = scan_knowing("");
  ASSERT_TRUE(first.ok()) << first.code();
  ASSERT_TRUE((*first)["listing"].is_string());
  EXPECT_EQ(scanned_paths(*first), (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_FALSE(first->contains("unchanged"));
  const std::string listing = (*first)["listing"];

  auto same = scan_knowing(listing);
  ASSERT_TRUE(same.ok());
  // The file list is replaced by the "unchanged" mark, while the skip counts and the completeness
  // are still sent.
  EXPECT_EQ(same->dump(), R"({"complete":true,"listing":")" + listing + R"(","rootId":")" + id +
                              R"(","skipped":0,"skippedPaths":[],"unchanged":true})");
  // Without the field the answer is the plain listing.
  auto plain = scan();
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->contains("listing"));
  EXPECT_EQ((*plain)["files"], (*first)["files"]);

  // Any change to what the listing says: a file rewritten with the same
  // size, one added, one left out by the walk.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"rewritten", [&] { write_file(folder / "a.md", "ONE"); }},
      {"added", [&] { write_file(folder / "c.md", "three"); }},
      {"skipped", [&] { fs::create_symlink(folder / "a.md", folder / "link.md"); }},
  };
  // Moves on with each round, so a change is compared with the state just before it and not with
  // the first listing. The link in the last round adds no file, yet the value must change, because
  // skipped entries are part of it.
  std::string known = listing;
  for (const auto& [what, change] : changes) {
    change();
    auto after = scan_knowing(known);
    ASSERT_TRUE(after.ok()) << what;
    EXPECT_FALSE(after->contains("unchanged")) << what;
    ASSERT_TRUE((*after)["files"].is_array()) << what;
    EXPECT_NE((*after)["listing"], known) << what;
    known = (*after)["listing"];
    // Handing the new value straight back must be recognised, which shows that it stays the same
    // while the folder does.
    EXPECT_EQ((*scan_knowing(known))["unchanged"], true) << what;
  }
  // A value of the wrong type is refused as a bad argument. Only the start of the message is
  // compared, so the detail after the colon may vary.
  const std::string refused = call("native_markdown_scan", {{"rootId", id}, {"knownListing", 5}}).code();
  EXPECT_EQ(refused.rfind("invalid args `request` for command `native_markdown_scan`: ", 0), 0u) << refused;
}

TEST_F(MarkdownFolderTest, TheFileLimit) {
  // One file more than the limit: 10,000 are listed and the scan reports itself incomplete instead
  // of failing.
  for (int i = 0; i < 10001; ++i) write_file(folder / ("n" + std::to_string(i) + ".md"), "");
  auto answer = scan();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["files"].size(), 10000u);
  EXPECT_EQ((*answer)["complete"], false);
  EXPECT_GE((*answer)["skipped"].get<std::uint64_t>(), 1u);
}

TEST_F(MarkdownFolderTest, TheVisitLimit) {
  // Entries that are never listed still count: 50,000 are visited, no more.
  fs::create_directories(folder / "many");
  for (int i = 0; i < 50000; ++i) write_file(folder / "many" / ("x" + std::to_string(i) + ".txt"), "");
  write_file(folder / "z.md", "");
  auto at_limit = scan();
  ASSERT_TRUE(at_limit.ok());
  // "many", ".orvane" and z.md at the top, 50,000 inside: one too many.
  EXPECT_EQ((*at_limit)["complete"], false);
  EXPECT_GE((*at_limit)["skipped"].get<std::uint64_t>(), 1u);
  // Three entries at the top plus 50,000 inside make 50,003. Removing three brings the total to
  // 50,000, exactly the limit, and the scan is complete again.
  fs::remove(folder / "many" / "x0.txt");
  fs::remove(folder / "many" / "x1.txt");
  fs::remove(folder / "many" / "x2.txt");
  auto below = scan();
  EXPECT_EQ((*below)["complete"], true);
  EXPECT_EQ(scanned_paths(*below), (std::vector<std::string>{"z.md"}));
}

TEST_F(MarkdownFolderTest, AFolderMovedDuringTheWalk) {
  write_file(folder / "n.md", "x");
  // The hook runs inside the scan call when it reaches the named point, so the folder disappears
  // after the walk and before the answer.
  test_points::install([&](std::string_view point) {
    if (point == "markdown.scan.walked") fs::rename(folder, documents() / "Elsewhere");
    return false;
  });
  auto moved = scan();
  // The hook is removed right after the call, otherwise a later scan would run the rename again.
  test_points::install(nullptr);
  EXPECT_EQ(moved.code(), "markdown_unsafe_directory");
  // Puts the same folder back, so the second half starts from a valid binding and fails only
  // because of its own change.
  fs::rename(documents() / "Elsewhere", folder);
  test_points::install([&](std::string_view point) {
    if (point == "markdown.scan.walked") {
      fs::rename(folder, documents() / "Elsewhere");
      // A folder exists at the bound path again, but it is a different one. The scan must tell
      // this apart from a missing folder and answer with another code.
      fs::create_directory(folder);
    }
    return false;
  });
  auto replaced = scan();
  test_points::install(nullptr);
  EXPECT_EQ(replaced.code(), "markdown_root_changed");
}

// ---- Rename ----------------------------------------------------------------------------

TEST_F(MarkdownFolderTest, RenameAndRepeat) {
  write_file(folder / "a.md", "body\n");
  const std::string hash = sha256_hex("body\n");
  // The target folder has to exist beforehand: a rename does not create it, as the "none/b.md" row
  // of the refusals shows.
  fs::create_directories(folder / "sub");
  auto moved = rename("a.md", hash, "sub/b.md");
  ASSERT_TRUE(moved.ok()) << moved.code();
  EXPECT_EQ(keys_of(moved->dump()), (std::vector<std::string>{"hash", "path", "version"}));
  EXPECT_EQ((*moved)["path"], "sub/b.md");
  EXPECT_EQ((*moved)["hash"], hash);
  EXPECT_EQ(read_file(folder / "sub" / "b.md"), "body\n");
  EXPECT_FALSE(fs::exists(folder / "a.md"));
  // One recovery copy of the moved content, recorded under its old path.
  auto copies = recovery();
  // One copy makes two files, the content as .md and its record as .json.
  ASSERT_EQ(copies.size(), 2u);
  for (const std::string& n : copies) {
    if (n.ends_with(".md")) {
      EXPECT_EQ(read_file(folder / ".orvane" / "recovery" / n), "body\n");
    }
    if (n.ends_with(".json")) {
      EXPECT_EQ(Json::parse(read_file(folder / ".orvane" / "recovery" / n))["path"], "a.md");
    }
  }
  // The receipt, confirmed.
  const std::string name = Store::rename_receipt_name(id, "a.md", "sub/b.md", hash);
  // The name is derived from the root id, both paths and the content hash, so the same request
  // finds its receipt again and a change in any of the four leads to another name.
  EXPECT_EQ(name, "rename-" + sha256_hex(Json::array({id, "a.md", "sub/b.md", hash}).dump()) + ".json");
  EXPECT_EQ(receipts(), (std::set<std::string>{name}));
  EXPECT_EQ(mode_of(store_dir() / name), 0600u);
  const std::string receipt_text = read_file(store_dir() / name);
  EXPECT_EQ(keys_of(receipt_text),
            (std::vector<std::string>{"schema", "rootId", "path", "newPath", "hash", "device", "inode", "size",
                                      "modifiedSeconds", "modifiedNanos", "finalVersion"}));
  Json receipt = Json::parse(receipt_text);
  // Taken at the new path. Renaming keeps the inode, so the receipt can be compared with the file
  // after the move.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "sub" / "b.md").c_str(), &st), 0);
  EXPECT_EQ(receipt["schema"], 1);
  EXPECT_EQ(receipt["inode"], st.st_ino);
  EXPECT_EQ(receipt["size"], 5);
  EXPECT_EQ(receipt["modifiedNanos"], st.st_mtim.tv_nsec);
  EXPECT_EQ(receipt["finalVersion"], (*moved)["version"]);

  // The same request again: the same answer, nothing more written.
  auto again = rename("a.md", hash, "sub/b.md");
  // The same version and an unchanged number of recovery files show that the repeat was answered
  // without a second move.
  EXPECT_EQ(again->dump(), moved->dump());
  EXPECT_EQ(recovery().size(), 2u);
  // Another hash for the same paths: another receipt name, and the document is gone.
  EXPECT_EQ(rename("a.md", sha256_hex("other"), "sub/b.md").code(), "markdown_missing");
  // After the moved document was edited: a conflict.
  write_file(folder / "sub" / "b.md", "edited\n");
  EXPECT_EQ(rename("a.md", hash, "sub/b.md").code(), "markdown_conflict");

  // A file at the old name again, with the moved content: a conflict.
  write_file(folder / "x.md", "x\n");
  ASSERT_TRUE(rename("x.md", sha256_hex("x\n"), "y.md").ok());
  write_file(folder / "x.md", "x\n");
  EXPECT_EQ(rename("x.md", sha256_hex("x\n"), "y.md").code(), "markdown_conflict");
  EXPECT_EQ(read_file(folder / "y.md"), "x\n");
}

TEST_F(MarkdownFolderTest, RenameRefusals) {
  write_file(folder / "a.md", "a");
  write_file(folder / "taken.md", "t");
  fs::create_directories(folder / "dir.md");
  fs::create_symlink(folder / "taken.md", folder / "link.md");
  const std::string hash = sha256_hex("a");
  // The rows share one folder without a reset, which works because a refused rename changes
  // nothing. A folder or a link at the new path blocks it just as a document does, a hash in upper
  // case is invalid despite its correct length, and renaming a missing document to its own name
  // still reports it missing.
  struct Case {
    std::string path, hash, new_path;
    const char* code;
  };
  const Case cases[] = {
      {"a.md", hash, "taken.md", "markdown_conflict"},
      {"a.md", hash, "dir.md", "markdown_conflict"},
      {"a.md", hash, "link.md", "markdown_conflict"},
      {"a.md", hash, "none/b.md", "markdown_unsafe_directory"},
      {"a.md", std::string(64, 'A'), "b.md", "markdown_invalid_hash"},
      {"a.md", sha256_hex("other"), "b.md", "markdown_conflict"},
      {"a.md", hash, "b.txt", "markdown_invalid_path"},
      {"../a.md", hash, "b.md", "markdown_invalid_path"},
      {"A.md", hash, "b.md", "markdown_missing"},  // another spelling is not the listed name
      {"gone.md", hash, "b.md", "markdown_missing"},
      {"gone.md", hash, "gone.md", "markdown_missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rename(c.path, c.hash, c.new_path).code(), c.code) << c.path << " -> " << c.new_path;
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(fs::exists(folder / ".orvane" / "recovery"));
  // Refusals come before the recovery copy and the receipt are written, so a failed request leaves
  // neither behind.
  EXPECT_TRUE(receipts().empty());
  EXPECT_EQ(read_file(folder / "a.md"), "a");
  EXPECT_EQ(read_file(folder / "taken.md"), "t");

  // The same path: answered from a snapshot, nothing written.
  auto same = rename("a.md", hash, "a.md");
  ASSERT_TRUE(same.ok()) << same.code();
  EXPECT_EQ((*same)["path"], "a.md");
  EXPECT_FALSE(fs::exists(folder / ".orvane" / "recovery"));
  EXPECT_TRUE(receipts().empty());
}

TEST_F(MarkdownFolderTest, ReceiptsThatAreRefused) {
  write_file(folder / "a.md", "a");
  const std::string hash = sha256_hex("a");
  const std::string name = Store::rename_receipt_name(id, "a.md", "b.md", hash);
  // A complete receipt with a made-up device and inode. Most rows below cut off its closing brace
  // with substr and append a field, which makes the receipt invalid.
  const std::string good = Json{{"schema", 1}, {"rootId", id}, {"path", "a.md"}, {"newPath", "b.md"}, {"hash", hash},
                                {"device", 1}, {"inode", 2}, {"size", 1}, {"modifiedSeconds", 0},
                                {"modifiedNanos", 0}}
                               .dump();
  struct Case {
    std::string text;
    const char* code;
  };
  const Case cases[] = {
      {good.substr(0, good.size() - 1) + R"(,"extra":1})", "markdown_rename_receipt_invalid"},
      {R"({"schema":2)" + good.substr(good.find(',')), "markdown_rename_receipt_invalid"},
      {good.substr(0, good.size() - 1) + R"(,"finalVersion":null,"finalVersion":null})",
       "markdown_rename_receipt_invalid"},
      {good.substr(0, good.size() - 1) + R"(,"pad":")" + std::string(16385, 'x') + "\"}",
       "markdown_rename_receipt_invalid"},
      {R"({"schema":1})", "markdown_rename_receipt_invalid"},
      {"[]", "markdown_rename_receipt_invalid"},
      {good, nullptr},  // a receipt for this request that does not match the file: renames normally
  };
  // The accepted row has to stay last, since it really moves a.md and the rows before it need the
  // document at its old name.
  for (const Case& c : cases) {
    // Written under the name the request itself computes, so the rename is bound to find it.
    write_file(store_dir() / name, c.text);
    auto answer = rename("a.md", hash, "b.md");
    if (c.code) {
      EXPECT_EQ(answer.code(), c.code) << c.text.substr(0, 80);
      // An invalid receipt stops the rename before the document moves.
      EXPECT_TRUE(fs::exists(folder / "a.md"));
    } else {
      EXPECT_TRUE(answer.ok()) << answer.code();
    }
  }
  EXPECT_EQ(read_file(folder / "b.md"), "a");
  // A receipt of another request under this request's name.
  write_file(folder / "c.md", "c");
  // The file name belongs to the move from c.md to d.md, but the receipt inside names x.md. The
  // fields must therefore be checked against the request, and a matching file name alone is not
  // enough.
  const std::string other = Store::rename_receipt_name(id, "c.md", "d.md", sha256_hex("c"));
  write_file(store_dir() / other, Json{{"schema", 1}, {"rootId", id}, {"path", "x.md"}, {"newPath", "d.md"},
                                        {"hash", sha256_hex("c")}, {"device", 1}, {"inode", 2}, {"size", 1},
                                        {"modifiedSeconds", 0}, {"modifiedNanos", 0}, {"finalVersion", nullptr}}
                                      .dump());
  EXPECT_EQ(rename("c.md", sha256_hex("c"), "d.md").code(), "markdown_rename_receipt_invalid");
}

// ---- Trash -----------------------------------------------------------------------------

TEST_F(MarkdownFolderTest, TrashOnceAndTwice) {
  write_file(folder / "t.md", "gone soon\n");
  const std::string hash = sha256_hex("gone soon\n");
  // This hash is well formed but belongs to other content, so it is a conflict, whereas "nothex"
  // below is refused for its form. In neither case may a folder or a copy be made.
  EXPECT_EQ(trash("t.md", sha256_hex("wrong")).code(), "markdown_conflict");
  EXPECT_FALSE(fs::exists(folder / ".orvane" / "recovery"));
  EXPECT_FALSE(fs::exists(folder / ".orvane" / "trash"));
  EXPECT_EQ(trash("t.md", "nothex").code(), "markdown_invalid_hash");
  EXPECT_EQ(trash("t.txt", hash).code(), "markdown_invalid_path");

  auto answer = trash("t.md", hash);
  ASSERT_TRUE(answer.ok()) << answer.code();
  EXPECT_EQ(keys_of(answer->dump()), (std::vector<std::string>{"archivePath", "hash", "path"}));
  EXPECT_EQ((*answer)["hash"], hash);
  EXPECT_EQ((*answer)["path"], "t.md");
  // The archive path is relative to the notes folder and can be joined to it directly.
  const std::string archive = (*answer)["archivePath"];
  ASSERT_TRUE(archive.starts_with(".orvane/trash/"));
  EXPECT_FALSE(fs::exists(folder / "t.md"));
  EXPECT_EQ(read_file(folder / archive), "gone soon\n");
  EXPECT_EQ(mode_of(folder / ".orvane" / "trash"), 0700u);

  const fs::path bin = folder / ".orvane" / "trash";
  // The document and its record share one stem, so the record can be found from the archive path.
  const std::string stem = fs::path(archive).stem().string();
  EXPECT_EQ(names_in(bin), (std::set<std::string>{stem + ".md", stem + ".json"}));
  const std::string record = read_file(bin / (stem + ".json"));
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"createdAt", "hash", "path", "version"}));
  EXPECT_EQ(Json::parse(record)["path"], "t.md");
  auto copies = recovery();
  // Trashing also makes a recovery copy with its record, so the content ends up in two places: the
  // trash and the recovery folder.
  ASSERT_EQ(copies.size(), 2u);
  for (const std::string& n : copies) {
    if (n.ends_with(".md")) {
      EXPECT_EQ(read_file(folder / ".orvane" / "recovery" / n), read_file(folder / archive));
    }
  }

  // Unlike a repeated rename, a repeated trash does not give the first answer again: the document
  // is simply missing, and the two counts below show that nothing more was stored.
  EXPECT_EQ(trash("t.md", hash).code(), "markdown_missing");
  EXPECT_EQ(names_in(bin).size(), 2u);
  EXPECT_EQ(recovery().size(), 2u);
}

}  // namespace
}  // namespace orvane::markdown_store
