// Follows a log that another process appends to, across its rotation by renaming or by
// copying and truncating: which file to read next, decided by one checklist; the reading
// itself is a LineReader's, the look at the rotated files a RotatedFiles scan's.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/read_file.h"
#include "santa_log/line_reader.h"
#include "santa_log/read_position.h"
#include "santa_log/rotated_files.h"

namespace tarnwick {

class LineFollower {
 public:
  struct Options {
    // Longer lines (without their '\n') are skipped, whatever their length, in bounded memory.
    std::size_t maxLineLength = 64 * 1024;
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
  // and santa.log from its beginning; else as the result says. Lines that may have been lost
  // are logged.
  Resumed resume(const ReadPosition& from);

  // Reads up to the end of the data, handing over blocks of whole lines: every block ends
  // with '\n' and holds no partial line. An unterminated last line is held back until its
  // '\n' arrives. Before reading and at the end of the data, the checklist of check() runs.
  // Throws platform::SystemError on a read failure; whatever onLines throws passes through.
  void readAvailable(const std::function<void(std::string_view lines)>& onLines);

  // Inside onLines: the position just after `line`, one of the lines of the block handed
  // over (without its '\n').
  ReadPosition positionAfter(std::string_view line) const { return reader_.positionAfter(line); }
  // The position after the last whole line handed over or skipped.
  ReadPosition position() const { return reader_.position(); }
  // The file being read: santa.log's path, or a rotated file's name.
  const std::string& fileName() const noexcept { return reader_.name(); }

 private:
  struct Source {
    platform::ReadFile file;
    std::string name;  // for messages
  };

  bool check();
  void read(platform::ReadFile file, std::string name, std::int64_t offset);
  void readFirst(const RotatedFiles& rotated, const RotatedFiles::File* older, platform::ReadFile santaLog);
  void restartInPlace(const RotatedFiles& rotated);
  bool copiedBeforeFirstRead(const RotatedFiles& rotated);
  bool followCopy(const ReadPosition& at, const RotatedFiles& rotated);
  bool nextSource();
  void remember(const RotatedFiles& rotated);
  RotatedFiles scan() const { return RotatedFiles::scan(directory_, base_); }

  std::string path_;
  std::string directory_;
  std::string base_;
  Options options_;

  LineReader reader_;
  bool live_ = true;         // reader_'s file is what path_ named at the last look
  std::deque<Source> next_;  // to read from their beginning once reader_'s file is done
  // The rotated files there when the live file was last looked at: one not among them is new.
  std::vector<platform::FileIdentity> knownRotated_;
};

}  // namespace tarnwick
