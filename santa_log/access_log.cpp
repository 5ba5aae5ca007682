#include "santa_log/access_log.h"

#include <algorithm>
#include <utility>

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
  lastLook_ = std::chrono::steady_clock::now();
  statusKnown_ = false;
}

void AccessLog::settle(const platform::FileStatus& now) {
  if (now.size == end_) return;
  std::string message =
      path_ + (now.size < end_ ? " was shortened by another program, to " : " was lengthened by another program, to ") +
      std::to_string(now.size) + " bytes from the " + std::to_string(end_) + " written";
  const std::int64_t whole = endOfWholeLines(*file_, now.size);
  if (whole < now.size) {
    // The next record must start a line of its own.
    file_->truncate(whole);
    message += "; removed the unfinished line of " + std::to_string(now.size - whole) + " bytes at its end";
  }
  end_ = whole;
  LogService::error(message);
}

bool AccessLog::followPath() {
  lastLook_ = std::chrono::steady_clock::now();
  // Called before the worker sleeps: whatever happens to the file meanwhile, the next record
  // looks first.
  statusKnown_ = false;
  const platform::FileStatus current = file_->status();
  const std::optional<platform::FileStatus> named = platform::statPath(path_);
  if (current.links > 0 && named && named->identity == identity_) {
    settle(current);
    return false;
  }
  const std::string directory = platform::parentDirectory(path_);
  std::string message;
  if (!platform::statPath(directory)) {
    message = directory + " was removed: made it again, with a new " + platform::baseName(path_);
  } else if (!named) {
    message = path_ + (current.links > 0 ? " was renamed: made a new one" : " was removed: made it again");
  } else {
    message = path_ + " was renamed or replaced: going on in the file now at that path";
  }
  file_.reset();
  open();
  LogService::info(message);
  return true;
}

bool AccessLog::followPathIfDue() {
  return std::chrono::steady_clock::now() - lastLook_ >= lookInterval && followPath();
}

bool AccessLog::append(std::string_view record) {
  if (!statusKnown_) {
    const platform::FileStatus now = file_->status();
    if (now.links == 0) return false;
    settle(now);
  }
  statusKnown_ = false;
  const std::int64_t expected = end_ + static_cast<std::int64_t>(record.size());
  writeRecord(record, *file_);
  const platform::FileStatus written = file_->status();
  end_ = written.size;
  // The look after this record serves as the look before the next one, while nothing but our
  // own appends came between: a file grown by more than our record was changed by someone
  // else meanwhile, and the next record looks again.
  statusKnown_ = written.links > 0 && written.size == expected;
  return written.links > 0;
}

}  // namespace tarnwick
