// The main loop of the process (sd-event): posted jobs, timers and bus connections
// are all served on the thread that runs it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

struct sd_bus;

namespace tarnwick::platform {

// run() and everything attached to the loop happen on the thread that calls run();
// post() and quit() may be called from any thread.
class EventLoop {
 public:
  EventLoop();  // throws SystemError
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until quit(); returns the code passed to quit().
  int run();
  // Runs fn on the loop's thread, soon, in the order of posting.
  void post(std::function<void()> fn);
  void quit(int code = 0);

  // A one-shot timer; destroying it before it fires cancels it.
  class Timer {
   public:
    virtual ~Timer() = default;
  };
  // Runs fn on the loop's thread once `delay` has passed. Loop thread only; throws
  // SystemError.
  std::unique_ptr<Timer> after(std::chrono::microseconds delay, std::function<void()> fn);

  // Serves the bus's messages from this loop until sd_bus_detach_event. Loop thread
  // only; throws SystemError.
  void attach(sd_bus* bus);

  // Runs fn on the loop's thread each time `signal` arrives, for the loop's life. The signal
  // must be blocked in every thread of the process (block it before any thread starts).
  // Loop thread only; throws SystemError.
  void onSignal(int signal, std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::platform
