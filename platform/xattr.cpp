#include "platform/xattr.h"

#include <algorithm>
#include <cerrno>

#include <sys/xattr.h>

namespace tarnwick::platform {

std::optional<std::string> readExtendedAttribute(const char* path, const char* name) {
  ssize_t size = ::getxattr(path, name, nullptr, 0);
  if (size < 0) return std::nullopt;
  // A zero-size read would report the size again instead of reading, so the empty value is
  // answered from the size alone.
  if (size == 0) return std::string();

  // The value may change between asking its size and reading it; ERANGE means it grew. The
  // buffer at least doubles on each retry, so even a value that keeps changing is caught up
  // with long before the attempts run out (values are at most 64 KiB).
  constexpr int attempts = 16;
  std::size_t capacity = static_cast<std::size_t>(size);
  std::string value;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    value.resize(capacity);
    const ssize_t read = ::getxattr(path, name, value.data(), value.size());
    if (read >= 0) {
      value.resize(static_cast<std::size_t>(read));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
    size = ::getxattr(path, name, nullptr, 0);
    if (size < 0) return std::nullopt;
    capacity = std::max(static_cast<std::size_t>(size), capacity * 2);
  }
  return std::nullopt;
}

}  // namespace tarnwick::platform
