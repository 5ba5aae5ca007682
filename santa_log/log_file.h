// A log file read from front to back as it was written: a plain file, or one compressed with
// gzip (by its name's ".gz") and read through the compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/read_file.h"
#include "santa_log/read_position.h"

namespace tarnwick {

class LogFile {
 public:
  // Compressed files whose form has no reader here (.bz2, .xz, ...).
  static bool unreadableCompression(std::string_view name);

  // Opens `path`, through gzip when its name ends in ".gz". With Links::refuse, a
  // symbolic link at the last component fails with ELOOP. Throws platform::SystemError.
  static LogFile open(const std::string& path, platform::Links links = platform::Links::follow);
  explicit LogFile(platform::ReadFile file);
  LogFile(LogFile&&) noexcept;
  LogFile& operator=(LogFile&&) noexcept;
  ~LogFile();

  bool compressed() const noexcept { return gzip_ != nullptr; }
  // The file on disk (its size is the compressed size for a compressed one).
  platform::FileStatus status() const { return file_.status(); }
  const std::string& path() const noexcept { return file_.path(); }

  // Moves to `offset` of the content; a compressed file is decompressed up to there (from its
  // start when moving back). Past the end of a compressed file: at its end.
  void seekTo(std::int64_t offset);
  // Reads at the current position; 0 at the end of the content. A compressed file that ends
  // inside its stream (still being written, or damaged) throws platform::UnsafeFileError at
  // that end rather than seem to end there. Throws platform::SystemError.
  std::size_t read(char* buffer, std::size_t size);
  // Reads until `size` bytes or the end of the content.
  std::size_t readFully(char* buffer, std::size_t size);

  // A plain file's content at `offset`, the position left where it was; fewer bytes only at
  // the end. Only for plain files (the reader watches santa.log, never a compressed file).
  std::size_t readAt(std::int64_t offset, char* buffer, std::size_t size);
  std::int64_t seekToEnd();

  enum class Holds {
    no,      // shorter than the position, or other bytes before it
    upTo,    // the bytes before the position, and nothing after them
    beyond,  // the bytes before the position, and more after them
  };
  // Whether the content holds, just before `at`'s offset, the bytes `at` describes. Moves
  // the position. Throws platform::SystemError.
  Holds holds(const ReadPosition& at);
  // The first `size` bytes of the content (fewer when it is shorter). Moves the position.
  std::string head(std::size_t size);

 private:
  struct Gzip;
  platform::ReadFile file_;
  std::unique_ptr<Gzip> gzip_;
};

}  // namespace tarnwick
