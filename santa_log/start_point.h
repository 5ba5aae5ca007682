// Where reading of santa.log begins: one decision, from the saved position and what santa.log's
// directory holds now, to the file and offset to read first. A pure function of its facts, so
// that every combination can be tried as a table; the follower gathers the facts and carries
// the decision out. The copy search of a running follower is the same search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_status.h"
#include "santa_log/log_file.h"
#include "santa_log/read_position.h"
#include "santa_log/rotated_files.h"

namespace tarnwick {

// santa.log, or one of its rotated files.
struct StartFile {
  std::string path;
  std::optional<RotatedFiles::Name> rotation;  // none: santa.log itself
  platform::FileIdentity identity;
  std::int64_t modifiedNs = 0;
  bool readable = true;  // false: compressed in a form without a reader here
  bool compressed() const { return rotation && !rotation->compression.empty(); }
};

struct StartFacts {
  std::string directory;  // santa.log's, for the lines that say what is lost
  // The saved read position, or the one just after the line of log.json's last record; none:
  // the first start of all.
  std::optional<ReadPosition> position;
  std::optional<StartFile> santaLog;  // none: not there
  std::vector<StartFile> rotated;     // in RotatedFiles' order: oldest first
  // Whether a file holds, just before the position's offset, the bytes it describes. Asked
  // only as the search needs, a compressed file last.
  std::function<LogFile::Holds(const StartFile&)> holds;
  // How long a file's content is, when that is known without reading it (a plain file's
  // size, a gzip file's size trailer): files too short to reach the position are not opened.
  std::function<std::optional<std::int64_t>(const StartFile&)> contentSize;
};

struct StartPoint {
  enum class Kind {
    endOfSantaLog,    // the first start: what santa.log holds is history
    santaLog,         // santa.log from `offset`
    rotated,          // rotated[file] from `offset`, the files rotated after it, santa.log from its beginning
    waitForSantaLog,  // nothing to read until santa.log is there; then all of it
  };
  Kind kind = Kind::waitForSantaLog;
  std::size_t file = 0;
  std::int64_t offset = 0;
  // Lines handed over before may come again: the caller drops what log.json holds already.
  bool reread = false;
  // What is gone, one error line each.
  std::vector<std::string> losses;
  friend bool operator==(const StartPoint&, const StartPoint&) = default;
};

StartPoint decideStart(const StartFacts& facts);

// Among `candidates` (rotated files, in RotatedFiles' order), the copy of a file that holds
// the bytes before `at`: plain ones first, one that goes on past the position preferred to one
// that ends there; compressed ones, newest first, only while no plain one goes on past it.
struct CopyFound {
  std::size_t file = 0;
  LogFile::Holds holds = LogFile::Holds::no;
  bool twoGoOn = false;  // two rotations both go on past the position: both are likely
};
std::optional<CopyFound> findCopy(const ReadPosition& at, const std::vector<StartFile>& candidates,
                                  const std::function<LogFile::Holds(const StartFile&)>& holds,
                                  const std::function<std::optional<std::int64_t>(const StartFile&)>& contentSize);

// The first rotated file that changed at or after `sinceNs`, and the files gone between two
// numbered ones: the rotated files a position without a file of its own leaves to read.
std::optional<std::size_t> firstChangedSince(const std::vector<StartFile>& rotated, std::int64_t sinceNs);

}  // namespace tarnwick
