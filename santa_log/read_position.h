// Where the reading of santa.log stands, in a form that survives the process: the file, the
// offset after the last line handled and a hash of the bytes just before it, so that a file
// rewritten in place, or another file with the same inode number, is told apart. Between two
// files (one read to its end, nothing of the next handed over yet) a position names the end
// of the file read: it always rests on bytes read, never on an inode number alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_status.h"

namespace tarnwick {

// FNV-1a, 64 bits: a check that bytes are the ones read before, not a defence against forgery.
class TailHash {
 public:
  void add(std::string_view bytes) noexcept {
    // In a local: a store to the member could alias the bytes, and would be made per byte.
    std::uint64_t value = value_;
    for (unsigned char c : bytes) {
      value ^= c;
      value *= 0x100000001b3ULL;
    }
    value_ = value;
  }
  std::uint64_t value() const noexcept { return value_; }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

struct ReadPosition {
  // How many bytes before the offset the hash covers, at most.
  static constexpr std::size_t tailBytes = 4096;

  platform::FileIdentity file;
  std::int64_t offset = 0;       // just after the last line handled
  std::uint32_t tailLength = 0;  // min(offset, tailBytes)
  std::uint64_t tailHash = 0;    // of the tailLength bytes before offset
  // A time, in nanoseconds since the epoch, from which on a file changed may hold lines not
  // handed over yet: what a start looks at when no file holds the bytes before the position
  // (or there are none). 0: not known (a position saved by an earlier version).
  std::int64_t sinceNs = 0;
  friend bool operator==(const ReadPosition&, const ReadPosition&) = default;
};

// What the worker keeps beside log.json: the read position, and log.json's identity and size
// once every record of the lines before that position was in it, durably.
struct Checkpoint {
  std::uint64_t sequence = 0;  // counts saves: of two copies, the higher is the later
  ReadPosition santaLog;
  platform::FileIdentity accessLog;
  std::int64_t accessLogSize = 0;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// A few lines of text, the last one a hash of the others, always of the same length so that
// it can be rewritten in place; see docs/worker.md.
std::string formatCheckpoint(const Checkpoint& checkpoint);
// Nothing when the text is not exactly such a file (damaged, truncated, an unknown version).
// The first version, without sinceNs, is still read.
std::optional<Checkpoint> parseCheckpoint(std::string_view text);

}  // namespace tarnwick
