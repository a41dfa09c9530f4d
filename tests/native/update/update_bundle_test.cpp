// Bundle snapshots, backup, restore and clean-up on real folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <cctype>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../test_support.h"
#include "common/uuid.h"
#include "update/bundle.h"
#include "update/command.h"
#include "update/signature.h"
#include "update/store.h"

namespace orvane::update_state {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Parent folders are made first, so a test can name a deep path at once. An existing file is
// truncated and keeps its mode, so rewriting one changes only its contents.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small bundle: folders, files of several modes, a link to a sibling folder.
fs::path make_bundle(const fs::path& parent, const std::string& name = "Orvane.app") {
  fs::path app = parent / name;
  write(app / "Contents" / "Info.plist", "<key>CFBundleIdentifier</key><string>app.test</string>");
  write(app / "Contents" / "MacOS" / "orvane", "binary");
  ::chmod((app / "Contents" / "MacOS" / "orvane").c_str(), 0755);
  write(app / "Contents" / "Resources" / "a.txt", "a");
  // The target is relative to the link's own folder, so Shared resolves to Contents/Resources
  // inside whichever copy of the bundle holds it.
  fs::create_directory_symlink("Resources", app / "Contents" / "Shared");
  return app;
}

// Asks for the code only when the snapshot failed; a success gives an empty text for the failure
// message.
std::string first_error(const Result<Snapshot>& s) { return s ? "" : s.code(); }

TEST(UpdateBundle, SnapshotOrderAndKinds) {
  TempDir tmp;
  fs::path app = tmp.path() / "X.app";
  write(app / "A" / "b", "1");
  write(app / "A-c", "22");
  fs::create_directory_symlink("A", app / "L");
  auto snap = bundle_snapshot_inner(app, false);
  ASSERT_TRUE(snap.ok()) << snap.code();
  // A, A/b, A-c and L make four entries: the top folder itself is not one of them.
  ASSERT_EQ(snap->size(), 4u);
  EXPECT_EQ((*snap)[0].path, "A");
  EXPECT_EQ((*snap)[1].path, "A-c");
  // Entries are sorted by the bytes of the whole relative path, not in the order of a folder walk:
  // '-' (0x2D) comes before '/' (0x2F), so A-c stands between A and A/b.
  EXPECT_EQ((*snap)[2].path, "A/b");
  EXPECT_EQ((*snap)[3].path, "L");
  EXPECT_EQ((*snap)[0].kind, "directory");
  EXPECT_EQ((*snap)[0].sha256, "");
  EXPECT_EQ((*snap)[1].kind, "file");
  EXPECT_EQ((*snap)[1].bytes, 2u);
  EXPECT_EQ((*snap)[3].kind, "link");
  EXPECT_EQ(*(*snap)[3].target, "A");
  // A link's digest covers the text of its target, not what the target holds.
  EXPECT_EQ((*snap)[3].sha256, digest("A"));
}

TEST(UpdateBundle, SnapshotRefusals) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> shape;
    bool accepted;
  };
  // Link targets count from Contents, so "../../x" ends beside the bundle while "../Contents"
  // stays inside it. The long names are 200 bytes each and give a relative path of 401 bytes,
  // which is accepted.
  const Case cases[] = {
      {"link climbing above the top", [](const fs::path& app) { fs::create_symlink("../../x", app / "Contents" / "up"); }, false},
      {"link within", [](const fs::path& app) { fs::create_symlink("../Contents", app / "Contents" / "self"); }, true},
      {"absolute link", [](const fs::path& app) { fs::create_symlink("/etc", app / "Contents" / "abs"); }, false},
      {"dangling link", [](const fs::path& app) { fs::create_symlink("missing", app / "Contents" / "gone"); }, false},
      {"hard link", [](const fs::path& app) { fs::create_hard_link(app / "Contents" / "Info.plist", app / "Contents" / "two"); }, false},
      {"named pipe", [](const fs::path& app) { ::mkfifo((app / "Contents" / "pipe").c_str(), 0600); }, false},
      {"long names", [](const fs::path& app) { fs::create_directories(app / std::string(200, 'd')); write(app / std::string(200, 'd') / std::string(200, 'e'), ""); }, true},
  };
  for (const Case& c : cases) {
    // A new folder per case keeps one refused shape from spoiling the next.
    TempDir tmp;
    fs::path app = make_bundle(tmp.path());
    c.shape(app);
    auto snap = bundle_snapshot_inner(app, false);
    EXPECT_EQ(snap.ok(), c.accepted) << c.name << ": " << first_error(snap);
    if (!c.accepted) {
      EXPECT_EQ(snap.code(), kBackupFailed) << c.name;
    }
  }
  // A dangling link passes with the resolution test switched off.
  TempDir tmp;
  fs::path app = make_bundle(tmp.path());
  fs::create_symlink("missing", app / "gone");
  EXPECT_TRUE(bundle_snapshot_inner(app, true).ok());
}

TEST(UpdateBundle, EntryAndPathLimits) {
  TempDir tmp;
  fs::path app = tmp.path() / "X.app";
  fs::create_directories(app);
  // Exactly 2,048 entries are still accepted; the file added afterwards is number 2,049 and makes
  // the whole snapshot fail.
  for (int i = 0; i < 2048; ++i) write(app / ("f" + std::to_string(i)), "");
  EXPECT_EQ(bundle_snapshot_inner(app, false)->size(), 2048u);
  write(app / "one-more", "");
  EXPECT_EQ(bundle_snapshot_inner(app, false).code(), kBackupFailed);

  TempDir deep;
  fs::path top = deep.path() / "Y.app";
  // Relative paths of 2,048 and 2,049 bytes: folders of 200 bytes and a last name.
  fs::path folder = top;
  std::string rel;
  for (int i = 0; i < 9; ++i) {
    folder /= std::string(200, 'a' + i);
    rel += std::string(200, 'a' + i) + "/";
  }
  fs::create_directories(folder);
  // Nine folders of 200 bytes plus a slash each make 1,809 bytes, which leaves 239 for the last
  // name. Even the 240 bytes used next stay below the usual 255-byte limit on one name, so it is
  // the path length that gets refused.
  const std::size_t left = 2048 - rel.size();
  write(folder / std::string(left, 'z'), "");
  EXPECT_TRUE(bundle_snapshot_inner(top, false).ok());
  // Renaming keeps the tree at ten entries, so only the one extra byte can change the result.
  fs::rename(folder / std::string(left, 'z'), folder / std::string(left + 1, 'z'));
  EXPECT_EQ(bundle_snapshot_inner(top, false).code(), kBackupFailed);
}

TEST(UpdateBundle, FileDigestSeesAChange) {
  TempDir tmp;
  write(tmp.path() / "f", "abc");
  auto d = file_digest(tmp.path() / "f");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->second, 3u);
  // The link leads to a file that was digested a moment ago, so the refusal is about the link
  // itself.
  fs::create_symlink("f", tmp.path() / "l");
  EXPECT_EQ(file_digest(tmp.path() / "l").code(), kBackupFailed);
}

class UpdateBackup : public ::testing::Test {
 protected:
  UpdateBackup() : app(make_bundle(tmp.path() / "apps")) {
    auto opened = Store::open((tmp.path() / "cache").string());
    if (!opened) throw std::runtime_error(opened.code());
    store.emplace(std::move(*opened));
  }
  fs::path rollback() const { return fs::path(store->root()) / "rollback.app"; }
  // Counts temporary names directly inside `dir`, without descending. A name that fits both
  // patterns still adds only one.
  std::size_t leftovers(const fs::path& dir) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      n += name.ends_with(".part") || name.starts_with(".orvane-restore-");
    }
    return n;
  }
  // Declared before `app` and `store` because members are initialised in this order and the
  // constructor builds both under this folder; it is also destroyed last.
  TempDir tmp;
  fs::path app;
  std::optional<Store> store;
};

TEST_F(UpdateBackup, PrepareReusesAdoptsAndRefuses) {
  ::chmod(app.c_str(), 0750);
  auto made = prepare_backup(*store, app);
  ASSERT_TRUE(made.ok()) << made.code();
  // The top folder has no entry in the snapshot, so its mode is recorded separately and checked on
  // the copy as well.
  EXPECT_EQ(made->root_mode, 0750u);
  EXPECT_EQ(fs::status(rollback()).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(*bundle_snapshot_inner(rollback(), false), made->entries);
  // Reused while the bundle is unchanged.
  auto again = prepare_backup(*store, app);
  ASSERT_TRUE(again.ok());
  // An equal creation time shows that the first record came back instead of a new one being made.
  EXPECT_EQ(again->created_at, made->created_at);
  // A changed bundle no longer matches its backup.
  write(app / "Contents" / "Resources" / "a.txt", "changed");
  EXPECT_EQ(prepare_backup(*store, app).code(), kRollbackPending);
  // An orphaned copy equal to the bundle is adopted; one that differs is not.
  ASSERT_EQ(store->remove("rollback.json"), 0);
  // The record is gone, but the copy still holds "a" where the bundle now holds "changed", so it
  // cannot be adopted.
  EXPECT_EQ(prepare_backup(*store, app).code(), kRollbackPending);
  write(rollback() / "Contents" / "Resources" / "a.txt", "changed");
  ::chmod(rollback().c_str(), 0750);
  auto adopted = prepare_backup(*store, app);
  EXPECT_TRUE(adopted.ok()) << adopted.code();
  EXPECT_EQ(leftovers(store->root()), 0u);
}

TEST_F(UpdateBackup, RestoreIntactRestoredOrRequired) {
  auto record = prepare_backup(*store, app);
  ASSERT_TRUE(record.ok()) << record.code();
  EXPECT_EQ(*restore_backup(*store, *record), "original_intact");
  // Taken while the bundle still exists, as the reference for what the restore must bring back.
  const auto before = *bundle_snapshot_inner(app, false);
  fs::remove_all(app);
  EXPECT_EQ(*restore_backup(*store, *record), "restored");
  EXPECT_EQ(*bundle_snapshot_inner(app, false), before);
  // Half replaced: refused, nothing changed.
  fs::remove(app / "Contents" / "Resources" / "a.txt");
  // With one file missing the bundle is neither intact nor absent. Restore copies only when the
  // bundle is gone, so a partial one is left as it is and the backup stays available.
  EXPECT_EQ(restore_backup(*store, *record).code(), kRollbackRequired);
  EXPECT_FALSE(fs::exists(app / "Contents" / "Resources" / "a.txt"));
  EXPECT_TRUE(fs::exists(rollback()));
}

TEST_F(UpdateBackup, CleanupRemovesOnlyWhatWasRecorded) {
  ::chmod((app / "Contents" / "Resources").c_str(), 0555);
  ASSERT_TRUE(prepare_backup(*store, app).ok());
  write(rollback() / "Contents" / "extra", "x");
  EXPECT_EQ(cleanup_backup(*store).code(), kRollbackCleanupPending);
  // The extra file is found before deletion begins: the recorded binary is still in place after
  // the refusal.
  EXPECT_TRUE(fs::exists(rollback() / "Contents" / "MacOS" / "orvane"));
  fs::remove(rollback() / "Contents" / "extra");
  // A mode that differs from the record is something else too.
  ::chmod((rollback() / "Contents" / "Resources").c_str(), 0755);
  EXPECT_EQ(cleanup_backup(*store).code(), kRollbackCleanupPending);
  ::chmod((rollback() / "Contents" / "Resources").c_str(), 0555);
  // The copy matches its record again, so the earlier refusals did not use the record up.
  // Resources is read-only (0555) here, and an ordinary user can delete its files only after the
  // folder is made writable.
  EXPECT_TRUE(cleanup_backup(*store).ok());
  EXPECT_FALSE(fs::exists(rollback()));
  EXPECT_FALSE(fs::exists(fs::path(store->root()) / "rollback.json"));
  // No record: nothing to do, a stray copy stays.
  fs::create_directories(rollback());
  EXPECT_TRUE(cleanup_backup(*store).ok());
  EXPECT_TRUE(fs::exists(rollback()));
}

// Writes beyond `bytes` fail (EFBIG) while the guard lives.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so a guard should enclose just the call under test.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process; ignored, it lets the write return an error that the
    // code under test can handle.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is lifted before the old signal handler returns, so no write can meet the low limit
  // with the default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(UpdateBackup, FailedCopiesAreRemovedByTheCallThatMadeThem) {
  // At 256 KiB this file exceeds the 64 KiB limit set below, while the bundle's other files are
  // tiny, so the copy fails partway.
  write(app / "Contents" / "Resources" / "big", std::string(256 * 1024, 'b'));
  {
    FileSizeLimit limit(64 * 1024);
    EXPECT_EQ(prepare_backup(*store, app).code(), kBackupFailed);
  }
  EXPECT_EQ(leftovers(store->root()), 0u);
  EXPECT_FALSE(fs::exists(rollback()));

  // Without the limit the same call succeeds, so the failed one left nothing that blocks a retry.
  auto record = prepare_backup(*store, app);
  ASSERT_TRUE(record.ok()) << record.code();
  fs::remove_all(app);
  {
    FileSizeLimit limit(64 * 1024);
    EXPECT_EQ(restore_backup(*store, *record).code(), kBackupFailed);
  }
  EXPECT_EQ(leftovers(app.parent_path()), 0u);
  // No partial bundle may appear here: the next restore would refuse it as half replaced instead
  // of copying.
  EXPECT_FALSE(fs::exists(app));
  EXPECT_EQ(*restore_backup(*store, *record), "restored");
}

// What a write or a backup copy cut short leaves: its exact temporary names,
// files and folders of this user; names that only look like them, links
// and the store's own files stay.
struct Leftovers {
  // Names directly under the store root that the clean-up must delete; `kept` holds those that
  // must survive it.
  std::vector<std::string> gone;
  std::vector<std::string> kept;
};

// Fills the store root with both kinds of entry and sorts them into the two lists. Call it once
// the store's own files exist, since whatever else is in the root at the end is listed as kept.
Leftovers leave(const fs::path& root, const fs::path& outside) {
  const std::string id = uuid::new_v4();
  Leftovers left;
  for (const char* name : {"archive.bin", "transaction.json", "cache.json", "launch.json", "rollback.json"}) {
    const std::string part = "." + std::string(name) + "-" + uuid::new_v4() + ".part";
    write(root / part, std::string(name == std::string("archive.bin") ? 1 << 20 : 16, 'p'));
    left.gone.push_back(part);
  }
  const std::string copy = ".rollback-" + uuid::new_v4() + ".app.part";
  write(root / copy / "Contents" / "MacOS" / "orvane", "binary");
  // A read-only folder inside, as the bundle's own modes are copied.
  ::chmod((root / copy / "Contents").c_str(), 0500);
  left.gone.push_back(copy);

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string version1 = uuid::new_v4();
  // Index 14 is the version digit: eight hex digits, a dash, four more and a dash come before it.
  // The name then differs from a real temporary one only in its UUID version.
  version1[14] = '1';
  // Each name breaks one part of the pattern: upper-case id, unknown base name, wrong UUID
  // version, no leading dot, text after .part, and no .part at all.
  for (const std::string& name : {".archive.bin-" + upper + ".part", ".other.json-" + id + ".part",
                                  ".archive.bin-" + version1 + ".part", "archive.bin-" + id + ".part",
                                  ".archive.bin-" + id + ".part.old", ".rollback-" + id + ".app"}) {
    write(root / name, "keep");
    left.kept.push_back(name);
  }
  // A folder under a file's temporary name, a file under the copy's.
  fs::create_directory(root / (".cache.json-" + uuid::new_v4() + ".part"));
  write(root / (".rollback-" + uuid::new_v4() + ".app.part"), "keep");
  // Links under both kinds of name, to things outside the store.
  fs::create_symlink(outside / "keep.txt", root / (".archive.bin-" + uuid::new_v4() + ".part"));
  fs::create_directory_symlink(outside, root / (".rollback-" + uuid::new_v4() + ".app.part"));
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    // Skips names already listed, because the test compares `kept` with the folder listing as
    // whole vectors and a duplicate would break equality.
    if (std::find(left.gone.begin(), left.gone.end(), name) == left.gone.end() &&
        std::find(left.kept.begin(), left.kept.end(), name) == left.kept.end()) {
      left.kept.push_back(name);
    }
  }
  return left;
}

// Sorted because directory iteration has no defined order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(UpdateBackup, LeftoversOfCutShortWritesAndCopiesGoOnlyUnderTheLease) {
  const fs::path root = store->root();
  const fs::path outside = tmp.path() / "outside";
  write(outside / "keep.txt", "outside");
  ASSERT_TRUE(store->write("archive.bin", "archive").ok());
  ASSERT_TRUE(store->write("cache.json", "{}").ok());
  ASSERT_TRUE(prepare_backup(*store, app).ok());
  // The lease ends with this statement but its lock file stays, so leave() lists it among the kept
  // names.
  ASSERT_TRUE(store->lease().ok());  // makes operation.lock
  const Leftovers left = leave(root, outside);
  std::vector<std::string> kept = left.kept;
  std::sort(kept.begin(), kept.end());

  // Another call holds the lease (as an update of another instance would):
  // the start's clean-up leaves everything.
  {
    auto held = store->lease();
    ASSERT_TRUE(held.ok());
    remove_store_leftovers((tmp.path() / "cache").string());
    for (const std::string& name : left.gone) EXPECT_TRUE(fs::exists(root / name)) << name;
  }
  remove_store_leftovers((tmp.path() / "cache").string());
  // Full equality checks both sides at once: every temporary entry is gone and nothing else was
  // removed or added.
  EXPECT_EQ(names_in(root), kept);
  for (const char* name : {"archive.bin", "cache.json", "rollback.json", "rollback.app", "operation.lock"}) {
    EXPECT_TRUE(std::find(kept.begin(), kept.end(), name) != kept.end()) << name;
  }
  // The links in the root led here, so this shows that the clean-up did not reach through them.
  EXPECT_EQ(read_text(outside / "keep.txt"), "outside");
  // The name check covers only the top level; this compares the backup's whole contents with the
  // bundle.
  EXPECT_EQ(*bundle_snapshot_inner(rollback(), false), *bundle_snapshot_inner(app, false));

  // No store yet: none is made.
  const fs::path fresh = tmp.path() / "fresh-cache";
  fs::create_directory(fresh);
  remove_store_leftovers(fresh.string());
  EXPECT_TRUE(fs::is_empty(fresh));
}

}  // namespace
}  // namespace orvane::update_state
