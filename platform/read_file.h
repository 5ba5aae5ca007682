// A file opened for reading, and what a path names now: enough to follow a growing log.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A file of our own, opened with `flags` plus O_NOFOLLOW, O_NONBLOCK (a FIFO planted at the
// path must fail the open, not hang it; the descriptor stays non-blocking) and O_CLOEXEC.
// Nothing when nothing is at path. Refuses a symbolic link at the last component, anything
// but a regular file and a file that another user owns (throws UnsafeFileError); throws
// SystemError for the rest.
struct OwnFile {
  FileDescriptor file;
  FileStatus status;
};
std::optional<OwnFile> openOwnFile(const std::string& path, int flags);

// Read-only handle. Move-only; closes on destruction. Every failure throws SystemError
// naming the operation and the path.
class ReadFile {
 public:
  // Never blocks on a FIFO. With followLinks false, a symbolic link at the last component
  // fails with ELOOP.
  static ReadFile open(const std::string& path, bool followLinks = true);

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
  friend std::optional<std::string> readOwnedFile(const std::string& path, std::size_t maxBytes);
  explicit ReadFile(FileDescriptor file) noexcept : file_(std::move(file)) {}
  FileDescriptor file_;
};

// What `path` names now (symbolic links followed). Empty when nothing is there;
// throws SystemError for any other failure.
std::optional<FileStatus> statPath(const std::string& path);

// The content of a small file of our own; empty when nothing is there. Refuses a symbolic
// link at the last component, anything but a regular file, a file that another user owns
// and one longer than maxBytes (throws UnsafeFileError). Throws SystemError for the rest.
std::optional<std::string> readOwnedFile(const std::string& path, std::size_t maxBytes);

// The names in a directory, "." and ".." left out. Throws SystemError.
std::vector<std::string> listDirectory(const std::string& path);

// Removes the file at path; nothing there counts as success. Throws SystemError.
void removeFile(const std::string& path);

}  // namespace tarnwick::platform
