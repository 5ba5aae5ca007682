/*
 * Loops over write(2), advancing past whatever each call took until nothing is left.
 */
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace tarnwick::platform {

void writeAll(int fd, std::string_view bytes, std::string_view path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Zero is not an error return, so errno would be stale here.
      throw WriteError(path, n < 0 ? errno : EIO, written);
    }
  }
}

}  // namespace tarnwick::platform
