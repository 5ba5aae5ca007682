#include "platform/sleeper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/error.h"

namespace tarnwick::platform {

namespace {
constexpr std::int64_t nanosPerSecond = 1'000'000'000;

// Expects a duration of zero or more. Nanoseconds are added apart and carried: 0.7 s past the
// second plus 1.5 s makes 1,200,000,000, so tv_sec grows by 1 + 1 and tv_nsec is 200,000,000.
timespec deadlineAfter(std::chrono::nanoseconds duration) {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const std::int64_t total = static_cast<std::int64_t>(now.tv_nsec) + (duration.count() % nanosPerSecond);
  timespec deadline{};
  deadline.tv_sec =
      now.tv_sec + static_cast<time_t>(duration.count() / nanosPerSecond) + static_cast<time_t>(total / nanosPerSecond);
  deadline.tv_nsec = static_cast<long>(total % nanosPerSecond);
  return deadline;
}
}  // namespace

Sleeper::Sleeper() {
  const int timer = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) throw SystemError("timerfd_create", "", errno);
  timer_ = FileDescriptor(timer, "timerfd");
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) throw SystemError("eventfd", "", errno);
  wake_ = FileDescriptor(wake, "eventfd");
  const int nudge = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (nudge < 0) throw SystemError("eventfd", "", errno);
  nudge_ = FileDescriptor(nudge, "eventfd");
}

Sleeper::~Sleeper() = default;

bool Sleeper::sleepFor(std::chrono::nanoseconds duration) noexcept {
  if (duration.count() < 0) duration = std::chrono::nanoseconds::zero();
  itimerspec spec{};
  spec.it_value = deadlineAfter(duration);
  // A zero it_value would disarm the timer instead of firing at once.
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  const bool armed = ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0;

  pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {nudge_.get(), POLLIN, 0}, {timer_.get(), POLLIN, 0}};
  for (;;) {
    // Without a timer, fall back to poll's own timeout: coarser, but never a busy loop.
    const int timeout = armed ? -1 : static_cast<int>(duration.count() / 1'000'000 + 1);
    const int ready = ::poll(fds, armed ? 3 : 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    // The wake counter is never read back, so an interrupt stays visible to every later wait.
    if (fds[0].revents & POLLIN) return false;
    // A nudge is read back: it ends this one wait only.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(nudge_.get(), &count, sizeof count);
      return true;
    }
    if (!armed) return true;
    if (fds[2].revents & POLLIN) {
      std::uint64_t expirations = 0;
      (void)!::read(timer_.get(), &expirations, sizeof expirations);
      return true;
    }
  }
}

// Reading an eventfd sets its counter to zero, so one call clears any number of interrupts. With
// none pending the read fails at once, which is harmless.
void Sleeper::reset() noexcept {
  std::uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof count);
}

void Sleeper::nudge() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(nudge_.get(), &one, sizeof one);
}

void Sleeper::interrupt() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace tarnwick::platform
