/*
 * Opens a lock file, checks it and takes the lock, and ties the lock to the descriptor that a
 * LockFile owns. Moving hands the descriptor over, and -1 marks a holder that has none.
 */
#include "common/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orvane {

namespace {

Status fail(const std::string& path, int error) {
  return Status::Error(path + ": " + std::strerror(error));
}

}  // namespace

Result<LockFile> LockFile::acquire(const std::string& path) {
  int fd;
  // O_NONBLOCK: a FIFO left at the path must not stall the open.
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(path, errno);
  // From here the holder owns the descriptor, so each early return below closes it.
  LockFile holder(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(path, errno);
  if (!S_ISREG(st.st_mode)) return fail(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return Status::Error(std::string(kLockFileBusy) + ": " + path);
    return fail(path, errno);
  }
  return holder;
}

LockFile::~LockFile() { release(); }

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  // The lock held so far is given up first; a self-move must skip this or it would lose its own
  // lock.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void LockFile::release() {
  // Closing the only descriptor of the open file drops its lock.
  if (fd_ >= 0) ::close(fd_);
  // Makes a second release, or the destructor after one, do nothing.
  fd_ = -1;
}

}  // namespace orvane
