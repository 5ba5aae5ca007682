// The files that rotation left beside a log (santa.log.0, santa.log.1.gz,
// santa.log-20241216, santa.log.2024-12-16-1200.gz, ...), as one look at the directory found
// them, and lookups over that look.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_status.h"

namespace tarnwick {

class RotatedFiles {
 public:
  // Where a name puts a file in its rotation.
  struct Name {
    enum class Scheme { numbered, dated };
    Scheme scheme = Scheme::numbered;
    // Orders the names of one scheme, the newer the greater: numbered files count up with
    // age (santa.log.0 is the newest), dated ones carry when they were rotated.
    std::string key;
    std::string compression;  // ".gz", ".bz2", ...; empty when not compressed
    bool newerThan(const Name& other) const { return scheme == other.scheme && key > other.key; }
  };

  // santa.log.N (N up to 1000) and santa.log followed by '-', '.' or '_' and a date
  // (YYYYMMDD, then perhaps a time or more digits, with or without separators), each perhaps
  // with a compression suffix; nothing for any other name (santa.log-backup, santa.log.old).
  static std::optional<Name> parseName(std::string_view name, std::string_view base);

  struct File {
    std::string name;
    std::string path;
    platform::FileStatus status;
    Name rotation;
  };

  // Lists `directory` once and keeps the regular files with rotated names of `base`, oldest
  // first within each scheme. Throws platform::SystemError when the directory cannot be
  // listed.
  static RotatedFiles scan(const std::string& directory, const std::string& base);

  const std::vector<File>& files() const noexcept { return files_; }
  const File* withIdentity(const platform::FileIdentity& identity) const;
  // A file named santa.log.N, compressed or not.
  const File* withNumber(int n) const;
  // The first file rotated after a file named `older` whose data last changed at
  // `modifiedNs`: of the same scheme, newer by name and changed no earlier (one changed
  // before is left from another run of the rotation, not newer).
  const File* nextAfter(const Name& older, std::int64_t modifiedNs) const;

 private:
  std::vector<File> files_;
};

}  // namespace tarnwick
