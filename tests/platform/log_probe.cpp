// log_probe [--debug] DEBUG INFO ERROR: logs its arguments at debug, info and error level
// through LogService, on a system log sink that files them as "log_probe" with two fields of
// its own; --debug first lowers its threshold to debug, as org.freedesktop.LogControl1 would.
#include <string_view>

#include "platform/log_service.h"
#include "platform/log_sink.h"

int main(int argc, char** argv) {
  auto* sink = tarnwick::platform::makeSystemLogSink(
                   "log_probe", {{"PROBE_SUBSYSTEM", "org.example.LogProbe"}, {"PROBE_CATEGORY", "test"}})
                   .release();
  tarnwick::LogService::setSink(sink);
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--debug") {
    sink->setThreshold(tarnwick::platform::LogLevel::debug);
    ++first;
  }
  if (argc > first) tarnwick::LogService::debug(argv[first]);
  if (argc > first + 1) tarnwick::LogService::info(argv[first + 1]);
  if (argc > first + 2) tarnwick::LogService::error(argv[first + 2]);
  return 0;
}
