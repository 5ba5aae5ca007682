// What a path or an open file names: identity, size, type, owner, times.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_descriptor.h"

namespace tarnwick::platform {

// Which file an open handle or a path refers to.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStatus {
  FileIdentity identity;
  std::int64_t size = 0;
  bool regular = false;  // a regular file
  uid_t owner = 0;
  std::int64_t modifiedNs = 0;  // last data change, nanoseconds since the epoch
  nlink_t links = 0;
  mode_t permissions = 0;  // the mode's permission and set-ID bits
};

// The status of an open file. Throws SystemError.
FileStatus statusOf(const FileDescriptor& file);

// What `path` names now (symbolic links followed). Empty when nothing is there;
// throws SystemError for any other failure.
std::optional<FileStatus> statPath(const std::string& path);

}  // namespace tarnwick::platform
