// Link-safe file access from open directory handles.
//
// Every store that keeps files on disk reaches them the same way: from an
// open directory descriptor, one name at a time, never following a symbolic
// link (O_NOFOLLOW on every open, O_CLOEXEC so no child inherits a handle).
// New files are created exclusively with mode 0600, written whole and
// flushed, and published with renameat2: RENAME_NOREPLACE to create,
// RENAME_EXCHANGE to swap; a file system without them fails with EINVAL
// rather than falling back to a plain rename that could overwrite.
//
// Calls report the errno of the failing system call (SysResult), never a
// store's own code: each store maps errno values to the codes it answers.
// Interrupted calls (EINTR) are repeated; nothing else is retried.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/unique_fd.h"

namespace orvane::file_io {

// A value or the errno of the call that failed (never 0).
template <typename T>
class SysResult {
 public:
  SysResult(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  static SysResult Error(int error) { return SysResult(ErrorTag{error}); }
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The errno of the failure; 0 when ok.
  int error() const { return ok() ? 0 : std::get<1>(v_).error; }

 private:
  struct ErrorTag {
    int error;
  };
  explicit SysResult(ErrorTag e) : v_(e) {}
  std::variant<T, ErrorTag> v_;
};

// errno, or 0 for success.
using SysStatus = int;

// True when `name` holds a NUL byte: it cannot reach the system as it is,
// and cutting it there would name another file.
bool has_nul(std::string_view name);

// openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode). A name holding a
// NUL byte fails with EINVAL. A symbolic link at `name` fails (ELOOP, or
// ENOTDIR with O_DIRECTORY).
SysResult<UniqueFd> open_at(int dir, std::string_view name, int flags, mode_t mode = 0);

// open_at for a file the caller reads or writes as data: opened without
// blocking (a FIFO at the name must not stall the caller, who may hold a
// lock) and refused unless it is a regular file (EISDIR for a directory,
// EINVAL for anything else). The handle is returned in blocking mode.
SysResult<UniqueFd> open_regular_at(int dir, std::string_view name, int flags, mode_t mode = 0);

// The directory `name` in `dir`, opened read-only without following links.
SysResult<UniqueFd> open_directory_at(int dir, std::string_view name);

// mkdirat(dir, name, mode); EEXIST when something exists at the name.
SysStatus make_directory_at(int dir, std::string_view name, mode_t mode = 0700);

// The root directory "/" opened as a directory handle.
SysResult<UniqueFd> open_root();

// The names of an absolute path, in order: repeated separators and "."
// components dropped. nullopt when the path is not absolute or holds a ".."
// component or a NUL byte.
std::optional<std::vector<std::string>> split_absolute(std::string_view path);

// Walks `names` from `start` one directory at a time without following
// links; with `create`, a missing component is made with mode 0700 first.
// Each handle is closed once the next is open. `failed_at` (if given) gets
// the index of the name whose step failed.
SysResult<UniqueFd> walk(int start, std::span<const std::string> names, bool create,
                         std::size_t* failed_at = nullptr);

// unlinkat(dir, name, 0); the outcome is reported, callers may ignore it.
SysStatus remove_at(int dir, std::string_view name);

// Writes every byte, repeating short and interrupted writes.
SysStatus write_all(int fd, std::string_view bytes);

// Reads until end of file or `limit` bytes, repeating interrupted reads.
SysResult<std::string> read_up_to(int fd, std::size_t limit);

// fsync, repeated while interrupted: the file's data and metadata, or for a
// directory its entries, are on stable storage when it returns 0.
SysStatus full_sync(int fd);

// fstat of an open handle.
SysResult<struct stat> status(int fd);

// fstatat(dir, name, AT_SYMLINK_NOFOLLOW): a link answers as the link. A
// name holding a NUL byte fails with EINVAL.
SysResult<struct stat> status_at(int dir, std::string_view name);

// Creates `name` in `dir` exclusively (O_CREAT | O_EXCL, never through a
// link) with `mode`, writes `bytes` whole and flushes the file. When the
// write or the flush fails, the file this call created is removed again; a
// name this call did not create is never removed. The caller owns the
// returned handle.
SysResult<UniqueFd> create_exclusive(int dir, std::string_view name, std::string_view bytes,
                                     mode_t mode = 0600);

// Removes `name` from `dir` when it goes out of scope unless commit() was
// called: a temporary file is never left behind by an early return.
class TempFileGuard {
 public:
  TempFileGuard(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~TempFileGuard() {
    if (!committed_) remove_at(dir_, name_);
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void commit() { committed_ = true; }
  const std::string& name() const { return name_; }

 private:
  int dir_;
  std::string name_;
  bool committed_ = false;
};

// renameat(2): replaces an existing target atomically.
SysStatus rename_replace(int from_dir, std::string_view from, int to_dir, std::string_view to);
// renameat2 RENAME_NOREPLACE: EEXIST when the target exists.
SysStatus rename_noreplace(int from_dir, std::string_view from, int to_dir, std::string_view to);
// renameat2 RENAME_EXCHANGE: both names must exist (ENOENT otherwise).
SysStatus rename_exchange(int dir_a, std::string_view a, int dir_b, std::string_view b);

// flock LOCK_EX on `fd`; with `wait` false, EWOULDBLOCK while another open
// file holds it. Interrupted waits are repeated.
SysStatus lock_exclusive(int fd, bool wait);

// True when both handles are directories with the same device and inode.
SysResult<bool> same_directory(int a, int b);

// The file version string: device, inode, size, modification time (s, ns)
// and status-change time (s, ns) joined by ':'. The device prints as its
// unsigned 64-bit value, inode and size unsigned, the times signed.
std::string version_string(const struct stat& st);

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_ms();

// A listing of a directory through its own duplicate of the handle.
class DirectoryReader {
 public:
  struct Entry {
    std::string name;           // bytes as listed; never "" (NUL-terminated)
    std::size_t listed_length;  // the length the listing reports (strlen here)
    unsigned char type;         // d_type (DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN, ...)
  };
  static SysResult<DirectoryReader> open(int dir);
  DirectoryReader(DirectoryReader&& other) noexcept;
  DirectoryReader& operator=(DirectoryReader&& other) noexcept;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  ~DirectoryReader();

  // The next entry ("." and ".." included), nullopt at the end; an error of
  // the listing is the errno readdir set.
  SysResult<std::optional<Entry>> next();

 private:
  explicit DirectoryReader(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

}  // namespace orvane::file_io
