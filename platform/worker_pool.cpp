/*
 * Runs posted jobs on threads that are started only when the queued jobs outnumber the idle
 * workers. The queue, the counters and the thread lists are all guarded by mutex_, which a worker
 * releases while its job runs. A worker that times out lists its own id, and a later post that
 * starts a thread joins it.
 */
#include "platform/worker_pool.h"

#include <chrono>
#include <utility>

namespace tarnwick::platform {

namespace {

constexpr auto idleWorkerLifetime = std::chrono::seconds(10);

}  // namespace

WorkerPool::WorkerPool(unsigned maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // With two idle workers, a third queued job starts a thread, unless max_ are live.
  if (jobs_.size() > idle_ && live_ < max_) {
    reapLocked();
    ++live_;
    threads_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures before relocking, so their destructors may call post without
      // deadlock.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stop_) break;
    ++idle_;
    bool woken = wake_.wait_for(lock, idleWorkerLifetime, [this] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (!woken) break;
  }
  --live_;
  retired_.push_back(std::this_thread::get_id());
}

// Joins threads that have left work(); they hold no lock once they are listed.
void WorkerPool::reapLocked() {
  for (auto id : retired_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  retired_.clear();
}

}  // namespace tarnwick::platform
