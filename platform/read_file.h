// A file opened for reading, and what a path names now: enough to follow a growing log.
#pragma once

#include <sys/types.h>

#include <cstddef>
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
};

// Read-only handle. Move-only; closes on destruction. Every failure throws SystemError
// naming the operation and the path.
class ReadFile {
 public:
  static ReadFile open(const std::string& path);

  // The open file itself, whatever its path names meanwhile.
  FileStatus status() const;
  // Moves to the end of the data; returns the new position.
  std::int64_t seekToEnd();
  void seekTo(std::int64_t offset);
  // Reads at the current position; 0 at the end of the data.
  std::size_t read(char* buffer, std::size_t size);
  // Closes now; errors are ignored (nothing was written).
  void close() noexcept;

  const std::string& path() const noexcept { return file_.path(); }

 private:
  explicit ReadFile(FileDescriptor file) noexcept : file_(std::move(file)) {}
  FileDescriptor file_;
};

// What `path` names now (symbolic links followed). Empty when nothing is there;
// throws SystemError for any other failure.
std::optional<FileStatus> statPath(const std::string& path);

}  // namespace tarnwick::platform
