// The Markdown store through its commands on the headless app (the real
// start-up recipe), on temporary folders: primitives, configuration and
// binding, read and crash-safe write.
#include "markdown/markdown_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/file_io.h"
#include "common/sha256.h"
#include "common/test_points.h"
#include "../markdown_store_test_support.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"

namespace orvane::markdown_store {
namespace {

namespace fs = std::filesystem;
using namespace markdown_test;

// ---- Primitives ------------------------------------------------------------------

TEST(MarkdownPrimitives, RelativePathRules) {
  // 252 bytes: with `.md` it makes a name of 255, the longest that passes, and with `q.md` one of
  // 256.
  const std::string part255(252, 'p');
  std::string thirteen, fourteen;
  // Twelve folders and the file make 13 parts, the deepest path allowed; one more folder in front
  // gives 14.
  for (int i = 0; i < 12; ++i) thirteen += "d/";
  thirteen += "x.md";
  fourteen = "d/" + thirteen;
  struct Case {
    std::string path;
    bool ok;
  };
  // relative_parts gets no directory, so these are rules on the text alone. The extension matches
  // in either case but needs a name before it, and hidden names, dot parts and empty parts are
  // refused. The last path has 1,024 bytes, within the limit for a whole path, and fails because
  // it is one single part.
  const Case cases[] = {
      {"a.md", true},
      {"A.MD", true},
      {"x/y/z.md", true},
      {"n.Md", true},
      {thirteen, true},
      {fourteen, false},
      {part255 + ".md", true},
      {part255 + "q.md", false},
      {"", false},
      {"/a.md", false},
      {"a\\b.md", false},
      {"a.txt", false},
      {".md", false},
      {"x/.hidden.md", false},
      {"x/../a.md", false},
      {"./a.md", false},
      {"a//b.md", false},
      {"a/", false},
      {std::string("a\0b.md", 6), false},
      {std::string(1021, 'a') + ".md", false},
  };
  for (const Case& c : cases) {
    auto parts = relative_parts(c.path);
    EXPECT_EQ(parts.ok(), c.ok) << c.path.substr(0, 60);
    if (!c.ok) {
      EXPECT_EQ(parts.code(), "markdown_invalid_path");
    }
  }
  // 1,024 bytes is the longest path.
  std::string longest = std::string(255, 'a') + "/" + std::string(255, 'b') + "/" + std::string(255, 'c') +
                        "/" + std::string(251, 'd') + "/x.md";
  // 255 + 1 + 255 + 1 + 255 + 1 + 251 + 5 bytes. The fourth part is shorter to leave room for
  // `/x.md`, and no part is over 255, so only the limit on the whole path is reached.
  ASSERT_EQ(longest.size(), 1024u);
  EXPECT_TRUE(relative_parts(longest).ok());
  EXPECT_FALSE(relative_parts("e" + longest).ok());
}

TEST(MarkdownPrimitives, LinksHardLinksAndOtherUsersAreRefused) {
  TempFolder tmp;
  const fs::path dir = tmp.path() / "notes";
  fs::create_directories(dir / "sub");
  write_file(dir / "doc.md", "text");
  fs::create_symlink(dir / "doc.md", dir / "link.md");
  fs::create_symlink(dir / "sub", dir / "linked-sub");
  write_file(dir / "twice.md", "x");
  // The second name raises the link count to 2. That alone gets twice.md refused, as it is
  // otherwise a regular file like doc.md.
  fs::create_hard_link(dir / "twice.md", dir / "twice-again.md");
  ::mkfifo((dir / "pipe.md").c_str(), 0600);
  auto root = absolute_directory_create(dir.string(), false);
  ASSERT_TRUE(root.ok()) << root.code();

  struct Case {
    const char* path;
    const char* code;
  };
  // The code tells which step refused. A folder on the way that is a link or does not exist gives
  // markdown_unsafe_directory; a missing file has its own code, apart from the one for links, hard
  // links and pipes.
  const Case cases[] = {
      {"doc.md", nullptr},
      {"link.md", "markdown_unsafe_file"},
      {"twice.md", "markdown_unsafe_file"},
      {"pipe.md", "markdown_unsafe_file"},
      {"missing.md", "markdown_missing"},
      {"linked-sub/doc.md", "markdown_unsafe_directory"},
      {"gone/doc.md", "markdown_unsafe_directory"},
  };
  for (const Case& c : cases) {
    // parent_for opens the folders and gives the last one with the file's name, and snapshot then
    // reads the file there. If the walk fails, its status stands; an empty code means success.
    auto parent = parent_for(root->get(), c.path, false);
    Status outcome = parent.status();
    if (parent) outcome = snapshot(parent->dir.get(), parent->name).status();
    EXPECT_EQ(outcome.code(), c.code ? c.code : "") << c.path;
  }
  // With create, a link on the way is not followed either.
  EXPECT_EQ(parent_for(root->get(), "linked-sub/new.md", true).code(), "markdown_unsafe_directory");
  EXPECT_FALSE(fs::exists(dir / "sub" / "new.md"));

  // Private folders: group or other bits, or another owner, are refused.
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0750);
  // 0750 lets the group read and enter the folder, which is enough to refuse it though others have
  // no access.
  EXPECT_EQ(private_directory(root->get(), "shared").code(), "markdown_private_directory_required");
  fs::create_directory(dir / "theirs");
  ::chmod((dir / "theirs").c_str(), 0700);
  // Giving a folder to another user takes root, so the case is left out otherwise. Its mode is
  // 0700, which leaves the owner as the one reason for the refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(private_directory(root->get(), "theirs").code(), "markdown_private_directory_required");
  }
  // A private folder that is missing is created, with access for its owner alone.
  auto made = private_directory(root->get(), "mine");
  ASSERT_TRUE(made.ok()) << made.code();
  EXPECT_EQ(mode_of(dir / "mine"), 0700u);
}

TEST(MarkdownPrimitives, AbsoluteWalk) {
  TempFolder tmp;
  fs::create_directories(tmp.path() / "me" / "notes");
  // Doubled slashes and `.` are skipped, so this reaches the same folder as the direct path. `..`
  // is not resolved but refused, even where it would lead back to an existing folder.
  const std::string messy = tmp.path().string() + "//me/./notes";
  auto walked = absolute_directory_create(messy, false);
  ASSERT_TRUE(walked.ok()) << walked.code();
  auto direct = absolute_directory_create((tmp.path() / "me" / "notes").string(), false);
  EXPECT_TRUE(*same_directory(walked->get(), direct->get()));
  EXPECT_EQ(absolute_directory_create(tmp.path().string() + "/me/../me", false).code(),
            "markdown_invalid_directory");
  EXPECT_EQ(absolute_directory_create("relative/path", false).code(), "markdown_invalid_directory");
  // The byte 0xff cannot occur in UTF-8. Create is on, so the name is refused where a valid one
  // would have been made.
  EXPECT_EQ(absolute_directory_create(tmp.path().string() + "/bad\xff", true).code(),
            "markdown_invalid_directory");
  EXPECT_EQ(absolute_directory_create(tmp.path().string() + "/none/deeper", false).code(),
            "markdown_unsafe_directory");
  auto created = absolute_directory_create(tmp.path().string() + "/made/deeper", true);
  ASSERT_TRUE(created.ok());
  // Each level that was missing gets mode 0700, not just the last one.
  EXPECT_EQ(mode_of(tmp.path() / "made"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "made" / "deeper"), 0700u);
}

TEST(MarkdownPrimitives, SnapshotSizesEncodingAndReplacement) {
  TempFolder tmp;
  const fs::path dir = tmp.path();
  // The limit is inclusive: a file of exactly kMaxDocumentBytes is read, one byte more is refused.
  write_file(dir / "max.md", std::string(kMaxDocumentBytes, 'a'));
  write_file(dir / "over.md", std::string(kMaxDocumentBytes + 1, 'a'));
  // 0xe9 is an accented e in Latin-1, but alone at the end of a text it is not valid UTF-8.
  write_file(dir / "latin1.md", "caf\xe9");
  auto root = absolute_directory_create(dir.string(), false);
  auto max = snapshot(root->get(), "max.md");
  ASSERT_TRUE(max.ok()) << max.code();
  EXPECT_EQ(max->body.size(), kMaxDocumentBytes);
  EXPECT_EQ(max->hash, sha256_hex(max->body));
  EXPECT_EQ(snapshot(root->get(), "over.md").code(), "markdown_file_too_large");
  EXPECT_EQ(snapshot(root->get(), "latin1.md").code(), "markdown_invalid_utf8");

  // Replaced by a rename between the read and the re-open, with the same
  // content: still a change.
  write_file(dir / "doc.md", "same");
  // The hook is called with the name of each test point that is passed. Returning false lets the
  // operation go on after the hook has done its work; returning true makes it fail at that point,
  // as the fault tests further down use it.
  test_points::install([&](std::string_view point) {
    if (point == "markdown.snapshot.read") {
      write_file(dir / "new.md", "same");
      fs::rename(dir / "new.md", dir / "doc.md");
    }
    return false;
  });
  auto replaced = snapshot(root->get(), "doc.md");
  // Taken out before the next snapshot, which would otherwise have its file replaced too. The hook
  // also refers to locals of this test and must not outlive them.
  test_points::install(nullptr);
  EXPECT_EQ(replaced.code(), "markdown_changed");
  auto value = snapshot_value(*snapshot(root->get(), "doc.md"), "doc.md");
  ASSERT_TRUE(value.ok());
  // The first 30 characters are 23 of fixed text, up to the quote before the hash, and 7 digits of
  // the hash.
  EXPECT_EQ(value->dump().substr(0, 30), R"({"body":"same","hash":")" + sha256_hex("same").substr(0, 7));
}

TEST(MarkdownPrimitives, CreatePublishAndExactNames) {
  TempFolder tmp;
  const fs::path dir = tmp.path();
  auto root = absolute_directory_create(dir.string(), false);
  ASSERT_TRUE(create_file(root->get(), "new.tmp", "body").ok());
  EXPECT_EQ(mode_of(dir / "new.tmp"), 0600u);
  // The name is taken, so create_file fails and leaves the first content alone instead of
  // overwriting it.
  EXPECT_EQ(create_file(root->get(), "new.tmp", "other").code(), "markdown_unavailable");
  EXPECT_EQ(read_file(dir / "new.tmp"), "body");

  write_file(dir / "target.md", "theirs");
  // The last argument says whether the target may be replaced. With false, a taken name is a
  // conflict and both files stay as they were; with true, the file moves over the target.
  EXPECT_EQ(publish(root->get(), "new.tmp", root->get(), "target.md", false).code(), "markdown_conflict");
  EXPECT_EQ(read_file(dir / "new.tmp"), "body");
  EXPECT_EQ(read_file(dir / "target.md"), "theirs");
  // A system call would take the name only up to the zero byte and act on `a`, so the name is
  // refused as a whole.
  EXPECT_EQ(publish(root->get(), std::string("a\0b", 3), root->get(), "x.md", false).code(),
            "markdown_invalid_path");
  EXPECT_TRUE(publish(root->get(), "new.tmp", root->get(), "target.md", true).ok());
  EXPECT_EQ(read_file(dir / "target.md"), "body");

  write_file(dir / "Note.md", "n");
  EXPECT_TRUE(*exact_child_exists(root->get(), "Note.md"));
  EXPECT_FALSE(*exact_child_exists(root->get(), "note.md"));
  // `..` is an entry of every directory and is not filtered out of the answer.
  EXPECT_TRUE(*exact_child_exists(root->get(), ".."));
  write_file(dir / "bad\xff.md", "");
  // One name that is not UTF-8 makes the question fail for another name as well, so the answer
  // depends on the folder's whole listing and not on a lookup of the single name.
  EXPECT_EQ(exact_child_exists(root->get(), "note.md").code(), "markdown_invalid_path");
}

// ---- Configuration, binding, jobs ------------------------------------------------------

TEST_F(MarkdownStoreTest, FirstStartAndInitializeDefault) {
  // A status is enough to create the private store folder and its lock file. It writes no
  // config.json: as long as that file is missing, nothing is bound and mirroring is off.
  auto status = config("status");
  ASSERT_TRUE(status.ok()) << status.code();
  EXPECT_EQ(status->dump(), R"({"directory":null,"enabled":false,"rootId":null,"supported":true})");
  EXPECT_EQ(mode_of(store_dir()), 0700u);
  EXPECT_EQ(mode_of(store_dir() / "store.lock"), 0600u);
  EXPECT_FALSE(fs::exists(store_dir() / "config.json"));

  auto enabled = config("initialize-default");
  ASSERT_TRUE(enabled.ok()) << enabled.code();
  const fs::path folder = documents() / "Orvane";
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / ".orvane"), 0700u);
  const std::string id = (*enabled)["rootId"];
  EXPECT_TRUE(uuid_v4(id)) << id;
  // The answer has its keys in alphabetical order, while config.json starts with the schema and
  // keeps an order of its own. Each text is therefore spelled out here.
  EXPECT_EQ(enabled->dump(), R"({"directory":")" + folder.string() + R"(","enabled":true,"rootId":")" + id +
                                 R"(","supported":true})");
  // The config records the folder's device and inode next to its path, because a path alone cannot
  // tell the bound folder from another one made later in its place.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  const std::string expected = R"({"schema":1,"enabled":true,"directory":")" + folder.string() +
                               R"(","rootId":")" + id + R"(","device":)" + std::to_string(st.st_dev) +
                               R"(,"inode":)" + std::to_string(st.st_ino) + "}";
  EXPECT_EQ(read_file(store_dir() / "config.json"), expected);
  EXPECT_EQ(mode_of(store_dir() / "config.json"), 0600u);
  // No probe or temporary file stays behind.
  EXPECT_EQ(names_in(folder), (std::set<std::string>{".orvane"}));
  EXPECT_EQ(names_in(store_dir()), (std::set<std::string>{"config.json", "store.lock"}));

  // Repeating the action is not a new binding: the id stays and the config keeps its text. A new
  // id here would make every id already handed out stale.
  auto again = config("initialize-default");
  EXPECT_EQ(again->dump(), enabled->dump());
  EXPECT_EQ(read_file(store_dir() / "config.json"), expected);
  EXPECT_EQ(config("enable-default")->dump(), enabled->dump());
}

TEST_F(MarkdownStoreTest, RootIdLifecycle) {
  const std::string id = bind_default();
  auto disabled = config("disable");
  EXPECT_EQ((*disabled)["enabled"], false);
  EXPECT_EQ((*disabled)["rootId"], id);
  // The id is the right one, but with mirroring off the file commands answer just as they do for a
  // wrong id.
  EXPECT_EQ(call("native_markdown_read", {{"rootId", id}, {"path", "a.md"}}).code(), "markdown_root_changed");
  EXPECT_EQ(call("native_markdown_scan", {{"rootId", id}}).code(), "markdown_root_changed");
  EXPECT_EQ(call("native_markdown_write", {{"rootId", id}, {"path", "a.md"}, {"body", "x"}}).code(),
            "markdown_root_changed");
  // Well formed, so trash and rename get past their check of the hash and the refusal can come
  // from the binding.
  const std::string hash(64, 'a');
  EXPECT_EQ(call("native_markdown_trash", {{"rootId", id}, {"path", "a.md"}, {"expectedHash", hash}}).code(),
            "markdown_root_changed");
  EXPECT_EQ(call("native_markdown_rename",
                 {{"rootId", id}, {"path", "a.md"}, {"expectedHash", hash}, {"newPath", "b.md"}})
                .code(),
            "markdown_root_changed");
  // "open" still opens the bound folder while mirroring is off.
  std::vector<std::string> opened;
  platform::set_folder_opener([&](const std::string& path) {
    opened.push_back(path);
    return Status::Ok();
  });
  EXPECT_TRUE(config("open").ok());
  // The opener's own message is not passed on; the command answers with a code of its own.
  platform::set_folder_opener([](const std::string&) { return Status::Error("desktop_open_failed: no"); });
  EXPECT_EQ(config("open").code(), "markdown_open_failed");
  platform::set_folder_opener(nullptr);
  EXPECT_EQ(opened, (std::vector<std::string>{(documents() / "Orvane").string()}));

  // The folder is still the one that was bound, so turning mirroring on again keeps its id. Ids
  // stored by a client stay valid over a pause.
  auto current = config("enable-current");
  EXPECT_EQ((*current)["rootId"], id);
  EXPECT_EQ((*current)["enabled"], true);

  // Moved away in the file manager: the walks fail; a new folder at the
  // same path is another binding.
  fs::rename(documents() / "Orvane", documents() / "Moved");
  // Nothing is at the path now, so the walk fails before the identity of the folder can be
  // compared.
  EXPECT_EQ(call("native_markdown_read", {{"rootId", id}, {"path", "a.md"}}).code(), "markdown_unsafe_directory");
  EXPECT_EQ(call("native_markdown_scan", {{"rootId", id}}).code(), "markdown_unsafe_directory");
  EXPECT_EQ(call("native_markdown_write", {{"rootId", id}, {"path", "a.md"}, {"body", "x"}}).code(),
            "markdown_unsafe_directory");
  // The bound folder still exists under its other name, so the new one cannot get the same inode.
  // Had it been deleted, the number could be given out again and hide the change. The walk now
  // succeeds and the comparison refuses the folder.
  fs::create_directory(documents() / "Orvane");
  EXPECT_EQ(call("native_markdown_read", {{"rootId", id}, {"path", "a.md"}}).code(), "markdown_root_changed");
  // Binding the new folder is a decision of the user and gives a new id, so records kept under the
  // old id are not applied to other files.
  auto rebound = config("enable-current");
  ASSERT_TRUE(rebound.ok()) << rebound.code();
  EXPECT_NE((*rebound)["rootId"], id);
  EXPECT_EQ(call("native_markdown_read", {{"rootId", "11111111-1111-4111-8111-111111111111"}, {"path", "a.md"}})
                .code(),
            "markdown_root_changed");
}

TEST_F(MarkdownStoreTest, ConfigFilesThatAreRefused) {
  // Creates the store folder, into which the cases write their config files.
  ASSERT_TRUE(config("status").ok());
  struct Case {
    std::string text;
    const char* code;
  };
  // Start of a record padded to an exact size. The filler is the size less this text and the 2
  // closing bytes, so the file has 32,769 bytes in the first case, which is too large, and 32,768
  // in the second, which is read.
  const std::string padded = R"({"schema":1,"enabled":false,"pad":")";
  // A key given twice is refused rather than decided by its last value, and 1.0 does not pass for
  // 1. Unknown fields are ignored. An array is a second accepted form, with the six fields in the
  // order of the config file; five values are too few.
  const Case cases[] = {
      {padded + std::string(32769 - padded.size() - 2, 'x') + "\"}", "markdown_config_invalid"},
      {padded + std::string(32768 - padded.size() - 2, 'x') + "\"}", nullptr},
      {R"({"schema":2,"enabled":false})", "markdown_config_invalid"},
      {R"({"schema":1})", "markdown_config_invalid"},
      {R"({"schema":1,"enabled":false,"enabled":true})", "markdown_config_invalid"},
      {R"({"schema":1.0,"enabled":false})", "markdown_config_invalid"},
      {R"({"schema":1,"enabled":"yes"})", "markdown_config_invalid"},
      {R"({"schema":1,"enabled":false,"device":-1})", "markdown_config_invalid"},
      {R"(not json)", "markdown_config_invalid"},
      {R"({"enabled":false,"schema":1,"extra":{"a":[1]}})", nullptr},
      {R"([1,false,null,null,null,null])", nullptr},
      {R"([1,false,null,null,null])", "markdown_config_invalid"},
  };
  for (const Case& c : cases) {
    write_file(store_dir() / "config.json", c.text);
    // Each action has to refuse a bad file and leave its text as it is. If one of them started
    // afresh instead, the user's binding would be lost without notice.
    for (const char* action : {"status", "disable", "enable-current", "initialize-default"}) {
      auto answer = config(action);
      if (c.code) {
        EXPECT_EQ(answer.code(), c.code) << action << " " << c.text.substr(0, 60);
        EXPECT_EQ(read_file(store_dir() / "config.json"), c.text);
        EXPECT_FALSE(fs::exists(documents() / "Orvane"));
      } else if (std::string(action) == "status") {
        EXPECT_TRUE(answer.ok()) << answer.code() << " " << c.text.substr(0, 60);
      }
    }
    // With an accepted file, initialize-default may have made the folder. It has to go before the
    // next refused case, which checks that the folder does not exist.
    fs::remove_all(documents() / "Orvane");
  }

  fs::remove(store_dir() / "config.json");
  write_file(tmp.path() / "elsewhere.json", R"({"schema":1,"enabled":false})");
  fs::create_symlink(tmp.path() / "elsewhere.json", store_dir() / "config.json");
  // The file behind the link holds a valid config, so it is the link itself that is refused.
  EXPECT_EQ(config("status").code(), "markdown_config_unavailable");
  fs::remove(store_dir() / "config.json");

  // A pipe in place of the lock file is refused, never waited on.
  fs::rename(store_dir() / "store.lock", tmp.path() / "lock-aside");
  ASSERT_EQ(::mkfifo((store_dir() / "store.lock").c_str(), 0600), 0);
  EXPECT_EQ(config("status").code(), "markdown_unavailable");
  fs::remove(store_dir() / "store.lock");
  fs::rename(tmp.path() / "lock-aside", store_dir() / "store.lock");

  fs::create_hard_link(store_dir() / "store.lock", tmp.path() / "second-link");
  // The rule against hard links holds for the lock file as well as for documents.
  EXPECT_EQ(config("status").code(), "markdown_unsafe_file");
  fs::remove(tmp.path() / "second-link");

  ::chmod(store_dir().c_str(), 0755);
  // The folder's mode is checked while the app runs and not just at its start: the refusal comes
  // as soon as the mode is changed and ends once it is 0700 again.
  EXPECT_EQ(config("status").code(), "markdown_private_directory_required");
  EXPECT_EQ(call("native_markdown_scan", {{"rootId", "11111111-1111-4111-8111-111111111111"}}).code(),
            "markdown_private_directory_required");
  ::chmod(store_dir().c_str(), 0700);
  EXPECT_TRUE(config("status").ok());
}

TEST_F(MarkdownStoreTest, ActionsAndRequests) {
  // An unknown action touches nothing on disk.
  EXPECT_EQ(config("reset").code(), "markdown_invalid_action");
  // Actions are matched exactly, upper and lower case included.
  EXPECT_EQ(config("Status").code(), "markdown_invalid_action");
  EXPECT_FALSE(fs::exists(store_dir()));
  EXPECT_EQ(app->call("native_markdown_config", Json::object()).code(),
            "invalid args `request` for command `native_markdown_config`: command native_markdown_config "
            "missing required key request");
  // A request may also be an array that gives the fields by position.
  EXPECT_EQ(call("native_markdown_config", Json::array({"status"})).code(), "");
  EXPECT_EQ(call("native_markdown_config", {{"action", nullptr}}).code().rfind("invalid args `request`", 0), 0u);
  EXPECT_EQ(call("native_markdown_config", {{"action", "status"}, {"other", 1}}).code(), "");
  // Rename refuses a field it does not know, while config accepted one just above. The unknown
  // field is reported although the hash is malformed too.
  EXPECT_EQ(call("native_markdown_rename", {{"rootId", "r"}, {"path", "a.md"}, {"expectedHash", "h"},
                                            {"newPath", "b.md"}, {"extra", true}})
                .code(),
            "invalid args `request` for command `native_markdown_rename`: unknown field `extra`, expected one "
            "of `rootId`, `path`, `expectedHash`, `newPath`");
  // The answer is about the hash and not about `extra`, so trash lets unknown fields pass. The
  // hash has the right length, but its letters are upper case.
  EXPECT_EQ(call("native_markdown_trash", {{"rootId", "r"}, {"path", "a.md"}, {"expectedHash", std::string(64, 'A')},
                                           {"extra", true}})
                .code(),
            "markdown_invalid_hash");

  // enable-default with a root id but no folder.
  ASSERT_TRUE(config("status").ok());
  write_file(store_dir() / "config.json",
             R"({"schema":1,"enabled":false,"directory":null,"rootId":"11111111-1111-4111-8111-111111111111"})");
  // A root id without a folder is half a binding. The default actions refuse it and do not fill
  // the gap with the default folder.
  EXPECT_EQ(config("enable-default").code(), "markdown_config_invalid");
  EXPECT_EQ(config("initialize-default").code(), "markdown_config_invalid");

  // Without a Documents folder, the default actions cannot run.
  app.reset();
  // Only data_dir is set, so this app knows no Documents folder. It works on the same data folder
  // as the first app, which is gone by now.
  shell::AppPaths paths;
  paths.data_dir = (tmp.path() / "data").string();
  app = make_app(paths);
  EXPECT_EQ(config("use-default").code(), "markdown_directory_unavailable");
}

TEST_F(MarkdownStoreTest, ChooseThroughTheDialog) {
  const std::string id = bind_default();
  ::setenv(platform::kTestDialogVariable, "cancel", 1);
  // The environment variable stands in for the dialog: `cancel` closes it, another value is the
  // folder chosen. Cancelling is not an error and answers with the binding as it was.
  auto cancelled = config("choose");
  EXPECT_EQ((*cancelled)["rootId"], id);

  fs::create_directories(tmp.path() / "real" / "notes");
  // The choice leads through a link, which a walk refuses to follow, so the path has to be
  // resolved before it is bound.
  fs::create_symlink(tmp.path() / "real", tmp.path() / "linked");
  ::setenv(platform::kTestDialogVariable, (tmp.path() / "linked" / "notes").c_str(), 1);
  auto chosen = config("choose");
  ::unsetenv(platform::kTestDialogVariable);
  ASSERT_TRUE(chosen.ok()) << chosen.code();
  EXPECT_NE((*chosen)["rootId"], id);
  // Bound as the real path, so every later walk from "/" works.
  EXPECT_EQ((*chosen)["directory"], (tmp.path() / "real" / "notes").string());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "real" / "notes" / ".orvane"));
  const std::string chosen_id = (*chosen)["rootId"];
  EXPECT_TRUE(call("native_markdown_scan", {{"rootId", chosen_id}}).ok());

  // A folder that does not exist is not created by "choose".
  ::setenv(platform::kTestDialogVariable, (tmp.path() / "nowhere").c_str(), 1);
  EXPECT_EQ(config("choose").code(), "markdown_unsafe_directory");
  ::unsetenv(platform::kTestDialogVariable);
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  // The failed choice has left the earlier binding in force.
  EXPECT_EQ((*config("status"))["rootId"], chosen_id);
}

TEST_F(MarkdownStoreTest, AThrowingJobPoisonsTheStore) {
  EXPECT_TRUE(work(*app, [](Store& s) { return s.status(); }).ok());
  // The exception is caught and becomes an answer, but the job may have stopped halfway through a
  // change. Later jobs are therefore refused, even the status that worked a line earlier, whether
  // they come as a command or through work().
  auto broken = work(*app, [](Store&) -> Result<Json> { throw std::runtime_error("boom"); });
  EXPECT_EQ(broken.code(), "markdown_worker_failed");
  EXPECT_EQ(config("status").code(), "markdown_lock_failed");
  EXPECT_EQ(work(*app, [](Store& s) { return s.status(); }).code(), "markdown_lock_failed");
}

TEST_F(MarkdownStoreTest, JobsAreSerialisedAcrossProcessesByTheLockFile) {
  ASSERT_TRUE(config("status").ok());
  // Another holder of store.lock (another process of the app) makes a job wait.
  auto dir = file_io::walk(file_io::open_root()->get(), *file_io::split_absolute(store_dir().string()), false);
  // A separate open of the lock file plays the other process. This works inside one process
  // because the lock is tied to the open file; one tied to the process would not hold the job
  // back.
  auto other = file_io::open_at(dir->get(), "store.lock", O_WRONLY);
  ASSERT_EQ(file_io::lock_exclusive(other->get(), false), 0);
  // Written by the job's thread while this one reads it, hence atomic.
  std::atomic<bool> answered{false};
  std::thread job([&] {
    EXPECT_TRUE(config("status").ok());
    answered = true;
  });
  // The job cannot finish while the lock is held; checked after it had every chance to run.
  for (int i = 0; i < 50 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop has waited up to 50 times 10 ms, half a second, and would have ended early had the
  // job answered.
  EXPECT_FALSE(answered);
  // Closing the file releases the lock. It has to happen before join(), or this thread would wait
  // for a job that is itself waiting for the lock.
  other->reset();
  job.join();
  EXPECT_TRUE(answered);
}

// ---- Read and write -------------------------------------------------------------------------

TEST_F(MarkdownStoreTest, WriteNewAndExistingFiles) {
  const std::string id = bind_default();
  const fs::path folder = documents() / "Orvane";
  // std::nullopt as the expected hash asks for a new file. The missing folders on the way are made
  // too, private like the file.
  auto created = write(id, "a/b/c.md", "one\n", std::nullopt);
  ASSERT_TRUE(created.ok()) << created.code();
  EXPECT_EQ(read_file(folder / "a/b/c.md"), "one\n");
  EXPECT_EQ(mode_of(folder / "a"), 0700u);
  EXPECT_EQ(mode_of(folder / "a/b"), 0700u);
  EXPECT_EQ(mode_of(folder / "a/b/c.md"), 0600u);
  EXPECT_EQ((*created)["hash"], sha256_hex("one\n"));
  EXPECT_EQ((*created)["path"], "a/b/c.md");
  // The file is alone in its folder, so the write has left no temporary file beside it.
  EXPECT_EQ(names_in(folder / "a/b"), (std::set<std::string>{"c.md"}));
  // A new file again: its name is taken.
  EXPECT_EQ(write(id, "a/b/c.md", "two\n", std::nullopt).code(), "markdown_conflict");
  EXPECT_EQ(read_file(folder / "a/b/c.md"), "one\n");
  // A file expected but missing.
  EXPECT_EQ(write(id, "none.md", "x", sha256_hex("x")).code(), "markdown_conflict");
  EXPECT_FALSE(fs::exists(folder / "none.md"));
  // A stale hash: refused before any copy is made.
  EXPECT_EQ(write(id, "a/b/c.md", "two\n", sha256_hex("other")).code(), "markdown_conflict");
  EXPECT_FALSE(fs::exists(folder / ".orvane" / "recovery"));
  // The body it already has: the current result, nothing written.
  auto same = write(id, "a/b/c.md", "one\n", sha256_hex("one\n"));
  // The dumps are equal with the version included, so the file was left untouched and not written
  // again with the same text.
  EXPECT_EQ(same->dump(), created->dump());
  // The recovery folder comes with the first write that really replaces content; neither the
  // refused write nor the equal one got that far.
  EXPECT_FALSE(fs::exists(folder / ".orvane" / "recovery"));
  // Bad values.
  EXPECT_EQ(write(id, "a/b/c.md", "x", std::string(64, 'A')).code(), "markdown_invalid_hash");
  EXPECT_EQ(write(id, "a/b/c.md", "x", std::string(63, 'a')).code(), "markdown_invalid_hash");
  EXPECT_EQ(write(id, "big.md", std::string(kMaxDocumentBytes + 1, 'b'), std::nullopt).code(),
            "markdown_file_too_large");
  EXPECT_FALSE(fs::exists(folder / "big.md"));
  EXPECT_EQ(write(id, "../x.md", "x", std::nullopt).code(), "markdown_invalid_path");
  auto largest = write(id, "big.md", std::string(kMaxDocumentBytes, 'b'), std::nullopt);
  ASSERT_TRUE(largest.ok()) << largest.code();
  EXPECT_EQ(fs::file_size(folder / "big.md"), kMaxDocumentBytes);
  auto read_back = call("native_markdown_read", {{"rootId", id}, {"path", "big.md"}});
  ASSERT_TRUE(read_back.ok());
  EXPECT_EQ((*read_back)["body"].get<std::string>().size(), kMaxDocumentBytes);
  // Written around the store, which would refuse the size. A read has to check it again, as other
  // programs can put files of any size here.
  write_file(folder / "bigger.md", std::string(kMaxDocumentBytes + 1, 'b'));
  EXPECT_EQ(call("native_markdown_read", {{"rootId", id}, {"path", "bigger.md"}}).code(), "markdown_file_too_large");
}

TEST_F(MarkdownStoreTest, ReplaceKeepsARecoveryAndADisplacedCopy) {
  const std::string id = bind_default();
  const fs::path folder = documents() / "Orvane";
  auto first = write(id, "n.md", "old\n", std::nullopt);
  const std::string old_version = (*first)["version"];
  // Replacing leaves two copies of the old text: one taken before the exchange, and the displaced
  // file itself, which is moved to the recovery folder afterwards.
  auto second = write(id, "n.md", "new\n", sha256_hex("old\n"));
  ASSERT_TRUE(second.ok()) << second.code();
  EXPECT_EQ(read_file(folder / "n.md"), "new\n");
  EXPECT_NE((*second)["version"], old_version);
  EXPECT_EQ(names_in(folder), (std::set<std::string>{".orvane", "n.md"}));  // no temporary left

  const fs::path recovery = folder / ".orvane" / "recovery";
  EXPECT_EQ(mode_of(recovery), 0700u);
  auto names = names_in(recovery);
  // Two copies, each a `.md` file with a `.json` record of the same stem.
  ASSERT_EQ(names.size(), 4u);
  std::string copy, displaced;
  for (const std::string& n : names) {
    // The longer suffix is tested first, since a displaced copy ends with `.md` as well. Cutting
    // off those 3 characters leaves the stem that the copy shares with its record.
    if (n.ends_with("-displaced.md")) displaced = n.substr(0, n.size() - 3);
    else if (n.ends_with(".md")) copy = n.substr(0, n.size() - 3);
  }
  ASSERT_FALSE(copy.empty());
  ASSERT_FALSE(displaced.empty());
  EXPECT_TRUE(names.count(copy + ".json") && names.count(displaced + ".json"));
  // Both hold the same text because nobody else saved in between; if another program does, only
  // the displaced copy has what it wrote.
  EXPECT_EQ(read_file(recovery / (copy + ".md")), "old\n");
  EXPECT_EQ(read_file(recovery / (displaced + ".md")), "old\n");
  for (const std::string& n : names) EXPECT_EQ(mode_of(recovery / n), 0600u) << n;

  Json record = Json::parse(read_file(recovery / (copy + ".json")));
  EXPECT_EQ(keys_of(read_file(recovery / (copy + ".json"))), (std::vector<std::string>{"createdAt", "hash", "path", "version"}));
  EXPECT_EQ(record["hash"], sha256_hex("old\n"));
  EXPECT_EQ(record["path"], "n.md");
  EXPECT_EQ(record["version"], old_version);
  Json moved = Json::parse(read_file(recovery / (displaced + ".json")));
  EXPECT_EQ(keys_of(read_file(recovery / (displaced + ".json"))), (std::vector<std::string>{"createdAt", "displaced", "expectedHash", "expectedVersion",
                                                      "hash", "path", "validation", "version"}));
  EXPECT_EQ(moved["displaced"], true);
  EXPECT_EQ(moved["expectedHash"], sha256_hex("old\n"));
  EXPECT_EQ(moved["expectedVersion"], old_version);
  EXPECT_EQ(moved["hash"], sha256_hex("old\n"));
  // Null means that the displaced content could be read as a document. Otherwise the error code
  // stands here and hash and version are null.
  EXPECT_TRUE(moved["validation"].is_null());
  EXPECT_TRUE(moved["version"].is_string());
  // Stems: "<ms>-<uuid>" and "<ms>-<uuid>-displaced".
  EXPECT_TRUE(uuid_v4(copy.substr(copy.find('-') + 1)));
  // The UUID contains dashes itself, so it is found after the first dash and cut at its length of
  // 36, which drops `-displaced`.
  EXPECT_TRUE(uuid_v4(displaced.substr(displaced.find('-') + 1, 36)));
}

// The recovery folder's files, by kind: "c:" + content of a recovery copy,
// "d:" + content of a displaced copy.
std::multiset<std::string> recovery_contents(const fs::path& recovery) {
  // A multiset counts a text that is kept twice as two, so a surplus copy fails the comparison.
  std::multiset<std::string> contents;
  for (const std::string& name : names_in(recovery)) {
    if (name.ends_with(".md"))
      contents.insert((name.ends_with("-displaced.md") ? "d:" : "c:") + read_file(recovery / name));
  }
  return contents;
}

std::uint64_t bytes_in(const fs::path& dir) {
  std::uint64_t total = 0;
  // The records count along with the copies, so the cap is checked against everything in the
  // folder.
  for (const std::string& name : names_in(dir)) total += fs::file_size(dir / name);
  return total;
}

// Moves a copy and its record `days` into the past (their names carry the time).
void age_copy(const fs::path& recovery, const std::string& stem, std::uint64_t days) {
  // The stem begins with the time in milliseconds, so a copy is aged by renaming it: 40 days take
  // 40 * 24 * 3600 * 1000 = 3,456,000,000 off the number. Copy and record get the same new stem,
  // or they would no longer belong together.
  const std::uint64_t ms = std::stoull(stem.substr(0, stem.find('-'))) - days * 24 * 3600 * 1000;
  const std::string older = std::to_string(ms) + stem.substr(stem.find('-'));
  fs::rename(recovery / (stem + ".md"), recovery / (older + ".md"));
  fs::rename(recovery / (stem + ".json"), recovery / (older + ".json"));
}

// Per document the newest 10 sets of copies (a write's recovery copy and
// the displaced copy of the same content) stay, at every write, not only
// after a later scan.
TEST_F(MarkdownStoreTest, EveryWriteKeepsTenSetsPerDocument) {
  const std::string id = bind_default();
  const fs::path recovery = documents() / "Orvane" / ".orvane" / "recovery";
  // The number in the first line makes each text unique, so the copies can be told apart by their
  // content.
  auto body = [](int n) { return "version " + std::to_string(n) + "\n" + std::string(20 * 1024, 'x') + "\n"; };
  ASSERT_TRUE(write(id, "b.md", "b\n", std::nullopt).ok());
  // Gives b.md a single set. The bound is per document, so the 60 writes to a.md that follow must
  // not push it out.
  ASSERT_TRUE(write(id, "b.md", "b2\n", sha256_hex("b\n")).ok());
  ASSERT_TRUE(write(id, "a.md", body(0), std::nullopt).ok());
  for (int n = 1; n <= 60; ++n) {
    ASSERT_TRUE(write(id, "a.md", body(n), sha256_hex(body(n - 1))).ok()) << n;
    // One set of b.md and ten of a.md, each of four files, make 44. The check is inside the loop,
    // so a bound enforced only now and then would fail.
    EXPECT_LE(names_in(recovery).size(), 11u * 4) << n;
  }
  std::multiset<std::string> expected{"c:b\n", "d:b\n"};
  // Write n displaces version n - 1, so the 60 writes made copies of versions 0 to 59, of which
  // the newest ten are 50 to 59. Version 60 is the file itself.
  for (int n = 50; n <= 59; ++n) expected.insert({"c:" + body(n), "d:" + body(n)});
  EXPECT_EQ(recovery_contents(recovery), expected);
  EXPECT_EQ(names_in(recovery).size(), 11u * 4);

  // A rename and a trash keep their copies within the same bound.
  ASSERT_TRUE(call("native_markdown_rename",
                   {{"rootId", id}, {"path", "a.md"}, {"expectedHash", sha256_hex(body(60))}, {"newPath", "c.md"}})
                  .ok());
  ASSERT_TRUE(call("native_markdown_trash", {{"rootId", id}, {"path", "b.md"}, {"expectedHash", sha256_hex("b2\n")}}).ok());
  // Rename and trash each add a recovery copy without a displaced one: version 60 and b2. The
  // renamed file's copy counts towards the ten sets of a.md, so version 50 drops out and 51 to 59
  // stay.
  expected = {"c:b\n", "d:b\n", "c:b2\n", "c:" + body(60)};
  for (int n = 51; n <= 59; ++n) expected.insert({"c:" + body(n), "d:" + body(n)});
  EXPECT_EQ(recovery_contents(recovery), expected);
}

// The folder's cap holds at every write: the oldest sets go, a document's
// newest set stays; a scan's prune with no room left keeps only those.
TEST_F(MarkdownStoreTest, EveryWriteKeepsTheFolderUnderItsCap) {
  const std::string id = bind_default();
  const fs::path recovery = documents() / "Orvane" / ".orvane" / "recovery";
  // Room for one set per document. A body has 20,484 bytes and a set two of them, 40,968. Four
  // sets take 163,872 of the 204,800 bytes and leave the rest for records; a fifth would go over
  // the cap even without its records.
  constexpr std::uint64_t kCap = 200 * 1024;
  auto body = [](char doc, int n) {
    return std::string(1, doc) + std::to_string(n) + "\n" + std::string(20 * 1024, doc) + "\n";
  };
  // A store of the test's own on the app's data folder, so a small cap can be set on it and the
  // writes below go through that same object.
  auto store = Store::open((tmp.path() / "data").string());
  ASSERT_TRUE(store.ok()) << store.code();
  store->set_recovery_cap(kCap);
  const std::string docs = "abcd";
  for (char doc : docs) ASSERT_TRUE(store->write(id, std::string(1, doc) + ".md", body(doc, 0), std::nullopt).ok());
  for (int n = 1; n <= 6; ++n) {
    for (char doc : docs) {
      const std::string path = std::string(1, doc) + ".md";
      ASSERT_TRUE(store->write(id, path, body(doc, n), sha256_hex(body(doc, n - 1))).ok()) << path << n;
      EXPECT_LE(bytes_in(recovery), kCap) << path << n;
    }
  }
  // The newest sets of every document are still there.
  const auto kept = recovery_contents(recovery);
  // The last write of each document put version 6 in place, so version 5 is the newest text in its
  // copies, once as recovery copy and once as displaced.
  for (char doc : docs) {
    EXPECT_EQ(kept.count("c:" + body(doc, 5)), 1u) << doc;
    EXPECT_EQ(kept.count("d:" + body(doc, 5)), 1u) << doc;
  }
  // A cap of 0 leaves no room at all, and still the newest set of each document has to stay.
  ASSERT_TRUE(store->prune_recovery(id, 0).ok());
  std::multiset<std::string> newest;
  for (char doc : docs) newest.insert({"c:" + body(doc, 5), "d:" + body(doc, 5)});
  EXPECT_EQ(recovery_contents(recovery), newest);
}

// Another program's save caught by a write's exchange exists only as the
// displaced copy: neither bound removes it, only its age (90 days).
TEST_F(MarkdownStoreTest, ADisplacedCopyThatAloneHoldsItsTextStays) {
  const std::string id = bind_default();
  const fs::path folder = documents() / "Orvane";
  const fs::path recovery = folder / ".orvane" / "recovery";
  const std::vector<std::string> theirs = {"theirs\n", "caf\xe9\n"};  // read back, and not UTF-8
  ASSERT_TRUE(write(id, "n.md", "v0\n", std::nullopt).ok());
  std::string current = "v0\n";
  int version = 0;
  for (const std::string& other : theirs) {
    test_points::install([&](std::string_view point) {
      // Saves the other program's text after the store has compared the hash and before the
      // exchange, which then moves that text out of the file.
      if (point == "markdown.write.before_swap") write_file(folder / "n.md", other);
      return false;
    });
    const std::string next = "v" + std::to_string(++version) + "\n";
    EXPECT_EQ(write(id, "n.md", next, sha256_hex(current)).code(), "markdown_changed_recoverable");
    test_points::install(nullptr);
    // Although the write answered with an error code, its text is in place, so the next write has
    // to expect it.
    current = next;
  }
  // With the two writes above, more sets than the ten kept per document. A bound by count alone
  // would have removed both foreign texts by now.
  for (int n = 0; n < 15; ++n) {
    const std::string next = "v" + std::to_string(++version) + "\n";
    ASSERT_TRUE(write(id, "n.md", next, sha256_hex(current)).ok());
    current = next;
  }
  auto unique_kept = [&] {
    const auto kept = recovery_contents(recovery);
    return kept.count("d:theirs\n") + kept.count("d:caf\xe9\n");
  };
  EXPECT_EQ(unique_kept(), 2u);
  auto store = Store::open((tmp.path() / "data").string());
  ASSERT_TRUE(store.ok()) << store.code();
  ASSERT_TRUE(store->prune_recovery(id, 0).ok());
  EXPECT_EQ(unique_kept(), 2u);
  EXPECT_EQ(names_in(recovery).size(), 4u + 2 * 2);  // the newest set and the two unique copies

  // By age only: 40 days do not remove them, 100 days do.
  auto unique_stems = [&] {
    std::vector<std::string> stems;
    for (const std::string& name : names_in(recovery)) {
      if (!name.ends_with("-displaced.md")) continue;
      const std::string content = read_file(recovery / name);
      if (content == "theirs\n" || content == "caf\xe9\n") stems.push_back(name.substr(0, name.size() - 3));
    }
    return stems;
  };
  for (const std::string& stem : unique_stems()) age_copy(recovery, stem, 40);
  // The regular cap is far from reached here, so age is the one rule that could remove these
  // copies.
  ASSERT_TRUE(store->prune_recovery(id, kRecoveryCapBytes).ok());
  EXPECT_EQ(unique_kept(), 2u);
  // The stems are read anew because the first ageing renamed the files. Another 60 days on top of
  // the 40 make 100, beyond the 90 allowed.
  for (const std::string& stem : unique_stems()) age_copy(recovery, stem, 60);
  ASSERT_TRUE(store->prune_recovery(id, kRecoveryCapBytes).ok());
  EXPECT_EQ(unique_kept(), 0u);
  EXPECT_EQ(read_file(folder / "n.md"), current);
}

TEST_F(MarkdownStoreTest, AnotherProgramSavingBeforeTheSwapIsKept) {
  const std::string id = bind_default();
  const fs::path folder = documents() / "Orvane";
  ASSERT_TRUE(write(id, "n.md", "old\n", std::nullopt).ok());
  test_points::install([&](std::string_view point) {
    if (point == "markdown.write.before_swap") write_file(folder / "n.md", "theirs\n");
    return false;
  });
  auto answer = write(id, "n.md", "mine\n", sha256_hex("old\n"));
  test_points::install(nullptr);
  // The write did take effect. The code tells the caller that somebody else's text was displaced
  // by it and can be found in the recovery folder.
  EXPECT_EQ(answer.code(), "markdown_changed_recoverable");
  EXPECT_EQ(read_file(folder / "n.md"), "mine\n");
  const fs::path recovery = folder / ".orvane" / "recovery";
  std::string displaced_body, copy_body;
  for (const std::string& n : names_in(recovery)) {
    if (n.ends_with("-displaced.md")) displaced_body = read_file(recovery / n);
    else if (n.ends_with(".md")) copy_body = read_file(recovery / n);
    if (n.ends_with("-displaced.json")) {
      Json record = Json::parse(read_file(recovery / n));
      // `hash` describes what the exchange really took out, `expectedHash` what the writer meant
      // to replace; where they differ, another save came in between.
      EXPECT_EQ(record["hash"], sha256_hex("theirs\n"));
      EXPECT_EQ(record["expectedHash"], sha256_hex("old\n"));
    }
  }
  EXPECT_EQ(displaced_body, "theirs\n");
  EXPECT_EQ(copy_body, "old\n");
}

TEST_F(MarkdownStoreTest, DisplacedContentThatIsNotUtf8IsStillKept) {
  const std::string id = bind_default();
  const fs::path folder = documents() / "Orvane";
  ASSERT_TRUE(write(id, "n.md", "old\n", std::nullopt).ok());
  test_points::install([&](std::string_view point) {
    if (point == "markdown.write.before_swap") write_file(folder / "n.md", "caf\xe9\n");
    return false;
  });
  auto answer = write(id, "n.md", "mine\n", sha256_hex("old\n"));
  test_points::install(nullptr);
  EXPECT_EQ(answer.code(), "markdown_changed_recoverable");
  EXPECT_EQ(read_file(folder / "n.md"), "mine\n");
  const fs::path recovery = folder / ".orvane" / "recovery";
  bool seen = false;
  for (const std::string& n : names_in(recovery)) {
    if (!n.ends_with("-displaced.json")) continue;
    seen = true;
    Json record = Json::parse(read_file(recovery / n));
    // Bytes that are no valid text have neither hash nor version, so the record holds the reason
    // instead, and the copy keeps the bytes as they were.
    EXPECT_EQ(record["validation"], "markdown_invalid_utf8");
    EXPECT_TRUE(record["hash"].is_null());
    EXPECT_TRUE(record["version"].is_null());
    EXPECT_EQ(read_file(recovery / (n.substr(0, n.size() - 5) + ".md")), "caf\xe9\n");
  }
  // Without a displaced record the checks in the loop would never run and the test would pass for
  // nothing.
  EXPECT_TRUE(seen);
}

TEST_F(MarkdownStoreTest, FaultsAfterTheSwapKeepTheDisplacedContent) {
  const std::string id = bind_default();
  const fs::path folder = documents() / "Orvane";
  ASSERT_TRUE(write(id, "n.md", "old\n", std::nullopt).ok());
  // Returning true makes the named step fail: the move of the displaced file into the recovery
  // folder, after the exchange has been done.
  test_points::install([](std::string_view point) { return point == "markdown.displaced.move"; });
  auto answer = write(id, "n.md", "new\n", sha256_hex("old\n"));
  test_points::install(nullptr);
  EXPECT_EQ(answer.code(), "markdown_recovery_pending");
  EXPECT_EQ(read_file(folder / "n.md"), "new\n");
  std::string temporary;
  for (const std::string& n : names_in(folder)) {
    // The exchange has left the old text under the write's temporary name. As the move failed, the
    // file stays there instead of being removed as a leftover.
    if (n.starts_with(".orvane-write-")) temporary = n;
  }
  ASSERT_FALSE(temporary.empty());
  EXPECT_EQ(read_file(folder / temporary), "old\n");

  // A fault before the swap removes the temporary file and changes nothing.
  test_points::install([](std::string_view point) { return point == "markdown.write.before_swap"; });
  // Expects `new`, because the write before took effect although it answered with a code.
  answer = write(id, "n.md", "newer\n", sha256_hex("new\n"));
  test_points::install(nullptr);
  EXPECT_EQ(answer.code(), "markdown_unavailable");
  EXPECT_EQ(read_file(folder / "n.md"), "new\n");
  // The file kept by the first write is still there and the second write's own is gone: cleaning
  // up must not touch what another write left pending.
  EXPECT_EQ(names_in(folder), (std::set<std::string>{".orvane", "n.md", temporary}));
}

TEST_F(MarkdownStoreTest, ReadWithVersions) {
  const std::string id = bind_default();
  const fs::path folder = documents() / "Orvane";
  auto written = write(id, "r.md", "v1", std::nullopt);
  const std::string v1 = (*written)["version"];
  // With the version still current, a read gives the same answer as the write did. A null or
  // absent expectedVersion accepts whatever the file holds.
  auto read = call("native_markdown_read", {{"rootId", id}, {"path", "r.md"}, {"expectedVersion", v1}});
  EXPECT_EQ(read->dump(), written->dump());
  write_file(folder / "r.md", "v2 saved elsewhere");
  EXPECT_EQ(call("native_markdown_read", {{"rootId", id}, {"path", "r.md"}, {"expectedVersion", v1}}).code(),
            "markdown_changed");
  auto current = call("native_markdown_read", {{"rootId", id}, {"path", "r.md"}, {"expectedVersion", nullptr}});
  EXPECT_EQ((*current)["body"], "v2 saved elsewhere");
  EXPECT_EQ(call("native_markdown_read", {{"rootId", id}, {"path", "none.md"}}).code(), "markdown_missing");
  EXPECT_EQ(call("native_markdown_read", {{"rootId", id}, {"path", "no/none.md"}}).code(),
            "markdown_unsafe_directory");
  // The folder replaced by another at the same path.
  fs::rename(folder, documents() / "Old");
  fs::create_directory(folder);
  EXPECT_EQ(call("native_markdown_read", {{"rootId", id}, {"path", "r.md"}}).code(), "markdown_root_changed");
  EXPECT_EQ(write(id, "r.md", "x", std::nullopt).code(), "markdown_root_changed");
}

TEST_F(MarkdownStoreTest, HiddenFolderMustStayPrivate) {
  const std::string id = bind_default();
  const fs::path folder = documents() / "Orvane";
  ASSERT_TRUE(write(id, "n.md", "old\n", std::nullopt).ok());
  ::chmod((folder / ".orvane").c_str(), 0755);
  // The hidden folder holds copies of the documents' text. Replacing, trashing and renaming all
  // keep a copy there, so they refuse to go on while others can look into it.
  EXPECT_EQ(write(id, "n.md", "new\n", sha256_hex("old\n")).code(), "markdown_private_directory_required");
  EXPECT_EQ(call("native_markdown_trash", {{"rootId", id}, {"path", "n.md"}, {"expectedHash", sha256_hex("old\n")}})
                .code(),
            "markdown_private_directory_required");
  EXPECT_EQ(call("native_markdown_rename",
                 {{"rootId", id}, {"path", "n.md"}, {"expectedHash", sha256_hex("old\n")}, {"newPath", "m.md"}})
                .code(),
            "markdown_private_directory_required");
  // All three stopped before they touched the document, so a refusal leaves neither a changed text
  // nor a second name.
  EXPECT_EQ(read_file(folder / "n.md"), "old\n");
  EXPECT_FALSE(fs::exists(folder / "m.md"));
}

}  // namespace
}  // namespace orvane::markdown_store
