#include "santa_log/line_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/log_service.h"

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

}  // namespace

LineReader::LineReader(LogFile file, std::string name, std::int64_t offset, std::size_t maxLineLength)
    : file_(std::move(file)),
      name_(std::move(name)),
      identity_(file_.status().identity),
      maxLineLength_(maxLineLength),
      consumed_(offset),
      boundary_(offset),
      buffer_(new char[chunkSize]) {
  const auto length = static_cast<std::size_t>(std::min<std::int64_t>(offset, tailBytes));
  tail_.resize(length);
  if (file_.compressed()) {
    // Read through from the start up to the tail, the tail, and so to the offset.
    file_.seekTo(offset - static_cast<std::int64_t>(length));
    tail_.resize(file_.readFully(tail_.data(), length));
  } else {
    file_.seekTo(offset);
    tail_.resize(file_.readAt(offset - static_cast<std::int64_t>(length), tail_.data(), length));
  }
  keepLast(lastRead_, tail_, lastReadBytes);
}

bool LineReader::holdsWhatWasRead() {
  if (lastRead_.empty()) return true;
  char bytes[lastReadBytes];
  const std::size_t got =
      file_.readAt(consumed_ - static_cast<std::int64_t>(lastRead_.size()), bytes, lastRead_.size());
  return got == lastRead_.size() && std::memcmp(bytes, lastRead_.data(), got) == 0;
}

bool LineReader::rewrittenSince(const platform::FileStatus& now) {
  if (now.size < consumed_) return true;
  return boundary_ > 0 && file_.holds(position()) == LogFile::Holds::no;
}

void LineReader::dropUnfinishedLine() {
  partial_.clear();
  if (skipping_) skipped(skippedLength_);
  skipping_ = false;
}

ReadPosition LineReader::position() const {
  return ReadPosition{identity_, boundary_, static_cast<std::uint32_t>(tail_.size()), hashOf(tail_)};
}

ReadPosition LineReader::positionAfter(std::string_view line) const {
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

void LineReader::skipped(std::int64_t length) {
  LogService::error("Skipped a line of " + std::to_string(length) + " bytes, longer than the limit of " +
                    std::to_string(maxLineLength_) + ", at offset " + std::to_string(boundary_) + " of " + name_);
}

void LineReader::deliver(std::string_view block, const std::function<void(std::string_view)>& onLines) {
  blockData_ = block.data();
  blockStart_ = boundary_;
  onLines(block);
  appendTail(tail_, block);
  boundary_ += static_cast<std::int64_t>(block.size());
}

// Hands over the whole lines in [from, to), leaving out any longer than the limit.
void LineReader::deliverLines(const char* from, const char* to, const std::function<void(std::string_view)>& onLines) {
  if (static_cast<std::size_t>(to - from) <= maxLineLength_ + 1) {
    deliver(std::string_view(from, static_cast<std::size_t>(to - from)), onLines);
    return;
  }
  const char* run = from;
  for (const char* p = from; p < to;) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(to - p)));
    if (static_cast<std::size_t>(nl - p) > maxLineLength_) {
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

LineReader::Outcome LineReader::read(const std::function<void(std::string_view)>& onLines, bool watch) {
  const std::size_t n = file_.read(buffer_.get(), chunkSize);
  if (n == 0) return Outcome::endOfData;
  // Truncated and refilled between the last look and this read, the file gave bytes of its new
  // content from our old offset: checked after the read, so that no refill can come between.
  if (watch && !holdsWhatWasRead()) return Outcome::rewritten;
  consumed_ += static_cast<std::int64_t>(n);
  keepLast(lastRead_, std::string_view(buffer_.get(), n), lastReadBytes);

  const char* data = buffer_.get();
  const char* const end = data + n;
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
    if (lineSoFar > maxLineLength_) {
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
  return Outcome::lines;
}

}  // namespace tarnwick
