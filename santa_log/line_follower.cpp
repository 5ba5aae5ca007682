#include "santa_log/line_follower.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"

namespace tarnwick {

namespace {

// Never more than one line's worth: a line wholly inside one chunk is then within the limit,
// and only lines that span chunks need counting.
constexpr std::size_t chunkSize = 64 * 1024;
constexpr std::size_t tailBytes = ReadPosition::tailBytes;
// How much of what was read last is compared with the file after each read.
constexpr std::size_t lastReadBytes = 1024;

// Keeps in `kept` the last `limit` bytes of what it held followed by `bytes`.
void keepLast(std::string& kept, std::string_view bytes, std::size_t limit) {
  if (bytes.size() >= limit) {
    kept.assign(bytes.substr(bytes.size() - limit));
    return;
  }
  kept.append(bytes);
  if (kept.size() > limit) kept.erase(0, kept.size() - limit);
}

void appendTail(std::string& tail, std::string_view bytes) { keepLast(tail, bytes, tailBytes); }

std::uint64_t hashOf(std::string_view a, std::string_view b = {}) {
  TailHash hash;
  hash.add(a);
  hash.add(b);
  return hash.value();
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "santa.log.3" -> 3; nothing for any other name.
std::optional<unsigned> rotationNumber(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(base.size() + 1);
  unsigned n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (error != std::errc() || end != digits.data() + digits.size() || n > 1000) return std::nullopt;
  return n;
}

// The names rotation gives santa.log's older content: santa.log.0, santa.log.1, ...,
// santa.log-20241216, santa.log.old; compressed ones cannot hold our bytes as they were.
bool isRotatedName(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() || name.substr(0, base.size()) != base) return false;
  if (name[base.size()] != '.' && name[base.size()] != '-') return false;
  for (std::string_view packed : {".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma", ".Z", ".zip"}) {
    if (endsWith(name, packed)) return false;
  }
  return true;
}

}  // namespace

LineFollower::LineFollower(std::string path) : LineFollower(std::move(path), Options{}) {}

LineFollower::LineFollower(std::string path, Options options)
    : path_(std::move(path)),
      options_(std::move(options)),
      file_(platform::ReadFile::open(path_)),
      name_(path_),
      identity_(file_.status().identity),
      buffer_(new char[chunkSize]) {
  directory_ = platform::parentDirectory(path_);
  base_ = platform::baseName(path_);
  knownSiblings_ = rotatedSiblings();
}

void LineFollower::report(const std::string& message) const {
  if (options_.report) options_.report(message);
}

void LineFollower::seekToEnd() {
  const std::int64_t end = file_.seekToEnd();
  startReading(std::move(file_), name_, end);
}

// The bytes just before consumed_ are still the last ones read.
bool LineFollower::stillHoldsWhatWasRead() {
  if (lastRead_.empty()) return true;
  char bytes[lastReadBytes];
  const std::size_t got =
      file_.readAt(consumed_ - static_cast<std::int64_t>(lastRead_.size()), bytes, lastRead_.size());
  return got == lastRead_.size() && std::memcmp(bytes, lastRead_.data(), got) == 0;
}

void LineFollower::startReading(platform::ReadFile file, std::string name, std::int64_t offset) {
  file_ = std::move(file);
  name_ = std::move(name);
  identity_ = file_.status().identity;
  file_.seekTo(offset);
  consumed_ = boundary_ = offset;
  partial_.clear();
  skipping_ = false;
  const auto length = static_cast<std::size_t>(std::min<std::int64_t>(offset, tailBytes));
  tail_.resize(length);
  tail_.resize(file_.readAt(offset - static_cast<std::int64_t>(length), tail_.data(), length));
  lastRead_.clear();
  keepLast(lastRead_, tail_, lastReadBytes);
}

LineFollower::Resumed LineFollower::resume(const ReadPosition& from) {
  next_.clear();
  live_ = true;
  if (file_.status().identity == from.file) {
    if (tailMatches(file_, from)) {
      startReading(std::move(file_), path_, from.offset);
      return Resumed::inPlace;
    }
    if (followCopy(from)) return Resumed::fromRotated;
    report(path_ + " was truncated or rewritten since offset " + std::to_string(from.offset) +
           " was read, and no copy of it was found: reading it from its beginning; lines may have been lost");
    startReading(std::move(file_), path_, 0);
    return Resumed::fromStart;
  }

  // Rotated while we were away: the old file under its new name, found by its identity.
  for (const std::string& name : platform::listDirectory(directory_)) {
    if (!isRotatedName(name, base_)) continue;
    const std::string path = directory_ + "/" + name;
    const auto status = platform::statPath(path);
    if (!status || !status->regular || status->identity != from.file) continue;
    try {
      platform::ReadFile old = platform::ReadFile::open(path, false);
      if (old.status().identity != from.file || !tailMatches(old, from)) break;
      queueNewerRotated(name);
      next_.push_back(Source{std::move(file_), path_});
      live_ = false;
      startReading(std::move(old), path, from.offset);
      return Resumed::fromRotated;
    } catch (const platform::SystemError&) {
      break;  // gone meanwhile, or unreadable: look for a copy
    }
  }
  if (followCopy(from)) return Resumed::fromRotated;
  report("no file in " + directory_ + " holds the read position (offset " + std::to_string(from.offset) +
         "): reading " + path_ + " from its end; lines may have been lost");
  seekToEnd();
  return Resumed::atEnd;
}

ReadPosition LineFollower::position() const {
  return ReadPosition{identity_, boundary_, static_cast<std::uint32_t>(tail_.size()), hashOf(tail_)};
}

ReadPosition LineFollower::positionAfter(std::string_view line) const {
  const auto end = static_cast<std::size_t>(line.data() + line.size() + 1 - blockData_);
  const std::string_view block(blockData_, end);
  ReadPosition at{identity_, blockStart_ + static_cast<std::int64_t>(end), 0, 0};
  if (end >= tailBytes) {
    at.tailLength = tailBytes;
    at.tailHash = hashOf(block.substr(end - tailBytes));
  } else {
    const std::size_t before = std::min(tail_.size(), tailBytes - end);
    at.tailLength = static_cast<std::uint32_t>(before + end);
    at.tailHash = hashOf(std::string_view(tail_).substr(tail_.size() - before), block);
  }
  return at;
}

void LineFollower::readAvailable(const std::function<void(std::string_view)>& onLines) {
  // Before reading on: a file truncated and refilled past our position since the last look
  // must not be read from that position.
  if (live_) {
    const auto now = platform::statPath(path_);
    if (now && now->identity == identity_ && (replacedInPlace(*now) || copiedBeforeFirstRead())) restartInPlace();
  }
  for (;;) {
    if (readChunk(onLines)) continue;
    if (!live_) {
      nextSource();
      continue;
    }

    const auto now = platform::statPath(path_);
    if (!now) break;
    if (now->identity != identity_) {
      // The writer may still have added to the old file after our last read.
      while (readChunk(onLines)) {}
      std::optional<platform::ReadFile> renewed;
      try {
        renewed.emplace(platform::ReadFile::open(path_));
      } catch (const platform::SystemError& e) {
        if (e.code() == ENOENT) break;  // moved away again; look next time
        throw;
      }
      // Where our file went tells which rotated files came after it.
      std::string oldName;
      for (const std::string& name : platform::listDirectory(directory_)) {
        const auto status = isRotatedName(name, base_) ? platform::statPath(directory_ + "/" + name) : std::nullopt;
        if (status && status->identity == identity_) oldName = name;
      }
      next_.clear();
      if (!oldName.empty()) queueNewerRotated(oldName);
      next_.push_back(Source{std::move(*renewed), path_});
      live_ = false;
      nextSource();
      continue;
    }
    if (replacedInPlace(*now)) {
      restartInPlace();
      continue;
    }
    break;
  }
  rememberSiblings();
}

// santa.log no longer holds what was read: go on from the copy that does, or, without one,
// from its beginning.
void LineFollower::restartInPlace() {
  if (followCopy(position())) return;
  report(path_ + " was truncated or rewritten in place and no copy holds the lines after offset " +
         std::to_string(boundary_) + ": reading it again from its beginning; lines may have been lost");
  startReading(std::move(file_), path_, 0);
}

std::vector<platform::FileIdentity> LineFollower::rotatedSiblings() const {
  std::vector<platform::FileIdentity> found;
  for (const std::string& name : platform::listDirectory(directory_)) {
    if (!isRotatedName(name, base_)) continue;
    const auto status = platform::statPath(directory_ + "/" + name);
    if (status && status->regular) found.push_back(status->identity);
  }
  return found;
}

void LineFollower::rememberSiblings() {
  if (live_) knownSiblings_ = rotatedSiblings();
}

// Nothing of santa.log read yet, so no bytes of ours to look for: a rotated sibling that was
// not there at the last look and does not begin as santa.log does now is a copy made before a
// truncation, and holds lines not read.
bool LineFollower::copiedBeforeFirstRead() {
  if (boundary_ != 0 || consumed_ != 0) return false;
  std::vector<std::string> names = platform::listDirectory(directory_);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!isRotatedName(name, base_)) continue;
    const auto status = platform::statPath(directory_ + "/" + name);
    if (!status || !status->regular || status->size == 0 || status->identity == identity_) continue;
    if (std::find(knownSiblings_.begin(), knownSiblings_.end(), status->identity) != knownSiblings_.end()) continue;
    try {
      platform::ReadFile copy = platform::ReadFile::open(directory_ + "/" + name, false);
      char theirs[tailBytes], ours[tailBytes];
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(status->size, tailBytes));
      const std::size_t got = copy.readAt(0, theirs, want);
      if (file_.readAt(0, ours, got) == got && std::memcmp(theirs, ours, got) == 0) continue;
      return true;
    } catch (const platform::SystemError&) {
      continue;
    }
  }
  return false;
}

bool LineFollower::replacedInPlace(const platform::FileStatus& now) {
  if (now.size < consumed_) return true;
  return boundary_ > 0 && !tailMatches(file_, position());
}

// Looks among santa.log's rotated siblings for a copy holding the bytes before `at`; when
// one does, reads it from there, then the newer rotated files, then santa.log from its
// beginning.
bool LineFollower::followCopy(const ReadPosition& at) {
  std::vector<std::string> names = platform::listDirectory(directory_);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!isRotatedName(name, base_)) continue;
    const std::string path = directory_ + "/" + name;
    try {
      platform::ReadFile copy = platform::ReadFile::open(path, false);
      const platform::FileStatus status = copy.status();
      if (!status.regular || status.identity == identity_ || !tailMatches(copy, at)) continue;
      // At offset 0 there are no bytes to compare: only a file new since the last look can be
      // the copy.
      if (at.tailLength == 0 &&
          std::find(knownSiblings_.begin(), knownSiblings_.end(), status.identity) != knownSiblings_.end()) {
        continue;
      }
      dropUnfinishedLine();
      next_.clear();
      queueNewerRotated(name);
      // santa.log itself, from its beginning, after the copy.
      file_.seekTo(0);
      next_.push_back(Source{std::move(file_), path_});
      live_ = false;
      startReading(std::move(copy), path, at.offset);
      return true;
    } catch (const platform::SystemError&) {
      continue;  // vanished or unreadable: not the copy
    }
  }
  return false;
}

// After santa.log.N come santa.log.N-1, ..., santa.log.0, each from its beginning; one
// changed before santa.log.N was is left from another scheme, not newer.
void LineFollower::queueNewerRotated(const std::string& name) {
  const auto number = rotationNumber(name, base_);
  if (!number) return;
  const auto older = platform::statPath(directory_ + "/" + name);
  if (!older) return;
  for (unsigned n = *number; n-- > 0;) {
    const std::string path = directory_ + "/" + base_ + "." + std::to_string(n);
    try {
      platform::ReadFile file = platform::ReadFile::open(path, false);
      const platform::FileStatus status = file.status();
      if (status.regular && status.modifiedNs >= older->modifiedNs) next_.push_back(Source{std::move(file), path});
    } catch (const platform::SystemError&) {
      // not there: nothing to read
    }
  }
}

bool LineFollower::nextSource() {
  if (next_.empty()) {
    live_ = true;
    return false;
  }
  dropUnfinishedLine();
  Source source = std::move(next_.front());
  next_.pop_front();
  live_ = next_.empty();
  startReading(std::move(source.file), std::move(source.name), 0);
  return true;
}

void LineFollower::dropUnfinishedLine() {
  // A partial line of a file left behind never gets its end.
  partial_.clear();
  if (skipping_) skipped(skippedLength_);
  skipping_ = false;
}

void LineFollower::skipped(std::int64_t length) {
  report("Skipped a line of " + std::to_string(length) + " bytes, longer than the limit of " +
         std::to_string(options_.maxLineLength) + ", at offset " + std::to_string(boundary_) + " of " + name_);
}

void LineFollower::deliver(std::string_view block, const std::function<void(std::string_view)>& onLines) {
  blockData_ = block.data();
  blockStart_ = boundary_;
  onLines(block);
  appendTail(tail_, block);
  boundary_ += static_cast<std::int64_t>(block.size());
}

// Hands over the whole lines in [from, to), leaving out any longer than the limit.
void LineFollower::deliverLines(const char* from, const char* to,
                                const std::function<void(std::string_view)>& onLines) {
  if (static_cast<std::size_t>(to - from) <= options_.maxLineLength + 1) {
    deliver(std::string_view(from, static_cast<std::size_t>(to - from)), onLines);
    return;
  }
  const char* run = from;
  for (const char* p = from; p < to;) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(to - p)));
    if (static_cast<std::size_t>(nl - p) > options_.maxLineLength) {
      if (run < p) deliver(std::string_view(run, static_cast<std::size_t>(p - run)), onLines);
      skipped(nl - p);
      appendTail(tail_, std::string_view(p, static_cast<std::size_t>(nl + 1 - p)));
      boundary_ += nl + 1 - p;
      run = nl + 1;
    }
    p = nl + 1;
  }
  if (run < to) deliver(std::string_view(run, static_cast<std::size_t>(to - run)), onLines);
}

// Returns false at the end of the data.
bool LineFollower::readChunk(const std::function<void(std::string_view)>& onLines) {
  const std::size_t n = file_.read(buffer_.get(), chunkSize);
  if (n == 0) return false;
  // Truncated and refilled between the last look and this read, the file gave bytes of its new
  // content from our old offset: checked after the read, so that no refill can come between.
  if (live_ && !stillHoldsWhatWasRead()) {
    restartInPlace();
    return true;
  }
  consumed_ += static_cast<std::int64_t>(n);
  keepLast(lastRead_, std::string_view(buffer_.get(), n), lastReadBytes);

  const char* data = buffer_.get();
  const char* const end = data + n;
  const std::size_t limit = options_.maxLineLength;
  while (data < end) {
    const auto left = static_cast<std::size_t>(end - data);
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', left));
    if (skipping_) {
      const char* stop = nl ? nl + 1 : end;
      const std::string_view piece(data, static_cast<std::size_t>(stop - data));
      appendTail(skippedTail_, piece);
      skippedLength_ += static_cast<std::int64_t>(piece.size());
      data = stop;
      if (nl) {
        skipped(skippedLength_ - 1);
        boundary_ += skippedLength_;
        tail_.swap(skippedTail_);
        skippedTail_.clear();
        skipping_ = false;
      }
      continue;
    }
    const std::size_t lineSoFar = partial_.size() + (nl ? static_cast<std::size_t>(nl - data) : left);
    if (lineSoFar > limit) {
      // Too long: keep only its length and last bytes from here on.
      skipping_ = true;
      skippedTail_ = tail_;
      appendTail(skippedTail_, partial_);
      skippedLength_ = static_cast<std::int64_t>(partial_.size());
      std::string().swap(partial_);
      continue;
    }
    if (!nl) {
      partial_.append(data, left);
      break;
    }
    if (!partial_.empty()) {
      partial_.append(data, nl + 1);
      deliver(partial_, onLines);
      partial_.clear();
      data = nl + 1;
      continue;
    }
    const char* afterLast = static_cast<const char*>(::memrchr(data, '\n', left)) + 1;
    deliverLines(data, afterLast, onLines);
    data = afterLast;
  }
  return true;
}

}  // namespace tarnwick
