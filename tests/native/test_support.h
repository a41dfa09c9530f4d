// Shared pieces of the native tests that work on real database files: a
// temporary folder, and the headless app as start-up sets it up, whose
// config folder lies inside one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "configure.h"
#include "shell/client_database.h"
#include "shell/headless_app.h"

namespace orvane::test_support {

// A new folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The client database behind the real command table, set up by the app's
// own start-up recipe on the host without a window; `<tmp>/config` is the
// config folder. The database is loaded only by load(), so tests can also
// call before it is.
class ClientDatabaseTest : public ::testing::Test {
 protected:
  ClientDatabaseTest() {
    shell::AppPaths paths;
    paths.config_dir = (tmp.path() / "config").string();
    paths.data_dir = (tmp.path() / "data").string();  // the media plugin's folder
    auto made = headless_app(paths);
    if (!made) throw std::runtime_error("start-up failed: " + made.code());
    app = std::move(*made);
  }

  void load() {
    auto loaded = app->call("plugin:sql|load", shell::Json{{"db", shell::kClientDatabaseUrl}});
    ASSERT_TRUE(loaded.ok()) << loaded.code();
  }
  // The rows of a query; none when it fails, which the expectation reports.
  shell::Json select(const std::string& query, shell::Json values = shell::Json::array()) {
    auto rows = app->call("plugin:sql|select", shell::Json{{"db", shell::kClientDatabaseUrl},
                                                           {"query", query},
                                                           {"values", values}});
    EXPECT_TRUE(rows.ok()) << rows.code();
    return rows ? *rows : shell::Json::array();
  }
  void execute(const std::string& query, shell::Json values = shell::Json::array()) {
    auto done = app->call("plugin:sql|execute", shell::Json{{"db", shell::kClientDatabaseUrl},
                                                            {"query", query},
                                                            {"values", values}});
    ASSERT_TRUE(done.ok()) << done.code();
  }

  TempDir tmp;
  std::unique_ptr<shell::HeadlessApp> app;
};

// Sets a file size limit for the process while it lives, so that writes past
// it fail with EFBIG as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit small = saved_;
    small.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  struct sigaction old_action_ {};
};

// Runs `call` on its own thread. A call that opens the FIFO at `fifo` as a
// file waits there for a peer that never comes; after a minute the test
// becomes that peer so the run goes on, and reports false.
inline bool returns_despite_fifo(const std::filesystem::path& fifo,
                                 const std::function<void()>& call) {
  auto pending = std::async(std::launch::async, call);
  if (pending.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return true;
  for (;;) {
    ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    if (pending.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return false;
  }
}

}  // namespace orvane::test_support
