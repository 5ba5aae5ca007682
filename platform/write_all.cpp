#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace tarnwick::platform {

WriteOutcome writeAll(int fd, std::string_view bytes) noexcept {
  WriteOutcome outcome;
  while (outcome.written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
    if (n > 0) {
      outcome.written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      outcome.error = n < 0 ? errno : EIO;
      break;
    }
  }
  return outcome;
}

}  // namespace tarnwick::platform
