// File operations the logic needs, over POSIX: our own files, appending, directories.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/file_status.h"

namespace tarnwick::platform {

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

// The content of a small file of our own; empty when nothing is there. Refuses a symbolic
// link at the last component, anything but a regular file, a file that another user owns
// and one longer than maxBytes (throws UnsafeFileError). Throws SystemError for the rest.
std::optional<std::string> readOwnedFile(const std::string& path, std::size_t maxBytes);

// A file opened for appending whole records. Move-only; closes on destruction.
class AppendFile {
 public:
  // Opens a file of our own for appending records (and reading), creating it with exactly `mode` when missing
  // (whatever the umask). Refuses a symbolic link at the last component, anything but a
  // regular file, a file with more than one link and a file that another user owns (throws
  // UnsafeFileError); takes write access for group and others away from an existing one.
  // Throws SystemError for the rest.
  static AppendFile openOwned(const std::string& path, mode_t mode = 0644);

  // Appends all bytes. If the write fails part-way, the bytes it did append are cut
  // off again, so that the file never holds a partial record; then throws.
  void append(std::string_view bytes);
  // Flushes the file's data to stable storage. Throws SystemError.
  void sync();
  // Removes the last `bytes` that this handle appended (a record whose flush failed must
  // not stay behind, half-known to the disk). Best effort: failures are ignored.
  void cutBack(std::size_t bytes) noexcept;
  // Shortens the file to `size` bytes. Throws SystemError.
  void truncate(std::int64_t size);
  // The open file itself. Throws SystemError.
  FileStatus status() const;
  // Reads at `offset`; fewer bytes only at the end of the data. Only for a file opened with
  // openOwned. Throws SystemError.
  std::size_t readAt(std::int64_t offset, char* buffer, std::size_t size) const;

  const std::string& path() const noexcept { return file_.path(); }
  int descriptor() const noexcept { return file_.get(); }

 private:
  explicit AppendFile(FileDescriptor file) noexcept : file_(std::move(file)) {}
  FileDescriptor file_;
};

// A small file of our own rewritten in place, for state that changes often: no new file and
// no rename each time. Move-only; closes on destruction.
class InPlaceFile {
 public:
  // As AppendFile::openOwned, without append mode.
  static InPlaceFile openOwned(const std::string& path, mode_t mode = 0644);
  // Writes bytes at the start of the file in one call; a crash of the process leaves the old
  // bytes or the new ones. Throws SystemError.
  void overwrite(std::string_view bytes);

 private:
  explicit InPlaceFile(FileDescriptor file) noexcept : file_(std::move(file)) {}
  FileDescriptor file_;
};

// Creates an empty file with exactly `mode` (whatever the umask) when nothing exists at
// path; a new file and its directory are flushed to stable storage so that the file
// survives a crash. Anything already at path is left alone; a symbolic link there is never
// followed. Throws SystemError.
void createFileIfMissing(const std::string& path, mode_t mode = 0644);

// Creates the directory and any missing parents, like "mkdir -p", each new one with
// exactly `mode` (whatever the umask); an existing directory is success and is left as it
// is. Throws SystemError.
void createDirectories(const std::string& path, mode_t mode = 0755);

// The names in a directory, "." and ".." left out. Throws SystemError.
std::vector<std::string> listDirectory(const std::string& path);

// Removes the file at path; nothing there counts as success. Throws SystemError.
void removeFile(const std::string& path);

}  // namespace tarnwick::platform
