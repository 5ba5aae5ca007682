// One open file's bytes turned into blocks of whole lines, each line within a length limit.
// It notices when the bytes before its position change under it, and says so; what to do
// then is its caller's choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_status.h"
#include "santa_log/log_file.h"
#include "santa_log/read_position.h"

namespace tarnwick {

class LineReader {
 public:
  enum class Outcome {
    lines,      // a chunk was read and its whole lines handed over
    endOfData,  // nothing more for now
    rewritten,  // the bytes before what was read are no longer those read: nothing handed over
  };

  // Reads `file` from `offset`, which must follow a line feed (or be 0); `name` stands for
  // it in messages. Throws platform::SystemError.
  LineReader(LogFile file, std::string name, std::int64_t offset, std::size_t maxLineLength);
  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // Reads one chunk and hands over its whole lines in one block that ends with '\n'; a line
  // longer than the limit is left out (one error line says so) and an unterminated last
  // line held back until its '\n' arrives. With `watch`, the bytes just before the chunk are
  // compared with those read last, so that a file truncated and refilled since is reported
  // rather than read from the old offset (plain files only). Throws platform::SystemError; whatever onLines
  // throws passes through.
  Outcome read(const std::function<void(std::string_view lines)>& onLines, bool watch);

  // True when the file, whose status is `now`, is shorter than what was read or no longer
  // holds the bytes before the position (plain files only).
  bool rewrittenSince(const platform::FileStatus& now);
  // Forgets a partial line: the file is left and the line will never be completed.
  void dropUnfinishedLine();

  // The position after the last whole line handed over or skipped.
  ReadPosition position() const;
  // Inside onLines: the position just after `line`, one of the block's lines (without '\n').
  ReadPosition positionAfter(std::string_view line) const;
  // Nothing read yet.
  bool untouched() const noexcept { return boundary_ == 0 && consumed_ == 0; }

  const platform::FileIdentity& identity() const noexcept { return identity_; }
  const std::string& name() const noexcept { return name_; }
  LogFile& file() noexcept { return file_; }
  // Gives the file back, for someone to read it again.
  LogFile release() && { return std::move(file_); }

 private:
  bool holdsWhatWasRead();
  void deliver(std::string_view block, const std::function<void(std::string_view)>& onLines);
  void deliverLines(const char* from, const char* to, const std::function<void(std::string_view)>& onLines);
  void skipped(std::int64_t length);

  LogFile file_;
  std::string name_;
  platform::FileIdentity identity_;
  std::size_t maxLineLength_;

  std::int64_t consumed_ = 0;  // bytes of the file read so far
  std::int64_t boundary_ = 0;  // just after the last whole line handed over or skipped
  std::string tail_;           // the bytes just before boundary_, at most ReadPosition::tailBytes
  std::string lastRead_;       // the last bytes read before consumed_
  std::string partial_;        // an unterminated line waiting for its '\n'
  bool skipping_ = false;      // inside a line longer than the limit
  std::int64_t skippedLength_ = 0;
  std::string skippedTail_;  // the last bytes of the line being skipped

  // The block being handed over: where it starts.
  const char* blockData_ = nullptr;
  std::int64_t blockStart_ = 0;

  std::unique_ptr<char[]> buffer_;
};

}  // namespace tarnwick
