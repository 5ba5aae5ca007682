// The system log that the daemon's diagnostic facade writes to.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// Where a record was logged from: the file, line and function of the call to LogService, as
// std::source_location gives them. The compiler builtins behind it are used directly because
// clang before 15 has no std::source_location with libstdc++.
struct LogPlace {
  const char* file = "";
  unsigned line = 0;
  const char* function = "";

  // As a default argument, the place of the call that left it out.
  static constexpr LogPlace current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                    const char* function = __builtin_FUNCTION()) noexcept {
    return {file, line, function};
  }
};

// debug: progress, one line per event or call; info: what the program does as a whole
// (start, stop, a changed setting); error: failures.
enum class LogLevel { debug, info, error };

// One logger for one subsystem and category. Safe to use from any thread at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Cheap test made before any work is done for a record.
  virtual bool isEnabled(LogLevel level) const = 0;
  // Records the message as it stands: it is never used as a format. `where` is the line
  // that logged it; a sink that keeps places (the journal) records it with the message.
  virtual void emit(LogLevel level, std::string_view message, const LogPlace& where) = 0;
};

// Where the system log's records go.
enum class LogTarget {
  journal,  // the systemd journal, natively
  console,  // standard error, one "<N>" line per record
};

// The machine's log, with what an administrator may change while the program runs. Error
// records are always emitted; the threshold says from which level up the others are.
class SystemLogSink : public LogSink {
 public:
  virtual LogLevel threshold() const = 0;
  virtual void setThreshold(LogLevel level) = 0;
  virtual LogTarget target() const = 0;
  // Throws std::invalid_argument when the target cannot be used (no journal runs).
  virtual void setTarget(LogTarget target) = 0;
};

// A journal field that every record carries besides its message, priority and identifier.
// The name is upper case letters, digits and underscores, as the journal asks.
struct JournalField {
  std::string name;
  std::string value;
};

// The journal when one is running, records from info up (debug lines are shown to whoever
// asks for them, not stored); otherwise standard error with every level. Records carry
// `identifier` as SYSLOG_IDENTIFIER and each of `fields` (at most seven). Throws
// std::invalid_argument for more fields.
std::unique_ptr<SystemLogSink> makeSystemLogSink(std::string_view identifier, const std::vector<JournalField>& fields);

// The standard-error form on its own, writing to fd: each record is one line,
// "<7>" (debug), "<6>" (info) or "<3>" (error) followed by the message, in a single
// write. Whatever the message holds, the record stays one line: a backslash is written
// "\\", line feed, carriage return and tab "\n", "\r", "\t", other control characters and
// bytes that are not UTF-8 "\xHH", C1 controls and the line and paragraph separators
// "\uHHHH".
std::unique_ptr<LogSink> makeStreamLogSink(int fd);

}  // namespace tarnwick::platform
