#include "platform/read_at.h"

#include <unistd.h>

#include <cerrno>

namespace tarnwick::platform {

ReadOutcome readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) noexcept {
  ReadOutcome outcome;
  while (outcome.read < size) {
    const ssize_t n =
        ::pread(fd, buffer + outcome.read, size - outcome.read, static_cast<off_t>(offset + outcome.read));
    if (n > 0) {
      outcome.read += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      outcome.error = errno;
      break;
    }
  }
  return outcome;
}

}  // namespace tarnwick::platform
