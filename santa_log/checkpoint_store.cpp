#include "santa_log/checkpoint_store.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/coarse_clock.h"
#include "platform/files.h"
#include "platform/log_service.h"
#include "platform/path.h"
#include "platform/read_file.h"

namespace tarnwick {

namespace {

// Records found in log.json past the saved position are compared only up to this much.
constexpr std::int64_t maxLookBack = 4 * 1024 * 1024;
// How far back from the saved size log.json is read for its last records.
constexpr std::int64_t windowLookBack = 1024 * 1024;
// Under a steady stream of records the position still reaches the disk this often.
constexpr std::chrono::seconds durableSaveInterval{1};
// A position file is 282 bytes (261 in the first version); anything longer is not one.
constexpr std::size_t maxPositionFileSize = 4096;

}  // namespace

CheckpointStore::CheckpointStore(std::string accessLogPath, std::string positionPath)
    : accessLogPath_(std::move(accessLogPath)),
      positionPath_(std::move(positionPath)),
      recentPath_(positionPath_ + ".recent") {}

const std::optional<Checkpoint>& CheckpointStore::load() {
  loaded_ = true;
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
    if (const std::optional<std::string> text = platform::readOwnedFile(positionPath_, maxPositionFileSize)) {
      durable = parseCheckpoint(*text);
      if (!durable) {
        LogService::error("Error reading read position: " + positionPath_ + ": not a read position file");
      }
    }
  } catch (const std::exception& e) {
    LogService::error(std::string("Error reading read position: ") + e.what());
  }
  try {
    // Damaged only by a crash of the machine in mid-write; the position file then serves.
    if (const std::optional<std::string> text = platform::readOwnedFile(recentPath_, maxPositionFileSize)) {
      recent = parseCheckpoint(*text);
    }
  } catch (const std::exception& e) {
    LogService::error(std::string("Error reading read position: ") + e.what());
  }
  checkpoint_ = recent && (!durable || recent->sequence > durable->sequence) ? recent : durable;
  return checkpoint_;
}

void CheckpointStore::begin(const ReadPosition& santaLog, const platform::FileStatus& accessLog) {
  checkpoint_ = Checkpoint{0, santaLog, accessLog.identity, accessLog.size};
}

std::optional<std::string> CheckpointStore::savedAccessLog() const {
  const auto named = platform::statPath(accessLogPath_);
  if (named && named->identity == checkpoint_->accessLog) return accessLogPath_;
  const std::string directory = platform::parentDirectory(accessLogPath_);
  for (const std::string& name : platform::listDirectory(directory)) {
    const std::string path = directory + "/" + name;
    const auto status = platform::statPath(path);
    if (status && status->regular && status->identity == checkpoint_->accessLog) return path;
  }
  return std::nullopt;
}

std::string CheckpointStore::recover(const AccessLog& accessLog) {
  if (!checkpoint_) return {};
  const std::int64_t from = checkpoint_->accessLogSize;
  const auto recordsPast = [&](const std::string& path) {
    std::string after;
    platform::ReadFile reader = platform::ReadFile::open(path, platform::Links::refuse);
    const platform::FileStatus status = reader.status();
    if (status.identity == checkpoint_->accessLog && status.size >= from && status.size - from <= maxLookBack) {
      after.resize(static_cast<std::size_t>(status.size - from));
      after.resize(reader.readAt(from, after.data(), after.size()));
      // Whole records only: an unfinished one is written again.
      const auto lastLineFeed = after.rfind('\n');
      after.resize(lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1);
      // What is matched must be on the disk before the position moves past it.
      if (!after.empty()) reader.sync();
    }
    return after;
  };
  std::string after;
  if (const std::optional<std::string> saved = savedAccessLog()) {
    if (*saved == accessLogPath_) {
      after = recordsPast(*saved);
    } else {
      try {
        after = recordsPast(*saved);
      } catch (const std::exception& e) {
        // As if it were gone: its last records may be written again, never lost.
        LogService::error(std::string("Error reading the records past the read position: ") + e.what());
      }
    }
  }
  // Another log.json, or not the one we left, or nothing past the position: nothing to match.
  if (after.empty()) {
    checkpoint_->accessLog = accessLog.identity();
    checkpoint_->accessLogSize = accessLog.size();
  }
  return after;
}

void CheckpointStore::follow(const AccessLog& accessLog) {
  checkpoint_->accessLog = accessLog.identity();
  checkpoint_->accessLogSize = accessLog.size();
  recent_.reset();
  save(true);
}

std::vector<std::string> CheckpointStore::lastRecords(std::size_t count) const {
  std::vector<std::string> lines;
  const std::optional<std::string> saved = savedAccessLog();
  if (!saved) return lines;
  platform::ReadFile reader = platform::ReadFile::open(*saved, platform::Links::refuse);
  const platform::FileStatus status = reader.status();
  const std::int64_t end = checkpoint_->accessLogSize;
  if (status.identity != checkpoint_->accessLog || status.size < end) return lines;
  const std::int64_t from = std::max<std::int64_t>(0, end - windowLookBack);
  std::string text(static_cast<std::size_t>(end - from), '\0');
  text.resize(reader.readAt(from, text.data(), text.size()));
  if (static_cast<std::int64_t>(text.size()) != end - from) return lines;
  std::size_t stop = text.size();  // just after the line feed of the line to take next
  while (stop > 0 && text[stop - 1] == '\n' && lines.size() < count) {
    const std::size_t lineEnd = stop - 1;
    const auto previous = lineEnd == 0 ? std::string::npos : text.rfind('\n', lineEnd - 1);
    if (previous == std::string::npos && from > 0) break;  // a record cut by the look-back
    const std::size_t begin = previous == std::string::npos ? 0 : previous + 1;
    lines.push_back(text.substr(begin, lineEnd - begin));
    stop = begin;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

void CheckpointStore::advance(const ReadPosition& santaLog, std::int64_t accessLogSize) {
  checkpoint_->santaLog = santaLog;
  checkpoint_->accessLogSize = accessLogSize;
  save(false);
}

bool CheckpointStore::durableSaveDue() const {
  return platform::coarseSteadyNow() - lastDurableSave_ >= durableSaveInterval;
}

// Each save goes to the recent file, rewritten in place: one write, no flush, nothing new in
// the directory. At the start of a pass, at the end of the data and at least once a second
// the position file itself is replaced atomically and flushed. A crash of the process leaves
// both whole; a crash of the machine leaves at least the position file, perhaps older.
void CheckpointStore::save(bool durable) {
  const auto now = platform::coarseSteadyNow();
  if (now - lastDurableSave_ >= durableSaveInterval) durable = true;
  ++checkpoint_->sequence;
  const std::string text = formatCheckpoint(*checkpoint_);
  try {
    if (durable) {
      platform::replaceFileAtomically(positionPath_, text, {.mode = 0644, .durable = true});
      lastDurableSave_ = now;
    } else {
      if (!recent_) recent_.emplace(platform::InPlaceFile::openOwned(recentPath_));
      recent_->overwrite(text);
    }
    dirty_ = !durable;
    if (failing_) LogService::info("Read position saved again: " + positionPath_);
    failing_ = false;
  } catch (const std::exception& e) {
    // Records still go to log.json; after a restart they are matched, not doubled.
    if (!failing_) LogService::error(std::string("Error saving read position: ") + e.what());
    failing_ = true;
    dirty_ = true;
  }
}

}  // namespace tarnwick
