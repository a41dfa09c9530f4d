// The exclusive lock file, and the instance lock and bus name built on it.
#include "common/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "shell/app_instance.h"
#include "../test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string busy(const fs::path& path) { return std::string(kLockFileBusy) + ": " + path.string(); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A child process that takes the lock, reports on a pipe, then waits until
// told to end (closing `stop`), ending without running any destructor.
class LockingChild {
 public:
  explicit LockingChild(const fs::path& path) {
    int report[2], stop[2];
    if (pipe2(report, O_CLOEXEC) || pipe2(stop, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(stop[1]);
      auto lock = LockFile::acquire(path);
      const char answer = lock ? 'y' : 'n';
      (void)!write(report[1], &answer, 1);
      char c;
      (void)!read(stop[0], &c, 1);
      _exit(0);
    }
    close(report[1]);
    close(stop[0]);
    stop_ = stop[1];
    char c = 0;
    if (read(report[0], &c, 1) != 1) c = '?';
    close(report[0]);
    took_ = c == 'y';
  }
  ~LockingChild() { end(); }
  bool took() const { return took_; }
  void end() {
    if (pid_ <= 0) return;
    close(stop_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool took_ = false;
};

TEST(LockFile, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir tmp;
  const fs::path path = tmp.path() / "instance.lock";
  auto first = LockFile::acquire(path);
  ASSERT_TRUE(first.ok()) << first.code();
  EXPECT_TRUE(first->held());
  EXPECT_EQ(mode_of(path), 0600u);

  // A second open file in the same process is another holder.
  auto second = LockFile::acquire(path);
  EXPECT_EQ(second.code(), busy(path));

  // Moving the holder keeps the lock; the moved-from one releases nothing.
  LockFile moved = std::move(*first);
  { LockFile gone = std::move(*first); }
  EXPECT_EQ(LockFile::acquire(path).code(), busy(path));

  moved.release();
  EXPECT_FALSE(moved.held());
  {
    auto third = LockFile::acquire(path);
    ASSERT_TRUE(third.ok()) << third.code();
  }
  // Destroying the holder released it too.
  EXPECT_TRUE(LockFile::acquire(path).ok());
}

TEST(LockFile, AnotherProcessIsRefusedAndTheLockEndsWithItsHolder) {
  TempDir tmp;
  const fs::path path = tmp.path() / "instance.lock";
  {
    LockingChild child(path);
    ASSERT_TRUE(child.took());
    EXPECT_EQ(LockFile::acquire(path).code(), busy(path));
    child.end();  // exits without releasing anything by hand
    EXPECT_TRUE(LockFile::acquire(path).ok());
  }
  auto held = LockFile::acquire(path);
  ASSERT_TRUE(held.ok());
  LockingChild refused(path);
  EXPECT_FALSE(refused.took());
}

TEST(LockFile, AProgramStartedWhileHoldingItDoesNotKeepIt) {
  TempDir tmp;
  const fs::path path = tmp.path() / "instance.lock";
  auto held = LockFile::acquire(path);
  ASSERT_TRUE(held.ok());
  // `cat` runs until its input closes; it would keep the lock if it had
  // inherited the descriptor.
  // `execed` reads end of file once the exec has closed the child's copy.
  int input[2], execed[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe2(execed, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    close(input[0]);
    close(input[1]);
    execlp("cat", "cat", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  close(execed[1]);
  char c;
  ASSERT_EQ(read(execed[0], &c, 1), 0);
  close(execed[0]);
  held->release();
  auto retaken = LockFile::acquire(path);
  EXPECT_TRUE(retaken.ok()) << retaken.code();
  close(input[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LockFile, OnlyARegularFileIsUsed) {
  TempDir tmp;
  const fs::path target = tmp.path() / "target";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, tmp.path() / "link.lock");
  fs::create_directory(tmp.path() / "dir.lock");
  ASSERT_EQ(mkfifo((tmp.path() / "fifo.lock").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"link.lock", std::strerror(ELOOP)},
      {"dir.lock", std::strerror(EISDIR)},
      {"fifo.lock", std::strerror(EINVAL)},
      {"missing/x.lock", std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = tmp.path() / c.name;
    auto lock = LockFile::acquire(path);
    EXPECT_EQ(lock.code(), path.string() + ": " + c.error);
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  // The link's target is neither locked nor changed.
  EXPECT_TRUE(LockFile::acquire(target).ok());
  std::ifstream in(target);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "kept");
}

TEST(InstanceLock, HoldsTheDataAndConfigFolders) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, tmp.path() / "via-link");
  shell::AppPaths paths;
  paths.data_dir = (tmp.path() / "via-link" / "data").string();
  paths.config_dir = (tmp.path() / "config" / "app").string();
  auto locks = shell::lock_app_folders(paths);
  ASSERT_TRUE(locks.ok()) << locks.code();
  EXPECT_EQ(locks->size(), 2u);
  EXPECT_EQ(mode_of(real / "data"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "config"), 0700u);
  EXPECT_EQ(mode_of(real / "data" / shell::kInstanceLockName), 0600u);

  const std::string in_use = "app_folder_in_use: another Orvane process is using ";
  // Either folder shared with a running process is enough to be refused.
  struct Case {
    std::string data, config, refused;
  };
  const Case cases[] = {
      {paths.data_dir, (tmp.path() / "other").string(), (real / "data").string()},
      {(tmp.path() / "other").string(), paths.config_dir, (tmp.path() / "config" / "app").string()},
  };
  for (const Case& c : cases) {
    shell::AppPaths second;
    second.data_dir = c.data;
    second.config_dir = c.config;
    EXPECT_EQ(shell::lock_app_folders(second).code(), in_use + c.refused);
  }
  locks->clear();
  EXPECT_TRUE(shell::lock_app_folders(paths).ok());

  // One folder for both is locked once, not refused by itself.
  shell::AppPaths same;
  same.data_dir = (tmp.path() / "same").string();
  same.config_dir = (real / ".." / "same").string();
  auto once = shell::lock_app_folders(same);
  ASSERT_TRUE(once.ok()) << once.code();
  EXPECT_EQ(once->size(), 1u);

  // A folder that cannot be made is reported as it stands.
  std::ofstream(tmp.path() / "file") << "";
  shell::AppPaths blocked;
  blocked.data_dir = (tmp.path() / "file" / "data").string();
  EXPECT_EQ(shell::lock_app_folders(blocked).code(),
            (tmp.path() / "file").string() + ": " + std::strerror(ENOTDIR));
}

TEST(InstanceLock, BusNameIsPerDataFolder) {
  const std::string id = "app.orvane.desktop";
  const std::string home_default = "/home/u/.local/share/app.orvane.desktop";
  EXPECT_EQ(shell::application_id(id, home_default, home_default), id);
  const std::regex hashed(R"(app\.orvane\.desktop\.d[0-9a-f]{16})");
  std::set<std::string> seen;
  for (const std::string folder : {"/tmp/a/app.orvane.desktop", "/tmp/b/app.orvane.desktop",
                                   "/home/u/.local/share/app.orvane.desktop/", "/"}) {
    const std::string named = shell::application_id(id, folder, home_default);
    EXPECT_TRUE(std::regex_match(named, hashed)) << named;
    EXPECT_EQ(shell::application_id(id, folder, home_default), named);
    seen.insert(named);
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace orvane
