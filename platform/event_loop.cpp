/*
 * Wraps an sd-event loop so that other threads can hand it work. A posted job enters a queue under
 * a mutex, a write to an eventfd wakes the loop, and the wake handler takes the whole queue and
 * runs it in order. Quitting is itself a posted job, so jobs queued earlier run first. Timers and
 * signals give sd-event raw pointers to their state, which must keep its address while registered.
 */
#include "platform/event_loop.h"

#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/error.h"
#include "platform/file_descriptor.h"

namespace tarnwick::platform {

struct EventLoop::Impl {
  sd_event* event = nullptr;
  sd_event_source* wakeSource = nullptr;
  FileDescriptor wake;
  std::mutex mutex;
  std::deque<std::function<void()>> posted;
  struct Signal {
    sd_event_source* source = nullptr;
    std::function<void()> fn;
  };
  std::deque<Signal> signals;  // stable addresses: each is its source's userdata

  static int onSignal(sd_event_source*, const signalfd_siginfo*, void* userdata) {
    static_cast<Signal*>(userdata)->fn();
    return 0;
  }

  static int onWake(sd_event_source*, int, uint32_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    uint64_t count;
    // One read resets the counter, however many posts raised it. It must come before the swap: in
    // the other order it could swallow the wake-up of a job queued in between, leaving that job
    // waiting.
    while (::read(self->wake.get(), &count, sizeof count) < 0 && errno == EINTR) {}
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex);
      // The jobs run without the lock, so they may call post themselves; what they add waits for
      // the next wake-up.
      batch.swap(self->posted);
    }
    for (auto& fn : batch) fn();
    return 0;
  }
};

namespace {

class SourceTimer final : public EventLoop::Timer {
 public:
  explicit SourceTimer(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Disabling keeps sd-event from calling onTime with a dead pointer. The source is null if it
  // could not be created, which the call accepts.
  ~SourceTimer() override { sd_event_source_disable_unref(source_); }

  static int onTime(sd_event_source*, uint64_t, void* userdata) {
    auto* self = static_cast<SourceTimer*>(userdata);
    // The callback may destroy the timer: it runs from a moved-out copy.
    auto fn = std::move(self->fn_);
    fn();
    return 0;
  }

  sd_event_source* source_ = nullptr;

 private:
  std::function<void()> fn_;
};

}  // namespace

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  int r = sd_event_new(&impl_->event);
  if (r < 0) throw SystemError("sd_event_new", "", -r);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    // The destructor does not run when the constructor throws, and Impl does not free the event
    // itself. errno is saved first because the cleanup may change it.
    sd_event_unref(impl_->event);
    throw SystemError("eventfd", "", e);
  }
  impl_->wake = FileDescriptor(wake, "eventfd");
  r = sd_event_add_io(impl_->event, &impl_->wakeSource, impl_->wake.get(), EPOLLIN, &Impl::onWake, impl_.get());
  if (r < 0) {
    sd_event_unref(impl_->event);
    throw SystemError("sd_event_add_io", "eventfd", -r);
  }
}

EventLoop::~EventLoop() {
  // The sources go before impl_, whose members they point to.
  for (auto& signal : impl_->signals) sd_event_source_disable_unref(signal.source);
  sd_event_source_disable_unref(impl_->wakeSource);
  sd_event_unref(impl_->event);
}

int EventLoop::run() { return sd_event_loop(impl_->event); }

void EventLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->posted.push_back(std::move(fn));
  }
  uint64_t one = 1;
  // The counter cannot overflow in practice; EAGAIN would only mean it is already set.
  while (::write(impl_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {}
}

void EventLoop::quit(int code) {
  sd_event* event = impl_->event;
  // sd_event_exit must run on the loop's thread, hence the detour through post. Later jobs of the
  // same batch still run.
  post([event, code] { sd_event_exit(event, code); });
}

std::unique_ptr<EventLoop::Timer> EventLoop::after(std::chrono::microseconds delay, std::function<void()> fn) {
  auto timer = std::make_unique<SourceTimer>(std::move(fn));
  // An accuracy of 0 selects sd-event's default of 250 ms, so a 10 ms delay may take up to about
  // 260 ms.
  const int r = sd_event_add_time_relative(impl_->event, &timer->source_, CLOCK_MONOTONIC,
                                           static_cast<uint64_t>(delay.count()), 0, &SourceTimer::onTime, timer.get());
  if (r < 0) throw SystemError("sd_event_add_time_relative", "", -r);
  return timer;
}

void EventLoop::onSignal(int signal, std::function<void()> fn) {
  // The entry is stored before registration because its address is handed to sd-event. On failure,
  // removing the last element leaves the other addresses valid.
  auto& entry = impl_->signals.emplace_back();
  entry.fn = std::move(fn);
  const int r = sd_event_add_signal(impl_->event, &entry.source, signal, &Impl::onSignal, &entry);
  if (r < 0) {
    impl_->signals.pop_back();
    throw SystemError("sd_event_add_signal", "", -r);
  }
}

void EventLoop::attach(sd_bus* bus) {
  const int r = sd_bus_attach_event(bus, impl_->event, SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) throw SystemError("sd_bus_attach_event", "", -r);
}

}  // namespace tarnwick::platform
