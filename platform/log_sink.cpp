#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// Each record names its caller's place (LogPlace), not this file's.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include "platform/hex.h"
#include "platform/log_sink.h"
#include "platform/utf8.h"
#include "platform/write_all.h"

namespace tarnwick::platform {

namespace {

constexpr const char* journalSocket = "/run/systemd/journal/socket";

bool journalRunning() {
  struct stat st = {};
  return ::stat(journalSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

// The message as one line that reads back unambiguously: a backslash, every control
// character (C0, DEL, C1), the Unicode line and paragraph separators and bytes that are
// not UTF-8 are spelled out, so that no content can end a record or forge another.
std::string escapedLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  const auto escape = [&out](const char* prefix, unsigned char low) {
    out += prefix;
    appendHex(out, low);
  };
  for (std::size_t i = 0; i < message.size();) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        escape("\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceAt(message, i);
    if (length == 0) {
      escape("\\x", c);
      ++i;
      continue;
    }
    const auto next = static_cast<unsigned char>(message[i + 1]);
    if (length == 2 && c == 0xc2 && next < 0xa0) {
      escape("\\u00", next);  // U+0080..U+009F
    } else if (length == 3 && c == 0xe2 && next == 0x80 &&
               (static_cast<unsigned char>(message[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(message[i + 2]) == 0xa9)) {
      escape("\\u20", static_cast<unsigned char>(message[i + 2]) & 0x3f);  // U+2028, U+2029
    } else {
      out.append(message.substr(i, length));
    }
    i += length;
  }
  return out;
}

constexpr std::string_view priorityPrefix(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "<7>";
    case LogLevel::info: return "<6>";
    case LogLevel::error: break;
  }
  return "<3>";
}

// One line per record: "<7>text\n", "<6>text\n" or "<3>text\n", the priority prefix that
// systemd and other service managers read from a service's standard error.
class StreamLogSink final : public LogSink {
 public:
  explicit StreamLogSink(int fd) : fd_(fd) {}

  bool isEnabled(LogLevel) const override { return true; }

  void emit(LogLevel level, std::string_view message, const LogPlace&) override {
    std::string line(priorityPrefix(level));
    // Messages carry client-chosen and santa.log text: spelled out, it can neither end
    // the record nor forge another.
    line += escapedLine(message);
    line += '\n';
    // One write(2) per record; the lock keeps records whole even past PIPE_BUF or
    // after a short write.
    const std::lock_guard lock(mutex_);
    try {
      writeAll(fd_, line, "standard error");
    } catch (const SystemError&) {
      // Nowhere left to report it to.
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// Fields each record carries besides its message and priority, the identifier included.
constexpr std::size_t maxRecordFields = 8;

// The native protocol carries the message as a field of its own: nothing in it is read as
// a format, and line feeds stay inside the one record. The place is the caller's, as
// systemd's own log macros give it. False when the journal refused it.
bool sendToJournal(LogLevel level, std::string_view message, const LogPlace& where,
                   const std::vector<std::string>& recordFields) {
  std::string messageField;
  messageField.reserve(message.size() + 8);
  messageField += "MESSAGE=";
  messageField += message;
  std::string_view priority = "PRIORITY=3";
  if (level == LogLevel::debug) priority = "PRIORITY=7";
  if (level == LogLevel::info) priority = "PRIORITY=6";
  std::string file = std::string("CODE_FILE=") + where.file;
  std::string line = "CODE_LINE=" + std::to_string(where.line);
  std::string function = std::string("CODE_FUNC=") + where.function;
  iovec fields[5 + maxRecordFields];
  fields[0] = {messageField.data(), messageField.size()};
  fields[1] = {const_cast<char*>(priority.data()), priority.size()};
  fields[2] = {file.data(), file.size()};
  fields[3] = {line.data(), line.size()};
  fields[4] = {function.data(), function.size()};
  std::size_t count = 5;
  for (const std::string& field : recordFields) fields[count++] = {const_cast<char*>(field.data()), field.size()};
  return sd_journal_sendv(fields, static_cast<int>(count)) >= 0;
}

class SystemLog final : public SystemLogSink {
 public:
  SystemLog(std::string_view identifier, const std::vector<JournalField>& fields) : console_(STDERR_FILENO) {
    if (fields.size() + 1 > maxRecordFields) throw std::invalid_argument("too many journal fields");
    recordFields_.push_back("SYSLOG_IDENTIFIER=" + std::string(identifier));
    for (const JournalField& field : fields) recordFields_.push_back(field.name + "=" + field.value);
    const bool journal = journalRunning();
    target_ = journal ? LogTarget::journal : LogTarget::console;
    // What a journal stores stays small: one line per event would be kept for everyone, so
    // debug lines are emitted only when asked for. A console shows everything.
    threshold_ = journal ? LogLevel::info : LogLevel::debug;
  }

  bool isEnabled(LogLevel level) const override {
    return level == LogLevel::error || level >= threshold_.load(std::memory_order_relaxed);
  }

  void emit(LogLevel level, std::string_view message, const LogPlace& where) override {
    if (target_.load(std::memory_order_relaxed) == LogTarget::journal &&
        sendToJournal(level, message, where, recordFields_)) {
      return;
    }
    // No journal, or it went away (restart, shutdown): standard error is still collected.
    console_.emit(level, message, where);
  }

  LogLevel threshold() const override { return threshold_.load(std::memory_order_relaxed); }
  void setThreshold(LogLevel level) override { threshold_.store(level, std::memory_order_relaxed); }
  LogTarget target() const override { return target_.load(std::memory_order_relaxed); }
  void setTarget(LogTarget target) override {
    if (target == LogTarget::journal && !journalRunning()) {
      throw std::invalid_argument(std::string("no journal runs here (") + journalSocket + " is missing)");
    }
    target_.store(target, std::memory_order_relaxed);
  }

 private:
  std::vector<std::string> recordFields_;  // "NAME=value"
  StreamLogSink console_;
  std::atomic<LogLevel> threshold_;
  std::atomic<LogTarget> target_;
};

}  // namespace

std::unique_ptr<SystemLogSink> makeSystemLogSink(std::string_view identifier, const std::vector<JournalField>& fields) {
  return std::make_unique<SystemLog>(identifier, fields);
}

std::unique_ptr<LogSink> makeStreamLogSink(int fd) { return std::make_unique<StreamLogSink>(fd); }

}  // namespace tarnwick::platform
