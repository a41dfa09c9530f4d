// The update state store on a real folder: atomic writes, their refusals and
// what a failed write leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../test_support.h"
#include "update/records.h"
#include "update/signature.h"
#include "update/store.h"

namespace orvane::update_state {
namespace {

namespace fs = std::filesystem;

// Runs the update state store on a real folder and then inspects that folder directly, so the
// results do not rest on the store's own view alone. The fixture opens a store below a temporary
// folder for each test. The tests cover allowed names and modes, the record size limit, a write
// that fails midway, the matching of a cached archive to a release, and the lease shared between
// handles.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each comparison adds 0 or 1. Subfolders are not searched.
std::size_t part_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().ends_with(".part");
  return n;
}

class UpdateStore : public ::testing::Test {
 protected:
  // A store that cannot be opened throws, so the test body never runs with an empty optional.
  UpdateStore() {
    auto opened = Store::open((tmp.path() / "cache").string());
    if (!opened) throw std::runtime_error(opened.code());
    store.emplace(std::move(*opened));
    root = store->root();
  }
  // Declared before the store, so it is destroyed after it.
  test_support::TempDir tmp;
  std::optional<Store> store;
  fs::path root;
};

TEST_F(UpdateStore, WritesOnlyItsFiveNamesAtomicallyWithPrivateModes) {
  for (const char* name : {"transaction.json", "cache.json", "archive.bin", "launch.json", "rollback.json"}) {
    EXPECT_TRUE(store->write(name, "x").ok()) << name;
    // The mask leaves only the nine permission bits for an exact comparison.
    EXPECT_EQ(fs::status(root / name).permissions() & fs::perms::all, fs::perms(0600)) << name;
  }
  // The lock file's name is refused as well: it belongs to the lease, not to write.
  for (const char* name : {"operation.lock", "other.json", "../transaction.json", ".", "a/b", ""}) {
    EXPECT_EQ(store->write(name, "x").code(), kCacheInvalid) << name;
  }
  EXPECT_FALSE(fs::exists(root / "other.json"));
  EXPECT_FALSE(fs::exists(root / "operation.lock"));
  EXPECT_EQ(part_files(root), 0u);
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms(0700));
}

TEST_F(UpdateStore, AnOversizeRecordIsRefusedAndTheOldFileStays) {
  Transaction t;
  ASSERT_TRUE(store->write_json("transaction.json", t).ok());
  const std::string before = read(root / "transaction.json");
  const std::size_t base = indented(ordered(t))->size();
  // Each s adds one byte to a text of base bytes, which gives kRecordLimit + 1 in total.
  t.session_id = std::string(kRecordLimit + 1 - base, 's');  // 131,073 bytes of text
  EXPECT_EQ(store->write_json("transaction.json", t).code(), kCacheInvalid);
  EXPECT_EQ(read(root / "transaction.json"), before);
  t.session_id.pop_back();  // exactly the limit
  EXPECT_TRUE(store->write_json("transaction.json", t).ok());
  EXPECT_EQ(store->transaction()->session_id, t.session_id);
}

TEST_F(UpdateStore, AFailedWriteLeavesTheOldContentAndNoTemporaryFile) {
  ASSERT_TRUE(store->write("archive.bin", "old").ok());
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Passing the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write return an error instead.
  sighandler_t old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old_limit;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be restored.
  limit.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // 8192 bytes cannot fit under the limit of 4096. The result is checked after the limit and
  // handler are restored, so test output is not subject to them.
  Status failed = store->write("archive.bin", std::string(8192, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(failed.code(), kCacheUnavailable);
  EXPECT_EQ(read(root / "archive.bin"), "old");
  EXPECT_EQ(part_files(root), 0u);
}

TEST_F(UpdateStore, StatusAndCacheChecks) {
  auto status = store->status("0.9.14");
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE((*status)["cachePresent"].get<bool>());
  EXPECT_TRUE((*status)["launchReceipt"].is_null());
  // Asking for the status does not create a transaction file.
  EXPECT_FALSE(fs::exists(root / "transaction.json"));
  // A present but stale cache still counts as present.
  Cache stale;
  stale.version = "0.0.1";
  stale.bytes = 1;
  ASSERT_TRUE(store->write_json("cache.json", stale).ok());
  ASSERT_TRUE(store->write("archive.bin", "a").ok());
  EXPECT_TRUE((*store->status("0.9.14"))["cachePresent"].get<bool>());
  AnnouncedRelease release{"0.9.15", "https://h/downloads/a", "sig"};
  auto none = store->valid_cache(release, "key");
  ASSERT_TRUE(none.ok());
  // A cache made for another release is no error, just no match.
  EXPECT_FALSE(none->has_value());
  // A matching record whose archive is missing, or one byte off, is damage.
  Cache record;
  record.version = "0.9.15";
  record.url = "https://h/downloads/a";
  record.signature = "sig";
  // Every field compared with the release or key now matches, so the checks go on to the archive
  // itself.
  record.key_hash = digest("key");
  record.sha256 = digest("abc");
  record.bytes = 3;
  ASSERT_TRUE(store->write_json("cache.json", record).ok());
  fs::remove(root / "archive.bin");
  EXPECT_EQ(store->valid_cache(release, "key").code(), kCacheInvalid);
  // Four bytes against the recorded three.
  ASSERT_TRUE(store->write("archive.bin", "abcd").ok());
  EXPECT_EQ(store->valid_cache(release, "key").code(), kCacheInvalid);
  ASSERT_TRUE(store->write("archive.bin", "abc").ok());
  // Length and digest match; the signature text is no signature.
  EXPECT_EQ(store->valid_cache(release, "key").code(), "update_signature_invalid");
  record.bytes = 0;
  ASSERT_TRUE(store->write_json("cache.json", record).ok());
  // A recorded length of 0 gives no match instead of an error, although the release fields still
  // agree.
  EXPECT_FALSE(store->valid_cache(release, "key")->has_value());
  // A link in place of a store file is not followed.
  fs::remove(root / "launch.json");
  // The link points to an existing file, so the failure is not due to a missing target.
  fs::create_symlink(root / "cache.json", root / "launch.json");
  EXPECT_EQ(store->status("0.9.14").code(), kCacheUnavailable);
}

TEST_F(UpdateStore, TheLeaseIsExclusiveAcrossHandles) {
  auto first = store->lease();
  ASSERT_TRUE(first.ok()) << first.code();
  auto other = Store::open((tmp.path() / "cache").string());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->lease().code(), kBusy);
  // Assigning an error destroys the lease held in first, and that releases the lock.
  first = Result<Lease>::Error("dropped");
  EXPECT_TRUE(other->lease().ok());
  // The lock file stays in the folder after the leases are gone.
  EXPECT_EQ(fs::status(root / "operation.lock").permissions() & fs::perms::all, fs::perms(0600));
}

}  // namespace
}  // namespace orvane::update_state
