#include "platform/refusal_log.h"

#include <algorithm>
#include <utility>

#include "platform/log_service.h"

namespace tarnwick::platform {

namespace {

std::string userOf(const RefusalLog::Kind& kind) {
  return kind.uid ? "uid " + std::to_string(*kind.uid) : std::string("an unknown user");
}

// Kinds named one by one in a sum; the rest are counted together.
constexpr std::size_t kindsNamed = 5;

}  // namespace

RefusalLog::RefusalLog(Options options) : options_(std::move(options)) {
  if (options_.flushInBackground) flusher_ = std::jthread([this](std::stop_token stop) { flushLoop(stop); });
}

RefusalLog::~RefusalLog() {
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  std::optional<std::string> sum;
  {
    const std::lock_guard lock(mutex_);
    if (window_) sum = closeWindow();
  }
  if (sum) LogService::error(*sum);
}

std::size_t RefusalLog::counted() const {
  std::size_t n = window_->otherRepeats;
  for (const auto& [kind, repeats] : window_->repeats) n += repeats;
  return n;
}

std::optional<std::string> RefusalLog::closeWindow() {
  Window closed = std::move(*window_);
  window_.reset();
  before_ = std::move(seen_);
  seen_.clear();
  beforeEnds_ = closed.end + options_.window;
  const std::size_t total = [&] {
    std::size_t n = closed.otherRepeats;
    for (const auto& [kind, repeats] : closed.repeats) n += repeats;
    return n;
  }();
  if (total == 0) return std::nullopt;

  std::vector<std::pair<const Kind*, std::size_t>> kinds;
  for (const auto& [kind, repeats] : closed.repeats) kinds.emplace_back(&kind, repeats);
  std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.window).count();
  std::string line = "Refused clients: " + std::to_string(total) + " more in the last " + std::to_string(seconds) +
                     " s, not logged one by one: ";
  std::size_t rest = closed.otherRepeats;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i >= kindsNamed) {
      rest += kinds[i].second;
      continue;
    }
    const Kind& kind = *kinds[i].first;
    if (i > 0) line += "; ";
    line += std::to_string(kinds[i].second) + " of " + userOf(kind) + " running " + kind.executable + " (" +
            kind.reason + ")";
  }
  if (rest > 0) line += (kinds.empty() ? "" : "; ") + std::to_string(rest) + " of other kinds";
  return line;
}

void RefusalLog::refused(const Kind& kind, const std::string& line, LogPlace where) {
  std::optional<std::string> sum;
  bool full = false;
  {
    const std::lock_guard lock(mutex_);
    const auto now = options_.clock();
    if (window_ && now >= window_->end) sum = closeWindow();
    if (now >= beforeEnds_) before_.clear();
    // Assigned, not emplaced: clang 14 takes Window, with its member initialisers, for not
    // default-constructible inside optional.
    if (!window_) {
      window_ = Window{};
      window_->end = now + options_.window;
    }
    Window& window = *window_;
    if (!seen_.contains(kind) && !before_.contains(kind) && window.fullLines < options_.fullLines) {
      ++window.fullLines;
      seen_.insert(kind);
      full = true;
    } else if (window.repeats.contains(kind) || window.repeats.size() < options_.kinds) {
      ++window.repeats[kind];
      seen_.insert(kind);
    } else {
      ++window.otherRepeats;
    }
  }
  if (!full) wake_.notify_one();
  if (sum) LogService::error(*sum);
  if (full) LogService::error(line, where);
}

void RefusalLog::flush() {
  std::optional<std::string> sum;
  {
    const std::lock_guard lock(mutex_);
    if (window_ && options_.clock() >= window_->end) sum = closeWindow();
  }
  if (sum) LogService::error(*sum);
}

void RefusalLog::flushLoop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!window_ || counted() == 0) {
      wake_.wait(lock, stop, [this] { return window_ && counted() > 0; });
      continue;
    }
    // Until the window ends, unless a refusal after it closes it first.
    const auto end = window_->end;
    if (wake_.wait_until(lock, stop, end, [this, end] { return !window_ || window_->end != end; })) continue;
    if (stop.stop_requested() || options_.clock() < end) continue;
    std::optional<std::string> sum = closeWindow();
    lock.unlock();
    if (sum) LogService::error(*sum);
    lock.lock();
  }
}

}  // namespace tarnwick::platform
