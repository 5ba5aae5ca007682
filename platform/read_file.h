// A file opened for reading: enough to follow a growing log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/file_status.h"

namespace tarnwick::platform {

// What opening a path does with a symbolic link at its last component.
enum class Links { follow, refuse };

// Read-only handle. Move-only; closes on destruction. Every failure throws SystemError
// naming the operation and the path.
class ReadFile {
 public:
  // Never blocks on a FIFO. With Links::refuse, a symbolic link at the last component fails
  // with ELOOP.
  static ReadFile open(const std::string& path, Links links = Links::follow);

  // The open file itself, whatever its path names meanwhile.
  FileStatus status() const;
  // Moves to the end of the data; returns the new position.
  std::int64_t seekToEnd();
  void seekTo(std::int64_t offset);
  // Reads at the current position; 0 at the end of the data.
  std::size_t read(char* buffer, std::size_t size);
  // Reads at `offset` without moving the position; fewer bytes only at the end of the data.
  std::size_t readAt(std::int64_t offset, char* buffer, std::size_t size);
  // Flushes the file's data to stable storage, whoever wrote it.
  void sync();

  const std::string& path() const noexcept { return file_.path(); }
  int descriptor() const noexcept { return file_.get(); }

 private:
  explicit ReadFile(FileDescriptor file) noexcept : file_(std::move(file)) {}
  FileDescriptor file_;
};

}  // namespace tarnwick::platform
