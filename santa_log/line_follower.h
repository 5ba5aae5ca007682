// Reads a log that another process appends to, a block of whole lines at a time, and keeps
// reading across the log's rotation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/read_file.h"

namespace tarnwick {

class LineFollower {
 public:
  // Opens the file at `path`, positioned at its beginning. Throws platform::SystemError.
  explicit LineFollower(std::string path);

  // Moves to the end of the data: what is already there is never read.
  void seekToEnd();

  // Reads up to the end of the data, handing over blocks of whole lines: every block ends
  // with '\n' and holds no partial line. An unterminated last line is held back until its
  // '\n' arrives. At the end of the data:
  //  - if the path now names another file (rotated by renaming), the old file is read to
  //    its end, then the new one from its beginning;
  //  - if the file became shorter than what was read (truncated in place), it is read again
  //    from its beginning;
  //  - if nothing is at the path (renamed, new file not there yet), the old file stays open.
  // Throws platform::SystemError on a read failure; whatever onLines throws passes through.
  void readAvailable(const std::function<void(std::string_view lines)>& onLines);

  void close() noexcept { file_.close(); }

 private:
  bool readChunk(const std::function<void(std::string_view)>& onLines);
  void restartAt(platform::ReadFile file);

  std::string path_;
  platform::ReadFile file_;
  platform::FileIdentity identity_;
  std::int64_t position_ = 0;  // bytes of the current file consumed so far
  std::string partial_;        // an unterminated line waiting for its '\n'
  std::unique_ptr<char[]> buffer_;
};

}  // namespace tarnwick
