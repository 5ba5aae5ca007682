// The record of one Santa file-access event, its JSON object form and its duplicate test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick {

// Seconds since 2001-01-01T00:00:00Z.
using Instant = double;

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4) UUID from a per-thread generator seeded from the system's randomness.
  static Uuid random();
  // 36 characters, upper-case hexadecimal, 8-4-4-4-12.
  std::string text() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// The fifteen event values of an entry: everything but its identity.
struct FileAccessEvent {
  Instant timestamp = 0;
  std::string action;
  std::string policyVersion;
  std::string policyName;
  std::string path;
  std::string accessType;
  std::string decision;
  std::int64_t pid = 0;
  std::int64_t ppid = 0;
  std::string process;
  std::string processPath;
  std::int64_t uid = 0;
  std::string user;
  std::int64_t gid = 0;
  std::string group;
};

// The keys of the JSON object form, in declared order.
enum class CodingKeys {
  timestamp, action, policyVersion, policyName, path, accessType, decision, pid, ppid,
  process, processPath, uid, user, gid, group
};
std::optional<CodingKeys> codingKeysFromString(std::string_view key);  // exact match
std::string_view stringValue(CodingKeys key);
std::optional<int> intValue(CodingKeys key);  // the keys have no integer form: always empty

// Unicode text equality: canonically equivalent texts are equal. Byte-equal and
// all-ASCII texts are decided without normalising.
bool textEquals(std::string_view a, std::string_view b);
// A hash that agrees with textEquals.
std::size_t textHash(std::string_view text);

// Thrown when an entry cannot be encoded (a timestamp that is not finite).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Immutable value: a new random id and the event's values.
class FileAccessLogEntry {
 public:
  explicit FileAccessLogEntry(const FileAccessEvent& event);
  explicit FileAccessLogEntry(FileAccessEvent&& event);

  const Uuid& id() const noexcept { return id_; }
  const FileAccessEvent& event() const noexcept { return event_; }
  Instant timestamp() const noexcept { return event_.timestamp; }
  const std::string& action() const noexcept { return event_.action; }
  const std::string& policyVersion() const noexcept { return event_.policyVersion; }
  const std::string& policyName() const noexcept { return event_.policyName; }
  const std::string& path() const noexcept { return event_.path; }
  const std::string& accessType() const noexcept { return event_.accessType; }
  const std::string& decision() const noexcept { return event_.decision; }
  std::int64_t pid() const noexcept { return event_.pid; }
  std::int64_t ppid() const noexcept { return event_.ppid; }
  const std::string& process() const noexcept { return event_.process; }
  const std::string& processPath() const noexcept { return event_.processPath; }
  std::int64_t uid() const noexcept { return event_.uid; }
  const std::string& user() const noexcept { return event_.user; }
  std::int64_t gid() const noexcept { return event_.gid; }
  const std::string& group() const noexcept { return event_.group; }

  // Same event: timestamps at most 2.0 s apart and the fourteen other event values equal.
  bool isDuplicate(const FileAccessLogEntry& other) const;

  // All sixteen fields, id included.
  friend bool operator==(const FileAccessLogEntry& a, const FileAccessLogEntry& b);
  std::size_t hash() const;

 private:
  Uuid id_;
  FileAccessEvent event_;
  // Hash of the fourteen compared values (not id, not timestamp): unequal hashes settle
  // the duplicate test and equality without looking at the texts.
  std::size_t valuesHash_ = 0;
};

// Appends the compact JSON object with sorted keys ("\/" for the solidus, raw UTF-8,
// shortest round-trip number for the timestamp). Throws EncodingError.
void encodeJson(const FileAccessLogEntry& entry, std::string& out);
// Reads the JSON object form strictly: all fifteen keys, each of its own JSON type;
// other members are ignored. The entry gets a new id. Empty on any fault.
std::optional<FileAccessLogEntry> decodeJson(std::string_view json);

}  // namespace tarnwick

template <>
struct std::hash<tarnwick::FileAccessLogEntry> {
  std::size_t operator()(const tarnwick::FileAccessLogEntry& entry) const { return entry.hash(); }
};
