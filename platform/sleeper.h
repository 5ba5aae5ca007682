// Timed waits on the boot-time clock, which keeps counting while the machine is suspended.
#pragma once

#include <chrono>

#include "platform/file_descriptor.h"

namespace tarnwick::platform {

// Sleeps for whole durations without busy-waiting; another thread can cut every wait short.
// One thread waits at a time; interrupt() may be called from any thread.
class Sleeper {
 public:
  Sleeper();  // throws SystemError
  ~Sleeper();
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // Waits until the boot-time clock has advanced by `duration`. Returns false, at once or
  // as soon as it happens, once interrupt() has been called; true when the time is up.
  bool sleepFor(std::chrono::nanoseconds duration) noexcept;

  // Ends the wait in progress and makes every later wait return false at once.
  void interrupt() noexcept;
  // Forgets an earlier interrupt, so that waits run their full length again.
  void reset() noexcept;
  // Ends the wait in progress, or else the next one, once: that wait returns true at once, as
  // if its time were up; the ones after it run their full length. Any thread.
  void nudge() noexcept;

 private:
  FileDescriptor timer_;
  FileDescriptor wake_;
  FileDescriptor nudge_;
};

}  // namespace tarnwick::platform
