#include "santa_log/access_log.h"

#include <algorithm>
#include <utility>

#include "platform/coarse_clock.h"
#include "platform/file_status.h"
#include "platform/log_service.h"
#include "platform/path.h"
#include "santa_log/access_log_writer.h"

namespace tarnwick {

namespace {

// Under a steady stream of records the path is still looked at this often; at the end of the
// data the worker looks at every poll.
constexpr std::chrono::seconds lookInterval{1};
constexpr std::size_t scanBlock = 64 * 1024;

}  // namespace

std::int64_t endOfWholeLines(const platform::AppendFile& file, std::int64_t size) {
  std::string block;
  // With 70000 bytes the first block starts at 4464; a last line feed at index 65000 of it gives
  // 4464 + 65000 + 1 = 69465. Without one, the next block covers 0 to 4464.
  for (std::int64_t end = size; end > 0;) {
    const std::int64_t from = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(scanBlock));
    block.resize(static_cast<std::size_t>(end - from));
    block.resize(file.readAt(from, block.data(), block.size()));
    const auto lineFeed = block.rfind('\n');
    if (lineFeed != std::string::npos) return from + static_cast<std::int64_t>(lineFeed) + 1;
    end = from;
  }
  return 0;
}

AccessLog::AccessLog(std::string path) : path_(std::move(path)) { open(); }

void AccessLog::open() {
  platform::createDirectories(platform::parentDirectory(path_));
  file_.emplace(platform::AppendFile::openOwned(path_));
  const platform::FileStatus status = file_->status();
  identity_ = status.identity;
  end_ = status.size;
  const std::int64_t whole = endOfWholeLines(*file_, status.size);
  if (whole < status.size) {
    // A write cut short by the end of the process, or another program's.
    file_->truncate(whole);
    end_ = whole;
    LogService::info("Removed an unfinished line of " + std::to_string(status.size - whole) + " bytes at the end of " +
                     path_);
  }
  lastLook_ = platform::coarseSteadyNow();
  statusKnown_ = false;
}

void AccessLog::settle(const platform::FileStatus& now) {
  if (now.size == end_) return;
  // Our records since the last look that still end the file, whole and in a run: someone
  // else's change came before them.
  std::int64_t start = now.size;
  std::size_t kept = 0;
  if (!unconfirmed_.empty()) {
    const auto length = std::min<std::int64_t>(now.size, static_cast<std::int64_t>(unconfirmed_.size()));
    std::string tail(static_cast<std::size_t>(length), '\0');
    tail.resize(file_->readAt(now.size - length, tail.data(), tail.size()));
    std::string_view rest(tail);
    for (auto size = unconfirmedSizes_.rbegin(); size != unconfirmedSizes_.rend(); ++size) {
      const std::size_t at = unconfirmed_.size() - kept - *size;
      if (rest.size() < *size || rest.substr(rest.size() - *size) != std::string_view(unconfirmed_).substr(at, *size)) {
        break;
      }
      rest.remove_suffix(*size);
      kept += *size;
    }
    start -= static_cast<std::int64_t>(kept);
  }
  const std::int64_t written = end_ - static_cast<std::int64_t>(kept);
  std::string message =
      path_ + (start < written ? " was shortened by another program, to " : " was lengthened by another program, to ") +
      std::to_string(start) + " bytes from the " + std::to_string(written) + " written";
  const std::int64_t whole = endOfWholeLines(*file_, start);
  end_ = now.size;
  if (whole < start) {
    // The next record, and those written since the last look, must start lines of their own.
    file_->truncate(whole);
    end_ = whole;
    message += "; removed the unfinished line of " + std::to_string(start - whole) + " bytes at its end";
    const std::string records = unconfirmed_.substr(unconfirmed_.size() - kept);
    unconfirmed_.clear();
    unconfirmedSizes_.clear();
    LogService::error(message);
    writeAgain(records);
    return;
  }
  LogService::error(message);
}

// Our records, each with its line feed, written again one by one as the first time.
void AccessLog::writeAgain(std::string_view records) {
  while (!records.empty()) {
    const std::string_view record = records.substr(0, records.find('\n') + 1);
    writeRecord(record, *file_);
    end_ += static_cast<std::int64_t>(record.size());
    records.remove_prefix(record.size());
  }
}

bool AccessLog::confirm() { return !unconfirmed_.empty() && look(true); }

bool AccessLog::followPath() { return look(false); }

bool AccessLog::followPathIfDue() { return platform::coarseSteadyNow() - lastLook_ >= lookInterval && followPath(); }

bool AccessLog::look(bool streaming) {
  lastLook_ = platform::coarseSteadyNow();
  // Before a wait, whatever happens to the file meanwhile: the next record looks first.
  statusKnown_ = false;
  const platform::FileStatus current = file_->status();
  const std::optional<platform::FileStatus> named = platform::statPath(path_);
  bool changed = false;
  if (current.links > 0 && named && named->identity == identity_) {
    changed = current.size != end_;
    settle(current);
  } else {
    const std::string directory = platform::parentDirectory(path_);
    std::string message;
    if (!platform::statPath(directory)) {
      message = directory + " was removed: made it again, with a new " + platform::baseName(path_);
    } else if (!named) {
      message = path_ + (current.links > 0 ? " was renamed: made a new one" : " was removed: made it again");
    } else {
      message = path_ + " was renamed or replaced: going on in the file now at that path";
    }
    // What went into a removed file since the last look is in no file anyone can read; what
    // went into a renamed one is there.
    std::string lost;
    if (current.links == 0) lost.swap(unconfirmed_);
    file_.reset();
    open();
    LogService::info(message);
    writeAgain(lost);
    changed = true;
  }
  unconfirmed_.clear();
  unconfirmedSizes_.clear();
  statusKnown_ = streaming;
  return changed;
}

bool AccessLog::append(std::string_view record) {
  if (!statusKnown_) {
    const platform::FileStatus now = file_->status();
    if (now.links == 0) return false;
    settle(now);
  }
  statusKnown_ = false;
  writeRecord(record, *file_);
  end_ += static_cast<std::int64_t>(record.size());
  unconfirmed_.append(record);
  unconfirmedSizes_.push_back(record.size());
  statusKnown_ = true;
  return true;
}

}  // namespace tarnwick
