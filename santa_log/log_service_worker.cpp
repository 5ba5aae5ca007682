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
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/log_service.h"
#include "platform/log_sink.h"
#include "platform/path.h"
#include "santa_log/access_log.h"
#include "santa_log/access_log_writer.h"
#include "santa_log/entry_json.h"
#include "santa_log/held_records.h"
#include "santa_log/line_follower.h"
#include "santa_log/parser.h"
#include "santa_log/position_recovery.h"

namespace tarnwick {

namespace {

// How far back log.json is read for the records that lines read again may repeat.
constexpr std::int64_t heldLookBack = 4 * 1024 * 1024;

}  // namespace

LogServiceWorker::LogServiceWorker(LogServiceWorkerSettings settings)
    : santaLogPath_(std::move(settings.santaLogPath)),
      accessLogPath_(std::move(settings.outputPath)),
      maxLineLength_(settings.maxLineLength),
      checkpoints_(accessLogPath_,
                   settings.positionPath.empty() ? accessLogPath_ + ".position" : settings.positionPath),
      pollInterval_(settings.pollInterval),
      retryDelay_(settings.retryDelay) {
  window_.resize(static_cast<std::size_t>(queueMaxSize) + 1);
  windowHashes_.resize(window_.size());
}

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

void LogServiceWorker::lookAtAccessLogNow() noexcept {
  lookNow_.store(true);
  sleeper_.nudge();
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

LineFollower LogServiceWorker::openSantaLog(const std::optional<ReadPosition>& from) {
  try {
    LineFollower santaLog = LineFollower::start(santaLogPath_, {maxLineLength_, compressedFailures_}, from);
    bool wasMissing = false;
    {
      const std::lock_guard lock(statusMutex_);
      wasMissing = status_.santaLogMissing;
      status_.santaLogMissing = false;
    }
    if (wasMissing && santaLog.fileName() == santaLogPath_)
      LogService::info("Found " + santaLogPath_ + ": following it");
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
  AccessLog accessLog(accessLogPath_);
  checkpoints_.close();
  loadCheckpoint();
  held_.expectInOrder(checkpoints_.recover(accessLog));
  rereadsSeen_ = 0;
  repeating_ = false;
  if (unwritten_ && checkpoints_.checkpoint()) {
    // The record whose write failed goes first; reading goes on after its line.
    const Unwritten first = *unwritten_;
    const Done done = writeOrSkip(first.record, accessLog);
    checkpoints_.advance(first.after, done.accessLogSize);
    reportProgress(santaLogPath_, first.after.offset, done.written ? 1 : 0);
    unwritten_.reset();
  }

  // Where reading starts: the saved position; without one, after the line of log.json's last
  // record; without that, the end of santa.log (the first start of all).
  const bool begun = checkpoints_.checkpoint().has_value();
  const std::optional<ReadPosition> from =
      begun ? std::optional<ReadPosition>(checkpoints_.checkpoint()->santaLog) : positionAfterLastRecord(accessLog);
  std::optional<LineFollower> santaLog;
  try {
    santaLog.emplace(openSantaLog(from));
  } catch (const platform::SystemError& e) {
    if (e.code() == ENOENT && !begun) settleWithoutSantaLog(from, accessLog);
    throw;
  }
  if (!begun) {
    checkpoints_.begin(santaLog->position(), accessLog.status());
    if (accessLog.size() > 0 && windowSize_ == 0) restoreWindow();
  }
  // A start that reads lines again keeps the position it started from until a record is
  // written: saved at the start of the lines read again, it would read them as new next time.
  repeating_ = begun && santaLog->rereads() != 0;
  if (repeating_) {
    checkpoints_.saveDurably();
  } else {
    checkpoints_.saveDurably(santaLog->position());
  }

  // A stop cuts a backlog short between two lines: the next start reads on from the last one
  // handled, so the service manager need not wait for the rest to be written.
  struct Stopped {};
  const auto onLines = [this, &santaLog, &accessLog](std::string_view lines) {
    try {
      forEachFileAccessLine(lines, [this, &santaLog, &accessLog](std::string_view line) {
        if (!isRunning_.load(std::memory_order_relaxed)) throw Stopped{};
        handleLine(line, *santaLog, accessLog);
      });
    } catch (...) {
      // The block is still there: the checkpoint covers what was written of it.
      settlePending();
      throw;
    }
    settlePending();
  };
  for (;;) {
    if (!isRunning_.load()) return;
    try {
      santaLog->readAvailable(onLines);
    } catch (const Stopped&) {
      if (checkpoints_.dirty()) checkpoints_.saveDurably();
      return;
    }
    // log.json renamed, replaced, removed or cut short meanwhile: noticed within one poll.
    lookNow_.store(false);
    accessLog.followPath();
    followAccessLog(accessLog);
    // Lines without a record move the position too.
    const ReadPosition at = santaLog->position();
    reportProgress(santaLog->fileName(), at.offset, 0);
    if (!repeating_ && at != checkpoints_.checkpoint()->santaLog) checkpoints_.moveTo(at);
    if (checkpoints_.dirty()) checkpoints_.saveDurably();
    sleeper_.sleepFor(pollInterval_);
  }
}

void LogServiceWorker::handleLine(std::string_view line, const LineFollower& santaLog, AccessLog& accessLog) {
  std::optional<FileAccessLogEntry>& entry = window_[spare_];
  if (!parseLogLine(line, entry)) return;

  // One line per event: composed only when it is logged at all.
  if (LogService::isEnabled(platform::LogLevel::debug)) {
    std::string message("Log entry: ");
    message.append(line);
    LogService::debug(message);
  }

  if (inWindow(*entry)) {
    // Among lines read again, a repeat of a recent record is one log.json holds.
    if (santaLog.rereads() != 0) repeating_ = true;
    advanceAfter(line, santaLog, accessLog, coveredSize(), false);
    return;
  }
  const FileAccessLogEntry& accepted = acceptSpare();
  if (santaLog.rereads() != rereadsSeen_) {
    // Lines read again from here on: what log.json holds already is not written twice.
    rereadsSeen_ = santaLog.rereads();
    held_.expectAmong(recentRecordsOf(accessLogPath_, heldLookBack));
  }
  record_.clear();
  encodeJson(accepted, record_);
  record_ += '\n';
  Done done{};
  try {
    done = writeOrSkip(record_, accessLog);
  } catch (...) {
    unwritten_ = Unwritten{record_, santaLog.positionAfter(line)};
    throw;
  }
  advanceAfter(line, santaLog, accessLog, done.accessLogSize, done.written);
}

bool LogServiceWorker::inWindow(const FileAccessLogEntry& entry) const {
  const std::size_t hash = entry.valuesHash();
  const auto begin = windowHashes_.begin(), end = windowHashes_.end();
  for (auto it = std::find(begin, end, hash); it != end; it = std::find(it + 1, end, hash)) {
    const auto slot = static_cast<std::size_t>(it - begin);
    if (slot != spare_ && window_[slot] && window_[slot]->isDuplicate(entry)) return true;
  }
  return false;
}

const FileAccessLogEntry& LogServiceWorker::acceptSpare() {
  const FileAccessLogEntry& accepted = *window_[spare_];
  windowHashes_[spare_] = accepted.valuesHash();
  spare_ = (spare_ + 1) % window_.size();
  if (windowSize_ < static_cast<std::size_t>(queueMaxSize)) ++windowSize_;
  return accepted;
}

void LogServiceWorker::remember(FileAccessLogEntry&& entry) {
  window_[spare_].emplace(std::move(entry));
  acceptSpare();
}

LogServiceWorker::Done LogServiceWorker::writeOrSkip(const std::string& record, AccessLog& accessLog) {
  switch (held_.take(record)) {
    case HeldRecords::Held::next: return {coveredSize() + static_cast<std::int64_t>(record.size()), false};
    case HeldRecords::Held::earlier:
      repeating_ = true;
      followAccessLog(accessLog);
      return {accessLog.size(), false};
    case HeldRecords::Held::no: break;
  }
  repeating_ = false;
  // The checkpoint names a new file before anything is written into it.
  // A plain load first: the exchange, a locked instruction, only when a look was asked for.
  if (lookNow_.load(std::memory_order_relaxed) && lookNow_.exchange(false)) {
    accessLog.followPath();
  } else {
    accessLog.followPathIfDue();
  }
  followAccessLog(accessLog);
  if (!accessLog.append(record)) {
    accessLog.followPath();
    followAccessLog(accessLog);
    accessLog.append(record);
  }
  return {accessLog.size(), true};
}

void LogServiceWorker::advanceAfter(std::string_view line, const LineFollower& santaLog, AccessLog& accessLog,
                                    std::int64_t accessLogSize, bool written) {
  if (repeating_ && !written) return;
  const std::uint64_t count = (pending_ ? pending_->written : 0) + (written ? 1 : 0);
  pending_ = Pending{&santaLog, &accessLog, line, accessLogSize, count};
  // Under a steady stream the position still reaches the disk once a second. The first record
  // of a file the checkpoint does not name yet moves it at once: a crash later in the block
  // then finds this file by its bytes, wherever it was renamed meanwhile, rather than only the
  // end of the file before, from which the next file is known only by its rotated name.
  if (checkpoints_.durableSaveDue() || checkpoints_.checkpoint()->santaLog.file != santaLog.fileIdentity())
    settlePending();
}

void LogServiceWorker::settlePending() {
  if (!pending_) return;
  const Pending moved = *pending_;
  pending_.reset();
  std::int64_t accessLogSize = moved.accessLogSize;
  // The records written since log.json was last looked at are where they belong before the
  // position moves past them; the last record written is at its end.
  if (moved.accessLog->confirm()) accessLogSize = moved.accessLog->size();
  const ReadPosition after = moved.santaLog->positionAfter(moved.line);
  checkpoints_.advance(after, accessLogSize);
  followAccessLog(*moved.accessLog);
  reportProgress(moved.santaLog->fileName(), after.offset, moved.written);
}

// The checkpoint goes on in the file being written, once the records recovered from the one
// it named before (rotated away) are matched; what is pending belongs to the file it named.
void LogServiceWorker::followAccessLog(const AccessLog& accessLog) {
  if (held_.inOrder()) return;
  if (checkpoints_.checkpoint()->accessLog != accessLog.identity()) {
    settlePending();
    checkpoints_.follow(accessLog);
  }
}

void LogServiceWorker::loadCheckpoint() {
  if (!checkpoints_.loaded() && checkpoints_.load() && windowSize_ == 0) restoreWindow();
}

// No read position. With records in log.json (or, when it was rotated away, in its newest
// rotated file) the position was lost: reading goes on after the line of the last record; when
// no file holds that line any more, from the files changed since it was written, for what they
// hold came after it. Otherwise this is the first start of all, which begins at the end of
// santa.log, since Santa's history is not ours to import: nothing is returned.
std::optional<ReadPosition> LogServiceWorker::positionAfterLastRecord(const AccessLog& accessLog) {
  const std::optional<LastRecord> last = lastRecordOf(accessLogPath_);
  if (!last && accessLog.size() == 0) return std::nullopt;
  const std::string lost =
      "No read position in " + checkpoints_.positionPath() + " while " + accessLogPath_ + " holds records: ";
  if (const auto found = last ? findAfterRecord(santaLogPath_, last->record, maxLineLength_) : std::nullopt) {
    LogService::info(lost + "reading goes on after its last record, found at offset " +
                     std::to_string(found->position.offset) + " of " + found->file);
    return found->position;
  }
  const std::string directory = platform::parentDirectory(santaLogPath_);
  if (last) {
    LogService::error(lost + "no file in " + directory +
                      " holds its last record: the lines after it in its file are lost; reading goes on with the "
                      "files changed since it was written, without what " +
                      accessLogPath_ + " holds already");
    held_.expectAmong(recentRecordsOf(accessLogPath_, heldLookBack));
    return LineFollower::nothingReadSince(last->writtenNs);
  }
  const bool there = platform::statPath(santaLogPath_).has_value();
  LogService::error(lost + "no file in " + directory + " holds its last record; reading " + santaLogPath_ +
                    (there ? " from its end; lines may have been lost" : " from its beginning once it is there"));
  return std::nullopt;
}

// santa.log is not there and no position was saved: where reading will begin is settled all
// the same, so that whatever appears meanwhile is read.
void LogServiceWorker::settleWithoutSantaLog(const std::optional<ReadPosition>& from, const AccessLog& accessLog) {
  try {
    checkpoints_.begin(from ? *from : LineFollower::nothingReadYet(), accessLog.status());
    checkpoints_.saveDurably();
    if (accessLog.size() > 0 && windowSize_ == 0) restoreWindow();
  } catch (const std::exception& e) {
    // Tried again by the next pass.
    LogService::error(std::string("Error settling where to read santa.log from: ") + e.what());
  }
}

// A restart must not forget which events were just accepted: the window is what it was when
// the position was saved, the last records of log.json before the saved size. Records that do
// not decode (written by something else) are left out.
void LogServiceWorker::restoreWindow() {
  try {
    for (const std::string& line : checkpoints_.lastRecords(queueMaxSize)) {
      if (auto entry = decodeJson(line)) remember(std::move(*entry));
    }
  } catch (const std::exception& e) {
    LogService::error(std::string("Error reading the last records of log.json: ") + e.what());
  }
}

}  // namespace tarnwick
