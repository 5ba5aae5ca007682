// Reads a log that another process appends to, a block of whole lines at a time, and keeps
// reading across the log's rotation, whether by renaming or by copying and truncating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/read_file.h"
#include "santa_log/read_position.h"

namespace tarnwick {

class LineFollower {
 public:
  struct Options {
    // Longer lines (without their '\n') are skipped, whatever their length, in bounded memory.
    std::size_t maxLineLength = 64 * 1024;
    // Told about skipped lines and lines that may have been lost; one message each.
    std::function<void(const std::string&)> report;
  };

  // How resume() found its way back.
  enum class Resumed {
    inPlace,      // santa.log is the same file, grown or not
    fromRotated,  // the rest of an older file first (renamed, or copied before a truncation)
    fromStart,    // santa.log was rewritten in place and no copy was found: from its beginning
    atEnd,        // no file holds the position: at the end of santa.log
  };

  // Opens the file at `path`, positioned at its beginning. Throws platform::SystemError.
  explicit LineFollower(std::string path);
  LineFollower(std::string path, Options options);
  LineFollower(LineFollower&&) noexcept = default;

  // Moves to the end of the data: what is already there is never read.
  void seekToEnd();
  // Goes on from a position handed out earlier, possibly by another process: in santa.log
  // when it still holds the bytes before it; else in the file among santa.log's rotated
  // siblings that does (by identity, then by content), followed by the newer rotated files
  // and santa.log from its beginning; else as the result says.
  Resumed resume(const ReadPosition& from);

  // Reads up to the end of the data, handing over blocks of whole lines: every block ends
  // with '\n' and holds no partial line. An unterminated last line is held back until its
  // '\n' arrives. Each time, and at the end of the data:
  //  - if the path now names another file (rotated by renaming), the old file is read to
  //    its end, then the newer rotated files and the new one from their beginning;
  //  - if the file no longer holds the bytes before the position (truncated in place,
  //    perhaps refilled), the copy that does is read from the position to its end, then
  //    the file from its beginning; without a copy, the file from its beginning;
  //  - if nothing is at the path (renamed, new file not there yet), the old file stays open.
  // Throws platform::SystemError on a read failure; whatever onLines throws passes through.
  void readAvailable(const std::function<void(std::string_view lines)>& onLines);

  // Inside onLines: the position just after `line`, one of the lines of the block handed
  // over (without its '\n').
  ReadPosition positionAfter(std::string_view line) const;
  // The position after the last whole line handed over or skipped.
  ReadPosition position() const;

 private:
  struct Source {
    platform::ReadFile file;
    std::string name;  // for messages
  };

  bool readChunk(const std::function<void(std::string_view)>& onLines);
  void deliver(std::string_view block, const std::function<void(std::string_view)>& onLines);
  void deliverLines(const char* from, const char* to, const std::function<void(std::string_view)>& onLines);
  void skipped(std::int64_t length);
  void startReading(platform::ReadFile file, std::string name, std::int64_t offset);
  void dropUnfinishedLine();
  bool replacedInPlace(const platform::FileStatus& now);
  void restartInPlace();
  bool stillHoldsWhatWasRead();
  std::vector<platform::FileIdentity> rotatedSiblings() const;
  void rememberSiblings();
  bool copiedBeforeFirstRead();
  bool followCopy(const ReadPosition& at);
  void queueNewerRotated(const std::string& name);
  bool nextSource();
  void report(const std::string& message) const;

  std::string path_;
  std::string directory_;
  std::string base_;
  Options options_;

  platform::ReadFile file_;
  std::string name_;  // the file being read, for messages
  platform::FileIdentity identity_;
  bool live_ = true;         // file_ is what path_ named when last looked at
  std::deque<Source> next_;  // to read from their beginning once file_ is done

  std::int64_t consumed_ = 0;                          // bytes of file_ read so far
  std::int64_t boundary_ = 0;                          // offset just after the last whole line handed over or skipped
  std::string tail_;                                   // the bytes just before boundary_, at most tailBytes
  std::string lastRead_;                               // the last bytes read before consumed_
  std::vector<platform::FileIdentity> knownSiblings_;  // rotated files there at the last look
  std::string partial_;                                // an unterminated line waiting for its '\n'
  bool skipping_ = false;                              // inside a line longer than the limit
  std::int64_t skippedLength_ = 0;
  std::string skippedTail_;  // the last bytes of the line being skipped

  // The block being handed over: where it starts, and the tail before it.
  const char* blockData_ = nullptr;
  std::int64_t blockStart_ = 0;

  std::unique_ptr<char[]> buffer_;
};

}  // namespace tarnwick
