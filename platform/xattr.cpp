#include "platform/xattr.h"

#include <cerrno>

#include <sys/xattr.h>

namespace tarnwick::platform {

std::optional<std::string> readExtendedAttribute(const char* path, const char* name) {
  // The value may change between asking its size and reading it; ERANGE means it grew, so ask
  // again. A writer that keeps it growing forever gets a bounded number of tries.
  constexpr int kAttempts = 8;
  std::string value;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const ssize_t size = ::getxattr(path, name, nullptr, 0);
    if (size < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t read = ::getxattr(path, name, value.data(), value.size());
    if (read >= 0) {
      value.resize(static_cast<std::size_t>(read));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tarnwick::platform
