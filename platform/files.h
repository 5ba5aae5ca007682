// File operations the logic needs, over POSIX.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_descriptor.h"

namespace tarnwick::platform {

// A file opened for appending whole records. Move-only; closes on destruction.
class AppendFile {
 public:
  // Opens an existing file write-only in append mode; never creates or truncates it.
  // Throws SystemError.
  static AppendFile open(const std::string& path);

  // Appends all bytes. If the write fails part-way, the bytes it did append are cut
  // off again, so that the file never holds a partial record; then throws.
  void append(std::string_view bytes);
  // Flushes the file's data to stable storage. Throws SystemError.
  void sync();
  // Closes now; errors are ignored (the data that matters was synced).
  void close() noexcept;

  const std::string& path() const noexcept { return file_.path(); }

 private:
  explicit AppendFile(FileDescriptor file) noexcept : file_(std::move(file)) {}
  FileDescriptor file_;
};

// Creates an empty file (mode 0666 less the umask) when nothing exists at path; a new
// file and its directory are flushed to stable storage so that the file survives a
// crash. Anything already at path is left alone. Throws SystemError.
void createFileIfMissing(const std::string& path);

// Creates the directory and any missing parents (mode 0777 less the umask), like
// "mkdir -p"; an existing directory is success. Throws SystemError.
void createDirectories(const std::string& path);

}  // namespace tarnwick::platform
