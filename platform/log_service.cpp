#include "platform/log_service.h"

#include <unistd.h>

#include <atomic>

#include "platform/log_sink.h"

namespace tarnwick {

namespace {

std::atomic<platform::LogSink*> chosenSink{nullptr};

platform::LogSink& defaultLogger() {
  // Created once, on first use from whichever thread; concurrent first callers wait for
  // that one creation. Never released: records may still be written during exit.
  static platform::LogSink* const logger = platform::makeStreamLogSink(STDERR_FILENO).release();
  return *logger;
}

platform::LogSink& currentSink() {
  platform::LogSink* sink = chosenSink.load(std::memory_order_acquire);
  return sink != nullptr ? *sink : defaultLogger();
}

void record(platform::LogLevel level, std::string_view message, const platform::LogPlace& where) noexcept {
  try {
    platform::LogSink& sink = currentSink();
    if (!sink.isEnabled(level)) return;
    sink.emit(level, message, where);
  } catch (...) {
    // Diagnostics never fail their caller.
  }
}

}  // namespace

void LogService::debug(std::string_view message, Where where) { record(platform::LogLevel::debug, message, where); }

void LogService::info(std::string_view message, Where where) { record(platform::LogLevel::info, message, where); }

void LogService::error(std::string_view message, Where where) { record(platform::LogLevel::error, message, where); }

void LogService::log(platform::LogLevel level, std::string_view message, Where where) { record(level, message, where); }

bool LogService::isEnabled(platform::LogLevel level) {
  try {
    return currentSink().isEnabled(level);
  } catch (...) {
    return false;
  }
}

void LogService::setSink(platform::LogSink* sink) { chosenSink.store(sink, std::memory_order_release); }

}  // namespace tarnwick
