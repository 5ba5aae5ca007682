#include "platform/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/read_at.h"

namespace tarnwick::platform {

ReadFile ReadFile::open(const std::string& path, Links links) {
  return ReadFile(
      FileDescriptor::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::follow ? 0 : O_NOFOLLOW)));
}

FileStatus ReadFile::status() const { return statusOf(file_); }

std::int64_t ReadFile::seekToEnd() {
  const off_t end = ::lseek(file_.get(), 0, SEEK_END);
  if (end < 0) throw SystemError("seek", path(), errno);
  return end;
}

void ReadFile::seekTo(std::int64_t offset) {
  if (::lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw SystemError("seek", path(), errno);
}

std::size_t ReadFile::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(file_.get(), buffer, size);
    // A short read is handed back as it is, unlike in readAt, which goes on until the buffer is
    // full.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw SystemError("read", path(), errno);
  }
}

std::size_t ReadFile::readAt(std::int64_t offset, char* buffer, std::size_t size) {
  // The qualifier is needed because the member's name hides the free function.
  return platform::readAt(file_.get(), buffer, size, static_cast<std::uint64_t>(offset), path());
}

void ReadFile::sync() {
  if (::fsync(file_.get()) != 0) throw SystemError("fsync", path(), errno);
}

}  // namespace tarnwick::platform
