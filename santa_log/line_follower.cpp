#include "santa_log/line_follower.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <limits>
#include <utility>

#include "platform/error.h"
#include "platform/log_service.h"
#include "platform/path.h"
#include "platform/read_file.h"
#include "santa_log/start_point.h"

namespace tarnwick {

namespace {

// Enough of a file's beginning to tell it from another's: past a first line that many files
// share (a line of another kind, the same in each), as far as the position's tail reaches.
constexpr std::size_t headBytes = ReadPosition::tailBytes;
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

bool CompressedFailures::damaged(const platform::FileStatus& file, std::int64_t offset) {
  auto last = std::find_if(last_.begin(), last_.end(), [&](const Last& l) { return l.file.identity == file.identity; });
  const bool same = last != last_.end() && last->file.size == file.size && last->file.modifiedNs == file.modifiedNs &&
                    last->offset == offset;
  if (!same) {
    if (last != last_.end()) last_.erase(last);
    if (last_.size() >= filesKept) last_.pop_front();
    last_.push_back(Last{file, offset, 0});
    last = std::prev(last_.end());
  }
  return ++last->count >= passesBeforeDamaged;
}

namespace {

// File times come from a clock that may lag the one read here by a tick: a file counts as
// changed since a time from a second before it.
constexpr std::int64_t clockSlackNs = 1'000'000'000;

std::int64_t nowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// gzip's header time and size trailer: four bytes, least significant first.
std::int64_t littleEndian32(const unsigned char* bytes) {
  return static_cast<std::int64_t>(bytes[0]) | static_cast<std::int64_t>(bytes[1]) << 8 |
         static_cast<std::int64_t>(bytes[2]) << 16 | static_cast<std::int64_t>(bytes[3]) << 24;
}

// When the content of a gzip file was last written: gzip keeps its original's time, in whole
// seconds, in the header, and logrotate compresses a file read to its end long after it was.
// None when the header keeps no time.
std::optional<std::int64_t> gzipWrittenNs(const std::string& path) {
  try {
    platform::ReadFile file = platform::ReadFile::open(path, platform::Links::refuse);
    unsigned char header[8];
    if (file.readAt(0, reinterpret_cast<char*>(header), 8) != 8) return std::nullopt;
    if (header[0] != 0x1f || header[1] != 0x8b) return std::nullopt;
    const std::int64_t seconds = littleEndian32(header + 4);
    if (seconds == 0) return std::nullopt;
    // The next whole second: never earlier than the write it stands for.
    return (seconds + 1) * 1'000'000'000;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `sinceNs`: a gzip file changed before it keeps its own time; one changed since is dated by
// its header, so that an old file compressed later is not taken for one written since.
StartFile startFile(const RotatedFiles::File& file, std::int64_t sinceNs) {
  std::int64_t modifiedNs = file.status.modifiedNs;
  if (sinceNs != 0 && modifiedNs >= sinceNs && file.rotation.compression == ".gz") {
    if (const auto written = gzipWrittenNs(file.path)) modifiedNs = std::min(modifiedNs, *written);
  }
  return StartFile{file.path, file.rotation, file.status.identity, modifiedNs,
                   !LogFile::unreadableCompression(file.name)};
}

// For the copy search, which goes by bytes, not times.
StartFile startFile(const RotatedFiles::File& file) {
  return startFile(file, std::numeric_limits<std::int64_t>::max());
}

// A gzip file's content length from its size trailer, when the trailer can be trusted: the
// length modulo 4 GiB, so only for files too small to hold that much.
std::optional<std::int64_t> gzipContentSize(const std::string& path) {
  constexpr std::int64_t maxTrustedSize = 4 * 1024 * 1024;  // deflate packs at most ~1000:1
  try {
    platform::ReadFile file = platform::ReadFile::open(path, platform::Links::refuse);
    const std::int64_t size = file.status().size;
    if (size < 18 || size > maxTrustedSize) return std::nullopt;
    unsigned char trailer[4];
    if (file.readAt(size - 4, reinterpret_cast<char*>(trailer), 4) != 4) return std::nullopt;
    return littleEndian32(trailer);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> contentSizeOf(const StartFile& file) {
  if (!file.compressed()) {
    const auto status = platform::statPath(file.path);
    return status ? std::optional<std::int64_t>(status->size) : std::nullopt;
  }
  if (file.rotation->compression == ".gz") return gzipContentSize(file.path);
  return std::nullopt;
}

LogFile::Holds holdsAt(const StartFile& file, const ReadPosition& at) {
  try {
    return LogFile::open(file.path, file.rotation ? platform::Links::refuse : platform::Links::follow).holds(at);
  } catch (const std::exception&) {
    return LogFile::Holds::no;  // vanished, unreadable or damaged there: not the file
  }
}

}  // namespace

LineFollower::LineFollower(std::string path) : LineFollower(std::move(path), Options{}) {}

LineFollower::LineFollower(std::string path, Options options)
    : LineFollower(std::move(path), std::move(options), std::nullopt) {}

LineFollower::LineFollower(std::string path, Options options, std::optional<LineReader> reader)
    : path_(std::move(path)),
      directory_(platform::parentDirectory(path_)),
      base_(platform::baseName(path_)),
      options_(std::move(options)),
      reader_(reader ? std::move(*reader) : LineReader(openSantaLog(), path_, 0, options_.maxLineLength)),
      sinceNs_(nowNs() - clockSlackNs) {
  remember(scan());
}

LogFile LineFollower::openSantaLog() const {
  LogFile file(platform::ReadFile::open(path_));
  // A device, a FIFO or a directory never ends or never holds lines: read, it would spin.
  if (!file.status().regular) throw platform::UnsafeFileError("open", path_, "is not a regular file");
  return file;
}

LineFollower LineFollower::start(std::string path, Options options, const std::optional<ReadPosition>& from) {
  if (!from) {
    LineFollower follower(std::move(path), std::move(options));
    follower.seekToEnd();
    return follower;
  }
  try {
    LineFollower follower(path, options);
    follower.resume(*from);
    return follower;
  } catch (const platform::SystemError& e) {
    if (e.code() != ENOENT) throw;
  }
  // santa.log is not there: the decision without it, which may begin in a rotated file.
  const std::string directory = platform::parentDirectory(path);
  const RotatedFiles rotated = RotatedFiles::scan(directory, platform::baseName(path));
  StartFacts facts;
  facts.directory = directory;
  facts.position = from;
  for (const RotatedFiles::File& file : rotated.files()) facts.rotated.push_back(startFile(file, from->sinceNs));
  facts.holds = [&](const StartFile& file) { return holdsAt(file, *from); };
  facts.contentSize = contentSizeOf;
  const StartPoint point = decideStart(facts);
  if (point.kind != StartPoint::Kind::rotated) throw platform::SystemError("open", path, ENOENT);
  for (const std::string& loss : point.losses) LogService::error(loss);
  const RotatedFiles::File& first = rotated.files()[point.file];
  const std::size_t maxLineLength = options.maxLineLength;
  LineReader reader(LogFile::open(first.path, platform::Links::refuse), first.path, point.offset, maxLineLength);
  LineFollower follower(std::move(path), std::move(options), std::move(reader));
  follower.stage_ = Stage{Stage::Kind::readingRotated, first.rotation, point.reread};
  follower.sinceNs_ = from->sinceNs != 0 ? from->sinceNs : follower.sinceNs_;
  if (point.reread) follower.rereading();
  return follower;
}

void LineFollower::readSantaLog(LogFile file, std::int64_t offset) {
  reader_ = LineReader(std::move(file), path_, offset, options_.maxLineLength);
  stage_ = Stage{};
}

void LineFollower::readRotated(LogFile file, const RotatedFiles::File& place, std::int64_t offset) {
  reader_ = LineReader(std::move(file), place.path, offset, options_.maxLineLength);
  stage_.kind = Stage::Kind::readingRotated;
  stage_.place = place.rotation;
}

// Leaving the file read to its end for the next one (its unfinished last line goes with it):
// positions rest on the end of this one until a line of the next is handed over, and files
// changed since its last change are the newer ones.
void LineFollower::leaveFinishedFile() {
  reader_.dropUnfinishedLine();
  const ReadPosition end = reader_.position();
  if (end.offset > 0) anchor_ = end;
  LogFile& file = reader_.file();
  // Its copies and compressed forms hold nothing new; its beginning is taken only now, as it
  // moves the file's read position.
  try {
    keepHead(file.head(headBytes));
  } catch (const std::exception&) {
    // a damaged compressed file: nothing to recognise its copies by
  }
  // Both times come from the file clock: no slack needed.
  if (!file.compressed()) sinceNs_ = std::max(sinceNs_, file.status().modifiedNs);
}

ReadPosition LineFollower::position() const {
  ReadPosition at = reader_.position();
  if (at.offset == 0 && anchor_) at = *anchor_;
  at.sinceNs = sinceNs_;
  return at;
}

ReadPosition LineFollower::nothingReadYet() { return nothingReadSince(nowNs()); }

ReadPosition LineFollower::nothingReadSince(std::int64_t ns) {
  ReadPosition none;
  none.sinceNs = std::max<std::int64_t>(ns - clockSlackNs, 1);
  return none;
}

void LineFollower::seekToEnd() {
  LogFile file = std::move(reader_).release();
  const std::int64_t end = file.seekToEnd();
  readSantaLog(std::move(file), end);
  anchor_.reset();
  sinceNs_ = nowNs() - clockSlackNs;
}

// The start decision, on the files as they are now, carried out.
void LineFollower::resume(const ReadPosition& from) {
  const RotatedFiles rotated = scan();
  StartFacts facts;
  facts.directory = directory_;
  facts.position = from;
  facts.santaLog = StartFile{path_, std::nullopt, reader_.identity(), reader_.file().status().modifiedNs, true};
  for (const RotatedFiles::File& file : rotated.files()) facts.rotated.push_back(startFile(file, from.sinceNs));
  facts.holds = [&](const StartFile& file) {
    if (!file.rotation) return reader_.file().holds(from);
    return holdsAt(file, from);
  };
  facts.contentSize = [&](const StartFile& file) -> std::optional<std::int64_t> {
    if (!file.rotation) return reader_.file().status().size;
    return contentSizeOf(file);
  };
  const StartPoint point = decideStart(facts);
  for (const std::string& loss : point.losses) LogService::error(loss);
  anchor_.reset();
  sinceNs_ = from.sinceNs != 0 ? from.sinceNs : nowNs() - clockSlackNs;
  if (point.reread) rereading();
  switch (point.kind) {
    case StartPoint::Kind::endOfSantaLog: seekToEnd(); return;
    case StartPoint::Kind::santaLog:
    case StartPoint::Kind::waitForSantaLog: readSantaLog(std::move(reader_).release(), point.offset); return;
    case StartPoint::Kind::rotated: break;
  }
  const RotatedFiles::File& first = rotated.files()[point.file];
  try {
    readRotated(LogFile::open(first.path, platform::Links::refuse), first, point.offset);
    // A start by time may begin at a file older than what was handed over: each file after it
    // may repeat lines too.
    stage_.chainMayRepeat = point.reread;
  } catch (const std::exception& e) {
    // Gone since the look: what it held is lost; santa.log from its beginning.
    LogService::error(first.path + " went while it was opened (" + e.what() + "): the lines it held are lost");
    readSantaLog(std::move(reader_).release(), 0);
  }
}

void LineFollower::readAvailable(const std::function<void(std::string_view)>& onLines) {
  check();
  for (;;) {
    try {
      switch (reader_.read(onLines, live())) {
        case LineReader::Outcome::lines: continue;
        case LineReader::Outcome::rewritten: restartInPlace(); continue;
        case LineReader::Outcome::endOfData: break;
      }
    } catch (const platform::UnsafeFileError& e) {
      if (!damagedAndLeft(e)) throw;
      continue;
    }
    if (!live()) {
      if (readNext()) continue;
      break;  // santa.log not there yet: look again next time
    }
    if (check()) continue;
    break;
  }
}

// A compressed rotated file that stops short of its end: still being written, or damaged for
// good. Once it failed the same way on a few passes, its size and time unchanged, what it held
// up to there is all there is: the rest is lost, said once, and reading goes on after it.
bool LineFollower::damagedAndLeft(const platform::UnsafeFileError& failure) {
  if (live() || !reader_.file().compressed() || !options_.compressedFailures) return false;
  const ReadPosition at = reader_.position();
  if (!options_.compressedFailures->damaged(reader_.file().status(), at.offset)) return false;
  LogService::error(reader_.name() + " is damaged (" + failure.what() + "): read up to offset " +
                    std::to_string(at.offset) + " of its content; the lines after it in that file are lost");
  if (!readNext()) {
    // Nothing after it yet: wait at its end.
    throw;
  }
  return true;
}

// Before each read and at the end of the data, in this order:
//  1. a rotated file being read (renamed, a copy, compressed): it is read to its end, then
//     the next file of the rotation (readNext);
//  2. santa.log is not a regular file (a device, a FIFO, a directory): the pass fails;
//  3. nothing at the path (renamed, the new file not there yet): the old file stays open;
//     when nothing of it was read and it was copied and truncated before it went, the copy
//     first, as in 6;
//  4. another file at the path (renamed): the old one is read to its end (the writer may
//     still have added to it), then the files rotated after it, then the new one from its
//     beginning; when the old one was cut short before it went, first the copy as in 5 or 6;
//  5. the same file, shorter than what was read or without the bytes before the position
//     (copied and truncated, perhaps refilled past the position): the copy that holds
//     them, from the position, then the files rotated after it, then santa.log from its
//     beginning; without a copy, santa.log from its beginning;
//  6. the same file, nothing of it read yet, and a rotated file new since the last look that
//     holds nothing seen before: a copy made before the first read, read first.
// Returns true when what is to be read changed.
bool LineFollower::check() {
  if (!live()) return false;
  const auto now = platform::statPath(path_);
  if (now && !now->regular) throw platform::UnsafeFileError("open", path_, "is not a regular file");
  if (!now) {
    // Renamed away and no new santa.log yet: the open file stays, unless it was copied and
    // truncated before, as below. Looked at once the directory changed.
    if (reader_.untouched() && (lookAgain_ || directoryChanged())) return followEarlyCopyOfRenamed();
    return false;
  }
  if (now->identity != reader_.identity()) {
    // Copied and truncated, then renamed, all within one poll while nothing of it was read:
    // the copy is older by name than the renamed file, and comes first.
    if (reader_.untouched() && followEarlyCopyOfRenamed()) return true;
    stage_.kind = Stage::Kind::finishingRenamedSantaLog;
    stage_.place.reset();
    if (reader_.rewrittenSince(reader_.file().status())) restartInPlace();
    return true;
  }
  if (reader_.rewrittenSince(*now)) {
    restartInPlace();
    return true;
  }
  // Only a change of the directory can bring a new rotated file to look at.
  if (reader_.untouched() && (lookAgain_ || directoryChanged())) return followEarlyCopy(scan());
  return false;
}

// The file being read no longer holds what was read: go on from the copy that does, or,
// without one, from its beginning.
void LineFollower::restartInPlace() {
  const ReadPosition at = reader_.position();
  const RotatedFiles rotated = scan();
  if (at.offset == 0) {
    // Nothing handed over yet: no bytes of ours to look for.
    if (live() && followEarlyCopy(rotated)) return;
  } else {
    if (followCopy(at, rotated)) return;
    LogService::error(reader_.name() +
                      " was truncated or rewritten in place and no copy holds the lines after offset " +
                      std::to_string(at.offset) + ": reading it again from its beginning; lines may have been lost");
    rereading();
    anchor_.reset();
  }
  if (live()) {
    readSantaLog(std::move(reader_).release(), 0);
    remember(rotated);
  } else {
    std::string name = reader_.name();
    reader_ = LineReader(std::move(reader_).release(), std::move(name), 0, options_.maxLineLength);
  }
}

// Looks among santa.log's rotated files for the one holding the bytes before `at` (renamed,
// copied before a truncation, compressed), and reads it from there (findCopy's rules).
bool LineFollower::followCopy(const ReadPosition& at, const RotatedFiles& rotated) {
  std::vector<const RotatedFiles::File*> files;
  std::vector<StartFile> candidates;
  for (const RotatedFiles::File& candidate : rotated.files()) {
    if (candidate.status.identity == reader_.identity()) continue;
    files.push_back(&candidate);
    candidates.push_back(startFile(candidate));
  }
  std::optional<LogFile> opened;
  std::size_t openedFor = candidates.size();
  const auto holds = [&](const StartFile& file) {
    const auto i = static_cast<std::size_t>(&file - candidates.data());
    try {
      LogFile log = LogFile::open(file.path, platform::Links::refuse);
      const LogFile::Holds h = log.holds(at);
      // Kept open: the one chosen is read without opening it again.
      if (h != LogFile::Holds::no && (openedFor == candidates.size() || h == LogFile::Holds::beyond)) {
        opened.emplace(std::move(log));
        openedFor = i;
      }
      return h;
    } catch (const std::exception&) {
      return LogFile::Holds::no;  // vanished, unreadable or damaged: not the copy
    }
  };
  const auto copy = findCopy(at, candidates, holds, contentSizeOf);
  if (!copy) return false;
  // Two rotations that both go on past the position cannot both be the copy of one file:
  // read the older, the other after it, and let the caller drop what it holds already.
  if (copy->twoGoOn) {
    rereading();
    stage_.chainMayRepeat = true;
  }
  reader_.dropUnfinishedLine();
  if (openedFor != copy->file) {
    try {
      opened.emplace(LogFile::open(files[copy->file]->path, platform::Links::refuse));
    } catch (const std::exception&) {
      return false;
    }
  }
  readRotated(std::move(*opened), *files[copy->file], at.offset);
  return true;
}

// The file being read, nothing of it read yet, renamed (and perhaps compressed at once): a copy
// made before its truncation, rotated before it, is read first.
bool LineFollower::followEarlyCopyOfRenamed() {
  // Only a file rotated before the renamed one can be its copy: one rotated after it (renamed
  // in turn, within the same poll) holds what came later.
  const RotatedFiles rotated = scan();
  const RotatedFiles::File* renamedTo = rotated.withIdentity(reader_.identity());
  if (!renamedTo && reader_.file().status().size > 0) {
    // Compressed since: the rotated file that begins as it does.
    const std::string ours = reader_.file().head(headBytes);
    for (const RotatedFiles::File& candidate : rotated.files()) {
      if (LogFile::unreadableCompression(candidate.name)) continue;
      try {
        LogFile file = LogFile::open(candidate.path, platform::Links::refuse);
        if (file.compressed() && file.head(ours.size()) == ours) {
          renamedTo = &candidate;
          break;
        }
      } catch (const std::exception&) {}  // being written or damaged: not ours
    }
  }
  // Gone from the rotation (removed) while it holds lines: no rotated file is known to come
  // before it, and its lines are still there to read in the open file.
  if (!renamedTo && reader_.file().status().size > 0) return false;
  return followEarlyCopy(rotated, renamedTo);
}

// santa.log has not been read at all, so it has no bytes of ours to look for: a rotated file
// that is new since the last look, holds what no file seen before began with, and is not
// santa.log's own beginning is a copy made before a truncation, with lines not read.
bool LineFollower::followEarlyCopy(const RotatedFiles& rotated, const RotatedFiles::File* renamedTo) {
  const std::string ours = reader_.file().head(headBytes);
  const RotatedFiles::File* copy = nullptr;
  std::optional<LogFile> copyFile;
  bool copyRepeats = false;
  lookAgain_ = false;
  // By name within a scheme; across the two, by time (the truncation came after the copy).
  const auto rotatedBefore = [&](const RotatedFiles::File& candidate) {
    if (!renamedTo) return true;
    if (candidate.rotation.scheme == renamedTo->rotation.scheme)
      return renamedTo->rotation.newerThan(candidate.rotation);
    return candidate.status.modifiedNs <= renamedTo->status.modifiedNs;
  };
  for (const RotatedFiles::File& candidate : rotated.files()) {
    if (!rotatedBefore(candidate)) continue;
    const auto known = rotatedSeen_.find(candidate.status.identity);
    // The same file as at the last look; an identity alone could be a number handed out again.
    if (known != rotatedSeen_.end() && !known->second.lookAgain && known->second.status.size == candidate.status.size &&
        known->second.status.modifiedNs == candidate.status.modifiedNs) {
      continue;
    }
    // Read to its end already (the copy of a truncation, found by its bytes): nothing new.
    if (readBefore(candidate.status)) {
      rotatedSeen_[candidate.status.identity] = Seen{candidate.status, {}, false};
      continue;
    }
    Seen seen{candidate.status, {}, false};
    if (!LogFile::unreadableCompression(candidate.name)) {
      try {
        LogFile file = LogFile::open(candidate.path, platform::Links::refuse);
        seen.head = file.head(headBytes);
        // What santa.log begins with now may be a copy taken just before its truncation:
        // looked at again until santa.log begins otherwise.
        seen.lookAgain = !seen.head.empty() && sameBeginning(seen.head, ours);
        const Beginning before = seen.head.empty() || seen.lookAgain ? Beginning::same : seenBefore(seen.head);
        if (!copy && before != Beginning::same) {
          copy = &candidate;
          copyFile.emplace(std::move(file));
          copyRepeats = before == Beginning::longer;
        }
      } catch (const std::exception&) {
        seen.lookAgain = true;  // being written (compressed) or gone: looked at again next time
      }
    }
    lookAgain_ = lookAgain_ || seen.lookAgain;
    rotatedSeen_[candidate.status.identity] = std::move(seen);
  }
  remember(rotated);
  lookAgain_ = lookAgain_ || directoryJustChanged_;
  if (!copy) return false;
  readRotated(std::move(*copyFile), *copy, 0);
  // It begins as a file seen when it was shorter: a copy of that file grown since, whose
  // beginning may have been handed over.
  if (copyRepeats) rereading();
  return true;
}

// A rotated file read to its end by this follower, as it was then: never read again (a
// chain across the two schemes would otherwise go round).
void LineFollower::finished(const platform::FileStatus& file) {
  if (readBefore(file)) return;
  filesRead_.push_back(file);
  if (filesRead_.size() > headsKept) filesRead_.pop_front();
}

bool LineFollower::readBefore(const platform::FileStatus& file) const {
  return std::any_of(filesRead_.begin(), filesRead_.end(), [&](const platform::FileStatus& read) {
    return read.identity == file.identity && read.size == file.size && read.modifiedNs == file.modifiedNs;
  });
}

// Whether a file seen before began as `head` does: as far as `head` goes (a compressed form or
// a copy of it holds nothing new), or only as far as that file went when it was seen (a file
// shared lines with it at its beginning, or it grew since).
LineFollower::Beginning LineFollower::seenBefore(std::string_view head) const {
  Beginning found = Beginning::other;
  const auto look = [&](std::string_view known) {
    if (!sameBeginning(head, known)) return;
    found = known.size() >= head.size() ? Beginning::same : std::max(found, Beginning::longer);
  };
  for (const auto& [identity, seen] : rotatedSeen_) {
    if (!seen.lookAgain) look(seen.head);
  }
  for (const std::string& h : headsKept_) look(h);
  return found;
}

// The rotated files as they are now: what each begins with, for followEarlyCopy; the
// beginnings of those gone are kept a while, for their compressed forms.
void LineFollower::remember(const RotatedFiles& rotated) {
  std::unordered_map<platform::FileIdentity, Seen, IdentityHash> now;
  now.reserve(rotated.files().size());
  for (const RotatedFiles::File& file : rotated.files()) {
    const platform::FileIdentity identity = file.status.identity;
    const auto known = rotatedSeen_.find(identity);
    if (known != rotatedSeen_.end()) {
      now.emplace(identity, std::move(known->second));
      rotatedSeen_.erase(known);
      continue;
    }
    Seen seen{file.status, {}, false};
    if (!LogFile::unreadableCompression(file.name)) {
      try {
        seen.head = LogFile::open(file.path, platform::Links::refuse).head(headBytes);
      } catch (const std::exception&) {
        // being written or gone: nothing to recognise it by
      }
    }
    now.emplace(identity, std::move(seen));
  }
  for (auto& [identity, gone] : rotatedSeen_) {
    if (!gone.head.empty()) keepHead(std::move(gone.head));
  }
  rotatedSeen_ = std::move(now);
}

void LineFollower::keepHead(std::string head) {
  headsKept_.push_back(std::move(head));
  if (headsKept_.size() > headsKept) headsKept_.pop_front();
}

RotatedFiles LineFollower::scan() {
  try {
    directoryAtLastLook_ = platform::statPath(directory_);
  } catch (const platform::SystemError&) {
    directoryAtLastLook_.reset();
  }
  // Two changes within one tick of the file clock leave the same time: a directory changed
  // this recently is listed again at the next look.
  directoryJustChanged_ = !directoryAtLastLook_ || nowNs() - directoryAtLastLook_->modifiedNs < clockSlackNs;
  RotatedFiles rotated = RotatedFiles::scan(directory_, base_);
  numberedFromZero_ = numberedFromZero_ || rotated.withNumber(0);
  return rotated;
}

bool LineFollower::directoryChanged() const {
  std::optional<platform::FileStatus> now;
  try {
    now = platform::statPath(directory_);
  } catch (const platform::SystemError&) {
    return true;
  }
  if (!now || !directoryAtLastLook_) return true;
  return now->identity != directoryAtLastLook_->identity || now->modifiedNs != directoryAtLastLook_->modifiedNs;
}

namespace {

// santa.log's own place in the numbered rotation, just newer than its newest name (santa.log.0,
// or santa.log.1 where no .0 was seen), as an end for numbersBetween.
RotatedFiles::Name numberedBase(bool fromZero) {
  RotatedFiles::Name name;
  name.key = std::to_string(11000 - (fromZero ? -1 : 0));
  return name;
}

// The numbers of a numbered rotation between two of its names, exclusive: the files that
// should lie between them.
std::vector<int> numbersBetween(const RotatedFiles::Name& older, const RotatedFiles::Name& newer) {
  std::vector<int> missing;
  if (older.scheme != RotatedFiles::Name::Scheme::numbered || newer.scheme != older.scheme) return missing;
  const int olderNumber = 11000 - std::stoi(older.key);
  const int newerNumber = 11000 - std::stoi(newer.key);
  for (int n = olderNumber - 1; n > newerNumber; --n) missing.push_back(n);
  return missing;
}

}  // namespace

// The rotated file being read is done: the next one of its rotation, or santa.log from its
// beginning. False when santa.log is not there yet.
bool LineFollower::readNext() {
  const RotatedFiles rotated = scan();
  // Where the file just read stands now: found by identity, else by what it holds
  // (compressed since), else where it stood when it was opened.
  std::optional<RotatedFiles::Name> at = stage_.place;
  std::string atPath;  // where it, or the last file after it read before, is now
  if (const RotatedFiles::File* same = rotated.withIdentity(reader_.identity())) {
    at = same->rotation;
    atPath = same->path;
  } else if (reader_.position().offset > 0) {
    for (const RotatedFiles::File& file : rotated.files()) {
      if (LogFile::unreadableCompression(file.name)) continue;
      try {
        if (LogFile::open(file.path, platform::Links::refuse).holds(reader_.position()) != LogFile::Holds::no) {
          at = file.rotation;
          atPath = file.path;
          break;
        }
      } catch (const std::exception&) {}
    }
  }
  // A plain file's time is its last write; a compressed one's may be when it was compressed.
  std::int64_t after = 0;
  if (!reader_.file().compressed()) after = reader_.file().status().modifiedNs;
  finished(reader_.file().status());
  for (const RotatedFiles::File* next = at ? rotated.nextAfter(*at, after) : nullptr; next;
       at = next->rotation, atPath = next->path, next = rotated.nextAfter(next->rotation, 0)) {
    if (readBefore(next->status)) continue;
    if (LogFile::unreadableCompression(next->name)) {
      LogService::error(next->path + " is compressed in a form not read here: the lines it holds are lost");
      continue;
    }
    try {
      LogFile file = LogFile::open(next->path, platform::Links::refuse);
      for (int n : numbersBetween(*at, next->rotation)) {
        LogService::error(directory_ + "/" + base_ + "." + std::to_string(n) + " is gone: the lines it held after " +
                          (atPath.empty() ? reader_.name() : atPath) + " and before " + next->path + " are lost");
      }
      leaveFinishedFile();
      readRotated(std::move(file), *next, 0);
      if (stage_.chainMayRepeat) rereading();
      return true;
    } catch (const platform::SystemError&) {
      // gone meanwhile: the one after it
    }
  }

  // Nothing newer under its own scheme: a file of the other scheme (numbered after dated, or
  // the other way round) that changed since holds what came next, the oldest first.
  const RotatedFiles::File* other = nullptr;
  for (const RotatedFiles::File& file : rotated.files()) {
    if (at && file.rotation.scheme == at->scheme) continue;
    // sinceNs_ is the last change of a file read before: one changed then is that file.
    if (LogFile::unreadableCompression(file.name) || file.status.modifiedNs < after ||
        file.status.modifiedNs <= sinceNs_ || readBefore(file.status)) {
      continue;
    }
    if (!other || file.status.modifiedNs < other->status.modifiedNs) other = &file;
  }
  if (other) {
    try {
      LogFile next = LogFile::open(other->path, platform::Links::refuse);
      leaveFinishedFile();
      readRotated(std::move(next), *other, 0);
      // A time orders the two schemes only roughly: an older file compressed or copied since
      // qualifies too. It and every file after it may repeat lines; what log.json holds of
      // them is dropped, file by file.
      stage_.chainMayRepeat = true;
      rereading();
      return true;
    } catch (const platform::SystemError&) {
      // gone meanwhile: santa.log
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
  if (file->status().identity == reader_.identity()) {
    stage_ = Stage{};
    return true;
  }
  // The numbered files newer than the last one read, down to the newest number, are read
  // before santa.log: one missing was removed before it was read.
  if (!atPath.empty() && at->scheme == RotatedFiles::Name::Scheme::numbered) {
    for (int n : numbersBetween(*at, numberedBase(numberedFromZero_))) {
      if (!rotated.withNumber(n)) {
        LogService::error(directory_ + "/" + base_ + "." + std::to_string(n) + " is gone: the lines it held after " +
                          atPath + " and before " + path_ + " are lost");
      }
    }
  }
  leaveFinishedFile();
  readSantaLog(std::move(*file), 0);
  remember(rotated);
  return true;
}

}  // namespace tarnwick
