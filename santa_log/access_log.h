// log.json as the worker keeps it: always the file that its path names, made again when it is
// missing, and holding whole lines only, whatever others do to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tarnwick {

class AccessLog {
 public:
  // Makes log.json's directory (0755) and log.json (0644) when missing, opens it for
  // appending and cuts off a partial last line. Throws platform::SystemError, or
  // platform::UnsafeFileError for a file that is not ours to write.
  explicit AccessLog(std::string path);

  // Appends one record (its JSON object and line feed) and flushes it, as writeRecord does.
  // The file is looked at before a record only when no look since the last wait describes it
  // (the first record of a pass, the first after followPath()): a partial last line left by
  // someone else is cut off first, and when the file was removed nothing is written and false
  // is returned; the caller follows the path and appends it again. A run of records is looked
  // at once, by confirm(), so that a record costs one write and one flush. Throws (logged) as
  // writeRecord does.
  bool append(std::string_view record);
  // Looks at the file after the records appended since the last look, before anyone relies on
  // them: when it was removed meanwhile, they are written again into a new one (they are in no
  // file anyone can read); when someone else changed it meanwhile, the change is told and our
  // records that follow an unfinished line of theirs are written again after it is cut off.
  // True when the file is not what this handle's appends alone made it (size() tells where it
  // ends now). Throws platform::SystemError, or as writeRecord does.
  bool confirm();

  // When the path no longer names the open file (renamed, replaced, removed, or its directory
  // removed), goes on in the file at the path, made anew if missing, and says so in one log
  // line; otherwise cuts off a partial last line that someone else left. Confirms the records
  // since the last look as confirm() does; the next record looks before it is written. True
  // when it changed files or the file was changed.
  bool followPath();
  // The same, when a second has passed since the last look: under a steady stream of records.
  bool followPathIfDue();

  // The open file's identity and where its data ends.
  platform::FileIdentity identity() const noexcept { return identity_; }
  platform::FileStatus status() const { return file_->status(); }
  std::int64_t size() const noexcept { return end_; }

 private:
  void open();
  bool look(bool streaming);
  // Compares the open file with what this handle wrote; cuts off a partial last line.
  void settle(const platform::FileStatus& now);
  void writeAgain(std::string_view records);

  const std::string path_;
  std::optional<platform::AppendFile> file_;
  platform::FileIdentity identity_;
  std::int64_t end_ = 0;
  // No wait since the last look: only our own appends came after it.
  bool statusKnown_ = false;
  // The records appended since the last look, one after the other, and their lengths.
  std::string unconfirmed_;
  std::vector<std::size_t> unconfirmedSizes_;
  std::chrono::steady_clock::time_point lastLook_;
};

// Where the whole lines of `file` (`size` bytes) end: just after its last line feed, 0 when it
// has none. Reads backwards from the end, a block at a time. Throws platform::SystemError.
std::int64_t endOfWholeLines(const platform::AppendFile& file, std::int64_t size);

}  // namespace tarnwick
