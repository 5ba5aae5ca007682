#include "santa_log/line_follower.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <utility>

#include "platform/error.h"
#include "platform/log_service.h"
#include "platform/path.h"

namespace tarnwick {

namespace {

// Enough of a file's beginning to tell its first line from another's.
constexpr std::size_t headBytes = 256;
// Shorter common beginnings may be two first lines that agree by chance (the same second).
constexpr std::size_t minimumHeadMatch = 64;
// Beginnings of files gone or read before, kept to recognise their copies.
constexpr std::size_t headsKept = 64;

bool sameBeginning(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0 || (n < minimumHeadMatch && a.size() != b.size())) return false;
  return a.substr(0, n) == b.substr(0, n);
}

}  // namespace

LineFollower::LineFollower(std::string path) : LineFollower(std::move(path), Options{}) {}

LineFollower::LineFollower(std::string path, Options options)
    : path_(std::move(path)),
      directory_(platform::parentDirectory(path_)),
      base_(platform::baseName(path_)),
      options_(options),
      reader_(openSantaLog(), path_, 0, options_.maxLineLength) {
  remember(scan());
}

LogFile LineFollower::openSantaLog() const {
  LogFile file(platform::ReadFile::open(path_));
  // A device, a FIFO or a directory never ends or never holds lines: read, it would spin.
  if (!file.status().regular) throw platform::UnsafeFileError("open", path_, "is not a regular file");
  return file;
}

void LineFollower::readSantaLog(LogFile file, std::int64_t offset) {
  reader_ = LineReader(std::move(file), path_, offset, options_.maxLineLength);
  live_ = true;
  place_.reset();
  rereadChain_ = false;
}

void LineFollower::readRotated(LogFile file, const RotatedFiles::File& place, std::int64_t offset) {
  reader_ = LineReader(std::move(file), place.path, offset, options_.maxLineLength);
  live_ = false;
  place_ = place.rotation;
}

void LineFollower::seekToEnd() {
  LogFile file = std::move(reader_).release();
  const std::int64_t end = file.seekToEnd();
  readSantaLog(std::move(file), end);
}

void LineFollower::resume(const ReadPosition& from) {
  live_ = true;
  place_.reset();
  if (reader_.identity() == from.file) {
    if (reader_.file().holds(from) != LogFile::Holds::no) {
      readSantaLog(std::move(reader_).release(), from.offset);
      return;
    }
    if (followCopy(from, scan())) return;
    LogService::error(path_ + " was truncated or rewritten since offset " + std::to_string(from.offset) +
                      " was read, and no copy of it was found: reading it from its beginning; lines may have been "
                      "lost");
    rereading();
    readSantaLog(std::move(reader_).release(), 0);
    return;
  }

  // Rotated while we were away: the old file under its new name, found by its identity.
  const RotatedFiles rotated = scan();
  if (const RotatedFiles::File* old = rotated.withIdentity(from.file)) {
    try {
      LogFile file = LogFile::open(old->path, platform::Links::refuse);
      if (file.status().identity == from.file && file.holds(from) != LogFile::Holds::no) {
        readRotated(std::move(file), *old, from.offset);
        return;
      }
    } catch (const std::exception&) {
      // gone meanwhile, or unreadable: look for it by content
    }
  }
  if (from.offset > 0) {
    // Replaced by a copy of itself (a restore), or copied and truncated, or compressed.
    if (reader_.file().holds(from) != LogFile::Holds::no) {
      readSantaLog(std::move(reader_).release(), from.offset);
      return;
    }
    if (followCopy(from, rotated)) return;
    LogService::error("no file in " + directory_ + " holds the read position (offset " + std::to_string(from.offset) +
                      "): reading " + path_ + " from its beginning; lines may have been lost");
  }
  // A santa.log never read: all of it is new.
  rereading();
  readSantaLog(std::move(reader_).release(), 0);
}

void LineFollower::readAvailable(const std::function<void(std::string_view)>& onLines) {
  check();
  for (;;) {
    switch (reader_.read(onLines, live_)) {
      case LineReader::Outcome::lines: continue;
      case LineReader::Outcome::rewritten: restartInPlace(); continue;
      case LineReader::Outcome::endOfData: break;
    }
    if (!live_) {
      if (readNext()) continue;
      break;  // santa.log not there yet: look again next time
    }
    if (check()) continue;
    break;
  }
}

// Before each read and at the end of the data, in this order:
//  1. a rotated file being read (renamed, a copy, compressed): it is read to its end, then
//     the next file of the rotation (readNext);
//  2. santa.log is not a regular file (a device, a FIFO, a directory): the pass fails;
//  3. nothing at the path (renamed, the new file not there yet): the old file stays open;
//  4. another file at the path (renamed): the old one is read to its end (the writer may
//     still have added to it), then the files rotated after it, then the new one from its
//     beginning; when the old one was cut short before it went, first the copy as in 5;
//  5. the same file, shorter than what was read or without the bytes before the position
//     (copied and truncated, perhaps refilled past the position): the copy that holds
//     them, from the position, then the files rotated after it, then santa.log from its
//     beginning; without a copy, santa.log from its beginning;
//  6. the same file, nothing of it read yet, and a rotated file new since the last look that
//     holds nothing seen before: a copy made before the first read, read first.
// Returns true when what is to be read changed.
bool LineFollower::check() {
  if (!live_) return false;
  const auto now = platform::statPath(path_);
  if (now && !now->regular) throw platform::UnsafeFileError("open", path_, "is not a regular file");
  if (!now) return false;
  if (now->identity != reader_.identity()) {
    live_ = false;
    if (reader_.rewrittenSince(reader_.file().status())) restartInPlace();
    return true;
  }
  if (reader_.rewrittenSince(*now)) {
    restartInPlace();
    return true;
  }
  if (reader_.untouched()) return followEarlyCopy(scan());
  return false;
}

// The file being read no longer holds what was read: go on from the copy that does, or,
// without one, from its beginning.
void LineFollower::restartInPlace() {
  const ReadPosition at = position();
  const RotatedFiles rotated = scan();
  if (at.offset == 0) {
    // Nothing handed over yet: no bytes of ours to look for.
    if (live_ && followEarlyCopy(rotated)) return;
  } else {
    if (followCopy(at, rotated)) return;
    LogService::error(reader_.name() +
                      " was truncated or rewritten in place and no copy holds the lines after offset " +
                      std::to_string(at.offset) + ": reading it again from its beginning; lines may have been lost");
    rereading();
  }
  if (live_) {
    readSantaLog(std::move(reader_).release(), 0);
    remember(rotated);
  } else {
    std::string name = reader_.name();
    reader_ = LineReader(std::move(reader_).release(), std::move(name), 0, options_.maxLineLength);
  }
}

// Looks among santa.log's rotated files for the one holding the bytes before `at` (renamed,
// copied before a truncation, compressed), and reads it from there. One that goes on past
// `at` is preferred; of two forms of one rotation, the plain one.
bool LineFollower::followCopy(const ReadPosition& at, const RotatedFiles& rotated) {
  // Plain files first, oldest first: 4 KiB read of each. Then compressed ones, newest first,
  // each decompressed up to the position, until one goes on past it.
  std::vector<const RotatedFiles::File*> plain, compressed;
  for (const RotatedFiles::File& candidate : rotated.files()) {
    if (candidate.status.identity == reader_.identity() || LogFile::unreadableCompression(candidate.name)) continue;
    (candidate.rotation.compression.empty() ? plain : compressed).push_back(&candidate);
  }
  std::stable_sort(compressed.begin(), compressed.end(),
                   [](const auto* a, const auto* b) { return a->status.modifiedNs > b->status.modifiedNs; });
  const RotatedFiles::File* best = nullptr;
  LogFile::Holds bestHolds = LogFile::Holds::no;
  std::optional<LogFile> bestFile;
  std::set<std::string> goingOn;  // the rotations whose file goes on past `at`
  for (const auto* candidates : {&plain, &compressed}) {
    if (bestHolds == LogFile::Holds::beyond) break;
    for (const RotatedFiles::File* candidate : *candidates) {
      try {
        LogFile file = LogFile::open(candidate->path, platform::Links::refuse);
        const LogFile::Holds holds = file.holds(at);
        if (holds == LogFile::Holds::no) continue;
        if (holds == LogFile::Holds::beyond) goingOn.insert(candidate->rotation.key);
        if (!best || (holds == LogFile::Holds::beyond && bestHolds != LogFile::Holds::beyond)) {
          best = candidate;
          bestHolds = holds;
          bestFile.emplace(std::move(file));
        }
      } catch (const std::exception&) {
        continue;  // vanished, unreadable or damaged: not the copy
      }
      if (candidates == &compressed && bestHolds == LogFile::Holds::beyond) break;
    }
  }
  if (!best) return false;
  // Two rotations that both go on past the position cannot both be the copy of one file:
  // read the older, the other after it, and let the caller drop what it holds already.
  if (goingOn.size() > 1) {
    rereading();
    rereadChain_ = true;
  }
  reader_.dropUnfinishedLine();
  readRotated(std::move(*bestFile), *best, at.offset);
  return true;
}

// santa.log has not been read at all, so it has no bytes of ours to look for: a rotated file
// that is new since the last look, holds what no file seen before began with, and is not
// santa.log's own beginning is a copy made before a truncation, with lines not read.
bool LineFollower::followEarlyCopy(const RotatedFiles& rotated) {
  const std::string ours = reader_.file().head(headBytes);
  const RotatedFiles::File* copy = nullptr;
  std::optional<LogFile> copyFile;
  for (const RotatedFiles::File& candidate : rotated.files()) {
    const platform::FileIdentity identity = candidate.status.identity;
    if (std::any_of(rotatedSeen_.begin(), rotatedSeen_.end(), [&](const Seen& s) { return s.identity == identity; })) {
      continue;
    }
    if (LogFile::unreadableCompression(candidate.name)) {
      rotatedSeen_.push_back(Seen{identity, {}});
      continue;
    }
    try {
      LogFile file = LogFile::open(candidate.path, platform::Links::refuse);
      std::string head = file.head(headBytes);
      const bool isCopy = !copy && !head.empty() && !seenBefore(head) && !sameBeginning(head, ours);
      rotatedSeen_.push_back(Seen{identity, std::move(head)});
      if (isCopy) {
        copy = &candidate;
        copyFile.emplace(std::move(file));
      }
    } catch (const std::exception&) {
      // being written (compressed) or gone: looked at again next time
    }
  }
  remember(rotated);
  if (!copy) return false;
  readRotated(std::move(*copyFile), *copy, 0);
  return true;
}

bool LineFollower::seenBefore(std::string_view head) const {
  for (const Seen& seen : rotatedSeen_) {
    if (sameBeginning(head, seen.head)) return true;
  }
  return std::any_of(headsKept_.begin(), headsKept_.end(),
                     [&](const std::string& h) { return sameBeginning(head, h); });
}

// The rotated files as they are now: what each begins with, for followEarlyCopy; the
// beginnings of those gone are kept a while, for their compressed forms.
void LineFollower::remember(const RotatedFiles& rotated) {
  std::vector<Seen> now;
  for (const RotatedFiles::File& file : rotated.files()) {
    const platform::FileIdentity identity = file.status.identity;
    const auto known =
        std::find_if(rotatedSeen_.begin(), rotatedSeen_.end(), [&](const Seen& s) { return s.identity == identity; });
    if (known != rotatedSeen_.end()) {
      now.push_back(std::move(*known));
      known->identity = {};
      continue;
    }
    Seen seen{identity, {}};
    if (!LogFile::unreadableCompression(file.name)) {
      try {
        seen.head = LogFile::open(file.path, platform::Links::refuse).head(headBytes);
      } catch (const std::exception&) {
        // being written or gone: nothing to recognise it by
      }
    }
    now.push_back(std::move(seen));
  }
  for (Seen& gone : rotatedSeen_) {
    if (gone.identity != platform::FileIdentity{} && !gone.head.empty()) keepHead(std::move(gone.head));
  }
  rotatedSeen_ = std::move(now);
}

void LineFollower::keepHead(std::string head) {
  headsKept_.push_back(std::move(head));
  if (headsKept_.size() > headsKept) headsKept_.pop_front();
}

// The rotated file being read is done: the next one of its rotation, or santa.log from its
// beginning. False when santa.log is not there yet.
bool LineFollower::readNext() {
  const RotatedFiles rotated = scan();
  // Where the file just read stands now: found by identity, else by what it holds
  // (compressed since), else where it stood when it was opened.
  std::optional<RotatedFiles::Name> at = place_;
  if (const RotatedFiles::File* same = rotated.withIdentity(reader_.identity())) {
    at = same->rotation;
  } else if (reader_.position().offset > 0) {
    for (const RotatedFiles::File& file : rotated.files()) {
      if (LogFile::unreadableCompression(file.name)) continue;
      try {
        if (LogFile::open(file.path, platform::Links::refuse).holds(reader_.position()) != LogFile::Holds::no) {
          at = file.rotation;
          break;
        }
      } catch (const std::exception&) {}
    }
  }
  // A plain file's time is its last write; a compressed one's may be when it was compressed.
  std::int64_t after = 0;
  if (!reader_.file().compressed()) {
    after = reader_.file().status().modifiedNs;
    keepHead(reader_.file().head(headBytes));
  }
  for (const RotatedFiles::File* next = at ? rotated.nextAfter(*at, after) : nullptr; next;
       next = rotated.nextAfter(next->rotation, 0)) {
    try {
      LogFile file = LogFile::open(next->path, platform::Links::refuse);
      reader_.dropUnfinishedLine();
      readRotated(std::move(file), *next, 0);
      if (rereadChain_) rereading();
      return true;
    } catch (const platform::SystemError&) {
      // gone meanwhile: the one after it
    }
  }

  // santa.log, from its beginning: all it holds came after the rotated files.
  std::optional<LogFile> file;
  try {
    file.emplace(openSantaLog());
  } catch (const platform::SystemError& e) {
    if (e.code() == ENOENT) return false;
    throw;
  }
  rereadChain_ = false;
  if (file->status().identity == reader_.identity()) {
    live_ = true;
    return true;
  }
  reader_.dropUnfinishedLine();
  readSantaLog(std::move(*file), 0);
  remember(rotated);
  return true;
}

}  // namespace tarnwick
