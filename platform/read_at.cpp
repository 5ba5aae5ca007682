/*
 * Fills a buffer from a given file offset by repeating pread until the buffer is full or the file
 * ends.
 */
#include "platform/read_at.h"

#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace tarnwick::platform {

std::size_t readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset, std::string_view path) {
  std::size_t read = 0;
  while (read < size) {
    // Asks only for the rest: with 100 of 300 bytes read from offset 50, the next call wants 200
    // at 150.
    const ssize_t n = ::pread(fd, buffer + read, size - read, static_cast<off_t>(offset + read));
    if (n > 0) {
      read += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw SystemError("read", path, errno);
    }
  }
  return read;
}

}  // namespace tarnwick::platform
