// An exclusive advisory lock (flock) on a lock file, held for as long as its
// holder lives. The lock belongs to the open file: it ends when the holder is
// destroyed or the process ends, and a program this one starts never
// inherits it (the descriptor is close-on-exec).
#pragma once

#include <string>

#include "common/status.h"

namespace orvane {

class LockFile {
 public:
  // Opens `path` for reading and writing (created with mode 0600 when
  // missing, never truncated) and takes the exclusive lock without waiting.
  // A symbolic link or anything but a regular file at `path` is refused.
  // Errors: "lock_file_busy: <path>" while another holder has the lock (in
  // this process or another), "<path>: <system error>" otherwise.
  static Result<LockFile> acquire(const std::string& path);

  LockFile() = default;
  ~LockFile();
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Gives the lock up now rather than at destruction.
  void release();

 private:
  LockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

inline constexpr char kLockFileBusy[] = "lock_file_busy";

}  // namespace orvane
