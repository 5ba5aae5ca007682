// The record of one Santa file-access event and its duplicate test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/uuid.h"

namespace tarnwick {

// Seconds since 2001-01-01T00:00:00Z.
using Instant = double;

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

// Immutable value: a new random id and the event's values.
class FileAccessLogEntry {
 public:
  // What the caller knows of the texts: all ASCII needs no normalising for the hash.
  enum class Texts { any, ascii };
  explicit FileAccessLogEntry(const FileAccessEvent& event);
  explicit FileAccessLogEntry(FileAccessEvent&& event, Texts texts = Texts::any);
  // The event that `make` returns, made in place: the parser's values are not moved again.
  template <typename Make>
  FileAccessLogEntry(std::in_place_t, Make&& make, Texts texts)
      : id_(platform::Uuid::random()), event_(std::forward<Make>(make)()), valuesHash_(hashOfValues(event_, texts)) {}

  const platform::Uuid& id() const noexcept { return id_; }
  const FileAccessEvent& event() const noexcept { return event_; }

  // Same event: timestamps at most 2.0 s apart and the fourteen other event values equal.
  bool isDuplicate(const FileAccessLogEntry& other) const;
  // Hash of some of the values that isDuplicate compares besides the time (the path, the
  // process path and the numbers): entries whose hashes differ are never duplicates.
  std::size_t valuesHash() const noexcept { return valuesHash_; }

  // All sixteen fields, id included.
  friend bool operator==(const FileAccessLogEntry& a, const FileAccessLogEntry& b);
  std::size_t hash() const;

 private:
  static std::size_t hashOfValues(const FileAccessEvent& e, Texts texts);

  platform::Uuid id_;
  FileAccessEvent event_;
  // Hash of some of the compared values (not id, not timestamp): unequal hashes settle
  // the duplicate test and equality without looking at the texts.
  std::size_t valuesHash_ = 0;
};

}  // namespace tarnwick

template <>
struct std::hash<tarnwick::FileAccessLogEntry> {
  std::size_t operator()(const tarnwick::FileAccessLogEntry& entry) const { return entry.hash(); }
};
