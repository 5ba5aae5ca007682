// Follows a log that another process appends to, across its rotation in every form that
// logrotate and newsyslog use: renamed or copied and truncated, numbered or dated, compressed
// or not, several times in a row, while reading or between two runs. Which file to read next
// is decided by one checklist; the reading itself is a LineReader's, the look at the rotated
// files a RotatedFiles scan's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_status.h"
#include "santa_log/line_reader.h"
#include "santa_log/log_file.h"
#include "santa_log/read_position.h"
#include "santa_log/rotated_files.h"

namespace tarnwick {

class LineFollower {
 public:
  struct Options {
    // Longer lines (without their '\n') are skipped, whatever their length, in bounded memory.
    std::size_t maxLineLength = 64 * 1024;
  };

  // Opens the file at `path`, positioned at its beginning. Throws platform::SystemError, and
  // platform::UnsafeFileError when it is not a regular file.
  explicit LineFollower(std::string path);
  LineFollower(std::string path, Options options);
  LineFollower(LineFollower&&) noexcept = default;

  // Moves to the end of the data: what is already there is never read.
  void seekToEnd();
  // Goes on from a position handed out earlier, possibly by another process: in the file that
  // holds the bytes before it (santa.log, or a rotated file found by identity, else by
  // content, through its compression if need be), then in the files rotated after it, then
  // in santa.log from its beginning. When no file holds it, santa.log has not been read:
  // from its beginning. Lines that may have been lost are logged.
  void resume(const ReadPosition& from);

  // Reads up to the end of the data, handing over blocks of whole lines: every block ends
  // with '\n' and holds no partial line. An unterminated last line is held back until its
  // '\n' arrives. Before reading and at the end of the data, the checklist of check() runs.
  // Throws platform::SystemError on a read failure, platform::UnsafeFileError when santa.log
  // is no longer a regular file; whatever onLines throws passes through.
  void readAvailable(const std::function<void(std::string_view lines)>& onLines);

  // Inside onLines: the position just after `line`, one of the lines of the block handed
  // over (without its '\n').
  ReadPosition positionAfter(std::string_view line) const { return reader_.positionAfter(line); }
  // The position after the last whole line handed over or skipped.
  ReadPosition position() const { return reader_.position(); }
  // The file being read: santa.log's path, or a rotated file's.
  const std::string& fileName() const noexcept { return reader_.name(); }
  const platform::FileIdentity& fileIdentity() const noexcept { return reader_.identity(); }
  // Counts the times reading went back over lines that may have been handed over before (a
  // file read again from its beginning, one of two copies that are equally likely): the
  // caller then drops what it already holds.
  std::uint64_t rereads() const noexcept { return rereads_; }

 private:
  bool check();
  void readSantaLog(LogFile file, std::int64_t offset);
  void readRotated(LogFile file, const RotatedFiles::File& place, std::int64_t offset);
  bool readNext();
  void restartInPlace();
  bool followCopy(const ReadPosition& at, const RotatedFiles& rotated);
  bool followEarlyCopy(const RotatedFiles& rotated);
  void remember(const RotatedFiles& rotated);
  bool seenBefore(std::string_view head) const;
  void keepHead(std::string head);
  void rereading() { ++rereads_; }
  RotatedFiles scan() const { return RotatedFiles::scan(directory_, base_); }
  LogFile openSantaLog() const;

  std::string path_;
  std::string directory_;
  std::string base_;
  Options options_;

  LineReader reader_;
  bool live_ = true;  // reader_'s file is what path_ named at the last look
  // Where a rotated file being read stood in the rotation when it was opened.
  std::optional<RotatedFiles::Name> place_;
  std::uint64_t rereads_ = 0;
  // Reading one of two copies that both went on past the position: the files after it may
  // repeat its lines too, up to santa.log.
  bool rereadChain_ = false;

  // What the rotated files at the last look begin with, and the files read before: a new
  // rotated file that begins as one of them (a compressed form, a copy) holds nothing new.
  struct Seen {
    platform::FileIdentity identity;
    std::string head;
  };
  std::vector<Seen> rotatedSeen_;
  std::deque<std::string> headsKept_;
};

}  // namespace tarnwick
