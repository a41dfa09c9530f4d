// Cache pruning of the media store, with a second process holding a store on
// the same folder where the case needs one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/uuid.h"
#include "media/media_store.h"
#include "../test_support.h"

// Passed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace orvane::media_store {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Milliseconds: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kDay = 86'400'000;

// Opening for output truncates, so a second write to a path replaces what was there.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// media_store_holder on a folder, from "ready" until stop().
class Holder {
 public:
  // Starts the child with pipes on its standard input and output, then blocks until it reports.
  // When the constructor returns, the child has its store open, so a prune that follows is sure to
  // meet it.
  explicit Holder(const std::string& root) {
    int in[2], out[2];
    // Close-on-exec matters here: if the child inherited the write end of its own input pipe,
    // closing to_child_ would never give it end of input, and stop() would wait forever.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 do not carry the close-on-exec flag, so these two ends survive
    // into the child.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // argv needs writable char pointers, so the path and argument are held in local strings that
    // outlive the spawn call.
    std::string program = ORVANE_MEDIA_HOLDER_PATH;
    std::string arg = root;
    char* argv[] = {program.data(), arg.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    // Wait for the line that says the store is open (the child's lock held).
    std::string line;
    // If the child exits without a full line, read returns 0 and the loop ends, so a failed start
    // shows up as a line other than "ready".
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    EXPECT_EQ(line, "ready");
  }
  ~Holder() { stop(); }
  // May be called more than once: the first call sets to_child_ to -1 and later ones return at
  // once, which lets the destructor follow an explicit stop. The pipe has to be closed before
  // waitpid, because the child leaves its read loop only when its input ends.
  void stop() {
    if (to_child_ < 0) return;
    ::close(to_child_);
    to_child_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

 private:
  pid_t pid_ = -1;
  // Write end of the child's standard input; -1 means there is nothing to stop.
  int to_child_ = -1;
};

class MediaPruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "native-media";
    auto opened = MediaStore::open(root.string());
    ASSERT_TRUE(opened.ok()) << opened.code();
    store = std::make_unique<MediaStore>(std::move(*opened));
  }

  // A sealed cache file as an earlier run left it.
  std::string left_behind(std::uint64_t created_at, std::string data = "data",
                          std::optional<CachePurpose> purpose = CachePurpose::Chunk,
                          std::optional<std::string> session = std::nullopt) {
    // The record is built by hand and stored with save(). A file made with create_with_purpose
    // would belong to this run, and a prune keeps those.
    MediaFile file;
    file.handle = uuid::new_v4();
    file.name = "old";
    file.mime = "application/octet-stream";
    file.byte_length = data.size();
    file.complete = true;
    // Without a purpose the creation time and session stay unset too, which makes it an ordinary
    // file and not a cache file.
    if (purpose) {
      file.cache_purpose = purpose;
      file.cache_created_at = created_at;
      file.cache_session_id = session ? *session : earlier_session;
    }
    EXPECT_TRUE(store->save(file).ok());
    write_file(root / (file.handle + ".bin"), data);
    return file.handle;
  }
  // Looks at the record only; tests that care about the data file check the .bin path themselves.
  bool present(const std::string& handle) { return fs::exists(root / (handle + ".json")); }

  TempDir tmp;
  fs::path root;
  std::unique_ptr<MediaStore> store;
  // A valid session id that differs from the open store's, so files carrying it count as left by
  // another run.
  const std::string earlier_session = uuid::new_v4();
};

TEST_F(MediaPruneTest, AgeBoundaryAndSessions) {
  // Time is passed in, so the age limit can be tested to the millisecond. Ten days leaves room to
  // subtract one day without wrapping below zero.
  const std::uint64_t now = 10 * kDay;
  // An age of exactly one day is old enough to prune; one millisecond less, in the next case, is
  // not.
  const std::string exactly_a_day = left_behind(now - kDay, "12345");
  const std::string younger = left_behind(now - kDay + 1);
  const std::string future = left_behind(now + kDay);
  const std::string this_run = left_behind(1, "x", CachePurpose::Download, store->session_id());
  const std::string no_purpose = left_behind(1, "x", std::nullopt);
  // A creation time of zero is not taken as very old: the file is skipped.
  const std::string zero_time = left_behind(0);
  const std::string bad_session = left_behind(1, "x", CachePurpose::Chunk, "not-a-uuid");
  const std::string download = left_behind(1, "abc", CachePurpose::Download);
  auto result = store->prune_cache_exclusive({}, now);
  ASSERT_TRUE(result.ok()) << result.code();
  std::vector<std::string> expected = {exactly_a_day, download};
  // Handles are random, so the expected list is sorted to match the order in which the result
  // reports them.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(result->pruned_handles, expected);
  // 5 bytes of "12345" plus 3 of "abc". The six skipped files are the ones checked in the loop
  // below.
  EXPECT_EQ(result->pruned_bytes, 8u);
  EXPECT_EQ(result->skipped, 6u);
  for (const auto& h : {younger, future, this_run, no_purpose, zero_time, bad_session}) {
    EXPECT_TRUE(present(h)) << h;
    EXPECT_TRUE(fs::exists(root / (h + ".bin"))) << h;
  }
  for (const auto& h : expected) {
    EXPECT_FALSE(present(h));
    EXPECT_FALSE(fs::exists(root / (h + ".bin")));
  }
}

TEST_F(MediaPruneTest, DataFilesAndMarkers) {
  // A record whose data file is already gone is still pruned and adds nothing to the byte count.
  const std::string missing_data = left_behind(1);
  fs::remove(root / (missing_data + ".bin"));
  const std::string longer_data = left_behind(1, "abc");
  // The record says 3 bytes and the file now has 4. The mismatch keeps both the record and the
  // data.
  write_file(root / (longer_data + ".bin"), "abcd");
  const std::string pinned = left_behind(1);
  write_file(root / (pinned + ".upload-pin.json"), "{}");
  const std::string shared = left_behind(1);
  write_file(root / (shared + ".shared.json"), "{}");
  const std::string recording = left_behind(1);
  write_file(root / (recording + ".recording.json"), "{}");
  const std::string linked = left_behind(1);
  // The link leads nowhere, so a check that followed it would find no marker. The file must be
  // kept all the same.
  fs::create_symlink(root / "nowhere", root / (linked + ".shared.json"));
  const std::string directory_data = left_behind(1);
  fs::remove(root / (directory_data + ".bin"));
  fs::create_directory(root / (directory_data + ".bin"));
  const std::string referenced = left_behind(1);
  // Names that are not a handle followed by ".json" are not looked at.
  write_file(root / "notes.txt", "x");
  // This marker and the stray files after it have no record, and they must not raise the skipped
  // count.
  write_file(root / (uuid::new_v4() + ".recording.json"), "{}");
  write_file(root / (uuid::new_v4() + ".json.tmp"), "{}");
  write_file(root / (uuid::new_v4() + ".bin"), "x");
  fs::create_directory(root / "upload-queue");

  auto result = store->prune_cache({referenced});
  ASSERT_TRUE(result.ok()) << result.code();
  EXPECT_EQ(result->pruned_handles, std::vector<std::string>{missing_data});
  EXPECT_EQ(result->pruned_bytes, 0u);
  // Six files kept for their data or markers, plus the referenced one.
  EXPECT_EQ(result->skipped, 7u);
  for (const auto& h : {longer_data, pinned, shared, recording, linked, directory_data, referenced}) {
    EXPECT_TRUE(present(h)) << h;
  }
  EXPECT_TRUE(fs::exists(root / (longer_data + ".bin")));
  EXPECT_TRUE(fs::exists(root / "notes.txt"));
  EXPECT_EQ(to_json(*result).dump(),
            R"({"prunedHandles":[")" + missing_data + R"("],"prunedBytes":0,"skipped":7})");
}

TEST_F(MediaPruneTest, WhatThisRunTouchedIsProtected) {
  const std::string looked_up = left_behind(1);
  const std::string untouched = left_behind(1);
  // A lookup alone is enough to protect an old file for the rest of this run; the untouched one,
  // of the same age, goes.
  ASSERT_TRUE(store->stat(looked_up).ok());
  auto made = store->create_with_purpose("new", "x", 1, CachePurpose::Chunk);
  ASSERT_TRUE(made.ok());
  auto result = store->prune_cache({});
  ASSERT_TRUE(result.ok()) << result.code();
  EXPECT_EQ(result->pruned_handles, std::vector<std::string>{untouched});
  EXPECT_TRUE(present(looked_up));
  EXPECT_TRUE(present(made->handle));
  // A copy shares the protection; a discard ends it.
  MediaStore copy = *store;
  ASSERT_TRUE(copy.discard(looked_up).ok());
  EXPECT_FALSE(present(looked_up));
}

// An empty list is valid. One malformed handle rejects the whole call, even next to a good one.
// The limit of 100,000 counts entries and not distinct handles, since the list here is one handle
// repeated.
TEST_F(MediaPruneTest, References) {
  EXPECT_TRUE(store->prune_cache({}).ok());
  const std::string h = uuid::new_v4();
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(store->prune_cache({h, upper}).code(), "invalid_cache_references");
  EXPECT_EQ(store->prune_cache({""}).code(), "invalid_cache_references");
  std::vector<std::string> many(100'000, h);
  EXPECT_TRUE(store->prune_cache(many).ok());
  many.push_back(h);
  EXPECT_EQ(store->prune_cache(many).code(), "invalid_cache_references");
}

TEST_F(MediaPruneTest, AnotherProcessHoldingAStoreStopsThePass) {
  const std::string old = left_behind(1);
  {
    Holder other(root.string());
    auto result = store->prune_cache({});
    ASSERT_TRUE(result.ok()) << result.code();
    EXPECT_TRUE(result->pruned_handles.empty());
    EXPECT_EQ(result->pruned_bytes, 0u);
    // The held pass is a success that removes nothing, not an error, so callers must read the
    // counts to tell.
    EXPECT_EQ(result->skipped, 1u);
    EXPECT_TRUE(present(old));
    // This store took its shared lock back.
    EXPECT_TRUE(store->session_usable());
    // Waits for the child to exit, so its lock is gone before the next prune, which then removes
    // the file.
    other.stop();
  }
  auto result = store->prune_cache({});
  ASSERT_TRUE(result.ok()) << result.code();
  EXPECT_EQ(result->pruned_handles, std::vector<std::string>{old});
}

TEST_F(MediaPruneTest, AnotherPassHoldingThePruneLock) {
  const std::string old = left_behind(1);
  // flock locks belong to the open file description, so this separate open conflicts with the
  // store's own even inside one process. O_CREAT covers a lock file that does not exist yet.
  const int fd = ::open((root / ".cache-prune.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto result = store->prune_cache({});
  ::close(fd);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->skipped, 1u);
  EXPECT_TRUE(result->pruned_handles.empty());
  EXPECT_TRUE(present(old));
}

TEST_F(MediaPruneTest, PruneLockThatIsALink) {
  fs::create_symlink(tmp.path() / "elsewhere", root / ".cache-prune.lock");
  EXPECT_EQ(store->prune_cache({}).code(), "invalid_cache_session_lock");
  // Opening through the link with O_CREAT would have created the target, so its absence shows the
  // link was not followed.
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

// The pass does its deletions before it retakes the shared lock. When the retake fails, the call
// returns an error although the old file is already gone. From then on cache files are refused
// through the store and its copies, while files without a purpose still work.
TEST_F(MediaPruneTest, FailedRetakeStopsCacheWorkUntilRestart) {
  const std::string old = left_behind(1);
  const std::string cached = left_behind(1);
  // Taken before the failure, to show that copies share the session state and do not keep a
  // snapshot of it.
  MediaStore copy = *store;
  store->fail_next_session_relock_for_testing();
  EXPECT_EQ(store->prune_cache({cached}).code().rfind("native_file: ", 0), 0u);
  EXPECT_FALSE(present(old));
  EXPECT_FALSE(store->session_usable());
  EXPECT_FALSE(copy.session_usable());
  const std::string unavailable = "cache_session_unavailable_restart_required";
  EXPECT_EQ(store->create_with_purpose("c", "x", 1, CachePurpose::Download).code(), unavailable);
  EXPECT_EQ(copy.create_with_purpose("c", "x", 1, CachePurpose::Chunk).code(), unavailable);
  // Even a lookup of a cache file that survived the pass is refused, because without the session
  // lock another process could prune it.
  EXPECT_EQ(store->stat(cached).code(), unavailable);
  EXPECT_EQ(store->prune_cache({}).code(), unavailable);
  auto plain = store->create_with_purpose("p", "x", 1, std::nullopt);
  ASSERT_TRUE(plain.ok()) << plain.code();
  EXPECT_TRUE(store->stat(plain->handle).ok());
}

}  // namespace
}  // namespace orvane::media_store
