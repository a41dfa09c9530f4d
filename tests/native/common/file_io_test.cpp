// The link-safe file layer on real folders under the temporary folder.
#include "common/file_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "../test_support.h"

namespace orvane::file_io {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Outside the path splitting test, each test fills a temporary folder through the standard
// library, opens it with open_dir and calls the functions under test on that descriptor plus a
// bare name. Most results are then checked by path, with streams, lstat or std::filesystem, so the
// layer is not its own witness. The exception is open_dir, which itself goes through open_root,
// split_absolute and walk, so a fault in those shows up in nearly all the tests. The umask, the
// file size limit and signal actions belong to the whole process, so tests that change them keep
// the old value to put back.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opening an existing file truncates it in place and keeps its inode, so a descriptor opened
// earlier sees the new content. The version test relies on this.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The folder must already exist, and its path must hold no link, since walk is called without
// create and stops at links. A failure is recorded with EXPECT, because ASSERT cannot be used in a
// function that returns a value, and the caller then gets an empty UniqueFd.
UniqueFd open_dir(const fs::path& p) {
  auto root = open_root();
  EXPECT_TRUE(root.ok());
  auto names = split_absolute(p.string());
  EXPECT_TRUE(names.has_value());
  auto fd = walk(root->get(), *names, false);
  EXPECT_TRUE(fd.ok()) << p << ": " << fd.error();
  return fd ? std::move(*fd) : UniqueFd();
}

// lstat reports on a link itself, not its target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits: 0100600 becomes 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FileIo, SplitAbsolute) {
  struct Case {
    const char* path;
    std::optional<std::vector<std::string>> names;
  };
  // An empty list is a valid answer, for the root itself, and differs from nullopt, which means
  // the path was refused. Empty and "." components are dropped, while ".." is refused wherever it
  // stands.
  const Case cases[] = {
      {"/", std::vector<std::string>{}},
      {"/Users//me/./notes", std::vector<std::string>{"Users", "me", "notes"}},
      {"/a/b/", std::vector<std::string>{"a", "b"}},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a/..", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_absolute(c.path), c.names) << c.path;
  // The explicit length keeps the NUL inside the string; built from the literal alone it would be
  // "/a" and pass.
  EXPECT_EQ(split_absolute(std::string("/a\0b", 4)), std::nullopt);
}

TEST(FileIo, OpenAtNeverFollowsLinks) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  fs::create_directory(tmp.path() / "dir");
  fs::create_symlink(tmp.path() / "file", tmp.path() / "file-link");
  fs::create_symlink(tmp.path() / "dir", tmp.path() / "dir-link");
  UniqueFd dir = open_dir(tmp.path());

  EXPECT_TRUE(open_at(dir.get(), "file", O_RDONLY).ok());
  EXPECT_EQ(open_at(dir.get(), "file-link", O_RDONLY).error(), ELOOP);
  EXPECT_TRUE(open_directory_at(dir.get(), "dir").ok());
  // Only failure is checked, because an open that wants a directory and follows no link may report
  // either ENOTDIR or ELOOP for one.
  EXPECT_NE(open_directory_at(dir.get(), "dir-link").error(), 0);
  EXPECT_EQ(open_directory_at(dir.get(), "file").error(), ENOTDIR);
  // A C call would stop at the NUL and open "file", which exists, so the name has to be refused
  // before it reaches the system.
  EXPECT_EQ(open_at(dir.get(), std::string("file\0x", 6), O_RDONLY).error(), EINVAL);
  EXPECT_EQ(open_at(dir.get(), "missing", O_RDONLY).error(), ENOENT);

  auto fd = open_at(dir.get(), "file", O_RDONLY);
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

TEST(FileIo, OpenRegularAtTakesOnlyRegularFiles) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  fs::create_directory(tmp.path() / "dir");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  UniqueFd dir = open_dir(tmp.path());

  // A plain open of a FIFO for reading or for writing alone waits for the other end, so this loop
  // would hang if the open could block. The error may differ by access mode, hence the loose
  // check, but a regular file must come back without O_NONBLOCK set.
  for (int flags : {O_RDONLY, O_RDWR, O_WRONLY}) {
    auto fd = open_regular_at(dir.get(), "file", flags);
    ASSERT_TRUE(fd.ok()) << flags;
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << flags;
    EXPECT_NE(open_regular_at(dir.get(), "fifo", flags).error(), 0) << flags;
  }
  EXPECT_EQ(open_regular_at(dir.get(), "fifo", O_RDONLY).error(), EINVAL);
  // The system lets a directory be opened read-only, so this error has to come from a look at the
  // file type.
  EXPECT_EQ(open_regular_at(dir.get(), "dir", O_RDONLY).error(), EISDIR);
  EXPECT_TRUE(open_regular_at(dir.get(), "made", O_RDWR | O_CREAT, 0600).ok());
  EXPECT_EQ(mode_of(tmp.path() / "made"), 0600u);
}

TEST(FileIo, WalkCreatesPrivateFoldersAndStopsAtLinks) {
  TempDir tmp;
  // This mask would turn a requested 0777 into 0755, so the 0700 seen below can only come from the
  // mode that was asked for.
  const mode_t old_mask = ::umask(022);
  UniqueFd base = open_dir(tmp.path());
  const std::vector<std::string> names = {"a", "b", "c"};
  auto made = walk(base.get(), names, true);
  ASSERT_TRUE(made.ok()) << made.error();
  ::umask(old_mask);
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(tmp.path() / p), 0700u) << p;

  // Without create a missing component fails, and says which.
  std::size_t at = 99;
  // "a" exists and "x" does not, so the index reported is 1; the starting value 99 shows that walk
  // really wrote it.
  const std::vector<std::string> missing = {"a", "x", "y"};
  EXPECT_EQ(walk(base.get(), missing, false, &at).error(), ENOENT);
  EXPECT_EQ(at, 1u);
  EXPECT_FALSE(fs::exists(tmp.path() / "a" / "x"));

  // A link on the way is never followed, with or without create.
  fs::create_symlink(tmp.path() / "a", tmp.path() / "link");
  // "link/b" would resolve to the existing "a/b", so following the link would make both calls
  // succeed.
  const std::vector<std::string> through = {"link", "b"};
  EXPECT_NE(walk(base.get(), through, false).error(), 0);
  EXPECT_NE(walk(base.get(), through, true).error(), 0);
}

TEST(FileIo, CreateExclusiveWritesPrivateFlushedFiles) {
  TempDir tmp;
  const mode_t old_mask = ::umask(0);  // nothing masked: the mode is the one asked for
  UniqueFd dir = open_dir(tmp.path());
  auto fd = create_exclusive(dir.get(), "new.tmp", "hello");
  ASSERT_TRUE(fd.ok()) << fd.error();
  EXPECT_EQ(read_file(tmp.path() / "new.tmp"), "hello");
  EXPECT_EQ(mode_of(tmp.path() / "new.tmp"), 0600u);
  ::umask(old_mask);

  // An existing name is refused and left as it is.
  write_file(tmp.path() / "taken", "theirs");
  EXPECT_EQ(create_exclusive(dir.get(), "taken", "ours").error(), EEXIST);
  EXPECT_EQ(read_file(tmp.path() / "taken"), "theirs");

  // A link at the name is refused and not written through.
  fs::create_symlink(tmp.path() / "target", tmp.path() / "link");
  // The link dangles, so a create that followed it would succeed and make "target".
  EXPECT_EQ(create_exclusive(dir.get(), "link", "ours").error(), EEXIST);
  EXPECT_FALSE(fs::exists(tmp.path() / "target"));
}

TEST(FileIo, CreateExclusiveRemovesItsFileWhenTheWriteFails) {
  TempDir tmp;
  UniqueFd dir = open_dir(tmp.path());
  // A file size limit makes the write fail (EFBIG) part way.
  struct sigaction ignore {}, old {};
  // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // Of the 100 bytes, 4 fit before the write fails, so there is a partial file to remove. Only the
  // soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto fd = create_exclusive(dir.get(), "big.tmp", std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(fd.error(), EFBIG);
  EXPECT_FALSE(fs::exists(tmp.path() / "big.tmp"));
}

TEST(FileIo, TempFileGuardRemovesUnlessCommitted) {
  TempDir tmp;
  UniqueFd dir = open_dir(tmp.path());
  write_file(tmp.path() / "dropped", "a");
  write_file(tmp.path() / "kept", "b");
  {
    // The guards act when this block ends, while dir, declared outside it, is still open.
    TempFileGuard dropped(dir.get(), "dropped");
    TempFileGuard kept(dir.get(), "kept");
    kept.commit();
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "dropped"));
  EXPECT_TRUE(fs::exists(tmp.path() / "kept"));
}

TEST(FileIo, Renames) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "sub");
  UniqueFd dir = open_dir(tmp.path());
  UniqueFd sub = open_dir(tmp.path() / "sub");
  write_file(tmp.path() / "a", "A");
  write_file(tmp.path() / "b", "B");

  // Exclusive: a taken name is refused, both files stay.
  EXPECT_EQ(rename_noreplace(dir.get(), "a", dir.get(), "b"), EEXIST);
  EXPECT_EQ(read_file(tmp.path() / "a"), "A");
  EXPECT_EQ(read_file(tmp.path() / "b"), "B");
  EXPECT_EQ(rename_noreplace(dir.get(), "a", sub.get(), "moved"), 0);
  EXPECT_EQ(read_file(tmp.path() / "sub" / "moved"), "A");
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));

  // Exchange: both names keep existing with each other's content.
  EXPECT_EQ(rename_exchange(dir.get(), "b", sub.get(), "moved"), 0);
  EXPECT_EQ(read_file(tmp.path() / "b"), "A");
  EXPECT_EQ(read_file(tmp.path() / "sub" / "moved"), "B");
  // An exchange needs both names to exist; when it fails, "b" keeps its content.
  EXPECT_EQ(rename_exchange(dir.get(), "b", dir.get(), "gone"), ENOENT);
  EXPECT_EQ(read_file(tmp.path() / "b"), "A");

  // Replace: the target is overwritten.
  EXPECT_EQ(rename_replace(sub.get(), "moved", dir.get(), "b"), 0);
  EXPECT_EQ(read_file(tmp.path() / "b"), "B");
  // Cut at the NUL the name would be "b", which exists, and the rename to the free name "c" would
  // go through.
  EXPECT_EQ(rename_noreplace(dir.get(), std::string("b\0", 2), dir.get(), "c"), EINVAL);
}

TEST(FileIo, ExclusiveLockIsPerOpenFile) {
  TempDir tmp;
  UniqueFd dir = open_dir(tmp.path());
  // Two separate opens give two holders even within one process. A classic fcntl record lock
  // belongs to the process and would not make the second one wait.
  auto first = open_at(dir.get(), "store.lock", O_WRONLY | O_CREAT, 0600);
  auto second = open_at(dir.get(), "store.lock", O_WRONLY);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(lock_exclusive(first->get(), false), 0);
  EXPECT_EQ(lock_exclusive(second->get(), false), EWOULDBLOCK);
  first->reset();
  // Closing the first descriptor dropped its lock, so the waiting form returns at once; if the
  // lock were still held, the test would hang here.
  EXPECT_EQ(lock_exclusive(second->get(), true), 0);
}

TEST(FileIo, VersionStringAndSameDirectory) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "d");
  write_file(tmp.path() / "f", "abc");
  UniqueFd dir = open_dir(tmp.path());
  auto f = open_at(dir.get(), "f", O_RDONLY);
  ASSERT_TRUE(f.ok());
  auto st = status(f->get());
  ASSERT_TRUE(st.ok());
  const std::string version = version_string(*st);
  // The 3 is the size of "abc". The size grows to 4 below, so the version differs even if both
  // writes fall on the same timestamp.
  const std::string expected =
      std::to_string(st->st_dev) + ":" + std::to_string(st->st_ino) + ":3:" +
      std::to_string(st->st_mtim.tv_sec) + ":" + std::to_string(st->st_mtim.tv_nsec) + ":" +
      std::to_string(st->st_ctim.tv_sec) + ":" + std::to_string(st->st_ctim.tv_nsec);
  EXPECT_EQ(version, expected);

  // A change of content changes the version.
  write_file(tmp.path() / "f", "abcd");
  EXPECT_NE(version_string(*status(f->get())), version);

  UniqueFd d1 = open_dir(tmp.path() / "d");
  UniqueFd d2 = open_dir(tmp.path() / "d");
  // The two descriptors have different numbers, so the match must come from the directory behind
  // them.
  EXPECT_TRUE(*same_directory(d1.get(), d2.get()));
  EXPECT_FALSE(*same_directory(d1.get(), dir.get()));
  EXPECT_FALSE(*same_directory(f->get(), f->get()));  // not directories
}

TEST(FileIo, ReadUpToStopsAtItsLimit) {
  TempDir tmp;
  write_file(tmp.path() / "f", std::string(200000, 'z'));
  UniqueFd dir = open_dir(tmp.path());
  auto f = open_at(dir.get(), "f", O_RDONLY);
  auto part = read_up_to(f->get(), 100001);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->size(), 100001u);
  // Reading goes on from the file offset the first call left, so 99999 bytes remain and end of
  // file, not the limit, stops this call.
  auto rest = read_up_to(f->get(), 1 << 20);
  EXPECT_EQ(rest->size(), 200000u - 100001u);
}

TEST(FileIo, DirectoryReaderListsEveryNameAsIs) {
  TempDir tmp;
  write_file(tmp.path() / "a.md", "");
  fs::create_directory(tmp.path() / "sub");
  // The byte 0xff is never valid in UTF-8, so the name comes back intact only if it is handled as
  // raw bytes.
  write_file(tmp.path() / std::string("bad\xff"), "");
  UniqueFd dir = open_dir(tmp.path());
  for (int pass = 0; pass < 2; ++pass) {  // the handle itself is not consumed
    auto reader = DirectoryReader::open(dir.get());
    ASSERT_TRUE(reader.ok());
    std::set<std::string> names;
    for (;;) {
      auto entry = reader->next();
      ASSERT_TRUE(entry.ok());
      if (!entry->has_value()) break;
      // The first dereference opens the result and the second the optional, which is empty at the
      // end of the listing.
      const auto& e = **entry;
      EXPECT_EQ(e.listed_length, e.name.size());
      if (e.name == "sub") {
        EXPECT_EQ(e.type, DT_DIR);
      }
      names.insert(e.name);
    }
    // A set is compared because directory order is unspecified; the "." and ".." entries are
    // passed on too.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.md", "sub", "bad\xff"}));
  }
}

TEST(FileIo, WriteAllAndFullSync) {
  TempDir tmp;
  UniqueFd dir = open_dir(tmp.path());
  auto f = open_at(dir.get(), "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f.ok());
  // This is 3145728 bytes; a single write call may store fewer than asked, and the size check
  // below shows that none were lost.
  const std::string big(3 << 20, 'q');
  EXPECT_EQ(write_all(f->get(), big), 0);
  EXPECT_EQ(full_sync(f->get()), 0);
  EXPECT_EQ(full_sync(dir.get()), 0);
  EXPECT_EQ(fs::file_size(tmp.path() / "f"), big.size());
  auto r = open_at(dir.get(), "f", O_RDONLY);
  // Writing to a read-only descriptor fails, and the errno value itself is returned, not -1.
  EXPECT_EQ(write_all(r->get(), "x"), EBADF);
}

}  // namespace
}  // namespace orvane::file_io
