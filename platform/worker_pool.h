// Threads for jobs that may block (a client's request running a slow tool, an
// admission check reading a file), so that the event loop never waits for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::platform {

// Grows on demand up to a bound; idle threads retire after a while. Jobs run in the
// order posted, as threads come free.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned maxThreads);
  // Drops the jobs not started and joins the threads, after the jobs they run.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);

 private:
  void work();
  void reapLocked();

  const unsigned max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> retired_;
  std::size_t idle_ = 0;
  unsigned live_ = 0;
  bool stop_ = false;
};

}  // namespace tarnwick::platform
