// Writing a whole buffer to a descriptor. On its own, so that a program may link it alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::platform {

// How much of a buffer writeAll wrote, and why it stopped short: an errno value, 0 when
// it wrote everything.
struct WriteOutcome {
  std::size_t written = 0;
  int error = 0;
};

// Writes all of `bytes` to fd, retrying short writes and EINTR. A write that takes
// nothing from a non-empty buffer makes no progress and stops it with EIO.
WriteOutcome writeAll(int fd, std::string_view bytes) noexcept;

}  // namespace tarnwick::platform
