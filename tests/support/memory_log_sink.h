// An in-memory LogSink for tests, and a scope that installs it into LogService.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_service.h"
#include "platform/log_sink.h"

namespace tarnwick::testing {

// Keeps log records in memory so that a test can look at them after the code under test has
// logged. Code that logs through LogService reaches this sink while a ScopedLogCapture is alive;
// the test then reads copies through records(), messages() or contains(). One mutex guards all the
// state, so threads may log while the test reads.
class MemoryLogSink : public platform::LogSink {
 public:
  struct Record {
    platform::LogLevel level;
    std::string message;
    friend bool operator==(const Record&, const Record&) = default;
  };

  // Counts the query even though the method is const, which is why the counter and the mutex are
  // mutable.
  bool isEnabled(platform::LogLevel level) const override {
    const std::lock_guard lock(mutex_);
    ++enabledQueries_;
    return enabled_[static_cast<int>(level)];
  }

  // Does not look at enabled_: a message emitted at a disabled level is still recorded. The place
  // is dropped.
  void emit(platform::LogLevel level, std::string_view message, const platform::LogPlace&) override {
    const std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(message)});
  }

  void setEnabled(platform::LogLevel level, bool enabled) {
    const std::lock_guard lock(mutex_);
    enabled_[static_cast<int>(level)] = enabled;
  }

  std::vector<Record> records() const {
    const std::lock_guard lock(mutex_);
    return records_;
  }

  // The messages of one level, in the order they were emitted.
  std::vector<std::string> messages(platform::LogLevel level) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Record& r : records_) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  std::vector<std::string> debugMessages() const { return messages(platform::LogLevel::debug); }
  std::vector<std::string> errorMessages() const { return messages(platform::LogLevel::error); }

  // True when some record of the level contains text.
  bool contains(platform::LogLevel level, std::string_view text) const {
    const std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Record& r) { return r.level == level && r.message.find(text) != std::string::npos; });
  }

  std::size_t enabledQueries() const {
    const std::lock_guard lock(mutex_);
    return enabledQueries_;
  }

  // Leaves the enabled levels as setEnabled() set them.
  void clear() {
    const std::lock_guard lock(mutex_);
    records_.clear();
    enabledQueries_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  mutable std::size_t enabledQueries_ = 0;
  // The level's numeric value is the index, so it must lie in 0..2.
  bool enabled_[3] = {true, true, true};  // by LogLevel
};

// Sends LogService to a fresh MemoryLogSink for the life of the scope.
class ScopedLogCapture {
 public:
  ScopedLogCapture() { LogService::setSink(&sink_); }
  // Runs before sink_ is destroyed, so LogService does not keep a pointer to a dead sink. It sets
  // null, not the earlier sink, so scopes do not nest.
  ~ScopedLogCapture() { LogService::setSink(nullptr); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  MemoryLogSink& sink() { return sink_; }
  MemoryLogSink* operator->() { return &sink_; }

 private:
  MemoryLogSink sink_;
};

}  // namespace tarnwick::testing
