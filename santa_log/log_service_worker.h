// Follows Santa's log, keeps a window of recent file-access events and appends every new one
// to the access log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/files.h"
#include "platform/sleeper.h"
#include "santa_log/checkpoint_store.h"
#include "santa_log/file_access_log_entry.h"
#include "santa_log/parser.h"
#include "santa_log/read_position.h"

namespace tarnwick {

class LineFollower;

// Where the worker reads and writes, and how long it waits: the daemon gives its paths;
// tests point it at temporary files and shorten the waits.
struct LogServiceWorkerSettings {
  std::string santaLogPath;
  std::string outputPath;
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(1);  // at the end of the data
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(5);    // after a failed pass
  // Where reading stands, kept beside log.json; empty: outputPath + ".position". A second
  // file, this path + ".recent", holds the latest position between durable saves.
  std::string positionPath;
  // Longer santa.log lines are skipped.
  std::size_t maxLineLength = 64 * 1024;
};

class LogServiceWorker {
 public:
  static constexpr std::string_view marker = fileAccessMarker;
  static constexpr std::int64_t queueMaxSize = 50;  // capacity of the duplicate window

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
  // A record whose write failed, with the position after its line: written first next pass.
  struct Unwritten {
    std::string record;
    ReadPosition after;
  };

  void monitoringLoop();
  void handleLine(std::string_view line, const LineFollower& santaLog, platform::AppendFile& output);
  void writeOrSkip(const std::string& record, const ReadPosition& after, platform::AppendFile& output);
  void restoreWindow();

  const std::string santaLogPath;
  const std::string outputPath;
  const std::size_t maxLineLength_;
  std::deque<FileAccessLogEntry> queue_;  // the duplicate window, oldest first
  std::atomic<bool> isRunning_{false};

  // Reading state, kept across passes: where the last handled line ends and how long
  // log.json was once its record was in. Loaded from the position file by the first pass.
  CheckpointStore checkpoints_;
  std::optional<Unwritten> unwritten_;
  // Records found in log.json after the checkpoint's size when the pass began: written
  // before a crash or a failed flush, so not to be written again.
  std::string alreadyWritten_;
  std::size_t alreadyWrittenAt_ = 0;

  const std::chrono::nanoseconds pollInterval_;
  const std::chrono::nanoseconds retryDelay_;
  platform::Sleeper sleeper_;
  std::thread task_;
};

}  // namespace tarnwick
