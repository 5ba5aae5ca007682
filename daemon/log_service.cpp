#include "daemon/log_service.h"

#include <atomic>

#include "platform/logging.h"

namespace tarnwick {

namespace {

std::atomic<platform::LogSink*> sinkForTesting{nullptr};

platform::LogSink& sharedLogger() {
  // Created once, on first use from whichever thread; concurrent first callers wait for
  // that one creation. Never released: records may still be written during exit.
  static platform::LogSink* const logger =
      platform::makeSystemLogSink(LogService::subsystem, LogService::category).release();
  return *logger;
}

void record(platform::LogLevel level, std::string_view message) noexcept {
  try {
    platform::LogSink* sink = sinkForTesting.load(std::memory_order_acquire);
    if (sink == nullptr) sink = &sharedLogger();
    if (!sink->isEnabled(level)) return;
    sink->emit(level, message);
  } catch (...) {
    // Diagnostics never fail their caller.
  }
}

}  // namespace

void LogService::debug(std::string_view message) { record(platform::LogLevel::debug, message); }

void LogService::error(std::string_view message) { record(platform::LogLevel::error, message); }

void LogService::setSinkForTesting(platform::LogSink* sink) {
  sinkForTesting.store(sink, std::memory_order_release);
}

}  // namespace tarnwick
