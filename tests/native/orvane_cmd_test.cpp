// orvane-cmd end to end: the real binary in temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/lock_file.h"
#include "shell/app_instance.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string cmd_path() {
#ifdef ORVANE_CMD_PATH
  return ORVANE_CMD_PATH;
#else
  const char* env = std::getenv("ORVANE_CMD");
  return env ? env : "";
#endif
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `input` on stdin, collecting both output streams.
Outcome run_cmd(const std::vector<std::string>& args, const std::string& input = "") {
  // A child that exits before reading its input must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  const std::string binary = cmd_path();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome result;
  std::size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_fd) {
        const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        (p.fd == out[0] ? out_open : err_open) = false;
        continue;
      }
      (p.fd == out[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class OrvaneCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cmd_path().empty()) << "path of orvane-cmd unknown";
    std::string pattern = (fs::temp_directory_path() / "orvane-cmd-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    config = root / "config" / "app.orvane.desktop";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::string> base(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--data",  (root / "data").string(),  "--config",
                                     config.string(), "--cache", (root / "cache").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static std::string select_args(const std::string& query) {
    return Json{{"db", "sqlite:orvane-client.db"}, {"query", query}, {"values", Json::array()}}
        .dump();
  }
  fs::path root;
  fs::path config;
};

TEST_F(OrvaneCmd, LoadsTheClientDatabaseFirstAndAnswersOnStdout) {
  Outcome r = run_cmd(base({"plugin:sql|select",
                    select_args("SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                "NOT LIKE '\\_%' ESCAPE '\\' ORDER BY name")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"([{"name":"attachments"},{"name":"meta"},
      {"name":"notes"},{"name":"outbox"},{"name":"transfer_chunks"},{"name":"transfer_records"}])"));
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(config / "orvane-client.db"), 0600u);

  // A second run finds the migrated database and the rows of the first.
  Outcome insert = run_cmd(base({"plugin:sql|execute",
                         Json{{"db", "sqlite:orvane-client.db"},
                              {"query", "INSERT INTO meta VALUES ($1, $2)"},
                              {"values", {"deviceId", "\"d-1\""}}}
                             .dump()}));
  ASSERT_EQ(insert.status, 0) << insert.err;
  EXPECT_EQ(Json::parse(insert.out), Json::parse(R"({"rowsAffected":1,"lastInsertId":1})"));
  Outcome reread = run_cmd(base({"plugin:sql|select", select_args("SELECT * FROM meta")}));
  ASSERT_EQ(reread.status, 0) << reread.err;
  EXPECT_EQ(Json::parse(reread.out), Json::parse(R"([{"key":"deviceId","value_json":"\"d-1\""}])"));
}

TEST_F(OrvaneCmd, FailuresGoToStderrAsTheyStand) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"native_nope"}, "Command native_nope not found\n"},
      {{"native_nope", "{}"}, "Command native_nope not found\n"},
      {{"plugin:sql|Select", select_args("SELECT 1")}, "Command plugin:sql|Select not found\n"},
      {{"plugin:sql|select", select_args("SELECT * FROM nope")}, "no such table: nope\n"},
      {{"plugin:sql|select", "{}"},
       "invalid args `db` for command `select`: command select missing required key db\n"},
      {{"--window", "other", "native_nope"}, "Command native_nope not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = run_cmd(base(c.args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(OrvaneCmd, NoLoadLeavesTheDatabaseAlone) {
  Outcome r = run_cmd(base({"--no-load", "plugin:sql|select", select_args("SELECT 1")}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "database sqlite:orvane-client.db not loaded\n");
  EXPECT_FALSE(fs::exists(config / "orvane-client.db"));

  // Loading by hand works the same as the automatic load.
  Outcome loaded = run_cmd(base({"--no-load", "plugin:sql|load", R"({"db":"sqlite:orvane-client.db"})"}));
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "\"sqlite:orvane-client.db\"\n");
  EXPECT_TRUE(fs::exists(config / "orvane-client.db"));
}

TEST_F(OrvaneCmd, FailedMigrationStopsBeforeTheCommand) {
  fs::create_directories(config);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((config / "orvane-client.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (id TEXT PRIMARY KEY, synced_body TEXT)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string expected =
      "migration 2 (remember_last_synced_note_body) failed: duplicate column name: synced_body\n";
  Outcome single = run_cmd(base({"plugin:sql|select", select_args("SELECT 1")}));
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.out, "");
  EXPECT_EQ(single.err, expected);
  Outcome stdio = run_cmd(base({"--stdio"}),
                  R"({"cmd":"plugin:sql|select","args":)" + select_args("SELECT 1") + "}\n");
  EXPECT_EQ(stdio.status, 1);
  EXPECT_EQ(stdio.out, "");
  EXPECT_EQ(stdio.err, expected);
}

// While another process holds the data or the config folder (the app, another
// orvane-cmd), it ends before touching either: no database, no migration.
TEST_F(OrvaneCmd, RefusesFoldersAnotherProcessHolds) {
  const fs::path data = root / "data";
  fs::create_directories(data);
  fs::create_directories(config);
  for (const fs::path& held : {data, config}) {
    SCOPED_TRACE(held);
    auto lock = orvane::LockFile::acquire((held / orvane::shell::kInstanceLockName).string());
    ASSERT_TRUE(lock.ok()) << lock.code();
    for (const std::vector<std::string>& args :
         {base({"plugin:sql|select", select_args("SELECT 1")}), base({"--stdio"})}) {
      Outcome r = run_cmd(args, R"({"cmd":"plugin:sql|select","args":)" + select_args("SELECT 1") + "}\n");
      EXPECT_EQ(r.status, 101);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error while running Orvane: app_folder_in_use: another Orvane process is using " +
                           fs::canonical(held).string() + "\n");
    }
    EXPECT_FALSE(fs::exists(config / "orvane-client.db"));
  }
  // Once let go, the folders are its own again.
  Outcome r = run_cmd(base({"plugin:sql|select", select_args("SELECT 1 AS one")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"([{"one":1}])"));
}

TEST_F(OrvaneCmd, StdioAnswersOneLinePerCall) {
  const std::string db = R"("db":"sqlite:orvane-client.db")";
  const std::string input =
      R"({"cmd":"plugin:sql|execute","args":{)" + db +
      R"J(,"query":"INSERT INTO meta VALUES ($1, $2)","values":["a","1"]}})J" "\n"
      "\n"
      R"({"cmd":"plugin:sql|select","args":{)" + db + R"(,"query":"SELECT key FROM meta"}})" "\n"
      "not json\n"
      R"({"args":{}})" "\n"
      R"({"cmd":"native_nope","args":[]})" "\n"
      R"({"cmd":"native_nope"})" "\n"
      R"({"cmd":"plugin:sql|select","args":{)" + db + R"(,"query":"SELECT * FROM nope"}})" "\n";
  Outcome r = run_cmd(base({"--stdio"}), input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<Json> lines;
  std::istringstream stream(r.out);
  for (std::string line; std::getline(stream, line);) lines.push_back(Json::parse(line));
  const std::vector<Json> expected = {
      Json::parse(R"({"ok":true,"value":{"rowsAffected":1,"lastInsertId":1}})"),
      Json::parse(R"({"ok":true,"value":[{"key":"a"}]})"),
      Json::parse(R"({"ok":false,"error":"invalid input line: not a JSON object"})"),
      Json::parse(R"({"ok":false,"error":"invalid input line: \"cmd\" must be a string"})"),
      Json::parse(R"({"ok":false,"error":"invalid input line: \"args\" must be an object"})"),
      Json::parse(R"({"ok":false,"error":"Command native_nope not found"})"),
      Json::parse(R"({"ok":false,"error":"no such table: nope"})"),
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(OrvaneCmd, DeepLinesAreRefusedAndLaterLinesStillAnswered) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string db = R"("db":"sqlite:orvane-client.db")";
  const std::string input =
      R"({"cmd":"plugin:sql|execute","args":{)" + db +
      R"J(,"query":"INSERT INTO meta VALUES ('a', $1)","values":[)J" + deep + "]}}\n" +
      R"({"cmd":"native_test_nope","args":{"request":)" + deep + "}}\n" +
      R"({"cmd":"plugin:sql|select","args":{)" + db + R"(,"query":"SELECT count(*) AS n FROM meta"}})" "\n";
  Outcome r = run_cmd(base({"--stdio"}), input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines;
  std::istringstream stream(r.out);
  for (std::string line; std::getline(stream, line);) lines.push_back(Json::parse(line));
  const std::vector<Json> expected = {
      Json{{"ok", false},
           {"error", "invalid args `values` for command `execute`: nesting deeper than 128 levels"}},
      Json{{"ok", false},
           {"error",
            "invalid args `request` for command `native_test_nope`: nesting deeper than 128 levels"}},
      Json::parse(R"({"ok":true,"value":[{"n":0}]})"),
  };
  EXPECT_EQ(lines, expected);

  // The same as a single command's ARGS (one argument holds at most 128 KiB).
  const std::string argument_deep = std::string(50000, '[') + std::string(50000, ']');
  Outcome single = run_cmd(base(
      {"plugin:sql|select",
       R"({"db":"sqlite:orvane-client.db","query":"SELECT 1","values":)" + argument_deep + "}"}));
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.err,
            "invalid args `values` for command `select`: nesting deeper than 128 levels\n");
  EXPECT_EQ(single.out, "");
}

TEST_F(OrvaneCmd, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_stream;
  };
  const std::vector<Case> cases = {
      {{"--data", "d", "--cache", "c", "native_x"}, 2, "--data, --config and --cache are required"},
      {base({}), 2, "COMMAND is missing"},
      {base({"native_x", "[1]"}), 2, "ARGS must be a JSON object"},
      {base({"native_x", "{"}), 2, "ARGS must be a JSON object"},
      {base({"--stdio", "native_x"}), 2, "--stdio takes no COMMAND"},
      {base({"--bogus", "native_x"}), 2, "unknown option --bogus"},
      {base({"native_x", "{}", "extra"}), 2, "unexpected argument extra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_stream);
    Outcome r = run_cmd(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.in_stream), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  Outcome help = run_cmd({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--stdio"), std::string::npos);
}

}  // namespace
