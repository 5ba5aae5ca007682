// LogServiceWorker, the santa.log follower: it follows Santa's log, keeps a window of recent
// file-access events and appends every new one to the access log (log.json). Despite the
// name it has nothing to do with LogService, the diagnostics facade (platform/log_service.h),
// beyond logging through it like everything else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/sleeper.h"
#include "santa_log/checkpoint_store.h"
#include "santa_log/file_access_log_entry.h"
#include "santa_log/held_records.h"
#include "santa_log/line_follower.h"
#include "santa_log/parser.h"
#include "santa_log/read_position.h"

namespace tarnwick {

class AccessLog;

// Where the worker reads and writes, and how long it waits: the daemon gives its paths;
// tests point it at temporary files and shorten the waits.
struct LogServiceWorkerSettings {
  std::string santaLogPath;
  std::string outputPath;                                           // log.json, the access log
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(1);  // at the end of the data
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(5);    // after a failed pass
  // Where reading stands, kept beside log.json; empty: outputPath + ".position". A second
  // file, this path + ".recent", holds the latest position between durable saves.
  std::string positionPath;
  // Longer santa.log lines are skipped.
  std::size_t maxLineLength = 64 * 1024;
};

// What the worker is doing, for an administrator's eye (the service manager's status line).
struct WorkerStatus {
  std::string reading;              // the file being read; empty until a pass has opened one
  std::int64_t offset = 0;          // in it, after the last line handled
  bool santaLogMissing = false;     // the last pass found no santa.log and waits for one
  std::uint64_t eventsWritten = 0;  // records appended to log.json since the worker started
  std::string lastError;            // the last "Error processing logs: " line; empty when none
  std::chrono::system_clock::time_point lastErrorAt;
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

  // Clears isRunning, cuts the current wait short and joins the thread.
  void stop();

  // Has the worker look at log.json's path before its next record, or at once when it waits:
  // a rotation's new file is taken up now rather than at the next look of the second. Any
  // thread; the daemon calls it on SIGHUP (logrotate's postrotate).
  void lookAtAccessLogNow() noexcept;

  bool isRunning() const noexcept { return isRunning_.load(); }
  // A copy of the status as it stands; any thread.
  WorkerStatus status() const;

 private:
  // A record whose write failed, with the position after its line: written first next pass.
  struct Unwritten {
    std::string record;
    ReadPosition after;
  };

  void monitoringLoop();
  void passFailed(const std::string& message, bool santaLogMissing);
  LineFollower openSantaLog(const std::optional<ReadPosition>& from);
  // Where reading stands now, and how many records were written since the last report.
  void reportProgress(const std::string& file, std::int64_t offset, std::uint64_t written);
  void handleLine(std::string_view line, const LineFollower& santaLog, AccessLog& accessLog);
  struct Done {
    std::int64_t accessLogSize;  // once the record is in log.json
    bool written;                // false when log.json held it already
  };
  Done writeOrSkip(const std::string& record, AccessLog& accessLog);
  // The checkpoint moves to just after `line` once it is saved; see pending_.
  void advanceAfter(std::string_view line, const LineFollower& santaLog, AccessLog& accessLog,
                    std::int64_t accessLogSize, bool written);
  void settlePending();
  // log.json's size that the checkpoint covers, with what is pending.
  std::int64_t coveredSize() const {
    return pending_ ? pending_->accessLogSize : checkpoints_.checkpoint()->accessLogSize;
  }
  void followAccessLog(const AccessLog& accessLog);
  void restoreWindow();
  void loadCheckpoint();
  std::optional<ReadPosition> positionAfterLastRecord(const AccessLog& accessLog);
  void settleWithoutSantaLog(const std::optional<ReadPosition>& from, const AccessLog& accessLog);

  const std::string santaLogPath_;
  const std::string accessLogPath_;
  const std::size_t maxLineLength_;
  // The duplicate window: the last queueMaxSize accepted entries, in a ring of one slot more.
  // The slot after the newest, spare_, is outside the window: the next line's entry is made
  // there and joins the window in place, so that an entry is never moved and the ring never
  // allocates.
  std::vector<std::optional<FileAccessLogEntry>> window_;
  // Their values' hashes, side by side: one contiguous scan rules out nearly every entry.
  std::vector<std::size_t> windowHashes_;
  std::size_t spare_ = 0;
  std::size_t windowSize_ = 0;  // accepted entries in the window, up to queueMaxSize
  bool inWindow(const FileAccessLogEntry& entry) const;
  // The spare slot's entry joins the window, in place of the oldest.
  const FileAccessLogEntry& acceptSpare();
  void remember(FileAccessLogEntry&& entry);
  // The record being written, its buffer kept from one to the next.
  std::string record_;
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> lookNow_{false};

  // Reading state, kept across passes: where the last handled line ends and how long
  // log.json was once its record was in. Loaded from the position file by the first pass.
  CheckpointStore checkpoints_;
  std::optional<Unwritten> unwritten_;
  // The checkpoint's last move, not made yet: hashing the bytes before a position costs more
  // than the rest of a record's handling, so the move is made once per block of lines handed
  // over, when a durable save is due, and before anything else uses the checkpoint.
  struct Pending {
    const LineFollower* santaLog;
    AccessLog* accessLog;
    std::string_view line;  // in the block being handed over
    std::int64_t accessLogSize;
    std::uint64_t written;  // records written since the last move
  };
  std::optional<Pending> pending_;
  // Records that log.json holds already: written before a crash or a failed flush (past the
  // checkpoint's size when the pass began), or of lines being read again.
  HeldRecords held_;
  std::uint64_t rereadsSeen_ = 0;  // the follower's count of rereads when last looked at
  // The last record was one log.json holds already (lines read again): the position stays
  // before them until a record is written, so that a restart reads them again as repeats
  // rather than taking what follows them for new.
  bool repeating_ = false;
  // Failures of compressed rotated files, counted across passes: one that fails the same way
  // on a few is damaged, not still being written.
  std::shared_ptr<CompressedFailures> compressedFailures_ = std::make_shared<CompressedFailures>();

  bool santaLogMissing_ = false;  // this pass failed for want of santa.log (or its directory)
  mutable std::mutex statusMutex_;
  WorkerStatus status_;

  const std::chrono::nanoseconds pollInterval_;
  const std::chrono::nanoseconds retryDelay_;
  platform::Sleeper sleeper_;
  std::thread task_;
};

}  // namespace tarnwick
