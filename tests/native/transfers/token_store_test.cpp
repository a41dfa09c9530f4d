// The credential storage of transfer tokens: 0600 files in a 0700 folder,
// and a real Secret Service (gnome-keyring-daemon on a private D-Bus).
#include "transfers/token_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "../test_support.h"

namespace fs = std::filesystem;
using orvane::test_support::TempDir;
using orvane::token_store::Backend;
using orvane::token_store::TokenStore;
using orvane::transfer_queue::Kind;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same id is stored under both kinds, so a token must be keyed by kind and id together.
// Replacing and removing the upload token must leave the download token as it was.
TEST(TokenStoreFiles, PrivateFilePerQueueAndId) {
  TempDir tmp;
  auto store = TokenStore::open_with(tmp.path().string(), Backend::Files);
  std::string id = orvane::uuid::new_v4();
  ASSERT_TRUE(store->put(Kind::Upload, id, "token-a").ok());
  ASSERT_TRUE(store->put(Kind::Download, id, "token-b").ok());
  EXPECT_EQ(*store->get(Kind::Upload, id), "token-a");
  EXPECT_EQ(*store->get(Kind::Download, id), "token-b");
  fs::path folder = tmp.path() / "transfer-tokens";
  // The mask keeps the nine read, write and execute bits, so the comparison is exact: one extra
  // bit for group or others fails it.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::path file = folder / ("upload-" + id);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(store->put(Kind::Upload, id, "token-c").ok());  // replaces
  EXPECT_EQ(*store->get(Kind::Upload, id), "token-c");
  ASSERT_TRUE(store->remove(Kind::Upload, id).ok());
  // A missing token comes back as an error code, not as an empty string.
  EXPECT_EQ(store->get(Kind::Upload, id).code(), "invalid_transfer_token");
  EXPECT_TRUE(store->remove(Kind::Upload, id).ok());  // already gone
  EXPECT_EQ(*store->get(Kind::Download, id), "token-b");
  // The id becomes part of a file name, so one with a path separator has to be refused as an id.
  EXPECT_EQ(store->put(Kind::Upload, "../x", "t").code(), "invalid_transfer_id");
}

TEST(TokenStoreFiles, AFolderOpenToOthersIsNotUsed) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "transfer-tokens");
  // The mode is set in a separate step because the one given at creation is cut by the umask. The
  // result is 0705.
  fs::permissions(tmp.path() / "transfer-tokens", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  auto store = TokenStore::open_with(tmp.path().string(), Backend::Files);
  std::string id = orvane::uuid::new_v4();
  // Opening still gives a store; the refusal shows at the first put, and each kind has its own
  // code for it.
  EXPECT_EQ(store->put(Kind::Upload, id, "t").code(), "native_upload_storage_error");
  EXPECT_EQ(store->put(Kind::Download, id, "t").code(), "native_download_storage_failed");
  EXPECT_FALSE(fs::exists(tmp.path() / "transfer-tokens" / ("upload-" + id)));
}

// A child process whose stdout's first line is read; killed at the end.
struct Child {
  // Only a positive pid is signalled: kill with -1 would reach every process the user may signal,
  // and with 0 the whole process group.
  pid_t pid = -1;
  // Runs on an early return from a failed ASSERT too. Objects are destroyed in reverse order, so
  // the keyring ends before its bus, and both before the temporary folder goes.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(TokenStoreSecretService, ItemsLiveInTheKeyringNotInFiles) {
  TempDir tmp;
  // A private session bus for this test process.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  Child bus;
  // The forked child must end in exec or _exit; returning from here would run the remaining tests
  // a second time.
  bus.pid = ::fork();
  ASSERT_GE(bus.pid, 0);
  if (bus.pid == 0) {
    ::dup2(out[1], 1);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end, so a failed exec gives end of file and an empty address,
  // not a read that blocks.
  std::string address;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(out[0]);
  ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // Shows that the later true answer comes from the keyring started below.
  EXPECT_FALSE(orvane::token_store::secret_service_running());

  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  Child keyring;
  keyring.pid = ::fork();
  ASSERT_GE(keyring.pid, 0);
  // The child also closes its copy of the write end, or its own stdin would never reach end of
  // file.
  if (keyring.pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    // All three folders point into the temporary one, which keeps the user's real keyring out of
    // the test.
    std::string home = tmp.path().string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground",
             nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  // 13 is the length of the password without a terminating null or newline; closing the pipe
  // afterwards marks its end.
  ASSERT_EQ(::write(in[1], "test-password", 13), 13);
  ::close(in[1]);
  // Waits for the daemon to own its name (capped only so a broken setup ends).
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!orvane::token_store::secret_service_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(orvane::token_store::secret_service_running());

  // Unlike open_with, open picks the backend itself, and has to find the running service.
  auto store = TokenStore::open(tmp.path().string());
  ASSERT_EQ(store->backend(), Backend::SecretService);
  std::string id = orvane::uuid::new_v4();
  auto put = store->put(Kind::Upload, id, "keyring-token");
  ASSERT_TRUE(put.ok()) << put.code();
  ASSERT_TRUE(store->put(Kind::Download, id, "other-token").ok());
  EXPECT_EQ(*store->get(Kind::Upload, id), "keyring-token");
  EXPECT_EQ(*store->get(Kind::Download, id), "other-token");
  ASSERT_TRUE(store->put(Kind::Upload, id, "replaced").ok());
  EXPECT_EQ(*store->get(Kind::Upload, id), "replaced");
  // Checked after three puts: not even an empty token folder may appear when the keyring is used.
  EXPECT_FALSE(fs::exists(tmp.path() / "transfer-tokens"));
  ASSERT_TRUE(store->remove(Kind::Upload, id).ok());
  EXPECT_EQ(store->get(Kind::Upload, id).code(), "invalid_transfer_token");
  EXPECT_EQ(*store->get(Kind::Download, id), "other-token");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
