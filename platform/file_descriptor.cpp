/*
 * Opens descriptors through one retrying call and gives each a single owner. Closing or moving
 * away sets fd_ to -1, so a later close, the destructor's included, does nothing.
 */
#include "platform/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace tarnwick::platform {

int openRetrying(const std::string& path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileDescriptor FileDescriptor::open(const std::string& path, int flags) {
  const int fd = openRetrying(path, flags);
  if (fd < 0) throw SystemError("open", path, errno);
  return FileDescriptor(fd, path);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

int FileDescriptor::close() noexcept {
  if (fd_ < 0) return 0;
  // fd_ is cleared before close(2) runs, and a call that fails with EINTR is not repeated: the
  // number may already belong to another open file.
  const int closed = ::close(std::exchange(fd_, -1));
  return closed == 0 ? 0 : errno;
}

}  // namespace tarnwick::platform
