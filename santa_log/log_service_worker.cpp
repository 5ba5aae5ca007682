#include "santa_log/log_service_worker.h"

#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "platform/log_service.h"
#include "platform/files.h"
#include "santa_log/access_log_writer.h"
#include "santa_log/line_follower.h"
#include "santa_log/parser.h"

namespace tarnwick {

namespace {

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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

LogServiceWorker::LogServiceWorker() : LogServiceWorker(LogServiceWorkerSettings{}) {}

LogServiceWorker::LogServiceWorker(LogServiceWorkerSettings settings)
    : santaLogPath(std::move(settings.santaLogPath)),
      outputPath(std::move(settings.outputPath)),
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
      LogService::error(std::string("Error processing logs: ") + e.what());
      sleeper_.sleepFor(retryDelay_);
    } catch (...) {
      LogService::error("Error processing logs: unknown error");
      sleeper_.sleepFor(retryDelay_);
    }
  }
}

void LogServiceWorker::processLogs() {
  platform::createDirectories(parentOf(outputPath));
  try {
    platform::createFileIfMissing(outputPath);
  } catch (const std::exception&) {
    // Opening it for writing below reports why it is not there.
  }

  // Declared first so that it is destroyed last: santa.log closes before log.json.
  std::optional<platform::AppendFile> output;
  LineFollower santaLog(santaLogPath);
  output.emplace(platform::AppendFile::open(outputPath));
  santaLog.seekToEnd();
  // log.json is written in append mode, so every record lands at its end without a seek.

  const auto onLines = [this, &output](std::string_view lines) {
    forEachLineContaining(lines, marker, [this, &output](std::string_view line) { handleLine(line, *output); });
  };
  for (;;) {
    if (!isRunning_.load()) return;
    santaLog.readAvailable(onLines);
    sleeper_.sleepFor(pollInterval_);
  }
}

void LogServiceWorker::handleLine(std::string_view line, platform::AppendFile& output) {
  std::optional<FileAccessLogEntry> entry = parseLogLine(line);
  if (!entry) return;

  std::string message("Log entry: ");
  message.append(line);
  LogService::debug(message);

  for (const FileAccessLogEntry& queued : queue_) {
    if (queued.isDuplicate(*entry)) return;
  }
  if (static_cast<std::int64_t>(queue_.size()) >= queueMaxSize) queue_.pop_front();
  queue_.push_back(std::move(*entry));
  writeEntry(queue_.back(), output);
}

}  // namespace tarnwick
