#include "santa_log/log_service_worker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/log_service.h"
#include "platform/log_sink.h"
#include "platform/path.h"
#include "platform/read_file.h"
#include "santa_log/access_log.h"
#include "santa_log/access_log_writer.h"
#include "santa_log/entry_json.h"
#include "santa_log/line_follower.h"
#include "santa_log/parser.h"

namespace tarnwick {

namespace {

// Calls f with each line of `lines` (whole lines, each ending with '\n') that contains
// `marker`, without its terminator. Lines without the marker are never looked at one by one:
// the search runs over the whole block, which keeps skipping other kinds of lines cheap.
template <typename F>
void forEachLineContaining(std::string_view lines, std::string_view marker, F&& f) {
  const char* const begin = lines.data();
  const char* const end = begin + lines.size();
  const char* from = begin;
  while (from < end) {
    const void* hit = ::memmem(from, static_cast<std::size_t>(end - from), marker.data(), marker.size());
    if (hit == nullptr) return;
    const char* at = static_cast<const char*>(hit);
    const void* before = ::memrchr(from, '\n', static_cast<std::size_t>(at - from));
    const char* lineStart = before ? static_cast<const char*>(before) + 1 : from;
    const char* lineEnd = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    f(std::string_view(lineStart, static_cast<std::size_t>(lineEnd - lineStart)));
    from = lineEnd + 1;
  }
}

}  // namespace

LogServiceWorker::LogServiceWorker(LogServiceWorkerSettings settings)
    : santaLogPath(std::move(settings.santaLogPath)),
      outputPath(std::move(settings.outputPath)),
      maxLineLength_(settings.maxLineLength),
      checkpoints_(outputPath, settings.positionPath.empty() ? outputPath + ".position" : settings.positionPath),
      pollInterval_(settings.pollInterval),
      retryDelay_(settings.retryDelay) {}

LogServiceWorker::~LogServiceWorker() { stop(); }

void LogServiceWorker::start() {
  if (isRunning_.load()) return;
  sleeper_.reset();  // a stop() before must not cut this run's waits short
  isRunning_.store(true);
  task_ = std::thread([this] { monitoringLoop(); });
}

void LogServiceWorker::stop() {
  isRunning_.store(false);
  sleeper_.interrupt();
  if (task_.joinable()) task_.join();
}

void LogServiceWorker::monitoringLoop() {
  while (isRunning_.load()) {
    try {
      processLogs();
    } catch (const std::exception& e) {
      passFailed(std::string("Error processing logs: ") + e.what(), santaLogMissing_);
      sleeper_.sleepFor(retryDelay_);
    } catch (...) {
      passFailed("Error processing logs: unknown error", false);
      sleeper_.sleepFor(retryDelay_);
    }
  }
}

void LogServiceWorker::passFailed(const std::string& message, bool santaLogMissing) {
  bool wasMissing = false;
  {
    const std::lock_guard lock(statusMutex_);
    wasMissing = status_.santaLogMissing;
    status_.santaLogMissing = santaLogMissing;
    status_.lastError = message;
    status_.lastErrorAt = std::chrono::system_clock::now();
  }
  // A missing santa.log is told once, when it goes; the passes that find it still missing,
  // one every 5 seconds, say nothing more until it is back.
  if (santaLogMissing && wasMissing) return;
  LogService::error(message);
}

LineFollower LogServiceWorker::openSantaLog() {
  try {
    LineFollower santaLog(santaLogPath, {maxLineLength_});
    bool wasMissing = false;
    {
      const std::lock_guard lock(statusMutex_);
      wasMissing = status_.santaLogMissing;
      status_.santaLogMissing = false;
    }
    if (wasMissing) LogService::info("Found " + santaLogPath + ": following it");
    return santaLog;
  } catch (const platform::SystemError& e) {
    santaLogMissing_ = e.code() == ENOENT;
    throw;
  }
}

void LogServiceWorker::reportProgress(const std::string& file, std::int64_t offset, std::uint64_t written) {
  const std::lock_guard lock(statusMutex_);
  if (status_.reading != file) status_.reading = file;
  status_.offset = offset;
  status_.eventsWritten += written;
}

WorkerStatus LogServiceWorker::status() const {
  const std::lock_guard lock(statusMutex_);
  return status_;
}

void LogServiceWorker::processLogs() {
  santaLogMissing_ = false;
  // Declared first so that it is destroyed last: santa.log closes before log.json. log.json
  // is written in append mode, so every record lands at its end without a seek.
  AccessLog output(outputPath);
  LineFollower santaLog = openSantaLog();

  checkpoints_.close();
  if (!checkpoints_.loaded() && checkpoints_.load() && queue_.empty()) restoreWindow();
  alreadyWritten_ = checkpoints_.recover(output);
  alreadyWrittenAt_ = 0;
  if (unwritten_) {
    // The record whose write failed goes first; reading goes on after its line.
    const Unwritten first = *unwritten_;
    if (writeOrSkip(first.record, first.after, output)) reportProgress(santaLog.fileName(), first.after.offset, 1);
    unwritten_.reset();
  }
  if (const auto& saved = checkpoints_.checkpoint()) {
    santaLog.resume(saved->santaLog);
  } else {
    // The first start on this machine: Santa's history before it is not ours to import.
    santaLog.seekToEnd();
    checkpoints_.begin(santaLog.position(), output.status());
  }
  checkpoints_.saveDurably(santaLog.position());

  const auto onLines = [this, &santaLog, &output](std::string_view lines) {
    forEachLineContaining(lines, marker,
                          [this, &santaLog, &output](std::string_view line) { handleLine(line, santaLog, output); });
  };
  for (;;) {
    if (!isRunning_.load()) return;
    santaLog.readAvailable(onLines);
    // log.json renamed, replaced, removed or cut short meanwhile: noticed within one poll.
    output.followPath();
    followOutput(output);
    // Lines without a record move the position too.
    const ReadPosition at = santaLog.position();
    reportProgress(santaLog.fileName(), at.offset, 0);
    if (at != checkpoints_.checkpoint()->santaLog) checkpoints_.moveTo(at);
    if (checkpoints_.dirty()) checkpoints_.saveDurably();
    sleeper_.sleepFor(pollInterval_);
  }
}

void LogServiceWorker::handleLine(std::string_view line, const LineFollower& santaLog, AccessLog& output) {
  std::optional<FileAccessLogEntry> entry = parseLogLine(line);
  if (!entry) return;

  // One line per event: composed only when it is logged at all.
  if (LogService::isEnabled(platform::LogLevel::debug)) {
    std::string message("Log entry: ");
    message.append(line);
    LogService::debug(message);
  }

  for (const FileAccessLogEntry& queued : queue_) {
    if (queued.isDuplicate(*entry)) {
      checkpoints_.moveTo(santaLog.positionAfter(line));
      return;
    }
  }
  if (static_cast<std::int64_t>(queue_.size()) >= queueMaxSize) queue_.pop_front();
  queue_.push_back(std::move(*entry));
  const ReadPosition after = santaLog.positionAfter(line);
  const bool written = writeOrSkip(recordOf(queue_.back()), after, output);
  reportProgress(santaLog.fileName(), after.offset, written ? 1 : 0);
}

bool LogServiceWorker::writeOrSkip(const std::string& record, const ReadPosition& after, AccessLog& output) {
  if (alreadyWrittenAt_ < alreadyWritten_.size()) {
    if (alreadyWritten_.compare(alreadyWrittenAt_, record.size(), record) == 0) {
      alreadyWrittenAt_ += record.size();
      checkpoints_.advance(after, checkpoints_.checkpoint()->outputSize + static_cast<std::int64_t>(record.size()));
      return false;
    }
    // log.json goes on with something else: from here on every record is written.
    alreadyWritten_.clear();
    alreadyWrittenAt_ = 0;
  }
  try {
    // The checkpoint names a new file before anything is written into it.
    output.followPathIfDue();
    followOutput(output);
    if (!output.append(record)) {
      output.followPath();
      followOutput(output);
      output.append(record);
    }
  } catch (...) {
    unwritten_ = Unwritten{record, after};
    throw;
  }
  checkpoints_.advance(after, output.size());
  return true;
}

// The checkpoint goes on in the file being written, once the records recovered from the one
// it named before (rotated away) are matched.
void LogServiceWorker::followOutput(const AccessLog& output) {
  if (alreadyWrittenAt_ < alreadyWritten_.size()) return;
  if (checkpoints_.checkpoint()->output != output.identity()) checkpoints_.follow(output);
}

// A restart must not forget which events were just accepted: the window is what it was when
// the position was saved, the last records of log.json before the saved size. Records that do
// not decode (written by something else) are left out.
void LogServiceWorker::restoreWindow() {
  try {
    for (const std::string& line : checkpoints_.lastRecords(queueMaxSize)) {
      if (auto entry = decodeJson(line)) queue_.push_back(std::move(*entry));
    }
  } catch (const std::exception& e) {
    LogService::error(std::string("Error reading the last records of log.json: ") + e.what());
  }
}

}  // namespace tarnwick
