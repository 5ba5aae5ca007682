#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include <systemd/sd-journal.h>

#include "platform/log_sink.h"

namespace tarnwick::platform {

namespace {

constexpr const char* journalSocket = "/run/systemd/journal/socket";

bool journalRunning() {
  struct stat st {};
  return ::stat(journalSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

// One line per record: "<7>text\n" or "<3>text\n", the priority prefix that systemd and
// other service managers read from a service's standard error.
class StreamLogSink final : public LogSink {
 public:
  explicit StreamLogSink(int fd) : fd_(fd) {}

  bool isEnabled(LogLevel) const override { return true; }

  void emit(LogLevel level, std::string_view message) override {
    std::string line;
    line.reserve(message.size() + 5);
    line += level == LogLevel::debug ? "<7>" : "<3>";
    // A line feed would split the record into two; spell it out instead.
    for (const char c : message) {
      if (c == '\n') {
        line += "\\n";
      } else {
        line += c;
      }
    }
    line += '\n';
    // One write(2) per record; the lock keeps records whole even past PIPE_BUF or
    // after a short write.
    const std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // nowhere left to report to
      }
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

class JournalLogSink final : public LogSink {
 public:
  JournalLogSink(std::string_view subsystem, std::string_view category)
      : subsystemField_("TARNWICK_SUBSYSTEM=" + std::string(subsystem)),
        categoryField_("TARNWICK_CATEGORY=" + std::string(category)),
        fallback_(STDERR_FILENO) {}

  bool isEnabled(LogLevel) const override { return true; }

  void emit(LogLevel level, std::string_view message) override {
    // The native protocol carries the message as a field of its own: nothing in it is
    // read as a format, and line feeds stay inside the one record.
    std::string messageField;
    messageField.reserve(message.size() + 8);
    messageField += "MESSAGE=";
    messageField += message;
    static constexpr std::string_view debugPriority = "PRIORITY=7";
    static constexpr std::string_view errorPriority = "PRIORITY=3";
    static constexpr std::string_view identifier = "SYSLOG_IDENTIFIER=TarnwickHelper";
    const std::string_view priority = level == LogLevel::debug ? debugPriority : errorPriority;
    iovec fields[] = {
        {messageField.data(), messageField.size()},
        {const_cast<char*>(priority.data()), priority.size()},
        {const_cast<char*>(identifier.data()), identifier.size()},
        {subsystemField_.data(), subsystemField_.size()},
        {categoryField_.data(), categoryField_.size()},
    };
    if (sd_journal_sendv(fields, static_cast<int>(std::size(fields))) < 0) {
      // The journal went away (restart, shutdown): standard error is still collected.
      fallback_.emit(level, message);
    }
  }

 private:
  std::string subsystemField_;
  std::string categoryField_;
  StreamLogSink fallback_;
};

}  // namespace

std::unique_ptr<LogSink> makeSystemLogSink(std::string_view subsystem, std::string_view category) {
  if (journalRunning()) return std::make_unique<JournalLogSink>(subsystem, category);
  return std::make_unique<StreamLogSink>(STDERR_FILENO);
}

std::unique_ptr<LogSink> makeStreamLogSink(int fd) { return std::make_unique<StreamLogSink>(fd); }

}  // namespace tarnwick::platform
