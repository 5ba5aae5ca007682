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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/file_status.h"
#include "santa_log/line_reader.h"
#include "santa_log/log_file.h"
#include "santa_log/read_position.h"
#include "santa_log/rotated_files.h"

namespace tarnwick {

// How often a compressed file must fail at the same place, its size and time unchanged,
// before it counts as damaged for good rather than still being written. Kept by the caller
// across followers (one per pass).
class CompressedFailures {
 public:
  static constexpr int passesBeforeDamaged = 3;
  // Counts one failure at `offset` of the content; true when it is the same failure often
  // enough. Not by its message, which names the file: a rotation renames it meanwhile.
  bool damaged(const platform::FileStatus& file, std::int64_t offset);

 private:
  // Kept per file: a start by time may meet another damaged file first on every other pass.
  static constexpr std::size_t filesKept = 64;
  struct Last {
    platform::FileStatus file;
    std::int64_t offset = 0;
    int count = 0;
  };
  std::deque<Last> last_;
};

class LineFollower {
 public:
  struct Options {
    // Longer lines (without their '\n') are skipped, whatever their length, in bounded memory.
    std::size_t maxLineLength = 64 * 1024;
    // Where failures of compressed files are counted; none: each one fails the read.
    std::shared_ptr<CompressedFailures> compressedFailures = nullptr;
  };

  // Opens the file at `path`, positioned at its beginning. Throws platform::SystemError, and
  // platform::UnsafeFileError when it is not a regular file.
  explicit LineFollower(std::string path);
  LineFollower(std::string path, Options options);
  LineFollower(LineFollower&&) noexcept = default;

  // Where a start reads first, as decideStart says (start_point.h), from `from` (none: the first
  // start of all); the lines that say what is lost are logged. santa.log is opened only when
  // reading begins there: when it is not there then, throws platform::SystemError (ENOENT).
  static LineFollower start(std::string path, Options options, const std::optional<ReadPosition>& from);

  // A position before anything was read: every file that changes from now on is new.
  static ReadPosition nothingReadYet();
  // The same from `ns` (nanoseconds since the epoch) on.
  static ReadPosition nothingReadSince(std::int64_t ns);

  // Moves to the end of the data: what is already there is never read.
  void seekToEnd();
  // Goes on from a position handed out earlier, possibly by another process, as start() does.
  void resume(const ReadPosition& from);

  // Reads up to the end of the data, handing over blocks of whole lines: every block ends
  // with '\n' and holds no partial line. An unterminated last line is held back until its
  // '\n' arrives. Before reading and at the end of the data, the checklist of check() runs.
  // Throws platform::SystemError on a read failure, platform::UnsafeFileError when santa.log
  // is no longer a regular file; whatever onLines throws passes through.
  void readAvailable(const std::function<void(std::string_view lines)>& onLines);

  // Inside onLines: the position just after `line`, one of the lines of the block handed
  // over (without its '\n').
  ReadPosition positionAfter(std::string_view line) const {
    ReadPosition after = reader_.positionAfter(line);
    after.sinceNs = sinceNs_;
    return after;
  }
  // The position after the last whole line handed over or skipped; while nothing of the file
  // being read is, the end of the file read before it.
  ReadPosition position() const;
  // The file being read: santa.log's path, or a rotated file's.
  const std::string& fileName() const noexcept { return reader_.name(); }
  const platform::FileIdentity& fileIdentity() const noexcept { return reader_.identity(); }
  // Counts the times reading went back over lines that may have been handed over before (a
  // file read again from its beginning, one of two copies that are equally likely): the
  // caller then drops what it already holds.
  std::uint64_t rereads() const noexcept { return rereads_; }

 private:
  // What is being read.
  struct Stage {
    enum class Kind {
      followingSantaLog,         // santa.log, at what the path named at the last look
      finishingRenamedSantaLog,  // the file santa.log was before it was renamed
      readingRotated,            // a rotated file or a copy, opened by its rotated name
    };
    Kind kind = Kind::followingSantaLog;
    // readingRotated: where the file stood in the rotation when it was opened.
    std::optional<RotatedFiles::Name> place;
    // Reading one of two copies that both went on past the position: the files after it may
    // repeat its lines too, up to santa.log.
    bool chainMayRepeat = false;
  };

  LineFollower(std::string path, Options options, std::optional<LineReader> reader);
  bool check();
  bool live() const noexcept { return stage_.kind == Stage::Kind::followingSantaLog; }
  void readSantaLog(LogFile file, std::int64_t offset);
  void readRotated(LogFile file, const RotatedFiles::File& place, std::int64_t offset);
  void leaveFinishedFile();
  bool readNext();
  bool damagedAndLeft(const platform::UnsafeFileError& failure);
  void restartInPlace();
  bool followCopy(const ReadPosition& at, const RotatedFiles& rotated);
  bool followEarlyCopyOfRenamed();
  // renamedTo: where santa.log went, when it was renamed; its copy was rotated before it.
  bool followEarlyCopy(const RotatedFiles& rotated, const RotatedFiles::File* renamedTo = nullptr);
  void remember(const RotatedFiles& rotated);
  enum class Beginning { other, longer, same };  // ordered: the closest match wins
  Beginning seenBefore(std::string_view head) const;
  void finished(const platform::FileStatus& file);
  bool readBefore(const platform::FileStatus& file) const;
  void keepHead(std::string head);
  void rereading() { ++rereads_; }
  RotatedFiles scan();
  bool directoryChanged() const;
  LogFile openSantaLog() const;

  std::string path_;
  std::string directory_;
  std::string base_;
  Options options_;

  LineReader reader_;
  Stage stage_;
  // The end of the file read before the one being read, while nothing of that one is handed
  // over: positions rest on bytes read.
  std::optional<ReadPosition> anchor_;
  // Files changed from this time on may hold lines not handed over yet (see ReadPosition).
  std::int64_t sinceNs_ = 0;
  std::uint64_t rereads_ = 0;
  // The rotated files read to their end, as they were then (identity, size, time): not read
  // again by a chain.
  std::deque<platform::FileStatus> filesRead_;

  // What the rotated files at the last look begin with, and the files read before: a new
  // rotated file that begins as one of them (a compressed form, a copy) holds nothing new.
  // A file is the same as at the last look only when its identity, size and time are.
  struct IdentityHash {
    std::size_t operator()(const platform::FileIdentity& id) const noexcept {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode) * 1000003u ^
                                        static_cast<std::uint64_t>(id.device));
    }
  };
  struct Seen {
    platform::FileStatus status;
    std::string head;
    bool lookAgain = false;  // it began as santa.log did then: a copy made just before a truncation
  };
  std::unordered_map<platform::FileIdentity, Seen, IdentityHash> rotatedSeen_;
  std::deque<std::string> headsKept_;
  // The directory's change times at the last look: when they are the same, nothing was added,
  // removed or renamed, and there is nothing new to look at.
  std::optional<platform::FileStatus> directoryAtLastLook_;
  bool directoryJustChanged_ = true;
  bool lookAgain_ = true;
  // A santa.log.0 was seen: the numbered rotation begins at 0, else at 1.
  bool numberedFromZero_ = false;
};

}  // namespace tarnwick
