#include "santa_log/line_follower.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/error.h"
#include "platform/log_service.h"
#include "platform/path.h"

namespace tarnwick {

LineFollower::LineFollower(std::string path) : LineFollower(std::move(path), Options{}) {}

LineFollower::LineFollower(std::string path, Options options)
    : path_(std::move(path)),
      directory_(platform::parentDirectory(path_)),
      base_(platform::baseName(path_)),
      options_(options),
      reader_(platform::ReadFile::open(path_), path_, 0, options_.maxLineLength) {
  remember(scan());
}

void LineFollower::read(platform::ReadFile file, std::string name, std::int64_t offset) {
  reader_ = LineReader(std::move(file), std::move(name), offset, options_.maxLineLength);
}

void LineFollower::remember(const RotatedFiles& scan) {
  knownRotated_.clear();
  for (const RotatedFiles::File& file : scan.files()) knownRotated_.push_back(file.status.identity);
}

void LineFollower::seekToEnd() {
  platform::ReadFile file = std::move(reader_).release();
  const std::int64_t end = file.seekToEnd();
  read(std::move(file), path_, end);
}

LineFollower::Resumed LineFollower::resume(const ReadPosition& from) {
  next_.clear();
  live_ = true;
  if (reader_.identity() == from.file) {
    if (tailMatches(reader_.file(), from)) {
      read(std::move(reader_).release(), path_, from.offset);
      return Resumed::inPlace;
    }
    if (followCopy(from, scan())) return Resumed::fromRotated;
    LogService::error(path_ + " was truncated or rewritten since offset " + std::to_string(from.offset) +
                      " was read, and no copy of it was found: reading it from its beginning; lines may have been "
                      "lost");
    read(std::move(reader_).release(), path_, 0);
    return Resumed::fromStart;
  }

  // Rotated while we were away: the old file under its new name, found by its identity.
  const RotatedFiles rotated = scan();
  if (const RotatedFiles::File* old = rotated.withIdentity(from.file)) {
    std::optional<platform::ReadFile> file;
    try {
      file.emplace(platform::ReadFile::open(old->path, false));
      if (file->status().identity != from.file || !tailMatches(*file, from)) file.reset();
    } catch (const platform::SystemError&) {
      file.reset();  // gone meanwhile, or unreadable: look for a copy
    }
    if (file) {
      readFirst(rotated, old, std::move(reader_).release());
      read(std::move(*file), old->path, from.offset);
      return Resumed::fromRotated;
    }
  }
  if (followCopy(from, rotated)) return Resumed::fromRotated;
  LogService::error("no file in " + directory_ + " holds the read position (offset " + std::to_string(from.offset) +
                    "): reading " + path_ + " from its end; lines may have been lost");
  seekToEnd();
  return Resumed::atEnd;
}

void LineFollower::readAvailable(const std::function<void(std::string_view)>& onLines) {
  check();
  for (;;) {
    switch (reader_.read(onLines, live_)) {
      case LineReader::Outcome::lines: continue;
      case LineReader::Outcome::rewritten: restartInPlace(scan()); continue;
      case LineReader::Outcome::endOfData: break;
    }
    if (!live_) {
      nextSource();
      continue;
    }
    if (check()) continue;
    break;
  }
}

// Before each read and at the end of the data, in this order:
//  1. older files queued (rotated, or a copy): they are read first, santa.log after them;
//  2. nothing at the path (renamed, the new file not there yet): the old file stays open;
//  3. another file at the path (renamed): the old one is read to its end (the writer may
//     still have added to it), then the files rotated after it, then the new one from its
//     beginning;
//  4. the same file, shorter than what was read or without the bytes before the position
//     (copied and truncated, perhaps refilled past the position): the copy that holds
//     them, from the position, then the file from its beginning; without a copy, the file
//     from its beginning;
//  5. the same file, nothing of it read yet, and a rotated file new since the last look that
//     it does not begin as: a copy made before the first read, read first.
// Returns true when what is to be read changed.
bool LineFollower::check() {
  if (!live_) return false;
  const auto now = platform::statPath(path_);
  if (!now) return false;
  if (now->identity != reader_.identity()) {
    std::optional<platform::ReadFile> renewed;
    try {
      renewed.emplace(platform::ReadFile::open(path_));
    } catch (const platform::SystemError& e) {
      if (e.code() == ENOENT) return false;  // moved away again; look next time
      throw;
    }
    const RotatedFiles rotated = scan();
    // Where our file went tells which rotated files came after it.
    readFirst(rotated, rotated.withIdentity(reader_.identity()), std::move(*renewed));
    return true;
  }
  if (reader_.rewrittenSince(*now)) {
    restartInPlace(scan());
    return true;
  }
  if (reader_.untouched()) {
    const RotatedFiles rotated = scan();
    if (copiedBeforeFirstRead(rotated)) {
      restartInPlace(rotated);
      return true;
    }
    remember(rotated);
  }
  return false;
}

// After the file being read: the files rotated after `older` (if known), then santa.log from
// its beginning.
void LineFollower::readFirst(const RotatedFiles& rotated, const RotatedFiles::File* older,
                             platform::ReadFile santaLog) {
  next_.clear();
  if (older) {
    for (const RotatedFiles::File* newer : rotated.newerThan(*older)) {
      try {
        platform::ReadFile file = platform::ReadFile::open(newer->path, false);
        if (file.status().regular) next_.push_back(Source{std::move(file), newer->path});
      } catch (const platform::SystemError&) {
        // gone meanwhile: nothing to read
      }
    }
  }
  next_.push_back(Source{std::move(santaLog), path_});
  live_ = false;
  remember(rotated);
}

// santa.log no longer holds what was read: go on from the copy that does, or, without one,
// from its beginning.
void LineFollower::restartInPlace(const RotatedFiles& rotated) {
  if (followCopy(position(), rotated)) return;
  LogService::error(path_ + " was truncated or rewritten in place and no copy holds the lines after offset " +
                    std::to_string(position().offset) +
                    ": reading it again from its beginning; lines may have been lost");
  remember(rotated);
  read(std::move(reader_).release(), path_, 0);
}

// Nothing of santa.log read yet, so no bytes of ours to look for: a rotated file that was
// not there at the last look and does not begin as santa.log does now is a copy made before
// a truncation, and holds lines not read.
bool LineFollower::copiedBeforeFirstRead(const RotatedFiles& rotated) {
  for (const RotatedFiles::File& candidate : rotated.files()) {
    const platform::FileStatus& status = candidate.status;
    if (status.size == 0 || status.identity == reader_.identity()) continue;
    if (std::find(knownRotated_.begin(), knownRotated_.end(), status.identity) != knownRotated_.end()) continue;
    try {
      platform::ReadFile copy = platform::ReadFile::open(candidate.path, false);
      char theirs[ReadPosition::tailBytes], ours[ReadPosition::tailBytes];
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(status.size, ReadPosition::tailBytes));
      const std::size_t got = copy.readAt(0, theirs, want);
      if (reader_.file().readAt(0, ours, got) == got && std::memcmp(theirs, ours, got) == 0) continue;
      return true;
    } catch (const platform::SystemError&) {
      continue;
    }
  }
  return false;
}

// Looks among santa.log's rotated files for a copy holding the bytes before `at`; when one
// does, reads it from there, then the newer rotated files, then santa.log from its beginning.
bool LineFollower::followCopy(const ReadPosition& at, const RotatedFiles& rotated) {
  for (const RotatedFiles::File& candidate : rotated.files()) {
    std::optional<platform::ReadFile> copy;
    try {
      copy.emplace(platform::ReadFile::open(candidate.path, false));
      const platform::FileStatus status = copy->status();
      if (!status.regular || status.identity == reader_.identity() || !tailMatches(*copy, at)) continue;
      // At offset 0 there are no bytes to compare: only a file new since the last look can be
      // the copy.
      if (at.tailLength == 0 &&
          std::find(knownRotated_.begin(), knownRotated_.end(), status.identity) != knownRotated_.end()) {
        continue;
      }
    } catch (const platform::SystemError&) {
      continue;  // vanished or unreadable: not the copy
    }
    reader_.dropUnfinishedLine();
    readFirst(rotated, &candidate, std::move(reader_).release());
    read(std::move(*copy), candidate.path, at.offset);
    return true;
  }
  return false;
}

bool LineFollower::nextSource() {
  if (next_.empty()) {
    live_ = true;
    return false;
  }
  // A partial line of a file left behind never gets its end.
  reader_.dropUnfinishedLine();
  Source source = std::move(next_.front());
  next_.pop_front();
  live_ = next_.empty();
  read(std::move(source.file), std::move(source.name), 0);
  return true;
}

}  // namespace tarnwick
