// The files that rotation left beside a log: santa.log.0, santa.log.1, santa.log-20241216,
// ..., as one look at the directory found them, and lookups over that look.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/read_file.h"

namespace tarnwick {

class RotatedFiles {
 public:
  struct File {
    std::string name;
    std::string path;
    platform::FileStatus status;
  };

  // "santa.log.3" -> 3; nothing for any other name.
  static std::optional<unsigned> rotationNumber(std::string_view name, std::string_view base);
  // A name that rotation gives the older content of `base`; compressed ones cannot hold our
  // bytes as they were.
  static bool isRotatedName(std::string_view name, std::string_view base);

  // Lists `directory` once and keeps the regular files with rotated names of `base`, sorted
  // by name. Throws platform::SystemError when the directory cannot be listed.
  static RotatedFiles scan(const std::string& directory, const std::string& base);

  const std::vector<File>& files() const noexcept { return files_; }
  const File* withIdentity(const platform::FileIdentity& identity) const;
  bool holds(const platform::FileIdentity& identity) const { return withIdentity(identity) != nullptr; }
  // The files rotated after `older`, oldest first: after santa.log.N come santa.log.N-1, ...,
  // santa.log.0; one changed before santa.log.N was is left from another scheme, not newer.
  std::vector<const File*> newerThan(const File& older) const;

 private:
  std::string base_;
  std::vector<File> files_;
};

}  // namespace tarnwick
