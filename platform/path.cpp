/*
 * Splits a path at its last slash by text alone: "/a/b/" gives "/a/b" and an empty base name.
 */
#include "platform/path.h"

namespace tarnwick::platform {

std::string parentDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Without a slash, npos + 1 wraps to 0 and the whole path is returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace tarnwick::platform
