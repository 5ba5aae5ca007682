#include "santa_log/log_service_worker.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/log_service.h"
#include "platform/path.h"
#include "platform/read_file.h"
#include "santa_log/access_log_writer.h"
#include "santa_log/entry_json.h"
#include "santa_log/line_follower.h"
#include "santa_log/parser.h"

namespace tarnwick {

namespace {

// Records found in log.json past the saved position are compared only up to this much.
constexpr std::int64_t maxLookBack = 4 * 1024 * 1024;
// How far back from the saved size log.json is read for the last records at a start.
constexpr std::int64_t windowLookBack = 1024 * 1024;
// Under a steady stream of records the position still reaches the disk this often.
constexpr std::chrono::seconds durableSaveInterval{1};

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
      positionPath_(settings.positionPath.empty() ? outputPath + ".position" : std::move(settings.positionPath)),
      recentPositionPath_(positionPath_ + ".recent"),
      maxLineLength_(settings.maxLineLength),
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
  platform::createDirectories(platform::parentDirectory(outputPath));
  try {
    platform::createFileIfMissing(outputPath);
  } catch (const std::exception&) {
    // Opening it for writing below reports why it is not there.
  }

  // Declared first so that it is destroyed last: santa.log closes before log.json.
  std::optional<platform::AppendFile> output;
  LineFollower santaLog(santaLogPath, {maxLineLength_, [](const std::string& message) { LogService::error(message); }});
  output.emplace(platform::AppendFile::openOwned(outputPath));
  // log.json is written in append mode, so every record lands at its end without a seek.

  recentPosition_.reset();
  if (!loaded_) {
    checkpoint_ = loadPosition();
    loaded_ = true;
    if (checkpoint_ && queue_.empty()) restoreWindow();
  }
  prepareOutput(*output);
  if (unwritten_) {
    // The record whose write failed goes first; reading goes on after its line.
    const Unwritten first = *unwritten_;
    writeOrSkip(first.record, first.after, *output);
    unwritten_.reset();
  }
  if (checkpoint_) {
    santaLog.resume(checkpoint_->santaLog);
  } else {
    // The first start on this machine: Santa's history before it is not ours to import.
    santaLog.seekToEnd();
    const platform::FileStatus status = output->status();
    checkpoint_ = Checkpoint{0, santaLog.position(), status.identity, status.size};
  }
  checkpoint_->santaLog = santaLog.position();
  savePosition(true);

  const auto onLines = [this, &santaLog, &output](std::string_view lines) {
    forEachLineContaining(lines, marker,
                          [this, &santaLog, &output](std::string_view line) { handleLine(line, santaLog, *output); });
  };
  for (;;) {
    if (!isRunning_.load()) return;
    santaLog.readAvailable(onLines);
    // Lines without a record move the position too.
    const ReadPosition at = santaLog.position();
    if (at != checkpoint_->santaLog) advance(at, checkpoint_->outputSize);
    if (positionDirty_) savePosition(true);
    sleeper_.sleepFor(pollInterval_);
  }
}

void LogServiceWorker::handleLine(std::string_view line, const LineFollower& santaLog, platform::AppendFile& output) {
  std::optional<FileAccessLogEntry> entry = parseLogLine(line);
  if (!entry) return;

  std::string message("Log entry: ");
  message.append(line);
  LogService::debug(message);

  for (const FileAccessLogEntry& queued : queue_) {
    if (queued.isDuplicate(*entry)) {
      advance(santaLog.positionAfter(line), checkpoint_->outputSize);
      return;
    }
  }
  if (static_cast<std::int64_t>(queue_.size()) >= queueMaxSize) queue_.pop_front();
  queue_.push_back(std::move(*entry));
  writeOrSkip(recordOf(queue_.back()), santaLog.positionAfter(line), output);
}

void LogServiceWorker::writeOrSkip(const std::string& record, const ReadPosition& after, platform::AppendFile& output) {
  if (alreadyWrittenAt_ < alreadyWritten_.size()) {
    if (alreadyWritten_.compare(alreadyWrittenAt_, record.size(), record) == 0) {
      alreadyWrittenAt_ += record.size();
      advance(after, checkpoint_->outputSize + static_cast<std::int64_t>(record.size()));
      return;
    }
    // log.json goes on with something else: from here on every record is written.
    alreadyWritten_.clear();
    alreadyWrittenAt_ = 0;
  }
  try {
    writeRecord(record, output);
  } catch (...) {
    unwritten_ = Unwritten{record, after};
    throw;
  }
  advance(after, output.status().size);
}

// Lines past the saved position may already have their records in log.json: the process
// ended, or a flush failed, between the write and the saving of the position. Those records
// are kept aside to be matched instead of written again, and a record cut short at the end
// is removed.
void LogServiceWorker::prepareOutput(platform::AppendFile& output) {
  alreadyWritten_.clear();
  alreadyWrittenAt_ = 0;
  if (!checkpoint_) return;
  const platform::FileStatus status = output.status();
  const std::int64_t from = checkpoint_->outputSize;
  if (checkpoint_->output != status.identity || status.size < from || status.size - from > maxLookBack) {
    // Another log.json, or not the one we left: nothing to match against.
    checkpoint_->output = status.identity;
    checkpoint_->outputSize = status.size;
    return;
  }
  if (status.size == from) return;
  platform::ReadFile reader = platform::ReadFile::open(outputPath, false);
  std::string after(static_cast<std::size_t>(status.size - from), '\0');
  after.resize(reader.readAt(from, after.data(), after.size()));
  const auto lastLineFeed = after.rfind('\n');
  const std::size_t whole = lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1;
  if (whole < after.size()) {
    output.truncate(from + static_cast<std::int64_t>(whole));
    after.resize(whole);
  }
  // What is matched must be on the disk before the position moves past it.
  output.sync();
  alreadyWritten_ = std::move(after);
}

// A restart must not forget which events were just accepted: the window is what it was when
// the position was saved, the last records of log.json before the saved size. Records that do
// not decode (written by something else) are left out.
void LogServiceWorker::restoreWindow() {
  try {
    platform::ReadFile reader = platform::ReadFile::open(outputPath, false);
    const platform::FileStatus status = reader.status();
    const std::int64_t end = checkpoint_->outputSize;
    if (status.identity != checkpoint_->output || status.size < end) return;
    const std::int64_t from = std::max<std::int64_t>(0, end - windowLookBack);
    std::string text(static_cast<std::size_t>(end - from), '\0');
    text.resize(reader.readAt(from, text.data(), text.size()));
    if (static_cast<std::int64_t>(text.size()) != end - from) return;
    std::vector<std::string_view> lines;
    std::size_t stop = text.size();  // just after the line feed of the line to take next
    while (stop > 0 && text[stop - 1] == '\n' && static_cast<std::int64_t>(lines.size()) < queueMaxSize) {
      const std::size_t lineEnd = stop - 1;
      const auto previous = lineEnd == 0 ? std::string::npos : text.rfind('\n', lineEnd - 1);
      if (previous == std::string::npos && from > 0) break;  // a record cut by the look-back
      const std::size_t begin = previous == std::string::npos ? 0 : previous + 1;
      lines.push_back(std::string_view(text).substr(begin, lineEnd - begin));
      stop = begin;
    }
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (auto entry = decodeJson(*line)) queue_.push_back(std::move(*entry));
    }
  } catch (const std::exception& e) {
    LogService::error(std::string("Error reading the last records of log.json: ") + e.what());
  }
}

void LogServiceWorker::advance(const ReadPosition& to, std::int64_t outputSize) {
  checkpoint_->santaLog = to;
  checkpoint_->outputSize = outputSize;
  savePosition(false);
}

// Each save goes to the recent file, rewritten in place: one write, no flush, nothing new in
// the directory. At the start of a pass, at the end of the data and at least once a second
// the position file itself is replaced atomically and flushed. A crash of the process leaves
// both whole; a crash of the machine leaves at least the position file, perhaps older.
void LogServiceWorker::savePosition(bool durable) {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastDurableSave_ >= durableSaveInterval) durable = true;
  ++checkpoint_->sequence;
  const std::string text = formatCheckpoint(*checkpoint_);
  try {
    if (durable) {
      platform::replaceFileAtomically(positionPath_, text, {0644, true});
      lastDurableSave_ = now;
    } else {
      if (!recentPosition_) recentPosition_.emplace(platform::InPlaceFile::openOwned(recentPositionPath_));
      recentPosition_->overwrite(text);
    }
    positionDirty_ = !durable;
    if (positionSaveFailing_) LogService::error("Read position saved again: " + positionPath_);
    positionSaveFailing_ = false;
  } catch (const std::exception& e) {
    // Records still go to log.json; after a restart they are matched, not doubled.
    if (!positionSaveFailing_) LogService::error(std::string("Error saving read position: ") + e.what());
    positionSaveFailing_ = true;
    positionDirty_ = true;
  }
}

std::optional<Checkpoint> LogServiceWorker::loadPosition() {
  const std::string directory = platform::parentDirectory(positionPath_);
  const std::string leftover = "." + platform::baseName(positionPath_) + ".";
  try {
    // Saves cut short by the end of the process leave their new file behind.
    for (const std::string& name : platform::listDirectory(directory)) {
      if (name.rfind(leftover, 0) == 0) platform::removeFile(directory + "/" + name);
    }
  } catch (const std::exception& e) {
    LogService::error(std::string("Error removing unfinished read positions: ") + e.what());
  }
  std::optional<Checkpoint> durable, recent;
  try {
    if (const std::optional<std::string> text = platform::readOwnedFile(positionPath_, 4096)) {
      durable = parseCheckpoint(*text);
      if (!durable) {
        LogService::error("Error reading read position: " + positionPath_ +
                          ": not a read position file; reading santa.log from its end");
      }
    }
  } catch (const std::exception& e) {
    LogService::error(std::string("Error reading read position: ") + e.what() + "; reading santa.log from its end");
  }
  try {
    // Damaged only by a crash of the machine in mid-write; the position file then serves.
    if (const std::optional<std::string> text = platform::readOwnedFile(recentPositionPath_, 4096)) {
      recent = parseCheckpoint(*text);
    }
  } catch (const std::exception& e) {
    LogService::error(std::string("Error reading read position: ") + e.what());
  }
  if (recent && (!durable || recent->sequence > durable->sequence)) return recent;
  return durable;
}

}  // namespace tarnwick
