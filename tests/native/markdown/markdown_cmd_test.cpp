// The Markdown store through the real orvane-cmd binary: what a process
// killed at each crash point of a write and a rename leaves on disk, and
// that the request can be sent again; no path-based file call inside the
// notes folder (strace); permissions under a user other than root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/sha256.h"
#include "markdown/markdown_store.h"
#include "../cmd_test_support.h"
#include "../markdown_store_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::markdown_test;
using orvane::cmd_test::cmd_path;
using orvane::cmd_test::have;
using orvane::cmd_test::Outcome;
using orvane::sha256_hex;

class MarkdownCmdTest : public ::testing::Test {
 protected:
  MarkdownCmdTest() {
    fs::create_directories(home() / "Documents");
    fs::create_directories(tmp.path() / "data");
    fs::create_directories(tmp.path() / "config");
    fs::create_directories(tmp.path() / "cache");
  }

  fs::path home() const { return tmp.path() / "home"; }
  fs::path folder() const { return home() / "Documents" / "Orvane"; }
  fs::path store_dir() const { return tmp.path() / "data" / "markdown"; }

  // Runs orvane-cmd COMMAND '{"request":REQUEST}' with extra environment
  // and an optional program in front (strace, setpriv).
  Outcome run(const std::string& command, const Json& request, std::map<std::string, std::string> env = {},
              std::vector<std::string> prefix = {}) {
    std::vector<std::string> args = prefix;
    for (auto& a : orvane::cmd_test::profile_args(tmp.path())) args.push_back(a);
    args.insert(args.end(), {command, Json{{"request", request}}.dump()});
    env.emplace("HOME", home().string());
    return orvane::cmd_test::run_program(tmp.path(), args, env);
  }

  std::string bind() {
    Outcome bound = run("native_markdown_config", {{"action", "initialize-default"}});
    EXPECT_EQ(bound.exit_status, 0) << bound.err;
    return bound.value()["rootId"];
  }

  std::set<std::string> recovery_with(const std::string& suffix) {
    std::set<std::string> out;
    for (const std::string& n : names_in(folder() / ".orvane" / "recovery")) {
      if (n.ends_with(suffix)) out.insert(n);
    }
    return out;
  }
  std::set<std::string> temporaries() {
    std::set<std::string> out;
    for (const std::string& n : names_in(folder())) {
      if (n.starts_with(".orvane-write-")) out.insert(n);
    }
    return out;
  }

  TempFolder tmp;
};

TEST_F(MarkdownCmdTest, InitializeDefaultAndWorkByHand) {
  Outcome status = run("native_markdown_config", {{"action", "status"}});
  EXPECT_EQ(status.exit_status, 0);
  EXPECT_EQ(status.out, "{\"directory\":null,\"enabled\":false,\"rootId\":null,\"supported\":true}\n");
  const std::string id = bind();
  EXPECT_TRUE(fs::is_directory(folder() / ".orvane"));
  EXPECT_EQ(mode_of(folder()), 0700u);
  Outcome written = run("native_markdown_write", {{"rootId", id}, {"path", "n.md"}, {"body", "hi\n"}});
  ASSERT_EQ(written.exit_status, 0) << written.err;
  Outcome scanned = run("native_markdown_scan", {{"rootId", id}});
  EXPECT_EQ(scanned.value()["files"][0]["version"], written.value()["version"]);
  Outcome refused = run("native_markdown_write", {{"rootId", id}, {"path", "n.md"}, {"body", "x"}});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "markdown_conflict");
  Outcome bad = run("native_markdown_config", {{"action", "reset"}});
  EXPECT_EQ(bad.err, "markdown_invalid_action");

  // The folder dialog, scripted.
  Outcome cancelled = run("native_markdown_config", {{"action", "choose"}}, {{"ORVANE_TEST_DIALOG", "cancel"}});
  EXPECT_EQ(cancelled.value()["rootId"], id);
  fs::create_directories(tmp.path() / "picked");
  Outcome chosen = run("native_markdown_config", {{"action", "choose"}},
                       {{"ORVANE_TEST_DIALOG", (tmp.path() / "picked").string()}});
  ASSERT_EQ(chosen.exit_status, 0) << chosen.err;
  EXPECT_EQ(chosen.value()["directory"], (tmp.path() / "picked").string());
  EXPECT_NE(chosen.value()["rootId"], id);
  Outcome no_dialog = run("native_markdown_config", {{"action", "choose"}}, {{"ORVANE_TEST_DIALOG", ""}});
  // Test builds name every dialog on stderr before its answer.
  EXPECT_EQ(no_dialog.err,
            "dialog: {\"title\":\"选择Orvane本地 Markdown 笔记目录\",\"name\":null,\"folder\":null}\n"
            "markdown_unavailable");
}

// What each crash point of a write leaves, as the write's state table has
// it, and what sending the same request again answers.
TEST_F(MarkdownCmdTest, WriteCrashTable) {
  const std::string id = bind();
  struct Case {
    const char* point;
    const char* document;   // what the document's name holds after the crash
    bool recovery_copy;     // "<ms>-<uuid>.md" with the old content
    const char* temporary;  // content of .orvane-write-*.tmp, if one is left
    bool displaced_copy;    // "-displaced.md" with its record
    const char* again;      // the same request again: its error, or nullptr for success
  };
  const Case cases[] = {
      {"markdown.write.archived", "old\n", true, nullptr, false, nullptr},
      {"markdown.write.temporary_written", "old\n", true, "new\n", false, nullptr},
      {"markdown.write.before_swap", "old\n", true, "new\n", false, nullptr},
      // After the swap the new body is in place: the request's expected hash
      // no longer matches, as for any write whose answer was lost.
      {"markdown.write.swapped", "new\n", true, "old\n", false, "markdown_conflict"},
      {"markdown.write.displaced_moved", "new\n", true, nullptr, true, "markdown_conflict"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string path = "n" + std::to_string(round++) + ".md";
    ASSERT_EQ(run("native_markdown_write", {{"rootId", id}, {"path", path}, {"body", "old\n"}}).exit_status, 0);
    fs::remove_all(folder() / ".orvane" / "recovery");
    const Json request{{"rootId", id}, {"path", path}, {"body", "new\n"}, {"expectedHash", sha256_hex("old\n")}};
    Outcome crashed = run("native_markdown_write", request, {{"ORVANE_TEST_CRASH_AT", c.point}});
    EXPECT_EQ(crashed.signal, SIGKILL);
    EXPECT_EQ(read_file(folder() / path), c.document);
    auto copies = recovery_with(".md");
    std::set<std::string> plain, displaced;
    for (const std::string& n : copies) (n.ends_with("-displaced.md") ? displaced : plain).insert(n);
    EXPECT_EQ(plain.size(), c.recovery_copy ? 1u : 0u);
    for (const std::string& n : plain) EXPECT_EQ(read_file(folder() / ".orvane/recovery" / n), "old\n");
    EXPECT_EQ(displaced.size(), c.displaced_copy ? 1u : 0u);
    for (const std::string& n : displaced) {
      EXPECT_EQ(read_file(folder() / ".orvane/recovery" / n), "old\n");
      EXPECT_TRUE(fs::exists(folder() / ".orvane/recovery" / (n.substr(0, n.size() - 3) + ".json")));
    }
    auto left = temporaries();
    EXPECT_EQ(left.size(), c.temporary ? 1u : 0u);
    for (const std::string& n : left) {
      EXPECT_EQ(read_file(folder() / n), c.temporary);
      EXPECT_EQ(mode_of(folder() / n), 0600u);
      fs::remove(folder() / n);  // as the user would, following the recovery text
    }

    Outcome again = run("native_markdown_write", request);
    if (c.again) {
      EXPECT_EQ(again.err, c.again);
      EXPECT_EQ(read_file(folder() / path), "new\n");
    } else {
      ASSERT_EQ(again.exit_status, 0) << again.err;
      EXPECT_EQ(again.value()["body"], "new\n");
      EXPECT_EQ(read_file(folder() / path), "new\n");
    }
  }
  // A new file: a crash before the exclusive rename leaves no document.
  const Json fresh{{"rootId", id}, {"path", "fresh.md"}, {"body", "f\n"}};
  Outcome crashed = run("native_markdown_write", fresh, {{"ORVANE_TEST_CRASH_AT", "markdown.write.temporary_written"}});
  EXPECT_EQ(crashed.signal, SIGKILL);
  EXPECT_FALSE(fs::exists(folder() / "fresh.md"));
  EXPECT_EQ(run("native_markdown_write", fresh).exit_status, 0);
  EXPECT_EQ(read_file(folder() / "fresh.md"), "f\n");
}

// What each crash point of a rename leaves, as the rename's state table has
// it; the same request again always completes the rename.
TEST_F(MarkdownCmdTest, RenameCrashTable) {
  const std::string id = bind();
  struct Case {
    const char* point;
    bool moved;            // the document is at the new path
    bool receipt;          // a receipt exists
    bool confirmed;        // ... with finalVersion set
    std::size_t copies;    // recovery copies after the request is sent again
  };
  const Case cases[] = {
      {"markdown.rename.archived", false, false, false, 2},
      {"markdown.rename.receipt_saved", false, true, false, 2},
      {"markdown.rename.moved", true, true, false, 1},
      {"markdown.rename.confirmed", true, true, true, 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string from = "r" + std::to_string(round) + ".md", to = "s" + std::to_string(round) + ".md";
    ++round;
    fs::remove_all(folder() / ".orvane" / "recovery");
    write_file(folder() / from, "moving\n");
    const Json request{{"rootId", id}, {"path", from}, {"expectedHash", sha256_hex("moving\n")}, {"newPath", to}};
    Outcome crashed = run("native_markdown_rename", request, {{"ORVANE_TEST_CRASH_AT", c.point}});
    EXPECT_EQ(crashed.signal, SIGKILL);
    EXPECT_EQ(fs::exists(folder() / to), c.moved);
    EXPECT_EQ(fs::exists(folder() / from), !c.moved);
    EXPECT_EQ(recovery_with(".md").size(), 1u);
    const std::string receipt = orvane::markdown_store::Store::rename_receipt_name(id, from, to, sha256_hex("moving\n"));
    EXPECT_EQ(fs::exists(store_dir() / receipt), c.receipt);
    if (c.receipt) {
      EXPECT_EQ(Json::parse(read_file(store_dir() / receipt))["finalVersion"].is_string(), c.confirmed);
    }

    Outcome again = run("native_markdown_rename", request);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.value()["path"], to);
    EXPECT_EQ(again.value()["hash"], sha256_hex("moving\n"));
    EXPECT_EQ(read_file(folder() / to), "moving\n");
    EXPECT_FALSE(fs::exists(folder() / from));
    EXPECT_EQ(recovery_with(".md").size(), c.copies);
    EXPECT_EQ(Json::parse(read_file(store_dir() / receipt))["finalVersion"], again.value()["version"]);
    // And again: the confirmed receipt answers the same.
    EXPECT_EQ(run("native_markdown_rename", request).out, again.out);
  }
}

// Inside the notes folder every file is reached from an open folder handle
// by one name: no system call names a path inside it.
TEST_F(MarkdownCmdTest, NoPathBasedCallsInsideTheNotesFolder) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed (scripts/deps --test installs it)";
  const std::string id = bind();
  const fs::path log = tmp.path() / "strace.log";
  const std::vector<std::string> strace = {"strace", "-f", "-qq", "-e", "trace=%file", "-o", log.string()};
  std::string all;
  auto traced = [&](const std::string& command, const Json& request) {
    // LeakSanitizer cannot run under a tracer; the sanitizer build's other
    // checks stay on.
    Outcome o = run(command, request, {{"ASAN_OPTIONS", "detect_leaks=0:exitcode=99"}}, strace);
    // The command line itself (execve) carries the request's paths.
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("execve(") == std::string::npos) all += line + "\n";
    }
    return o;
  };
  fs::create_directories(folder() / "sub");
  ASSERT_EQ(traced("native_markdown_write", {{"rootId", id}, {"path", "sub/a.md"}, {"body", "a\n"}}).exit_status, 0);
  ASSERT_EQ(traced("native_markdown_write",
                   {{"rootId", id}, {"path", "sub/a.md"}, {"body", "b\n"}, {"expectedHash", sha256_hex("a\n")}})
                .exit_status,
            0);
  ASSERT_EQ(traced("native_markdown_read", {{"rootId", id}, {"path", "sub/a.md"}}).exit_status, 0);
  ASSERT_EQ(traced("native_markdown_scan", {{"rootId", id}}).exit_status, 0);
  ASSERT_EQ(traced("native_markdown_rename",
                   {{"rootId", id}, {"path", "sub/a.md"}, {"expectedHash", sha256_hex("b\n")}, {"newPath", "c.md"}})
                .exit_status,
            0);
  ASSERT_EQ(traced("native_markdown_trash", {{"rootId", id}, {"path", "c.md"}, {"expectedHash", sha256_hex("b\n")}})
                .exit_status,
            0);
  ASSERT_EQ(traced("native_markdown_config", {{"action", "enable-current"}}).exit_status, 0);
  // The trace saw the store at work: single names relative to folder handles.
  EXPECT_NE(all.find("renameat2("), std::string::npos);
  EXPECT_NE(all.find("\"c.md\""), std::string::npos);
  const auto at = all.find("\"" + folder().string());
  EXPECT_EQ(at, std::string::npos) << "a call named a path in the notes folder: "
                                   << (at == std::string::npos ? "" : all.substr(all.rfind("\n", at) + 1, 300));
  EXPECT_EQ(all.find("\"sub/"), std::string::npos);
}

// Permission cases need a user the kernel checks: the test runs orvane-cmd
// as "nobody" through setpriv.
TEST_F(MarkdownCmdTest, PermissionsUnderAnotherUser) {
  if (::geteuid() != 0 || !have("setpriv")) GTEST_SKIP() << "needs root to switch to another user";
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  ::chmod(tmp.path().c_str(), 0755);
  for (const char* d : {"home", "home/Documents", "data", "config", "cache"}) {
    ASSERT_EQ(::chown((tmp.path() / d).c_str(), 65534, 65534), 0);
  }
  Outcome bound = run("native_markdown_config", {{"action", "initialize-default"}}, {}, as_nobody);
  ASSERT_EQ(bound.exit_status, 0) << bound.err;
  const std::string id = bound.value()["rootId"];

  // A folder this user may not create anything in cannot be chosen; the
  // binding stays.
  fs::create_directories(tmp.path() / "roots");
  ::chmod((tmp.path() / "roots").c_str(), 0755);
  Outcome refused = run("native_markdown_config", {{"action", "choose"}},
                        {{"ORVANE_TEST_DIALOG", (tmp.path() / "roots").string()}}, as_nobody);
  EXPECT_EQ(refused.err,
            "dialog: {\"title\":\"选择Orvane本地 Markdown 笔记目录\",\"name\":null,\"folder\":null}\n"
            "markdown_permission_denied");
  EXPECT_FALSE(fs::exists(tmp.path() / "roots" / ".orvane"));
  EXPECT_EQ(run("native_markdown_config", {{"action", "status"}}, {}, as_nobody).value()["rootId"], id);

  // A folder on the way that denies access.
  fs::create_directories(folder() / "closed");
  ::chmod((folder() / "closed").c_str(), 0700);  // owned by root
  EXPECT_EQ(run("native_markdown_read", {{"rootId", id}, {"path", "closed/a.md"}}, {}, as_nobody).err,
            "markdown_permission_denied");
  EXPECT_EQ(run("native_markdown_write", {{"rootId", id}, {"path", "closed/a.md"}, {"body", "x"}}, {}, as_nobody).err,
            "markdown_permission_denied");
  // The scan counts what it cannot list and goes on.
  write_file(folder() / "open.md", "x");
  ASSERT_EQ(::chown((folder() / "open.md").c_str(), 65534, 65534), 0);
  Outcome scanned = run("native_markdown_scan", {{"rootId", id}}, {}, as_nobody);
  ASSERT_EQ(scanned.exit_status, 0) << scanned.err;
  EXPECT_EQ(scanned.value()["skipped"], 1);
  EXPECT_EQ(scanned.value()["complete"], false);
  EXPECT_EQ(scanned.value()["files"].size(), 1u);
  // A document the user may not read.
  write_file(folder() / "secret.md", "x");
  ::chmod((folder() / "secret.md").c_str(), 0600);
  EXPECT_EQ(run("native_markdown_read", {{"rootId", id}, {"path", "secret.md"}}, {}, as_nobody).err,
            "markdown_unsafe_file");
  // The scan counts it as one it cannot open, beside the closed folder.
  scanned = run("native_markdown_scan", {{"rootId", id}}, {}, as_nobody);
  ASSERT_EQ(scanned.exit_status, 0) << scanned.err;
  EXPECT_EQ(scanned.value()["skipped"], 2);
  ASSERT_EQ(scanned.value()["files"].size(), 1u);
  EXPECT_EQ(scanned.value()["files"][0]["path"], "open.md");
  // Modes of what the store made as that user.
  EXPECT_EQ(mode_of(store_dir()), 0700u);
  EXPECT_EQ(mode_of(store_dir() / "store.lock"), 0600u);
  EXPECT_EQ(mode_of(store_dir() / "config.json"), 0600u);
  EXPECT_EQ(mode_of(folder() / ".orvane"), 0700u);
}

}  // namespace
