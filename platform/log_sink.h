// The system log that the daemon's diagnostic facade writes to.
#pragma once

#include <memory>
#include <string_view>

namespace tarnwick::platform {

enum class LogLevel { debug, error };

// One logger for one subsystem and category. Safe to use from any thread at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Cheap test made before any work is done for a record.
  virtual bool isEnabled(LogLevel level) const = 0;
  // Records the message as it stands: it is never used as a format.
  virtual void emit(LogLevel level, std::string_view message) = 0;
};

// The machine's log: the systemd journal, or standard error with a priority
// prefix when no journal is running.
std::unique_ptr<LogSink> makeSystemLogSink(std::string_view subsystem, std::string_view category);

// The standard-error form on its own, writing to fd: each record is one line,
// "<7>" (debug) or "<3>" (error) followed by the message, in a single write. Whatever
// the message holds, the record stays one line: a backslash is written "\\", line feed,
// carriage return and tab "\n", "\r", "\t", other control characters and bytes that are
// not UTF-8 "\xHH", C1 controls and the line and paragraph separators "\uHHHH".
std::unique_ptr<LogSink> makeStreamLogSink(int fd);

}  // namespace tarnwick::platform
