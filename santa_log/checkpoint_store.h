// The worker's checkpoint and the files that keep it beside log.json: loaded once, saved
// after every block of lines (in place, unflushed) and at least once a second (atomically, flushed),
// and the records of log.json that it does not cover yet recovered after a crash.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "santa_log/access_log.h"
#include "santa_log/read_position.h"

namespace tarnwick {

class CheckpointStore {
 public:
  // log.json at `accessLogPath`; the position files at `positionPath` and positionPath +
  // ".recent".
  CheckpointStore(std::string accessLogPath, std::string positionPath);

  // Reads the saved checkpoint once, the later (by sequence) of the two files that is
  // intact; removes what saves cut short left behind. Failures are logged: none is usable
  // then, and nothing is returned.
  const std::optional<Checkpoint>& load();
  bool loaded() const noexcept { return loaded_; }
  const std::string& positionPath() const noexcept { return positionPath_; }
  // The checkpoint, once loaded or begun.
  const std::optional<Checkpoint>& checkpoint() const noexcept { return checkpoint_; }
  // The first checkpoint, when none was saved before.
  void begin(const ReadPosition& santaLog, const platform::FileStatus& accessLog);

  // At the start of a pass, with log.json open: the whole records past the saved size,
  // written before a crash or a failed flush and not yet covered by the checkpoint, to be
  // matched instead of written again. They are looked for in the file the checkpoint names:
  // log.json, or the name it was renamed to (rotated before the daemon noticed, or while it
  // was down). When that file is gone or is not the one left, there are none and the
  // checkpoint follows `accessLog` at once; otherwise the caller calls follow() once the
  // records are matched. Throws platform::SystemError.
  std::string recover(const AccessLog& accessLog);
  // The checkpoint goes on in log.json's new file, and is saved durably (the position files
  // are made again when they went with their directory).
  void follow(const AccessLog& accessLog);
  // The last `count` lines before the saved size of the file the checkpoint names, oldest
  // first; fewer when a line is longer than the look-back or that file is gone or is not the
  // one saved. Throws platform::SystemError.
  std::vector<std::string> lastRecords(std::size_t count) const;

  // Moves the checkpoint on and saves it: in place, unless a durable save is due.
  void advance(const ReadPosition& santaLog, std::int64_t accessLogSize);
  void moveTo(const ReadPosition& santaLog) { advance(santaLog, checkpoint_->accessLogSize); }
  // A second or more since the last durable save: the next save is one.
  bool durableSaveDue() const;
  // Replaces the position file atomically, flushed.
  void saveDurably() { save(true); }
  void saveDurably(const ReadPosition& santaLog) {
    checkpoint_->santaLog = santaLog;
    save(true);
  }
  // Saved in place since the last durable save (or a save failed).
  bool dirty() const noexcept { return dirty_; }
  // Closes the in-place file; the next save opens it again.
  void close() { recent_.reset(); }

 private:
  void save(bool durable);
  // The path of the file that the checkpoint names, when it is still in log.json's directory.
  std::optional<std::string> savedAccessLog() const;

  const std::string accessLogPath_;
  const std::string positionPath_;
  const std::string recentPath_;
  bool loaded_ = false;
  std::optional<Checkpoint> checkpoint_;
  // Between durable saves the checkpoint is rewritten in place here, without a flush.
  std::optional<platform::InPlaceFile> recent_;
  bool dirty_ = false;
  bool failing_ = false;
  std::chrono::steady_clock::time_point lastDurableSave_{};
};

}  // namespace tarnwick
