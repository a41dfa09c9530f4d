/*
 * Wraps the Linux file calls so that callers work from directory handles and get an errno value
 * back instead of reading errno themselves. Names pass a NUL check before they become C strings,
 * and opened handles are owned by UniqueFd, so early returns close them. The larger operations
 * build on the small ones: walk repeats open_directory_at, and create_exclusive joins open_at,
 * write_all and full_sync under a guard that removes the file on failure.
 */
#include "common/file_io.h"

#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>

namespace orvane::file_io {

namespace {

// The name as the system takes it; the caller has refused NUL bytes.
std::string c_name(std::string_view name) { return std::string(name); }

// Reads errno, so it must directly follow the system call whose result it is given.
SysStatus errno_or_zero(int rc) { return rc == 0 ? 0 : errno; }

SysStatus rename2(int from_dir, std::string_view from, int to_dir, std::string_view to,
                  unsigned flags) {
  if (has_nul(from) || has_nul(to)) return EINVAL;
  const std::string a = c_name(from), b = c_name(to);
  int rc;
  do {
    rc = ::renameat2(from_dir, a.c_str(), to_dir, b.c_str(), flags);
  } while (rc != 0 && errno == EINTR);
  return errno_or_zero(rc);
}

}  // namespace

bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// O_NOFOLLOW guards only the last component of a path, so callers pass a single name; links in
// folders before a slash would still be followed. The mode matters only when the flags create a
// file.
SysResult<UniqueFd> open_at(int dir, std::string_view name, int flags, mode_t mode) {
  if (has_nul(name)) return SysResult<UniqueFd>::Error(EINVAL);
  const std::string n = c_name(name);
  int fd;
  do {
    fd = ::openat(dir, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysResult<UniqueFd>::Error(errno);
  return UniqueFd(fd);
}

// The type is checked on the open handle, not on the name, so the file cannot be swapped between
// check and use. O_NOCTTY keeps a terminal found at the name from becoming the controlling one.
SysResult<UniqueFd> open_regular_at(int dir, std::string_view name, int flags, mode_t mode) {
  auto fd = open_at(dir, name, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) return fd;
  auto st = status(fd->get());
  if (!st) return SysResult<UniqueFd>::Error(st.error());
  if (!S_ISREG(st->st_mode)) {
    return SysResult<UniqueFd>::Error(S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
  }
  const int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return SysResult<UniqueFd>::Error(errno);
  }
  return fd;
}

SysResult<UniqueFd> open_directory_at(int dir, std::string_view name) {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY);
}

// The umask still applies to the mode, unlike in create_exclusive, which sets the mode again.
SysStatus make_directory_at(int dir, std::string_view name, mode_t mode) {
  if (has_nul(name)) return EINVAL;
  const std::string n = c_name(name);
  return errno_or_zero(::mkdirat(dir, n.c_str(), mode));
}

SysResult<UniqueFd> open_root() {
  int fd;
  do {
    fd = ::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysResult<UniqueFd>::Error(errno);
  return UniqueFd(fd);
}

// "/a//./b/" gives "a" and "b", and "/" gives an empty list, which is not a failure. ".." is
// refused rather than resolved by text, because behind a link its parent may be another folder.
std::optional<std::vector<std::string>> split_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/' || has_nul(path)) return std::nullopt;
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    names.emplace_back(part);
  }
  return names;
}

// Works on a duplicate of the start handle, so the caller's own stays open and an empty list
// returns that duplicate. The failed_at index is also written on steps that succeed, so it has
// meaning only after an error, and an error of the duplication itself leaves it untouched.
SysResult<UniqueFd> walk(int start, std::span<const std::string> names, bool create,
                         std::size_t* failed_at) {
  UniqueFd current(::fcntl(start, F_DUPFD_CLOEXEC, 0));
  if (!current) return SysResult<UniqueFd>::Error(errno);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (failed_at) *failed_at = i;
    if (create) {
      SysStatus made = make_directory_at(current.get(), names[i], 0700);
      // EEXIST is accepted whatever stands at the name; the open below then fails if it is a file
      // or a link.
      if (made != 0 && made != EEXIST) return SysResult<UniqueFd>::Error(made);
    }
    auto next = open_directory_at(current.get(), names[i]);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

SysStatus remove_at(int dir, std::string_view name) {
  if (has_nul(name)) return EINVAL;
  const std::string n = c_name(name);
  return errno_or_zero(::unlinkat(dir, n.c_str(), 0));
}

// On an error some of the bytes may already be in the file. Empty input succeeds without a write.
SysStatus write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a regular file never takes nothing; do not spin
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// A result of exactly the limit does not tell whether more follows; a caller that must know asks
// for one byte more. With a limit of 100000 the reads ask for at most 65536 and then, if that came
// whole, 34464 bytes.
SysResult<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysResult<std::string>::Error(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

SysStatus full_sync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return errno_or_zero(rc);
}

SysResult<struct stat> status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysResult<struct stat>::Error(errno);
  return st;
}

SysResult<struct stat> status_at(int dir, std::string_view name) {
  if (has_nul(name)) return SysResult<struct stat>::Error(EINVAL);
  const std::string path(name);
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysResult<struct stat>::Error(errno);
  return st;
}

SysResult<UniqueFd> create_exclusive(int dir, std::string_view name, std::string_view bytes,
                                     mode_t mode) {
  auto fd = open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return fd;
  // From here the name is ours: any failure takes it away again.
  TempFileGuard guard(dir, std::string(name));
  // The umask may have cleared bits; the mode asked for is what is kept.
  if (::fchmod(fd->get(), mode) != 0) return SysResult<UniqueFd>::Error(errno);
  // The error value is taken before the guard's destructor runs, so removing the file cannot
  // replace it.
  if (SysStatus e = write_all(fd->get(), bytes); e != 0) return SysResult<UniqueFd>::Error(e);
  if (SysStatus e = full_sync(fd->get()); e != 0) return SysResult<UniqueFd>::Error(e);
  // Only the file itself is flushed here; for the new name to survive a crash as well, the caller
  // must sync the directory.
  guard.commit();
  return fd;
}

SysStatus rename_replace(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  return rename2(from_dir, from, to_dir, to, 0);
}

SysStatus rename_noreplace(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  return rename2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

SysStatus rename_exchange(int dir_a, std::string_view a, int dir_b, std::string_view b) {
  return rename2(dir_a, a, dir_b, b, RENAME_EXCHANGE);
}

// The lock belongs to the open file, not to the process: duplicates of the descriptor share it, a
// separate open of the same file competes for it, and it ends when the last duplicate closes.
SysStatus lock_exclusive(int fd, bool wait) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  return errno_or_zero(rc);
}

// Inode numbers repeat across file systems, so the device must match too. Two handles of the same
// regular file answer false.
SysResult<bool> same_directory(int a, int b) {
  auto sa = status(a);
  if (!sa) return SysResult<bool>::Error(sa.error());
  auto sb = status(b);
  if (!sb) return SysResult<bool>::Error(sb.error());
  return S_ISDIR(sa->st_mode) && S_ISDIR(sb->st_mode) && sa->st_dev == sb->st_dev &&
         sa->st_ino == sb->st_ino;
}

// The status-change time is included because a program can set the modification time back after a
// rewrite of the same size, while that very call updates the status-change time.
std::string version_string(const struct stat& st) {
  std::string out;
  out.reserve(96);
  out += std::to_string(static_cast<std::uint64_t>(st.st_dev));
  out += ':';
  out += std::to_string(static_cast<std::uint64_t>(st.st_ino));
  out += ':';
  out += std::to_string(static_cast<std::uint64_t>(st.st_size));
  out += ':';
  out += std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_sec));
  out += ':';
  out += std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  out += ':';
  out += std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_sec));
  out += ':';
  out += std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_nsec));
  return out;
}

// This is the wall clock, which can jump backwards, so differences between two readings are not
// reliable durations.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// closedir also closes the descriptor under the stream, so the stream gets a duplicate and the
// caller's handle stays open.
SysResult<DirectoryReader> DirectoryReader::open(int dir) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return SysResult<DirectoryReader>::Error(errno);
  DIR* stream = ::fdopendir(copy);
  if (!stream) {
    // errno is saved first because close may overwrite it. After a failed fdopendir the duplicate
    // is still ours to close.
    const int e = errno;
    ::close(copy);
    return SysResult<DirectoryReader>::Error(e);
  }
  // The duplicate shares the offset of `dir`; start from the beginning.
  ::rewinddir(stream);
  return DirectoryReader(stream);
}

DirectoryReader::DirectoryReader(DirectoryReader&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)) {}

// Closes the stream held so far before taking the other. A reader that was moved from holds null
// and may only be assigned to or destroyed, since next() needs a stream.
DirectoryReader& DirectoryReader::operator=(DirectoryReader&& other) noexcept {
  if (this != &other) {
    if (dir_) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirectoryReader::~DirectoryReader() {
  if (dir_) ::closedir(dir_);
}

SysResult<std::optional<DirectoryReader::Entry>> DirectoryReader::next() {
  using R = SysResult<std::optional<Entry>>;
  // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  const dirent* entry = ::readdir(dir_);
  if (!entry) {
    if (errno != 0) return R::Error(errno);
    return std::optional<Entry>();
  }
  const std::size_t length = std::strlen(entry->d_name);
  return std::optional<Entry>(Entry{std::string(entry->d_name, length), length, entry->d_type});
}

}  // namespace orvane::file_io
