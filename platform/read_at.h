// Reading a whole range of a file at an offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::platform {

// How much readAt read, and why it stopped short: an errno value, or 0 at the end of the file.
struct ReadOutcome {
  std::size_t read = 0;
  int error = 0;
};

// Reads `size` bytes at `offset` with pread(2), retrying short reads and EINTR; stops early
// only at the end of the file or on a failure. The descriptor's own offset does not move.
ReadOutcome readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) noexcept;

}  // namespace tarnwick::platform
