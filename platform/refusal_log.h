// Refusal lines that a caller cannot multiply. Any local user can make the daemon refuse a
// call, as often as it likes: logged one by one, its refusals would fill the journal and,
// past journald's rate limit, push out the daemon's own lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/log_sink.h"

namespace tarnwick::platform {

// The first refusal of a kind (the same user, executable and reason) is logged in full, at
// error level; its repeats are counted, and when the window that counted them ends one line
// sums them up. A kind seen in the window before is not logged in full again, so a steady
// flood gives one line a window. At most fullLines refusals a window are logged in full,
// whatever their kinds; the rest are counted too. Safe to use from any thread at once.
class RefusalLog {
 public:
  struct Kind {
    std::optional<uid_t> uid;
    std::string executable;
    std::string reason;
    auto operator<=>(const Kind&) const = default;
  };

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::chrono::steady_clock::duration window = std::chrono::minutes(1);
    std::size_t fullLines = 20;
    // Kinds told apart in one window; refusals of further kinds are counted together.
    std::size_t kinds = 64;
    Clock clock = [] { return std::chrono::steady_clock::now(); };
    // A thread of its own logs the sum when a window ends, also when no refusal follows.
    // Without it (tests, with a clock of their own) the sum is logged by the next refusal
    // after the window, or by flush().
    bool flushInBackground = true;
  };

  explicit RefusalLog(Options options);
  RefusalLog() : RefusalLog(Options{}) {}
  // Logs what is still counted.
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Logs `line` (the refusal in full, as from `where`) or counts it as one of its kind.
  void refused(const Kind& kind, const std::string& line, LogPlace where = LogPlace::current());
  // Logs the sum of a window that has ended.
  void flush();

 private:
  // Value-initialized when opened: no counts yet.
  struct Window {
    std::chrono::steady_clock::time_point end;
    std::size_t fullLines;
    std::map<Kind, std::size_t> repeats;  // by kind: refusals counted, not logged
    std::size_t otherRepeats;             // of kinds beyond Options::kinds
  };
  // The window's sum as a line, or nothing when it counted nothing; starts the next window's
  // memory of the kinds seen. Called with mutex_ held.
  std::optional<std::string> closeWindow();
  std::size_t counted() const;
  void flushLoop(std::stop_token stop);

  Options options_;
  std::mutex mutex_;
  std::optional<Window> window_;
  std::set<Kind> seen_;    // kinds logged or counted in this window
  std::set<Kind> before_;  // in the window before, which ended less than a window ago
  std::chrono::steady_clock::time_point beforeEnds_{};
  std::condition_variable_any wake_;
  std::jthread flusher_;  // last: stopped and joined first
};

}  // namespace tarnwick::platform
