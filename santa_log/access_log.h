// log.json as the worker keeps it: always the file that its path names, made again when it is
// missing, and holding whole lines only, whatever others do to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tarnwick {

class AccessLog {
 public:
  // Makes log.json's directory (0755) and log.json (0644) when missing, opens it for
  // appending and cuts off a partial last line. Throws platform::SystemError, or
  // platform::UnsafeFileError for a file that is not ours to write.
  explicit AccessLog(std::string path);

  // Appends one record (its JSON object and line feed) and flushes it, as writeRecord does;
  // a partial last line left by someone else is cut off first. False when the file was
  // removed, before the write (nothing is written then) or while it was written (the record
  // is then in no file anyone can read): the caller follows the path and appends it again.
  // The file is looked at after each record; before one only when that look is not known to
  // still hold (the first record, one after followPath(), one after a change by someone else),
  // so that a stream of records costs one write, one flush and one fstat each.
  // Throws (logged) as writeRecord does.
  bool append(std::string_view record);

  // When the path no longer names the open file (renamed, replaced, removed, or its directory
  // removed), goes on in the file at the path, made anew if missing, and says so in one log
  // line; otherwise cuts off a partial last line that someone else left. True when it
  // changed files.
  bool followPath();
  // The same, when a second has passed since the last look: under a steady stream of records.
  bool followPathIfDue();

  // The open file's identity and where its data ends.
  platform::FileIdentity identity() const noexcept { return identity_; }
  platform::FileStatus status() const { return file_->status(); }
  std::int64_t size() const noexcept { return end_; }

 private:
  void open();
  // Compares the open file with what this handle wrote; cuts off a partial last line.
  void settle(const platform::FileStatus& now);

  const std::string path_;
  std::optional<platform::AppendFile> file_;
  platform::FileIdentity identity_;
  std::int64_t end_ = 0;
  // The last look at the file, after our own last record, still describes it.
  bool statusKnown_ = false;
  std::chrono::steady_clock::time_point lastLook_;
};

// Where the whole lines of `file` (`size` bytes) end: just after its last line feed, 0 when it
// has none. Reads backwards from the end, a block at a time. Throws platform::SystemError.
std::int64_t endOfWholeLines(const platform::AppendFile& file, std::int64_t size);

}  // namespace tarnwick
