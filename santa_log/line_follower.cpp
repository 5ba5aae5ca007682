#include "santa_log/line_follower.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/error.h"

namespace tarnwick {

namespace {
constexpr std::size_t kChunkSize = 128 * 1024;
// A very long line leaves a large buffer behind; give it back once the line is done.
constexpr std::size_t kKeptPartialCapacity = 1024 * 1024;
}  // namespace

LineFollower::LineFollower(std::string path)
    : path_(std::move(path)),
      file_(platform::ReadFile::open(path_)),
      identity_(file_.status().identity),
      buffer_(new char[kChunkSize]) {}

void LineFollower::seekToEnd() {
  position_ = file_.seekToEnd();
  partial_.clear();
}

void LineFollower::readAvailable(const std::function<void(std::string_view)>& onLines) {
  for (;;) {
    if (readChunk(onLines)) continue;

    const auto now = platform::statPath(path_);
    if (!now) return;
    if (now->identity != identity_) {
      // The writer may still have added to the old file after our last read.
      while (readChunk(onLines)) {
      }
      try {
        restartAt(platform::ReadFile::open(path_));
      } catch (const platform::SystemError& e) {
        if (e.code() == ENOENT) return;  // moved away again; look next time
        throw;
      }
      continue;
    }
    if (now->size < position_) {
      file_.seekTo(0);
      position_ = 0;
      partial_.clear();
      continue;
    }
    return;
  }
}

void LineFollower::restartAt(platform::ReadFile file) {
  file_ = std::move(file);
  identity_ = file_.status().identity;
  position_ = 0;
  // A partial line of the old file never gets its end.
  partial_.clear();
}

// Returns false at the end of the data.
bool LineFollower::readChunk(const std::function<void(std::string_view)>& onLines) {
  const std::size_t n = file_.read(buffer_.get(), kChunkSize);
  if (n == 0) return false;
  position_ += static_cast<std::int64_t>(n);

  const char* data = buffer_.get();
  const char* end = data + n;
  const void* last = ::memrchr(data, '\n', n);
  if (last == nullptr) {
    partial_.append(data, n);
    return true;
  }
  const char* afterLast = static_cast<const char*>(last) + 1;
  if (!partial_.empty()) {
    const char* firstEnd = static_cast<const char*>(std::memchr(data, '\n', n)) + 1;
    partial_.append(data, firstEnd);
    onLines(partial_);
    partial_.clear();
    if (partial_.capacity() > kKeptPartialCapacity) std::string().swap(partial_);
    data = firstEnd;
  }
  if (data < afterLast) onLines(std::string_view(data, static_cast<std::size_t>(afterLast - data)));
  partial_.assign(afterLast, end);
  return true;
}

}  // namespace tarnwick
