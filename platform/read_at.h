// Reading a whole range of a file at an offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::platform {

// Reads `size` bytes at `offset` with pread(2), retrying short reads and EINTR, and returns
// how many it read: fewer only at the end of the file. The descriptor's own offset does not
// move. Throws SystemError("read", path, errno).
std::size_t readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset, std::string_view path);

}  // namespace tarnwick::platform
