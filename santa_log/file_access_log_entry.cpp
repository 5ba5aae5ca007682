#include "santa_log/file_access_log_entry.h"

#include <cmath>
#include <functional>

#include "santa_log/unicode_text.h"

namespace tarnwick {

namespace {

inline void mix(std::size_t& seed, std::size_t value) noexcept {
  // The shifted seed makes the order of calls count, so swapping pid and ppid normally changes the
  // result.
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hashInstant(Instant t) noexcept {
  // 0.0 and -0.0 compare equal, so they must hash alike.
  return t == 0 ? 0 : std::hash<double>{}(t);
}

// The fourteen values of the duplicate test, in its order.
bool sameValues(const FileAccessEvent& a, const FileAccessEvent& b) {
  return textEquals(a.action, b.action) && textEquals(a.policyVersion, b.policyVersion) &&
         textEquals(a.policyName, b.policyName) && textEquals(a.path, b.path) &&
         textEquals(a.accessType, b.accessType) && textEquals(a.decision, b.decision) && a.pid == b.pid &&
         a.ppid == b.ppid && textEquals(a.process, b.process) && textEquals(a.processPath, b.processPath) &&
         a.uid == b.uid && textEquals(a.user, b.user) && a.gid == b.gid && textEquals(a.group, b.group);
}

}  // namespace

// Of the values that tell events apart the most: the other texts mostly repeat from one event
// to the next, and hashing them too cost more than comparing them on the rare equal hash.
std::size_t FileAccessLogEntry::hashOfValues(const FileAccessEvent& e, Texts texts) {
  std::size_t seed = 0;
  for (const std::string* text : {&e.path, &e.processPath}) {
    seed = texts == Texts::ascii ? asciiTextHash(*text, seed) : textHash(*text, seed);
  }
  for (const std::int64_t number : {e.pid, e.ppid, e.uid, e.gid}) {
    mix(seed, std::hash<std::int64_t>{}(number));
  }
  return seed;
}

FileAccessLogEntry::FileAccessLogEntry(const FileAccessEvent& event)
    : id_(platform::Uuid::random()), event_(event), valuesHash_(hashOfValues(event_, Texts::any)) {}

// Values handed over: one move of the texts, not a copy.
FileAccessLogEntry::FileAccessLogEntry(FileAccessEvent&& event, Texts texts)
    : id_(platform::Uuid::random()), event_(std::move(event)), valuesHash_(hashOfValues(event_, texts)) {}

// Times 10.0 and 12.0 can match, 10.0 and 12.5 cannot. The relation does not chain: entries at 0,
// 2 and 4 may match pairwise in sequence while the first and last do not.
bool FileAccessLogEntry::isDuplicate(const FileAccessLogEntry& other) const {
  // Written so that a NaN difference is not a duplicate either.
  if (!(std::fabs(event_.timestamp - other.event_.timestamp) <= 2.0)) return false;
  if (valuesHash_ != other.valuesHash_) return false;
  return sameValues(event_, other.event_);
}

bool operator==(const FileAccessLogEntry& a, const FileAccessLogEntry& b) {
  return a.id_ == b.id_ && a.event_.timestamp == b.event_.timestamp && a.valuesHash_ == b.valuesHash_ &&
         sameValues(a.event_, b.event_);
}

// Mixes the same parts that operator== compares, so equal entries hash alike.
std::size_t FileAccessLogEntry::hash() const {
  std::size_t seed = 0;
  mix(seed, std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(id_.bytes.data()), id_.bytes.size())));
  mix(seed, hashInstant(event_.timestamp));
  mix(seed, valuesHash_);
  return seed;
}

}  // namespace tarnwick
