// Writing a whole buffer to a descriptor. On its own, so that a program may link it alone.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error.h"

namespace tarnwick::platform {

// A write that stopped short: what write(2) said, and how many bytes had gone out before it,
// so that the caller can take them back.
class WriteError : public SystemError {
 public:
  WriteError(std::string_view path, int errnum, std::size_t written)
      : SystemError("write", path, errnum), written_(written) {}
  std::size_t written() const noexcept { return written_; }

 private:
  std::size_t written_;
};

// Writes all of `bytes` to fd, retrying short writes and EINTR. A write that takes nothing
// from a non-empty buffer makes no progress and stops it with EIO. Throws WriteError.
void writeAll(int fd, std::string_view bytes, std::string_view path);

}  // namespace tarnwick::platform
