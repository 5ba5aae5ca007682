// Follows Santa's log, keeps a window of recent file-access events and appends every new one
// to the access log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "platform/sleeper.h"
#include "santa_log/file_access_log_entry.h"

namespace tarnwick {

namespace platform {
class AppendFile;
}

// Where the worker reads and writes, and how long it waits. The daemon uses the defaults;
// tests point it at temporary files and shorten the waits.
struct LogServiceWorkerSettings {
  std::string santaLogPath = "/private/var/db/santa/santa.log";
  std::string outputPath = "/Library/Preferences/Tarnwick/log.json";
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(1);  // at the end of the data
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(5);    // after a failed pass
};

class LogServiceWorker {
 public:
  static constexpr std::string_view marker = "I santad: action=FILE_ACCESS";
  static constexpr std::int64_t queueMaxSize = 50;  // capacity of the duplicate window

  LogServiceWorker();
  explicit LogServiceWorker(LogServiceWorkerSettings settings);
  // Stops and joins the monitoring thread if one runs.
  ~LogServiceWorker();
  LogServiceWorker(const LogServiceWorker&) = delete;
  LogServiceWorker& operator=(const LogServiceWorker&) = delete;

  // Sets isRunning and launches the monitoring thread; does nothing if already running.
  void start();
  // One monitoring pass: returns normally only when it finds isRunning false, otherwise runs
  // until something fails and throws that error.
  void processLogs();

  // For tests: clears isRunning, cuts the current wait short and joins the thread.
  void stop();

  bool isRunning() const noexcept { return isRunning_.load(); }
  // Only meaningful while the monitoring thread is not running.
  const std::deque<FileAccessLogEntry>& queue() const noexcept { return queue_; }

 private:
  void monitoringLoop();
  void handleLine(std::string_view line, platform::AppendFile& output);

  const std::string santaLogPath;
  const std::string outputPath;
  std::deque<FileAccessLogEntry> queue_;  // the duplicate window, oldest first
  std::atomic<bool> isRunning_{false};

  const std::chrono::nanoseconds pollInterval_;
  const std::chrono::nanoseconds retryDelay_;
  platform::Sleeper sleeper_;
  std::thread task_;
};

}  // namespace tarnwick
