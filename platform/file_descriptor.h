// An owned POSIX file descriptor, shared by the platform's file handles.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace tarnwick::platform {

// open(2), retried when a signal interrupts it; -1 with errno set on failure.
int openRetrying(const std::string& path, int flags, mode_t mode = 0) noexcept;

// Owns a descriptor and remembers the path it was opened from, for error messages.
// Move-only; closes on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  FileDescriptor(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}
  // Opens path or throws SystemError("open", path, reason).
  static FileDescriptor open(const std::string& path, int flags);

  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  int get() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  // Closes now. Returns 0, or the errno value of a failed close(2): the descriptor is
  // gone either way, and most callers have flushed what matters before.
  int close() noexcept;

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace tarnwick::platform
