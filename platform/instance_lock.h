// One running instance of a program: an exclusive lock on a file, held for the life of the
// process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/file_descriptor.h"

namespace tarnwick::platform {

class InstanceLock {
 public:
  // Creates the lock file with exactly `mode` when missing, locks it (flock, exclusive,
  // without waiting) and writes this process's id into it. Empty when another process holds
  // the lock. Refuses what openOwnFile refuses (throws UnsafeFileError); throws SystemError
  // for the rest. The lock goes with the process, however it ends.
  static std::optional<InstanceLock> acquire(const std::string& path, mode_t mode = 0644);

  // The process id that the holder wrote into the lock file; empty when it holds none (the
  // holder has not written it yet, or the file is not ours).
  static std::optional<pid_t> holder(const std::string& path) noexcept;

 private:
  explicit InstanceLock(FileDescriptor file) noexcept : file_(std::move(file)) {}
  FileDescriptor file_;
};

}  // namespace tarnwick::platform
